// Files and folders, named by UTF-8 strings.
#pragma once
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_handle.hpp"

namespace platform {

// The process's working directory (which a shortcut can set anywhere).
std::string working_dir();

// Through links, as the system resolves them.
bool exists(const std::string& path);
bool is_regular_file(const std::string& path);
bool is_directory(const std::string& path);

// `name` inside `dir` with the system's separator (`name` itself when it is absolute).
std::string join_path(const std::string& dir, const std::string& name);
// The folder that holds `path` (its last name removed; a root stays itself).
std::string parent_dir(const std::string& path);
// The last name of `path`: what follows its last slash or backslash (all of it without one).
std::string file_name(const std::string& path);
// `path` made absolute from the working directory (on Windows also normalised, as the system
// does: "." and ".." resolved, "/" made "\\").
std::string absolute_path(const std::string& path);

// A plain file larger than a read's limit: whole, perhaps, but not read.
struct FileTooLarge : std::runtime_error {
    FileTooLarge(const std::string& path, unsigned long long size, unsigned long long limit)
        : std::runtime_error("文件超过 " + std::to_string(limit) + " 字节: " + path), size(size) {}
    unsigned long long size;
};

// A file that is there but could not be opened or read: held by another program, not the user's
// to read, a failing disk. Not a damaged file: its bytes were never seen.
struct FileUnreadable : std::runtime_error {
    FileUnreadable(const std::string& what, unsigned long error, bool busy)
        : std::runtime_error(what), error(error), busy(busy) {}
    unsigned long error;  // the system's
    bool busy;            // a sharing or lock violation: another program holds it, which passes
};

// Whole-file read of a plain file of at most `max_bytes`; throws FileUnreadable when the file
// cannot be opened or read, std::runtime_error when it is not a plain file (a folder, a device,
// a pipe), and FileTooLarge when it is larger.
std::string read_file(const std::string& path, unsigned long long max_bytes);
// What tells whether a file changed: its size and last write time; nothing when it is not there.
struct FileStamp {
    unsigned long long size = 0;
    std::chrono::system_clock::time_point written;
    bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const std::string& path);
// The names in a folder (files and folders alike, without "." and ".."); empty when it cannot
// be read.
std::vector<std::string> folder_entries(const std::string& dir);
// Writes a temporary file beside `path` (`path`.<pid>-<n>.tmp, a name this writer creates
// afresh, the next one when a name is taken), then renames it over `path` in one step, so that
// a reader sees the old or the new content, never a partial one. Throws on failure; removes
// only a temporary file it created.
void replace_file_contents(const std::string& path, const std::string& contents);
// Removes the temporary files that replace_file_contents left beside `path` for writers that
// no longer run (killed during a rewrite); best-effort. The caller holds what serialises the
// writers of `path`.
void remove_abandoned_temporaries(const std::string& path);
// Plain write (truncate), never through a link on POSIX; throws on failure.
void write_file(const std::string& path, const std::string& contents);
// True when a new file can be made in `dir` (one is made and removed at once).
bool folder_accepts_files(const std::string& dir);
// Deletes a file; throws std::runtime_error with the system's text on failure.
void delete_file(const std::string& path);
// Best-effort delete: true when the file is gone afterwards.
bool try_delete_file(const std::string& path);

// A file opened for appending, created when missing. Never through a link in its place, and only
// a plain file (not a folder, a device or a pipe): throws std::runtime_error otherwise, or when it
// cannot be opened. Not inherited by children.
class AppendFile {
public:
    explicit AppendFile(const std::string& path);
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    // Throws std::runtime_error on failure.
    void write(std::string_view data);
    unsigned long long size() const;

private:
    OsHandle file_;
    std::string path_;
};

// Renames `from` to `to`, replacing a file there: 0, or the system's error when it did not happen.
unsigned long move_replacing(const std::string& from, const std::string& to);

// An exclusive OS lock on a lock file, held for the object's lifetime; serialises processes and
// threads alike. Waits at most `limit` for another holder, or for a lock file another program
// holds unshared: then timed_out() is true and nothing is held. A lock file that cannot be
// opened for any other reason (a folder that cannot be written, a link or a folder in its place)
// is not waited for: failure() then tells why, and nothing is held.
class FileLock {
public:
    FileLock(const std::string& path, std::chrono::milliseconds limit);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool timed_out() const { return timed_out_; }
    const std::string& failure() const { return failure_; }

private:
    OsHandle file_;
    bool timed_out_ = false;
    std::string failure_;
};

// Creates a folder and its missing parents; an existing one is no error. Throws
// std::runtime_error with the system's own text, in UTF-8, on failure.
void create_directories(const std::string& path);

namespace detail {
// A fresh file's name is taken (a file, a folder or a link is there).
struct NameTaken : std::runtime_error {
    explicit NameTaken(const std::string& path) : std::runtime_error("文件名已被占用: " + path) {}
};
// Each system's calls under the files above; what they share is written once, over these.
// How open_plain() opens: for appends, or for reading and writing (a lock file).
enum class Purpose { append, lock };
struct Opened {
    OsHandle file;
    unsigned long error = 0;  // the system's, when nothing could be opened
    bool not_plain = false;   // it opened, but is a folder, a device, a pipe or a link: let go
};
// A plain file opened for reading, with its size; throws FileUnreadable when it cannot be
// opened, std::runtime_error when it is not a plain file. Never held up by a FIFO in its place.
struct Readable {
    OsHandle file;
    unsigned long long size;
};
Readable open_for_read(const std::string& path);
// One read into `into`: how much, 0 at the end, or less than 0 on failure (the system's error
// then in `error`).
long long read_some(const OsHandle& file, char* into, size_t room, unsigned long* error);
// The system's error says another program holds the file (a sharing or lock violation).
bool is_busy(unsigned long error);
// A plain file, created when missing, never through a link in its place, not inherited by
// children; never held up by a FIFO in its place.
Opened open_plain(const std::string& path, Purpose purpose);
// For a whole-file write, not inherited and never through a link: `fresh` creates the file here
// (NameTaken when anything is in its place); otherwise it is emptied. Throws on failure.
OsHandle open_for_write(const std::string& path, bool fresh);
// One write of a part of `data` at least, retried on interruption: how much was written, or 0
// with the system's `error`.
size_t write_some(const OsHandle& file, std::string_view data, unsigned long* error);
// On the disk before it returns, so that a power cut after a rename finds it whole.
bool flush_to_disk(const OsHandle& file, unsigned long* error);
// The exclusive lock of the whole file, without waiting; and its end.
bool try_lock(const OsHandle& file);
void unlock(const OsHandle& file);
unsigned long long size_of(const OsHandle& file);
// Renames `tmp` over `path`, or throws (the caller removes `tmp`).
void rename_temporary_over(const std::string& tmp, const std::string& path);
// The whole-file write: `durable` on the disk before it returns, `fresh` as open_for_write.
void write_contents(const std::string& path, const std::string& contents, bool durable, bool fresh);
// What is at `path`, for create_directories: nothing, a folder, or something else.
enum class Found { nothing, folder, other };
Found what_is_at(const std::string& path);
// One folder made (the user's alone where the system has such modes): 0, also when it is there
// already, or the system's error.
unsigned long make_folder(const std::string& path);
// The system's error for a name that is taken by something other than a folder.
unsigned long not_a_folder_error();
}  // namespace detail

}  // namespace platform
