#include "tests/test_support.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "registry/pid_manager.hpp"
#include "registry/test_seams.hpp"
#include "tests/launcher_stack.hpp"

#ifdef _WIN32
#include "platform/win/handle.hpp"
#endif

namespace fs = std::filesystem;
using testing_support::from_path;
using testing_support::to_path;

namespace testing_support {

// The process id separates test programs running at once, the counter separates folders within one
// program, and the random part (0 to 99999) avoids leftovers of an earlier run with the same id:
// `klv-home-4321-0-51234`.
TempDir::TempDir(const std::string& tag) {
    static std::atomic<int> counter{0};
    std::random_device rd;
    fs::path p = fs::temp_directory_path() /
                 (tag + "-" + std::to_string(platform::own_pid()) + "-" +
                  std::to_string(counter++) + "-" + std::to_string(rd() % 100000));
    fs::create_directories(p);
    // `canonical` needs an existing path, so it comes after the creation. It resolves symbolic
    // links, so `path()` is the folder's real location.
    path_ = from_path(fs::canonical(p));
}

TempDir::~TempDir() {
    // With an error code a failed removal is ignored; an exception leaving a destructor would end
    // the test program.
    std::error_code ec;
    fs::remove_all(to_path(path_), ec);
}

std::string TempDir::operator/(const std::string& name) const {
    return from_path(to_path(path_) / to_path(name));
}

// The old value is read in the initializer list, before the body overwrites it. An empty `old_`
// means the variable was not set, and the destructor then removes it again.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(platform::get_env(name_)) {
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, old_); }

#ifdef _WIN32
// `dir_` is declared before `env_`: the folder exists before the variable names it, and the
// variable is restored before the folder goes.
RegistryHome::RegistryHome() : dir_("klv-home"), env_("LOCALAPPDATA", dir_.path()) {}
std::string RegistryHome::file() const { return dir_ / "klv\\launcher_pids.json"; }
#else
RegistryHome::RegistryHome() : dir_("klv-home"), env_("HOME", dir_.path()) {}
std::string RegistryHome::file() const { return dir_ / ".local/share/klv/launcher_pids.json"; }
#endif

std::string native_sep() {
#ifdef _WIN32
    return "\\";
#else
    return "/";
#endif
}

void run_on_launcher_stack(const std::function<void()>& fn) { LauncherStack::get().run(fn); }

std::string bin_dir() { return platform::own_exe_dir(); }

std::string read_text(const std::string& path) { return platform::read_file(path, 1ull << 30); }

void write_text(const std::string& path, const std::string& text) {
    fs::create_directories(to_path(path).parent_path());
    platform::write_file(path, text);
}

void touch(const std::string& path) { write_text(path, ""); }

FakeWmic::FakeWmic() : dir_("klv-wmic") {
#ifdef _WIN32
    // The query names the system's wmic by its full path. Each wine session is a prefix of the
    // tests' own, and scripts/wine-run has wine run a native wmic.exe there; the variable tells
    // the stand-in where its replies are.
    const std::string tool = platform::system_tool("wmic");
    // The backup must come before the overwrite below. Where the system has no such tool, no
    // backup exists and the destructor puts nothing back.
    if (!platform::exists(dir_ / "system-wmic.exe") && platform::exists(tool))
        fs::copy_file(to_path(tool), to_path(dir_ / "system-wmic.exe"));
    fs::copy_file(to_path(bin_dir()) / "fake_wmic.exe", to_path(tool),
                  fs::copy_options::overwrite_existing);
    env_.emplace("KLV_FAKE_WMIC_DIR", dir_.path());
#else
    fs::copy_file(to_path(bin_dir()) / "fake_wmic", to_path(dir_ / "wmic"));
    env_.emplace("PATH", dir_.path() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin"));
#endif
    // Until a test sets its own reply, a query prints nothing and exits with 1.
    reply("", 1);
}

FakeWmic::~FakeWmic() {
#ifdef _WIN32
    // Best-effort: without its variable the stand-in fails as wine's own wmic does anyway.
    std::error_code ec;
    if (platform::exists(dir_ / "system-wmic.exe"))
        fs::copy_file(to_path(dir_ / "system-wmic.exe"), to_path(platform::system_tool("wmic")),
                      fs::copy_options::overwrite_existing, ec);
#endif
}

// Also starts the bookkeeping afresh: with the log and the wake mark deleted, `calls()`,
// `last_args()` and `woke()` speak only of queries since this reply.
void FakeWmic::reply(const std::string& stdout_bytes, int exit_code, int sleep_ms) {
    platform::write_file(dir_ / "wmic.out", stdout_bytes);
    platform::write_file(dir_ / "wmic.code", std::to_string(exit_code));
    platform::write_file(dir_ / "wmic.sleep", std::to_string(sleep_ms));
    platform::try_delete_file(dir_ / "wmic.log");
    platform::try_delete_file(dir_ / "wmic.woke");
}

bool FakeWmic::woke() const { return platform::exists(dir_ / "wmic.woke"); }

// The lock is only a probe: the temporary is gone when the function returns.
bool FakeWmic::none_running(std::chrono::milliseconds limit) const {
    return holds(platform::FileLock(dir_ / "wmic.running", limit));
}

// Counts line ends, one per call: a log of `a\nb\n` gives 2, and no log gives 0.
int FakeWmic::calls() const {
    if (!platform::exists(dir_ / "wmic.log")) return 0;
    std::string log = read_text(dir_ / "wmic.log");
    int n = 0;
    for (char c : log) n += c == '\n';
    return n;
}

std::string FakeWmic::last_args() const {
    if (!platform::exists(dir_ / "wmic.log")) return {};
    std::string log = read_text(dir_ / "wmic.log");
    // Without this the last line end would be found below and the result would be empty. For `a
    // b\nc d\n` the search then finds the first line end at 3, and the text from 4 on is `c d`.
    if (!log.empty() && log.back() == '\n') log.pop_back();
    return log.substr(log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1);
}

ScopedSeams::ScopedSeams() : saved_(pid_manager::seams()) {}

ScopedSeams::~ScopedSeams() { pid_manager::seams_for_tests() = saved_; }

#ifdef _WIN32
HeldFile::HeldFile(const std::string& path, Sharing sharing,
                   std::optional<std::chrono::milliseconds> release_after) {
    // No mode shares deletion, so others can neither delete nor rename the file while it is held.
    const DWORD share = sharing == none   ? 0
                        : sharing == read ? FILE_SHARE_READ
                                          : FILE_SHARE_READ | FILE_SHARE_WRITE;
    handle_ = CreateFileW(platform::widen(path).c_str(), GENERIC_READ, share, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot hold " + path + ": " + std::to_string(GetLastError()));
    // Shared for all, with every byte locked: what a database or a backup tool does.
    OVERLAPPED whole{};
    if (sharing == locked &&
        !LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                    MAXDWORD, &whole))
        throw std::runtime_error("cannot lock " + path + ": " + std::to_string(GetLastError()));
    // The thread gets its own copy of the handle and from here on is the one to close it.
    if (release_after)
        releaser_ = std::thread([h = handle_, after = *release_after] {
            std::this_thread::sleep_for(after);
            CloseHandle(h);
        });
}

HeldFile::~HeldFile() {
    // A joinable thread means the handle is its to close, so it is closed once. Joining may wait
    // out the rest of the delay.
    if (releaser_.joinable())
        releaser_.join();
    else
        CloseHandle(handle_);
}

PortListener::PortListener(int port) : port_(port), socket_(INVALID_SOCKET) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
}

PortListener::~PortListener() {
    close();
    WSACleanup();
}

void PortListener::open() {
    if (socket_ != INVALID_SOCKET) return;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s == INVALID_SOCKET ||
        bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(s, SOMAXCONN) != 0) {
        // Read before `closesocket`, which may change the last error.
        const int error = WSAGetLastError();
        if (s != INVALID_SOCKET) closesocket(s);
        throw std::runtime_error("cannot listen on port " + std::to_string(port_) + ": " +
                                 std::to_string(error));
    }
    // Stored only once listening works, so after a failed `open()` the object still counts as
    // closed and can be opened again.
    socket_ = s;
}

void PortListener::close() {
    if (socket_ == INVALID_SOCKET) return;
    closesocket(static_cast<SOCKET>(socket_));
    socket_ = INVALID_SOCKET;
}
#else
// The order matters: all mode changes and the lock file need root's rights, so the change of user
// comes last.
UnreadableFile::UnreadableFile(const std::string& file) : file_(file), as_nobody_(geteuid() == 0) {
    chmod(file.c_str(), 0);
    if (!as_nobody_) return;
    // For `/tmp/a/b/f` this opens `/tmp/a/b` and `/tmp/a`, and stops before `/tmp` or the root
    // folder.
    for (std::string dir = platform::parent_dir(file); dir.size() > 1 && dir != "/tmp";
         dir = platform::parent_dir(dir))
        chmod(dir.c_str(), 0755);
    // The registry's lock, which nobody may then open.
    const std::string lock = file + ".lock";
    if (!platform::exists(lock)) touch(lock);
    chmod(lock.c_str(), 0666);
    // The saved user id stays 0, which is what lets the destructor become root again.
    if (setresuid(65534, 65534, 0) != 0) throw std::runtime_error("cannot become nobody");
}

UnreadableFile::~UnreadableFile() {
    // Root comes back first. If it cannot, the program ends, since later tests would otherwise run
    // as the wrong user.
    if (as_nobody_ && setresuid(0, 0, 0) != 0) std::abort();
    chmod(file_.c_str(), 0600);
}
#endif

// The `seams_` member has saved the old seams before this body runs, so its destructor restores
// the earlier wait.
ScopedLockWait::ScopedLockWait(std::chrono::milliseconds wait) {
    pid_manager::seams_for_tests().lock_timeout = wait;
}

QueryToolFirst::QueryToolFirst() { pid_manager::seams_for_tests().query_tool_first = true; }

LiveProcesses::LiveProcesses(size_t count) {
#ifdef _WIN32
    const std::string idle = platform::shell_command_line("ping -n 600 127.0.0.1 >nul");
#else
    // `exec` replaces the shell, so the child's id is that of the sleeping process itself.
    const std::string idle = "exec sleep 600";
#endif
    for (size_t i = 0; i < count; ++i) children_.push_back(platform::start_child(idle, {}));
}

LiveProcesses::~LiveProcesses() {
    for (auto& child : children_) child->kill_tree();
}

#ifdef _WIN32
std::vector<unsigned long> children_of(unsigned long pid) {
    std::vector<unsigned long> children;
    platform::win::UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W pe{};
    // Windows requires the size to be set; `Process32FirstW` fails without it.
    pe.dwSize = sizeof pe;
    for (BOOL ok = Process32FirstW(snap.get(), &pe); ok; ok = Process32NextW(snap.get(), &pe))
        if (pe.th32ParentProcessID == pid) children.push_back(pe.th32ProcessID);
    return children;
}
#endif

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
    // again: `a` to `aa` turns `aba` into `aabaa`. `from` must not be empty, since an empty text
    // matches at every position.
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
    return s;
}

// Compares byte by byte, so lengths must agree: `12:34` has the shape `##:##`, `1:234` does not. A
// literal `#` cannot be asked for.
bool has_shape(std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == '#' ? !digit : text[i] != shape[i]) return false;
    }
    return true;
}

#ifdef _WIN32
void set_working_dir(const std::string& path) {
    if (!SetCurrentDirectoryW(platform::widen(path).c_str()))
        throw std::runtime_error("cannot enter " + path);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
    const std::wstring wide = value ? platform::widen(*value) : std::wstring();
    // A null pointer removes the variable, whereas an empty string is a value. This changes the
    // Win32 environment and not the C runtime's copy, so `getenv` would not see it.
    SetEnvironmentVariableW(platform::widen(name).c_str(), value ? wide.c_str() : nullptr);
}
#else
void set_working_dir(const std::string& path) {
    if (chdir(path.c_str()) != 0) throw std::runtime_error("cannot enter " + path);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
}
#endif

}  // namespace testing_support
