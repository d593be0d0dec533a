// The job a service's shell runs in: what it holds ends with it, however the launcher ends.
#pragma once
#include <windows.h>

#include "platform/win/handle.hpp"

namespace platform::win {

// A kill-on-close job whose members may start helpers outside it; empty when the system
// refuses one.
UniqueHandle make_job();

// Ends the whole tree: every descendant of the shell and of the job's members, found by parent
// id in one snapshot and ended deepest first (also what broke away from the job), then the job.
// `clock_moved` (100 ns ticks) is how far the wall clock was moved since the shell started, which
// the descent allows for. Best-effort: a process may have ended already.
void end_job_tree(HANDLE job, HANDLE shell, DWORD shell_pid, long long clock_moved);

}  // namespace platform::win
