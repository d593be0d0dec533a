// The real pavrino.exe under wine, in a temporary installation folder, observed from outside.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "launcher/guards.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "registry/pid_manager.hpp"
#include "platform/process.hpp"
#include "tests/e2e/driver.hpp"
#include "tests/test_support.hpp"

using namespace e2e;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

std::string bin(const std::string& name) {
    return platform::from_path(platform::to_path(bin_dir()) / name);
}

// The browser log written by the recording xdg-open that CTest puts first on the Linux PATH.
std::string browser_log() { return platform::get_env("KLV_BROWSER_LOG").value_or(""); }

std::string read_or_empty(const std::string& path) {
    try {
        return read_text(path);
    } catch (...) {
        return {};
    }
}

// An installation folder with the launcher in it and a private registry folder.
class Installation {
public:
    explicit Installation(const std::string& sub = "inst") : root_("klv-e2e") {
        dir = root_ / sub;
        fs::create_directories(platform::to_path(dir));
        fs::copy_file(platform::to_path(bin("pavrino.exe")), platform::to_path(exe()));
        appdata = root_ / "appdata";
        fs::create_directories(platform::to_path(appdata));
    }
    std::string exe() const { return path("pavrino.exe"); }
    std::string path(const std::string& rel) const {
        return platform::from_path(platform::to_path(dir) / platform::to_path(rel));
    }
    std::string registry() const { return appdata + "\\klv\\launcher_pids.json"; }
    std::unique_ptr<Process> start(std::map<std::string, std::string> env = {},
                                   std::string cwd = "") const {
        env.emplace("LOCALAPPDATA", appdata);
        return std::make_unique<Process>(exe(), cwd.empty() ? dir : cwd, env);
    }
    void write(const std::string& rel, const std::string& text) const { write_text(path(rel), text); }
    const std::string& root() const { return root_.path(); }

    std::string dir, appdata;

private:
    TempDir root_;
};

void quit(Process& p, HWND tray) {
    ASSERT_TRUE(choose_menu_item(tray, MENU_QUIT));
    auto status = p.wait(60s);
    ASSERT_TRUE(status) << "the launcher did not end after 退出";
    EXPECT_EQ(*status, 0u);
}

}  // namespace

TEST(LauncherEndToEnd, RefusesANonAsciiWorkingDirectory) {
    Installation inst;
    std::string cwd = inst.root() + "\\\xE5\xB7\xA5\xE5\x85\xB7";  // 工具
    fs::create_directories(platform::to_path(cwd));
    auto p = inst.start({}, cwd);
    Dialog box = wait_dialog(p->pid(), "错误");
    ASSERT_TRUE(box);
    EXPECT_EQ(box.text, launcher::non_ascii_path_message(cwd));
    box.press_ok();
    EXPECT_EQ(p->wait(20s), 1u);
    EXPECT_FALSE(platform::exists(inst.appdata + "\\klv"));
}

TEST(LauncherEndToEnd, SecondLauncherIsTurnedAwayAndTheFirstGoesOn) {
    Installation first("one"), second("two");
    auto a = first.start();
    HWND tray = wait_tray_window(a->pid());
    ASSERT_TRUE(tray);
    auto b = second.start();
    Dialog box = wait_dialog(b->pid(), "Kelvara - 重复启动");
    ASSERT_TRUE(box);
    EXPECT_EQ(box.text, "Kelvara已在运行中，请查看系统托盘图标。\n\n如需重启，请先通过托盘图标退出。");
    box.press_ok();
    EXPECT_EQ(b->wait(20s), 0u);
    EXPECT_FALSE(platform::exists(second.registry())) << "the second launcher touched no registry";
    EXPECT_TRUE(a->running());
    EXPECT_TRUE(IsWindow(tray));
    quit(*a, tray);
}

TEST(LauncherEndToEnd, RegistryFolderThatCannotBeCreatedEndsInTheFailureDialog) {
    Installation inst;
    std::string blocked = inst.root() + "\\blocked";
    touch(blocked + "\\klv");  // a file where the registry folder must go
    auto p = inst.start({{"LOCALAPPDATA", blocked}});
    Dialog box = wait_dialog(p->pid(), "错误");
    ASSERT_TRUE(box);
    EXPECT_EQ(box.text.rfind("启动失败:\n", 0), 0u) << box.text;
    EXPECT_FALSE(platform::exists(inst.path("launcher_error.log"))) << "the log comes after the dialog";
    box.press_ok();
    EXPECT_EQ(p->wait(20s), 1u);
    std::string log = read_or_empty(inst.path("launcher_error.log"));
    std::string crlf;
    for (char c : box.text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(log, crlf);
}

TEST(LauncherEndToEnd, QuitRunsStopScriptCleansUpAndFreesTheGuard) {
    Installation inst;
    inst.write("stop.bat", "@echo off\r\necho stopped> \"%~dp0stopped.txt\"\r\n");
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    ASSERT_TRUE(wait_until([&] { return platform::exists(inst.registry()); }, 10s));
    EXPECT_NE(read_text(inst.registry()).find("\"pavrino.exe\""), std::string::npos);
    quit(*p, tray);
    EXPECT_EQ(read_or_empty(inst.path("stopped.txt")), "stopped\r\n");
    EXPECT_FALSE(platform::exists(inst.registry()));

    // The guard is free at once: a new launcher starts without the duplicate box.
    auto again = inst.start();
    HWND tray2 = wait_tray_window(again->pid());
    ASSERT_TRUE(tray2);
    EXPECT_FALSE(wait_dialog(again->pid(), "Kelvara - 重复启动", 500ms));
    quit(*again, tray2);
}

TEST(LauncherEndToEnd, OpenBrowserHandsTheAddressToTheBrowser) {
    ASSERT_FALSE(browser_log().empty()) << "run through CTest: it provides the recording xdg-open";
    platform::remove_file(browser_log());
    Installation inst;
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    ASSERT_TRUE(choose_menu_item(tray, MENU_OPEN_BROWSER));
    EXPECT_TRUE(wait_until([&] { return !read_or_empty(browser_log()).empty(); }, 20s));
    std::string log = read_or_empty(browser_log());
    EXPECT_EQ(log.rfind("http://localhost:9003", 0), 0u) << log;
    quit(*p, tray);
}

TEST(LauncherEndToEnd, ShowLogsOpensTheLogsFolderElseTheInstallation) {
    Installation inst("site");
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    ASSERT_TRUE(choose_menu_item(tray, MENU_SHOW_LOGS));
    HWND folder = wait_window_titled("site", 20s);
    EXPECT_TRUE(folder) << "no file window for the installation folder";
    if (folder) PostMessageW(folder, WM_CLOSE, 0, 0);

    fs::create_directories(platform::to_path(inst.path("logs")));
    ASSERT_TRUE(choose_menu_item(tray, MENU_SHOW_LOGS));
    HWND logs = wait_window_titled("logs", 20s);
    EXPECT_TRUE(logs) << "no file window for the logs folder";
    if (logs) PostMessageW(logs, WM_CLOSE, 0, 0);
    quit(*p, tray);
}

// These two run under tests/e2e/without-display, which gives wine no X display at all.
bool without_display() { return platform::get_env("KLV_NO_DISPLAY").value_or("") == "1"; }

TEST(LauncherWithoutDisplay, TheSilentFallbackIsStarted) {
    if (!without_display()) GTEST_SKIP() << "runs under tests/e2e/without-display";
    Installation inst;
    inst.write("scripts\\tools\\start_silent.vbs",
               "Set fso = CreateObject(\"Scripting.FileSystemObject\")\r\n"
               "Set f = fso.CreateTextFile(fso.GetParentFolderName(WScript.ScriptFullName) & "
               "\"\\started.txt\", True)\r\n"
               "f.WriteLine \"started\"\r\nf.Close\r\n");
    auto p = inst.start();
    EXPECT_EQ(p->wait(30s), 0u);
    EXPECT_TRUE(wait_until([&] { return platform::exists(inst.path("scripts\\tools\\started.txt")); }, 30s))
        << "wscript did not run the fallback script";
    EXPECT_FALSE(platform::exists(inst.registry())) << "no TrayLauncher was built";
}

TEST(LauncherWithoutDisplay, NoFallbackEndsWithStatusOne) {
    if (!without_display()) GTEST_SKIP() << "runs under tests/e2e/without-display";
    Installation inst;
    auto p = inst.start();
    // The missing-dependency box cannot be shown without a display and returns at once.
    EXPECT_EQ(p->wait(30s), 1u);
    EXPECT_FALSE(platform::exists(inst.path("launcher_error.log")));
}

namespace {

bool port_open(int port) { return platform::tcp_connect_probe("127.0.0.1", port, 500ms); }

bool process_gone(const std::string& pidfile) {
    DWORD pid = static_cast<DWORD>(std::atol(read_or_empty(pidfile).c_str()));
    if (pid == 0) return false;
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return true;
    bool gone = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return gone;
}

int lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// A service in the installation: the demo service copied in, started by start.bat.
void install_service(const Installation& inst, int port, double delay, int flood_mb = 0) {
    fs::copy_file(platform::to_path(bin("demo_service.exe")), platform::to_path(inst.path("svc.exe")));
    inst.write("start.bat", "@echo off\r\n\"%~dp0svc.exe\" --port " + std::to_string(port) + " --delay " +
                                std::to_string(delay) + " --flood " + std::to_string(flood_mb) +
                                " --env \"%~dp0env.txt\" --pidfile \"%~dp0svc.pid\"\r\n");
    // The stop script does not end the service: the quit's tree kill must.
    inst.write("stop.bat", "@echo off\r\necho stopped> \"%~dp0stopped.txt\"\r\n");
}

}  // namespace

TEST(ServiceEndToEnd, StartsTheServiceOpensTheBrowserOnceAndKillsTheTreeOnQuit) {
    platform::remove_file(browser_log());
    Installation inst;
    const int port = 47831;
    install_service(inst, port, 3);
    inst.write("config.example.yml", "server:\n  port: " + std::to_string(port) + "\n");
    auto p = inst.start({{"KLV_E2E_MARK", "from-the-launcher"}});
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);

    ASSERT_TRUE(wait_until([&] { return port_open(port); }, 60s, 100ms));
    auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return !read_or_empty(browser_log()).empty(); }, 30s, 100ms));
    auto browsed = std::chrono::steady_clock::now();
    EXPECT_GE(browsed - opened, 1500ms) << "the browser comes about 2 seconds after the port opens";
    EXPECT_LE(browsed - opened, 10s);
    EXPECT_EQ(read_or_empty(browser_log()).rfind("http://localhost:" + std::to_string(port), 0), 0u);

    std::string env = read_or_empty(inst.path("env.txt"));
    EXPECT_NE(env.find("\nTRAY_MODE=1\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nKLV_E2E_MARK=from-the-launcher\n"), std::string::npos);

    auto entries = pid_manager::json::parse(read_text(inst.registry()))["pids"];
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["name"], "pavrino.exe");
    EXPECT_EQ(entries[0]["pid"], p->pid());
    EXPECT_EQ(entries[1]["name"], "cmd.exe");
    EXPECT_EQ(entries[1]["cwd"], inst.dir);

    Sleep(1500);
    EXPECT_EQ(lines(read_or_empty(browser_log())), 1) << "the browser is opened once";
    quit(*p, tray);
    EXPECT_EQ(read_or_empty(inst.path("stopped.txt")), "stopped\r\n");
    EXPECT_TRUE(wait_until([&] { return !port_open(port); }, 10s));
    EXPECT_TRUE(wait_until([&] { return process_gone(inst.path("svc.pid")); }, 10s))
        << "a process of the service survived the quit";
    EXPECT_FALSE(platform::exists(inst.registry()));
}

TEST(ServiceEndToEnd, MissingStartScriptSpawnsAndRegistersNothing) {
    Installation inst;
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    Sleep(2000);
    auto entries = pid_manager::json::parse(read_text(inst.registry()))["pids"];
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["name"], "pavrino.exe");
    quit(*p, tray);
}

TEST(ServiceEndToEnd, QuitDuringTheWaitEndsEverything) {
    Installation inst;
    const int port = 47832;
    install_service(inst, port, 120);
    inst.write("config.example.yml", "server:\n  port: " + std::to_string(port) + "\n");
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    ASSERT_TRUE(wait_until([&] { return platform::exists(inst.path("svc.pid")); }, 30s));
    quit(*p, tray);
    EXPECT_TRUE(wait_until([&] { return process_gone(inst.path("svc.pid")); }, 10s));
    EXPECT_FALSE(platform::exists(inst.registry()));
}

TEST(ServiceEndToEnd, FolderWithShellCharactersFloodingServiceAndAnotherHost) {
    platform::remove_file(browser_log());
    Installation inst("a b&c (x)^@y");
    const int port = 47833;
    install_service(inst, port, 1, 40);
    inst.write("config.example.yml",
               "server:\n  host: kelvara.example:8080\n  port: " + std::to_string(port) + "\n");
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    // Probed on 127.0.0.1 whatever the host; opened as configured.
    ASSERT_TRUE(wait_until([&] { return !read_or_empty(browser_log()).empty(); }, 90s, 100ms))
        << "the service in a folder with & ( ) ^ @ did not become ready";
    EXPECT_EQ(read_or_empty(browser_log()).rfind("http://kelvara.example:8080", 0), 0u);
    quit(*p, tray);
    EXPECT_EQ(read_or_empty(inst.path("stopped.txt")), "stopped\r\n") << "stop.bat did not run";
    EXPECT_TRUE(wait_until([&] { return process_gone(inst.path("svc.pid")); }, 10s));
}
