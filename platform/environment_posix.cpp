// The environment: variables of this process, and the user's home.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/environment.hpp"

namespace platform {

std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string home_dir() {
    if (auto h = get_env("HOME"); h && !h->empty()) return *h;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    throw std::runtime_error("找不到用户主目录");
}
}  // namespace platform
