// The fuzz targets' process layer: the query answers at once with what the target hands it
// (nothing by default), and the registry's lines go nowhere. The fuzz build's platform library
// holds it in place of the system's process, child, wait and console files.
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

std::optional<Captured> run_shell_captured(const std::string&, std::chrono::milliseconds) {
    if (fuzz_stub::query_answer.empty()) return Captured{1, "", ""};
    std::string out = fuzz_stub::query_answer;
    for (size_t at; (at = out.find("{exe}")) != std::string::npos;)
        out.replace(at, 5, fuzz_stub::existing_exe);
    return Captured{0, out, ""};
}

void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

namespace detail {
void write_console_line(bool, const std::string&, bool) {}
void flush_console() {}
}  // namespace detail

}  // namespace platform
