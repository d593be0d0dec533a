// The registry's inner pieces, which have tests of their own: the reading of the query's answer,
// the file's text and time stamps, and how long the lock is waited for.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "registry/pid_manager.hpp"

namespace pid_manager {

// How long an operation waits for another holder of the registry's lock before it fails as a
// failed read or write of that operation does. Tests change it for a scope.
inline std::chrono::milliseconds lock_timeout{10'000};

// Whether the identity check runs the query tool before it asks the system directly (the
// system is asked first: one call, no shell; the tool only when the system does not tell).
// Tests of the tool's answers turn it on for a scope.
inline bool query_tool_first = false;

std::optional<ProcessInfo> parse_query_output(std::string_view gbk_bytes);
std::string format_timestamp(std::chrono::system_clock::time_point t);
std::string serialize(const json& doc);

}  // namespace pid_manager
