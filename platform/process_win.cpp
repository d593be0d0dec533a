#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/win/handle.hpp"
#include "platform/win/spawn.hpp"

namespace platform {

long long own_pid() { return static_cast<long long>(GetCurrentProcessId()); }

std::string own_exe_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

std::string current_dir() { return from_path(std::filesystem::current_path()); }

void set_current_dir(const std::string& path) { std::filesystem::current_path(to_path(path)); }

std::optional<std::string> process_image_path(long long pid) {
    if (pid <= 0 || pid > 0xFFFFFFFFLL) return std::nullopt;
    win::UniqueHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!h) return std::nullopt;
    // A process that has ended but whose handle someone still holds keeps its id: not alive.
    DWORD code = 0;
    if (!GetExitCodeProcess(h.get(), &code) || code != STILL_ACTIVE) return std::nullopt;
    std::wstring buf(32768, L'\0');
    DWORD n = static_cast<DWORD>(buf.size());
    if (!QueryFullProcessImageNameW(h.get(), 0, buf.data(), &n)) return std::nullopt;
    buf.resize(n);
    return narrow(buf);
}

namespace win {

std::wstring system_folder() {
    wchar_t buf[MAX_PATH];
    UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring(L"C:\\Windows\\System32");
}

namespace {

// The first word of a command line, as CreateProcessW splits it.
std::wstring program_of(const std::wstring& command_line) {
    if (!command_line.empty() && command_line[0] == L'"') {
        size_t end = command_line.find(L'"', 1);
        return command_line.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1);
    }
    return command_line.substr(0, command_line.find_first_of(L" \t"));
}

// A program named without a folder, looked for in the system folder only.
std::optional<std::wstring> system_program(const std::wstring& command_line) {
    std::wstring program = program_of(command_line);
    if (program.empty() || program.find_first_of(L"\\/:") != std::wstring::npos) return std::nullopt;
    if (program.find(L'.') == std::wstring::npos) program += L".exe";
    return system_folder() + L"\\" + program;
}

}  // namespace

bool create_process(std::wstring& command_line, const wchar_t* cwd, DWORD flags,
                    const STARTUPINFOW& si, void* env, PROCESS_INFORMATION& pi) {
    std::optional<std::wstring> system_exe = system_program(command_line);
    const wchar_t* application = system_exe ? system_exe->c_str() : nullptr;
    STARTUPINFOEXW ex{};
    ex.StartupInfo = si;
    if (!(si.dwFlags & STARTF_USESTDHANDLES)) {
        ex.StartupInfo.cb = sizeof ex.StartupInfo;
        return CreateProcessW(application, command_line.data(), nullptr, nullptr, FALSE, flags, env,
                              cwd, &ex.StartupInfo, &pi);
    }
    std::vector<HANDLE> handles;
    for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
        if (h && std::find(handles.begin(), handles.end(), h) == handles.end())
            handles.push_back(h);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    struct Release {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~Release() { DeleteProcThreadAttributeList(list); }
    } release{list};
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr))
        return false;
    ex.StartupInfo.cb = sizeof ex;
    ex.lpAttributeList = list;
    return CreateProcessW(application, command_line.data(), nullptr, nullptr, TRUE,
                          flags | EXTENDED_STARTUPINFO_PRESENT, env, cwd, &ex.StartupInfo, &pi);
}

bool make_pipe(Pipe& p, bool child_reads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) return false;
    p.read.reset(r);
    p.write.reset(w);
    SetHandleInformation(child_reads ? p.write.get() : p.read.get(), HANDLE_FLAG_INHERIT, 0);
    return true;
}

void read_all(HANDLE h, std::string& sink) {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) sink.append(buf, n);
}

}  // namespace win

namespace {

// Shared with the reader threads, which may outlive the call when a grandchild keeps a pipe open.
struct CaptureState {
    std::mutex m;
    std::condition_variable cv;
    int open_readers = 2;
    std::string out, err;
    win::UniqueHandle out_r, err_r;
};

}  // namespace

std::string shell_command_line(const std::string& command_line) {
    return "cmd /d /c \"" + command_line + "\"";
}

std::optional<Captured> run_shell_captured(const std::string& command_line,
                                           std::chrono::milliseconds limit) {
    auto state = std::make_shared<CaptureState>();
    win::UniqueHandle process;
    {
        win::Pipe out, err, in;
        if (!win::make_pipe(out, false) || !win::make_pipe(err, false) || !win::make_pipe(in, true))
            return std::nullopt;
        in.write.reset();  // an input that is already at its end

        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
        si.hStdInput = in.read.get();
        si.hStdOutput = out.write.get();
        si.hStdError = err.write.get();
        std::wstring cmd = widen(shell_command_line(command_line));
        std::wstring folder = win::system_folder();
        PROCESS_INFORMATION pi{};
        if (!win::create_process(cmd, folder.c_str(), 0, si, nullptr, pi)) return std::nullopt;
        CloseHandle(pi.hThread);
        process.reset(pi.hProcess);
        state->out_r = std::move(out.read);
        state->err_r = std::move(err.read);
    }

    auto reader = [state](bool is_out) {
        std::string data;
        win::read_all((is_out ? state->out_r : state->err_r).get(), data);
        std::lock_guard lock(state->m);
        (is_out ? state->out : state->err) = std::move(data);
        --state->open_readers;
        state->cv.notify_all();
    };
    // A reader that cannot be started makes the query fail like any other; a reader already
    // started ends when the killed shell's pipe closes.
    try {
        std::thread(reader, true).detach();
        std::thread(reader, false).detach();
    } catch (const std::system_error&) {
        TerminateProcess(process.get(), 1);
        return std::nullopt;
    }

    auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return ms.count() > 0 ? static_cast<DWORD>(ms.count()) : 0;
    };
    if (WaitForSingleObject(process.get(), left()) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), 1);
        return std::nullopt;
    }
    std::unique_lock lock(state->m);
    if (!state->cv.wait_until(lock, deadline, [&] { return state->open_readers == 0; }))
        return std::nullopt;
    DWORD code = 1;
    GetExitCodeProcess(process.get(), &code);
    return Captured{static_cast<int>(code), std::move(state->out), std::move(state->err)};
}

namespace {

std::mutex print_mutex;

void write_line(DWORD which, const std::string& utf8) {
    std::lock_guard lock(print_mutex);
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;  // a windowed program has no console
    DWORD mode = 0, written = 0;
    if (GetConsoleMode(h, &mode)) {
        std::wstring text = widen(utf8) + L"\r\n";
        WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    } else {
        std::string text = utf8 + "\r\n";
        WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
}

}  // namespace

void print_line(const std::string& utf8) { write_line(STD_OUTPUT_HANDLE, utf8); }
void print_error_line(const std::string& utf8) { write_line(STD_ERROR_HANDLE, utf8); }

}  // namespace platform
