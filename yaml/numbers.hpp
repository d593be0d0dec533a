// YAML 1.1 integers and floats as the reference safe loader resolves and constructs them.
#pragma once
#include <string>
#include <string_view>

#include "yaml/value.hpp"

namespace yaml {

bool match_int(std::string_view s);
bool match_float(std::string_view s);
// A whole number the resolver matched or an explicit !!int holds, as the reference builds it;
// a whole number beyond 64 bits is flagged as an overflow.
Value make_int(const std::string& text);
// A float as Python's float() reads it, after the YAML 1.1 forms (.inf, .nan, base 60).
Value make_float(const std::string& text);

}  // namespace yaml
