// The fuzz targets' process layer: the query answers at once that it found nothing, and the
// registry's lines go nowhere. Linked in place of the real one.
#include <filesystem>
#include <thread>

#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/wait.hpp"

namespace platform {

long long own_pid() { return 4242; }
std::string own_exe_path() { return "/nonexistent/pavrino.exe"; }
std::string current_dir() { return from_path(std::filesystem::current_path()); }
void set_current_dir(const std::string& path) { std::filesystem::current_path(to_path(path)); }

std::optional<std::string> process_image_path(long long) { return std::nullopt; }

bool process_may_exist(long long) { return true; }

std::optional<Captured> run_shell_captured(const std::string&, std::chrono::milliseconds) {
    return Captured{1, "", ""};
}

void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

namespace detail {
void write_console_line(bool, const std::string&) {}
}  // namespace detail

}  // namespace platform
