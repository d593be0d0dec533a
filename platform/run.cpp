// What the registry and the launcher run, on top of the one child facility.
#include <future>
#include <system_error>
#include <thread>

#include "platform/process.hpp"

namespace platform {

namespace {

// The stream's text once its pipe has closed. The reading thread holds the child, so it may
// outlive the caller: it ends when the last process holding the pipe does.
std::future<std::string> read_in_background(const std::shared_ptr<Child>& child, Stream which) {
    std::packaged_task<std::string()> task([child, which] {
        std::string text;
        child->drain(which, &text);
        return text;
    });
    auto result = task.get_future();
    std::thread(std::move(task)).detach();
    return result;
}

}  // namespace

void drain_in_background(const std::shared_ptr<Child>& child, Stream which) {
    std::thread([child, which] { child->drain(which); }).detach();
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
    try {
        auto out = read_in_background(child, Stream::out);
        auto err = read_in_background(child, Stream::err);
        // A query tool that hangs (WMI does) is ended with the shell that started it, so that
        // nothing of it outlives the limit.
        if (child->wait(limit) && out.wait_until(deadline) == std::future_status::ready &&
            err.wait_until(deadline) == std::future_status::ready) {
            if (auto code = child->exit_code()) return Captured{*code, out.get(), err.get()};
        }
    } catch (const std::system_error&) {
        // No thread for a reader: the query fails like any other.
    }
    child->kill_tree();
    return std::nullopt;
}

}  // namespace platform
