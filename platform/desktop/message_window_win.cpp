#include "platform/desktop/win/message_window.hpp"
#include "platform/text.hpp"

namespace platform::win {

namespace {

// The window this thread is creating: WM_NCCREATE binds it only then. Its create parameter is
// never read, since anyone can send that message with any pointer.
thread_local MessageWindow* being_created = nullptr;

}  // namespace

bool MessageWindow::create(const std::string& window_class, const std::string& title,
                           WindowHandler* handler) {
    const std::wstring name = widen(window_class);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = procedure;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = name.c_str();
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    handler_ = handler;
    being_created = this;
    HWND hwnd = CreateWindowExW(0, name.c_str(), widen(title).c_str(), WS_OVERLAPPED, 0, 0, 0, 0,
                                nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    being_created = nullptr;
    if (!hwnd) hwnd_ = nullptr;  // bound at WM_NCCREATE, then the creation failed
    return hwnd != nullptr;
}

void MessageWindow::destroy(Detach detach) {
    HWND hwnd = hwnd_.exchange(nullptr);
    if (!hwnd) return;
    if (detach == Detach::yes) SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    DestroyWindow(hwnd);
}

LRESULT CALLBACK MessageWindow::procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE && being_created && GetWindowLongPtrW(hwnd, GWLP_USERDATA) == 0) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(being_created));
        being_created->hwnd_ = hwnd;
        being_created = nullptr;
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    auto* window = reinterpret_cast<MessageWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!window || !window->handler_) return DefWindowProcW(hwnd, msg, wp, lp);
    // The window exists: these come only from someone else, and their pointer is not read.
    if (msg == WM_NCCREATE) return TRUE;
    if (msg == WM_CREATE) return 0;
    return window->handler_->handle(hwnd, msg, wp, lp);
}

}  // namespace platform::win
