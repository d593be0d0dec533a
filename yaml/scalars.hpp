// The YAML 1.1 typing of scalars as the reference safe loader does it: which type a plain
// scalar resolves to, and how an explicit tag constructs its value (numbers in numbers.cpp).
#pragma once
#include <string>
#include <string_view>

#include "platform/text.hpp"
#include "yaml/value.hpp"

namespace yaml {

inline const std::string kTagPrefix = "tag:yaml.org,2002:";

// The value of a scalar written with this tag (a full tag such as tag:yaml.org,2002:int).
// Throws std::runtime_error when safe loading refuses the tag or the text.
Value with_tag(const std::string& tag, const std::string& text);

bool match_int(std::string_view s);
bool match_float(std::string_view s);
// A whole number the resolver matched or an explicit !!int holds, as the reference builds it;
// a whole number beyond 64 bits is flagged as an overflow.
Value make_int(const std::string& text);
// A float as Python's float() reads it, after the YAML 1.1 forms (.inf, .nan, base 60).
Value make_float(const std::string& text);

// Small character tests shared by the scanners.
namespace scan {
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
using platform::ascii_lower;
// Index just past a run of characters that satisfy `ok`, starting at `i`.
template <class Pred>
size_t skip(std::string_view s, size_t i, Pred ok) {
    while (i < s.size() && ok(s[i])) ++i;
    return i;
}
}  // namespace scan

}  // namespace yaml
