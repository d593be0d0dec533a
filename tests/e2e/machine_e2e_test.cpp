// The real pavrino.exe on the Windows machines users have: no working wmic, programs planted in
// the installation folder, a launcher started from elsewhere with its own environment.
#include <cstddef>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "registry/pid_manager.hpp"
#include "tests/e2e/installation.hpp"
#include "tests/fs_paths.hpp"

using namespace e2e;
using namespace testing_support;
using pid_manager::json;

// Wine's wmic cannot answer the query, as on a Windows without wmic: the report program, run
// from another folder, still recognises the running launcher and keeps its entry.
TEST(MachineEndToEnd, ReportWithoutAWorkingWmicKeepsTheLaunchersEntry) {
    Installation inst;
    const int port = 47861;
    install_service(inst, port, 0);
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    ASSERT_TRUE(eventually([&] { return port_open(port); }, 60s, 100ms));
    ScopedEnv appdata("LOCALAPPDATA", inst.appdata);
    auto r = platform::run_shell_captured("\"" + bin("pid_report.exe") + "\"", 60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_NE(r->out.find("  PID: " + std::to_string(p->pid()) +
                          ", 名称: pavrino.exe, 目录: " + inst.dir),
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
    install_service(inst, port, 0);
    for (const char* planted : {"cmd.exe", "taskkill.exe", "wscript.exe"})
        fs::copy_file(testing_support::to_path(bin("fake_wmic.exe")),
                      testing_support::to_path(inst.path(planted)));
    platform::try_delete_file(browser_log());
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    ASSERT_TRUE(eventually([&] { return !read_or_empty(browser_log()).empty(); }, 60s, 100ms))
        << "the service did not start; what a planted program recorded:\n"
        << read_or_empty(inst.path("wmic.log")) << "\nthe launcher's log:\n"
        << read_or_empty(inst.appdata + "\\klv\\launcher.log") << "\nthe service's output:\n"
        << read_or_empty(inst.path("logs\\service_output.log"));
    quit(*p, tray);
    EXPECT_EQ(read_or_empty(inst.path("stopped.txt")), "stopped\r\n");
    EXPECT_TRUE(eventually([&] { return process_gone(inst.path("svc.pid")); }, 10s));
    EXPECT_FALSE(platform::exists(inst.path("wmic.log")))
        << "a planted program ran: " << read_or_empty(inst.path("wmic.log"));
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
    platform::try_delete_file(browser_log());
    auto p = inst.start({{"tray_mode", "7"}}, elsewhere.path());
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    ASSERT_TRUE(eventually([&] { return !read_or_empty(browser_log()).empty(); }, 30s, 100ms))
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

// Both programs tell the loader to take the DLLs they import from the system folder only (the
// load configuration's DependentLoadFlags). Wine 8 ignores the flag, so the file is read.
TEST(MachineEndToEnd, ProgramsImportLibrariesFromTheSystemFolderOnly) {
    for (const char* name : {"pavrino.exe", "pid_report.exe"}) {
        SCOPED_TRACE(name);
        const std::string image = read_text(bin(name));
        auto at = [&](size_t offset, auto* value) {
            ASSERT_LE(offset + sizeof *value, image.size());
            std::memcpy(value, image.data() + offset, sizeof *value);
        };
        IMAGE_DOS_HEADER dos{};
        at(0, &dos);
        IMAGE_NT_HEADERS64 nt{};
        at(static_cast<size_t>(dos.e_lfanew), &nt);
        const IMAGE_DATA_DIRECTORY dir =
            nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
        ASSERT_NE(dir.VirtualAddress, 0u) << "no load configuration";
        // The directory's place in the file, through the section that holds it.
        size_t sections = static_cast<size_t>(dos.e_lfanew) +
                          offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                          nt.FileHeader.SizeOfOptionalHeader;
        size_t offset = 0;
        for (int i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
            IMAGE_SECTION_HEADER s{};
            at(sections + i * sizeof s, &s);
            if (dir.VirtualAddress >= s.VirtualAddress &&
                dir.VirtualAddress < s.VirtualAddress + s.Misc.VirtualSize)
                offset = dir.VirtualAddress - s.VirtualAddress + s.PointerToRawData;
        }
        ASSERT_NE(offset, 0u);
        IMAGE_LOAD_CONFIG_DIRECTORY64 config{};
        at(offset, &config);
        EXPECT_GE(config.Size, offsetof(IMAGE_LOAD_CONFIG_DIRECTORY64, Reserved1) + 2);
        EXPECT_EQ(config.Reserved1, LOAD_LIBRARY_SEARCH_SYSTEM32);  // DependentLoadFlags
    }
}

// Another program that made the guard first, with a DACL that lets nobody open it, cannot
// defeat it: the launcher counts that as a launcher that already runs.
TEST(MachineEndToEnd, AGuardSquattedWithAnEmptyDaclTurnsTheLauncherAway) {
    SECURITY_DESCRIPTOR sd{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ACL acl{};
    ASSERT_TRUE(InitializeAcl(&acl, sizeof acl, ACL_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, &acl, FALSE));
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    platform::win::UniqueHandle squat(
        CreateMutexW(&sa, FALSE, L"Local\\Kelvara_Launcher_Mutex_v2"));
    ASSERT_TRUE(squat);
    Installation inst;
    auto p = inst.start();
    Dialog box = wait_dialog(p->pid(), "Kelvara - 重复启动");
    ASSERT_TRUE(box) << "the launcher ran without its guard";
    box.press_ok();
    EXPECT_EQ(p->wait(20s), 0u);
    EXPECT_FALSE(platform::exists(inst.registry()));
}
