// Child processes of the launcher: hidden runs with a time limit, detached starts, and the
// service's shell inside a job object.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <stdexcept>
#include <thread>

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/win/handle.hpp"
#include "platform/win/spawn.hpp"
#include "platform/win/wait.hpp"

namespace platform {

namespace {

using win::UniqueHandle;

struct Started {
    UniqueHandle process;
    UniqueHandle thread;
    DWORD pid = 0;
};

std::optional<Started> create(const std::string& command_line, const std::string& cwd,
                              DWORD flags, bool hide, STARTUPINFOW* si_in = nullptr,
                              void* env = nullptr) {
    STARTUPINFOW si{};
    if (si_in) si = *si_in;
    si.cb = sizeof si;
    if (hide) {
        si.dwFlags |= STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
    }
    std::wstring cmd = widen(command_line);
    std::wstring dir = widen(cwd);
    PROCESS_INFORMATION pi{};
    if (!win::create_process(cmd, cwd.empty() ? nullptr : dir.c_str(), flags, si, env, pi))
        return std::nullopt;
    Started s;
    s.process.reset(pi.hProcess);
    s.thread.reset(pi.hThread);
    s.pid = pi.dwProcessId;
    return s;
}

// Standard output and error into one pipe, and an input that is already at its end.
bool merged_output(win::Pipe& out, win::Pipe& in, STARTUPINFOW& si) {
    if (!win::make_pipe(out, false) || !win::make_pipe(in, true)) return false;
    in.write.reset();
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in.read.get();
    si.hStdOutput = out.write.get();
    si.hStdError = out.write.get();
    return true;
}

// Called on the tray's thread by the shutdown: answers sent messages while it waits.
std::optional<int> wait_or_kill(HANDLE process, std::chrono::milliseconds limit) {
    if (!win::wait_dispatching_sent(process, static_cast<DWORD>(limit.count()))) {
        TerminateProcess(process, 1);
        return std::nullopt;
    }
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    return static_cast<int>(code);
}

// This process's environment with `overrides` set, as a sorted Unicode block.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::wstring> vars;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) vars.emplace_back(p);
        FreeEnvironmentStringsW(block);
    }
    auto name_of = [](const std::wstring& v) {
        size_t eq = v.find(L'=', 1);  // names such as "=C:" start with '='
        std::wstring n = v.substr(0, eq);
        for (auto& c : n) c = static_cast<wchar_t>(std::towupper(c));
        return n;
    };
    for (const auto& [name, value] : overrides) {
        std::wstring wname = widen(name);
        std::wstring upper = wname;
        for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
        std::erase_if(vars, [&](const std::wstring& v) { return name_of(v) == upper; });
        vars.push_back(wname + L"=" + widen(value));
    }
    std::stable_sort(vars.begin(), vars.end(),
                     [&](const std::wstring& a, const std::wstring& b) { return name_of(a) < name_of(b); });
    std::wstring out;
    for (const auto& v : vars) {
        out += v;
        out += L'\0';
    }
    out += L'\0';
    return out;
}

class JobChild : public ServiceChild {
public:
    JobChild(UniqueHandle job, UniqueHandle process, DWORD pid, UniqueHandle out)
        : job_(std::move(job)), process_(std::move(process)), pid_(pid), out_(std::move(out)) {}

    long long pid() const override { return pid_; }

    void drain() override {
        char buf[16 * 1024];
        DWORD n = 0;
        while (ReadFile(out_.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
        }
    }

    void terminate_tree() override {
        if (job_) TerminateJobObject(job_.get(), 1);
    }

private:
    UniqueHandle job_;
    UniqueHandle process_;  // held open so that the id cannot be reused while we live
    DWORD pid_;
    UniqueHandle out_;
};

}  // namespace

std::optional<int> run_hidden(const std::string& command_line, const std::string& cwd,
                              std::chrono::milliseconds limit) {
    auto child = create(command_line, cwd, CREATE_NO_WINDOW, true);
    if (!child) return std::nullopt;
    return wait_or_kill(child->process.get(), limit);
}

std::optional<int> run_discarding_output(const std::string& command_line,
                                         std::chrono::milliseconds limit) {
    std::optional<Started> child;
    UniqueHandle out_read;
    {
        win::Pipe out, in;
        STARTUPINFOW si{};
        if (!merged_output(out, in, si)) return std::nullopt;
        child = create(command_line, "", CREATE_NO_WINDOW, false, &si);
        if (!child) return std::nullopt;
        out_read = std::move(out.read);
    }
    // Drained on a thread of its own, which may outlive this call if a grandchild holds the pipe.
    std::thread([h = std::make_shared<UniqueHandle>(std::move(out_read))] {
        std::string ignored;
        win::read_all(h->get(), ignored);
    }).detach();
    return wait_or_kill(child->process.get(), limit);
}

bool start_detached(const std::string& command_line, const std::string& cwd) {
    return create(command_line, cwd, 0, false).has_value();
}

std::unique_ptr<ServiceChild> spawn_service(
    const std::string& command_line, const std::string& cwd,
    const std::vector<std::pair<std::string, std::string>>& env) {
    UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (job) {
        // A service may start helpers of its own outside the job (CREATE_BREAKAWAY_FROM_JOB);
        // refusing that would make their start fail with access denied.
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
        SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    std::wstring block = environment_block(env);
    std::optional<Started> child;
    UniqueHandle out_read;
    {
        win::Pipe out, in;
        STARTUPINFOW si{};
        if (!merged_output(out, in, si))
            throw std::runtime_error("无法创建管道: " + system_error_text(GetLastError()));
        child = create(command_line, cwd,
                       CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, true, &si,
                       block.data());
        if (!child)
            throw std::runtime_error("无法启动服务进程: " + system_error_text(GetLastError()) +
                                     ": " + command_line);
        out_read = std::move(out.read);
    }
    // Without a job the tree kill falls back to taskkill alone; still start the service.
    if (job && !AssignProcessToJobObject(job.get(), child->process.get())) job.reset();
    ResumeThread(child->thread.get());
    return std::make_unique<JobChild>(std::move(job), std::move(child->process), child->pid,
                                      std::move(out_read));
}

}  // namespace platform
