// How the registry reads loosely typed values from its file.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "registry/pid_manager.hpp"

namespace pid_manager::detail {

// Falsy: null, false, zero, an empty string, array or object.
bool truthy(const json& v);
// The id a value stands for when it is a valid process id; nothing when absent, 0 or less.
// Throws std::invalid_argument when the value is present but not a number (a boolean counts as
// 0 or 1).
std::optional<long long> valid_pid(const json& v);
// Throws std::invalid_argument naming `what` unless v is a string.
const std::string& require_string(const json& v, const char* what);
// A member of an entry, null when missing; throws unless the entry is an object.
json member(const json& entry, const char* name);
// A value as JSON text, cut short after 200 bytes, for messages.
std::string excerpt(const json& v);
// The text a value shows in a printed line.
std::string display(const json& v);

}  // namespace pid_manager::detail
