// How the identity check reads the query tool's answer, which has tests of its own.
#pragma once
#include <optional>
#include <string_view>

#include "registry/pid_manager.hpp"

namespace pid_manager {

// The executable's name and folder in the query's GBK output; nothing when it names none.
std::optional<ProcessInfo> parse_query_output(std::string_view gbk_bytes);

}  // namespace pid_manager
