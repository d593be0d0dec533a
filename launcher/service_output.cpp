/*
 * Keeps the service's output in a size-limited file that several threads can append to.
 * service_output picks the path and builds the object; append and mark then take the mutex and
 * pass their text to append_locked, which does the writing. When a write throws, append_locked
 * switches to a file in the log folder and retries the piece there. A second failure clears
 * writing_ for good, and later pieces return at once.
 */
#include "launcher/service_output.hpp"

#include <functional>

#include "launcher/diagnostics.hpp"
#include "launcher/entry.hpp"
#include "platform/conventions.hpp"
#include "platform/fs.hpp"

namespace launcher {

namespace {

// The first line of a file a rollover begins: which run it continues.
std::function<std::string()> run_heading(const std::string& started) {
    // The start time is captured by value because the heading is built later, at a rollover, while
    // local_timestamp() runs at that moment.
    return [started] {
        return platform::native_line_ends("---- " + local_timestamp() + " pavrino " + VERSION +
                                          ": continues the run started " + started + " ----\n");
    };
}

}  // namespace

ServiceOutput::ServiceOutput(std::string path, unsigned long long limit)
    : file_(std::move(path), limit, run_heading(local_timestamp())),
      limit_(limit),
      started_(local_timestamp()) {}

void ServiceOutput::append(std::string_view piece) {
    std::lock_guard lock(mutex_);
    append_locked(piece);
}

// The caller must hold mutex_, which is not recursive; that is why mark and the retry below call
// this and not append.
void ServiceOutput::append_locked(std::string_view piece) {
    if (!writing_ || piece.empty()) return;
    try {
        file_.append(piece);
        at_line_start_ = piece.back() == '\n';
    } catch (const std::exception& e) {
        // The logs folder deleted meanwhile, a disk that refuses: the rest goes beside the log,
        // told once; where that fails too, it is drained and dropped.
        const std::string elsewhere = platform::join_path(log_dir(), SERVICE_OUTPUT_NAME);
        if (moved_ || elsewhere == file_.path()) {
            writing_ = false;
            log_ignored_failure("服务输出");
            return;
        }
        // Set before the retry, so a second failure stops at the check above and the recursion
        // goes one level deep at most.
        moved_ = true;
        log_event("服务输出: 无法写入 " + file_.path() + "（" + e.what() + "），以后写到 " +
                  elsewhere);
        try {
            platform::create_directories(log_dir());
            file_ = BoundedFile(elsewhere, limit_, run_heading(started_));
        } catch (const std::exception&) {
            writing_ = false;
            log_ignored_failure("服务输出");
            return;
        }
        append_locked(piece);
        return;
    }
    // The failure is taken after each successful write, but only the first is logged.
    if (std::string failure = file_.take_rollover_failure(); !failure.empty() && !told_rollover_) {
        told_rollover_ = true;
        log_event("服务输出: " + failure);
    }
}

void ServiceOutput::mark(const std::string& what) {
    std::lock_guard lock(mutex_);
    // After a piece such as "abc" the mark starts with a line end; after "abc\n" it does not.
    append_locked(platform::native_line_ends((at_line_start_ ? "" : "\n") + std::string("---- ") +
                                             local_timestamp() + " pavrino " + VERSION + ": " +
                                             what + " ----\n"));
}

std::string service_output_path(const std::string& base_dir) {
    const std::string logs = platform::join_path(base_dir, "logs");
    // A missing logs folder is not created here; the path then falls back to the log folder.
    if (platform::is_directory(logs)) {
        const std::string file = platform::join_path(logs, SERVICE_OUTPUT_NAME);
        try {
            platform::AppendFile probe(file);  // can be written there
            return file;
        } catch (const std::exception& e) {
            log_event(std::string("服务输出不能写入 logs 文件夹: ") + e.what());
        }
    }
    return platform::join_path(log_dir(), SERVICE_OUTPUT_NAME);
}

std::shared_ptr<ServiceOutput> service_output(const std::string& base_dir) {
    return std::make_shared<ServiceOutput>(service_output_path(base_dir), SERVICE_OUTPUT_LIMIT);
}

}  // namespace launcher
