// Line output for console programs: UTF-16 to a Windows console, UTF-8 to a pipe or file.
#pragma once
#include <string>

namespace platform {

void print_line(const std::string& utf8);
void print_error_line(const std::string& utf8);

}  // namespace platform
