// pavrino.exe: the Kelvara tray launcher.
#include <cstdlib>

#include "launcher/entry.hpp"
#include "platform/process.hpp"

int __stdcall wWinMain(void*, void*, wchar_t*, int) {
    platform::load_libraries_from_system_only();
    launcher::decide_tray_availability();
    int status = launcher::main();
    // Ends at once: the run has joined its threads within their bounds, and one still running
    // past its bound is not waited for, nor are static objects destroyed under it.
    std::_Exit(status);
}
