// What both systems' files share: the whole-file writes on top of each system's one write.
#include "platform/fs.hpp"

#include <atomic>
#include <string>

#include "platform/process.hpp"

namespace platform {

void write_file(const std::string& path, const std::string& contents) {
    detail::write_contents(path, contents, false, false);
}

void replace_file_contents(const std::string& path, const std::string& contents) {
    // A name of this writer's own, created afresh: two writers never share a temporary file, and
    // nothing planted under the name is written through.
    static std::atomic<unsigned> written{0};
    const std::string tmp =
        path + "." + std::to_string(own_pid()) + "-" + std::to_string(++written) + ".tmp";
    try {
        detail::write_contents(tmp, contents, true, true);
    } catch (...) {
        // A full disk or a file-size limit leaves no half-written file beside the registry.
        remove_file(tmp);
        throw;
    }
    detail::rename_replacing(tmp, path);
}

}  // namespace platform
