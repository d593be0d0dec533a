// The real pavrino.exe on the Windows machines users have: no working wmic, programs planted in
// the installation folder, a launcher started from elsewhere with its own environment.
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "registry/pid_manager.hpp"
#include "tests/e2e/installation.hpp"

using namespace e2e;
using namespace testing_support;
using pid_manager::json;

// Wine's wmic cannot answer the query, as on a Windows without wmic: the report program, run
// from another folder, still recognises the running launcher and keeps its entry.
TEST(MachineEndToEnd, ReportWithoutAWorkingWmicKeepsTheLaunchersEntry) {
    Installation inst;
    const int port = 47861;
    install_service(inst, port, 1);
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    ASSERT_TRUE(wait_until([&] { return port_open(port); }, 60s, 100ms));
    ScopedEnv appdata("LOCALAPPDATA", inst.appdata);
    auto r = platform::run_shell_captured("\"" + bin("pid_report.exe") + "\"", 60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_NE(r->out.find("  PID: " + std::to_string(p->pid()) + ", 名称: pavrino.exe, 目录: " + inst.dir),
              std::string::npos)
        << r->out;
    json entries = json::parse(read_text(inst.registry()))["pids"];
    ASSERT_EQ(entries.size(), 1u) << "the service shell's entry is dropped, the launcher's kept";
    EXPECT_EQ(entries[0]["pid"], p->pid());
    quit(*p, tray);
    EXPECT_FALSE(platform::exists(inst.registry()));
}

// A cmd.exe and a taskkill.exe in the installation folder (which the search order would try
// first) never run; the service starts and stops as usual.
TEST(MachineEndToEnd, ProgramsPlantedInTheInstallationNeverRun) {
    Installation inst;
    const int port = 47862;
    install_service(inst, port, 1);
    for (const char* planted : {"cmd.exe", "taskkill.exe", "wscript.exe"})
        fs::copy_file(platform::to_path(bin("fake_wmic.exe")), platform::to_path(inst.path(planted)));
    platform::remove_file(browser_log());
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    ASSERT_TRUE(wait_until([&] { return !read_or_empty(browser_log()).empty(); }, 60s, 100ms))
        << "the service did not start";
    quit(*p, tray);
    EXPECT_EQ(read_or_empty(inst.path("stopped.txt")), "stopped\r\n");
    EXPECT_TRUE(wait_until([&] { return process_gone(inst.path("svc.pid")); }, 10s));
    EXPECT_FALSE(platform::exists(inst.path("wmic.log"))) << "a planted program ran: "
                                                          << read_or_empty(inst.path("wmic.log"));
}

// Started from another folder, with a tray_mode of its own in the environment: the service runs
// in the installation folder, sees TRAY_MODE=1 exactly once, and a start.bat that reads its
// input goes on at once.
TEST(MachineEndToEnd, ServiceFolderEnvironmentAndInput) {
    Installation inst;
    const int port = 47863;
    install_service(inst, port, 0);
    inst.write("start.bat", "@echo off\r\nset /p answer=\r\ncd > \"%~dp0cwd.txt\"\r\n" +
                                service_command(inst, port, 0) + "\r\n");
    TempDir elsewhere("klv-elsewhere");
    platform::remove_file(browser_log());
    auto p = inst.start({{"tray_mode", "7"}}, elsewhere.path());
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    ASSERT_TRUE(wait_until([&] { return !read_or_empty(browser_log()).empty(); }, 30s, 100ms))
        << "start.bat waited for input";
    EXPECT_EQ(read_or_empty(inst.path("cwd.txt")), inst.dir + "\r\n");
    std::string env = "\n" + read_or_empty(inst.path("env.txt"));
    int tray_modes = 0;
    for (size_t at = 0; (at = env.find('\n', at)) != std::string::npos; ++at)
        tray_modes += platform::ascii_lower(env.substr(at + 1, 10)) == "tray_mode=";
    EXPECT_EQ(tray_modes, 1) << env;
    EXPECT_NE(env.find("\nTRAY_MODE=1\n"), std::string::npos) << env;
    quit(*p, tray);
}
