// The one wait of the Win32 layer.
#pragma once
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace platform::win {

// A time limit as a wait takes it: never negative, never the endless INFINITE.
inline DWORD to_ms(std::chrono::milliseconds limit) {
    return static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, INFINITE - 1));
}

// Marks the calling thread as the owner of windows (the tray's), whose waits must keep
// answering sent messages.
void mark_window_thread();

// Waits for `h` (or only for the time, when `h` is null) for at most `ms`. On a thread marked
// above it delivers the messages that other threads and programs send meanwhile; posted
// messages wait for the loop. True when `h` was signalled.
bool wait(HANDLE h, DWORD ms);
// The same for several handles (at most MAXIMUM_WAIT_OBJECTS - 1): the index of one that was
// signalled, or nothing when the time is up.
std::optional<DWORD> wait_any(const HANDLE* handles, DWORD count, DWORD ms);

}  // namespace platform::win
