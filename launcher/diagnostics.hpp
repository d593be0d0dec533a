// The launcher's diagnostics log. A windowed program has no console: what it would print, and
// every failure that it ignores, goes to a small log beside the registry instead, one line per
// event with the local time.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace launcher {

inline constexpr const char* LOG_FILE_NAME = "launcher.log";
// Past this size the log becomes the previous one (LOG_FILE_NAME + ".1") and a new one starts.
inline constexpr size_t LOG_LIMIT = 256 * 1024;

// %LOCALAPPDATA%\klv\launcher.log (~/.local/share/klv/launcher.log on POSIX); where that
// cannot be written, the installation's logs\launcher.log (where it has a logs folder), else
// %TEMP%\klv\launcher.log, as
// the run's first line that failed chose.
std::string log_path();
// The log's folder, where the launcher's other files of its own go too (the minidump, the
// service's output when the installation has no writable logs folder).
std::string log_dir();

// The local time as the run's marks write it: "2026-12-17 15:41:20".
std::string local_timestamp();
// The same with milliseconds, as the log's lines have it, so that the steps of a quit of two
// seconds are told apart: "2026-12-17 15:41:20.347".
std::string local_timestamp_ms();

// Appends one line. Best-effort: a log that cannot be written is left alone.
void log_event(const std::string& text);

// The same for a fault: it never waits long for another thread's line, which the fault may
// have interrupted.
void log_fault(const std::string& text);

// Lines of one event (a sweep's), in one write; past LOG_LINES_AT_ONCE, the first half of them
// and a line that counts the rest.
inline constexpr size_t LOG_LINES_AT_ONCE = 200;
void log_events(const std::vector<std::string>& texts);

// From now on every line the program prints (the registry's messages among them) is logged too.
void log_printed_lines();

// A failure that is ignored: where it happened and what the exception being handled says.
// Call only inside a catch block.
void log_ignored_failure(const std::string& where);

}  // namespace launcher
