// The YAML 1.1 typing of scalars as the reference safe loader does it: which type a plain
// scalar resolves to, and how an explicit tag constructs its value.
#pragma once
#include <string>

#include "yaml/value.hpp"

namespace yaml {

inline const std::string kTagPrefix = "tag:yaml.org,2002:";

// The value of a scalar written with this tag (a full tag such as tag:yaml.org,2002:int).
// Throws std::runtime_error when safe loading refuses the tag or the text.
Value with_tag(const std::string& tag, const std::string& text);

}  // namespace yaml
