// The command-line builder: arguments joined by the Windows convention come back whole when the
// C runtime splits the line again (its documented rules, written out here). Input: arguments
// separated by NULs.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace {

// How the Microsoft C runtime splits a command line after the program's name.
std::vector<std::string> crt_split(const std::string& line) {
    std::vector<std::string> args;
    size_t i = 0;
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size()) return args;
        std::string arg;
        bool quoted = false;
        for (;;) {
            size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
            if (i < line.size() && line[i] == '"') {
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2) {
                    arg += '"';
                    ++i;
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';  // "" inside quotes is a quote
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            arg.append(backslashes, '\\');
            if (i == line.size() || (!quoted && (line[i] == ' ' || line[i] == '\t'))) break;
            arg += line[i++];
        }
        args.push_back(arg);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<std::string> args;
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    args.push_back(current);
    if (crt_split(platform::join_command_line(args)) != args) std::abort();
    return 0;
}
