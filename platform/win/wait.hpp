// Waiting on the thread that owns a window without making other programs wait for us.
#pragma once
#include <windows.h>

namespace platform::win {

// Waits for `h` (or only for the time, when `h` is null) for at most `ms`, delivering messages
// that other threads and programs send meanwhile: a window that does not answer them hangs
// every program that broadcasts to top-level windows. Posted messages wait for the loop.
// True when `h` was signalled.
inline bool wait_dispatching_sent(HANDLE h, DWORD ms) {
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

}  // namespace platform::win
