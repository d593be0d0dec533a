#include "platform/fs.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/wait.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/win/handle.hpp"
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#endif

namespace fs = std::filesystem;

namespace platform {

fs::path to_path(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string from_path(const fs::path& p) {
    auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

#ifdef _WIN32
std::optional<std::string> get_env(const std::string& name) {
    std::wstring wname = widen(name);
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return narrow(value);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
    std::wstring wvalue = value ? widen(*value) : std::wstring();
    SetEnvironmentVariableW(widen(name).c_str(), value ? wvalue.c_str() : nullptr);
}

std::string home_dir() {
    if (auto p = get_env("USERPROFILE"); p && !p->empty()) return *p;
    auto drive = get_env("HOMEDRIVE"), path = get_env("HOMEPATH");
    if (drive && path) return *drive + *path;
    throw std::runtime_error("找不到用户主目录");
}
#else
std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
}

std::string home_dir() {
    if (auto h = get_env("HOME"); h && !h->empty()) return *h;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    throw std::runtime_error("找不到用户主目录");
}
#endif

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(to_path(path), ec);
}

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(to_path(path), ec);
}

bool is_directory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(to_path(path), ec);
}

#ifdef _WIN32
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
        throw std::runtime_error("文件超过 " + std::to_string(max_bytes) + " 字节: " + path);
    std::string data;
    char buf[8192];
    DWORD n = 0;
    for (;;) {
        if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr))
            throw std::runtime_error("无法读取文件: " + path);
        if (n == 0) return data;
        data.append(buf, n);
        if (data.size() > max_bytes)
            throw std::runtime_error("文件超过 " + std::to_string(max_bytes) + " 字节: " + path);
    }
}
#else
std::string read_file(const std::string& path, unsigned long long max_bytes) {
    // Non-blocking, so that a FIFO in the file's place cannot hold the open up.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error("无法打开文件: " + path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error("不是普通文件: " + path);
    if (static_cast<unsigned long long>(st.st_size) > max_bytes)
        throw std::runtime_error("文件超过 " + std::to_string(max_bytes) + " 字节: " + path);
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("无法读取文件: " + path);
        if (n == 0) return data;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > max_bytes)
            throw std::runtime_error("文件超过 " + std::to_string(max_bytes) + " 字节: " + path);
    }
}
#endif

namespace {

#ifdef _WIN32
// `durable`: on the disk before it returns, so that a power cut after a rename finds it whole.
// `fresh`: created here, never a file (or a link) that was already there.
void write_contents(const std::string& path, const std::string& contents, bool durable,
                    bool fresh) {
    // Not inheritable (the C runtime's files are), so no child started meanwhile holds it open.
    win::UniqueHandle h(CreateFileW(widen(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                    fresh ? CREATE_NEW : CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) throw std::runtime_error("无法打开文件写入: " + path);
    for (size_t done = 0; done < contents.size();) {
        DWORD n = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(contents.size() - done, 1 << 20));
        if (!WriteFile(h.get(), contents.data() + done, chunk, &n, nullptr) || n == 0)
            throw std::runtime_error("无法写入文件 " + path + ": " + system_error_text(GetLastError()));
        done += n;
    }
    if (durable && !FlushFileBuffers(h.get()))
        throw std::runtime_error("无法写入文件 " + path + ": " + system_error_text(GetLastError()));
}
#else
void write_contents(const std::string& path, const std::string& contents, bool durable,
                    bool fresh) {
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (fresh ? O_EXCL : O_TRUNC), 0600);
    if (fd < 0) throw std::runtime_error("无法打开文件写入: " + path);
    auto fail = [&] {
        int err = errno;
        ::close(fd);
        throw std::runtime_error("无法写入文件 " + path + ": " + system_error_text(static_cast<unsigned long>(err)));
    };
    for (size_t done = 0; done < contents.size();) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail();
        done += static_cast<size_t>(n);
    }
    if (durable && ::fsync(fd) != 0) fail();
    if (::close(fd) != 0) throw std::runtime_error("无法写入文件: " + path);
}
#endif

}  // namespace

void write_file(const std::string& path, const std::string& contents) {
    write_contents(path, contents, false, false);
}

void replace_file_contents(const std::string& path, const std::string& contents) {
    // A name of this writer's own, created afresh: two writers never share a temporary file, and
    // nothing planted under the name is written through.
    static std::atomic<unsigned> written{0};
    const std::string tmp = path + "." + std::to_string(own_pid()) + "-" +
                            std::to_string(++written) + ".tmp";
    try {
        write_contents(tmp, contents, true, true);
    } catch (...) {
        // A full disk or a file-size limit leaves no half-written file beside the registry.
        remove_file(tmp);
        throw;
    }
#ifdef _WIN32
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
#else
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        throw std::runtime_error("无法替换文件: " + path);
    }
#endif
}

#ifdef _WIN32
void delete_file(const std::string& path) {
    if (!DeleteFileW(widen(path).c_str()))
        throw std::runtime_error("无法删除 " + path + ": " + system_error_text(GetLastError()));
}
#else
void delete_file(const std::string& path) {
    if (std::remove(path.c_str()) != 0)
        throw std::runtime_error("无法删除 " + path + ": " +
                                 system_error_text(static_cast<unsigned long>(errno)));
}
#endif

bool remove_file(const std::string& path) {
    std::error_code ec;
    fs::remove(to_path(path), ec);
    return !fs::exists(to_path(path), ec);
}

#ifdef _WIN32
AppendFile::AppendFile(const std::string& path) : path_(path) {
    // The link itself is opened, never its target, and then refused for not being a plain file.
    win::UniqueHandle h(CreateFileW(widen(path).c_str(),
                                    FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS,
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
    return GetFileSizeEx(static_cast<HANDLE>(handle_), &n) ? static_cast<unsigned long long>(n.QuadPart)
                                                           : 0;
}

bool move_replacing(const std::string& from, const std::string& to) {
    return MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}
#else
AppendFile::AppendFile(const std::string& path) : path_(path) {
    // Non-blocking, so that a FIFO in the file's place cannot hold the open up.
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                 0600);
    if (fd_ < 0)
        throw std::runtime_error("无法打开文件写入 " + path + ": " +
                                 system_error_text(static_cast<unsigned long>(errno)));
    struct stat st{};
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw std::runtime_error("不是普通文件，不写入: " + path);
    }
}

AppendFile::~AppendFile() { ::close(fd_); }

void AppendFile::write(std::string_view data) {
    for (size_t done = 0; done < data.size();) {
        ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw std::runtime_error("无法写入文件 " + path_ + ": " +
                                     system_error_text(static_cast<unsigned long>(errno)));
        done += static_cast<size_t>(n);
    }
}

unsigned long long AppendFile::size() const {
    struct stat st{};
    return fstat(fd_, &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
}

bool move_replacing(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}
#endif

namespace {
// Another holder is polled for rather than waited on, so that the wait has a deadline.
constexpr std::chrono::milliseconds kLockPoll{20};
}  // namespace

#ifdef _WIN32
namespace {

// The lock file itself, never a link's target, and only a plain file.
win::UniqueHandle open_lock_file(const std::wstring& path) {
    win::UniqueHandle h(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (h && (GetFileType(h.get()) != FILE_TYPE_DISK ||
              !GetFileInformationByHandle(h.get(), &info) ||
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

FileLock::~FileLock() {
    if (!handle_) return;
    win::UniqueHandle owned(handle_);  // closed after the unlock
    OVERLAPPED ov{};
    UnlockFileEx(owned.get(), 0, MAXDWORD, MAXDWORD, &ov);
}

void create_directories(const std::string& path) {
    auto fail = [](const fs::path& p, DWORD err) {
        throw std::runtime_error("无法创建文件夹 " + from_path(p) + ": " + system_error_text(err));
    };
    // Up to the nearest folder that exists, then down again, one level at a time.
    std::vector<fs::path> missing;
    for (fs::path p = to_path(path).lexically_normal(); !p.empty(); p = p.parent_path()) {
        DWORD attrs = GetFileAttributesW(p.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES) {
            if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) fail(p, ERROR_ALREADY_EXISTS);
            break;
        }
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (!CreateDirectoryW(it->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            fail(*it, GetLastError());
}
#else
FileLock::FileLock(const std::string& path, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The lock file itself, never a link's target, and only a plain file; one that cannot be
    // opened so is a lock someone else has: tried again until the deadline.
    auto open_lock_file = [&] {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        struct stat st{};
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            fd = -1;
        }
        return fd;
    };
    int fd;
    while ((fd = open_lock_file()) < 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out_ = true;
            return;
        }
        pause(kLockPoll);
    }
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            timed_out_ = true;
            return;
        }
        pause(kLockPoll);
    }
    handle_ = reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1);
}

FileLock::~FileLock() {
    if (!handle_) return;
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(handle_) - 1);
    flock(fd, LOCK_UN);
    ::close(fd);
}

void create_directories(const std::string& path) {
    auto fail = [](const fs::path& p, int err) {
        throw std::runtime_error("无法创建文件夹 " + from_path(p) + ": " +
                                 system_error_text(static_cast<unsigned long>(err)));
    };
    // Up to the nearest folder that exists, then down again; what is made is the user's alone.
    std::vector<fs::path> missing;
    for (fs::path p = to_path(path).lexically_normal(); !p.empty(); p = p.parent_path()) {
        struct stat st{};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) fail(p, ENOTDIR);
            break;
        }
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) fail(*it, errno);
}
#endif

}  // namespace platform
