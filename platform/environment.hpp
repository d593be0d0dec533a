// The process's environment variables, named and valued by UTF-8 strings, and the user's home.
#pragma once
#include <optional>
#include <string>

namespace platform {

std::optional<std::string> get_env(const std::string& name);

// The user's home (profile) folder; throws when none can be found.
std::string home_dir();

}  // namespace platform
