// Processes: this process's own facts, and the one way to start, wait for and end a child.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Ends this process at once with `status`, running nothing of its own on the way (no exit
// handlers, no destructors): for a program whose orderly end cannot happen. What is in its
// kill-on-close jobs ends with it.
[[noreturn]] void end_this_process(int status);

// Libraries this process loads later come from the system folder only, never from the exe's
// folder or the current one, where anyone could have put one (nothing on POSIX). The first
// thing each program does.
void load_libraries_from_system_only();

long long own_pid();
std::string own_exe_path();
std::string own_exe_dir();  // the folder of own_exe_path()

// The executable path of the live process with this id, asked of the system directly; nothing
// when there is no such process, it has ended, or it may not be asked (and always on POSIX).
std::optional<std::string> process_image_path(long long pid);

// False only when the system says that no process has this id (it cannot be opened for that
// reason); true when one has it, or when the system does not tell.
bool process_may_exist(long long pid);

// The folder of the system's own tools (System32; "/" on POSIX), a working directory in which
// no program of anyone else's is found first.
std::string system_dir();

// The system's own query tool of that name by its full path (System32\wbem\wmic.exe on
// Windows); on POSIX the name as it is.
std::string system_tool(const std::string& name);

// Windows command-line convention: arguments joined by spaces; an empty argument or one with a
// space or tab is quoted, with backslashes before quotes doubled and inner quotes escaped.
std::string join_command_line(const std::vector<std::string>& args);

// The command line that runs `command_line` through the system's shell: cmd /d /v:off /c "..."
// on Windows (/d: no Command Processor AutoRun of the user's runs first; /v:off: a user's
// DelayedExpansion setting never expands a "!" in what the line holds); on POSIX every command
// line already runs through /bin/sh -c.
std::string shell_command_line(const std::string& command_line);

struct ChildOptions {
    std::string cwd;  // empty: ours
    // Set on top of this process's own environment (an empty value removes the variable);
    // empty: the environment as it is.
    std::vector<std::pair<std::string, std::string>> env;
    // none: no standard handles handed over; otherwise an input already at its end and the
    // output (with the errors) in one pipe, or output and errors in a pipe each, or both
    // dropped (the null device), so that a script that asks for input goes on at once.
    enum class Output { none, merged, separate, discard } output = Output::none;
    // hidden: no console and no window shown; no_console: only no console of its own.
    enum class Window { normal, no_console, hidden } window = Window::hidden;
    // In a job of ours, so that kill_tree() ends everything it started (children may still
    // break away on purpose). The job kills on close: however this process ends (a crash,
    // taskkill /F, the session ending), what is still in the job ends with it.
    bool job = true;
    // In a process group of its own, which ask_to_end() reaches (on POSIX the job's group is).
    bool own_group = false;
};

enum class Stream { out, err };

// A child process. Its handle stays open for the object's life, so its id is never reused
// meanwhile. Best-effort calls say so; none of them throws.
class Child {
public:
    struct Impl;
    explicit Child(std::unique_ptr<Impl> impl);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    long long pid() const;
    // Nothing while it runs.
    std::optional<int> exit_code() const;
    // True once it has ended, within `limit` at most. On a thread that owns windows the wait
    // keeps answering messages other programs send.
    bool wait(std::chrono::milliseconds limit);
    // Ends this process alone; best-effort.
    void terminate();
    // Ends it and everything in its job, and their descendants that broke away from it (found
    // by parent id, deepest first), without a job it alone; best-effort.
    void kill_tree();
    // Asks its process group to end as a console's break does (Windows: CTRL_BREAK_EVENT to the
    // group of a child started with own_group; POSIX: SIGTERM to its job's group). Best-effort:
    // false when the system did not deliver it.
    bool ask_to_end();
    // True while it, or anything else in its job, still runs (without a job: it alone; where
    // the system cannot tell, true).
    bool tree_running() const;
    // Reads one of its pipes until every writer has closed it, through a fixed buffer: flat
    // memory and linear time whatever the line ends. Appends to `keep` when given, otherwise
    // drops. One reader per stream; a stream it has no pipe for ends at once.
    void drain(Stream which, std::string* keep = nullptr);
    // The same, handing each piece read to `sink` as it comes.
    void drain(Stream which, const std::function<void(std::string_view)>& sink);
    // Reads both pipes on the calling thread, no thread of its own, appending to `out` and
    // `err` until every writer has closed them; false when `deadline` came first.
    bool read_both(std::string& out, std::string& err,
                   std::chrono::steady_clock::time_point deadline);

private:
    std::unique_ptr<Impl> impl_;
};

// A program named without a folder (cmd, taskkill, wscript) is the system's own and is run from
// the system folder: the search order would look in the launcher's folder and the current one
// first, where anyone could have put a program of that name. Throws std::runtime_error with the
// system's reason when it cannot be started.
std::shared_ptr<Child> start_child(const std::string& command_line, const ChildOptions& options);

// The system's own tree kill, asked to end `pid` and everything it started by force: without a
// console, its output dropped. Throws as start_child.
std::shared_ptr<Child> start_tree_kill(long long pid);
// The system's script host running `script` in `cwd`, shown as a program of its own and outside
// any job of ours. Throws as start_child.
std::shared_ptr<Child> start_script_host(const std::string& script, const std::string& cwd);

struct Captured {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// Runs `command_line` through the system's shell in the system folder, hidden, with an empty
// input and the output and errors captured apart. Nothing when it cannot be started or
// outlives `limit`; then it is ended with everything it started.
std::optional<Captured> run_shell_captured(const std::string& command_line,
                                           std::chrono::milliseconds limit);

}  // namespace platform
