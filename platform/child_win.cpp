// The one place where the launcher's children are created (Win32).
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <stdexcept>
#include <vector>

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/win/environment.hpp"
#include "platform/win/handle.hpp"
#include "platform/win/wait.hpp"

namespace platform {

using win::UniqueHandle;

struct Child::Impl {
    UniqueHandle process;
    UniqueHandle job;
    UniqueHandle out, err;  // our ends of its pipes
    DWORD pid = 0;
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

// An anonymous pipe whose child end alone is inheritable.
void make_pipe(UniqueHandle& ours, UniqueHandle& childs, bool child_reads, const std::string& cl) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) fail("无法创建管道", cl);
    ours.reset(child_reads ? w : r);
    childs.reset(child_reads ? r : w);
    SetHandleInformation(ours.get(), HANDLE_FLAG_INHERIT, 0);
}

// The child inherits the standard handles it is given and no other handle of ours: without the
// list it would also take every inheritable handle another thread has open at that moment (a
// registry file being rewritten, another child's pipe) and hold it for its whole life.
class HandleList {
public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        list_ = list;
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list_);
            list_ = nullptr;
        }
    }
    ~HandleList() {
        if (list_) DeleteProcThreadAttributeList(list_);
    }
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

UniqueHandle make_job() {
    UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (job) {
        // A service may start helpers of its own outside the job (CREATE_BREAKAWAY_FROM_JOB);
        // refusing that would make their start fail with access denied.
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags =
            JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                sizeof limits);
    }
    return job;
}

}  // namespace

std::string system_dir() { return narrow(system_folder()); }

std::string system_tool(const std::string& name) {
    return narrow(system_folder()) + "\\wbem\\" + name + ".exe";
}

std::string shell_command_line(const std::string& command_line) {
    return "cmd /d /c \"" + command_line + "\"";
}

std::shared_ptr<Child> start_child(const std::string& command_line, const ChildOptions& o) {
    auto impl = std::make_unique<Child::Impl>();
    STARTUPINFOEXW ex{};
    STARTUPINFOW& si = ex.StartupInfo;
    si.cb = sizeof si;
    DWORD flags = 0;
    if (o.window != ChildOptions::Window::normal) flags |= CREATE_NO_WINDOW;
    if (o.window == ChildOptions::Window::hidden) {
        si.dwFlags |= STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
    }

    // The child's ends, closed here once it has its copies.
    UniqueHandle in_child, out_child, err_child, in_ours;
    std::optional<HandleList> inherited;
    if (o.output != ChildOptions::Output::none) {
        make_pipe(in_ours, in_child, true, command_line);
        in_ours.reset();  // an input that is already at its end
        make_pipe(impl->out, out_child, false, command_line);
        if (o.output == ChildOptions::Output::separate)
            make_pipe(impl->err, err_child, false, command_line);
        si.dwFlags |= STARTF_USESTDHANDLES;
        si.hStdInput = in_child.get();
        si.hStdOutput = out_child.get();
        si.hStdError = err_child ? err_child.get() : out_child.get();
        std::vector<HANDLE> handles{in_child.get(), out_child.get()};
        if (err_child) handles.push_back(err_child.get());
        inherited.emplace(std::move(handles));
        if (!inherited->get()) fail("无法设置子进程句柄", command_line);
        ex.lpAttributeList = inherited->get();
        si.cb = sizeof ex;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    std::wstring block;
    if (!o.env.empty()) {
        block = win::environment_block(o.env);
        flags |= CREATE_UNICODE_ENVIRONMENT;
    }
    if (o.job) {
        impl->job = make_job();
        flags |= CREATE_SUSPENDED;
    }

    std::wstring cmd = widen(command_line);
    std::wstring dir = widen(o.cwd);
    std::optional<std::wstring> system_exe = system_program(cmd);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(system_exe ? system_exe->c_str() : nullptr, cmd.data(), nullptr, nullptr,
                        inherited ? TRUE : FALSE, flags, block.empty() ? nullptr : block.data(),
                        o.cwd.empty() ? nullptr : dir.c_str(), &si, &pi))
        fail("无法启动进程", command_line);
    impl->process.reset(pi.hProcess);
    UniqueHandle thread(pi.hThread);
    impl->pid = pi.dwProcessId;
    if (o.job) {
        // Without a job the tree kill ends the child alone; it still runs.
        if (impl->job && !AssignProcessToJobObject(impl->job.get(), impl->process.get()))
            impl->job.reset();
        ResumeThread(thread.get());
    }
    return std::make_shared<Child>(std::move(impl));
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::~Child() = default;

long long Child::pid() const { return impl_->pid; }

std::optional<int> Child::exit_code() const {
    if (WaitForSingleObject(impl_->process.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 1;
    GetExitCodeProcess(impl_->process.get(), &code);
    return static_cast<int>(code);
}

bool Child::wait(std::chrono::milliseconds limit) {
    return win::wait(impl_->process.get(), win::to_ms(limit));
}

void Child::terminate() { TerminateProcess(impl_->process.get(), 1); }

void Child::kill_tree() {
    if (impl_->job) TerminateJobObject(impl_->job.get(), 1);
    TerminateProcess(impl_->process.get(), 1);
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

void Child::drain(Stream which, std::string* keep) {
    drain(which, [keep](std::string_view piece) {
        if (keep) keep->append(piece);
    });
}

void Child::drain(Stream which, const std::function<void(std::string_view)>& sink) {
    HANDLE h = (which == Stream::out ? impl_->out : impl_->err).get();
    if (!h) return;
    char buf[16 * 1024];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) sink(std::string_view(buf, n));
}

}  // namespace platform
