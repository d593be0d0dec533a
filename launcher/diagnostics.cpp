#include "launcher/diagnostics.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>

#include "launcher/bounded_file.hpp"
#include "platform/console.hpp"
#include "platform/conventions.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "registry/pid_manager.hpp"

namespace launcher {

namespace {

std::timed_mutex log_mutex;

}  // namespace

std::string local_timestamp() {
    std::tm tm = platform::local_time(std::time(nullptr));
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

namespace {

void append_line(const std::string& text) {
    try {
        platform::create_directories(log_dir());
        BoundedFile(log_path(), LOG_LIMIT)
            .append(platform::native_line_ends(local_timestamp() + " " +
                                               platform::printable_line(text) + "\n"));
    } catch (...) {
        // Nowhere else to report it.
    }
}

}  // namespace

std::string log_dir() { return pid_manager::data_dir(); }

std::string log_path() { return platform::join_path(log_dir(), LOG_FILE_NAME); }

void log_event(const std::string& text) {
    // Its own lock, never the registry's: a slow disk must not hold up a registration.
    std::lock_guard lock(log_mutex);
    append_line(text);
}

void log_fault(const std::string& text) {
    std::unique_lock lock(log_mutex, std::chrono::seconds(1));
    append_line(text);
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
