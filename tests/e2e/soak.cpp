// A soak of the real pavrino.exe, beside the benchmarks and not part of the test command
// (scripts/soak): cycles of start, ready and 退出, and hard kills at random instants of the
// launcher's life, each followed by a normal start and quit. After each it reports every
// process of the installation, registry entry and temporary file left behind, and fails when
// there is one. KLV_SOAK_CYCLES and KLV_SOAK_KILLS set how many (20 each by default).
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <random>
#include <thread>

#include "tests/e2e/installation.hpp"

using namespace e2e;
using namespace testing_support;

namespace {

int setting(const char* name, int fallback) {
    const auto value = platform::get_env(name);
    return value && !value->empty() ? std::atoi(value->c_str()) : fallback;
}

// What a run left behind: processes running from the installation (its service) and shells
// working for it (a stop.bat's), registry entries, temporary files of the registry.
std::vector<std::string> leftovers(const Installation& inst) {
    std::vector<std::string> left;
    platform::win::UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
        const std::string name = platform::narrow(e.szExeFile);
        if (name == "svc.exe" || name == "pavrino.exe")
            left.push_back("process " + name + " " + std::to_string(e.th32ProcessID));
    }
    const std::string registry = read_or_empty(inst.registry());
    if (!registry.empty() && registry.find("\"pid\"") != std::string::npos)
        left.push_back("registry entries: " + registry);
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(to_path(inst.appdata + "\\klv"), ec))
        if (f.path().extension() == ".tmp") left.push_back("file " + from_path(f.path()));
    return left;
}

// A start that must become ready and quit cleanly.
void start_ready_quit(const Installation& inst, const char* what) {
    platform::try_delete_file(browser_log());
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid(), 60s);
    ASSERT_TRUE(tray) << what << ": no tray";
    ASSERT_TRUE(eventually([&] { return !read_or_empty(browser_log()).empty(); }, 60s, 100ms))
        << what << ": not ready\n"
        << launcher_log(inst);
    quit(*p, tray);
    EXPECT_TRUE(eventually([&] { return process_gone(inst.path("svc.pid")); }, 15s)) << what;
}

void expect_nothing_left(const Installation& inst, const std::string& what) {
    std::vector<std::string> left;
    eventually([&] { return (left = leftovers(inst)).empty(); }, 15s, 200ms);
    for (const std::string& line : left) std::printf("%s: left %s\n", what.c_str(), line.c_str());
    EXPECT_TRUE(left.empty()) << what;
}

}  // namespace

TEST(Soak, StartsQuitsAndHardKills) {
    const int cycles = setting("KLV_SOAK_CYCLES", 20), kills = setting("KLV_SOAK_KILLS", 20);
    Installation inst;
    install_service(inst, 47940, 1);
    std::mt19937 random(std::random_device{}());
    for (int i = 1; i <= cycles; ++i) {
        start_ready_quit(inst, "cycle");
        expect_nothing_left(inst, "cycle " + std::to_string(i));
    }
    for (int i = 1; i <= kills; ++i) {
        // Anywhere from the start to a while after ready, 退出 chosen in half of them.
        const auto after = std::chrono::milliseconds(random() % 5000);
        const bool quitting = random() % 2 == 0;
        auto p = inst.start();
        HWND tray = wait_tray_window(p->pid(), 60s);
        if (quitting && tray && after > 3s) choose_menu_item(tray, MENU_QUIT);
        std::this_thread::sleep_for(after % 3000ms);
        p->kill();
        const std::string what = "kill " + std::to_string(i) + " at " +
                                 std::to_string(after.count()) + " ms" +
                                 (quitting ? " (退出 chosen)" : "");
        std::printf("%s\n", what.c_str());
        EXPECT_TRUE(eventually([&] { return process_gone(inst.path("svc.pid")); }, 15s) ||
                    pid_in(inst.path("svc.pid")) == 0)
            << what;
        // The next start sweeps what the killed one recorded; it must be ready as usual.
        platform::try_delete_file(inst.path("svc.pid"));
        start_ready_quit(inst, what.c_str());
        expect_nothing_left(inst, what);
    }
    std::printf("soak: %d cycles and %d hard kills\n", cycles, kills);
}
