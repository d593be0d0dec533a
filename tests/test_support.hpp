// Shared test fixtures: temporary folders, a private registry home, and the fake process query.
#pragma once
#include <chrono>
#include <functional>
#include <thread>
#include <optional>
#include <string>

#include "platform/fs.hpp"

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

// Installs the fake process query so that the shell finds it before any real one: first on the
// PATH.
class FakeWmic {
public:
    FakeWmic();
    ~FakeWmic();
    void reply(const std::string& stdout_bytes, int exit_code = 0, int sleep_ms = 0);
    int calls() const;
    std::string last_args() const;
    bool woke() const;  // a query slept its whole sleep: nothing ended it
    const std::string& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::optional<ScopedEnv> path_;
};

// Runs `fn` on a thread whose stack is no larger than the launcher's own threads get (the 2 MiB
// that mingw's linker reserves), so that deep recursion fails here as it would there. Rethrows.
void run_on_launcher_stack(const std::function<void()>& fn);

// True once `f` holds, asked every 20 ms for at most `limit`.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; !f();
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        if (std::chrono::steady_clock::now() > end) return false;
    return true;
}

std::string bin_dir();  // the folder of the running test program
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);
// Creates an empty file (and its folders).
void touch(const std::string& path);
std::string native_sep();

}  // namespace testing_support
