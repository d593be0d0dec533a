// Files and folders (POSIX): never through a link where a file of ours is written, and the
// user's alone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace platform {

// Carries out the file operations with POSIX calls. Questions about a path go through stat and so
// follow links, while the opens that write refuse a link as the last name. The opens in detail
// hand their descriptor to an OsHandle, and the read, write, flush and lock steps work on that
// handle, one system call's worth at a time, with the looping left to the shared code. Failures
// come back as errno values, as exceptions, or as a plain false or empty result.
std::string working_dir() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

namespace {

// A name with a NUL in it names no file: the system would look only at what comes before it.
std::optional<mode_t> mode_of(const std::string& path) {
    struct stat st {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode;
}

}  // namespace

// A link whose target is gone counts as missing, because stat looks at the target.
bool exists(const std::string& path) { return mode_of(path).has_value(); }

bool is_regular_file(const std::string& path) {
    auto mode = mode_of(path);
    return mode && S_ISREG(*mode);
}

bool is_directory(const std::string& path) {
    auto mode = mode_of(path);
    return mode && S_ISDIR(*mode);
}

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty() || (!name.empty() && name[0] == '/')) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Drops trailing slashes, then the last name, then the slashes before it: "/a/b/" shrinks to
// "/a/b", "/a/" and at last "/a". The last loop stops at one character, so "/a" gives "/" and not
// an empty string. A bare name gives an empty string, which join_path takes as no folder.
std::string parent_dir(const std::string& path) {
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    while (end > 0 && path[end - 1] != '/') --end;
    size_t keep = end;
    while (keep > 1 && path[keep - 1] == '/') --keep;
    return path.substr(0, keep);
}

std::string absolute_path(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    return join_path(working_dir(), path);
}

std::optional<FileStamp> file_stamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    FileStamp stamp;
    stamp.size = static_cast<unsigned long long>(st.st_size);
    // Seconds and nanoseconds are added first and then cut to the clock's own tick, so changes
    // closer together than a tick compare equal.
    stamp.written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return stamp;
}

std::vector<std::string> folder_entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return names;
}

// An empty handle closes successfully. Otherwise the result of close is passed on, because a write
// error can first show here; write_contents throws on it.
bool OsHandle::close() {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0;
}

namespace detail {

namespace {

// Asks the open descriptor rather than the path, so the answer holds for the very file that will
// be used even if the name is replaced meanwhile.
bool is_plain(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Readable open_for_read(const std::string& path) {
    // Non-blocking, so that a FIFO in the file's place cannot hold the open up.
    Readable r{OsHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)), 0};
    if (!r.file) {
        const auto err = static_cast<unsigned long>(errno);
        throw FileUnreadable("无法打开文件 " + path + ": " + system_error_text(err), err, false);
    }
    // Zeroed, so that after a failed fstat the mode is neither a regular file nor a folder and the
    // error becomes EINVAL.
    struct stat st {};
    // Nothing was read: a folder or a FIFO in the file's place is not a damaged file.
    if (fstat(r.file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw FileUnreadable("不是普通文件: " + path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL, false);
    r.size = static_cast<unsigned long long>(st.st_size);
    return r;
}

long long read_some(const OsHandle& file, char* into, size_t room, unsigned long* error) {
    for (;;) {
        const ssize_t n = ::read(file.get(), into, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) *error = static_cast<unsigned long>(errno);
        return n;
    }
}

// Locks here are advisory: no other program can hold a file against an open.
bool is_busy(unsigned long) { return false; }

Opened open_plain(const std::string& path, Purpose purpose) {
    // With O_APPEND the system moves to the end of the file for every write, so writers sharing a
    // log do not overwrite each other's data on a local disk.
    const int access = purpose == Purpose::append ? O_WRONLY | O_APPEND : O_RDWR;
    Opened opened;
    opened.file.reset(
        ::open(path.c_str(), access | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!opened.file) {
        opened.error = static_cast<unsigned long>(errno);
    } else if (!is_plain(opened.file.get())) {
        // Closed here, so the caller gets an empty handle with error still 0; not_plain therefore
        // has to be tested before the handle, as AppendFile and FileLock do.
        opened.file.reset();
        opened.not_plain = true;
    }
    return opened;
}

OsHandle open_for_write(const std::string& path, bool fresh) {
    OsHandle file(::open(path.c_str(),
                         O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (fresh ? O_EXCL : O_TRUNC),
                         0600));
    // Kept apart from other failures because replace_file_contents answers it by trying the next
    // number, and gives up on the rest.
    if (!file && fresh && errno == EEXIST) throw NameTaken(path);
    if (!file) throw std::runtime_error("无法打开文件写入: " + path);
    return file;
}

// May write less than it was given: if 4 of 10 bytes go out, write_all comes back with the other
// 6. Since 0 means failure, data must not be empty; a write that moves nothing without an error is
// reported as ENOSPC.
size_t write_some(const OsHandle& file, std::string_view data, unsigned long* error) {
    for (;;) {
        const ssize_t n = ::write(file.get(), data.data(), data.size());
        if (n > 0) return static_cast<size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        *error = n < 0 ? static_cast<unsigned long>(errno) : ENOSPC;
        return 0;
    }
}

bool flush_to_disk(const OsHandle& file, unsigned long* error) {
    if (::fsync(file.get()) == 0) return true;
    *error = static_cast<unsigned long>(errno);
    return false;
}

// flock ties the lock to the open file, not to the process, so two FileLocks in one process that
// each opened the path exclude each other too.
bool try_lock(const OsHandle& file) { return flock(file.get(), LOCK_EX | LOCK_NB) == 0; }

void unlock(const OsHandle& file) { flock(file.get(), LOCK_UN); }

unsigned long long size_of(const OsHandle& file) {
    struct stat st {};
    return fstat(file.get(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
}

void rename_temporary_over(const std::string& tmp, const std::string& path) {
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("无法替换文件: " + path);
}

}  // namespace detail

// O_EXCL makes a file already under the probe's name answer false, and that file is left alone.
bool folder_accepts_files(const std::string& dir) {
    const std::string probe = join_path(dir, ".klv-probe-" + std::to_string(::getpid()) + ".tmp");
    const int fd =
        ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

// On POSIX, remove also deletes an empty folder.
void delete_file(const std::string& path) {
    if (std::remove(path.c_str()) != 0)
        throw std::runtime_error("无法删除 " + path + ": " +
                                 system_error_text(static_cast<unsigned long>(errno)));
}

// The answer comes from looking afterwards, not from remove's result, so a file that was not there
// gives true. lstat is used because a link with a missing target would look gone to stat.
bool try_delete_file(const std::string& path) {
    std::remove(path.c_str());
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0;
}

unsigned long move_replacing(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : static_cast<unsigned long>(errno);
}

namespace detail {

// A link to a folder counts as a folder. Every stat failure counts as nothing, so
// create_directories goes on and make_folder meets the real error.
Found what_is_at(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Found::nothing;
    return S_ISDIR(st.st_mode) ? Found::folder : Found::other;
}

// EEXIST is success because another process may make the folder between what_is_at and this call.
unsigned long make_folder(const std::string& path) {
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST ? 0
                                                               : static_cast<unsigned long>(errno);
}

unsigned long not_a_folder_error() { return ENOTDIR; }

}  // namespace detail

}  // namespace platform
