// Small character tests shared by the scalar scanners.
#pragma once
#include <string_view>

namespace yaml::scan {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Index just past a run of characters that satisfy `ok`, starting at `i`.
template <class Pred>
size_t skip(std::string_view s, size_t i, Pred ok) {
    while (i < s.size() && ok(s[i])) ++i;
    return i;
}

}  // namespace yaml::scan
