#include "launcher/diagnostics.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>

#include "launcher/bounded_file.hpp"
#include "launcher/entry.hpp"
#include "platform/console.hpp"
#include "platform/conventions.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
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

std::string local_timestamp_ms() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    std::tm tm = platform::local_time(std::chrono::system_clock::to_time_t(now));
    char buf[48];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms.count() % 1000));
    return buf;
}

namespace {

std::string line_of(const std::string& text) {
    return platform::native_line_ends(local_timestamp_ms() + " " + platform::printable_line(text) +
                                      "\n");
}

// The caller holds the log's lock. Lines given together are written in one append.
void append_lines(const std::vector<std::string>& texts) {
    static const std::string started = local_timestamp();
    static bool told_rollover = false;
    try {
        platform::create_directories(log_dir());
        BoundedFile file(log_path(), LOG_LIMIT, [] {
            return line_of("---- pavrino " + std::string(VERSION) + ": continues the run started " +
                           started + " (process " + std::to_string(platform::own_pid()) + ") ----");
        });
        std::string lines;
        for (const std::string& text : texts) lines += line_of(text);
        file.append(lines);
        // Told once, in the log itself: a viewer may hold it for the whole run.
        if (std::string failure = file.take_rollover_failure();
            !failure.empty() && !told_rollover) {
            told_rollover = true;
            file.append(line_of("日志: " + failure));
        }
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
    append_lines({text});
}

void log_fault(const std::string& text) {
    std::unique_lock lock(log_mutex, std::chrono::seconds(1));
    append_lines({text});
}

void log_events(const std::vector<std::string>& texts) {
    if (texts.empty()) return;
    std::lock_guard lock(log_mutex);
    if (texts.size() <= LOG_LINES_AT_ONCE) return append_lines(texts);
    // A registry of thousands of entries would push the run's own lines out of the log.
    std::vector<std::string> some(texts.begin(), texts.begin() + LOG_LINES_AT_ONCE / 2);
    some.push_back("（另有 " + std::to_string(texts.size() - some.size()) +
                   " 行同类消息，未写入日志）");
    append_lines(some);
}

void log_printed_lines() { platform::observe_printed_lines(log_events); }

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
