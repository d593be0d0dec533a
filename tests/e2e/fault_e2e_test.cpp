// Faults the real pavrino.exe meets under wine: a hanging stop script, a start script that ends
// at once, a damaged registry at start, and the report program sweeping the registry while the
// launcher starts its service. Nothing may be left running and nothing lost.
#include <nlohmann/json.hpp>

#include "launcher/entry.hpp"
#include "platform/process.hpp"
#include "registry/pid_manager.hpp"
#include "tests/e2e/installation.hpp"
#include "tests/fs_paths.hpp"

using namespace e2e;
using namespace testing_support;
using pid_manager::json;

namespace {

json registry_entries(const Installation& inst) {
    return json::parse(read_text(inst.registry()))["pids"];
}

}  // namespace

TEST(LauncherFaults, StopScriptPastThirtySecondsIsKilledAndTheQuitGoesOn) {
    Installation inst;
    // The stop script's second command runs far longer than the launcher waits for it.
    inst.write("stop.bat", "@echo off\r\necho begun> \"%~dp0begun.txt\"\r\n" +
                               service_command(inst, 47841, 600, "sleeper.pid") +
                               "\r\necho finished> \"%~dp0finished.txt\"\r\n");
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    ASSERT_TRUE(eventually([&] { return platform::exists(inst.registry()); }, 10s));

    auto picked = std::chrono::steady_clock::now();
    quit(*p, tray, 90s);
    auto took = std::chrono::steady_clock::now() - picked;
    EXPECT_GE(took, 29s) << "the launcher did not wait for the stop script";
    EXPECT_LE(took, 60s) << "the launcher waited far beyond 30 seconds";
    EXPECT_EQ(read_or_empty(inst.path("begun.txt")), "begun\r\n");
    EXPECT_FALSE(platform::exists(inst.registry()));

    // The stop script's shell was killed, so its last line never runs; what it started ended
    // at the latest with the launcher.
    ASSERT_TRUE(eventually([&] { return pid_in(inst.path("sleeper.pid")) != 0; }, 5s));
    EXPECT_TRUE(eventually([&] { return process_gone(inst.path("sleeper.pid")); }, 10s))
        << "what the stop script started outlived the launcher";
    EXPECT_TRUE(children_of(p->pid()).empty()) << "the stop script's shell was not killed";
    EXPECT_FALSE(platform::exists(inst.path("finished.txt")));
}

TEST(LauncherFaults, StartScriptThatEndsAtOnceLeavesTheLauncherWaitingAndQuittable) {
    platform::try_delete_file(browser_log());
    Installation inst;
    inst.write("start.bat", "@echo off\r\necho ran> \"%~dp0ran.txt\"\r\n");
    inst.write("config.example.yml", "server:\n  port: 47842\n");
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    ASSERT_TRUE(eventually([&] { return platform::exists(inst.path("ran.txt")); }, 20s));
    ASSERT_TRUE(eventually([&] { return registry_entries(inst).size() == 2; }, 10s));
    EXPECT_EQ(registry_entries(inst)[1]["name"], "cmd.exe");

    // The launcher has seen the shell end and goes on waiting for the port.
    EXPECT_TRUE(eventually(
        [&] {
            return read_or_empty(inst.appdata + "\\klv\\launcher.log")
                       .find("start.bat 已结束，状态 0；继续等待端口 47842") != std::string::npos;
        },
        20s));
    EXPECT_TRUE(p->running());
    EXPECT_TRUE(read_or_empty(browser_log()).empty())
        << "no browser for a service that never listened";
    auto picked = std::chrono::steady_clock::now();
    quit(*p, tray, 30s);
    EXPECT_LE(std::chrono::steady_clock::now() - picked, 20s) << "the quit waited for the start-up";
    EXPECT_FALSE(platform::exists(inst.registry()));
}

// A registry that does not parse, or parses as something else, is replaced at the start
// (members it has besides "pids" kept); one whose entries are not entries stops the start with
// the error box and is left as it was, and the next start goes through once it is mended.
struct DamagedRegistry {
    const char* name;
    std::string file;
    bool starts;
    json kept;  // top-level members besides "pids" that must survive
};
void PrintTo(const DamagedRegistry& c, std::ostream* os) { *os << c.name; }
std::vector<DamagedRegistry> damaged_registries() {
    const std::string dead_entry =
        R"({"pid": 999999, "name": "cmd.exe", "cwd": "C:\\gone", "timestamp": "2026-01-01T00:00:00"})";
    return {
        {"NotJson", "{\"pids\": [", true, json::object()},
        {"AByteOrderMark", "\xEF\xBB\xBF{\"pids\": []}", true, json::object()},
        {"ATopLevelArray", "[1, 2]", true, json::object()},
        {"NoPidsMember", "{\"other\": 1}", true, json::object()},
        {"ADeadEntryAndAnExtraMember", "{\"version\": 3, \"pids\": [" + dead_entry + "]}", true,
         json{{"version", 3}}},
        {"Nested20000LevelsDeep",
         "{\"pids\": [], \"x\": " + std::string(20000, '[') + std::string(20000, ']') + "}", true,
         json::object()},
        {"AnEntryThatIsNotAnObject", "{\"pids\": [5]}", false, {}},
        {"APidThatIsNotANumber",
         "{\"pids\": [{\"pid\": \"12\", \"name\": \"cmd.exe\"}]}",
         false,
         {}},
    };
}
class DamagedRegistryAtStart : public ::testing::TestWithParam<DamagedRegistry> {};
TEST_P(DamagedRegistryAtStart, IsReplacedOrRefused) {
    const DamagedRegistry& c = GetParam();
    Installation inst;
    write_text(inst.registry(), c.file);
    auto p = inst.start();
    if (c.starts) {
        HWND tray = wait_tray_window(p->pid());
        ASSERT_TRUE(tray);
        // Some of these files parse as they are: wait for the launcher's own entry.
        json doc = registry_listing(inst, p->pid(), 10s);
        ASSERT_TRUE(doc.is_object() && doc["pids"].is_array()) << read_or_empty(inst.registry());
        ASSERT_EQ(doc["pids"].size(), 1u) << doc.dump();
        EXPECT_EQ(doc["pids"][0]["name"], "pavrino.exe");
        EXPECT_EQ(doc["pids"][0]["pid"], p->pid());
        doc.erase("pids");
        EXPECT_EQ(doc, c.kept);
        quit(*p, tray);
        EXPECT_FALSE(platform::exists(inst.registry()));
    } else {
        Dialog box = wait_dialog(p->pid(), "错误");
        ASSERT_TRUE(box);
        EXPECT_EQ(box.text.rfind("启动失败:\n", 0), 0u) << box.text;
        box.press_ok();
        EXPECT_EQ(p->wait(20s), 1u);
        EXPECT_EQ(read_text(inst.registry()), c.file) << "the refused file was changed";
        EXPECT_TRUE(platform::exists(inst.path("launcher_error.log")));

        // Mended, the next start goes through.
        write_text(inst.registry(), "{\"pids\": []}");
        auto again = inst.start();
        HWND tray = wait_tray_window(again->pid());
        ASSERT_TRUE(tray);
        quit(*again, tray);
    }
}
INSTANTIATE_TEST_SUITE_P(LauncherFaults, DamagedRegistryAtStart,
                         ::testing::ValuesIn(damaged_registries()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LauncherFaults, ReportProgramSweepsWhileTheLauncherStartsItsService) {
    Installation inst;
    const int port = 47843;
    install_service(inst, port, 4);
    ScopedEnv appdata("LOCALAPPDATA", inst.appdata);
    // The system names both recorded processes (the launcher, and the service's shell, which
    // runs from the system folder and so fails the folder test): the query tool, here a
    // stand-in that would say the same, is never needed.
    FakeWmic wmic;
    wmic.reply("Node,ExecutablePath\r\nKLV," + inst.exe() + "\r\n");
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);

    // Report after report while the service starts; each sweeps and rewrites the file.
    const std::string own =
        "  PID: " + std::to_string(p->pid()) + ", 名称: pavrino.exe, 目录: " + inst.dir;
    int reports = 0;
    bool dropped_shell = false;
    while (reports < 6 || !port_open(port)) {
        ASSERT_LT(reports, 60) << "the service did not become ready";
        auto r = platform::run_shell_captured("\"" + bin("pid_report.exe") + "\"", 30s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exit_code, 0) << r->err;
        EXPECT_EQ(r->out.rfind("PID 文件路径: " + inst.appdata, 0), 0u) << r->out;
        EXPECT_NE(r->out.find(own), std::string::npos) << "the report lost the launcher's entry:\n"
                                                       << r->out;
        EXPECT_TRUE(json::accept(read_text(inst.registry())));
        dropped_shell = dropped_shell || r->out.find(" (cmd.exe) from ") != std::string::npos;
        ++reports;
    }
    EXPECT_TRUE(dropped_shell) << "no report met the service shell's entry";
    EXPECT_EQ(wmic.calls(), 0) << "a report ran the query tool for a process the system names";
    EXPECT_TRUE(p->running());
    quit(*p, tray);
    EXPECT_TRUE(eventually([&] { return process_gone(inst.path("svc.pid")); }, 10s));
    EXPECT_FALSE(platform::exists(inst.registry()));
}

// Configurations that hold valid YAML the service's settings do not need: a scalar far longer
// than any stack could recurse over, and the rarer safe-schema types. The port still comes out.
struct HostileConfiguration {
    const char* name;
    int port;
    std::string yaml;
};
void PrintTo(const HostileConfiguration& c, std::ostream* os) { *os << c.name; }
std::vector<HostileConfiguration> hostile_configurations() {
    return {
        {"A50000DigitScalar", 47846,
         "build_id: " + std::string(50000, '7') + "\nserver:\n  port: 47846\n"},
        {"EverySafeSchemaTypeThePortThroughMerge", 47847,
         "tiny: 1.0e-400\nhuge: 1.0e+400\nbig: !!float 99999999999999999999\nblob: !!binary aGk=\n"
         "s: !!set {a}\no: !!omap [a: 1]\np: !!pairs [a: 1]\nd: &d {port: 47847}\n"
         "server:\n  !!merge <<: *d\n"},
    };
}
class HostileConfigurationStillGivesThePort
    : public ::testing::TestWithParam<HostileConfiguration> {};
TEST_P(HostileConfigurationStillGivesThePort, ToTheService) {
    const HostileConfiguration& c = GetParam();
    platform::try_delete_file(browser_log());
    Installation inst;
    install_service(inst, c.port, 0);
    inst.write("config.example.yml", "server:\n  port: 1\n");  // the defaults' stand-in
    inst.write("config_prod.yml", c.yaml);
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    ASSERT_TRUE(eventually([&] { return !read_or_empty(browser_log()).empty(); }, 40s, 100ms))
        << "never ready";
    EXPECT_EQ(read_or_empty(browser_log()).rfind("http://localhost:" + std::to_string(c.port), 0),
              0u)
        << read_or_empty(browser_log());
    quit(*p, tray);
    EXPECT_TRUE(eventually([&] { return process_gone(inst.path("svc.pid")); }, 10s));
}
INSTANTIATE_TEST_SUITE_P(LauncherFaults, HostileConfigurationStillGivesThePort,
                         ::testing::ValuesIn(hostile_configurations()),
                         [](const auto& info) { return std::string(info.param.name); });

// However the launcher ends, its service ends with it: killed hard once ready (taskkill /F), or
// a thread of it faulting, which the crash log and the diagnostics log then tell. The next
// start is ready as usual.
struct LauncherEnd {
    const char* name;
    bool fault;
    int port;
};
void PrintTo(const LauncherEnd& c, std::ostream* os) { *os << c.name; }
const LauncherEnd kLauncherEnds[] = {{"KilledHard", false, 47852},
                                     {"AFaultingThread", true, 47930}};
class TheServiceEndsWithTheLauncher : public ::testing::TestWithParam<LauncherEnd> {};
TEST_P(TheServiceEndsWithTheLauncher, HoweverItEnds) {
    const LauncherEnd& c = GetParam();
    ReadyLauncher r(c.port);
    ASSERT_TRUE(r.ready());
    if (c.fault) {
        ASSERT_TRUE(r.p->fault());
        EXPECT_EQ(r.p->wait(30s), 1u);
    } else {
        r.p->kill();
    }
    EXPECT_TRUE(eventually([&] { return process_gone(r.inst.path("svc.pid")); }, 10s))
        << "the service outlived the launcher";
    EXPECT_TRUE(eventually([&] { return !port_open(c.port); }, 10s));
    if (c.fault) {
        const std::string crash = read_or_empty(r.inst.path("launcher_error.log"));
        EXPECT_EQ(crash.rfind("Kelvara 启动器意外终止：异常代码 0xC0000005", 0), 0u) << crash;
        const std::string log = read_or_empty(r.inst.appdata + "\\klv\\launcher.log");
        EXPECT_NE(log.find("程序异常终止: 异常代码 0xC0000005"), std::string::npos) << log;
        EXPECT_TRUE(platform::exists(r.inst.appdata + "\\klv\\launcher.dmp")) << "no minidump\n"
                                                                              << log;
    }

    platform::try_delete_file(browser_log());
    auto again = r.inst.start();
    HWND tray = wait_tray_window(again->pid());
    ASSERT_TRUE(tray);
    EXPECT_TRUE(eventually([&] { return !read_or_empty(browser_log()).empty(); }, 60s, 100ms))
        << "the next start was not ready; the launcher's log:\n"
        << launcher_log(r.inst);
    quit(*again, tray);
}
INSTANTIATE_TEST_SUITE_P(LauncherFaults, TheServiceEndsWithTheLauncher,
                         ::testing::ValuesIn(kLauncherEnds),
                         [](const auto& info) { return std::string(info.param.name); });

// The tray window is top-level: a creation message that another program sends it, with a
// create parameter that points nowhere, is not taken for the window's own.
TEST(LauncherFaults, ACreationMessageFromAnotherProgramChangesNothing) {
    ReadyLauncher r(47853);
    ASSERT_TRUE(r.ready());
    CREATESTRUCTW cs{};
    cs.lpCreateParams = reinterpret_cast<void*>(static_cast<uintptr_t>(0x10));
    for (UINT msg : {WM_NCCREATE, WM_CREATE})
        SendMessageTimeoutW(r.tray, msg, 0, reinterpret_cast<LPARAM>(&cs), SMTO_ABORTIFHUNG, 5000,
                            nullptr);
    EXPECT_TRUE(r.p->running());
    quit(*r.p, r.tray);
    r.expect_clean_end();
}

// A start script that fails at once (its shell ends with status 1, nothing left running) turns
// the icon red within seconds, and what it printed is in the logs folder.
TEST(LauncherFaults, AStartScriptThatFailsIsShownWithinSeconds) {
    Installation inst;
    fs::create_directories(testing_support::to_path(inst.path("logs")));
    inst.write("start.bat", "@echo off\r\necho ERROR: java not found\r\nexit /b 1\r\n");
    inst.write("config.example.yml", "server:\n  port: 47854\n");
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    EXPECT_TRUE(wait_icon_colour(reddish, 30s)) << "no error status within 30 seconds";
    // The run's output between its own two lines, the second with the script's exit code.
    EXPECT_TRUE(eventually(
        [&] {
            return has_shape(read_or_empty(inst.path("logs\\service_output.log")),
                             "---- ####-##-## ##:##:## pavrino " + std::string(launcher::VERSION) +
                                 ": start.bat started ----\r\n"
                                 "ERROR: java not found\r\n"
                                 "---- ####-##-## ##:##:## pavrino " +
                                 std::string(launcher::VERSION) +
                                 ": start.bat exited with code # ----\r\n");
        },
        10s))
        << read_or_empty(inst.path("logs\\service_output.log"));
    const std::string log = read_or_empty(inst.appdata + "\\klv\\launcher.log");
    EXPECT_NE(log.find("启动失败: 启动脚本已退出（退出代码 1）"), std::string::npos) << log;
    quit(*p, tray);
}

// A second start while the running launcher quits (its stop script is slow) waits for that
// quit and then starts as a first start does: no "already running" box.
TEST(LauncherFaults, ASecondStartDuringAQuitWaitsForItAndStarts) {
    ReadyLauncher r(47855);
    held_stop(r.inst);  // until the test has seen the second start wait for the quit
    ASSERT_TRUE(r.ready());
    ASSERT_TRUE(choose_menu_item(r.tray, MENU_QUIT));
    ASSERT_TRUE(eventually([&] { return platform::exists(r.inst.path("begun.txt")); }, 20s));
    platform::try_delete_file(browser_log());
    auto second = r.inst.start();
    EXPECT_TRUE(eventually(
        [&] {
            return launcher_log(r.inst).find("已有的启动器正在退出，等待它结束") !=
                   std::string::npos;
        },
        30s))
        << launcher_log(r.inst);
    write_text(r.inst.path("release.txt"), "");
    EXPECT_EQ(r.p->wait(60s), 0u);
    HWND tray = wait_tray_window(second->pid(), 60s);
    ASSERT_TRUE(tray) << "the second start did not start";
    EXPECT_TRUE(eventually([&] { return !read_or_empty(browser_log()).empty(); }, 60s, 100ms));
    const std::string log = read_or_empty(r.inst.appdata + "\\klv\\launcher.log");
    EXPECT_NE(log.find("重复启动: 之前的启动器已结束，继续启动"), std::string::npos) << log;
    quit(*second, tray);
}

// A launcher ended hard at the instant a child of its exists and has not yet run (the seam
// stops the spawn there and names the child) leaves nothing: the child is in the launcher's
// kill-on-close job from its birth, whichever of the launcher's children it is.
struct SpawnInstant {
    const char* name;
    const char* child;  // a part of the child's command line
    int port;
};
void PrintTo(const SpawnInstant& c, std::ostream* os) { *os << c.name; }
const SpawnInstant kSpawnInstants[] = {{"TheServicesShell", "start.bat", 47835},
                                       {"TheStopScriptsShell", "stop.bat", 47836}};
class AKillAtASpawn : public ::testing::TestWithParam<SpawnInstant> {};
TEST_P(AKillAtASpawn, LeavesNoChildBehind) {
    const SpawnInstant& c = GetParam();
    Installation inst;
    install_service(inst, c.port, 0);
    const std::string spawned = inst.path("spawned.pid");
    auto p = inst.start({{"KLV_TEST_SPAWN_PAUSE", std::string(c.child) + "|" + spawned}});
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    if (std::string(c.child) == "stop.bat") {
        ASSERT_TRUE(eventually([&] { return port_open(c.port); }, 60s, 100ms));
        ASSERT_TRUE(choose_menu_item(tray, MENU_QUIT));
    }
    ASSERT_TRUE(eventually([&] { return pid_in(spawned) != 0; }, 60s, 100ms)) << launcher_log(inst);
    p->kill();
    EXPECT_TRUE(eventually([&] { return process_gone(spawned); }, 10s))
        << "the child " << pid_in(spawned) << " outlived the launcher";
    if (std::string(c.child) == "stop.bat") {
        EXPECT_TRUE(eventually([&] { return process_gone(inst.path("svc.pid")); }, 10s));
    }
}
INSTANTIATE_TEST_SUITE_P(LauncherFaults, AKillAtASpawn, ::testing::ValuesIn(kSpawnInstants),
                         [](const auto& info) { return std::string(info.param.name); });
