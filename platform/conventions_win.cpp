/*
 * Puts user data in LOCALAPPDATA, or in the home directory when that is unset.
 */
#include <time.h>

#include "platform/conventions.hpp"
#include "platform/environment.hpp"

namespace platform {

std::string user_data_dir() {
    auto base = get_env("LOCALAPPDATA");
    return base ? *base : home_dir();
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
}

std::string native_line_ends(const std::string& text) {
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        // Expects bare '\n' ends: "a\nb" becomes "a\r\nb", but an existing "\r\n" would become
        // "\r\r\n".
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return crlf;
}

}  // namespace platform
