// The real pavrino.exe with services and files as users have them: a service that listens on
// ::1 only or starts its server outside the job, a stop script that waits for input, a flood of
// Chinese output, a configuration saved in GBK or too big to read at once, and an installation
// folder whose name Windows shortens.
#include "launcher/entry.hpp"
#include "tests/e2e/installation.hpp"
#include "tests/fs_paths.hpp"

using namespace e2e;
using namespace testing_support;

namespace {

// A service started from the test itself, ended with the test.
struct Squatter {
    std::shared_ptr<platform::Child> child;
    Squatter(const Installation& inst, int port, const std::string& bind) {
        platform::ChildOptions options;
        options.cwd = inst.dir;
        child = platform::start_child(
            platform::shell_command_line(service_command(inst, port, 0, "squatter.pid") +
                                         " --bind " + bind),
            options);
    }
    ~Squatter() { child->kill_tree(); }
};

bool valid_utf8(const std::string& text) { return platform::first_non_utf8_line(text) == 0; }

// A folder under its exact name (a trailing space or dot kept), with its files removed the same
// way at the end: the ordinary calls would reach the folder of the shortened name instead.
struct ExactDir {
    std::string path;
    bool made;
    explicit ExactDir(std::string p)
        : path(std::move(p)), made(CreateDirectoryW(exact(path).c_str(), nullptr) != 0) {}
    ~ExactDir() {
        if (!made) return;
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW(exact(path + "\\*").c_str(), &found);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                DeleteFileW(exact(path + "\\" + platform::narrow(found.cFileName)).c_str());
            } while (FindNextFileW(find, &found));
            FindClose(find);
        }
        RemoveDirectoryW(exact(path).c_str());
    }
    static std::wstring exact(const std::string& p) { return platform::widen("\\\\?\\" + p); }
};

}  // namespace

// Runtimes that bind "localhost" to ::1 alone, servers on every address, and the classic
// 127.0.0.1: each is ready where the browser is sent, and the browser gets the address as
// configured, a path or a hash route included.
struct Loopback {
    const char* name;
    const char* bind;
    int port;
    const char* host;  // the configuration's server.host; nullptr: none
};
void PrintTo(const Loopback& c, std::ostream* os) { *os << c.name; }
const Loopback kLoopbacks[] = {
    {"Ipv6Only", "::1", 47881, nullptr},
    {"Ipv6OnlyConfigured", "::1", 47882, "[::1]:47882"},
    {"EveryAddress", "0.0.0.0", 47883, nullptr},
    // Served under a path or a hash route: the browser gets it whole.
    {"Ipv4UnderAHashRoute", "127.0.0.1", 47907, "127.0.0.1:47907/#/login"},
    {"Ipv6UnderAPath", "::1", 47908, "localhost:47908/app/"},
};
class AServiceOnEitherLoopback : public ::testing::TestWithParam<Loopback> {};
TEST_P(AServiceOnEitherLoopback, IsReady) {
    const Loopback& c = GetParam();
    ReadyLauncher r(c.port, [&](Installation& inst) {
        inst.write("start.bat", "@echo off\r\n" + service_command(inst, c.port, 0) + " --bind " +
                                    c.bind + "\r\n");
        if (c.host)
            inst.write("config.example.yml", "server:\n  port: " + std::to_string(c.port) +
                                                 "\n  host: \"" + c.host + "\"\n");
    });
    ASSERT_TRUE(r.ready());
    const std::string url =
        c.host ? std::string("http://") + c.host : "http://localhost:" + std::to_string(c.port);
    EXPECT_EQ(read_or_empty(browser_log()).rfind(url, 0), 0u) << read_or_empty(browser_log());
    quit(*r.p, r.tray);
    r.expect_clean_end();
}
INSTANTIATE_TEST_SUITE_P(RealServices, AServiceOnEitherLoopback, ::testing::ValuesIn(kLoopbacks),
                         [](const auto& info) { return std::string(info.param.name); });

// A port that another program holds on ::1 alone is taken: no service is started.
TEST(RealServices, APortTakenOnTheIpv6LoopbackOnlyIsTaken) {
    const int port = 47864;
    Installation inst;
    install_service(inst, port, 0);
    inst.write("start.bat", "@echo off\r\necho ran> ran.txt\r\n");
    Squatter squatter(inst, port, "::1");
    ASSERT_TRUE(eventually([&] { return platform::tcp_connect_probe("::1", port, 200ms); }, 20s));
    ASSERT_FALSE(port_open(port)) << "the squatter should hold ::1 alone";
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    // Wine's table names no owner, so the message is the plain one.
    const std::string told =
        "通知: 启动失败: 端口 47864 已被占用，可能是其他程序或上次没有停止的服务。";
    EXPECT_TRUE(eventually([&] { return launcher_log(inst).find(told) != std::string::npos; }, 20s))
        << launcher_log(inst);
    EXPECT_TRUE(wait_icon_colour(reddish, 10s));
    quit(*p, tray);
    EXPECT_FALSE(platform::exists(inst.path("ran.txt"))) << "a second service was started";
}

// A server that the service started outside the job (as runtimes do) ends with the quit, and
// its port with it.
TEST(RealServices, AServerStartedOutsideTheJobEndsWithTheQuit) {
    const int port = 47865;
    ReadyLauncher r(port, [&](Installation& inst) {
        inst.write("start.bat", "@echo off\r\n" + service_command(inst, port, 0) +
                                    " --server-outside-job server.pid\r\n");
    });
    ASSERT_TRUE(r.ready());
    ASSERT_NE(pid_in(r.inst.path("server.pid")), 0u);
    EXPECT_NE(pid_in(r.inst.path("server.pid")), pid_in(r.inst.path("svc.pid")));
    quit(*r.p, r.tray);
    r.expect_clean_end();
    EXPECT_TRUE(eventually([&] { return process_gone(r.inst.path("server.pid")); }, 10s))
        << "the server outside the job outlived the quit";
    EXPECT_TRUE(eventually([&] { return !port_open(port); }, 10s));
}

// A stop script that asks for input (pause, set /p) goes on at once; one killed with the
// launcher in its middle takes what it started with it.
TEST(RealServices, AStopScriptThatWaitsForInputHoldsNothingUp) {
    {
        ReadyLauncher r(47866);
        r.inst.write("stop.bat",
                     "@echo off\r\npause\r\nset /p answer=Stop? \r\necho stopped> stopped.txt\r\n");
        ASSERT_TRUE(r.ready());
        auto picked = std::chrono::steady_clock::now();
        quit(*r.p, r.tray);
        EXPECT_LT(std::chrono::steady_clock::now() - picked, 20s) << "the pause held the quit";
        r.expect_clean_end();
    }
    Installation inst;
    install_service(inst, 47867, 0);
    inst.write("stop.bat",
               "@echo off\r\nstart \"\" /b " + service_command(inst, 47868, 600, "helper.pid") +
                   "\r\necho begun> begun.txt\r\npause\r\nping -n 60 127.0.0.1 >nul\r\n");
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    ASSERT_TRUE(choose_menu_item(tray, MENU_QUIT));
    ASSERT_TRUE(eventually([&] { return platform::exists(inst.path("begun.txt")); }, 20s));
    ASSERT_TRUE(eventually([&] { return pid_in(inst.path("helper.pid")) != 0; }, 10s));
    p->kill();
    EXPECT_TRUE(eventually([&] { return process_gone(inst.path("helper.pid")); }, 10s))
        << "what the stop script started outlived the launcher";
    EXPECT_TRUE(eventually([&] { return children_of(p->pid()).empty(); }, 10s))
        << "the stop script's shell outlived the launcher";
}

// A service that floods Chinese text: the output file rolls over at a line end, both files
// read as UTF-8, and the run's output begins with a line of its own.
TEST(RealServices, ChineseOutputIsCutAtALineEndAndTheRunIsMarked) {
    const int port = 47869;
    ReadyLauncher r(port, [&](Installation& inst) {
        fs::create_directories(testing_support::to_path(inst.path("logs")));
        inst.write("start.bat", "@echo off\r\n" + service_command(inst, port, 0, "svc.pid", 1) +
                                    " --chinese\r\n");
    });
    ASSERT_TRUE(r.ready());
    const std::string previous = r.inst.path("logs\\service_output.log.1");
    const std::string current = r.inst.path("logs\\service_output.log");
    ASSERT_TRUE(eventually(
        [&] { return read_or_empty(current).find("listening") != std::string::npos; }, 20s));
    const std::string old_text = read_or_empty(previous), new_text = read_or_empty(current);
    EXPECT_TRUE(has_shape(old_text.substr(0, old_text.find("\r\n")),
                          "---- ####-##-## ##:##:## pavrino " + std::string(launcher::VERSION) +
                              ": start.bat started ----"))
        << old_text.substr(0, 80);
    EXPECT_TRUE(valid_utf8(old_text)) << "the previous file ends inside a character";
    EXPECT_TRUE(valid_utf8(new_text)) << "the new file begins inside a character";
    ASSERT_GE(old_text.size(), 2u);
    EXPECT_EQ(old_text.substr(old_text.size() - 2), "\r\n") << "cut inside a line";
    // The new file opens with which run it continues, then the cut line.
    const size_t heading_end = new_text.find("\r\n");
    ASSERT_NE(heading_end, std::string::npos);
    EXPECT_TRUE(has_shape(new_text.substr(0, heading_end),
                          "---- ####-##-## ##:##:## pavrino " + std::string(launcher::VERSION) +
                              ": continues the run started ####-##-## ##:##:## ----"))
        << new_text.substr(0, 120);
    EXPECT_EQ(new_text.compare(heading_end + 2, 15, "服务日志："), 0) << new_text.substr(0, 160);
    quit(*r.p, r.tray);
}

// A configuration saved by Notepad as ANSI (GBK): the user is told at start, with the file,
// the line and where the whole reason is, and the defaults are used.
TEST(RealServices, AConfigurationInGbkIsTold) {
    Installation inst;
    inst.write("config_prod.yml",
               "# Kelvara\nserver:\n  port: 47870\n\n# \xB7\xFE\xCE\xF1\xC6\xF7\n");  // 服务器
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    const std::string told =
        "通知: 配置文件无法使用: config_prod.yml：文件不是 UTF-8 编码（第 5 "
        "行）：请用记事本“另存为”，编码选“UTF-8”\\n已改用默认设置"
        "（端口 9003）。\\n详细原因见：";
    EXPECT_TRUE(eventually([&] { return launcher_log(inst).find(told) != std::string::npos; }, 20s))
        << launcher_log(inst);
    quit(*p, tray);
}

// A quit during the read of a large configuration ends the read, and the launcher ends soon.
TEST(RealServices, AQuitDuringASlowConfigurationReadEndsInTime) {
    Installation inst;
    install_service(inst, 47884, 0);
    std::string big = "server:\n  port: 47884\n";
    for (int i = 0; big.size() < (3800u << 10); ++i)
        big += "k" + std::to_string(i) + ": {a: [1, 2, 3], b: text " + std::to_string(i) + "}\n";
    inst.write("config_prod.yml", big);
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    auto picked = std::chrono::steady_clock::now();
    quit(*p, tray);
    const auto took = std::chrono::steady_clock::now() - picked;
    const std::string log = launcher_log(inst);
    if (log.find("配置: 读取因退出而停止") == std::string::npos)
        GTEST_SKIP() << "the read ended before the quit came";
    EXPECT_LT(took, 8s) << "the quit waited for the read";
    EXPECT_FALSE(platform::exists(inst.path("svc.pid"))) << "a service was started";
}

// An installation folder whose name ends in a space (or a dot) beside a folder of the name
// without it: Windows would run the other folder's scripts. It is refused by name, and no
// script of either folder runs.
TEST(RealServices, AFolderNameEndingInASpaceOrADotRunsNoScript) {
    for (const char* name : {"k ", "a."}) {
        SCOPED_TRACE(std::string("\"") + name + "\"");
        TempDir root("klv-e2e-name");
        const std::string dir = root / name;
        std::string decoy = dir;
        decoy.pop_back();
        ExactDir exact(dir);
        if (!exact.made) {
            std::fprintf(stderr, "wine does not create \"%s\"; skipped\n", name);
            continue;
        }
        fs::create_directories(testing_support::to_path(decoy));
        fs::create_directories(testing_support::to_path(root / "appdata"));
        ASSERT_TRUE(CopyFileW(platform::widen(bin("pavrino.exe")).c_str(),
                              platform::widen("\\\\?\\" + dir + "\\pavrino.exe").c_str(), FALSE));
        for (const std::string& folder : {dir + "\\", decoy + "\\"}) {
            for (const char* script : {"start.bat", "stop.bat"}) {
                const std::string text =
                    "@echo off\r\necho ran> ran-" + std::string(script) + ".txt\r\n";
                platform::win::UniqueHandle h(
                    CreateFileW(platform::widen("\\\\?\\" + folder + script).c_str(), GENERIC_WRITE,
                                0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
                DWORD written = 0;
                WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
            }
        }
        // Wine drops a trailing dot from every folder of a path, a space only from the last:
        // there the exe is reached the long way, as it is by the user's shell.
        std::unique_ptr<Process> started;
        for (const std::string& exe : {dir + "\\pavrino.exe", "\\\\?\\" + dir + "\\pavrino.exe"}) {
            try {
                started = std::make_unique<Process>(
                    exe, root.path(),
                    std::map<std::string, std::string>{{"LOCALAPPDATA", root / "appdata"}});
                break;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
            }
        }
        if (!started) {
            std::fprintf(stderr, "wine cannot start a program in \"%s\"; skipped\n", name);
            continue;
        }
        Process& p = *started;
        Dialog box = wait_dialog(p.pid(), "错误");
        ASSERT_TRUE(box) << "no refusal";
        EXPECT_EQ(box.text.rfind("安装文件夹的名称无法使用\n", 0), 0u) << box.text;
        EXPECT_NE(box.text.find(std::string("文件夹“") + name + "”"), std::string::npos)
            << box.text;
        box.press_ok();
        EXPECT_EQ(p.wait(20s), 1u);
        for (const std::string& folder : {dir, decoy})
            for (const char* mark : {"\\ran-start.bat.txt", "\\ran-stop.bat.txt"})
                EXPECT_EQ(GetFileAttributesW(platform::widen("\\\\?\\" + folder + mark).c_str()),
                          INVALID_FILE_ATTRIBUTES)
                    << folder << mark << " ran";
    }
}

// The samples the release gives integrators, as they are, with the demo service standing in for
// theirs, one that takes 3 s to save its data once asked to end: ready at the configured
// address, asked to end by the sample stop.bat on 退出, and given the time to finish saving.
// Once for a service program of its own, once for a runtime that runs a script of the
// installation.
TEST(RealServices, TheReleaseSamplesRunAServiceUnderTheLauncher) {
    struct Sample {
        const char* start;
        const char* stop;
        const char* service;  // where the demo service stands in
    };
    for (const Sample& sample :
         {Sample{"start.bat", "stop.bat", "service\\kelvara-server.exe"},
          Sample{"start-runtime.bat", "stop-runtime.bat", "runtime\\node.exe"}}) {
        SCOPED_TRACE(sample.start);
        platform::try_delete_file(browser_log());
        Installation inst;
        // Copied as an integrator who moves the service off the default port would: 9003 is the
        // demo's and a user's, not this test's.
        auto copy = [&](const std::string& from, const std::string& to) {
            std::string text = read_text(bin("samples\\" + from));
            ASSERT_NE(text.find("9003"), std::string::npos) << from;
            for (std::size_t at; (at = text.find("9003")) != std::string::npos;)
                text.replace(at, 4, "47922");
            write_text(inst.path(to), text);
        };
        copy(sample.start, "start.bat");
        {
            std::string start = read_text(inst.path("start.bat"));
            const size_t at = start.find("--port 47922");
            ASSERT_NE(at, std::string::npos) << start;
            start.insert(at + 12, " --saves 3 saves.txt");
            write_text(inst.path("start.bat"), start);
        }
        copy(sample.stop, "stop.bat");
        copy("config.example.yml", "config.example.yml");
        fs::create_directories(
            testing_support::to_path(inst.path(platform::parent_dir(sample.service))));
        fs::create_directories(testing_support::to_path(inst.path("logs")));  // shipped with it
        fs::copy_file(testing_support::to_path(bin("demo_service.exe")),
                      testing_support::to_path(inst.path(sample.service)));
        auto p = inst.start();
        HWND tray = wait_tray_window(p->pid());
        ASSERT_TRUE(tray);
        ASSERT_TRUE(eventually([&] { return !read_or_empty(browser_log()).empty(); }, 60s, 100ms))
            << launcher_log(inst);
        EXPECT_EQ(read_or_empty(browser_log()).rfind("http://localhost:47922", 0), 0u)
            << read_or_empty(browser_log());
        EXPECT_NE(read_or_empty(inst.path("logs\\service_output.log")).find("listening"),
                  std::string::npos);
        quit(*p, tray);
        EXPECT_NE(launcher_log(inst).find("stop.bat 结束，状态 0"), std::string::npos)
            << launcher_log(inst);
        EXPECT_EQ(read_or_empty(inst.path("saves.txt")), "quit requested\nsaved\n")
            << launcher_log(inst);
        EXPECT_TRUE(eventually([&] { return !port_open(47922); }, 10s));
    }
}

// A service that stop.bat asks to end is given the time to finish: one that takes 5 s to save
// its data saves it all, and the quit ends as soon as it has; one that never hears of the quit is
// ended by force once the 10 s of grace are over, and the quit still ends.
struct AskedToEnd {
    const char* name;
    bool hears;  // stop.bat reaches it
    int port;
    const char* told;  // the launcher's line
};
void PrintTo(const AskedToEnd& c, std::ostream* os) { *os << c.name; }
const AskedToEnd kAskedToEnd[] = {
    {"AServiceThatSavesFinishes", true, 47837, "服务已自行结束，用时 "},
    {"AServiceThatNeverEndsIsEndedAfterTheGrace", false, 47838, "内未结束（"}};
class TheQuitsGrace : public ::testing::TestWithParam<AskedToEnd> {};
TEST_P(TheQuitsGrace, LetsTheServiceFinish) {
    const AskedToEnd& c = GetParam();
    ReadyLauncher r(c.port, [&](Installation& inst) {
        install_service(inst, c.port, 0, 0, !c.hears);
        inst.write("start.bat",
                   demo_start_script(service_command(inst, c.port, 0) + " --saves 5 saves.txt"));
    });
    ASSERT_TRUE(r.ready());
    quit(*r.p, r.tray);
    const std::string log = launcher_log(r.inst);
    EXPECT_NE(log.find(c.told), std::string::npos) << log;
    if (c.hears) {
        EXPECT_EQ(read_or_empty(r.inst.path("saves.txt")), "quit requested\nsaved\n");
    } else {
        EXPECT_EQ(read_or_empty(r.inst.path("saves.txt")), "");
    }
    r.expect_clean_end();
    EXPECT_FALSE(port_open(c.port));
}
INSTANTIATE_TEST_SUITE_P(RealServices, TheQuitsGrace, ::testing::ValuesIn(kAskedToEnd),
                         [](const auto& info) { return std::string(info.param.name); });
