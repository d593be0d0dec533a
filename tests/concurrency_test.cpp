// Two processes and a thread on one registry at once: nothing lost, never a partial file.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/process.hpp"
#include "registry/pid_manager.hpp"
#include "tests/test_support.hpp"

using namespace testing_support;
using pid_manager::json;

TEST(RegistryConcurrency, WritersInTwoProcessesAndAThreadLoseNothing) {
    RegistryHome home;
    // The test is about races, not about how long a loaded machine lets a writer wait: a lock
    // timeout would fail a write as designed, and count as a loss here.
    ScopedLockWait patient(std::chrono::minutes(5));
    constexpr int kCycles = 150;
    std::string exe =
        testing_support::from_path(testing_support::to_path(bin_dir()) / "registry_stress");
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, bad_reads{0};

    std::thread reader([&] {
        while (!done) {
            try {
                std::string text = platform::read_file(home.file(), 1ull << 30);
                if (!json::accept(text))
                    throw json::parse_error::create(0, 0, "partial file", nullptr);
                ++reads;
            } catch (const json::exception&) {
                ++bad_reads;
            } catch (const std::exception&) {
                // not there yet, or between a rename's steps on Windows: not a partial file
            }
            // Under wine an open handle blocks a rename over the file, so a reader that never
            // lets go would starve the writers; a short pause still reads thousands of times.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto run = [&](long long first) {
        return platform::run_shell_captured(
            platform::join_command_line({exe, std::to_string(first), std::to_string(kCycles)}),
            std::chrono::seconds(240));
    };
    std::optional<platform::Captured> a, b;
    std::thread ta([&] { a = run(100000); });
    std::thread tb([&] { b = run(200000); });
    for (int i = 0; i < kCycles; ++i) pid_manager::add_pid(300000 + i, "thread.exe", "T");
    ta.join();
    tb.join();
    done = true;
    reader.join();

    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->exit_code, 0) << a->err;
    EXPECT_EQ(b->exit_code, 0) << b->err;
    EXPECT_EQ(bad_reads.load(), 0);
    EXPECT_GT(reads.load(), 0);

    std::multiset<long long> got;
    for (const json& e : pid_manager::get_pid_entries()) got.insert(e["pid"].get<long long>());
    std::multiset<long long> want;
    for (int i = 0; i < kCycles; ++i) {
        want.insert(300000 + i);
        if (i % 2 == 0) {
            want.insert(100000 + i);
            want.insert(200000 + i);
        }
    }
    EXPECT_EQ(got, want) << a->out << b->out;
}

#ifdef _WIN32
// While another program holds the lock file unshared, writers wait instead of going on
// unlocked: once it can be had again, every entry of every writer is there. A writer whose
// patience runs out has tried the lock all along, and gives up unwritten.
TEST(RegistryConcurrency, WritersWaitWhileAnotherProgramHoldsTheLockFile) {
    RegistryHome home;
    const std::string lock = home.file() + ".lock";
    pid_manager::get_pid_file_path();  // the folder
    touch(lock);
    auto held = std::make_unique<HeldFile>(lock, HeldFile::none);
    {
        ScopedLockWait patient(std::chrono::minutes(2));
        constexpr int kEach = 40;
        std::vector<std::thread> writers;
        for (int w = 0; w < 3; ++w)
            writers.emplace_back([w] {
                for (int i = 0; i < kEach; ++i)
                    pid_manager::add_pid(400000 + w * 1000 + i, "w.exe", "W");
            });
        // Time for the writers to meet the hold; they wait for as long as it stays.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        held.reset();
        for (auto& t : writers) t.join();
        std::set<long long> got;
        for (const json& e : pid_manager::get_pid_entries()) got.insert(e["pid"].get<long long>());
        EXPECT_EQ(got.size(), 3u * kEach);
    }
    const std::string before = read_text(home.file());
    held = std::make_unique<HeldFile>(lock, HeldFile::none);
    ScopedLockWait brief(std::chrono::milliseconds(300));
    pid_manager::add_pid(399999, "w.exe", "W");
    EXPECT_EQ(read_text(home.file()), before) << "a writer went on without the lock";
}
#endif
