// How the installation's batch files are started: the command line, the folder, the variables.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class Child;
}

namespace launcher {

// "cmd" running a batch file of the installation folder, which is the child's working
// directory. The script is named relative to it, so that no folder name can change what the
// shell does (%OS% would be expanded, "&" would split the line), and /d keeps a user's
// Command Processor AutoRun from running before it, and /v:off a DelayedExpansion turned on in
// that key from expanding a "!" in the line.
std::string batch_command_line(const std::string& script_name);

// How a batch file of the installation `base_dir` is started. cmd refuses a UNC folder
// (\\server\share\...) as its working directory and falls back to the Windows folder, so there
// it starts in the system folder and enters the installation with pushd, which maps the share
// to a drive for the shell's run; the folder reaches it through a variable of the child's own,
// expanded once inside quotes, never through the command line.
struct BatchStart {
    std::string command_line;
    std::string cwd;
    std::vector<std::pair<std::string, std::string>> env;
};
BatchStart batch_start(const std::string& script_name, const std::string& base_dir);
bool is_unc_path(const std::string& dir);

// Starts a batch file of the installation as above, hidden, its output and errors in one pipe,
// with `extra_env` beside the variables it inherits; `own_group`: in a process group of its own,
// which a console's break can reach.
std::shared_ptr<platform::Child> start_batch(
    const std::string& script_name, const std::string& base_dir,
    std::vector<std::pair<std::string, std::string>> extra_env = {}, bool own_group = false);

}  // namespace launcher
