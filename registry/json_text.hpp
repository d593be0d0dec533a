// The registry file's JSON text: read so that no number changes, written in the layout of
// Python's json module (indent 2, no ASCII escaping), as the file has always been written.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "registry/pid_manager.hpp"

namespace pid_manager::detail {

// Parses JSON text. A number the document type cannot hold (an integer beyond 64 bits, a float
// beyond double's range) is kept as its own text, in a value that is_raw_number() tells apart.
// Throws json::exception on text that is not JSON.
json parse_text(const std::string& text);

bool is_raw_number(const json& v);

// The deepest nesting of arrays and objects in JSON text, strings skipped.
size_t nesting_depth(const std::string& text);

// The value as JSON text: with `indent` spaces per level and one member per line, or on one
// line (indent < 0) with ", " and ": " between members, as Python's json.dumps writes.
std::string to_text(const json& v, int indent);

}  // namespace pid_manager::detail
