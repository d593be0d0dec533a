// Test-session helper: keeps wine's desktop in use for the whole session. Wine closes the
// desktop a second after its last user ends and starts its desktop process again inside
// whichever program next needs it; that process then holds the program's output pipe, and the
// test runner waits for it until the test times out. Started once, detached from every pipe,
// this helper makes the desktop process start here and stay.
// Usage: desktop_keeper READY-FILE (created once the desktop is up).
#include <windows.h>

#include "platform/win/handle.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR ready_file, int) {
    GetDesktopWindow();  // returns once wine's desktop process has made the desktop
    platform::win::UniqueHandle ready(
        CreateFileW(ready_file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!ready) return 1;
    ready.reset();
    Sleep(INFINITE);
    return 0;
}
