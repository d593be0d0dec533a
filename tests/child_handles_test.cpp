// What the launcher's children inherit: their standard handles and nothing else of ours. A file
// another thread happens to hold open while a child starts must not stay open in that child
// (a service's shell lives as long as the service).
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "tests/test_support.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

HANDLE open_file(const std::string& path, bool inheritable) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, inheritable};
    return CreateFileW(platform::widen(path).c_str(), GENERIC_WRITE, 0, &sa, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool wait_for(const std::string& path) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
        if (platform::exists(path)) return true;
    return false;
}

}  // namespace

TEST(ChildProcesses, InheritOnlyTheirStandardHandles) {
    TempDir dir{"klv-inherit"};
    const std::string marker = dir / "started";
    // Announces itself, then lives about two seconds more.
    const std::string body = "echo.>\"" + marker + "\" & ping -n 3 127.0.0.1 >nul";
    const std::string shell = "cmd /s /c \"" + body + "\"";

    struct Case {
        const char* name;
        std::function<void()> run;  // returns when the child has ended
    };
    const Case cases[] = {
        {"run_shell_captured", [&] { platform::run_shell_captured(body, 60s); }},
        {"run_discarding_output", [&] { platform::run_discarding_output(shell, 60s); }},
        {"run_hidden", [&] { platform::run_hidden(shell, dir.path(), 60s); }},
        {"spawn_service",
         [&] {
             auto child = platform::spawn_service(shell, dir.path(), {{"TRAY_MODE", "1"}});
             std::this_thread::sleep_for(6s);  // well past the child's end
             child->terminate_tree();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::remove_file(marker);
        const std::string file = dir / (std::string(c.name) + ".txt");
        HANDLE held = open_file(file, true);  // as a file of the C runtime is
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        std::atomic<bool> returned{false};
        std::thread runner([&] {
            c.run();
            returned = true;
        });
        ASSERT_TRUE(wait_for(marker));
        CloseHandle(held);
        // Our handle is gone; only a child that took a copy could still keep the file open.
        HANDLE again = open_file(file, false);
        DWORD err = again == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        bool still_running = !returned;
        if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
        runner.join();
        EXPECT_TRUE(still_running) << "the child ended before the check";
        EXPECT_EQ(err, 0u) << "the child holds a copy of the file's handle";
    }
}
