#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "platform/desktop/shell.hpp"
#include "platform/text.hpp"
#include "platform/win/system_library.hpp"

namespace platform {

bool shell_open(const std::string& path_or_url) {
    // Some shell handlers need COM on the calling thread; once per thread, kept for its life.
    // Best-effort: without COM the shell still opens what most handlers take.
    using Initialize = decltype(&CoInitializeEx);
    static const auto initialize = win::system_function<Initialize>(L"ole32.dll", "CoInitializeEx");
    thread_local const HRESULT com =
        initialize ? initialize(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)
                   : E_FAIL;
    (void)com;
    // No verb: the shell's default action (a folder opens in the file manager, a URL in the
    // default browser).
    auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, nullptr, widen(path_or_url).c_str(),
                                                     nullptr, nullptr, SW_SHOWNORMAL));
    return r > 32;
}

}  // namespace platform
