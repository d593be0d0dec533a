// The identity check: parsing the query's output, and the query run through the real shell.
#include "registry/identity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/environment.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "registry/pid_manager.hpp"
#include "tests/test_support.hpp"

using namespace pid_manager;
using namespace testing_support;

namespace {

// A real executable file for the query's output to name, in a folder "Svc" of a temp tree.
struct ExeTree {
    TempDir dir{"klv-exe"};
    std::string folder = dir / "Svc";
    std::string exe = folder + native_sep() + "run.exe";
    ExeTree() { touch(exe); }
};

}  // namespace

TEST(ParseQueryOutput, TableOfOutputs) {
    ExeTree t;
    struct Case {
        const char* what;
        std::string output;  // {exe} stands for the real file's path
        bool found;
    };
    const Case cases[] = {
        {"CR LF line ends", "Node,ExecutablePath\r\nHOST,{exe}\r\n", true},
        {"lone CR line ends", "Node,ExecutablePath\rHOST,{exe}\r", true},
        {"LF line ends and surrounding space", "\n\n  Node,ExecutablePath\nHOST , {exe} \n\n",
         true},
        {"ideographic space trimmed (GBK A1A1)",
         "\xA1\xA1Node,ExecutablePath\r\nHOST,{exe}\xA1\xA1", true},
        {"undecodable byte dropped", "Node,ExecutablePath\r\nHO\xFFST,{exe}\r\n", true},
        {"first field ending in .exe wins", "Node,ExecutablePath\r\nHOST,{exe},other.exe\r\n",
         true},
        {"no comma: the whole line is the path", "ExecutablePath\r\n{exe}\r\n", true},
        {"only one line", "Node,ExecutablePath\r\n", false},
        {"header then an empty line", "Node,ExecutablePath\r\n\r\nHOST,{exe}\r\n", false},
        {"CR CR LF makes an empty second line", "Node,ExecutablePath\r\r\nHOST,{exe}\r\r\n", false},
        {"upper-case .EXE after a comma is no path", "Node,ExecutablePath\r\nHOST,{EXE}\r\n",
         false},
        {"a path that is not there", "Node,ExecutablePath\r\nHOST,{exe}.missing.exe\r\n", false},
        {"a folder is not a regular file", "ExecutablePath\r\n{folder}\r\n", false},
        {"empty output", "", false},
    };
    std::string upper = t.exe.substr(0, t.exe.size() - 4) + ".EXE";
    touch(upper);
    for (const auto& c : cases) {
        std::string out =
            replace_all(replace_all(replace_all(c.output, "{exe}", t.exe), "{EXE}", upper),
                        "{folder}", t.folder);
        auto info = parse_query_output(out);
        ASSERT_EQ(info.has_value(), c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(info->exe, t.exe) << c.what;
            EXPECT_EQ(info->name, "run.exe") << c.what;
            EXPECT_EQ(info->cwd, t.folder) << c.what;
        }
    }
}

// A NUL in the reported path (found by fuzzing): the file check would look only at what comes
// before it, so such a path names nothing.
TEST(ParseQueryOutput, APathWithANulNamesNothing) {
    ExeTree t;
    EXPECT_FALSE(parse_query_output("Node,ExecutablePath\r\n" + t.exe + std::string(1, '\0') +
                                    native_sep() + "\r\n"));
    EXPECT_TRUE(parse_query_output("Node,ExecutablePath\r\n" + t.exe + "\r\n"));
}

TEST(ParseQueryOutput, GbkPathIsDecoded) {
    TempDir dir("klv-gbk");
    std::string folder = dir / "\xE6\xB5\x8B\xE8\xAF\x95";  // 测试 in UTF-8
    touch(folder + native_sep() + "app.exe");
    std::string gbk_folder = dir.path() + native_sep() + "\xB2\xE2\xCA\xD4";  // 测试 in GBK
    auto info = parse_query_output("Node,ExecutablePath\r\nPC," + gbk_folder + native_sep() +
                                   "app.exe\r\n");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->cwd, folder);
    EXPECT_EQ(info->name, "app.exe");
}

#ifdef _WIN32
TEST(ParseQueryOutput, FolderOfAFileAtADriveRootKeepsTheBackslash) {
    std::string drive = TempDir().path().substr(0, 2);
    std::string exe = drive + "\\klv-root-probe.exe";
    touch(exe);
    auto info = parse_query_output("Node,ExecutablePath\r\nPC," + exe + "\r\n");
    platform::try_delete_file(exe);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->cwd, drive + "\\");
    EXPECT_EQ(info->name, "klv-root-probe.exe");
}
#endif

TEST(ProcessQuery, RunsTheExactQueryThroughTheShell) {
    QueryToolFirst tool_first;
    ExeTree t;
    FakeWmic wmic;
    wmic.reply("Node,ExecutablePath\r\nHOST," + t.exe + "\r\n");
    const long long own = platform::own_pid();
    auto info = get_process_info(own);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->exe, t.exe);
    EXPECT_EQ(wmic.calls(), 1);
    EXPECT_EQ(wmic.last_args(),
              "process where ProcessId=" + std::to_string(own) + " get ExecutablePath /format:csv");
#ifdef _WIN32
    EXPECT_EQ(platform::system_tool("wmic"), platform::system_dir() + "\\wbem\\wmic.exe");
#endif
}

TEST(ProcessQuery, FailuresGiveNothing) {
    QueryToolFirst tool_first;
    ExeTree t;
    FakeWmic wmic;
    LiveProcesses live(1);
    // An answer the query gives with a failure status is not taken (on Windows the system is
    // asked instead, and it names the real program).
    wmic.reply("Node,ExecutablePath\r\nHOST," + t.exe + "\r\n", 1);
    auto failed = get_process_info(live[0]);
    EXPECT_TRUE(!failed || failed->exe != t.exe);
    EXPECT_EQ(wmic.calls(), 1);

    // No process has the id: the system says so, and no query runs at all.
    EXPECT_FALSE(get_process_info(kNoSuchPid));
    EXPECT_FALSE(is_process_running(kNoSuchPid));
    EXPECT_EQ(wmic.calls(), 1);

    // Past the limit the shell is ended together with the query tool it started, and its late
    // answer is never taken. (Under load wine can take the whole limit to start the tool, and
    // then it has not even been called.)
    wmic.reply("Node,ExecutablePath\r\nHOST," + t.exe + "\r\n", 0, 6000);
    auto late = get_process_info(live[0], std::chrono::milliseconds(2000));
    EXPECT_TRUE(!late || late->exe != t.exe);
    EXPECT_LE(wmic.calls(), 1);
    ASSERT_TRUE(wmic.none_running(std::chrono::seconds(10)));
    EXPECT_FALSE(wmic.woke()) << "the query tool outlived its limit";
}

TEST(ProcessQuery, InvalidIdsRunNoQuery) {
    FakeWmic wmic;
    for (const json& pid : {json(0), json(-5), json(nullptr), json(false), json(-0.5)}) {
        EXPECT_FALSE(get_process_info(pid)) << pid;
        EXPECT_FALSE(is_process_running(pid, "x", "y")) << pid;
    }
    EXPECT_EQ(wmic.calls(), 0);
    EXPECT_THROW(is_process_running("12"), std::invalid_argument);
    EXPECT_EQ(wmic.calls(), 0);
}

// Letters beyond ASCII compare without case too, as the system compares folder names: the
// query reports C:\测试 Δir (in GBK, as cmd writes it), the registry holds c:\测试 δIR.
TEST(IsProcessRunning, FoldersCompareWithoutCaseBeyondAscii) {
    QueryToolFirst tool_first;
    TempDir dir("klv-run");
    touch(dir / "测试 Δir" + native_sep() + "Svc.exe");
    FakeWmic wmic;
    wmic.reply("Node,ExecutablePath\r\nHOST," + dir.path() + native_sep() +
               "\xB2\xE2\xCA\xD4 \xA6\xA4ir" + native_sep() + "Svc.exe\r\n");
    const long long own = platform::own_pid();
    EXPECT_TRUE(is_process_running(own, "SVC.exe", dir / "测试 δIR"));
    EXPECT_TRUE(is_process_running(own, nullptr, dir / "测试 ΔIR"));
    EXPECT_FALSE(is_process_running(own, nullptr, dir / "测试 εir"));
}

TEST(IsProcessRunning, NameAndFolderTests) {
    QueryToolFirst tool_first;
    TempDir dir("klv-run");
    std::string exe = dir / "App" + native_sep() + "bin" + native_sep() + "Svc.exe";
    touch(exe);
    FakeWmic wmic;
    wmic.reply("Node,ExecutablePath\r\nHOST," + exe + "\r\n");
    const long long own = platform::own_pid();

    auto upper_slashed = [](std::string s) {
        for (char& c : s) {
            if (c == '/') c = '\\';
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return s;
    };
    const std::string root = dir.path();
    struct Case {
        json name, cwd;
        bool alive;
    };
    const Case cases[] = {
        {nullptr, nullptr, true},
        {"", "", true},
        {"svc.exe", nullptr, true},
        {"SVC.EXE", nullptr, true},
        {"svc", nullptr, true},
        {"cmd.exe", nullptr, false},
        {nullptr, root + native_sep() + "App", true},
        {nullptr, upper_slashed(root + "/App"), true},
        {nullptr, root + native_sep() + "Ap", true},  // a prefix, no separator boundary
        {nullptr, root + native_sep() + "Other", false},
        // Only at the start: the folder's tail is another place (/opt/k is not /home/u/opt/k).
        {nullptr, native_sep() + "App" + native_sep() + "bin", false},
        {"svc.exe", root, true},
        {0, false, true},        // falsy values switch the tests off
        {"cmd.exe", 42, false},  // the name test fails before the folder is looked at
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_process_running(own, c.name, c.cwd), c.alive) << c.name << " " << c.cwd;
    EXPECT_THROW(is_process_running(own, 5), std::invalid_argument);
    EXPECT_THROW(is_process_running(own, "svc", json::array({1})), std::invalid_argument);

    // A process that cannot be identified is never checked further.
    wmic.reply("", 1);
    EXPECT_FALSE(is_process_running(kNoSuchPid, 5, 6));
}

// When the query gives no process information (no wmic, broken WMI, a wmic whose CR CR LF line
// ends put the data on the third line), the system is asked directly; on POSIX nothing is.
TEST(ProcessQuery, WithoutAnAnswerTheSystemIsAsked) {
    QueryToolFirst tool_first;
    FakeWmic wmic;
    const std::string own = platform::own_exe_path();
    const std::string no_answers[] = {"", "Node,ExecutablePath\r\r\nHOST," + own + "\r\r\n"};
    for (const std::string& failing : no_answers) {
        wmic.reply(failing, failing.empty() ? 1 : 0);
        auto info = get_process_info(platform::own_pid());
        EXPECT_EQ(wmic.calls(), 1) << "the query still runs first";
#ifdef _WIN32
        ASSERT_TRUE(info) << failing;
        EXPECT_EQ(info->exe, own);
        EXPECT_TRUE(is_process_running(platform::own_pid(), info->name, info->cwd));
#else
        EXPECT_FALSE(info) << failing;
#endif
        EXPECT_FALSE(get_process_info(kNoSuchPid));
    }
    // The query's answer wins when it has one.
    ExeTree t;
    wmic.reply("Node,ExecutablePath\r\nHOST," + t.exe + "\r\n");
    EXPECT_EQ(get_process_info(platform::own_pid())->exe, t.exe);
}

// The system is asked first: for a process it names the tool is never run (on POSIX, where
// the system tells nothing, the tool still answers).
TEST(ProcessQuery, TheSystemIsAskedBeforeTheTool) {
    ExeTree t;
    FakeWmic wmic;
    wmic.reply("Node,ExecutablePath\r\nHOST," + t.exe + "\r\n");
    auto info = get_process_info(platform::own_pid());
    ASSERT_TRUE(info);
#ifdef _WIN32
    EXPECT_EQ(info->exe, platform::own_exe_path());
    EXPECT_EQ(wmic.calls(), 0) << "a shell ran for a process the system names";
#else
    EXPECT_EQ(info->exe, t.exe);
    EXPECT_EQ(wmic.calls(), 1);
#endif
}

#ifdef _WIN32
// A wmic in the caller's folder or on the PATH is never run: the query names the system's own
// by its full path, and its shell starts in the system folder.
TEST(ProcessQuery, AWmicInTheCurrentFolderOrOnThePathIsNeverRun) {
    QueryToolFirst tool_first;
    ExeTree t;
    FakeWmic on_path;
    on_path.reply("Node,ExecutablePath\r\nHOST," + t.exe + "\r\n");
    TempDir here("klv-planted");
    std::filesystem::copy_file(testing_support::to_path(bin_dir() + "\\fake_wmic.exe"),
                               testing_support::to_path(here / "wmic.exe"));
    TempDir path_dir("klv-path");
    write_text(path_dir / "wmic.bat",
               "@echo off\r\necho ran> \"" + (path_dir / "ran.txt") + "\"\r\n");
    ScopedEnv path("PATH", path_dir.path() + ";" + platform::get_env("PATH").value_or(""));
    std::string old = platform::working_dir();
    testing_support::set_working_dir(here.path());
    auto info = get_process_info(platform::own_pid());
    testing_support::set_working_dir(old);
    EXPECT_FALSE(platform::exists(here / "wmic.log")) << "the planted wmic ran";
    EXPECT_FALSE(platform::exists(path_dir / "ran.txt")) << "the wmic.bat on the PATH ran";
    EXPECT_EQ(on_path.calls(), 1);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->exe, t.exe);
}
#endif

#ifdef _WIN32
// cmd writes GBK to a pipe only under a Chinese locale; CTest runs this once with one.
TEST(ProcessQuery, GbkOutputOfABatchUnderAChineseLocale) {
    QueryToolFirst tool_first;
    if (platform::get_env("KLV_CHINESE_LOCALE").value_or("") != "1")
        GTEST_SKIP() << "needs wine under LC_ALL=zh_CN.UTF-8";
    TempDir dir("klv-gbk");
    std::string folder = dir / "\xE6\xB5\x8B\xE8\xAF\x95";  // 测试
    touch(folder + "\\svc.exe");
    FakeWmic wmic;  // runs the batch file through cmd in its place
    std::string gbk_path = dir.path() + "\\\xB2\xE2\xCA\xD4\\svc.exe";
    write_text(wmic.dir() + "\\wmic.bat",
               "@echo off\r\necho Node,ExecutablePath\r\necho PC," + gbk_path + "\r\n");
    auto info = get_process_info(platform::own_pid());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->cwd, folder);
}
#endif
