#include <unistd.h>

#include <cstdio>

#include "platform/console.hpp"

namespace platform::detail {

void write_console_line(bool to_errors, const std::string& utf8) {
    std::FILE* out = to_errors ? stderr : stdout;
    std::fwrite(utf8.data(), 1, utf8.size(), out);
    std::fputc('\n', out);
    // A terminal shows each line as it comes; a pipe or a file gets the lines in a few large
    // writes, the last at exit (one write per line cost as much as the rest of a sweep).
    static const bool terminal[2] = {isatty(STDOUT_FILENO) == 1, isatty(STDERR_FILENO) == 1};
    if (terminal[to_errors]) std::fflush(out);
}

}  // namespace platform::detail

// A terminal here always belongs to the shell that started the program.
void platform::hold_console_if_alone(const std::string&) {}
