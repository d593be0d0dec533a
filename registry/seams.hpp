// What a test may hand the registry for a scope, in one struct; the programs keep its defaults.
// The operations read them here; only tests change them (registry/test_seams.hpp).
#pragma once
#include <chrono>

namespace pid_manager {

struct Seams {
    // How long an operation waits for another holder of the registry's lock before it fails as
    // a failed read or write of that operation does.
    std::chrono::milliseconds lock_timeout{10'000};
    // Whether the identity check runs the query tool before it asks the system directly (the
    // system is asked first: one call, no shell; the tool only when the system does not tell).
    bool query_tool_first = false;
};

// The seams in force.
const Seams& seams();

}  // namespace pid_manager
