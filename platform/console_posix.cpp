#include <cstdio>

#include "platform/console.hpp"

namespace platform::detail {

void write_console_line(bool to_errors, const std::string& utf8) {
    std::FILE* out = to_errors ? stderr : stdout;
    std::fwrite(utf8.data(), 1, utf8.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

}  // namespace platform::detail

// A terminal here always belongs to the shell that started the program.
void platform::hold_console_if_alone(const std::string&) {}
