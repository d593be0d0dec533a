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

void set_working_dir(const std::string& path) {
    if (!SetCurrentDirectoryW(widen(path).c_str()))
        throw std::runtime_error("无法进入文件夹 " + path + ": " +
                                 system_error_text(GetLastError()));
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

std::string read_file(const std::string& path, unsigned long long max_bytes) {
    // Delete sharing lets a writer rename a new version over the file while we read it.
    win::UniqueHandle h(CreateFileW(widen(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) throw std::runtime_error("无法打开文件: " + path);
    LARGE_INTEGER size{};
    if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileSizeEx(h.get(), &size))
        throw std::runtime_error("不是普通文件: " + path);
    if (static_cast<unsigned long long>(size.QuadPart) > max_bytes)
        throw FileTooLarge(path, static_cast<unsigned long long>(size.QuadPart), max_bytes);
    std::string data;
    char buf[8192];
    DWORD n = 0;
    for (;;) {
        if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr))
            throw std::runtime_error("无法读取文件: " + path);
        if (n == 0) return data;
        data.append(buf, n);
        if (data.size() > max_bytes) throw FileTooLarge(path, data.size(), max_bytes);
    }
}

namespace detail {

// `durable`: on the disk before it returns, so that a power cut after a rename finds it whole.
// `fresh`: created here, never a file (or a link) that was already there.
void write_contents(const std::string& path, const std::string& contents, bool durable,
                    bool fresh) {
    // Not inheritable (the C runtime's files are), so no child started meanwhile holds it open.
    win::UniqueHandle h(CreateFileW(widen(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                    fresh ? CREATE_NEW : CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    // Taken also by a folder, which the create refuses with another error.
    if (!h && fresh && GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES)
        throw NameTaken(path);
    if (!h) throw std::runtime_error("无法打开文件写入: " + path);
    for (size_t done = 0; done < contents.size();) {
        DWORD n = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(contents.size() - done, 1 << 20));
        if (!WriteFile(h.get(), contents.data() + done, chunk, &n, nullptr) || n == 0)
            throw std::runtime_error("无法写入文件 " + path + ": " +
                                     system_error_text(GetLastError()));
        done += n;
    }
    if (durable && !FlushFileBuffers(h.get()))
        throw std::runtime_error("无法写入文件 " + path + ": " + system_error_text(GetLastError()));
}

void rename_replacing(const std::string& tmp, const std::string& path) {
    std::wstring from = widen(tmp), to = widen(path);
    // While another process has the old file open (under wine even with delete sharing) the
    // rename is refused. Such holds are short, but a busy machine can stretch them: keep trying
    // with a growing pause for up to five seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (std::chrono::milliseconds step(1);;
         step = std::min(step * 2, std::chrono::milliseconds(32))) {
        if (MoveFileExW(from.c_str(), to.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return;
        DWORD err = GetLastError();
        bool transient = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;
        if (!transient || std::chrono::steady_clock::now() >= deadline) {
            DeleteFileW(from.c_str());
            throw std::runtime_error("无法替换文件 " + path + ": " + system_error_text(err));
        }
        pause(step);
    }
}

}  // namespace detail

void delete_file(const std::string& path) {
    if (!DeleteFileW(widen(path).c_str()))
        throw std::runtime_error("无法删除 " + path + ": " + system_error_text(GetLastError()));
}

bool remove_file(const std::string& path) {
    DeleteFileW(widen(path).c_str());
    return !exists(path);
}

AppendFile::AppendFile(const std::string& path) : path_(path) {
    // The link itself is opened, never its target, and then refused for not being a plain file.
    win::UniqueHandle h(
        CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h)
        throw std::runtime_error("无法打开文件写入 " + path + ": " +
                                 system_error_text(GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
        throw std::runtime_error("不是普通文件，不写入: " + path);
    handle_ = h.release();
}

AppendFile::~AppendFile() { win::UniqueHandle owned(static_cast<HANDLE>(handle_)); }

void AppendFile::write(std::string_view data) {
    for (size_t done = 0; done < data.size();) {
        DWORD n = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 20));
        if (!WriteFile(static_cast<HANDLE>(handle_), data.data() + done, chunk, &n, nullptr) ||
            n == 0)
            throw std::runtime_error("无法写入文件 " + path_ + ": " +
                                     system_error_text(GetLastError()));
        done += n;
    }
}

unsigned long long AppendFile::size() const {
    LARGE_INTEGER n{};
    return GetFileSizeEx(static_cast<HANDLE>(handle_), &n)
               ? static_cast<unsigned long long>(n.QuadPart)
               : 0;
}

bool move_replacing(const std::string& from, const std::string& to) {
    return MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

namespace {
// Another holder is polled for rather than waited on, so that the wait has a deadline.
constexpr std::chrono::milliseconds kLockPoll{20};
}  // namespace

namespace {

// The lock file itself, never a link's target, and only a plain file.
win::UniqueHandle open_lock_file(const std::wstring& path) {
    win::UniqueHandle h(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (h &&
        (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &info) ||
         (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))))
        h.reset();
    return h;
}

}  // namespace

FileLock::FileLock(const std::string& path, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::wstring wpath = widen(path);
    // A lock file that cannot be opened (another program holding it unshared, a folder in its
    // place) is a lock someone else has: tried again until the deadline, never gone without.
    win::UniqueHandle h;
    while (!(h = open_lock_file(wpath))) {
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out_ = true;
            return;
        }
        pause(kLockPoll);
    }
    for (;;) {
        OVERLAPPED ov{};
        if (LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                       MAXDWORD, &ov)) {
            handle_ = h.release();
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out_ = true;
            return;
        }
        pause(kLockPoll);
    }
}

bool FileLock::held() const { return handle_ != nullptr; }

FileLock::~FileLock() {
    if (!handle_) return;
    win::UniqueHandle owned(handle_);  // closed after the unlock
    OVERLAPPED ov{};
    UnlockFileEx(owned.get(), 0, MAXDWORD, MAXDWORD, &ov);
}

void create_directories(const std::string& path) {
    auto fail = [](const std::wstring& p, DWORD err) {
        throw std::runtime_error("无法创建文件夹 " + narrow(p) + ": " + system_error_text(err));
    };
    // Up to the nearest folder that exists, then down again, one level at a time.
    std::vector<std::wstring> missing;
    for (std::string p = absolute_path(path); !p.empty();) {
        const std::wstring wp = widen(p);
        DWORD attrs = GetFileAttributesW(wp.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES) {
            if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) fail(wp, ERROR_ALREADY_EXISTS);
            break;
        }
        missing.push_back(wp);
        std::string parent = parent_dir(p);
        if (parent == p) break;
        p = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (!CreateDirectoryW(it->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            fail(*it, GetLastError());
}

}  // namespace platform
