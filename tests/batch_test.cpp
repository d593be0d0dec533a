// How the scripts are started: the shell's command lines, run for real.
#include "tests/launcher_fixture.hpp"

// The shell never runs a user's Command Processor AutoRun first (/d) nor expands "!" by a
// DelayedExpansion the user turned on (/v:off), and the scripts are named
// relative to their working directory, the installation folder, so no folder name reaches cmd.
// Wine's cmd ignores AutoRun, so the command lines themselves are what can be checked.
TEST(CommandLines, ShellsSkipAutoRunAndScriptsAreRelative) {
    EXPECT_EQ(batch_command_line("start.bat"), "cmd /d /v:off /c .\\start.bat");
    EXPECT_EQ(batch_command_line("stop.bat"), "cmd /d /v:off /c .\\stop.bat");
    // A share cannot be cmd's working directory: the script is reached through pushd, and the
    // folder through a variable of the child's.
    struct Case {
        const char* dir;
        bool unc;
        const char* share;
    };
    const Case cases[] = {
        {"C:\\Kelvara", false, ""},
        {"\\\\?\\C:\\Kelvara", false, ""},
        {"\\\\server\\share\\Kelvara", true, "\\\\server\\share\\Kelvara"},
        {"//server/share/Kelvara", true, "//server/share/Kelvara"},
        {"\\\\?\\UNC\\server\\share\\a b&c", true, "\\\\server\\share\\a b&c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        EXPECT_EQ(is_unc_path(c.dir), c.unc);
        BatchStart b = batch_start("stop.bat", c.dir);
        if (!c.unc) {
            EXPECT_EQ(b.command_line, "cmd /d /v:off /c .\\stop.bat");
            EXPECT_EQ(b.cwd, c.dir);
            EXPECT_TRUE(b.env.empty());
            continue;
        }
        EXPECT_EQ(b.command_line, "cmd /d /v:off /c pushd \"%KLV_INSTALL_DIR%\" && .\\stop.bat");
        EXPECT_EQ(b.cwd, platform::system_dir());
        EXPECT_EQ(b.env,
                  (std::vector<std::pair<std::string, std::string>>{{"KLV_INSTALL_DIR", c.share}}));
    }
    EXPECT_EQ(platform::shell_command_line(
                  "wmic process where ProcessId=4 get ExecutablePath /format:csv"),
              "cmd /d /v:off /c \"wmic process where ProcessId=4 get ExecutablePath /format:csv\"");
}

// The pushd form run for real, on a folder whose name the shell would otherwise split or
// expand: the script runs, in its folder. (Wine reaches no share, so a local folder stands in.)
TEST(CommandLines, TheShareFormRunsTheScriptInItsFolder) {
    TempDir root{"klv-share"};
    const std::string dir = root / "a b&c (x)^@!";
    write_text(dir + "\\stop.bat", "@echo off\r\necho here> here.txt\r\n");
    BatchStart b = batch_start("stop.bat", "\\\\server\\share\\Kelvara");
    platform::ChildOptions options;
    options.cwd = b.cwd;
    options.env = {{"KLV_INSTALL_DIR", dir}};
    auto child = platform::start_child(b.command_line, options);
    ASSERT_TRUE(child->wait(std::chrono::seconds(30)));
    EXPECT_EQ(child->exit_code(), 0);
    EXPECT_EQ(read_text(dir + "\\here.txt"), "here\r\n");
}
