// The one child facility (Windows): what a child gets as standard handles, that it inherits
// nothing else of ours, and that its limits end the whole tree.
#include <windows.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/win/handle.hpp"
#include "tests/test_support.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using Output = platform::ChildOptions::Output;

namespace {

HANDLE open_file(const std::string& path, bool inheritable) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, inheritable};
    return CreateFileW(platform::widen(path).c_str(), GENERIC_WRITE, 0, &sa, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// A file another thread happens to hold open while a child starts must not stay open in that
// child (a service's shell lives as long as the service); the child's input is at its end.
TEST(Child, StandardHandlesAndNothingElse) {
    TempDir dir{"klv-child"};
    // Reads its input when it has one (at its end, so at once), announces itself, writes to both
    // outputs, then waits to be told to end.
    write_text(dir / "child.bat",
               "@echo off\r\nif \"%1\"==\"read\" set /p x=\r\necho.>started\r\necho to-out\r\necho "
               "to-err 1>&2\r\n"
               ":wait\r\nif exist release exit /b 0\r\nping -n 1 127.0.0.1 >nul\r\ngoto wait\r\n");
    struct Case {
        const char* name;
        Output output;
        bool job;
        const char *out, *err;  // what each pipe gives
    };
    const Case cases[] = {
        {"no handles", Output::none, false, "", ""},
        {"no handles, in a job", Output::none, true, "", ""},
        {"merged", Output::merged, true, "to-out\r\nto-err \r\n", ""},
        {"separate", Output::separate, true, "to-out\r\n", "to-err \r\n"},
        {"dropped", Output::discard, true, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::try_delete_file(dir / "started");
        platform::try_delete_file(dir / "release");
        const std::string file = dir / (std::string(c.name) + ".txt");
        platform::win::UniqueHandle held(open_file(file, true));  // as a file of the C runtime is
        ASSERT_TRUE(held);
        platform::ChildOptions options;
        options.cwd = dir.path();
        options.output = c.output;
        options.job = c.job;
        auto child = platform::start_child(
            std::string("cmd /d /c child.bat ") + (c.output == Output::none ? "" : "read"),
            options);
        std::string out, err;
        std::thread out_reader([&] { child->drain(platform::Stream::out, &out); });
        std::thread err_reader([&] { child->drain(platform::Stream::err, &err); });
        EXPECT_TRUE(eventually([&] { return platform::exists(dir / "started"); }, 30s));
        held.reset();
        // Our handle is gone; only a child that took a copy could still keep the file open.
        platform::win::UniqueHandle again(open_file(file, false));
        DWORD error = again ? 0 : GetLastError();
        EXPECT_FALSE(child->exit_code()) << "the child ended before the check";
        EXPECT_EQ(error, 0u) << "the child holds a copy of the file's handle";

        touch(dir / "release");
        EXPECT_TRUE(child->wait(30s));
        child->kill_tree();
        out_reader.join();
        err_reader.join();
        EXPECT_EQ(child->exit_code(), 0);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
    }
}

// Ended as a tree, a child in a job takes what it started with it; without a job it ends alone.
TEST(Child, KillTreeEndsWhatTheChildStarted) {
    TempDir dir{"klv-tree"};
    // The shell starts a second one, which says so and leaves its mark once it is released:
    // a slow machine cannot make the mark come before the kill.
    write_text(dir / "outer.bat", "@cmd /d /c inner.bat %1\r\n");
    write_text(dir / "inner.bat",
               "@echo.>%1.started\r\n"
               ":wait\r\n@if exist release goto done\r\n@ping -n 2 127.0.0.1 >nul\r\n@goto wait\r\n"
               ":done\r\n@echo.>%1.txt\r\n");
    std::shared_ptr<platform::Child> children[2];
    for (bool job : {true, false}) {
        platform::ChildOptions options;
        options.cwd = dir.path();
        options.job = job;
        children[job] = platform::start_child(
            job ? "cmd /d /c outer.bat job" : "cmd /d /c outer.bat alone", options);
    }
    ASSERT_TRUE(eventually(
        [&] {
            return platform::exists(dir / "job.started") && platform::exists(dir / "alone.started");
        },
        20s));
    const auto job_shell = static_cast<unsigned long>(children[true]->pid());
    for (auto& child : children) {
        child->kill_tree();
        EXPECT_TRUE(child->wait(10s));
        EXPECT_TRUE(child->exit_code());
    }
    touch(dir / "release");
    ASSERT_TRUE(eventually([&] { return platform::exists(dir / "alone.txt"); }, 20s))
        << "without a job the second shell should have lived on";
    // Once the job's second shell is gone, its mark can never come.
    EXPECT_TRUE(eventually([&] { return children_of(job_shell).empty(); }, 10s))
        << "the job's second shell outlived the tree kill";
    EXPECT_FALSE(platform::exists(dir / "job.txt"));
}

// A tree runs while any of its processes runs: neither its shell's failure nor that of another
// child it started ends it while a third one works.
TEST(Child, ATreeRunsWhileAnyOfItsProcessesRuns) {
    TempDir dir{"klv-running"};
    write_text(dir / "tree.bat",
               "@start \"\" /b ping -n 60 127.0.0.1 >nul\r\n"
               "@reg query HKCU\\NoSuchKeyOfKelvara >nul 2>&1\r\n"
               "@>reg.txt echo reg %errorlevel%\r\n"
               "@exit /b 1\r\n");
    platform::ChildOptions options;
    options.cwd = dir.path();
    // Named so that wine's cmd cannot take it for its start command.
    auto child = platform::start_child("cmd /d /c tree.bat", options);
    ASSERT_TRUE(child->wait(20s));
    EXPECT_EQ(child->exit_code(), 1);
    EXPECT_EQ(read_text(dir / "reg.txt"), "reg 1\r\n");
    EXPECT_TRUE(child->tree_running());
    child->kill_tree();
    EXPECT_TRUE(eventually([&] { return !child->tree_running(); }, 10s));
}

// The query's limit ends the tree: its pipes close and nothing of it lingers.
TEST(Child, ShellCapturedGivesOutputAndEndsATreeAtItsLimit) {
    auto r = platform::run_shell_captured("echo one & echo two 1>&2 & exit 3", 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->out, "one \r\n");
    EXPECT_EQ(r->err, "two  \r\n");  // the redirection leaves its space behind

    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::run_shell_captured("ping -n 30 127.0.0.1", 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A child works in the folder it is given, also one whose name ends in a space, beside a folder
// of the name without it: Win32 drops trailing spaces from the last name of a path. (A name
// ending in one dot loses it in every form of the path, which is why such an installation
// folder is refused.)
TEST(Child, WorksInTheFolderItIsGivenThoughItsNameEndsInASpace) {
    TempDir root{"klv-child-name"};
    const std::string exact = root / "k ", other = root / "k";
    ASSERT_TRUE(CreateDirectoryW(platform::widen("\\\\?\\" + exact).c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(platform::widen(other).c_str(), nullptr));
    platform::ChildOptions options;
    options.cwd = exact;
    options.output = Output::merged;
    auto child = platform::start_child("cmd /d /c cd", options);
    std::string out;
    child->drain(platform::Stream::out, &out);
    ASSERT_TRUE(child->wait(20s));
    EXPECT_EQ(platform::lower_for_compare(out.substr(0, out.find_last_not_of("\r\n") + 1)),
              platform::lower_for_compare(exact))
        << out;
    RemoveDirectoryW(platform::widen("\\\\?\\" + exact).c_str());
}
