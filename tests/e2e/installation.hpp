// What the end-to-end tests share: a temporary installation of the real pavrino.exe with a
// private registry folder, the demo service as its service, and ways to look at the outcome.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/environment.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "platform/text.hpp"
#include "tests/demo_installation.hpp"
#include "tests/e2e/driver.hpp"
#include "tests/test_support.hpp"

namespace e2e {

namespace fs = std::filesystem;
using testing_support::read_text;

inline std::string bin(const std::string& name) {
    return testing_support::from_path(testing_support::to_path(testing_support::bin_dir()) / name);
}

// The browser log written by the recording xdg-open that CTest puts first on the Linux PATH.
inline std::string browser_log() { return platform::get_env("KLV_BROWSER_LOG").value_or(""); }

inline std::string read_or_empty(const std::string& path) {
    try {
        return read_text(path);
    } catch (...) {
        return {};
    }
}

inline DWORD pid_in(const std::string& pidfile) {
    return static_cast<DWORD>(std::atol(read_or_empty(pidfile).c_str()));
}

// Ends the process with this id, if there is one and its program lies in `folder` (when
// given: wine reuses ids at once), and waits for it a little.
inline void end_process(DWORD pid, const std::string& folder = "") {
    if (pid == 0) return;
    const DWORD access = PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
    platform::win::UniqueHandle process(OpenProcess(access, FALSE, pid));
    HANDLE h = process.get();
    if (!h) return;
    wchar_t image[MAX_PATH] = {};
    DWORD n = MAX_PATH;
    bool ours = folder.empty() || (QueryFullProcessImageNameW(h, 0, image, &n) &&
                                   platform::narrow(image).rfind(folder, 0) == 0);
    if (ours) {
        TerminateProcess(h, 1);
        WaitForSingleObject(h, 5000);
    }
}

// An installation folder with the launcher in it and a private registry folder.
class Installation {
public:
    explicit Installation(const std::string& sub = "inst") : root_("klv-e2e") {
        dir = root_ / sub;
        fs::create_directories(testing_support::to_path(dir));
        fs::copy_file(testing_support::to_path(bin("pavrino.exe")),
                      testing_support::to_path(exe()));
        appdata = root_ / "appdata";
        fs::create_directories(testing_support::to_path(appdata));
    }
    // A test that failed half-way may leave its services running; they would hold the test
    // runner's output pipe and keep their ports.
    ~Installation() {
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(testing_support::to_path(dir), ec))
            if (f.path().extension() == ".pid")
                end_process(pid_in(testing_support::from_path(f.path())), dir);
    }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;
    std::string exe() const { return path("pavrino.exe"); }
    std::string path(const std::string& rel) const {
        return testing_support::from_path(testing_support::to_path(dir) /
                                          testing_support::to_path(rel));
    }
    std::string registry() const { return appdata + "\\klv\\launcher_pids.json"; }
    std::unique_ptr<Process> start(std::map<std::string, std::string> env = {},
                                   std::string cwd = "") const {
        env.emplace("LOCALAPPDATA", appdata);
        return std::make_unique<Process>(exe(), cwd.empty() ? dir : cwd, env);
    }
    void write(const std::string& rel, const std::string& text) const {
        testing_support::write_text(path(rel), text);
    }
    const std::string& root() const { return root_.path(); }

    std::string dir, appdata;

private:
    testing_support::TempDir root_;
};

// The registry once it lists `pid` (a launcher's own entry), or what it held after `limit`.
inline nlohmann::ordered_json registry_listing(const Installation& inst, long long pid,
                                               std::chrono::milliseconds limit) {
    nlohmann::ordered_json doc;
    auto lists = [&] {
        doc = nlohmann::ordered_json::parse(read_or_empty(inst.registry()), nullptr, false);
        if (!doc.is_object() || !doc["pids"].is_array()) return false;
        for (const auto& e : doc["pids"])
            if (e.is_object() && e.value("pid", 0LL) == pid) return true;
        return false;
    };
    testing_support::eventually(lists, limit);
    return doc;
}

// The launcher's diagnostics log in the installation's private per-user folder.
// A stop.bat that writes begun.txt, runs until the test writes release.txt, then leaves its mark.
inline void held_stop(const Installation& inst) {
    inst.write("stop.bat",
               "@echo off\r\necho begun> begun.txt\r\n:wait\r\n"
               "if exist release.txt goto done\r\nping -n 2 127.0.0.1 >nul\r\n"
               "goto wait\r\n:done\r\necho stopped> stopped.txt\r\n");
}

inline std::string launcher_log(const Installation& inst) {
    return read_or_empty(inst.appdata + "\\klv\\launcher.log");
}

// Picks "退出" and waits for the launcher to end with status 0.
inline void quit(Process& p, HWND tray, std::chrono::milliseconds limit = 60s) {
    ASSERT_TRUE(choose_menu_item(tray, MENU_QUIT));
    auto status = p.wait(limit);
    ASSERT_TRUE(status) << "the launcher did not end after 退出; " << describe(tray, p.pid());
    EXPECT_EQ(*status, 0u);
}

inline bool port_open(int port) { return platform::tcp_connect_probe("127.0.0.1", port, 500ms); }

// True once the process whose id the file holds has ended (false while there is no id yet).
inline bool process_gone(const std::string& pidfile) {
    DWORD pid = pid_in(pidfile);
    if (pid == 0) return false;
    platform::win::UniqueHandle h(OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!h) return true;
    return WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0;
}

inline int lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The demo service copied into the installation as svc.exe, and the command that runs it. Paths
// are relative to the scripts' working directory, the installation folder: wine's cmd expands
// variable references again inside what %~dp0 gives (a folder named kel%OS%vara), which
// Windows' cmd does not.
inline std::string service_command(const Installation& inst, int port, double delay,
                                   const std::string& pidfile = "svc.pid", int flood_mb = 0) {
    if (!platform::exists(inst.path("svc.exe")))
        fs::copy_file(testing_support::to_path(bin("demo_service.exe")),
                      testing_support::to_path(inst.path("svc.exe")));
    return testing_support::demo_service_command(
        ".\\svc.exe", port, delay,
        " --flood " + std::to_string(flood_mb) + " --env env.txt --pidfile " + pidfile);
}

// A service in the installation on `port`, started by start.bat. Its stop script leaves a mark
// and asks the service to end, as an installation's does; `ignored`: the service never hears of
// it, so that the quit's tree kill must end it once the grace is over.
inline void install_service(const Installation& inst, int port, double delay, int flood_mb = 0,
                            bool ignored = false) {
    inst.write("start.bat", testing_support::demo_start_script(
                                service_command(inst, port, delay, "svc.pid", flood_mb)));
    inst.write("config.example.yml", testing_support::demo_config(port));
    inst.write("stop.bat", "@echo off\r\necho stopped> stopped.txt\r\n" +
                               (ignored ? std::string()
                                        : ".\\svc.exe --stop " + std::to_string(port) + "\r\n"));
}

// A launcher whose service is up and whose browser call has come.
struct ReadyLauncher {
    Installation inst;
    std::unique_ptr<Process> p;
    HWND tray = nullptr;
    explicit ReadyLauncher(int port, const std::function<void(Installation&)>& prepare = {}) {
        install_service(inst, port, 0);
        if (prepare) prepare(inst);
        platform::try_delete_file(browser_log());
        p = inst.start();
        tray = wait_tray_window(p->pid());
    }
    // True once the browser's call has come. A start-up that has logged its failure (a port
    // taken, a start script that failed) will not get there: the wait ends at once.
    bool ready() const {
        const std::string log = inst.appdata + "\\klv\\launcher.log";
        bool failed = false;
        if (tray &&
            eventually(
                [&] {
                    failed = read_or_empty(log).find(" 启动失败: ") != std::string::npos;
                    return failed || !read_or_empty(browser_log()).empty();
                },
                60s, 100ms) &&
            !failed)
            return true;
        // What the start-up got to, for whoever reads a failure.
        fprintf(stderr, "not ready; the launcher's log:\n%s\n", read_or_empty(log).c_str());
        return false;
    }
    void expect_clean_end() const {
        EXPECT_EQ(read_or_empty(inst.path("stopped.txt")), "stopped\r\n")
            << "stop.bat did not run; the launcher's log:\n"
            << read_or_empty(inst.appdata + "\\klv\\launcher.log");
        EXPECT_TRUE(eventually([&] { return process_gone(inst.path("svc.pid")); }, 10s))
            << "the service outlived the launcher";
        EXPECT_FALSE(platform::exists(inst.registry()));
    }
};

// The drawn icon's disc as wine's tray shows it.
inline bool greenish(COLORREF c) {
    return GetGValue(c) > 200 && GetRValue(c) < 60 && GetBValue(c) < 60;
}
inline bool reddish(COLORREF c) {
    return GetRValue(c) > 200 && GetGValue(c) < 60 && GetBValue(c) < 60;
}

// True once an icon in wine's tray is at least a quarter in the colour `is` tells.
template <class F>
bool wait_icon_colour(F is, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            for (HWND icon : tray_icons()) {
                auto pixels = icon_pixels(icon);
                auto n = std::count_if(pixels.begin(), pixels.end(), is);
                if (!pixels.empty() && static_cast<size_t>(n) * 4 >= pixels.size()) return true;
            }
            return false;
        },
        limit, 100ms);
}

}  // namespace e2e
