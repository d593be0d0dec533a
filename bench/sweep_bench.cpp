// Prints how long the report program's start-up sweep takes over a registry of dead entries:
// figures only. Usage: sweep_bench [entries...]   (2000 and 20000 by default)
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "registry/file.hpp"
#include "registry/pid_manager.hpp"
#include "tests/test_support.hpp"

// Times three programs on the same generated registry text, one table row per size: the report
// program, a bare C++ floor and a Python script. For each size it builds the JSON once, then
// writes it to the registry file again before each program, since a run may leave the file
// emptied. Each time runs from just before the command starts until its captured output is back,
// so process start-up counts in all three columns alike. A failed run changes what its cell shows
// and does not stop the table.
int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::stoi(argv[i]));
    if (sizes.empty()) sizes = {2000, 20000};
    const std::string report = testing_support::from_path(
        testing_support::to_path(testing_support::bin_dir()) / "pid_report");
    const std::string reference = KLV_SOURCE_DIR "/bench/sweep_reference.py";
    const std::string floor = testing_support::from_path(
        testing_support::to_path(testing_support::bin_dir()) / "sweep_floor");
    std::printf(
        "| dead entries | file | sweep by the report program | floor (C++: read, parse, print, "
        "write) | ratio | Python's json: read, print, write |\n|---|---|---|---|---|---|\n");
    for (int n : sizes) {
        testing_support::RegistryHome home;
        // Ids far above any a system hands out: no process has them.
        pid_manager::json pids = pid_manager::json::array();
        // Steps of 4 keep the ids distinct: with n = 20000 the last is 0x30000000 + 79996. The sum
        // is an int, which has room for over 300 million entries.
        for (int i = 0; i < n; ++i)
            pids.push_back({{"pid", 0x30000000 + 4 * i},
                            {"name", "pavrino.exe"},
                            {"cwd", "C:\\gone"},
                            {"timestamp", "2026-01-01T00:00:00"}});
        std::string text = pid_manager::serialize(pid_manager::json{{"pids", pids}});
        testing_support::write_text(home.file(), text);
        auto start = std::chrono::steady_clock::now();
        auto run = platform::run_shell_captured(platform::join_command_line({report}),
                                                std::chrono::minutes(10));
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Must be read before the floor run below rewrites the file. The clock has already
        // stopped, so this check adds nothing to the figure.
        bool swept = run && run->exit_code == 0 && pid_manager::get_pid_entries().empty();
        // The same file through the floor program.
        auto timed = [&](const std::vector<std::string>& args) {
            testing_support::write_text(home.file(), text);
            auto t0 = std::chrono::steady_clock::now();
            auto r = platform::run_shell_captured(platform::join_command_line(args),
                                                  std::chrono::minutes(10));
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // -1 marks a failed run; the row then shows -1.000 s and a ratio of 0.00 instead of
            // dividing by it.
            return r && r->exit_code == 0 ? s : -1.0;
        };
        const double floor_seconds = timed({floor, home.file()});
        // The same file through Python, where it is installed.
        testing_support::write_text(home.file(), text);
        start = std::chrono::steady_clock::now();
        auto python = platform::run_shell_captured(
            platform::join_command_line({"python3", reference, home.file()}),
            std::chrono::minutes(10));
        double python_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        char python_cell[32] = "no python3";
        if (python && python->exit_code == 0)
            std::snprintf(python_cell, sizeof python_cell, "%.3f s", python_seconds);
        // The ratio is report time over floor time: 0.6 s against 0.2 s prints 3.00.
        std::printf("| %d | %zu KB | %.3f s%s | %.3f s | %.2f | %s |\n", n, text.size() / 1024,
                    seconds, swept ? "" : " (did not sweep)", floor_seconds,
                    floor_seconds > 0 ? seconds / floor_seconds : 0.0, python_cell);
    }
}
