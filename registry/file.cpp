/*
 * Reads, checks and replaces the JSON registry file. Bytes are read, with retries while another
 * program holds the file, then pass the byte-order and nesting checks before they reach the
 * parser; a snapshot turns exceptions on that path into a state with a message. Writing turns the
 * document into text and replaces the whole file. Two process-wide atomics can shorten the waits
 * for both the lock and a held file.
 */
#include "registry/file.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <optional>

#include "platform/conventions.hpp"
#include "platform/text.hpp"
#include "platform/wait.hpp"
#include "registry/json_text.hpp"

namespace pid_manager {

namespace detail {

std::string lock_path(const std::string& file) { return file + ".lock"; }

namespace {

std::atomic<bool> lock_timed_out{false};
std::atomic<long long> lock_wait_limit_ms{-1};  // none

}  // namespace

// The smallest wait in force wins: with a seam wait of 10000 ms, an earlier timeout cuts it to
// 300, and a limit of 100 then cuts that to 100.
std::chrono::milliseconds lock_wait() {
    std::chrono::milliseconds wait = seams().lock_timeout;
    if (lock_timed_out) wait = std::min(wait, kLockWaitAfterTimeout);
    if (const long long limit = lock_wait_limit_ms; limit >= 0)
        wait = std::min(wait, std::chrono::milliseconds(limit));
    return wait;
}

void note_lock_wait(bool timed_out) { lock_timed_out = timed_out; }

std::string read_bytes(const std::string& path) {
    // A scanner opens each new version unshared for a moment; a viewer may hold it longer.
    std::optional<platform::FileUnreadable> busy;
    std::string bytes;
    platform::retry_until(
        lock_wait(),
        [&] {
            try {
                bytes = platform::read_file(path, MAX_FILE_BYTES);
                // An earlier attempt may have set this; left in place, it would be thrown below
                // although the read succeeded.
                busy.reset();
                return true;
            } catch (const platform::FileUnreadable& e) {
                if (!e.busy) throw;
                busy = e;
                return false;
            }
        },
        std::chrono::milliseconds(10), std::chrono::milliseconds(100));
    if (busy) throw *busy;
    return bytes;
}

json read_doc(const std::string& path) { return parse_doc(read_bytes(path), path); }

json parse_doc(const std::string& bytes, const std::string& path) {
    // Our reader would skip a byte-order mark; the file format does not allow one.
    if (platform::has_utf8_bom(bytes)) throw std::runtime_error("文件以字节顺序标记开头: " + path);
    // Writing, comparing and printing a document recurse once per level: a deeper file is
    // treated as one that does not parse, so nothing recursive ever sees it.
    if (detail::nesting_depth(bytes) > MAX_NESTING)
        throw std::runtime_error("文件嵌套超过 " + std::to_string(MAX_NESTING) + " 层: " + path);
    return detail::parse_text(bytes);
}

void write_doc(const std::string& path, const json& doc) {
    // The text is complete before the file is touched, so a failure while serializing leaves the
    // old file in place.
    platform::replace_file_contents(path, serialize(doc));
}

Snapshot snapshot(const std::string& path) { return snapshot_unless_unchanged(path, {}); }

Snapshot snapshot_unless_unchanged(const std::string& path, const std::string& bytes) {
    Snapshot s;
    if (!platform::exists(path)) return s;
    try {
        s.bytes = read_bytes(path);
        // Empty `bytes` means there is no earlier reading, so even an empty file goes to the
        // parser. When parsing throws, `s.bytes` stays filled although the state becomes
        // unreadable.
        if (bytes.empty() || s.bytes != bytes) s.doc = parse_doc(s.bytes, path);
        s.state = Snapshot::ok;
    } catch (const platform::FileTooLarge& e) {
        s.state = Snapshot::unreadable;
        s.error = too_large_text(e, path);
        s.too_large = true;
    } catch (const platform::FileUnreadable& e) {
        s.state = Snapshot::unreadable;
        s.error = e.what();
        s.not_read = true;
    } catch (const std::exception& e) {
        s.state = Snapshot::unreadable;
        s.error = e.what();
    }
    return s;
}

std::string too_large_text(const platform::FileTooLarge& e, const std::string& path) {
    return "PID 文件过大 (" + std::to_string(e.size) + " 字节，上限 " +
           std::to_string(MAX_FILE_BYTES) + " 字节)，未作改动: " + path;
}

Snapshot locked_snapshot(const std::string& path) {
    try {
        Locked lock(path);
        return snapshot(path);
    } catch (const LockFailed& e) {
        return Snapshot{Snapshot::unreadable, json(), e.what(), {}};
    }
}

}  // namespace detail

void limit_lock_waits(std::chrono::milliseconds limit) {
    // Zero leaves no time to wait; a negative limit counts as none in lock_wait().
    detail::lock_wait_limit_ms = limit.count();
}

std::string serialize(const json& doc) {
    // Line breaks inside strings are already escaped by then, so the only raw ones are the
    // layout's own.
    return platform::native_line_ends(detail::to_text(doc, 2));
}

std::string format_timestamp(std::chrono::system_clock::time_point t) {
    // Rounding down, not towards zero, keeps the fraction within 0 to 999999 before 1970 too: 1.25
    // s before the epoch becomes second -2 plus 750000 microseconds.
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
    std::tm tm = platform::local_time(std::chrono::system_clock::to_time_t(secs));
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    // A whole second gets no fraction; 5000 microseconds give .005000.
    if (micros != 0) {
        char frac[32];
        std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
        out += frac;
    }
    return out;
}

std::string data_dir() {
    return platform::absolute_path(platform::join_path(platform::user_data_dir(), "klv"));
}

std::string get_pid_file_path() {
    const std::string folder = data_dir();
    // A folder that cannot be created is not caught here: it reaches the caller.
    platform::create_directories(folder);
    return platform::join_path(folder, PID_FILE_NAME);
}

}  // namespace pid_manager
