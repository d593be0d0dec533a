// The one place where children are created (POSIX): fork and exec of /bin/sh -c, a process
// group standing in for the job.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/os_handle.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/wait.hpp"

extern char** environ;

namespace platform {

namespace {

// Reads errno for the reason, so call it straight after the failed call, before anything else can
// overwrite errno.
[[noreturn]] void fail(const std::string& what, const std::string& command_line) {
    throw std::runtime_error(what + ": " + system_error_text(static_cast<unsigned long>(errno)) +
                             ": " + command_line);
}

void make_pipe(OsHandle& read_end, OsHandle& write_end, const std::string& command_line) {
    int fds[2];
    // Close-on-exec on both ends, so that no other program started meanwhile inherits a write end
    // and keeps the reader from seeing the end of the output.
    if (pipe2(fds, O_CLOEXEC) != 0) fail("无法创建管道", command_line);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

}  // namespace

// poll() alone reaps and keeps the result in `status`, because waitpid reports a child's end only
// once; after that the system may give the pid to another process.
struct Child::Impl {
    pid_t pid = -1;
    bool group = false;
    OsHandle out, err;
    std::mutex m;  // guards the reaping
    std::optional<int> status;

    // Reaps the child if it has ended; true once it has.
    bool poll() {
        std::lock_guard lock(m);
        if (status) return true;
        int raw = 0;
        pid_t r = waitpid(pid, &raw, WNOHANG);
        if (r != pid) return false;
        // The shell's convention: exit 3 gives 3, an end by SIGKILL (9) gives 128 + 9 = 137.
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
        return true;
    }
};

std::string system_dir() { return "/"; }

std::string system_tool(const std::string& name) { return name; }

std::string shell_command_line(const std::string& command_line) { return command_line; }

std::shared_ptr<Child> start_child(const std::string& command_line, const ChildOptions& o) {
    auto impl = std::make_unique<Child::Impl>();
    // The child's ends stay out of `impl`: a pipe reads as ended only once no write end is open,
    // the parent's own copy included.
    OsHandle in_child, out_child, err_child;
    if (o.output != ChildOptions::Output::none) {
        in_child.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (in_child.get() < 0) fail("无法打开 /dev/null", command_line);
        if (o.output == ChildOptions::Output::discard) {
            out_child.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
            if (out_child.get() < 0) fail("无法打开 /dev/null", command_line);
        } else {
            make_pipe(impl->out, out_child, command_line);
        }
        if (o.output == ChildOptions::Output::separate)
            make_pipe(impl->err, err_child, command_line);
    }
    // Built before the fork: the child may only make async-signal-safe calls.
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        bool overridden = false;
        // Compared with the "=" included: an override of PATH drops "PATH=/bin" but keeps
        // "PATHEXT=x".
        for (const auto& kv : o.env)
            overridden |= v.compare(0, kv.first.size() + 1, kv.first + "=") == 0;
        if (!overridden) vars.push_back(std::move(v));
    }
    for (const auto& [name, value] : o.env) vars.push_back(name + "=" + value);
    std::vector<char*> envp;
    // These point into the strings of `vars`, which must not change from here to the exec.
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const char* argv[] = {"sh", "-c", command_line.c_str(), nullptr};

    pid_t pid = fork();
    if (pid < 0) fail("无法启动进程", command_line);
    if (pid == 0) {
        if (o.job) setpgid(0, 0);
        if (in_child.get() >= 0) {
            // The copies made by dup2 lack close-on-exec, so 0, 1 and 2 survive the exec while the
            // originals close. Without a separate error pipe, errors go where the output goes.
            dup2(in_child.get(), 0);
            dup2(out_child.get(), 1);
            dup2(err_child.get() >= 0 ? err_child.get() : out_child.get(), 2);
        }
        // A failed chdir or exec reaches the parent only as exit code 127, not as an exception.
        // _exit leaves the stdio buffers copied by the fork unwritten.
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(127);
        execve("/bin/sh", const_cast<char* const*>(argv), o.env.empty() ? environ : envp.data());
        _exit(127);
    }
    if (o.job) setpgid(pid, pid);  // also here: whichever runs first
    impl->pid = pid;
    impl->group = o.job;
    return std::make_shared<Child>(std::move(impl));
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Child::~Child() {
    // A child that is still running stays a zombie once it ends; there is no one left to reap it.
    impl_->poll();
}

long long Child::pid() const { return impl_->pid; }

std::optional<int> Child::exit_code() const {
    impl_->poll();
    std::lock_guard lock(impl_->m);
    return impl_->status;
}

// waitpid takes no time limit, hence the repeated poll(), which also reaps the child.
bool Child::wait(std::chrono::milliseconds limit) {
    return retry_until(
        limit, [&] { return impl_->poll(); }, std::chrono::milliseconds(1),
        std::chrono::milliseconds(20));
}

void Child::terminate() {
    // A child already reaped gets no signal, as its pid may no longer be its own.
    if (!impl_->poll()) kill(impl_->pid, SIGKILL);
}

void Child::kill_tree() {
    // Sent even when the shell itself has ended, since processes it started may live on in the
    // group.
    if (impl_->group) kill(-impl_->pid, SIGKILL);
    terminate();
}

// Only a request, which a process may ignore. False without a group, or once the child itself has
// ended.
bool Child::ask_to_end() { return impl_->group && !exit_code() && kill(-impl_->pid, SIGTERM) == 0; }

bool Child::tree_running() const {
    if (!exit_code()) return true;
    // Something of its process group still runs.
    return impl_->group && kill(-impl_->pid, 0) == 0;
}

// Blocks until every holder of the write end has closed it, descendants included. Returns at once
// for a stream without a pipe; `sink` may use its view only during the call.
void Child::drain(Stream which, const std::function<void(std::string_view)>& sink) {
    int fd = (which == Stream::out ? impl_->out : impl_->err).get();
    if (fd < 0) return;
    char buf[16 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sink(std::string_view(buf, static_cast<size_t>(n)));
    }
}

// Waits on both pipes at once, so a child blocked on one full pipe cannot stall the reading of the
// other. On false, what was read so far stays in `out` and `err`.
bool Child::read_both(std::string& out, std::string& err,
                      std::chrono::steady_clock::time_point deadline) {
    struct Source {
        int fd;
        std::string* text;
    };
    std::vector<Source> open;
    if (impl_->out.get() >= 0) open.push_back({impl_->out.get(), &out});
    if (impl_->err.get() >= 0) open.push_back({impl_->err.get(), &err});
    char buf[16 * 1024];
    while (!open.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        std::vector<pollfd> fds;
        for (const Source& s : open) fds.push_back({s.fd, POLLIN, 0});
        // The cast rounds down: with 1.9 ms left it gives 1, and waiting 2 wakes past the
        // deadline, not just short of it.
        int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        // Backwards, so that an erase shifts only entries already handled and fds[i] still matches
        // open[i].
        for (size_t i = fds.size(); i-- > 0;) {
            if (!fds[i].revents) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0)
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
            else
                open[i].text->append(buf, static_cast<size_t>(n));
        }
    }
    return true;
}

}  // namespace platform
