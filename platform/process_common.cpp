/*
 * Works out the exe's folder from its path, and turns an argument list into one command line that
 * the receiving program splits back into the same arguments.
 */
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace platform {

std::string own_exe_dir() { return parent_dir(own_exe_path()); }

std::string join_command_line(const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (i) out += ' ';
        bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
        if (quote) out += '"';
        size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            // The backslashes held back so far double only before a quote, plus one for the quote
            // itself: one becomes three.
            if (c == '"') {
                out.append(backslashes * 2 + 1, '\\');
            } else {
                out.append(backslashes, '\\');
            }
            backslashes = 0;
            out += c;
        }
        // The closing quote follows, so a single trailing backslash would escape it.
        out.append(quote ? backslashes * 2 : backslashes, '\\');
        if (quote) out += '"';
    }
    return out;
}

}  // namespace platform
