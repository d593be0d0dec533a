/*
 * Runs a batch script through cmd from its install folder. A local folder becomes the child's
 * working directory; cmd cannot work in a share, so there it starts in the system folder and pushd
 * maps the share to a drive letter.
 */
#include "launcher/batch.hpp"

#include "platform/process.hpp"

namespace launcher {

std::string batch_command_line(const std::string& script_name) {
    // /d skips AutoRun commands and /v:off keeps "!" literal.
    return "cmd /d /v:off /c .\\" + script_name;
}

// \\srv\k gives true, \\?\C:\K false, and an empty path false.
bool is_unc_path(const std::string& dir) {
    auto sep = [&](size_t i) { return i < dir.size() && (dir[i] == '\\' || dir[i] == '/'); };
    if (!sep(0) || !sep(1)) return false;
    // \\?\C:\... is a local path written the long way; \\?\UNC\... is a share.
    if (dir.size() > 2 && (dir[2] == '?' || dir[2] == '.') && sep(3))
        return dir.size() >= 7 && (dir.compare(4, 3, "UNC") == 0 || dir.compare(4, 3, "unc") == 0);
    return true;
}

BatchStart batch_start(const std::string& script_name, const std::string& base_dir) {
    if (!is_unc_path(base_dir)) return {batch_command_line(script_name), base_dir, {}};
    // pushd takes a share in its plain form only.
    std::string share = base_dir;
    // \\?\UNC\srv\k drops its first 8 characters and becomes \\srv\k.
    if (share.size() > 8 && share[2] == '?') share = "\\\\" + share.substr(8);
    // With &&, a failed pushd means the script is not run.
    return {"cmd /d /v:off /c pushd \"%KLV_INSTALL_DIR%\" && .\\" + script_name,
            platform::system_dir(),
            {{"KLV_INSTALL_DIR", share}}};
}

std::shared_ptr<platform::Child> start_batch(
    const std::string& script_name, const std::string& base_dir,
    std::vector<std::pair<std::string, std::string>> extra_env, bool own_group) {
    BatchStart batch = batch_start(script_name, base_dir);
    platform::ChildOptions options;
    options.cwd = batch.cwd;
    options.env = batch.env;
    // Appended, so the share's KLV_INSTALL_DIR stays in the list.
    options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
    options.output = platform::ChildOptions::Output::merged;
    options.own_group = own_group;
    return platform::start_child(batch.command_line, options);
}

}  // namespace launcher
