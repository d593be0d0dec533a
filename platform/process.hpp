// Processes: this process's own facts, and running commands with a time limit.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

long long own_pid();
std::string own_exe_path();
std::string current_dir();
// Throws std::runtime_error when the folder cannot be entered.
void set_current_dir(const std::string& path);

// The executable path of the live process with this id, asked of the system directly; nothing
// when there is no such process, it has ended, or it may not be asked (and always on POSIX).
std::optional<std::string> process_image_path(long long pid);

// Windows command-line convention: arguments joined by spaces; an empty argument or one with a
// space or tab is quoted, with backslashes before quotes doubled and inner quotes escaped.
std::string join_command_line(const std::vector<std::string>& args);

struct Captured {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// Runs `command_line` through the system shell (cmd /d /c "..." on Windows, in the system folder,
// so that no AutoRun and no program lying in the caller's folder takes part; /bin/sh -c on
// POSIX), its window hidden, standard input empty, standard output and error captured apart.
// Gives nothing when it cannot be started or outlives `limit`; then the shell is killed and
// nothing more is waited for.
std::optional<Captured> run_shell_captured(const std::string& command_line,
                                           std::chrono::milliseconds limit);

}  // namespace platform

// The launcher's child processes (Windows). Command lines are complete Windows command lines. A
// program named without a folder (cmd, taskkill, wscript) is the system's own and is run from
// the system folder: the search order would look in the launcher's folder and the current one
// first, where anyone could have put a program of that name.
namespace platform {

// The command line that runs `command_line` through the command shell: /d, so that no Command
// Processor AutoRun of the user's runs first; /c with the whole line in double quotes.
std::string shell_command_line(const std::string& command_line);

// Runs a program with its window hidden (and no console window), no standard handles handed
// over; waits at most `limit`, then kills it. Nothing when it could not start or was killed.
std::optional<int> run_hidden(const std::string& command_line, const std::string& cwd,
                              std::chrono::milliseconds limit);

// Runs a program with its output captured and thrown away and an empty input, without a console
// window; waits at most `limit`, then kills it. Nothing when it could not start or was killed.
std::optional<int> run_discarding_output(const std::string& command_line,
                                         std::chrono::milliseconds limit);

// Starts a program without waiting for it; false when it could not be started.
bool start_detached(const std::string& command_line, const std::string& cwd);

// A hidden child whose standard output and error go into one pipe, inside a job object of ours,
// so that everything it starts can be ended at once. The job does not kill on close: when this
// process dies, the child lives on.
class ServiceChild {
public:
    virtual ~ServiceChild() = default;
    virtual long long pid() const = 0;
    // Reads the output pipe until it ends and throws everything away, in a fixed buffer: flat
    // memory and linear time whatever the output's line ends (progress bars end in CR alone).
    virtual void drain() = 0;
    // Ends every process in the job; best-effort.
    virtual void terminate_tree() = 0;
};

// Spawns suspended, joins the job, then resumes. `env` entries are set on top of this process's
// own environment. Throws std::runtime_error when the child cannot be started.
std::unique_ptr<ServiceChild> spawn_service(const std::string& command_line,
                                            const std::string& cwd,
                                            const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace platform
