// Files and folders (Win32): W calls only, no C++ streams or std::filesystem.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/wait.hpp"
#include "platform/win/handle.hpp"

namespace platform {

namespace {

// The attributes of what `path` names, through a link to its target as the system resolves it;
// nothing when there is nothing there.
std::optional<DWORD> target_attributes(const std::string& path) {
    // A name with a NUL in it names no file: the system would look only at what comes before.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    const std::wstring wpath = widen(path);
    DWORD attrs = GetFileAttributesW(wpath.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return attrs;
    win::UniqueHandle h(CreateFileW(wpath.c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h || !GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
    return info.dwFileAttributes;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string working_dir() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
        if (n == 0) return std::string();
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        buf.resize(n);
    }
}

bool exists(const std::string& path) { return target_attributes(path).has_value(); }

bool is_regular_file(const std::string& path) {
    auto attrs = target_attributes(path);
    return attrs && !(*attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

bool is_directory(const std::string& path) {
    auto attrs = target_attributes(path);
    return attrs && (*attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::string join_path(const std::string& dir, const std::string& name) {
    const bool absolute =
        (!name.empty() && is_separator(name[0])) || (name.size() >= 2 && name[1] == ':');
    if (dir.empty() || absolute) return name;
    return is_separator(dir.back()) ? dir + name : dir + "\\" + name;
}

std::string parent_dir(const std::string& path) {
    size_t end = path.size();
    while (end > 0 && is_separator(path[end - 1])) --end;
    while (end > 0 && !is_separator(path[end - 1]) && path[end - 1] != ':') --end;
    // Keep the root's own separator ("C:\\"), drop any other.
    size_t keep = end;
    while (keep > 0 && is_separator(path[keep - 1])) --keep;
    if (keep == 0 || path[keep - 1] == ':') return path.substr(0, end);
    return path.substr(0, keep);
}

std::string absolute_path(const std::string& path) {
    const std::wstring wpath = widen(path);
    DWORD n = GetFullPathNameW(wpath.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(wpath.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) return path;
    full.resize(n);
    return narrow(full);
}

std::optional<FileStamp> file_stamp(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data))
        return std::nullopt;
    // FILETIME counts 100 ns from 1601; the system clock counts from 1970.
    const long long ticks = (static_cast<long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                            data.ftLastWriteTime.dwLowDateTime;
    constexpr long long kFrom1601 = 116444736000000000LL;
    FileStamp stamp;
    stamp.size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    stamp.written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds((ticks - kFrom1601) * 100)));
    return stamp;
}

std::vector<std::string> folder_entries(const std::string& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(widen(join_path(dir, "*")).c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = narrow(found.cFileName);
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return names;
}

bool OsHandle::close() {
    win::UniqueHandle owned(release());  // closed here
    return true;
}

namespace detail {

namespace {

// A file on the disk, not a folder and not a link (whose own entry was opened).
bool is_plain(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
           !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
}

}  // namespace

Readable open_for_read(const std::string& path) {
    // Delete sharing lets a writer rename a new version over the file while we read it.
    Readable r{OsHandle(CreateFileW(widen(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)),
               0};
    if (!r.file) {
        const DWORD err = GetLastError();
        throw FileUnreadable("无法打开文件 " + path + ": " + system_error_text(err), err,
                             is_busy(err));
    }
    LARGE_INTEGER size{};
    // Nothing was read: what stands in the file's place is not a damaged file.
    if (GetFileType(r.file.get()) != FILE_TYPE_DISK || !GetFileSizeEx(r.file.get(), &size))
        throw FileUnreadable("不是普通文件: " + path, ERROR_INVALID_FUNCTION, false);
    r.size = static_cast<unsigned long long>(size.QuadPart);
    return r;
}

long long read_some(const OsHandle& file, char* into, size_t room, unsigned long* error) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(room, 1 << 20));
    if (ReadFile(file.get(), into, chunk, &n, nullptr)) return static_cast<long long>(n);
    *error = GetLastError();
    return -1;
}

bool is_busy(unsigned long error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

Opened open_plain(const std::string& path, Purpose purpose) {
    const DWORD access = purpose == Purpose::append
                             ? FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE
                             : GENERIC_READ | GENERIC_WRITE;
    Opened opened;
    // The link itself is opened, never its target, and then refused for not being a plain file.
    opened.file.reset(CreateFileW(
        widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!opened.file) {
        opened.error = GetLastError();
    } else if (!is_plain(opened.file.get())) {
        opened.file.reset();
        opened.not_plain = true;
    }
    return opened;
}

OsHandle open_for_write(const std::string& path, bool fresh) {
    // Not inheritable (the C runtime's files are), so no child started meanwhile holds it open.
    OsHandle file(CreateFileW(widen(path).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              fresh ? CREATE_NEW : CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    // Taken also by a folder, which the create refuses with another error.
    if (!file && fresh && GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES)
        throw NameTaken(path);
    if (!file) throw std::runtime_error("无法打开文件写入: " + path);
    return file;
}

size_t write_some(const OsHandle& file, std::string_view data, unsigned long* error) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
    if (WriteFile(file.get(), data.data(), chunk, &n, nullptr) && n > 0) return n;
    *error = GetLastError();
    return 0;
}

bool flush_to_disk(const OsHandle& file, unsigned long* error) {
    if (FlushFileBuffers(file.get())) return true;
    *error = GetLastError();
    return false;
}

bool try_lock(const OsHandle& file) {
    OVERLAPPED ov{};
    return LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                      MAXDWORD, &ov);
}

void unlock(const OsHandle& file) {
    OVERLAPPED ov{};
    UnlockFileEx(file.get(), 0, MAXDWORD, MAXDWORD, &ov);
}

unsigned long long size_of(const OsHandle& file) {
    LARGE_INTEGER n{};
    return GetFileSizeEx(file.get(), &n) ? static_cast<unsigned long long>(n.QuadPart) : 0;
}

void rename_temporary_over(const std::string& tmp, const std::string& path) {
    std::wstring from = widen(tmp), to = widen(path);
    // While another process has the old file open (under wine even with delete sharing) the
    // rename is refused. Such holds are short, but a busy machine can stretch them: keep trying
    // with a growing pause for up to five seconds.
    DWORD err = 0;
    retry_until(
        std::chrono::seconds(5),
        [&] {
            err = MoveFileExW(from.c_str(), to.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                      ? 0
                      : GetLastError();
            return err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION;
        },
        std::chrono::milliseconds(1), std::chrono::milliseconds(32));
    if (err == 0) return;
    throw std::runtime_error("无法替换文件 " + path + ": " + system_error_text(err));
}

}  // namespace detail

bool folder_accepts_files(const std::string& dir) {
    const std::string probe =
        join_path(dir, ".klv-probe-" + std::to_string(GetCurrentProcessId()) + ".tmp");
    win::UniqueHandle file(CreateFileW(widen(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                       nullptr));
    return static_cast<bool>(file);
}

void delete_file(const std::string& path) {
    if (!DeleteFileW(widen(path).c_str()))
        throw std::runtime_error("无法删除 " + path + ": " + system_error_text(GetLastError()));
}

bool try_delete_file(const std::string& path) {
    DeleteFileW(widen(path).c_str());
    return !exists(path);
}

unsigned long move_replacing(const std::string& from, const std::string& to) {
    return MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)
               ? 0
               : GetLastError();
}

namespace detail {

Found what_is_at(const std::string& path) {
    const DWORD attrs = GetFileAttributesW(widen(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return Found::nothing;
    return attrs & FILE_ATTRIBUTE_DIRECTORY ? Found::folder : Found::other;
}

unsigned long make_folder(const std::string& path) {
    return CreateDirectoryW(widen(path).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS
               ? 0
               : GetLastError();
}

unsigned long not_a_folder_error() { return ERROR_ALREADY_EXISTS; }

}  // namespace detail

}  // namespace platform
