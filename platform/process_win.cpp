/*
 * The Windows side of the process facts and of two ready-made starts. The queries ask the system
 * on each call and keep no state; a process handle is opened for one question and closed on
 * return. The two starts only choose options and build a command line, then leave the work and its
 * errors to start_child.
 */
#include <windows.h>

#include <optional>
#include <stdexcept>

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/win/handle.hpp"

namespace platform {

void load_libraries_from_system_only() {
    // Best-effort: present from Windows 8 on (and in wine).
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

long long own_pid() { return static_cast<long long>(GetCurrentProcessId()); }

void end_this_process(int status) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    // Reached only if TerminateProcess fails; the function must not return.
    ExitProcess(static_cast<UINT>(status));
}

std::string own_exe_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        // A path that does not fit is cut and the buffer's size comes back, so the size doubles
        // (260, 520 and so on) until the result is shorter than the buffer.
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> process_image_path(long long pid) {
    // Process ids are 32 bits wide: without this check the cast would turn 0x100000004 into 4 and
    // ask about another process.
    if (pid <= 0 || pid > 0xFFFFFFFFLL) return std::nullopt;
    win::UniqueHandle h(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!h) return std::nullopt;
    // A process that has ended but whose handle someone still holds keeps its id: not alive.
    DWORD code = 0;
    if (!GetExitCodeProcess(h.get(), &code) || code != STILL_ACTIVE) return std::nullopt;
    std::wstring buf(32768, L'\0');
    DWORD n = static_cast<DWORD>(buf.size());
    // n goes in as the buffer's capacity and comes back as the path's length without its
    // terminator.
    if (!QueryFullProcessImageNameW(h.get(), 0, buf.data(), &n)) return std::nullopt;
    buf.resize(n);
    return narrow(buf);
}

bool process_may_exist(long long pid) {
    if (pid <= 0 || pid > 0xFFFFFFFFLL) return false;
    win::UniqueHandle h(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    // An id that no process has is an invalid parameter; a refused one belongs to a process.
    return h || GetLastError() != ERROR_INVALID_PARAMETER;
}

std::shared_ptr<Child> start_tree_kill(long long pid) {
    ChildOptions options;
    options.output = ChildOptions::Output::discard;
    options.window = ChildOptions::Window::no_console;
    return start_child(join_command_line({"taskkill", "/F", "/T", "/PID", std::to_string(pid)}),
                       options);
}

std::shared_ptr<Child> start_script_host(const std::string& script, const std::string& cwd) {
    ChildOptions options;
    options.cwd = cwd;
    options.window = ChildOptions::Window::normal;
    // Jobs here kill on close, so a script inside one would end with this process.
    options.job = false;
    return start_child(join_command_line({"wscript", script}), options);
}

}  // namespace platform
