// The fuzz targets' process layer: the query answers at once that it found nothing, and the
// registry's lines go nowhere. The fuzz build's platform library holds it in place of the
// system's process, child, wait and console files.
#include <thread>

#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/wait.hpp"

namespace platform {

long long own_pid() { return 4242; }
std::string own_exe_path() { return "/nonexistent/pavrino.exe"; }

std::optional<std::string> process_image_path(long long) { return std::nullopt; }
std::string system_tool(const std::string& name) { return name; }

bool process_may_exist(long long) { return true; }

std::optional<Captured> run_shell_captured(const std::string&, std::chrono::milliseconds) {
    return Captured{1, "", ""};
}

void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

namespace detail {
void write_console_line(bool, const std::string&) {}
}  // namespace detail

}  // namespace platform
