#include "launcher/diagnostics.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>

#include "launcher/bounded_file.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/local.hpp"
#include "registry/pid_manager.hpp"

namespace launcher {

namespace {

std::timed_mutex log_mutex;

std::string timestamp() {
    std::tm tm = platform::local_time(std::time(nullptr));
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// One line whatever the text holds: a line end or another control character (from a registry
// entry's name, say) is written as an escape, never raw.
std::string one_line(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F || c1) {
            const unsigned code = c1 ? static_cast<unsigned char>(text[++i]) : c;
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", code);
            out += buf;
        } else {
            out += text[i];
        }
    }
    return out;
}

void append_line(const std::string& text) {
    try {
        platform::create_directories(log_dir());
        BoundedFile(log_path(), LOG_LIMIT)
            .append(platform::native_line_ends(timestamp() + " " + one_line(text) + "\n"));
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
