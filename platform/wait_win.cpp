#include <windows.h>

#include <algorithm>

#include "platform/wait.hpp"
#include "platform/win/handle.hpp"
#include "platform/win/wait.hpp"

namespace platform {

namespace win {

namespace {
thread_local bool owns_windows = false;
}

void mark_window_thread() { owns_windows = true; }

bool wait(HANDLE h, DWORD ms) {
    if (!owns_windows) {
        if (h) return WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
        Sleep(ms);
        return false;
    }
    const ULONGLONG deadline = GetTickCount64() + ms;
    const DWORD count = h ? 1 : 0;
    for (;;) {
        ULONGLONG now = GetTickCount64();
        DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        DWORD r = MsgWaitForMultipleObjectsEx(count, h ? &h : nullptr, left, QS_SENDMESSAGE, 0);
        if (h && r == WAIT_OBJECT_0) return true;
        if (r != WAIT_OBJECT_0 + count) return false;  // the time is up, or the wait failed
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}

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
