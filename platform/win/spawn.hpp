// Shared pieces of process creation inside the Win32 platform layer.
#pragma once
#include <mutex>
#include <string>

#include "platform/win/handle.hpp"

namespace platform::win {

// Held around every CreateProcessW with inherited handles.
std::mutex& spawn_mutex();
// child_reads: the child gets the read end (its stdin); otherwise the write end.
bool make_pipe(Pipe& p, bool child_reads);
void read_all(HANDLE h, std::string& sink);

}  // namespace platform::win
