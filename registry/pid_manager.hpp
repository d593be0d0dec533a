// The per-user registry of processes the launcher started: file location, read/modify/write
// operations, the identity check that tells live entries from stale ones, and the report program.
#pragma once
#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pid_manager {

using json = nlohmann::ordered_json;

constexpr std::chrono::milliseconds QUERY_TIMEOUT{10'000};
constexpr const char* PID_FILE_NAME = "launcher_pids.json";
// Deeper files count as files that do not parse, like the configuration's limit.
constexpr size_t MAX_NESTING = 256;
// A larger file counts as one that does not parse: 16 MiB is some 100,000 entries, far more than
// any launcher leaves, and reading it stays well under a second.
constexpr unsigned long long MAX_FILE_BYTES = 16ull << 20;

struct ProcessInfo {
    std::string name;  // last path component
    std::string exe;   // as the query reported it, trimmed
    std::string cwd;   // the executable's folder
    bool operator==(const ProcessInfo&) const = default;
};

// Process ids and entry members are JSON values because they come from the registry file as
// stored: null means absent, and a value of the wrong type must fail where it is used.
std::optional<ProcessInfo> get_process_info(const json& pid,
                                            std::chrono::milliseconds limit = QUERY_TIMEOUT);
// A null name or folder is not compared. (Overloads, not defaults: the header declares the JSON
// type without defining it, so that users of the registry that hold no JSON need not compile it.)
bool is_process_running(const json& pid, const json& process_name, const json& expected_cwd);
bool is_process_running(const json& pid, const json& process_name);
bool is_process_running(const json& pid);

std::string get_pid_file_path();
// The per-user folder the registry lives in (%LOCALAPPDATA%\klv); the launcher keeps its logs
// beside it. Not created here.
std::string data_dir();
void add_pid(long long pid, const std::optional<std::string>& process_name = std::nullopt,
             const std::optional<std::string>& cwd = std::nullopt);
// False when the file could not be read or rewritten (the failure was printed).
bool remove_pid(long long pid);
json get_pid_entries();
std::vector<json> get_pids();
std::pair<int, int> cleanup_dead_pids_on_startup();
// The same sweep, also telling whether the file now holds what it decided: false when it could
// not be read or written (the failure was printed), and the file was left as it was.
struct SweepOutcome {
    int dead = 0;
    int alive = 0;
    bool written = true;
    bool registered = false;  // `then_register`'s entry went in with the sweep's write
};
// An entry a sweep that rewrites the file adds in the same write, when no entry has its id.
struct Registration {
    long long pid;
    std::string name;
    std::string cwd;
};
// `budget`: once the entries have been looked at for that long, the rest stay for the next
// sweep (kept, and counted with the live ones).
SweepOutcome sweep_dead_pids(const std::optional<Registration>& then_register = std::nullopt,
                             std::optional<std::chrono::milliseconds> budget = std::nullopt);
// How long the launcher's start-up may look at the registry's entries: a registry another
// program filled with thousands must not keep the icon away.
inline constexpr std::chrono::milliseconds START_SWEEP_BUDGET{1000};
// The start-up's sweep (within START_SWEEP_BUDGET), then add_pid(pid, process_name, cwd): the
// same result and the same lines as the two, with one write where both change the file.
std::pair<int, int> sweep_and_register(long long pid, const std::string& process_name,
                                       const std::string& cwd);
std::vector<json> cleanup_dead_pids();
void clear_pids();
std::pair<bool, json> check_launcher_running();

// From now on no operation of this process waits longer than `limit` for the registry's lock
// or a file another program holds: for a quit, which must end soon whoever holds them.
void limit_lock_waits(std::chrono::milliseconds limit);

}  // namespace pid_manager
