// Every registry operation on arbitrary file bytes; each must end as documented.
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/process_stub.hpp"
#include "platform/fs.hpp"
#include "registry/pid_manager.hpp"
#include "tests/launcher_stack.hpp"

using pid_manager::json;

namespace {

// TMPDIR lets a long run keep its file churn in memory.
std::string scratch_root() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

std::string file_path() {
    static const std::string path = [] {
        std::string home = scratch_root() + "/klv-fuzz-" + std::to_string(getpid());
        setenv("HOME", home.c_str(), 1);
        return pid_manager::get_pid_file_path();
    }();
    return path;
}

std::optional<std::string> contents() {
    if (!platform::exists(file_path())) return std::nullopt;
    return platform::read_file(file_path(), 1ull << 30);
}

bool parses(const std::optional<std::string>& text) { return text && json::accept(*text); }

void check(bool ok) {
    if (!ok) std::abort();
}

void reset(const std::string& bytes) { platform::write_file(file_path(), bytes); }

bool has_pid(const std::string& text, long long pid) {
    json doc = json::parse(text);
    for (const json& e : doc["pids"])
        if (e.is_object() && e.contains("pid") && e["pid"] == pid) return true;
    return false;
}

}  // namespace

namespace {

// An existing file for the query's answers to name, so that entries can be alive.
const std::string& existing_exe() {
    static const std::string exe = [] {
        std::string dir = platform::parent_dir(file_path()) + "/inst";
        platform::create_directories(dir);
        std::string path = dir + "/pavrino.exe";
        platform::write_file(path, "MZ");
        return path;
    }();
    return exe;
}

// Input: the registry file's bytes, or the query tool's answer, a NUL, and the file's bytes.
void one_input(const std::string& input) {
    const size_t nul = input.find('\0');
    const bool answers = nul != std::string::npos;
    fuzz_stub::existing_exe = existing_exe();
    fuzz_stub::query_answer = answers ? input.substr(0, nul) : std::string();
    const std::string bytes = answers ? input.substr(nul + 1) : input;

    reset(bytes);
    json entries = pid_manager::get_pid_entries();  // never raises
    check(contents() == bytes);
    (void)entries;

    auto ids = pid_manager::get_pids();  // never raises, never writes
    check(contents() == bytes);
    check(answers || ids.empty());  // without an answer the query finds nothing

    try {
        auto counts = pid_manager::cleanup_dead_pids_on_startup();
        auto after = contents();
        check(!after || parses(after));
        check(answers || counts.second == 0);
    } catch (const std::exception&) {
        check(contents() == bytes);  // a raising sweep changes nothing
    }

    reset(bytes);
    try {
        pid_manager::add_pid(777, "pavrino.exe", "C:\\K");
        auto after = contents();
        check(parses(after) && has_pid(*after, 777));
    } catch (const std::exception&) {
        check(contents() == bytes);
    }

    reset(bytes);
    pid_manager::remove_pid(777);  // never raises
    auto after = contents();
    check(!after || after == bytes || (parses(after) && !has_pid(*after, 777)));

    reset(bytes);
    try {
        const bool running = pid_manager::check_launcher_running().first;
        check(answers || !running);
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    testing_support::LauncherStack::get().run([&] { one_input(bytes); });
    return 0;
}
