// Decimal text of doubles, as the C library reads and writes it (correctly rounded both ways):
// what the JSON and YAML readers need without std::to_chars/from_chars for floating point, whose
// code is larger than the rest of a program.
#pragma once
#include <string>
#include <string_view>

namespace platform {

enum class Decimal { ok, out_of_range, invalid };

// Reads a whole decimal number: an optional '-', digits with an optional point, an optional
// exponent; nothing else (no space, '+', hex, inf or nan). out_of_range when it overflows, or
// underflows to zero; `value` is then infinite or zero. In time linear in the text.
Decimal parse_double(std::string_view text, double& value);

// The shortest digits that read back as the finite `d`, in scientific form ("1.5e+300").
std::string shortest_scientific(double d);

}  // namespace platform
