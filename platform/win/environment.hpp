// The environment block a child is started with.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace platform::win {

// This process's environment with `overrides` set (an empty value removes the variable), as the
// sorted Unicode block CreateProcessW takes; the drives' "=C:" entries stay.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& overrides);

}  // namespace platform::win
