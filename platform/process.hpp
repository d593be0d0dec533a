// Processes: this process's own facts, and running commands with a time limit.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform {

long long own_pid();
std::string own_exe_path();
std::string current_dir();
// Throws std::runtime_error when the folder cannot be entered.
void set_current_dir(const std::string& path);

// Windows command-line convention: arguments joined by spaces; an empty argument or one with a
// space or tab is quoted, with backslashes before quotes doubled and inner quotes escaped.
std::string join_command_line(const std::vector<std::string>& args);

struct Captured {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// Runs `command_line` through the system shell (cmd /c "..." on Windows, /bin/sh -c on POSIX),
// its window hidden, standard input empty, standard output and error captured apart. Gives
// nothing when it cannot be started or outlives `limit`; then the shell is killed and nothing
// more is waited for.
std::optional<Captured> run_shell_captured(const std::string& command_line,
                                           std::chrono::milliseconds limit);

}  // namespace platform
