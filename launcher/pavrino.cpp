// pavrino.exe: the Kelvara tray launcher.
#include <cstdlib>

#include "launcher/entry.hpp"
#include "platform/process.hpp"

int __stdcall wWinMain(void*, void*, wchar_t*, int) {
    platform::load_libraries_from_system_only();
    launcher::decide_tray_availability();
    int status = launcher::main();
    // Ends at once: the service and drain threads are abandoned, not joined or destroyed.
    std::_Exit(status);
}
