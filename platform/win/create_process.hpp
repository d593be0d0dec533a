// Process creation, as every program of ours and the tests' driver start one.
#pragma once
#include <windows.h>

namespace platform::win {

// CreateProcessW with the same arguments. Wine on a loaded machine reports a child that died
// while it was still being set up as an internal error; nothing was created then, so that error
// alone is tried again for up to a second. False with the system's error as the last error.
bool create_process(const wchar_t* application, wchar_t* command_line, bool inherit_handles,
                    DWORD flags, void* environment, const wchar_t* dir, STARTUPINFOW* startup,
                    PROCESS_INFORMATION* info);

}  // namespace platform::win
