// The fuzz targets' process layer: every child is the query, which answers at once with what the
// target hands it (nothing by default), and the registry's lines go nowhere. The fuzz build's
// platform library holds it in place of the system's process, child, wait and console files.
#include "fuzz/process_stub.hpp"

#include <thread>

#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/wait.hpp"

namespace fuzz_stub {

std::string query_answer;
std::string existing_exe;

}  // namespace fuzz_stub

namespace platform {

long long own_pid() { return 4242; }
std::string own_exe_path() { return "/nonexistent/pavrino.exe"; }

std::optional<std::string> process_image_path(long long) { return std::nullopt; }
std::string system_tool(const std::string& name) { return name; }

bool process_may_exist(long long) { return true; }

std::string system_dir() { return "/"; }
std::string shell_command_line(const std::string& command_line) { return command_line; }

struct Child::Impl {
    int exit_code = 1;
    std::string out;
};

std::shared_ptr<Child> start_child(const std::string&, const ChildOptions&) {
    auto impl = std::make_unique<Child::Impl>();
    if (!fuzz_stub::query_answer.empty()) {
        impl->exit_code = 0;
        impl->out = fuzz_stub::query_answer;
        for (size_t at; (at = impl->out.find("{exe}")) != std::string::npos;)
            impl->out.replace(at, 5, fuzz_stub::existing_exe);
    }
    return std::make_shared<Child>(std::move(impl));
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::~Child() = default;
long long Child::pid() const { return 4243; }
std::optional<int> Child::exit_code() const { return impl_->exit_code; }
bool Child::wait(std::chrono::milliseconds) { return true; }
void Child::terminate() {}
void Child::kill_tree() {}
bool Child::tree_running() const { return false; }
void Child::drain(Stream which, const std::function<void(std::string_view)>& sink) {
    if (which == Stream::out) sink(impl_->out);
}
bool Child::read_both(std::string& out, std::string&, std::chrono::steady_clock::time_point) {
    out += impl_->out;
    return true;
}

void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

namespace detail {
void write_console_line(bool, const std::string&, bool) {}
void flush_console() {}
}  // namespace detail

}  // namespace platform
