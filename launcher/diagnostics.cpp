#include "launcher/diagnostics.hpp"

#include <chrono>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/local.hpp"

namespace launcher {

namespace {

std::mutex log_mutex;

std::string timestamp() {
    std::tm tm = platform::local_time(std::time(nullptr));
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

std::string log_path() {
    return platform::from_path(platform::to_path(platform::user_data_dir()) / "klv" /
                               LOG_FILE_NAME);
}

void log_event(const std::string& text) {
    // Its own lock, never the registry's: a slow disk must not hold up a registration.
    std::lock_guard lock(log_mutex);
    try {
        const std::filesystem::path file = platform::to_path(log_path());
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        if (std::filesystem::file_size(file, ec) >= LOG_LIMIT && !ec) {
            std::filesystem::path previous = file;
            previous += ".1";
            std::filesystem::rename(file, previous, ec);
        }
        std::ofstream out(file, std::ios::app | std::ios::binary);
        out << platform::native_line_ends(timestamp() + " " + text + "\n");
    } catch (...) {
        // Nowhere else to report it.
    }
}

void log_printed_lines() { platform::observe_printed_lines(log_event); }

void log_ignored_failure(const std::string& where) {
    std::string what = "未知错误";
    try {
        throw;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    log_event("忽略的失败: " + where + ": " + what);
}

}  // namespace launcher
