// The one place where the launcher's children are created (Win32).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/wait.hpp"
#include "platform/win/create_process.hpp"
#include "platform/win/environment.hpp"
#include "platform/win/handle.hpp"
#include "platform/win/job.hpp"
#include "platform/win/pipe.hpp"
#include "platform/win/wait.hpp"

namespace platform {

using win::make_input_pipe;
using win::make_output_pipe;
using win::PipeReader;
using win::UniqueHandle;

namespace {

// The wall clock and the tick count at one moment: how far a user moved the wall clock since
// (100 ns ticks, either way; a few milliseconds of the tick's coarseness besides).
struct WallClockMark {
    long long wall = 0, tick = 0;
    static WallClockMark now() {
        FILETIME ft;
        GetSystemTimeAsFileTime(&ft);
        return {static_cast<long long>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) |
                                       ft.dwLowDateTime),
                static_cast<long long>(GetTickCount64())};
    }
    long long clock_moved() const {
        const WallClockMark n = now();
        return (n.wall - wall) - (n.tick - tick) * 10'000;
    }
};

}  // namespace

struct Child::Impl {
    UniqueHandle process;
    UniqueHandle job;
    UniqueHandle out, err;  // our ends of its pipes
    DWORD pid = 0;
    WallClockMark started;  // when it was created
};

namespace {

std::wstring system_folder() {
    wchar_t buf[MAX_PATH];
    UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring(L"C:\\Windows\\System32");
}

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
    if (program.empty() || program.find_first_of(L"\\/:") != std::wstring::npos)
        return std::nullopt;
    if (program.find(L'.') == std::wstring::npos) program += L".exe";
    return system_folder() + L"\\" + program;
}

[[noreturn]] void fail(const std::string& what, const std::string& command_line) {
    throw std::runtime_error(what + ": " + system_error_text(GetLastError()) + ": " + command_line);
}

// What the child is created with: the standard handles it inherits, and the job it is born in.
// Without the handle list it would also take every inheritable handle another thread has open at
// that moment (a registry file being rewritten, another child's pipe) and hold it for its whole
// life. Born in the job, it is never a moment outside it: a launcher ended between the creation
// and a later assignment would otherwise leave it suspended, in no job, for ever.
class Attributes {
public:
    Attributes(std::vector<HANDLE> handles, HANDLE job) : handles_(std::move(handles)), job_(job) {
        const DWORD count = (handles_.empty() ? 0 : 1) + (job_ ? 1 : 0);
        if (count == 0) return;
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, count, 0, &size)) return;
        list_ = list;
        handles_ok_ =
            handles_.empty() ||
            UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                      handles_.size() * sizeof(HANDLE), nullptr, nullptr);
        // Windows 10 and later; before that the child is assigned while it is still suspended.
        job_at_birth_ = job_ && UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST,
                                                          &job_, sizeof job_, nullptr, nullptr);
    }
    ~Attributes() {
        if (list_) DeleteProcThreadAttributeList(list_);
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    // Null when there is nothing to hand over; `usable` tells a list that could not be made.
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
    bool usable() const { return list_ ? handles_ok_ : handles_.empty() && !job_at_birth_; }
    bool job_at_birth() const { return job_at_birth_; }

private:
    std::vector<HANDLE> handles_;
    HANDLE job_;
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool handles_ok_ = false;
    bool job_at_birth_ = false;
};

// For tests: KLV_TEST_SPAWN_PAUSE=<part of a command line>|<file> makes the start of a child
// whose command line holds that part stop for good once the child exists and before it runs,
// after writing the child's id to the file, so that a test can end this process at that instant.
void pause_here_if_asked(const std::wstring& command_line, DWORD pid) {
    wchar_t value[1024];
    const DWORD n = GetEnvironmentVariableW(L"KLV_TEST_SPAWN_PAUSE", value, 1024);
    if (n == 0 || n >= 1024) return;
    const std::wstring seam(value, n);
    const size_t bar = seam.find(L'|');
    if (bar == std::wstring::npos || command_line.find(seam.substr(0, bar)) == std::wstring::npos)
        return;
    UniqueHandle file(CreateFileW(seam.substr(bar + 1).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    const std::string text = std::to_string(pid);
    DWORD written = 0;
    if (file)
        WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    file.reset();
    for (;;) Sleep(INFINITE);
}

}  // namespace

namespace win {

bool create_process(const wchar_t* application, wchar_t* command_line, bool inherit_handles,
                    DWORD flags, void* environment, const wchar_t* dir, STARTUPINFOW* startup,
                    PROCESS_INFORMATION* info) {
    bool created = false;
    DWORD err = 0;
    retry_until(
        std::chrono::seconds(1),
        [&] {
            created = CreateProcessW(application, command_line, nullptr, nullptr,
                                     inherit_handles ? TRUE : FALSE, flags, environment, dir,
                                     startup, info);
            err = created ? 0 : GetLastError();
            return created || err != ERROR_INTERNAL_ERROR;
        },
        std::chrono::milliseconds(20), std::chrono::milliseconds(200));
    SetLastError(err);
    return created;
}

}  // namespace win

std::string system_dir() { return narrow(system_folder()); }

std::string system_tool(const std::string& name) {
    return narrow(system_folder()) + "\\wbem\\" + name + ".exe";
}

std::string shell_command_line(const std::string& command_line) {
    return "cmd /d /v:off /c \"" + command_line + "\"";
}

namespace {

// The child's standard handles, its ends closed once it has its copies; ours go to `impl`.
struct StandardHandles {
    UniqueHandle in, out, err;
    std::vector<HANDLE> list() const {
        std::vector<HANDLE> handles;
        for (const UniqueHandle* h : {&in, &out, &err})
            if (*h) handles.push_back(h->get());
        return handles;
    }
};

StandardHandles make_standard_handles(ChildOptions::Output output, Child::Impl& impl,
                                      const std::string& cl) {
    StandardHandles h;
    if (output == ChildOptions::Output::none) return h;
    UniqueHandle in_ours;
    make_input_pipe(in_ours, h.in, cl);
    in_ours.reset();  // an input that is already at its end
    if (output == ChildOptions::Output::discard) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        h.out.reset(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h.out) fail("无法打开 NUL", cl);
    } else {
        make_output_pipe(impl.out, h.out, cl);
    }
    if (output == ChildOptions::Output::separate) make_output_pipe(impl.err, h.err, cl);
    return h;
}

}  // namespace

std::shared_ptr<Child> start_child(const std::string& command_line, const ChildOptions& o) {
    auto impl = std::make_unique<Child::Impl>();
    STARTUPINFOEXW ex{};
    STARTUPINFOW& si = ex.StartupInfo;
    DWORD flags = 0;
    if (o.window != ChildOptions::Window::normal) flags |= CREATE_NO_WINDOW;
    if (o.window == ChildOptions::Window::hidden) {
        si.dwFlags |= STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
    }
    const StandardHandles std_handles = make_standard_handles(o.output, *impl, command_line);
    if (std_handles.in) {
        si.dwFlags |= STARTF_USESTDHANDLES;
        si.hStdInput = std_handles.in.get();
        si.hStdOutput = std_handles.out.get();
        si.hStdError = std_handles.err ? std_handles.err.get() : std_handles.out.get();
    }
    std::wstring block;
    if (!o.env.empty()) {
        block = win::environment_block(o.env);
        flags |= CREATE_UNICODE_ENVIRONMENT;
    }
    if (o.job) impl->job = win::make_job();
    if (o.own_group) flags |= CREATE_NEW_PROCESS_GROUP;

    std::wstring cmd = widen(command_line);
    // With a closing separator the system never drops a trailing space from the last folder's
    // name, which would make the child work in another folder. (A single trailing dot goes
    // whatever the form: such a folder cannot be worked in.)
    std::wstring dir = widen(o.cwd);
    if (!dir.empty() && dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    std::optional<std::wstring> system_exe = system_program(cmd);
    PROCESS_INFORMATION pi{};
    // Born in its job where the system can; otherwise created suspended and assigned before it
    // runs. A system that refuses the job at birth is asked the old way.
    bool at_birth = false;
    auto create = [&](bool job_at_birth) {
        Attributes attributes(std_handles.list(), job_at_birth ? impl->job.get() : nullptr);
        if (!attributes.usable()) fail("无法设置子进程句柄", command_line);
        at_birth = attributes.job_at_birth();
        ex.lpAttributeList = attributes.get();
        si.cb = attributes.get() ? sizeof ex : sizeof si;
        DWORD f = flags | (attributes.get() ? EXTENDED_STARTUPINFO_PRESENT : 0);
        if (impl->job && !at_birth) f |= CREATE_SUSPENDED;
        return win::create_process(system_exe ? system_exe->c_str() : nullptr, cmd.data(),
                                   bool(std_handles.in), f, block.empty() ? nullptr : block.data(),
                                   o.cwd.empty() ? nullptr : dir.c_str(), &si, &pi);
    };
    if (!create(bool(impl->job)) && !(impl->job && at_birth && create(false)))
        fail("无法启动进程", command_line);
    impl->process.reset(pi.hProcess);
    impl->started = WallClockMark::now();
    UniqueHandle thread(pi.hThread);
    impl->pid = pi.dwProcessId;
    pause_here_if_asked(cmd, pi.dwProcessId);
    if (impl->job && !at_birth) {
        // Without a job the tree kill ends the child alone; it still runs.
        if (!AssignProcessToJobObject(impl->job.get(), impl->process.get())) impl->job.reset();
        ResumeThread(thread.get());
    }
    return std::make_shared<Child>(std::move(impl));
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::~Child() = default;

long long Child::pid() const { return impl_->pid; }

std::optional<int> Child::exit_code() const {
    if (!win::wait(impl_->process.get(), 0)) return std::nullopt;
    DWORD code = 1;
    GetExitCodeProcess(impl_->process.get(), &code);
    return static_cast<int>(code);
}

bool Child::wait(std::chrono::milliseconds limit) {
    return win::wait(impl_->process.get(), win::to_ms(limit));
}

void Child::terminate() { TerminateProcess(impl_->process.get(), 1); }

void Child::kill_tree() {
    if (impl_->job)
        win::end_job_tree(impl_->job.get(), impl_->process.get(), impl_->pid,
                          impl_->started.clock_moved());
    TerminateProcess(impl_->process.get(), 1);
}

bool Child::ask_to_end() {
    // A console is the process's own, one at a time: attached for the break only.
    static std::mutex console;
    std::lock_guard lock(console);
    if (exit_code() || !AttachConsole(impl_->pid)) return false;
    // This process is outside the group; it ignores the event all the same while attached.
    SetConsoleCtrlHandler(nullptr, TRUE);
    const bool sent = GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, impl_->pid);
    FreeConsole();
    SetConsoleCtrlHandler(nullptr, FALSE);
    return sent;
}

bool Child::tree_running() const {
    if (!exit_code()) return true;
    if (!impl_->job) return false;
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!QueryInformationJobObject(impl_->job.get(), JobObjectBasicAccountingInformation, &info,
                                   sizeof info, nullptr))
        return true;
    return info.ActiveProcesses > 0;
}

void Child::drain(Stream which, const std::function<void(std::string_view)>& sink) {
    HANDLE h = (which == Stream::out ? impl_->out : impl_->err).get();
    if (!h) return;
    PipeReader reader(h);
    while (reader.start())
        if (auto piece = reader.finish(true))
            sink(*piece);
        else
            return;
}

bool Child::read_both(std::string& out, std::string& err,
                      std::chrono::steady_clock::time_point deadline) {
    struct Source {
        std::unique_ptr<PipeReader> reader;
        std::string* text;
    };
    std::vector<Source> open;
    for (auto [pipe, text] : {std::pair{impl_->out.get(), &out}, std::pair{impl_->err.get(), &err}})
        if (pipe) {
            auto reader = std::make_unique<PipeReader>(pipe);
            if (reader->start()) open.push_back({std::move(reader), text});
        }
    while (!open.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        std::vector<HANDLE> events;
        for (const Source& source : open) events.push_back(source.reader->event());
        auto ready =
            win::wait_any(events.data(), static_cast<DWORD>(events.size()), win::to_ms(left));
        if (!ready) continue;  // the deadline is looked at again above
        Source& source = open[*ready];
        bool under_way = false;
        auto piece = source.reader->finish(false, &under_way);
        if (under_way) continue;
        if (piece) source.text->append(*piece);
        if (!piece || !source.reader->start()) open.erase(open.begin() + *ready);
    }
    return true;
}

}  // namespace platform
