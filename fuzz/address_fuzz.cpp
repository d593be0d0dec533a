// The browser-address check on arbitrary text: what it accepts can reach the browser's command
// line, so it holds only a scheme, a host of plain characters, a whole-number port, and (for an
// address of this machine) a path, query and fragment of URL characters.
#include <cstdlib>
#include <string>

#include "launcher/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> probed = launcher::probe_addresses(url);
    if (probed.empty() || probed[0].empty()) std::abort();  // every address is probed somewhere
    if (!launcher::address_problem(url).empty()) return 0;
    const size_t start = url.rfind("https://", 0) == 0 ? 8 : 7;
    if (url.rfind("http://", 0) != 0 && start != 8) std::abort();
    const bool plain = launcher::plain_address(url);
    for (size_t i = start; i < url.size(); ++i) {
        const char c = url[i];
        if (std::isalnum(static_cast<unsigned char>(c)) ||
            std::string_view("-._:[]").find(c) != std::string_view::npos ||
            (c == '/' && i + 1 == url.size()))
            continue;
        // Beyond a plain address: only URL characters, and only for this machine.
        if (plain || std::string_view("~!$&'()*+,;=/?#@%").find(c) == std::string_view::npos)
            std::abort();  // a quote, a space, a backslash, a control character
        if (probed != std::vector<std::string>{"127.0.0.1", "::1"} &&
            probed != std::vector<std::string>{"::1"} && url.find("127.0.0.1") == std::string::npos)
            std::abort();  // a path on an address of another machine
    }
    return 0;
}
