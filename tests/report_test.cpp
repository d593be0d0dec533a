// The report program run as a real process on fixture files, its whole output compared.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "registry/pid_manager.hpp"
#include "tests/test_support.hpp"

using namespace testing_support;

namespace {

// Runs the built pid_report program as a child process against a registry file in a test home,
// then compares its exit code and printed lines with what is expected. The table test fills
// placeholders in fixtures and expectations with per-run paths and ids, while the next feeds in
// hostile text and checks its escaped form. Both split output with the line splitter here, which
// drops a CR before each LF, keeps blank lines and adds a last line that lacks its LF. The
// Windows-only test drives real consoles instead and looks at whether the process waits.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(ReportProgram, WholeOutputOnFixtures) {
    struct Case {
        const char* what;
        const char* fixture;                // nullptr: no file
        std::vector<std::string> expected;  // a line ending in '*' matches by prefix
        int status;
    };
    // In the second case p2 is the dead one on either platform: its process runs, but the recorded
    // name and folder don't both match it. On Windows the folder differs, on POSIX the name. The
    // p3 entry has no timestamp, which prints as "-". The last case stops after the path line with
    // status 1.
    const Case cases[] = {
        {"no file",
         nullptr,
         {"PID 文件路径: {path}", "清理了 0 个死亡进程，保留了 0 个活跃进程", "",
          "当前记录的进程:"},
         0},
        {"live and dead entries",
         R"({"version": 3, "pids": [
              {"pid": {p1}, "name": "{live}", "cwd": "{live_dir}", "timestamp": "2026-01-02T03:04:05"},
              {"pid": {p2}, "name": "cmd.exe", "cwd": "{inst}", "timestamp": "2026-01-02T03:04:06.5"},
              {"pid": {p3}, "name": "{live}", "cwd": "{live_dir}"}]})",
         {"PID 文件路径: {path}", "清理死亡进程 PID: {p2} (cmd.exe) from {inst}",
          "清理了 1 个死亡进程，保留了 2 个活跃进程", "", "当前记录的进程:",
          "  PID: {p1}, 名称: {live}, 目录: {live_dir}, 时间: 2026-01-02T03:04:05",
          "  PID: {p3}, 名称: {live}, 目录: {live_dir}, 时间: -"},
         0},
        {"damaged file",
         "{\"pids\": [",
         {"PID 文件路径: {path}", "PID 文件损坏，重新创建: *",
          "清理了 0 个死亡进程，保留了 0 个活跃进程", "", "当前记录的进程:"},
         0},
        {"array at the top",
         "[]",
         {"PID 文件路径: {path}", "PID 文件格式错误，重新创建",
          "清理了 0 个死亡进程，保留了 0 个活跃进程", "", "当前记录的进程:"},
         0},
        {"an entry that is not an object", R"({"pids": ["x"]})", {"PID 文件路径: {path}"}, 1},
    };

    // The entries' ids belong to processes, so that each is asked about. Windows names them
    // itself (the shells that idle, cmd.exe in the system folder); on POSIX the stand-in query
    // tool says they are the installation's pavrino.exe.
    LiveProcesses live(3);
#ifdef _WIN32
    const std::string live_name = "cmd.exe", live_dir = platform::system_dir();
#else
    // The folder stays a placeholder because each case has its own home; lives() fills it in.
    const std::string live_name = "pavrino.exe", live_dir = "{inst}";
#endif
    // Placeholders count from 1 and the array from 0, so {p1} becomes live[0].
    auto ids = [&](std::string text) {
        for (size_t i = 0; i < 3; ++i)
            text = replace_all(text, "{p" + std::to_string(i + 1) + "}", std::to_string(live[i]));
        return text;
    };
    for (const auto& c : cases) {
        RegistryHome home;
        FakeWmic wmic;
        std::string inst = home.root() + native_sep() + "inst";
        touch(inst + native_sep() + "pavrino.exe");
        // The canned answer has the shape of a query result: a header line, then the executable's
        // path.
        wmic.reply("ExecutablePath\r\n" + inst + native_sep() + "pavrino.exe\r\n");
        std::string json_inst = inst;
        // Doubles each backslash so the path is valid inside a JSON string: C:\a becomes C:\\a.
        // Stepping by 2 passes both the inserted and the original one; a smaller step would find
        // the same backslash again and never end.
        for (size_t pos = 0; (pos = json_inst.find('\\', pos)) != std::string::npos; pos += 2)
            json_inst.insert(pos, "\\");
        auto escaped = [](std::string text) {
            for (size_t pos = 0; (pos = text.find('\\', pos)) != std::string::npos; pos += 2)
                text.insert(pos, "\\");
            return text;
        };
        // Fixtures need the folder JSON-escaped, while expected lines need it as the program
        // prints it, hence the flag.
        auto lives = [&](const std::string& text, bool json_text) {
            const std::string dir = replace_all(live_dir, "{inst}", inst);
            return replace_all(replace_all(text, "{live_dir}", json_text ? escaped(dir) : dir),
                               "{live}", live_name);
        };
        // With a null fixture nothing is written, so the program meets a missing registry.
        if (c.fixture)
            write_text(home.file(), ids(replace_all(lives(c.fixture, true), "{inst}", json_inst)));

        std::string exe =
            testing_support::from_path(testing_support::to_path(bin_dir()) / "pid_report");
        auto run = platform::run_shell_captured(platform::join_command_line({exe}),
                                                std::chrono::seconds(60));
        ASSERT_TRUE(run) << c.what;
        EXPECT_EQ(run->exit_code, c.status) << c.what << run->err;
        auto got = lines_of(run->out);
        // Must be fatal: the loop below indexes both lists with the same i.
        ASSERT_EQ(got.size(), c.expected.size()) << c.what << "\n" << run->out;
        for (size_t i = 0; i < got.size(); ++i) {
            std::string want = ids(replace_all(
                replace_all(lives(c.expected[i], false), "{path}", home.file()), "{inst}", inst));
            // The empty check guards back(), since blank lines are expected too. The star is cut
            // off and rfind from position 0 matches only at the start, so the parser's own message
            // after the prefix may vary.
            if (!want.empty() && want.back() == '*')
                EXPECT_EQ(got[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << c.what << got[i];
            else
                EXPECT_EQ(got[i], want) << c.what;
        }
    }
}

// A registry entry's text reaches the terminal as text: no title change, no clearing, no
// colour, no forged line, no reordering, whatever its name and folder hold.
TEST(ReportProgram, PrintsTextNeverTerminalControl) {
    RegistryHome home;
    // The bytes are UTF-8: E2 80 AE is U+202E (right-to-left override), C2 9B is U+009B (a
    // one-character CSI) and E2 80 A8 is U+2028 (line separator). The literal is split after \x9B
    // because the following 1 would otherwise be read as part of the hex escape. The pid belongs
    // to no process, so the entry is reported as cleaned up, with its name and folder.
    const pid_manager::json doc = {{"pids",
                                    {{{"pid", kNoSuchPid},
                                      {"name", "\x1B]0;pwned\x07\x1B[2J\x1B[31mred\xE2\x80\xAE"},
                                      {"cwd",
                                       "C:\\a\r\n  PID: 1, \xE5\x90\x8D\xE7\xA7\xB0: forged\xC2\x9B"
                                       "1m\xE2\x80\xA8"}}}}};
    write_text(home.file(), doc.dump());
    std::string exe =
        testing_support::from_path(testing_support::to_path(bin_dir()) / "pid_report");
    auto run =
        platform::run_shell_captured(platform::join_command_line({exe}), std::chrono::seconds(60));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 0) << run->err;
    auto got = lines_of(run->out);
    // Path, cleaned entry, counts, blank line and heading make five; a line break let through from
    // the folder would add a sixth.
    ASSERT_EQ(got.size(), 5u) << run->out;
    EXPECT_EQ(got[1], "清理死亡进程 PID: " + std::to_string(kNoSuchPid) +
                          " (\\x1B]0;pwned\\x07\\x1B[2J\\x1B[31mred\\u202E) from C:\\a\\x0D\\n  "
                          "PID: 1, 名称: forged\\x9B1m\\u2028");
    // The bytes are read as unsigned because, where char is signed, those of the Chinese text
    // would be negative and fail the comparison.
    for (const std::string& line : got)
        for (unsigned char c : line) EXPECT_GE(c, 0x20) << line;
}

#ifdef _WIN32
// Opened from Explorer, the program has a console of its own that closes with it: it keeps the
// report on screen until a key. Started from a console it shares, it never waits.
TEST(ReportProgram, WaitsForAKeyOnlyInAConsoleOfItsOwn) {
    RegistryHome home;
    std::wstring exe = platform::widen(
        testing_support::from_path(testing_support::to_path(bin_dir()) / "pid_report.exe"));
    // CreateProcessW may write to its command line, so it gets a mutable string. The caller owns
    // the returned process handle and must close it.
    auto start = [&](DWORD flags) {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        std::wstring line = L"\"" + exe + L"\"";
        EXPECT_TRUE(CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, flags,
                                   nullptr, nullptr, &si, &pi));
        CloseHandle(pi.hThread);
        return pi;
    };

    // Without creation flags the child inherits this process's console, so it must end with no key
    // pressed.
    PROCESS_INFORMATION shared = start(0);
    EXPECT_EQ(WaitForSingleObject(shared.hProcess, 30000), WAIT_OBJECT_0);
    CloseHandle(shared.hProcess);

    PROCESS_INFORMATION own = start(CREATE_NEW_CONSOLE);
    EXPECT_EQ(WaitForSingleObject(own.hProcess, 3000), WAIT_TIMEOUT) << "it did not wait";
    // A process can be attached to only one console, so the test leaves its own before joining the
    // child's.
    FreeConsole();
    ASSERT_TRUE(AttachConsole(own.dwProcessId));
    // CONIN$ names the input buffer of the attached console even when standard input is
    // redirected.
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    INPUT_RECORD key{};
    key.EventType = KEY_EVENT;
    key.Event.KeyEvent.bKeyDown = TRUE;
    key.Event.KeyEvent.wRepeatCount = 1;
    key.Event.KeyEvent.wVirtualKeyCode = VK_SPACE;
    key.Event.KeyEvent.uChar.UnicodeChar = L' ';
    DWORD written = 0;
    EXPECT_TRUE(WriteConsoleInputW(in, &key, 1, &written));
    CloseHandle(in);
    FreeConsole();
    EXPECT_EQ(WaitForSingleObject(own.hProcess, 30000), WAIT_OBJECT_0) << "a key did not end it";
    // The starting value is not 0, so a failed query can't pass for success.
    DWORD status = 99;
    GetExitCodeProcess(own.hProcess, &status);
    EXPECT_EQ(status, 0u);
    // If the key did not end the child, it is stopped here so that it doesn't outlive the test.
    if (WaitForSingleObject(own.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(own.hProcess, 1);
    CloseHandle(own.hProcess);
}
#endif
