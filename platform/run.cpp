// What the registry and the launcher run, on top of the one child facility.
#include <algorithm>

#include "platform/process.hpp"

namespace platform {

std::optional<Captured> run_shell_captured(const std::string& command_line,
                                           std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::shared_ptr<Child> child;
    try {
        ChildOptions options;
        options.cwd = system_dir();
        options.output = ChildOptions::Output::separate;
        child = start_child(shell_command_line(command_line), options);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Both pipes are read on this thread: a query costs no thread. A query tool that hangs
    // (WMI does) is ended with the shell that started it, so that nothing of it outlives the
    // limit.
    Captured captured;
    if (child->read_both(captured.out, captured.err, deadline) &&
        child->wait(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(deadline - std::chrono::steady_clock::now(),
                     std::chrono::steady_clock::duration::zero())))) {
        if (auto code = child->exit_code()) {
            captured.exit_code = *code;
            return captured;
        }
    }
    child->kill_tree();
    return std::nullopt;
}

void Child::drain(Stream which, std::string* keep) {
    drain(which, [keep](std::string_view piece) {
        if (keep) keep->append(piece);
    });
}

}  // namespace platform
