// The real pavrino.exe when Windows says no: a registry another program holds, a lock that
// cannot be made. A refusal is told for what it is, nothing is lost, and nothing waits for it.
#include <nlohmann/json.hpp>

#include "registry/pid_manager.hpp"
#include "tests/e2e/installation.hpp"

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
        fs::create_directories(platform::to_path(inst.registry() + ".lock"));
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
