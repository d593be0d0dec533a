// The service's job and the whole tree it stands for (Win32).
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/win/job.hpp"

namespace platform::win {

namespace {

// When the process was created; nothing when it cannot be asked (it has ended, or access).
std::optional<ULONGLONG> created_at(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!process || !GetProcessTimes(process, &created, &exited, &kernel, &user))
        return std::nullopt;
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The ids of the job's live processes; empty when the system does not tell.
std::vector<DWORD> job_members(HANDLE job) {
    std::vector<char> buf(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 1024 * sizeof(ULONG_PTR));
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buf.data());
    if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                   static_cast<DWORD>(buf.size()), nullptr))
        return {};
    std::vector<DWORD> ids;
    for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i)
        ids.push_back(static_cast<DWORD>(list->ProcessIdList[i]));
    return ids;
}

struct Opened {
    DWORD pid;
    ULONGLONG created;
    UniqueHandle handle;  // held from the check to the end, so that the id cannot be reused
};

std::optional<Opened> open_for_ending(DWORD pid) {
    UniqueHandle h(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    auto created = created_at(h.get());
    if (!created) return std::nullopt;
    return Opened{pid, *created, std::move(h)};
}

// Every descendant of `tree`'s processes in one snapshot, appended to it, each after its
// parent. A child counts only if it was created after its parent: ids are handed out again
// within seconds, so a parent id alone can name an older, unrelated process.
// A program of the system folder that left the job is one the system started on a process's
// behalf (wine starts its desktop and services so, as children of whoever needed them), not a
// server of the service's: it is never ended with the tree.
bool system_helper(HANDLE process, HANDLE job) {
    BOOL in_job = FALSE;
    if (job && IsProcessInJob(process, job, &in_job) && in_job) return false;
    wchar_t image[MAX_PATH];
    DWORD n = MAX_PATH;
    if (!QueryFullProcessImageNameW(process, 0, image, &n)) return false;
    const std::wstring folder = widen(system_dir()) + L"\\";
    return n > folder.size() &&
           CompareStringOrdinal(image, static_cast<int>(folder.size()), folder.c_str(),
                                static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

void add_descendants(std::vector<Opened>& tree, HANDLE job) {
    UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return;
    std::vector<std::pair<DWORD, DWORD>> procs;  // (id, parent id)
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e))
        procs.emplace_back(e.th32ProcessID, e.th32ParentProcessID);
    auto known = [&](DWORD pid) {
        return std::any_of(tree.begin(), tree.end(), [&](const Opened& o) { return o.pid == pid; });
    };
    for (size_t next = 0; next < tree.size(); ++next) {
        const DWORD parent = tree[next].pid;
        const ULONGLONG parent_created = tree[next].created;
        for (const auto& [pid, ppid] : procs) {
            if (ppid != parent || pid == GetCurrentProcessId() || known(pid)) continue;
            auto child = open_for_ending(pid);
            if (child && child->created >= parent_created &&
                !system_helper(child->handle.get(), job))
                tree.push_back(std::move(*child));
        }
    }
}

}  // namespace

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

void end_job_tree(HANDLE job, HANDLE shell, DWORD shell_pid) {
    // A process started outside the job on purpose (CREATE_BREAKAWAY_FROM_JOB) is not ended
    // with it; it still names its parent, so the tree is walked first and ended deepest first.
    // The shell's own handle keeps its id from being reused, so it is a root even once ended.
    std::vector<Opened> tree;
    if (auto created = created_at(shell)) tree.push_back({shell_pid, *created, UniqueHandle()});
    for (DWORD pid : job_members(job))
        if (pid != shell_pid)
            if (auto member = open_for_ending(pid)) tree.push_back(std::move(*member));
    add_descendants(tree, job);
    for (auto it = tree.rbegin(); it != tree.rend(); ++it)
        if (it->handle) TerminateProcess(it->handle.get(), 1);  // best-effort: may have ended
    TerminateJobObject(job, 1);
}

}  // namespace platform::win
