// Benchmarks of the real pavrino.exe under wine, side by side with a floor program: start-up to
// the tray window, readiness to the browser call, quit to process end, footprint, and the
// registry's start-up sweep. Prints a table of medians; asserts nothing.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/win/handle.hpp"
#include "registry/pid_manager.hpp"
#include "tests/demo_installation.hpp"
#include "tests/e2e/driver.hpp"
#include "tests/fs_paths.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace e2e;

namespace {

std::string bin_dir() {
    return testing_support::from_path(
        testing_support::to_path(platform::own_exe_path()).parent_path());
}
std::string bin(const std::string& n) {
    return testing_support::from_path(testing_support::to_path(bin_dir()) / n);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Install {
    std::string dir, appdata;
    explicit Install(const std::string& name) {
        static int serial = 0;
        fs::path root = fs::temp_directory_path() /
                        ("klv-bench-" + name + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                         std::to_string(serial++));
        std::error_code ec;
        fs::remove_all(root, ec);
        fs::create_directories(root / "inst");
        fs::create_directories(root / "appdata");
        dir = testing_support::from_path(root / "inst");
        appdata = testing_support::from_path(root / "appdata");
    }
    std::string path(const std::string& rel) const {
        return testing_support::from_path(testing_support::to_path(dir) / rel);
    }
    // The launcher with the demo service on `port` (started with `service_args`), an instant
    // stop.bat and the configuration that names the port.
    void lay_out_launcher(int port, double delay, const std::string& more = "") const {
        fs::copy_file(testing_support::to_path(bin("pavrino.exe")),
                      testing_support::to_path(path("pavrino.exe")));
        fs::copy_file(testing_support::to_path(bin("demo_service.exe")),
                      testing_support::to_path(path("svc.exe")));
        platform::write_file(path("start.bat"), testing_support::demo_start_script(
                                                    testing_support::demo_service_command(
                                                        "\"%~dp0svc.exe\"", port, delay, more)));
        platform::write_file(path("stop.bat"), "@echo off\r\n");
        platform::write_file(path("config.example.yml"), testing_support::demo_config(port));
    }
};

double ms_since(steady_clock::time_point t) {
    return duration<double, std::milli>(steady_clock::now() - t).count();
}

// A process's memory counters; zeros when they cannot be read.
PROCESS_MEMORY_COUNTERS memory_of(const Process& p) {
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    platform::win::UniqueHandle h(
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, p.pid()));
    if (!h || !GetProcessMemoryInfo(h.get(), &pmc, sizeof pmc)) pmc = PROCESS_MEMORY_COUNTERS{};
    return pmc;
}

size_t peak_memory(const Process& p) { return memory_of(p).PeakWorkingSetSize; }

// The commit charge, which is the private memory (wine leaves PrivateUsage at 0).
size_t private_memory(const Process& p) { return memory_of(p).PagefileUsage; }

int icons_shown() { return static_cast<int>(e2e::tray_icons().size()); }

// Time from `t0` until the tray holds `count` icons; negative when it never does.
double until_icons(int count, steady_clock::time_point t0) {
    if (!eventually([&] { return icons_shown() >= count; }, 30s, 5ms)) return -1;
    return ms_since(t0);
}

HWND window_of(DWORD pid, const wchar_t* cls) {
    for (HWND w = FindWindowW(cls, nullptr); w; w = FindWindowExW(nullptr, w, cls, nullptr)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == pid) return w;
    }
    return nullptr;
}

// The recorded browser log, emptied for a launcher about to start.
std::string fresh_browser_log() {
    std::string log = platform::get_env("KLV_BROWSER_LOG").value_or("");
    platform::try_delete_file(log);
    return log;
}

// Ends a launcher through its menu, as a user does, and waits for its icon to go.
void quit_launcher(Process& p, HWND tray, int base) {
    choose_menu_item(tray, MENU_QUIT);
    p.wait(60s);
    eventually([&] { return icons_shown() == base; }, 10s, 5ms);
}

bool port_open(int port) { return platform::tcp_connect_probe("127.0.0.1", port, 200ms); }

// The drain at the pipe's speed and the quit at the service's: a service that writes 200 MB
// before it listens opens its port only once its output has been read, through the launcher or
// through a bare reader of ours with large reads (drain_floor); then 退出 with a stop.bat that
// asks the service to end, until the port is free and until the launcher has ended, against
// the same stop.bat run hidden and waited for, then the tree ended.
void drain_and_quit_rows(int runs, int base) {
    constexpr int kMb = 200, kPort = 47896;
    std::vector<double> launcher_s, floor_s, port_free, ended, floor_free;
    for (int i = 0; i <= runs; ++i) {
        const bool counted = i > 0;
        Install l("drain");
        l.lay_out_launcher(kPort, 0, " --flood " + std::to_string(kMb));
        platform::write_file(l.path("stop.bat"),
                             "@\"%~dp0svc.exe\" --stop " + std::to_string(kPort) + "\r\n");
        auto t0 = steady_clock::now();
        Process p(l.path("pavrino.exe"), l.dir, {{"LOCALAPPDATA", l.appdata}});
        until_icons(base + 1, t0);
        HWND tray = window_of(p.pid(), L"KelvaraTrayWindow");
        eventually([] { return port_open(kPort); }, 600s, 20ms);
        const double launcher_ms = ms_since(t0);
        Sleep(3000);  // ready, its notification shown
        choose_menu_item(tray, MENU_QUIT);
        auto tq = steady_clock::now();
        eventually([] { return !port_open(kPort); }, 60s, 5ms);
        const double free_ms = ms_since(tq);
        p.wait(60s);
        const double end_ms = ms_since(tq);
        eventually([&] { return icons_shown() == base; }, 10s, 5ms);

        Install f("drain-floor");
        fs::copy_file(testing_support::to_path(bin("demo_service.exe")),
                      testing_support::to_path(f.path("svc.exe")));
        const std::string service = testing_support::demo_service_command(
            "\"" + f.path("svc.exe") + "\"", kPort, 0, " --flood " + std::to_string(kMb));
        t0 = steady_clock::now();
        platform::ChildOptions options;
        options.cwd = f.dir;
        auto floor = platform::start_child(
            platform::join_command_line(
                {bin("drain_floor.exe"), platform::shell_command_line(service)}),
            options);
        eventually([] { return port_open(kPort); }, 600s, 20ms);
        const double floor_ms = ms_since(t0);
        // The quit's floor: the same stop.bat run hidden and waited for, then the tree ended.
        platform::write_file(f.path("stop.bat"),
                             "@\"%~dp0svc.exe\" --stop " + std::to_string(kPort) + "\r\n");
        platform::ChildOptions hidden;
        hidden.cwd = f.dir;
        tq = steady_clock::now();
        platform::start_child("cmd /d /c .\\stop.bat", hidden)->wait(30s);
        floor->kill_tree();
        eventually([] { return !port_open(kPort); }, 30s, 5ms);
        const double floor_free_ms = ms_since(tq);
        if (counted) {
            launcher_s.push_back(launcher_ms / 1000);
            floor_s.push_back(floor_ms / 1000);
            port_free.push_back(free_ms);
            ended.push_back(end_ms);
            floor_free.push_back(floor_free_ms);
        }
    }
    std::printf(
        "| start to port open, service writes %d MB before it listens | %.1f s (%.0f MB/s) "
        "| %.1f s (%.0f MB/s) | %.2f |\n",
        kMb, median(launcher_s), kMb / std::max(0.001, median(launcher_s)), median(floor_s),
        kMb / std::max(0.001, median(floor_s)),
        median(launcher_s) / std::max(0.001, median(floor_s)));
    std::printf(
        "| 退出 to the port free (stop.bat asks the service to end) | %.0f ms | %.0f ms | "
        "%.2f |\n",
        median(port_free), median(floor_free),
        median(port_free) / std::max(1.0, median(floor_free)));
    std::printf("| 退出 to process end (stop.bat asks the service to end) | %.0f ms | | |\n",
                median(ended));
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    // "drain": the drain and quit rows alone.
    const bool drain_only = argc > 2 && std::string(argv[2]) == "drain";
    std::vector<double> start_l, start_f, ready, quit_l, mem_l, mem_f, priv_l, priv_f;

    // One icon stays in the tray for the whole run, as the tray of a real desktop is never empty:
    // otherwise wine hides and shows its tray window around each program, and without a window
    // manager every such change waits two seconds for the X server.
    Install k("keeper");
    fs::copy_file(testing_support::to_path(bin("tray_floor.exe")),
                  testing_support::to_path(k.path("tray_floor.exe")));
    Process keeper(k.path("tray_floor.exe"), k.dir);
    if (until_icons(1, steady_clock::now()) < 0) {
        std::fprintf(stderr, "no wine tray window: the icons cannot be observed\n");
        return 1;
    }
    const int base = icons_shown();
    if (drain_only) {
        std::printf("| measure (median of %d) | launcher | floor | ratio |\n|---|---|---|---|\n",
                    runs);
        drain_and_quit_rows(runs, base);
        PostMessageW(window_of(keeper.pid(), L"KelvaraFloorWindow"), WM_CLOSE, 0, 0);
        keeper.wait(10s);
        return 0;
    }

    // Run 0 warms wine's caches and is not counted.
    for (int i = 0; i <= runs; ++i) {
        const bool counted = i > 0;
        // Floor: window plus one icon.
        Install f("floor");
        fs::copy_file(testing_support::to_path(bin("tray_floor.exe")),
                      testing_support::to_path(f.path("tray_floor.exe")));
        auto t0 = steady_clock::now();
        Process floor(f.path("tray_floor.exe"), f.dir);
        double floor_started = until_icons(base + 1, t0);
        if (counted) start_f.push_back(floor_started);
        HWND fw = window_of(floor.pid(), L"KelvaraFloorWindow");
        Sleep(300);
        if (counted) mem_f.push_back(static_cast<double>(peak_memory(floor)));
        if (counted) priv_f.push_back(static_cast<double>(private_memory(floor)));
        PostMessageW(fw, WM_CLOSE, 0, 0);
        floor.wait(10s);
        eventually([&] { return icons_shown() == base; }, 10s, 5ms);

        // The launcher on an empty registry, with a service that opens its port after 1 s and
        // an instant stop.bat.
        Install l("launcher");
        l.lay_out_launcher(47899, 1);
        const std::string log = fresh_browser_log();
        t0 = steady_clock::now();
        Process p(l.path("pavrino.exe"), l.dir, {{"LOCALAPPDATA", l.appdata}});
        double started = until_icons(base + 1, t0);
        HWND tray = window_of(p.pid(), L"KelvaraTrayWindow");
        eventually([] { return platform::tcp_connect_probe("127.0.0.1", 47899, 200ms); }, 30s,
                   10ms);
        auto opened = steady_clock::now();
        eventually([&] { return !log.empty() && platform::exists(log); }, 30s, 10ms);
        double readiness = ms_since(opened);
        Sleep(500);
        double memory = static_cast<double>(peak_memory(p));
        double private_bytes = static_cast<double>(private_memory(p));
        if (!choose_menu_item(tray, MENU_QUIT))
            std::fprintf(stderr, "run %d: the menu did not open\n", i);
        auto tq = steady_clock::now();  // from the Enter on "退出"
        if (!p.wait(60s)) std::fprintf(stderr, "run %d: the launcher did not end\n", i);
        eventually([&] { return icons_shown() == base; }, 10s, 5ms);
        if (counted) {
            start_l.push_back(started);
            ready.push_back(readiness);
            mem_l.push_back(memory);
            priv_l.push_back(private_bytes);
            quit_l.push_back(ms_since(tq));
        }
    }

    // A service that writes 64 MB before it listens, as lines (LF) and as a progress bar (CR
    // only): start to browser call, and the launcher's private memory then.
    struct Flood {
        double ready_ms = -1, private_mb = 0;
    } flood[2];
    for (int progress = 0; progress < 2; ++progress) {
        Install l(progress ? "flood-cr" : "flood-lf");
        l.lay_out_launcher(47898, 0, progress ? " --flood 64 --progress" : " --flood 64");
        const std::string log = fresh_browser_log();
        auto t0 = steady_clock::now();
        Process p(l.path("pavrino.exe"), l.dir, {{"LOCALAPPDATA", l.appdata}});
        until_icons(base + 1, t0);
        HWND tray = window_of(p.pid(), L"KelvaraTrayWindow");
        if (eventually([&] { return !log.empty() && platform::exists(log); }, 400s, 10ms))
            flood[progress] = {ms_since(t0), private_memory(p) / 1048576.0};
        quit_launcher(p, tray, base);
    }

    // The same start with live ids in the registry: the start-up sweep asks the system about each
    // (the keeper and this program), then the launcher's private memory once ready.
    std::vector<double> priv_live;
    for (int i = 0; i < runs; ++i) {
        Install l("live");
        l.lay_out_launcher(47897, 1);
        const std::string own_appdata = platform::get_env("LOCALAPPDATA").value_or("");
        testing_support::set_env("LOCALAPPDATA", l.appdata);
        pid_manager::add_pid(keeper.pid(), "tray_floor.exe", k.dir);
        pid_manager::add_pid(static_cast<long long>(GetCurrentProcessId()), "launcher_bench.exe",
                             "C:\\");
        testing_support::set_env("LOCALAPPDATA", own_appdata);
        const std::string log = fresh_browser_log();
        auto t0 = steady_clock::now();
        Process p(l.path("pavrino.exe"), l.dir, {{"LOCALAPPDATA", l.appdata}});
        until_icons(base + 1, t0);
        HWND tray = window_of(p.pid(), L"KelvaraTrayWindow");
        eventually([&] { return !log.empty() && platform::exists(log); }, 30s, 10ms);
        Sleep(500);
        priv_live.push_back(static_cast<double>(private_memory(p)));
        quit_launcher(p, tray, base);
    }

    // Start-up to the icon with 10 and 100 live entries in the registry (idle shells, cmd.exe
    // in the system folder): the sweep asks about each before the icon.
    // And with 10 and 1,000 stale entries (ids no process has), which the sweep drops and so
    // rewrites, its lines in one write of the log.
    struct Live {
        int entries;
        bool stale;
        double start_ms;
    };
    std::vector<Live> live_starts;
    for (auto [entries, stale] : {std::pair(10, false), std::pair(100, false), std::pair(10, true),
                                  std::pair(1000, true)}) {
        std::vector<std::shared_ptr<platform::Child>> idle;
        for (int n = 0; n < entries && !stale; ++n)
            idle.push_back(platform::start_child(
                platform::shell_command_line("ping -n 900 127.0.0.1 >nul"), {}));
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            Install l((stale ? "stale-" : "live-") + std::to_string(entries));
            l.lay_out_launcher(47895, 1);
            const std::string own_appdata = platform::get_env("LOCALAPPDATA").value_or("");
            testing_support::set_env("LOCALAPPDATA", l.appdata);
            for (const auto& child : idle)
                pid_manager::add_pid(child->pid(), "cmd.exe", platform::system_dir());
            for (int n = 0; n < entries && stale; ++n)
                pid_manager::add_pid(0x3FFFF000 - 4 * n, "cmd.exe", platform::system_dir());
            testing_support::set_env("LOCALAPPDATA", own_appdata);
            fresh_browser_log();
            auto t0 = steady_clock::now();
            Process p(l.path("pavrino.exe"), l.dir, {{"LOCALAPPDATA", l.appdata}});
            times.push_back(until_icons(base + 1, t0));
            quit_launcher(p, window_of(p.pid(), L"KelvaraTrayWindow"), base);
        }
        for (const auto& child : idle) child->kill_tree();
        live_starts.push_back({entries, stale, median(times)});
    }

    // The sweep's cost per entry, with a query that answers at once (a batch that exits 1).
    std::vector<double> sweep;
    {
        Install r("registry");
        testing_support::set_env("LOCALAPPDATA", r.appdata);
        platform::write_file(r.path("wmic.bat"), "@exit /b 1\r\n");
        // Found on the PATH: the query's shell runs in the system folder.
        testing_support::set_env("PATH", r.dir + ";" + platform::get_env("PATH").value_or(""));
        for (int i = 0; i < runs; ++i) {
            for (int k = 1; k <= 20; ++k) pid_manager::add_pid(100000 + k, "cmd.exe", "C:\\x");
            auto t0 = steady_clock::now();
            pid_manager::cleanup_dead_pids_on_startup();
            sweep.push_back(ms_since(t0) / 20);
        }
    }

    auto size_of = [](const std::string& p) {
        std::error_code ec;
        return static_cast<double>(fs::file_size(testing_support::to_path(p), ec));
    };
    std::printf("| measure (median of %d) | launcher | floor | ratio |\n|---|---|---|---|\n", runs);
    std::printf("| start-up to the tray icon added | %.0f ms | %.0f ms | %.2f |\n", median(start_l),
                median(start_f), median(start_l) / std::max(1.0, median(start_f)));
    for (const Live& live : live_starts)
        std::printf(
            "| start-up to the tray icon added, %d %s entries | %.0f ms | %.0f ms | %.2f |\n",
            live.entries, live.stale ? "stale" : "live", live.start_ms, median(start_f),
            live.start_ms / std::max(1.0, median(start_f)));
    std::printf("| port open to browser call | %.0f ms | | |\n", median(ready));
    std::printf("| 退出 to process end (instant stop.bat) | %.0f ms | | |\n", median(quit_l));
    std::printf("| peak working set | %.1f MB | %.1f MB | %.2f |\n", median(mem_l) / 1e6,
                median(mem_f) / 1e6, median(mem_l) / std::max(1.0, median(mem_f)));
    std::printf("| private memory once ready | %.1f MiB | %.1f MiB | +%.1f MiB |\n",
                median(priv_l) / 1048576, median(priv_f) / 1048576,
                (median(priv_l) - median(priv_f)) / 1048576);
    std::printf(
        "| private memory once ready, two live ids in the registry | %.1f MiB | | %+.1f MiB |\n",
        median(priv_live) / 1048576, (median(priv_live) - median(priv_l)) / 1048576);
    std::printf("| start to ready, service writes 64 MB of lines (LF) | %.1f s | | |\n",
                flood[0].ready_ms / 1000);
    std::printf(
        "| start to ready, service writes 64 MB of progress (CR only) | %.1f s | | %.2f |\n",
        flood[1].ready_ms / 1000, flood[1].ready_ms / std::max(1.0, flood[0].ready_ms));
    std::printf("| private memory once ready, after 64 MB LF / CR only | %.1f MiB | %.1f MiB | |\n",
                flood[0].private_mb, flood[1].private_mb);
    std::printf("| exe size (release build, not stripped) | %.0f KB | %.0f KB | |\n",
                size_of(bin("pavrino.exe")) / 1024, size_of(bin("tray_floor.exe")) / 1024);
    std::printf("| start-up sweep per entry (query answers at once) | %.1f ms | | |\n",
                median(sweep));
    drain_and_quit_rows(runs, base);
    PostMessageW(window_of(keeper.pid(), L"KelvaraFloorWindow"), WM_CLOSE, 0, 0);
    keeper.wait(10s);
    return 0;
}
