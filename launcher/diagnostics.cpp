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
#include "platform/environment.hpp"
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

// Where the log goes once its own place could not be written: chosen at the first line that
// failed and kept for the run. Guarded by the log's lock.
std::string fallback_log;

// The places the log may go, in order: the per-user folder, the installation's logs folder
// where there is one, the user's temporary folder.
std::vector<std::string> log_places() {
    std::vector<std::string> places{platform::join_path(log_dir(), LOG_FILE_NAME)};
    if (const std::string logs = platform::join_path(platform::own_exe_dir(), "logs");
        platform::is_directory(logs))
        places.push_back(platform::join_path(logs, LOG_FILE_NAME));
    if (auto temp = platform::get_env("TEMP"); temp && !temp->empty())
        places.push_back(platform::join_path(platform::join_path(*temp, "klv"), LOG_FILE_NAME));
    return places;
}

// Appends the lines to the log at `path` in one write; throws when it cannot.
void append_at(const std::string& path, const std::vector<std::string>& texts) {
    static const std::string started = local_timestamp();
    static bool told_rollover = false;
    platform::create_directories(platform::parent_dir(path));
    BoundedFile file(path, LOG_LIMIT, [] {
        return line_of("---- pavrino " + std::string(VERSION) + ": continues the run started " +
                       started + " (process " + std::to_string(platform::own_pid()) + ") ----");
    });
    std::string lines;
    for (const std::string& text : texts) lines += line_of(text);
    file.append(lines);
    // Told once, in the log itself: a viewer may hold it for the whole run.
    if (std::string failure = file.take_rollover_failure(); !failure.empty() && !told_rollover) {
        told_rollover = true;
        file.append(line_of("日志: " + failure));
    }
}

// The caller holds the log's lock. Lines given together are written in one append; a log that
// cannot be written in its place goes to the next place that can, and says so there once.
void append_lines(const std::vector<std::string>& texts) {
    const std::vector<std::string> places = log_places();
    std::string why;
    try {
        append_at(fallback_log.empty() ? places[0] : fallback_log, texts);
        return;
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
        why = "未知错误";
    }
    // Every place was tried when the fallback was chosen: nowhere left to go.
    if (!fallback_log.empty()) return;
    std::vector<std::string> told{"日志: 无法写入 " + places[0] + "（" + why +
                                  "），本次运行的日志写在这里"};
    told.insert(told.end(), texts.begin(), texts.end());
    for (size_t i = 1; i < places.size(); ++i) {
        try {
            append_at(places[i], told);
            fallback_log = places[i];
            return;
        } catch (...) {
            // The next place, if there is one.
        }
    }
}

}  // namespace

std::string log_dir() { return pid_manager::data_dir(); }

std::string log_path() {
    std::lock_guard lock(log_mutex);
    return fallback_log.empty() ? platform::join_path(log_dir(), LOG_FILE_NAME) : fallback_log;
}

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
