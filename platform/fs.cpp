#include "platform/fs.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/text.hpp"
#include "platform/wait.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/win/handle.hpp"
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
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

#ifdef _WIN32
std::string read_file(const std::string& path) {
    // Delete sharing lets a writer rename a new version over the file while we read it.
    win::UniqueHandle h(CreateFileW(widen(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) throw std::runtime_error("无法打开文件: " + path);
    std::string data;
    char buf[8192];
    DWORD n = 0;
    for (;;) {
        if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr))
            throw std::runtime_error("无法读取文件: " + path);
        if (n == 0) return data;
        data.append(buf, n);
    }
}
#else
std::string read_file(const std::string& path) {
    std::ifstream in(to_path(path), std::ios::binary);
    if (!in) throw std::runtime_error("无法打开文件: " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw std::runtime_error("无法读取文件: " + path);
    return ss.str();
}
#endif

namespace {

#ifdef _WIN32
// `durable`: on the disk before it returns, so that a power cut after a rename finds it whole.
void write_contents(const std::string& path, const std::string& contents, bool durable) {
    // Not inheritable (the C runtime's files are), so no child started meanwhile holds it open.
    win::UniqueHandle h(CreateFileW(widen(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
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
void write_contents(const std::string& path, const std::string& contents, bool durable) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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
    write_contents(path, contents, false);
}

void replace_file_contents(const std::string& path, const std::string& contents) {
    std::string tmp = path + ".tmp";
    try {
        write_contents(tmp, contents, true);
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

namespace {
// Another holder is polled for rather than waited on, so that the wait has a deadline.
constexpr std::chrono::milliseconds kLockPoll{20};
}  // namespace

#ifdef _WIN32
FileLock::FileLock(const std::string& path, std::chrono::milliseconds limit) {
    win::UniqueHandle h(CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        OVERLAPPED ov{};
        if (LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                       MAXDWORD, &ov)) {
            handle_ = h.release();
            return;
        }
        if (GetLastError() != ERROR_LOCK_VIOLATION && GetLastError() != ERROR_IO_PENDING) return;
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
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ::close(fd);
            return;
        }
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
    std::error_code ec;
    fs::create_directories(to_path(path), ec);
    if (ec) throw std::runtime_error("无法创建文件夹 " + path + ": " + ec.message());
}
#endif

}  // namespace platform
