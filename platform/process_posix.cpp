/*
 * The POSIX side of the process facts, answered by direct system calls, plus a kill helper that
 * goes through start_child.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <stdexcept>

#include "platform/process.hpp"

namespace platform {

void load_libraries_from_system_only() {}

long long own_pid() { return static_cast<long long>(getpid()); }

void end_this_process(int status) { _exit(status); }

std::string own_exe_path() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length; a failure
    // gives an empty path.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> process_image_path(long long) { return std::nullopt; }

bool process_may_exist(long long pid) {
    // kill() reads zero and negative ids as process groups, so they must not reach it.
    if (pid <= 0 || pid > INT_MAX) return false;
    // Signal 0 delivers nothing; a refusal (EPERM) still proves the id is taken.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

std::shared_ptr<Child> start_tree_kill(long long pid) {
    ChildOptions options;
    options.output = ChildOptions::Output::discard;
    return start_child(join_command_line({"kill", "-KILL", std::to_string(pid)}), options);
}

std::shared_ptr<Child> start_script_host(const std::string& script, const std::string&) {
    throw std::runtime_error("this system has no script host for " + script);
}

}  // namespace platform
