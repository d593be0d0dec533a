// Whether a recorded id still runs the recorded executable: ask the system's process query
// for the executable path behind the id and compare its name and folder.
#include "registry/identity.hpp"

#include <stdexcept>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "registry/pid_manager.hpp"
#include "registry/seams.hpp"
#include "registry/values.hpp"

namespace pid_manager {

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(sep, start);
        parts.push_back(s.substr(start, pos - start));
        if (pos == std::string::npos) return parts;
        start = pos + 1;
    }
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Splits a path the Windows way: both separators count, a drive's root keeps its backslash.
ProcessInfo split_path(const std::string& path) {
    size_t drive = (path.size() >= 2 && path[1] == ':') ? 2 : 0;
    size_t last = path.find_last_of("\\/");
    if (last == std::string::npos || last < drive) {
        return {path.substr(drive), path, path.substr(0, drive)};
    }
    std::string head = path.substr(drive, last + 1 - drive);
    size_t keep = head.find_last_not_of("\\/");
    if (keep != std::string::npos) head.resize(keep + 1);
    return {path.substr(last + 1), path, path.substr(0, drive) + head};
}

std::string normalise_folder(const std::string& folder) {
    std::string s = platform::lower_for_compare(folder);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

std::string query_command(long long pid) {
    // By its full path: a search of PATH would also look in folders any user can write to
    // (Windows 11 24H2 has no wmic, so every PATH folder is searched).
    return platform::join_command_line({platform::system_tool("wmic")}) +
           " process where ProcessId=" + std::to_string(pid) + " get ExecutablePath /format:csv";
}

}  // namespace

std::optional<ProcessInfo> parse_query_output(std::string_view gbk_bytes) {
    std::string text = platform::gbk_to_utf8(gbk_bytes);
    std::string unified;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            unified += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            unified += text[i];
        }
    }
    auto lines = split(platform::trim_unicode_space(unified), '\n');
    if (lines.size() < 2) return std::nullopt;
    std::string data = platform::trim_unicode_space(lines[1]);

    std::string path;
    if (data.find(',') != std::string::npos) {
        for (const auto& field : split(data, ',')) {
            std::string f = platform::trim_unicode_space(field);
            if (ends_with(f, ".exe")) {
                path = f;
                break;
            }
        }
    } else {
        path = data;
    }
    if (path.empty() || !platform::is_regular_file(path)) return std::nullopt;
    return split_path(path);
}

namespace {

// The executable path asked of the system itself, the record built as from the query's answer.
std::optional<ProcessInfo> asked_directly(long long pid) {
    auto exe = platform::process_image_path(pid);
    if (!exe || exe->empty() || !platform::is_regular_file(*exe)) return std::nullopt;
    return split_path(*exe);
}

std::optional<ProcessInfo> asked_the_tool(long long pid, std::chrono::milliseconds limit) {
    auto result = platform::run_shell_captured(query_command(pid), limit);
    if (!result || result->exit_code != 0) return std::nullopt;
    return parse_query_output(result->out);
}

}  // namespace

std::optional<ProcessInfo> get_process_info(const json& pid, std::chrono::milliseconds limit) {
    auto id = detail::valid_pid(pid);
    if (!id) return std::nullopt;
    // No process has the id: nothing to ask about (a shell per stale entry adds up).
    if (!platform::process_may_exist(*id)) return std::nullopt;
    // The system answers at once for a process of this session; the query tool, a shell and
    // WMI at about 0.2 s a call (and missing from newer Windows), only where the system does
    // not tell: another session's process, access denied. Some wmic builds also end lines with
    // CR CR LF, which gives no answer.
    if (!seams().query_tool_first)
        if (auto info = asked_directly(*id)) return info;
    if (auto info = asked_the_tool(*id, limit)) return info;
    return seams().query_tool_first ? asked_directly(*id) : std::nullopt;
}

bool is_process_running(const json& pid) { return is_process_running(pid, json(), json()); }

bool is_process_running(const json& pid, const json& process_name) {
    return is_process_running(pid, process_name, json());
}

bool is_process_running(const json& pid, const json& process_name, const json& expected_cwd) {
    if (!detail::valid_pid(pid)) return false;
    auto info = get_process_info(pid);
    if (!info) return false;
    if (detail::truthy(process_name)) {
        const std::string& expected = detail::require_string(process_name, "进程名");
        if (platform::lower_for_compare(info->name).find(platform::lower_for_compare(expected)) ==
            std::string::npos)
            return false;
    }
    if (detail::truthy(expected_cwd)) {
        std::string expected = normalise_folder(detail::require_string(expected_cwd, "目录"));
        if (normalise_folder(info->cwd).rfind(expected, 0) != 0) return false;
    }
    return true;
}

}  // namespace pid_manager
