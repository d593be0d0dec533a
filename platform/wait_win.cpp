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

std::optional<DWORD> wait_any(const HANDLE* handles, DWORD count, DWORD ms) {
    if (!owns_windows) {
        if (count == 0) {
            Sleep(ms);
            return std::nullopt;
        }
        DWORD r = WaitForMultipleObjects(count, handles, FALSE, ms);
        if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + count) return r - WAIT_OBJECT_0;
        return std::nullopt;
    }
    const ULONGLONG deadline = GetTickCount64() + ms;
    for (;;) {
        ULONGLONG now = GetTickCount64();
        DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        DWORD r = MsgWaitForMultipleObjectsEx(count, handles, left, QS_SENDMESSAGE, 0);
        if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + count) return r - WAIT_OBJECT_0;
        if (r != WAIT_OBJECT_0 + count) return std::nullopt;  // the time is up, or it failed
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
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
