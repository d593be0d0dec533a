// The service's job and the whole tree it stands for (Win32).
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/process_tree.hpp"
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

// Opened to be ended, with its creation time; the handle is held from the check to the end, so
// that the id cannot be reused meanwhile.
std::optional<std::pair<ProcessRow, UniqueHandle>> open_for_ending(DWORD pid, DWORD parent) {
    UniqueHandle h(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    auto created = created_at(h.get());
    if (!created) return std::nullopt;
    return std::pair(ProcessRow{pid, parent, static_cast<long long>(*created)}, std::move(h));
}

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

// The system's processes in one snapshot, each opened to be ended (but this one and the system
// folder's helpers), by id.
std::map<DWORD, std::pair<ProcessRow, UniqueHandle>> open_processes(HANDLE job) {
    std::map<DWORD, std::pair<ProcessRow, UniqueHandle>> open;
    UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return open;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
        if (e.th32ProcessID == GetCurrentProcessId()) continue;
        auto opened = open_for_ending(e.th32ProcessID, e.th32ParentProcessID);
        if (opened && !system_helper(opened->second.get(), job))
            open.emplace(e.th32ProcessID, std::move(*opened));
    }
    return open;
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

void end_job_tree(HANDLE job, HANDLE shell, DWORD shell_pid, long long clock_moved) {
    // A process started outside the job on purpose (CREATE_BREAKAWAY_FROM_JOB) is not ended
    // with it; it still names its parent, so the tree is walked first and ended deepest first.
    // The shell's own handle keeps its id from being reused, so it is a root even once ended.
    auto open = open_processes(job);
    std::vector<ProcessRow> roots, table;
    if (auto created = created_at(shell))
        roots.push_back({shell_pid, 0, static_cast<long long>(*created)});
    for (DWORD pid : job_members(job))
        if (auto it = open.find(pid); pid != shell_pid && it != open.end())
            roots.push_back(it->second.first);
    for (const auto& [pid, row] : open) table.push_back(row.first);
    std::vector<ProcessRow> tree = roots;
    for (const ProcessRow& row : descendants(roots, table, clock_moved)) tree.push_back(row);
    for (auto it = tree.rbegin(); it != tree.rend(); ++it)
        if (auto found = open.find(it->pid); found != open.end())
            TerminateProcess(found->second.second.get(), 1);  // best-effort: may have ended
    TerminateJobObject(job, 1);
}

}  // namespace platform::win
