#include <windows.h>

#include <algorithm>

#include "platform/wait.hpp"
#include "platform/win/handle.hpp"
#include "platform/win/system_library.hpp"
#include "platform/win/wait.hpp"

namespace platform {

namespace win {

namespace {
thread_local bool owns_windows = false;

// Which handle a wait's result names; an abandoned mutex counts, as it is the waiter's now.
std::optional<DWORD> signalled(DWORD r, DWORD count) {
    if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + count) return r - WAIT_OBJECT_0;
    if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + count) return r - WAIT_ABANDONED_0;
    return std::nullopt;  // the time is up, or the wait failed
}

}  // namespace

void mark_window_thread() { owns_windows = true; }

std::optional<DWORD> wait_any(const HANDLE* handles, DWORD count, DWORD ms) {
    if (!owns_windows || !GetModuleHandleW(L"user32.dll")) {
        if (count == 0) {
            Sleep(ms);
            return std::nullopt;
        }
        return signalled(WaitForMultipleObjects(count, handles, FALSE, ms), count);
    }
    // Only a thread of the desktop's owns windows, and the desktop has loaded user32: its
    // calls are found there, so that a program without windows imports none of it.
    using MsgWait = DWORD(WINAPI*)(DWORD, const HANDLE*, DWORD, DWORD, DWORD);
    using Peek = BOOL(WINAPI*)(MSG*, HWND, UINT, UINT, UINT);
    static const auto msg_wait =
        win::loaded_function<MsgWait>(L"user32.dll", "MsgWaitForMultipleObjectsEx");
    static const auto peek = win::loaded_function<Peek>(L"user32.dll", "PeekMessageW");
    const ULONGLONG deadline = GetTickCount64() + ms;
    for (;;) {
        ULONGLONG now = GetTickCount64();
        DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        DWORD r = msg_wait(count, handles, left, QS_SENDMESSAGE, 0);
        if (r != WAIT_OBJECT_0 + count) return signalled(r, count);  // not a sent message
        MSG msg;
        peek(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}

bool wait(HANDLE h, DWORD ms) { return wait_any(h ? &h : nullptr, h ? 1 : 0, ms).has_value(); }

}  // namespace win

void pause(std::chrono::milliseconds d) { win::wait(nullptr, win::to_ms(d)); }

struct Signal::Impl {
    win::UniqueHandle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

Signal::Signal() : impl_(std::make_unique<Impl>()) {}
Signal::~Signal() = default;
void Signal::raise() { SetEvent(impl_->event.get()); }
bool Signal::raised() const { return WaitForSingleObject(impl_->event.get(), 0) == WAIT_OBJECT_0; }
bool Signal::wait(std::chrono::milliseconds limit) {
    return win::wait(impl_->event.get(), win::to_ms(limit));
}

}  // namespace platform
