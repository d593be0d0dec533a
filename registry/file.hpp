// The registry file itself: where it is, its lock, and how it is read and replaced.
#pragma once
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "platform/fs.hpp"
#include "registry/pid_manager.hpp"
#include "registry/seams.hpp"

namespace pid_manager::detail {

std::string lock_path(const std::string& file);

// The registry's lock could not be had: the operation fails as a failed read or write does.
struct LockFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Another process kept the registry locked past the deadline.
struct LockTimeout : LockFailed {
    explicit LockTimeout(const std::string& path)
        : LockFailed("等待文件锁超时（它被其他程序一直占用，本次运行之后只再等待片刻）: " +
                     lock_path(path)) {}
};

// How long an operation waits for the registry's lock or a held file now: the seams' wait, or
// only briefly once a wait has timed out in this process and no lock was had since (a holder
// that hung, a dead share: every operation would wait its whole time again), and never longer
// than limit_lock_waits allows.
std::chrono::milliseconds lock_wait();
// What the last wait for the lock came to.
void note_lock_wait(bool timed_out);
inline constexpr std::chrono::milliseconds kLockWaitAfterTimeout{300};

// The registry's lock; LockTimeout when somebody held it past the deadline, LockFailed at once
// when the lock file cannot be opened for another reason (a folder that cannot be written).
class Locked {
public:
    explicit Locked(const std::string& path) : lock_(lock_path(path), lock_wait()) {
        if (!lock_.failure().empty()) throw LockFailed(lock_.failure());
        note_lock_wait(lock_.timed_out());
        if (lock_.timed_out()) throw LockTimeout(path);
    }

private:
    platform::FileLock lock_;
};

// The file's bytes; a file that another program holds is waited for as the lock is. Throws
// platform::FileUnreadable when it stays held or cannot be read at all.
std::string read_bytes(const std::string& path);
// The document in the file; throws on a file that cannot be read or does not parse.
json read_doc(const std::string& path);
// The same for the file's bytes already read (`path` names it in the messages).
json parse_doc(const std::string& bytes, const std::string& path);
// Replaces the file with the document in one rename.
void write_doc(const std::string& path, const json& doc);

// The file as read once; liveness queries (each up to the query limit) run on a snapshot so that
// they never hold the lock.
struct Snapshot {
    enum { missing, unreadable, ok } state = missing;
    json doc;
    std::string error;
    std::string bytes;  // the file as read, when it could be
    // Unreadable only for its size, or because its bytes could not be read (another program
    // holds it, the user may not read it): it may be whole, so it is never replaced or deleted.
    bool too_large = false;
    bool not_read = false;
    bool keep() const { return too_large || not_read; }
};

// The message for a registry over the size limit.
std::string too_large_text(const platform::FileTooLarge& e, const std::string& path);

// The caller holds the lock.
Snapshot snapshot(const std::string& path);
// The same, except that a file whose bytes are still `bytes` is not parsed again (`doc` stays
// empty): the caller has that reading already.
Snapshot snapshot_unless_unchanged(const std::string& path, const std::string& bytes);
// Takes the lock for the read; a lock held past the deadline gives an unreadable snapshot.
Snapshot locked_snapshot(const std::string& path);

}  // namespace pid_manager::detail

namespace pid_manager {

// The file's text, as Python's json module writes it, and its time stamps.
std::string serialize(const json& doc);
std::string format_timestamp(std::chrono::system_clock::time_point t);

}  // namespace pid_manager
