// What both systems' files share: the whole-file writes on top of each system's one write.
#include "platform/fs.hpp"

#include <atomic>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace platform {

void write_file(const std::string& path, const std::string& contents) {
    detail::write_contents(path, contents, false, false);
}

namespace {

// "<name>.<pid>-<n>.tmp" beside the file named `name`: the writer's pid, or nothing.
std::optional<long long> temporary_writer(const std::string& entry, const std::string& name) {
    const std::string head = name + ".", tail = ".tmp";
    if (entry.size() <= head.size() + tail.size() || entry.rfind(head, 0) != 0 ||
        entry.compare(entry.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    const std::string middle = entry.substr(head.size(), entry.size() - head.size() - tail.size());
    const size_t dash = middle.find('-');
    if (dash == 0 || dash == std::string::npos || dash > 10 || dash + 1 == middle.size())
        return std::nullopt;
    for (size_t i = 0; i < middle.size(); ++i)
        if (i != dash && (middle[i] < '0' || middle[i] > '9')) return std::nullopt;
    return std::stoll(middle.substr(0, dash));
}

}  // namespace

std::string file_name(const std::string& path) { return path.substr(path.find_last_of("\\/") + 1); }

void replace_file_contents(const std::string& path, const std::string& contents) {
    // A name of this writer's own, created afresh: two writers never share a temporary file, and
    // nothing planted under the name is written through or removed.
    static std::atomic<unsigned> written{0};
    std::string tmp;
    for (int tries = 1;; ++tries) {
        tmp = path + "." + std::to_string(own_pid()) + "-" + std::to_string(++written) + ".tmp";
        try {
            detail::write_contents(tmp, contents, true, true);
            break;
        } catch (const detail::NameTaken&) {
            if (tries == 100) throw;
        } catch (...) {
            // A full disk or a file-size limit leaves no half-written file beside the registry.
            remove_file(tmp);
            throw;
        }
    }
    detail::rename_replacing(tmp, path);
}

void remove_abandoned_temporaries(const std::string& path) {
    const std::string dir = parent_dir(path);
    const std::string name = file_name(path);
    for (const std::string& entry : folder_entries(dir)) {
        auto writer = temporary_writer(entry, name);
        if (writer && *writer != own_pid() && !process_may_exist(*writer))
            remove_file(join_path(dir, entry));
    }
}

}  // namespace platform
