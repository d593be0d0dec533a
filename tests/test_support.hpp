// Shared test fixtures: temporary folders, a private registry home, and the fake process query.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "registry/seams.hpp"
#include "tests/fs_paths.hpp"

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "klv");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const;

private:
    std::string path_;
};

// Sets an environment variable for the scope and restores the old value afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Keeps the registry's seams as they are and restores them at the scope's end, whatever a test
// changed in `pid_manager::seams_for_tests()` meanwhile.
class ScopedSeams {
public:
    ScopedSeams();
    ~ScopedSeams();
    ScopedSeams(const ScopedSeams&) = delete;
    ScopedSeams& operator=(const ScopedSeams&) = delete;

private:
    pid_manager::Seams saved_;
};

// For tests of what the query tool answers (a FakeWmic's): it is asked before the system, which
// would name the test's own processes itself.
struct QueryToolFirst {
    QueryToolFirst();

private:
    ScopedSeams seams_;
};

// Points the registry at a private folder: HOME on POSIX, LOCALAPPDATA on Windows.
class RegistryHome {
public:
    RegistryHome();
    std::string file() const;  // where the registry file must be
    const std::string& root() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnv env_;
};

// Installs the fake process query where the query looks for it: in the system's own place under
// wine (the system's tool is put back afterwards), first on the PATH on POSIX.
class FakeWmic {
public:
    FakeWmic();
    ~FakeWmic();
    void reply(const std::string& stdout_bytes, int exit_code = 0, int sleep_ms = 0);
    int calls() const;
    std::string last_args() const;
    bool woke() const;  // a query slept its whole sleep: nothing ended it
    // True once no query tool runs (within `limit`): from then on none can wake.
    bool none_running(std::chrono::milliseconds limit) const;
    const std::string& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::optional<ScopedEnv> env_;
};

// Sets how long registry operations wait for the lock, for the scope; restored whatever happens.
class ScopedLockWait {
public:
    explicit ScopedLockWait(std::chrono::milliseconds wait);

private:
    ScopedSeams seams_;
};

#ifndef _WIN32
// Makes `file` one the test cannot read, for the scope: its mode 0, and a root test runs as
// nobody meanwhile (the folders above it made passable), since root reads any file.
class UnreadableFile {
public:
    explicit UnreadableFile(const std::string& file);
    ~UnreadableFile();
    UnreadableFile(const UnreadableFile&) = delete;
    UnreadableFile& operator=(const UnreadableFile&) = delete;

private:
    std::string file_;
    bool as_nobody_;
};
#endif

// No process has this id, nor the next few multiples of 4 (ids are handed out far below it).
constexpr long long kNoSuchPid = 0x3FFFFFF0;

// Processes that run until the object ends, for registry entries that the query must be asked
// about: an id that no process has counts as dead without a query.
class LiveProcesses {
public:
    explicit LiveProcesses(size_t count);
    ~LiveProcesses();
    long long operator[](size_t i) const { return children_.at(i)->pid(); }

private:
    std::vector<std::shared_ptr<platform::Child>> children_;
};

#ifdef _WIN32
// Another program's hold on a file, as a scanner (no sharing, or read sharing only) or a log
// viewer (read and write sharing, no delete sharing) takes it: for the scope, or until
// `release_after` has passed.
class HeldFile {
public:
    // locked: shared for reading and writing, every byte locked (LockFileEx).
    enum Sharing { none, read, read_write, locked };
    HeldFile(const std::string& path, Sharing sharing,
             std::optional<std::chrono::milliseconds> release_after = std::nullopt);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

private:
    void* handle_;
    std::thread releaser_;
};

// The processes still running that `pid` started.
std::vector<unsigned long> children_of(unsigned long pid);

// A port on 127.0.0.1 that this test opens and closes at will: a service that answers and goes
// away, without a program to start or stop.
class PortListener {
public:
    explicit PortListener(int port);
    ~PortListener();
    PortListener(const PortListener&) = delete;
    PortListener& operator=(const PortListener&) = delete;
    void open();
    void close();

private:
    int port_;
    std::uintptr_t socket_;
};
#endif

// Runs `fn` on a thread whose stack is no larger than the launcher's own threads get (the 2 MiB
// that mingw's linker reserves), so that deep recursion fails here as it would there. Rethrows.
void run_on_launcher_stack(const std::function<void()>& fn);

// Whether a lock came: neither timed out nor refused.
inline bool holds(const platform::FileLock& lock) {
    return !lock.timed_out() && lock.failure().empty();
}

// This process's working directory and environment, which only tests change. Throws when the
// folder cannot be entered.
void set_working_dir(const std::string& path);
// Sets (or, with nullopt, removes) a variable of this process; children inherit it.
void set_env(const std::string& name, const std::optional<std::string>& value);

// True once `f` holds, asked every `step` for at most `limit`: the tests' one poll.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    for (auto end = std::chrono::steady_clock::now() + limit; !f();
         std::this_thread::sleep_for(step))
        if (std::chrono::steady_clock::now() > end) return false;
    return true;
}

std::string bin_dir();  // the folder of the running test program
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);
// Creates an empty file (and its folders).
void touch(const std::string& path);
std::string native_sep();
// Every `from` in s replaced by `to`.
std::string replace_all(std::string s, const std::string& from, const std::string& to);

// True when `text` has this shape: each '#' in it one ASCII digit, any other character itself.
// (Where a test would otherwise need std::regex, whose templates take seconds to compile.)
bool has_shape(std::string_view text, std::string_view shape);

}  // namespace testing_support
