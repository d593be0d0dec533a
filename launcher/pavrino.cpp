// pavrino.exe: the Kelvara tray launcher.
#include <cstdlib>

#include "launcher/entry.hpp"

int __stdcall wWinMain(void*, void*, wchar_t*, int) {
    launcher::decide_tray_availability();
    int status = launcher::main();
    // Ends at once: the service and drain threads are abandoned, not joined or destroyed.
    std::_Exit(status);
}
