#include <unistd.h>

#include <cstdio>

#include "platform/console.hpp"

namespace platform::detail {

void write_console_line(bool to_errors, const std::string& utf8, bool batched) {
    std::FILE* out = to_errors ? stderr : stdout;
    std::fwrite(utf8.data(), 1, utf8.size(), out);
    std::fputc('\n', out);
    static const bool terminal[2] = {isatty(STDOUT_FILENO) == 1, isatty(STDERR_FILENO) == 1};
    if (!batched || terminal[to_errors]) std::fflush(out);
}

void flush_console() {
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace platform::detail

// A terminal here always belongs to the shell that started the program.
void platform::hold_console_if_alone(const std::string&) {}
