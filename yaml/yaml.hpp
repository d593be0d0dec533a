// A YAML document as safe loading gives it: plain mappings, sequences and scalars, with plain
// scalars typed by the YAML 1.1 rules. Built on libyaml's events.
#pragma once
#include <string>

#include "yaml/value.hpp"

namespace yaml {

// Parses one YAML document with safe loading. Throws std::runtime_error on anything safe
// loading refuses: a syntax error, an unknown tag, an alias to nothing, several documents, a
// value its tag's type cannot hold.
Value parse_yaml(const std::string& text);

// The YAML 1.1 type of a plain scalar. Runs in time linear in the text, without recursion.
Value resolve_plain_scalar(const std::string& text);

}  // namespace yaml
