// The tray icon: a hidden top-level window (message-only windows never get the TaskbarCreated
// broadcast) owning one notification icon, with its message loop on the creating thread.
#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/text.hpp"
#include "platform/tray.hpp"
#include "platform/win/gdi_image.hpp"
#include "platform/win/handle.hpp"

namespace platform {

namespace {

// Shows one notification icon through a hidden window and runs its message loop. The constructor
// makes the window and adds the icon, so run() must be called on that same thread. Calls from
// other threads travel as posted messages with a heap payload; window_proc finds the WinTray kept
// in the window, and handle() passes the payload to the method that applies and frees it.
// Destroying the window removes the icon and posts the quit message that ends run(). The handlers
// run on the owning thread, so what they change needs no lock, apart from the atomic hwnd_.
constexpr UINT kCallback = WM_APP + 1;  // the icon's events
constexpr UINT kSetIcon = WM_APP + 2;   // requests handed over from other threads
constexpr UINT kSetTitle = WM_APP + 3;
constexpr UINT kNotify = WM_APP + 4;
constexpr UINT kHide = WM_APP + 5;
constexpr UINT kIconId = 1;

// The static string keeps the returned pointer valid after the call.
const wchar_t* window_class() {
    static const std::wstring name = widen(TRAY_WINDOW_CLASS);
    return name.c_str();
}

LRESULT CALLBACK window_proc(HWND, UINT, WPARAM, LPARAM);

// Registers once and remembers the outcome, so the probe and the tray share one class; a class
// that already exists counts as success.
bool register_class() {
    static const bool ok = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = window_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = window_class();
        return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return ok;
}

// `owner` reaches window_proc through lpCreateParams while CreateWindowExW is still running; it is
// null for a window without a tray. The window is never made visible.
HWND create_window(void* owner, const wchar_t* title) {
    if (!register_class()) return nullptr;
    return CreateWindowExW(0, window_class(), title, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                           GetModuleHandleW(nullptr), owner);
}

template <size_t N>
void copy_text(wchar_t (&dest)[N], const std::wstring& src) {
    // Cuts the text to leave room for the terminator: with N = 128, a text of 200 characters keeps
    // its first 127.
    size_t n = std::min(src.size(), N - 1);
    std::copy_n(src.data(), n, dest);
    dest[n] = L'\0';
}

struct Balloon {
    std::wstring title, text;
};

class WinTray : public TrayIcon {
public:
    WinTray(const Image& image, const std::string& title, Menu menu)
        : owner_(std::this_thread::get_id()), menu_(std::move(menu)), title_(widen(title)) {
        taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
        icon_ = win::icon_from_image(image);
        hwnd_ = create_window(this, widen(TRAY_WINDOW_TITLE).c_str());
        if (!hwnd_)
            throw std::runtime_error("无法创建托盘窗口: " + system_error_text(GetLastError()));
        // A busy shell times the call out (at logon, or on a loaded machine): keep trying for
        // ten seconds before giving up.
        bool added = add();
        for (int attempt = 0; !added && attempt < 20; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            added = add();
        }
        if (!added) throw std::runtime_error("无法添加托盘图标");
    }

    // Must run on the thread that made the window, as DestroyWindow refuses others. Once the loop
    // has handled WM_DESTROY, hwnd_ is null and nothing is left to do.
    ~WinTray() override {
        if (hwnd_) {
            remove();
            DestroyWindow(hwnd_);
        }
    }

    void set_image(const Image& image) override {
        // Built here so that a bad image fails in the caller.
        auto icon = std::make_unique<win::UniqueHIcon>(win::icon_from_image(image));
        hand_over(kSetIcon, icon.release());
    }

    void set_title(const std::string& title) override {
        hand_over(kSetTitle, new std::wstring(widen(title)));
    }

    // The menu is built afresh from its items each time it opens.
    void update_menu() override {}

    void notify(const std::string& title, const std::string& message) override {
        hand_over(kNotify, new Balloon{widen(title), widen(message)});
    }

    // The typed null only lets T be deduced: kHide carries no payload.
    void hide() override { hand_over(kHide, static_cast<int*>(nullptr)); }

    void stop() override {
        // Windows lets only the creating thread destroy a window, so other threads post WM_CLOSE
        // and the loop does it.
        if (on_owner())
            DestroyWindow(hwnd_);
        else
            PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    }

    void run() override {
        MSG msg;
        // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        // The system assigns this number at run time, so it cannot be a case label. If
        // registration failed it is 0, which is also WM_NULL, the message show_menu() posts; hence
        // the second test.
        if (msg == taskbar_created_ && taskbar_created_ != 0) {
            // Explorer restarted: the shell forgot every icon.
            added_ = false;
            add();
            return 0;
        }
        switch (msg) {
            case kCallback:
                // Under the version set in add(), the event is in the low word of lp and the
                // screen position in wp.
                if (LOWORD(lp) == WM_CONTEXTMENU) show_menu(GET_X_LPARAM(wp), GET_Y_LPARAM(wp));
                return 0;
            case kSetIcon: apply_icon(reinterpret_cast<win::UniqueHIcon*>(lp)); return 0;
            case kSetTitle: apply_title(reinterpret_cast<std::wstring*>(lp)); return 0;
            case kNotify: apply_notify(reinterpret_cast<Balloon*>(lp)); return 0;
            case kHide: remove(); return 0;
            case WM_CLOSE: DestroyWindow(hwnd_); return 0;
            case WM_DESTROY:
                // Must come before hwnd_ is cleared, because the shell knows the icon by its
                // window.
                remove();
                hwnd_ = nullptr;
                PostQuitMessage(0);
                return 0;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }

    // Called during WM_NCCREATE, so hwnd_ is already set for messages that arrive before
    // CreateWindowExW returns.
    void attach(HWND hwnd) { hwnd_ = hwnd; }

private:
    bool on_owner() const { return std::this_thread::get_id() == owner_; }

    // Applies at once on the loop's thread; otherwise posts, and the loop applies in order.
    template <class T>
    void hand_over(UINT msg, T* payload) {
        // A direct call or a successful post makes the handler the payload's owner; with no
        // window, or when the post fails, it is freed here. T must be the type handle() casts lp
        // back to for this msg, as nothing checks it.
        if (on_owner()) {
            handle(hwnd_, msg, 0, reinterpret_cast<LPARAM>(payload));
        } else if (!hwnd_ || !PostMessageW(hwnd_, msg, 0, reinterpret_cast<LPARAM>(payload))) {
            delete payload;
        }
    }

    // hWnd and uID together identify the icon, so adding, modifying and deleting all start from
    // this.
    NOTIFYICONDATAW base(UINT flags) const {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = hwnd_;
        nid.uID = kIconId;
        nid.uFlags = flags;
        return nid;
    }

    bool add() {
        NOTIFYICONDATAW nid = base(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
        nid.uCallbackMessage = kCallback;
        nid.hIcon = icon_.get();
        copy_text(nid.szTip, title_);
        // A timed-out add may still have reached the shell: then the icon is there to modify.
        if (!Shell_NotifyIconW(NIM_ADD, &nid) && !Shell_NotifyIconW(NIM_MODIFY, &nid)) return false;
        // Needed after each add, since a new icon starts with the old behaviour; the version
        // decides how wp and lp of kCallback are packed.
        nid.uVersion = NOTIFYICON_VERSION_4;
        Shell_NotifyIconW(NIM_SETVERSION, &nid);
        added_ = true;
        return true;
    }

    void remove() {
        // Lets hide() be followed by WM_DESTROY without deleting the icon twice.
        if (!added_) return;
        NOTIFYICONDATAW nid = base(0);
        Shell_NotifyIconW(NIM_DELETE, &nid);
        added_ = false;
    }

    void apply_icon(win::UniqueHIcon* icon) {
        std::unique_ptr<win::UniqueHIcon> owned(icon);
        if (!owned) return;
        // The move frees the previous icon. The new one is stored even while none is shown,
        // because add() reads icon_, as it does title_.
        icon_ = std::move(*owned);
        if (!added_) return;
        NOTIFYICONDATAW nid = base(NIF_ICON);
        nid.hIcon = icon_.get();
        Shell_NotifyIconW(NIM_MODIFY, &nid);
    }

    void apply_title(std::wstring* title) {
        std::unique_ptr<std::wstring> owned(title);
        if (!owned) return;
        title_ = *owned;
        if (!added_) return;
        NOTIFYICONDATAW nid = base(NIF_TIP | NIF_SHOWTIP);
        copy_text(nid.szTip, title_);
        Shell_NotifyIconW(NIM_MODIFY, &nid);
    }

    void apply_notify(Balloon* balloon) {
        std::unique_ptr<Balloon> owned(balloon);
        // Unlike an image or a title, a notification is not kept for later: with no icon in place
        // it is dropped.
        if (!owned || !added_) return;
        NOTIFYICONDATAW nid = base(NIF_INFO);
        copy_text(nid.szInfoTitle, owned->title);
        copy_text(nid.szInfo, owned->text);
        nid.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
        Shell_NotifyIconW(NIM_MODIFY, &nid);
    }

    void show_menu(int x, int y) {
        // A position of 0,0 is taken as none given, and the cursor's is used.
        if (x == 0 && y == 0) {
            POINT pt{};
            GetCursorPos(&pt);
            x = pt.x;
            y = pt.y;
        }
        HMENU menu = CreatePopupMenu();
        if (!menu) return;
        for (size_t i = 0; i < menu_.size(); ++i) {
            const MenuItem& item = menu_[i];
            std::string text = item.text ? item.text() : std::string();
            if (text.empty()) {
                AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            } else {
                // Ids are the index plus one, because TrackPopupMenuEx returns 0 when nothing was
                // chosen. Separators use up a number too: in a menu of item, separator, item, the
                // last has id 3 and is found again at menu_[2].
                AppendMenuW(menu, MF_STRING | (item.enabled ? 0 : MF_GRAYED), i + 1,
                            widen(text).c_str());
            }
        }
        // Without the foreground the menu would not close when the user clicks elsewhere.
        SetForegroundWindow(hwnd_);
        UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
        // TPM_RETURNCMD gives the id as the result instead of sending WM_COMMAND; the call blocks
        // until the menu closes.
        int chosen = static_cast<int>(TrackPopupMenuEx(
            menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | align, x, y, hwnd_, nullptr));
        // The companion to SetForegroundWindow for tray menus: without a harmless message here,
        // the next menu may close as soon as it opens.
        PostMessageW(hwnd_, WM_NULL, 0, 0);
        DestroyMenu(menu);
        // Acting after the menu loop has ended, so a quit is never swallowed by it.
        if (chosen > 0 && static_cast<size_t>(chosen) <= menu_.size()) {
            const MenuItem& item = menu_[static_cast<size_t>(chosen) - 1];
            if (item.enabled && item.action) {
                try {
                    item.action();
                } catch (...) {
                    // A failed menu action is ignored; the loop carries on.
                }
            }
        }
    }

    std::thread::id owner_;
    Menu menu_;
    std::wstring title_;
    win::UniqueHIcon icon_;
    std::atomic<HWND> hwnd_ = nullptr;  // read by other threads handing requests over
    UINT taskbar_created_ = 0;
    bool added_ = false;
};

// WM_NCCREATE brings the pointer given to create_window(), which is then kept in the window's user
// data. Earlier messages, and those of the probe with its null owner, find no tray and get the
// default handling.
LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        if (auto* tray = static_cast<WinTray*>(cs->lpCreateParams)) tray->attach(hwnd);
    }
    auto* tray = reinterpret_cast<WinTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (tray && msg != WM_NCCREATE && msg != WM_CREATE) return tray->handle(hwnd, msg, wp, lp);
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

// Tests by creating a window of the tray's own class and destroying it. No icon is tried, so
// create_tray_icon() can still throw after an empty answer.
std::string tray_unavailable_reason() {
    // Untitled, so that it is never mistaken for the tray's window in the moment it exists.
    HWND probe = create_window(nullptr, L"");
    if (!probe) return "无法创建托盘窗口: " + system_error_text(GetLastError());
    DestroyWindow(probe);
    return {};
}

std::unique_ptr<TrayIcon> create_tray_icon(const std::string& /*id*/, const Image& image,
                                           const std::string& title, Menu menu) {
    return std::make_unique<WinTray>(image, title, std::move(menu));
}

}  // namespace platform
