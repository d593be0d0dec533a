// Test helper: many add/remove cycles on the registry, for the concurrency test.
// Usage: registry_stress FIRST_PID COUNT. Adds FIRST_PID+i for each i and removes the odd ones
// again, so FIRST_PID+i for every even i must remain.
#include <cstdlib>

#include "registry/pid_manager.hpp"
#include "registry/test_seams.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    // The test is about races, not about how long a loaded machine lets a writer wait.
    pid_manager::seams_for_tests().lock_timeout = std::chrono::minutes(5);
    long long first = std::atoll(argv[1]);
    int count = std::atoi(argv[2]);
    for (int i = 0; i < count; ++i) {
        pid_manager::add_pid(first + i, "stress.exe", "S");
        if (i % 2 == 1) pid_manager::remove_pid(first + i);
    }
    return 0;
}
