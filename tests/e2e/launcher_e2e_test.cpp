// The real pavrino.exe under wine, in a temporary installation folder, observed from outside.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "launcher/entry.hpp"
#include "launcher/guards.hpp"
#include "platform/environment.hpp"
#include "platform/text.hpp"
#include "registry/pid_manager.hpp"
#include "tests/e2e/installation.hpp"
#include "tests/fs_paths.hpp"

using namespace e2e;
using namespace testing_support;

TEST(LauncherEndToEnd, RefusesANonAsciiWorkingDirectory) {
    Installation inst;
    // The name is two characters of three UTF-8 bytes each. It is passed to start as the working
    // directory, so the refusal must come from that folder and not from where the exe lies.
    std::string cwd = inst.root() + "\\\xE5\xB7\xA5\xE5\x85\xB7";  // 工具
    fs::create_directories(testing_support::to_path(cwd));
    auto p = inst.start({}, cwd);
    Dialog box = wait_dialog(p->pid(), "错误");
    ASSERT_TRUE(box);
    // The 17 lines as the user reads them, written out rather than taken from the code.
    const char* lines[] = {"路径兼容性检查失败",
                           "",
                           "",
                           "",
                           "问题原因：",
                           "• 检测到路径包含非英文字符（可能包括中文、日文、韩文等）",
                           "• MySQL 配置文件在 Windows 系统下对非英文字符路径存在编码兼容性问题",
                           "• 可能导致配置文件读取失败，数据库无法正常启动",
                           "",
                           "解决方案：",
                           "请将整个程序文件夹移动到纯英文路径下，例如：",
                           "• C:\\Kelvara\\",
                           "• D:\\Programs\\Kelvara\\",
                           "• C:\\Apps\\Kelvara\\",
                           "• D:\\Tools\\Kelvara\\",
                           "",
                           "移动后重新运行程序即可。"};
    std::string expected;
    for (size_t i = 0; i < std::size(lines); ++i) {
        if (i) expected += '\n';
        // Entry 2 of the list is an empty placeholder, because the folder is known only at run
        // time. The 17 entries are joined by 16 line feeds with none at the end, so a stray final
        // line break in the box would fail the comparison.
        expected += i == 2 ? "当前路径：" + cwd : std::string(lines[i]);
    }
    EXPECT_EQ(box.text, expected);
    box.press_ok();
    EXPECT_EQ(p->wait(20s), 1u);
    // The refusal has to come before the launcher creates its data folder, so a refused start
    // leaves nothing behind there.
    EXPECT_FALSE(platform::exists(inst.appdata + "\\klv"));
}

TEST(LauncherEndToEnd, SecondLauncherIsTurnedAwayAndTheFirstGoesOn) {
    // Two separate installation folders: the guard must hold across installations, not just for a
    // second start of the same one.
    Installation first("one"), second("two");
    auto a = first.start();
    // The second launcher is started only after the first shows its tray window. Started together,
    // either could win the guard and the roles in this test would be open.
    HWND tray = wait_tray_window(a->pid());
    ASSERT_TRUE(tray);
    auto b = second.start();
    Dialog box = wait_dialog(b->pid(), "Kelvara - 重复启动");
    ASSERT_TRUE(box);
    EXPECT_EQ(box.text,
              "Kelvara已在运行中，请查看系统托盘图标。\n\n如需重启，请先通过托盘图标退出。");
    box.press_ok();
    // A duplicate start ends with 0, unlike the refusals and start failures in these tests, which
    // end with 1.
    EXPECT_EQ(b->wait(20s), 0u);
    EXPECT_FALSE(platform::exists(second.registry())) << "the second launcher touched no registry";
    EXPECT_TRUE(a->running());
    EXPECT_TRUE(IsWindow(tray));
    quit(*a, tray);
}

TEST(LauncherEndToEnd, RegistryFolderThatCannotBeCreatedEndsInTheFailureDialog) {
    Installation inst;
    std::string blocked = inst.root() + "\\blocked";
    // A directory cannot be created where a file of the same name exists, so this fails the same
    // way whatever rights the test runs with.
    touch(blocked + "\\klv");  // a file where the registry folder must go
    auto p = inst.start({{"LOCALAPPDATA", blocked}});
    Dialog box = wait_dialog(p->pid(), "错误");
    ASSERT_TRUE(box);
    // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
    // with". The reason that follows the heading is left open, as it depends on the system's
    // error.
    EXPECT_EQ(box.text.rfind("启动失败:\n", 0), 0u) << box.text;
    const std::string version_line = std::string("\npavrino.exe ") + launcher::VERSION;
    // Compares the end of the text. For version 1.0.0 the expected tail is 18 bytes; a box text of
    // 10 bytes makes min give 10, so substr starts at 0 and the comparison fails, where a plain
    // subtraction would wrap around and make substr throw.
    EXPECT_EQ(box.text.substr(box.text.size() - std::min(box.text.size(), version_line.size())),
              version_line);
    EXPECT_FALSE(platform::exists(inst.path("launcher_error.log")))
        << "the log comes after the dialog";
    box.press_ok();
    EXPECT_EQ(p->wait(20s), 1u);
    std::string log = read_or_empty(inst.path("launcher_error.log"));
    std::string crlf;
    // The box text has bare line feeds and the log file has Windows line ends, so each line feed
    // is expanded before the two are compared byte for byte.
    for (char c : box.text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(log, crlf);
}

// What Explorer's properties page and Task Manager show: the version the program reports itself,
// a description in the users' language, an icon for every scale, a manifest.
TEST(LauncherEndToEnd, BothProgramsCarryTheirResources) {
    struct Program {
        const char* file;
        const char* description;
    };
    for (Program program : {Program{"pavrino.exe", "Kelvara 托盘启动器"},
                            Program{"pid_report.exe", "Kelvara 进程记录报告"}}) {
        SCOPED_TRACE(program.file);
        std::wstring exe = platform::widen(bin(program.file));
        DWORD ignored = 0;
        // A size of 0 means the file has no version resource. That ends the test here, since the
        // queries below all read from the buffer of this size.
        DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
        ASSERT_GT(size, 0u);
        std::vector<char> data(size);
        ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, data.data()));
        auto text = [&](const wchar_t* name) {
            void* value = nullptr;
            UINT len = 0;
            // The block name is a language and a code page in hex: 0804 is Simplified Chinese and
            // 04b0 is 1200, Unicode. Strings stored under another language are not found by this
            // key.
            std::wstring key = std::wstring(L"\\StringFileInfo\\080404b0\\") + name;
            // A missing string becomes an empty one, so it shows up as a failed comparison and no
            // null pointer is read. The value points into data, and narrow turns it into a string
            // while that buffer is alive.
            if (!VerQueryValueW(data.data(), key.c_str(), &value, &len) || len == 0)
                return std::string();
            return platform::narrow(static_cast<const wchar_t*>(value));
        };
        EXPECT_EQ(text(L"FileVersion"), launcher::VERSION);
        EXPECT_EQ(text(L"ProductVersion"), launcher::VERSION);
        EXPECT_EQ(text(L"OriginalFilename"), program.file);
        EXPECT_EQ(text(L"FileDescription"), program.description);
        EXPECT_FALSE(text(L"LegalCopyright").empty());
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT len = 0;
        ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
        // The fixed block holds the version as binary words, apart from the strings checked above,
        // so the two can drift. For 1.0.0 the high half of MS is 1, its low half 0 and the high
        // half of LS 0; the fourth number, the low half of LS, is not compared.
        std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS));
        EXPECT_EQ(numbers, launcher::VERSION);

        // Mapped as data, the exe is not run and its imports are not resolved; its resources can
        // still be looked up.
        HMODULE module = LoadLibraryExW(exe.c_str(), nullptr,
                                        LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_TRUE(module);
        // Looks up the resource with id 1, the id under which Windows expects a program's
        // manifest; the icon group must have the same id. The bytes are copied into a string, and
        // a missing resource gives an empty one, which the checks below reject.
        auto resource = [&](LPCWSTR type) {
            HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), type);
            if (!found) return std::string();
            const char* bytes = static_cast<const char*>(LockResource(LoadResource(module, found)));
            return std::string(bytes, SizeofResource(module, found));
        };
        EXPECT_NE(resource(RT_MANIFEST).find("level=\"asInvoker\""), std::string::npos);
        // The icon group: 16 to 64 pixels for 100 % to 400 % and 256 (as PNG) for large views.
        std::string group = resource(RT_GROUP_ICON);
        ASSERT_GE(group.size(), 6u);
        std::set<int> sizes;
        // The group is a 6-byte header followed by 14-byte entries, and the condition admits only
        // whole entries. Eight sizes make 6 + 8 * 14 = 118 bytes.
        for (size_t at = 6; at + 14 <= group.size(); at += 14) {
            // The width is a single byte, so 256 does not fit and is stored as 0. The cast to
            // unsigned keeps a width of 128 or more from turning negative.
            int width = static_cast<unsigned char>(group[at]);
            sizes.insert(width == 0 ? 256 : width);
            WORD id = 0;
            // Bytes 12 and 13 of an entry hold the id of the image resource. They are copied out,
            // so the character buffer is not read through a WORD pointer.
            std::memcpy(&id, group.data() + at + 12, sizeof id);
            HRSRC image = FindResourceW(module, MAKEINTRESOURCEW(id), RT_ICON);
            ASSERT_TRUE(image);
            const char* bytes = static_cast<const char*>(LockResource(LoadResource(module, image)));
            if (width == 0) {
                // A PNG file begins with a non-ASCII byte followed by the letters PNG, hence the
                // offset of 1.
                EXPECT_EQ(std::string(bytes + 1, 3), "PNG");
            }
        }
        // The sets must be equal, so an additional size fails as a missing one does. Two images of
        // the same size count once.
        EXPECT_EQ(sizes, (std::set<int>{16, 20, 24, 32, 40, 48, 64, 256}));
        FreeLibrary(module);
    }
}

TEST(LauncherEndToEnd, QuitRunsStopScriptCleansUpAndFreesTheGuard) {
    Installation inst;
    // A stop script that fails still lets the quit go on; the diagnostics log says how it ended.
    inst.write("stop.bat", "@echo off\r\necho stopped> \"%~dp0stopped.txt\"\r\nexit /b 3\r\n");
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    // The registry file is polled for, as the tray window does not promise that it has been
    // written already.
    ASSERT_TRUE(eventually([&] { return platform::exists(inst.registry()); }, 10s));
    EXPECT_NE(read_text(inst.registry()).find("\"pavrino.exe\""), std::string::npos);
    quit(*p, tray);
    // Exact text: echo writes no space before the redirection sign and ends the line with CR LF.
    EXPECT_EQ(read_or_empty(inst.path("stopped.txt")), "stopped\r\n");
    EXPECT_FALSE(platform::exists(inst.registry()));
    std::string log = read_or_empty(inst.appdata + "\\klv\\launcher.log");
    // Each piece is searched on its own, so their order in the log is not checked. The status 3 is
    // the exit code of the script above, which shows that the real code is logged.
    for (const char* line : {"启动: pavrino.exe 1.0.0，目录 ", "退出: 停止服务",
                             "stop.bat 结束，状态 3", "退出: 已从 PID 文件移除"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

    // The guard is free at once: a new launcher starts without the duplicate box.
    auto again = inst.start();
    HWND tray2 = wait_tray_window(again->pid());
    ASSERT_TRUE(tray2);
    // Checked after the tray window is there. The short limit matters because a check for
    // something that must not appear uses up its whole waiting time when it passes.
    EXPECT_FALSE(wait_dialog(again->pid(), "Kelvara - 重复启动", 500ms));
    quit(*again, tray2);
}

TEST(LauncherEndToEnd, OpenBrowserHandsTheAddressToTheBrowser) {
    ASSERT_FALSE(browser_log().empty()) << "run through CTest: it provides the recording xdg-open";
    // The recording is shared between tests. An address left by an earlier one would satisfy the
    // wait below before the menu item had any effect.
    platform::try_delete_file(browser_log());
    Installation inst;
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    ASSERT_TRUE(choose_menu_item(tray, MENU_OPEN_BROWSER));
    EXPECT_TRUE(eventually([&] { return !read_or_empty(browser_log()).empty(); }, 20s));
    std::string log = read_or_empty(browser_log());
    // No configuration is written here, so the address carries the default port 9003. There is no
    // start script either, so the recording stems from the menu item and not from a service that
    // became ready.
    EXPECT_EQ(log.rfind("http://localhost:9003", 0), 0u) << log;
    quit(*p, tray);
}

TEST(LauncherEndToEnd, ShowLogsOpensTheLogsFolderElseTheInstallation) {
    // The folder gets a known name because its file window is recognised by the title.
    Installation inst("site");
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    ASSERT_TRUE(choose_menu_item(tray, MENU_SHOW_LOGS));
    HWND folder = wait_window_titled("site", 20s);
    EXPECT_TRUE(folder) << "no file window for the installation folder";
    if (folder) PostMessageW(folder, WM_CLOSE, 0, 0);
    // Waits for the window to be gone before the second half. With no window found, IsWindow is
    // false for null and the wait ends at once.
    EXPECT_TRUE(eventually([&] { return !IsWindow(folder); }, 10s));

    // Created while the launcher runs: the choice between the two folders must be made when the
    // menu item is picked, not at start-up.
    fs::create_directories(testing_support::to_path(inst.path("logs")));
    ASSERT_TRUE(choose_menu_item(tray, MENU_SHOW_LOGS));
    HWND logs = wait_window_titled("logs", 20s);
    EXPECT_TRUE(logs) << "no file window for the logs folder";
    if (logs) PostMessageW(logs, WM_CLOSE, 0, 0);
    EXPECT_TRUE(eventually([&] { return !IsWindow(logs); }, 10s));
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
    // The script runs in a process of its own and may still be working after the launcher has
    // ended, so its file is polled for.
    EXPECT_TRUE(
        eventually([&] { return platform::exists(inst.path("scripts\\tools\\started.txt")); }, 30s))
        << "wscript did not run the fallback script";
    EXPECT_FALSE(platform::exists(inst.registry())) << "no TrayLauncher was built";
}

TEST(LauncherWithoutDisplay, NoFallbackEndsWithStatusOne) {
    if (!without_display()) GTEST_SKIP() << "runs under tests/e2e/without-display";
    Installation inst;
    auto p = inst.start();
    // The missing-dependency box cannot be shown without a display and returns at once.
    EXPECT_EQ(p->wait(30s), 1u);
    // This ending differs from a failed start, which also returns 1 but leaves this log behind.
    EXPECT_FALSE(platform::exists(inst.path("launcher_error.log")));
}

TEST(ServiceEndToEnd, StartsTheServiceOpensTheBrowserOnceAndKillsTheTreeOnQuit) {
    platform::try_delete_file(browser_log());
    Installation inst;
    const int port = 47831;
    install_service(inst, port, 3);
    // The mark is set for the launcher alone. Finding it in the service's environment below proves
    // that the launcher passes its own variables on.
    auto p = inst.start({{"KLV_E2E_MARK", "from-the-launcher"}});
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);

    ASSERT_TRUE(eventually([&] { return port_open(port); }, 60s, 100ms));
    // Taken up to one poll of 100 ms after the port really opened, so the measured gap can be
    // shorter than the true one: a browser opened at 2000 ms may be measured at 1900 ms. The lower
    // bound of 1500 ms leaves room for that.
    auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return !read_or_empty(browser_log()).empty(); }, 30s, 100ms));
    auto browsed = std::chrono::steady_clock::now();
    EXPECT_GE(browsed - opened, 1500ms) << "the browser comes about 2 seconds after the port opens";
    EXPECT_LE(browsed - opened, 10s);
    EXPECT_EQ(read_or_empty(browser_log()).rfind("http://localhost:" + std::to_string(port), 0),
              0u);

    std::string env = read_or_empty(inst.path("env.txt"));
    // The line feeds on both sides make this a match of a whole line, so neither a longer name nor
    // a value such as 10 passes.
    EXPECT_NE(env.find("\nTRAY_MODE=1\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nKLV_E2E_MARK=from-the-launcher\n"), std::string::npos);

    // Read before the quit, which removes the file. The parsed entries are kept because the log
    // check at the end needs the shell's process id.
    auto entries = pid_manager::json::parse(read_text(inst.registry()))["pids"];
    // The launcher enters itself first and then the shell that runs start.bat, so the order of the
    // entries is checked along with their number. The second entry is that shell, not the service
    // program.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["name"], "pavrino.exe");
    EXPECT_EQ(entries[0]["pid"], p->pid());
    EXPECT_EQ(entries[1]["name"], "cmd.exe");
    EXPECT_EQ(entries[1]["cwd"], inst.dir);

    quit(*p, tray);
    // Counted after the quit, so that a second opening at a later point of the run would be seen
    // too.
    EXPECT_EQ(lines(read_or_empty(browser_log())), 1) << "the browser is opened once";
    EXPECT_EQ(read_or_empty(inst.path("stopped.txt")), "stopped\r\n");
    EXPECT_TRUE(eventually([&] { return !port_open(port); }, 10s));
    EXPECT_TRUE(eventually([&] { return process_gone(inst.path("svc.pid")); }, 10s))
        << "a process of the service survived the quit";
    EXPECT_FALSE(platform::exists(inst.registry()));
    // The diagnostics log has the service's id and how long the port took.
    std::string log = read_or_empty(inst.appdata + "\\klv\\launcher.log");
    EXPECT_NE(log.find("服务已启动: 进程 " + entries[1]["pid"].dump()), std::string::npos) << log;
    EXPECT_NE(log.find("服务就绪: 端口 " + std::to_string(port) + "，等待 "), std::string::npos)
        << log;
    // The status number is left out of the match, since taskkill's result depends on what is still
    // running by then.
    EXPECT_NE(log.find("taskkill 结束，状态 "), std::string::npos) << log;
}

TEST(ServiceEndToEnd, MissingStartScriptSpawnsAndRegistersNothing) {
    Installation inst;
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    // The start-up has ended once the icon shows the error colour.
    ASSERT_TRUE(wait_icon_colour(reddish, 20s)) << "the start-up did not fail";
    // Read only after the failure shows. Earlier, a single entry would prove nothing, as the
    // shell's entry could still follow.
    auto entries = pid_manager::json::parse(read_text(inst.registry()))["pids"];
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["name"], "pavrino.exe");
    quit(*p, tray);
}

TEST(ServiceEndToEnd, QuitDuringTheWaitEndsEverything) {
    Installation inst;
    const int port = 47832;
    install_service(inst, port, 120);
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    // The pid file shows that a service process exists although the launcher is still waiting for
    // its port. Without this wait the quit could come before the service was started, and the
    // checks below would pass with nothing to end.
    ASSERT_TRUE(eventually([&] { return platform::exists(inst.path("svc.pid")); }, 30s));
    quit(*p, tray);
    EXPECT_TRUE(eventually([&] { return process_gone(inst.path("svc.pid")); }, 10s));
    EXPECT_FALSE(platform::exists(inst.registry()));
}

// Folder names Windows allows but a command line does not survive: a variable reference that cmd
// would expand, and & ( ) ^ @ ! with a space, which split or change a line.
struct ShellCharacterFolder {
    // Becomes the end of the test's name, where GoogleTest accepts only letters, digits and
    // underscores; the folder itself could not serve.
    const char* name;
    const char* folder;
    int port;
};
// GoogleTest finds this by argument lookup and prints the name; without it a failure would show
// the raw bytes of the struct.
void PrintTo(const ShellCharacterFolder& c, std::ostream* os) { *os << c.name; }
// On Windows, OS is normally Windows_NT, so cmd would turn the first folder into
// kelWindows_NTvara, which does not exist.
const ShellCharacterFolder kShellCharacterFolders[] = {
    {"AVariableReference", "kel%OS%vara", 47833},
    {"EveryCharacterThatSplitsALine", "a b&c (x)^@y!%OS%!", 47834},
};
class FoldersWithShellCharacters : public ::testing::TestWithParam<ShellCharacterFolder> {};
TEST_P(FoldersWithShellCharacters, RunAFloodingServiceForAnotherHost) {
    const ShellCharacterFolder& c = GetParam();
    platform::try_delete_file(browser_log());
    Installation inst(c.folder);
    install_service(inst, c.port, 0, 3);
    // The host carries a port of its own, 8080, that differs from the port setting. The launcher
    // must wait on c.port and yet open the host as written, without adding c.port to it.
    inst.write("config.example.yml",
               "server:\n  host: kelvara.example:8080\n  port: " + std::to_string(c.port) + "\n");
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    // Probed on 127.0.0.1 whatever the host; opened as configured.
    ASSERT_TRUE(eventually([&] { return !read_or_empty(browser_log()).empty(); }, 90s, 100ms))
        << "the service did not become ready";
    EXPECT_EQ(read_or_empty(browser_log()).rfind("http://kelvara.example:8080", 0), 0u);
    quit(*p, tray);
    // The start and the stop script are launched separately, so the folder name has to survive
    // both command lines.
    EXPECT_EQ(read_or_empty(inst.path("stopped.txt")), "stopped\r\n") << "stop.bat did not run";
    EXPECT_TRUE(eventually([&] { return process_gone(inst.path("svc.pid")); }, 10s));
    EXPECT_FALSE(platform::exists(inst.registry()));
}
INSTANTIATE_TEST_SUITE_P(ServiceEndToEnd, FoldersWithShellCharacters,
                         ::testing::ValuesIn(kShellCharacterFolders),
                         [](const auto& info) { return std::string(info.param.name); });
