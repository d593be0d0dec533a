// The real pavrino.exe when Windows says no: a registry another program holds, a lock that
// cannot be made. A refusal is told for what it is, nothing is lost, and nothing waits for it.
#include <nlohmann/json.hpp>

#include "registry/pid_manager.hpp"
#include "tests/e2e/installation.hpp"
#include "tests/fs_paths.hpp"

using namespace e2e;
using namespace testing_support;
using pid_manager::json;

// A scanner holds the registry unshared as the launcher starts: the start waits for it, and
// another program's live entry and the file's other members survive the start and the quit.
TEST(WhenWindowsSaysNo, ARegistryHeldAtTheStartIsWaitedForNotReplaced) {
    Installation inst;
    install_service(inst, 47901, 0);
    // This test program's own entry: alive for as long as the test runs.
    const json live = {{"pid", platform::own_pid()},
                       {"name", "launcher_e2e_tests.exe"},
                       {"cwd", bin_dir()},
                       {"timestamp", "2026-01-01T00:00:00"}};
    write_text(inst.registry(), json{{"version", 3}, {"pids", json::array({live})}}.dump());
    std::optional<HeldFile> scanner;
    scanner.emplace(inst.registry(), HeldFile::none, 1500ms);
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    json doc = registry_listing(inst, p->pid(), 20s);
    scanner.reset();
    ASSERT_TRUE(doc.is_object() && doc["pids"].is_array()) << launcher_log(inst);
    EXPECT_EQ(doc["version"], 3) << doc.dump();
    EXPECT_EQ(doc["pids"][0], live) << doc.dump();
    quit(*p, tray);
    EXPECT_EQ(json::parse(read_text(inst.registry())),
              (json{{"version", 3}, {"pids", json::array({live})}}));
    EXPECT_EQ(launcher_log(inst).find("损坏"), std::string::npos) << launcher_log(inst);
}

// A per-user folder where the registry's lock cannot be made (a folder in the lock file's place;
// a folder that cannot be written alike) is not a lock somebody holds: the service starts and the
// browser opens, the quit ends everything, and the log tells each failure with its reason.
TEST(WhenWindowsSaysNo, ARegistryLockThatCannotBeMadeHoldsNothingUp) {
    ReadyLauncher r(47902, [](Installation& inst) {
        fs::create_directories(testing_support::to_path(inst.registry() + ".lock"));
    });
    ASSERT_TRUE(r.ready());
    quit(*r.p, r.tray);
    const std::string log = launcher_log(r.inst);
    EXPECT_NE(log.find("写入 PID 文件失败: 无法打开文件 " + r.inst.registry() + ".lock: "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("等待文件锁超时"), std::string::npos) << log;
    EXPECT_NE(log.find("退出: 未能从 PID 文件移除"), std::string::npos) << log;
    r.expect_clean_end();
}

// A failure whose crash log cannot be written in the installation (here a folder in its place; a
// read-only installation alike) writes it beside the diagnostics log, and the dialog says where.
TEST(WhenWindowsSaysNo, ACrashLogThatCannotBeWrittenInTheInstallationSaysWhereItWent) {
    Installation inst;
    fs::create_directories(testing_support::to_path(inst.path("launcher_error.log")));
    write_text(inst.registry(), "{\"pids\": [5]}");  // every start ends in the failure dialog
    auto p = inst.start();
    Dialog box = wait_dialog(p->pid(), "错误");
    ASSERT_TRUE(box);
    const std::string elsewhere = inst.appdata + "\\klv\\launcher_error.log";
    const std::string told =
        "\n\n无法在安装文件夹写入 launcher_error.log，详细信息写在：" + elsewhere;
    EXPECT_EQ(box.text.rfind("启动失败:\n", 0), 0u) << box.text;
    ASSERT_GE(box.text.size(), told.size());
    EXPECT_EQ(box.text.substr(box.text.size() - told.size()), told) << box.text;
    box.press_ok();
    EXPECT_EQ(p->wait(20s), 1u);
    std::string crlf;
    for (char c : box.text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(read_or_empty(elsewhere), crlf);
}

// abort() called on any thread (as the runtime does when it cannot have a thread's own storage)
// ends in the crash path like any fault: the dialog, the log line and the crash log, status 1,
// and the service ends with the launcher.
TEST(WhenWindowsSaysNo, AnAbortEndsInTheCrashPath) {
    ReadyLauncher r(47904);
    ASSERT_TRUE(r.ready());
    ASSERT_TRUE(r.p->call(L"msvcrt.dll", "abort"));
    Dialog box = wait_dialog(r.p->pid(), "错误");
    ASSERT_TRUE(box) << launcher_log(r.inst);
    EXPECT_EQ(box.text.rfind("Kelvara 启动器意外终止：程序调用了 abort()", 0), 0u) << box.text;
    box.press_ok();
    EXPECT_EQ(r.p->wait(30s), 1u);
    EXPECT_EQ(read_or_empty(r.inst.path("launcher_error.log"))
                  .rfind("Kelvara 启动器意外终止：程序调用了 abort()", 0),
              0u);
    EXPECT_NE(launcher_log(r.inst).find("程序异常终止: 程序调用了 abort()"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return process_gone(r.inst.path("svc.pid")); }, 10s))
        << "the service outlived the launcher";
}
