// What differs per system in a user's files: where programs keep their data, the local time,
// and how text files end their lines.
#pragma once
#include <ctime>
#include <string>

namespace platform {

// The folder under which programs keep per-user data: %LOCALAPPDATA% on Windows (the home
// folder when it is unset), ~/.local/share on POSIX. Throws when neither can be found.
std::string user_data_dir();

// `t` in the local time zone.
std::tm local_time(std::time_t t);

// Text with LF line ends as this system's text files end their lines (CR LF on Windows).
std::string native_line_ends(const std::string& text);

}  // namespace platform
