// Shared pieces of process creation inside the Win32 platform layer.
#pragma once
#include <string>

#include "platform/win/handle.hpp"

namespace platform::win {

// CreateProcessW for a child that inherits the standard handles in `si` (when it sets
// STARTF_USESTDHANDLES) and no other handle of ours: without the list a child would also take
// every inheritable handle another thread has open at that moment (a registry file being
// rewritten, another child's pipe) and hold it for its whole life. A program named without a
// folder is taken from the system folder, never through the search order.
bool create_process(std::wstring& command_line, const wchar_t* cwd, DWORD flags,
                    const STARTUPINFOW& si, void* env, PROCESS_INFORMATION& pi);
// The system folder (System32), where the system's own tools lie.
std::wstring system_folder();
// child_reads: the child gets the read end (its stdin); otherwise the write end.
bool make_pipe(Pipe& p, bool child_reads);
void read_all(HANDLE h, std::string& sink);

}  // namespace platform::win
