// The browser-address check on arbitrary text: what it accepts can reach the browser's command
// line, so it holds only a scheme, a host of plain characters, a whole-number port and a slash.
#include <cstdlib>
#include <string>

#include "launcher/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    if (!launcher::plain_address(url)) return 0;
    const size_t start = url.rfind("https://", 0) == 0 ? 8 : 7;
    if (url.rfind("http://", 0) != 0 && start != 8) std::abort();
    for (size_t i = start; i < url.size(); ++i) {
        const char c = url[i];
        const bool plain = std::isalnum(static_cast<unsigned char>(c)) ||
                           std::string_view("-._:[]").find(c) != std::string_view::npos ||
                           (c == '/' && i + 1 == url.size());
        if (!plain) std::abort();  // a quote, a space, %, @, a control character or a path
    }
    if (launcher::names_this_machine(url) && !launcher::plain_address(url)) std::abort();
    return 0;
}
