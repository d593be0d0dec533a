// The report program run as a real process on fixture files, its whole output compared.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "registry/pid_manager.hpp"
#include "tests/test_support.hpp"

using namespace testing_support;

namespace {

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
        const char* fixture;  // nullptr: no file
        std::vector<std::string> expected;  // a line ending in '*' matches by prefix
        int status;
    };
    const Case cases[] = {
        {"no file", nullptr,
         {"PID 文件路径: {path}", "清理了 0 个死亡进程，保留了 0 个活跃进程", "", "当前记录的进程:"}, 0},
        {"live and dead entries",
         R"({"version": 3, "pids": [
              {"pid": {p1}, "name": "pavrino.exe", "cwd": "{inst}", "timestamp": "2026-01-02T03:04:05"},
              {"pid": {p2}, "name": "cmd.exe", "cwd": "{inst}", "timestamp": "2026-01-02T03:04:06.5"},
              {"pid": {p3}, "name": "pavrino.exe", "cwd": "{inst}"}]})",
         {"PID 文件路径: {path}", "清理死亡进程 PID: {p2} (cmd.exe) from {inst}",
          "清理了 1 个死亡进程，保留了 2 个活跃进程", "", "当前记录的进程:",
          "  PID: {p1}, 名称: pavrino.exe, 目录: {inst}, 时间: 2026-01-02T03:04:05",
          "  PID: {p3}, 名称: pavrino.exe, 目录: {inst}, 时间: -"},
         0},
        {"damaged file", "{\"pids\": [",
         {"PID 文件路径: {path}", "PID 文件损坏，重新创建: *",
          "清理了 0 个死亡进程，保留了 0 个活跃进程", "", "当前记录的进程:"},
         0},
        {"array at the top", "[]",
         {"PID 文件路径: {path}", "PID 文件格式错误，重新创建",
          "清理了 0 个死亡进程，保留了 0 个活跃进程", "", "当前记录的进程:"},
         0},
        {"an entry that is not an object", R"({"pids": ["x"]})", {"PID 文件路径: {path}"}, 1},
    };

    // The entries' ids belong to processes, so that the query is asked about each of them.
    LiveProcesses live(3);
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
        wmic.reply("ExecutablePath\r\n" + inst + native_sep() + "pavrino.exe\r\n");
        std::string json_inst = inst;
        for (size_t pos = 0; (pos = json_inst.find('\\', pos)) != std::string::npos; pos += 2)
            json_inst.insert(pos, "\\");
        if (c.fixture) write_text(home.file(), ids(replace_all(c.fixture, "{inst}", json_inst)));

        std::string exe = platform::from_path(platform::to_path(bin_dir()) / "pid_report");
        auto run = platform::run_shell_captured(platform::join_command_line({exe}),
                                                std::chrono::seconds(60));
        ASSERT_TRUE(run) << c.what;
        EXPECT_EQ(run->exit_code, c.status) << c.what << run->err;
        auto got = lines_of(run->out);
        ASSERT_EQ(got.size(), c.expected.size()) << c.what << "\n" << run->out;
        for (size_t i = 0; i < got.size(); ++i) {
            std::string want =
                ids(replace_all(replace_all(c.expected[i], "{path}", home.file()), "{inst}", inst));
            if (!want.empty() && want.back() == '*')
                EXPECT_EQ(got[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << c.what << got[i];
            else
                EXPECT_EQ(got[i], want) << c.what;
        }
    }
}
