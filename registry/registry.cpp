// The registry file and its operations. Every read-modify-write runs under an OS lock on a lock
// file beside the registry, and every rewrite replaces the file in one rename, so concurrent
// launchers, threads and the report program never lose a registration or see a partial file.
#include <algorithm>
#include <ctime>
#include <map>
#include <stdexcept>

#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/local.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "registry/json_text.hpp"
#include "registry/pid_manager.hpp"
#include "registry/values.hpp"

namespace pid_manager {

using detail::member;

namespace {

std::string lock_path(const std::string& file) { return file + ".lock"; }

// Another process kept the registry locked past the deadline.
struct LockTimeout : std::runtime_error {
    explicit LockTimeout(const std::string& path)
        : std::runtime_error("等待文件锁超时: " + lock_path(path)) {}
};

// The registry's lock, or LockTimeout. A lock file that cannot be opened holds nothing and
// does not stop the operation.
class Locked {
public:
    explicit Locked(const std::string& path) : lock_(lock_path(path), lock_timeout) {
        if (lock_.timed_out()) throw LockTimeout(path);
    }

private:
    platform::FileLock lock_;
};

// Equal entries give equal texts (a parsed file holds valid UTF-8 only).
std::string canonical(const json& entry) { return detail::to_text(entry, -1); }

json read_doc(const std::string& path) {
    std::string bytes = platform::read_file(path);
    // Our reader would skip a byte-order mark; the file format does not allow one.
    if (platform::has_utf8_bom(bytes)) throw std::runtime_error("文件以字节顺序标记开头: " + path);
    // Writing, comparing and printing a document recurse once per level: a deeper file is
    // treated as one that does not parse, so nothing recursive ever sees it.
    if (detail::nesting_depth(bytes) > MAX_NESTING)
        throw std::runtime_error("文件嵌套超过 " + std::to_string(MAX_NESTING) + " 层: " + path);
    return detail::parse_text(bytes);
}

void write_doc(const std::string& path, const json& doc) {
    platform::replace_file_contents(path, serialize(doc));
}

// The "pids" member of a document as an array to walk; throws on anything else.
const json& pids_array(const json& doc) {
    if (!doc.is_object()) throw std::invalid_argument("PID 文件内容不是对象");
    auto it = doc.find("pids");
    if (it == doc.end()) throw std::invalid_argument("PID 文件缺少 \"pids\"");
    if (!it->is_array()) throw std::invalid_argument("\"pids\" 不是数组: " + detail::excerpt(*it));
    return *it;
}

bool has_pids(const json& doc) { return doc.is_object() && doc.contains("pids"); }

bool same_pid(const json& stored, long long pid) {
    auto id = stored.is_number() || stored.is_boolean() ? detail::valid_pid(stored) : std::nullopt;
    return id && *id == pid;
}

bool entry_alive(const json& entry) {
    return is_process_running(member(entry, "pid"), member(entry, "name"), member(entry, "cwd"));
}

// The file as read once; liveness queries (each up to the query limit) run on a snapshot so that
// they never hold the lock.
struct Snapshot {
    enum { missing, unreadable, ok } state = missing;
    json doc;
    std::string error;
};

// The caller holds the lock.
Snapshot snapshot(const std::string& path) {
    Snapshot s;
    if (!platform::exists(path)) return s;
    try {
        s.doc = read_doc(path);
        s.state = Snapshot::ok;
    } catch (const std::exception& e) {
        s.state = Snapshot::unreadable;
        s.error = e.what();
    }
    return s;
}

Snapshot locked_snapshot(const std::string& path) {
    try {
        Locked lock(path);
        return snapshot(path);
    } catch (const LockTimeout& e) {
        return Snapshot{Snapshot::unreadable, json(), e.what()};
    }
}

}  // namespace

std::string serialize(const json& doc) {
    return platform::native_line_ends(detail::to_text(doc, 2));
}

std::string format_timestamp(std::chrono::system_clock::time_point t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
    std::tm tm = platform::local_time(std::chrono::system_clock::to_time_t(secs));
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (micros != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
        out += frac;
    }
    return out;
}

std::string get_pid_file_path() {
    auto folder = std::filesystem::absolute(platform::to_path(platform::user_data_dir()) / "klv");
    // A folder that cannot be created is not caught here: it reaches the caller.
    platform::create_directories(platform::from_path(folder));
    return platform::from_path(folder / PID_FILE_NAME);
}

void add_pid(long long pid, const std::optional<std::string>& process_name,
             const std::optional<std::string>& cwd) {
    if (pid <= 0) return;
    std::string path = get_pid_file_path();
    // Printed once the lock is released: a console can block a write for as long as its user
    // keeps a selection open.
    std::string failure;
    try {
        Locked lock(path);
        json doc = {{"pids", json::array()}};
        if (platform::exists(path)) {
            try {
                doc = read_doc(path);
            } catch (const std::exception&) {
                // A damaged file is replaced by one that holds only the new entry.
            }
        }
        const json& pids = pids_array(doc);
        for (const json& entry : pids)
            if (same_pid(member(entry, "pid"), pid)) return;

        json entry;
        entry["pid"] = pid;
        entry["name"] = process_name && !process_name->empty() ? *process_name : "unknown";
        entry["cwd"] = cwd ? *cwd : platform::current_dir();
        entry["timestamp"] = format_timestamp(std::chrono::system_clock::now());
        doc["pids"].push_back(std::move(entry));
        try {
            write_doc(path, doc);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    } catch (const LockTimeout& e) {
        failure = e.what();
    }
    if (!failure.empty()) platform::print_line("写入 PID 文件失败: " + failure);
}

void remove_pid(long long pid) {
    if (pid <= 0) return;
    std::string path = get_pid_file_path();
    std::string failure;
    try {
        Locked lock(path);
        if (!platform::exists(path)) return;
        json doc = read_doc(path);
        json kept = json::array();
        for (const json& entry : pids_array(doc))
            if (!same_pid(member(entry, "pid"), pid)) kept.push_back(entry);
        if (kept.empty()) {
            platform::remove_file(path);
            return;
        }
        doc["pids"] = std::move(kept);
        write_doc(path, doc);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) platform::print_line("更新 PID 文件失败: " + failure);
}

json get_pid_entries() {
    Snapshot s = locked_snapshot(get_pid_file_path());
    if (s.state == Snapshot::unreadable)
        platform::print_line("读取 PID 文件失败: " + s.error);
    if (s.state != Snapshot::ok || !has_pids(s.doc)) return json::array();
    return s.doc["pids"];
}

std::vector<json> get_pids() {
    Snapshot s = locked_snapshot(get_pid_file_path());
    std::vector<json> ids;
    if (s.state == Snapshot::unreadable) {
        platform::print_line("读取 PID 文件失败: " + s.error);
        return ids;
    }
    if (s.state != Snapshot::ok || !has_pids(s.doc)) return ids;
    try {
        for (const json& entry : pids_array(s.doc)) {
            json pid = member(entry, "pid");
            if (detail::truthy(pid) && entry_alive(entry)) ids.push_back(pid);
        }
    } catch (const std::exception& e) {
        platform::print_line(std::string("读取 PID 文件失败: ") + e.what());
    }
    return ids;
}

std::pair<int, int> cleanup_dead_pids_on_startup() {
    std::string path = get_pid_file_path();
    Snapshot s;
    try {
        Locked lock(path);
        s = snapshot(path);
        if (s.state == Snapshot::missing) return {0, 0};
        if (s.state == Snapshot::unreadable || !has_pids(s.doc)) platform::remove_file(path);
    } catch (const LockTimeout& e) {
        // Not a damaged file: whoever holds the lock may be writing it. Left for the next sweep.
        platform::print_line(std::string("更新 PID 文件失败: ") + e.what());
        return {0, 0};
    }
    if (s.state == Snapshot::unreadable) {
        platform::print_line("PID 文件损坏，重新创建: " + s.error);
        return {0, 0};
    }
    if (!has_pids(s.doc)) {
        platform::print_line("PID 文件格式错误，重新创建");
        return {0, 0};
    }

    // Decide first, without the lock: each query may take the whole query limit.
    std::vector<json> dead;
    int alive = 0;
    for (const json& entry : pids_array(s.doc)) {
        if (entry_alive(entry)) {
            ++alive;
        } else {
            dead.push_back(entry);
            platform::print_line("清理死亡进程 PID: " + detail::display(member(entry, "pid")) + " (" +
                                 detail::display(member(entry, "name")) + ") from " +
                                 detail::display(member(entry, "cwd")));
        }
    }
    std::pair<int, int> counts{static_cast<int>(dead.size()), alive};

    // Then drop exactly those entries from what the file holds now, so that a registration
    // made meanwhile survives.
    std::string failure;
    try {
        Locked lock(path);
        Snapshot now = snapshot(path);
        if (now.state != Snapshot::ok || !has_pids(now.doc) || !now.doc["pids"].is_array())
            return counts;  // removed or replaced meanwhile: the next sweep sees it
        // In one pass, each dead entry dropping one equal entry: the lock is held meanwhile.
        std::map<std::string, int> to_drop;
        for (const json& entry : dead) ++to_drop[canonical(entry)];
        json kept = json::array();
        for (json& entry : now.doc["pids"]) {
            auto it = to_drop.find(canonical(entry));
            if (it != to_drop.end() && it->second > 0)
                --it->second;
            else
                kept.push_back(std::move(entry));
        }
        now.doc["pids"] = std::move(kept);
        write_doc(path, now.doc);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) platform::print_line("更新 PID 文件失败: " + failure);
    return counts;
}

std::vector<json> cleanup_dead_pids() {
    Snapshot s = locked_snapshot(get_pid_file_path());
    std::vector<json> ids;
    if (s.state != Snapshot::ok || !has_pids(s.doc)) return ids;
    for (const json& entry : pids_array(s.doc)) {
        json pid = member(entry, "pid");
        if (entry_alive(entry)) {
            ids.push_back(pid);
        } else if (auto id = detail::valid_pid(pid)) {
            remove_pid(*id);
        }
    }
    return ids;
}

void clear_pids() {
    std::string path = get_pid_file_path();
    std::string failure;
    try {
        Locked lock(path);
        if (platform::exists(path)) platform::delete_file(path);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) platform::print_line("删除 PID 文件失败: " + failure);
}

std::pair<bool, json> check_launcher_running() {
    json entries = get_pid_entries();
    if (!entries.is_array())
        throw std::invalid_argument("\"pids\" 不是数组: " + detail::excerpt(entries));
    for (const json& entry : entries) {
        if (!entry.is_object())
            throw std::invalid_argument("PID 记录不是对象: " + detail::excerpt(entry));
        std::string name;
        if (auto it = entry.find("name"); it != entry.end())
            name = platform::lower_for_compare(detail::require_string(*it, "进程名"));
        bool launcher = name.find("launcher") != std::string::npos ||
                        name.find("pavrino") != std::string::npos || name == "python";
        json pid = member(entry, "pid");
        if (launcher && detail::truthy(pid) && is_process_running(pid, name, member(entry, "cwd")))
            return {true, pid};
    }
    return {false, nullptr};
}

int report_main() {
    try {
        platform::print_line("PID 文件路径: " + get_pid_file_path());
        auto [dead, alive] = cleanup_dead_pids_on_startup();
        platform::print_line("清理了 " + std::to_string(dead) + " 个死亡进程，保留了 " +
                             std::to_string(alive) + " 个活跃进程");
        platform::print_line("");
        platform::print_line("当前记录的进程:");
        json entries = get_pid_entries();
        if (!entries.is_array()) throw std::invalid_argument("\"pids\" 不是数组");
        for (const json& entry : entries) {
            platform::print_line("  PID: " + detail::display(member(entry, "pid")) +
                                 ", 名称: " + detail::display(member(entry, "name")) +
                                 ", 目录: " + detail::display(member(entry, "cwd")) +
                                 ", 时间: " + detail::display(member(entry, "timestamp")));
        }
        return 0;
    } catch (const std::exception& e) {
        platform::print_error_line(std::string("错误: ") + e.what());
        return 1;
    }
}

}  // namespace pid_manager
