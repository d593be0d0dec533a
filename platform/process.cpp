// What both systems' processes share, on top of the one child facility: the command line as
// Windows splits it, and the run of a command with a time limit.
#include "platform/process.hpp"

#include <algorithm>

#include "platform/fs.hpp"

namespace platform {

std::string own_exe_dir() { return parent_dir(own_exe_path()); }

std::string join_command_line(const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (i) out += ' ';
        bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
        if (quote) out += '"';
        size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                out.append(backslashes * 2 + 1, '\\');
            } else {
                out.append(backslashes, '\\');
            }
            backslashes = 0;
            out += c;
        }
        out.append(quote ? backslashes * 2 : backslashes, '\\');
        if (quote) out += '"';
    }
    return out;
}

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
