// The registry's operations. Every read-modify-write runs under an OS lock on a lock file beside
// the registry, and every rewrite replaces the file in one rename, so concurrent launchers,
// threads and the report program never lose a registration or see a partial file.
#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>

#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "registry/file.hpp"
#include "registry/json_text.hpp"
#include "registry/pid_manager.hpp"
#include "registry/values.hpp"

namespace pid_manager {

using detail::Locked;
using detail::LockFailed;
using detail::member;
using detail::Snapshot;

namespace {

// Equal entries give equal texts (a parsed file holds valid UTF-8 only).
std::string canonical(const json& entry) { return detail::to_text(entry, -1); }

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

json new_entry(long long pid, const std::optional<std::string>& process_name,
               const std::optional<std::string>& cwd) {
    json entry;
    entry["pid"] = pid;
    entry["name"] = process_name && !process_name->empty() ? *process_name : "unknown";
    entry["cwd"] = cwd ? *cwd : platform::working_dir();
    entry["timestamp"] = format_timestamp(std::chrono::system_clock::now());
    return entry;
}

bool entry_alive(const json& entry) {
    return is_process_running(member(entry, "pid"), member(entry, "name"), member(entry, "cwd"));
}

// Runs `change` under the file's lock. What fails, `Failure` or a failure `change` returns, is
// printed under `heading` only once the lock is released: a console can block a write for as
// long as its user keeps a selection open. False when something failed.
template <class Failure = std::exception, class Change>
bool locked_change(const std::string& path, const std::string& heading, Change change) {
    std::string failure;
    try {
        Locked lock(path);
        failure = change();
    } catch (const Failure& e) {
        failure = e.what();
    }
    if (!failure.empty()) platform::print_line(heading + failure);
    return failure.empty();
}

}  // namespace

void add_pid(long long pid, const std::optional<std::string>& process_name,
             const std::optional<std::string>& cwd) {
    if (pid <= 0) return;
    std::string path = get_pid_file_path();
    // Only a lock that could not be had, a file whose bytes could not be read and a failed write
    // are reported; a file of another shape throws.
    locked_change<LockFailed>(path, "写入 PID 文件失败: ", [&]() -> std::string {
        json doc = {{"pids", json::array()}};
        if (platform::exists(path)) {
            try {
                doc = detail::read_doc(path);
            } catch (const platform::FileTooLarge& e) {
                return detail::too_large_text(e, path);  // perhaps whole: never replaced
            } catch (const platform::FileUnreadable& e) {
                return e.what();  // never seen, so not damaged: never replaced
            } catch (const std::exception&) {
                // A damaged file is replaced by one that holds only the new entry.
            }
        }
        const json& pids = pids_array(doc);
        for (const json& entry : pids)
            if (same_pid(member(entry, "pid"), pid)) return "";

        doc["pids"].push_back(new_entry(pid, process_name, cwd));
        try {
            detail::write_doc(path, doc);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    });
}

bool remove_pid(long long pid) {
    if (pid <= 0) return true;
    std::string path = get_pid_file_path();
    return locked_change(path, "更新 PID 文件失败: ", [&] {
        if (!platform::exists(path)) return std::string();
        json doc = detail::read_doc(path);
        json kept = json::array();
        for (const json& entry : pids_array(doc))
            if (!same_pid(member(entry, "pid"), pid)) kept.push_back(entry);
        if (kept.empty()) {
            platform::try_delete_file(path);
            return std::string();
        }
        doc["pids"] = std::move(kept);
        detail::write_doc(path, doc);
        return std::string();
    });
}

json get_pid_entries() {
    Snapshot s = detail::locked_snapshot(get_pid_file_path());
    if (s.state == Snapshot::unreadable) platform::print_line("读取 PID 文件失败: " + s.error);
    if (s.state != Snapshot::ok || !has_pids(s.doc)) return json::array();
    return s.doc["pids"];
}

std::vector<json> get_pids() {
    Snapshot s = detail::locked_snapshot(get_pid_file_path());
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
    const SweepOutcome swept = sweep_dead_pids();
    return {swept.dead, swept.alive};
}

std::pair<int, int> sweep_and_register(long long pid, const std::string& process_name,
                                       const std::string& cwd) {
    const SweepOutcome swept =
        sweep_dead_pids(Registration{pid, process_name, cwd}, START_SWEEP_BUDGET);
    // Where the sweep did not write (nothing to drop, a file damaged, removed or replaced
    // meanwhile, a failed write), the registration is the usual one of its own.
    if (!swept.registered) add_pid(pid, process_name, cwd);
    return {swept.dead, swept.alive};
}

SweepOutcome sweep_dead_pids(const std::optional<Registration>& then_register,
                             std::optional<std::chrono::milliseconds> budget) {
    // Its lines together: one write of the launcher's log, however many entries it drops.
    platform::PrintBatch batch;
    std::string path = get_pid_file_path();
    Snapshot s;
    try {
        Locked lock(path);
        // Rewrites that a killed writer left half done.
        platform::remove_abandoned_temporaries(path);
        s = detail::snapshot(path);
        if (s.state == Snapshot::missing) return {};
        if (s.too_large) {
            platform::print_line(s.error);
            return {0, 0, false};
        }
        // Only bytes that were read and do not parse make a damaged file.
        if (s.not_read) {
            platform::print_line("读取 PID 文件失败，未作改动: " + s.error);
            return {0, 0, false};
        }
        if (s.state == Snapshot::unreadable || !has_pids(s.doc)) platform::try_delete_file(path);
    } catch (const LockFailed& e) {
        // Not a damaged file: whoever holds the lock may be writing it. Left for the next sweep.
        platform::print_line(std::string("更新 PID 文件失败: ") + e.what());
        return {0, 0, false};
    }
    if (s.state == Snapshot::unreadable) {
        platform::print_line("PID 文件损坏，重新创建: " + s.error);
        return {};
    }
    if (!has_pids(s.doc)) {
        platform::print_line("PID 文件格式错误，重新创建");
        return {};
    }

    // Decide first, without the lock: each query may take the whole query limit.
    std::vector<size_t> dead;  // positions in the file as first read
    int alive = 0;
    const json& first = pids_array(s.doc);
    const auto began = std::chrono::steady_clock::now();
    for (size_t i = 0; i < first.size(); ++i) {
        const json& entry = first[i];
        if (budget && std::chrono::steady_clock::now() - began > *budget) {
            const size_t left = first.size() - i;
            alive += static_cast<int>(left);
            platform::print_line("PID 文件记录过多：本次只检查了 " + std::to_string(i) +
                                 " 条，其余 " + std::to_string(left) + " 条留待下次检查");
            break;
        }
        if (entry_alive(entry)) {
            ++alive;
        } else {
            dead.push_back(i);
            platform::print_line("清理死亡进程 PID: " + detail::display(member(entry, "pid")) +
                                 " (" + detail::display(member(entry, "name")) + ") from " +
                                 detail::display(member(entry, "cwd")));
        }
    }
    SweepOutcome outcome{static_cast<int>(dead.size()), alive, true};

    // Then drop exactly those entries from what the file holds now, so that a registration
    // made meanwhile survives.
    outcome.written = locked_change(path, "更新 PID 文件失败: ", [&] {
        // Removed, damaged or replaced meanwhile: the next sweep sees it.
        Snapshot now = detail::snapshot_unless_unchanged(path, s.bytes);
        if (now.state != Snapshot::ok) return std::string();
        json kept = json::array();
        json doc;
        if (now.bytes == s.bytes) {
            // Unchanged since the first read, as it nearly always is: that reading serves, and
            // the dead entries are known by their places.
            doc = std::move(s.doc);
            size_t next_dead = 0;
            json& entries = doc["pids"];
            for (size_t i = 0; i < entries.size(); ++i) {
                if (next_dead < dead.size() && dead[next_dead] == i)
                    ++next_dead;
                else
                    kept.push_back(std::move(entries[i]));
            }
        } else {
            doc = std::move(now.doc);
            if (!has_pids(doc) || !doc["pids"].is_array()) return std::string();
            // Written meanwhile: each dead entry drops one equal entry of what is there now.
            std::map<std::string, int> to_drop;
            for (size_t i : dead) ++to_drop[canonical(first[i])];
            for (json& entry : doc["pids"]) {
                auto it = to_drop.find(canonical(entry));
                if (it != to_drop.end() && it->second > 0)
                    --it->second;
                else
                    kept.push_back(std::move(entry));
            }
        }
        // The start-up's own registration rides on the same write: one flushed write, not two.
        const bool register_here = then_register && then_register->pid > 0 &&
                                   std::none_of(kept.begin(), kept.end(), [&](const json& entry) {
                                       return same_pid(member(entry, "pid"), then_register->pid);
                                   });
        if (register_here)
            kept.push_back(new_entry(then_register->pid, then_register->name, then_register->cwd));
        doc["pids"] = std::move(kept);
        detail::write_doc(path, doc);
        outcome.registered = register_here;
        return std::string();
    });
    return outcome;
}

std::vector<json> cleanup_dead_pids() {
    Snapshot s = detail::locked_snapshot(get_pid_file_path());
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
    locked_change(path, "删除 PID 文件失败: ", [&] {
        if (platform::exists(path)) platform::delete_file(path);
        return std::string();
    });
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

}  // namespace pid_manager
