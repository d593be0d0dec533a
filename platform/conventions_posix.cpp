/*
 * Keeps user data under the home directory and leaves text as it is, since '\n' is already the
 * native line end.
 */
#include <time.h>

#include "platform/conventions.hpp"
#include "platform/environment.hpp"

namespace platform {

std::string user_data_dir() { return home_dir() + "/.local/share"; }

std::tm local_time(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::string native_line_ends(const std::string& text) { return text; }

}  // namespace platform
