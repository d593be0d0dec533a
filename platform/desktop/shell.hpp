// The Windows shell: a path's default action, and the user's default browser.
#pragma once
#include <string>

namespace platform {

// Both are best-effort: false when the shell refused.
bool shell_open(const std::string& path_or_url);
inline bool open_folder(const std::string& path) { return shell_open(path); }
inline bool open_url(const std::string& url) { return shell_open(url); }

}  // namespace platform
