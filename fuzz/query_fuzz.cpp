// The process query's answer on arbitrary bytes: a path is given only for an existing file, and
// its name and folder are the path's own parts.
#include <cstdlib>
#include <string>
#include <string_view>

#include "registry/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto info = pid_manager::parse_query_output(bytes);
    if (!info) return 0;
    if (info->exe.empty() || info->name.empty()) std::abort();
    // The name ends the path, and the folder begins it.
    if (info->exe.size() < info->name.size() ||
        info->exe.compare(info->exe.size() - info->name.size(), std::string::npos, info->name) != 0)
        std::abort();
    if (info->exe.rfind(info->cwd.substr(0, info->cwd.find_last_not_of("\\/") + 1), 0) != 0)
        std::abort();
    return 0;
}
