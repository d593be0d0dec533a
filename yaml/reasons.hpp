// What a user of a configuration reads for libyaml's common syntax problems.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace yaml {

// How a key and its value are written, for a colon that YAML does not take for one.
inline constexpr const char* KEY_COLON_ADVICE = "键后面须有半角冒号和一个空格，例如“port: 9003”";

// The reason in the user's words for libyaml's `problem` met in `context` (a tab for indentation,
// a quote, bracket or brace left open, a bad indentation, a key without its colon, an unknown
// escape, a colon in a plain value) on the 1-based `line` of `text`, the context having begun on
// `began`, with the line as "（第 N 行）"; empty for any other problem.
std::string plain_syntax_reason(const std::string& problem, const std::string& context,
                                std::string_view text, size_t line, size_t began);

}  // namespace yaml
