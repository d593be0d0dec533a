#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "platform/desktop/shell.hpp"
#include "platform/text.hpp"

namespace platform {

bool shell_open(const std::string& path_or_url) {
    // Some shell handlers need COM on the calling thread; once per thread, kept for its life.
    thread_local const HRESULT com =
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    (void)com;
    // No verb: the shell's default action (a folder opens in the file manager, a URL in the
    // default browser).
    auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, nullptr, widen(path_or_url).c_str(),
                                                     nullptr, nullptr, SW_SHOWNORMAL));
    return r > 32;
}

}  // namespace platform
