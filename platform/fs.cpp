// What both systems' files share, over each system's open, write, flush and lock.
#include "platform/fs.hpp"

#include <atomic>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/wait.hpp"

namespace platform {

namespace {

// Another holder is polled for rather than waited on, so that the wait has a deadline.
constexpr std::chrono::milliseconds kLockPoll{20};

void write_all(const OsHandle& file, std::string_view data, const std::string& path) {
    for (size_t done = 0; done < data.size();) {
        unsigned long error = 0;
        const size_t n = detail::write_some(file, data.substr(done), &error);
        if (n == 0)
            throw std::runtime_error("无法写入文件 " + path + ": " + system_error_text(error));
        done += n;
    }
}

}  // namespace

namespace detail {

void write_contents(const std::string& path, const std::string& contents, bool durable,
                    bool fresh) {
    OsHandle file = open_for_write(path, fresh);
    write_all(file, contents, path);
    unsigned long error = 0;
    if (durable && !flush_to_disk(file, &error))
        throw std::runtime_error("无法写入文件 " + path + ": " + system_error_text(error));
    if (!file.close()) throw std::runtime_error("无法写入文件: " + path);
}

}  // namespace detail

std::string read_file(const std::string& path, unsigned long long max_bytes) {
    detail::Readable file = detail::open_for_read(path);
    if (file.size > max_bytes) throw FileTooLarge(path, file.size, max_bytes);
    // Read in place into one buffer of the file's size and a byte more, where the end shows: a
    // registry of megabytes is neither copied piece by piece nor grown step by step.
    std::string data(static_cast<size_t>(file.size) + 1, '\0');
    size_t have = 0;
    for (;;) {
        if (have == data.size()) data.resize(data.size() * 2);  // it grew while read
        unsigned long error = 0;
        const long long n =
            detail::read_some(file.file, data.data() + have, data.size() - have, &error);
        if (n < 0)
            throw FileUnreadable("无法读取文件 " + path + ": " + system_error_text(error), error,
                                 detail::is_busy(error));
        if (n == 0) break;
        have += static_cast<size_t>(n);
        if (have > max_bytes) throw FileTooLarge(path, have, max_bytes);
    }
    data.resize(have);
    return data;
}

void write_file(const std::string& path, const std::string& contents) {
    detail::write_contents(path, contents, false, false);
}

AppendFile::AppendFile(const std::string& path) : path_(path) {
    detail::Opened opened = detail::open_plain(path, detail::Purpose::append);
    if (opened.not_plain) throw std::runtime_error("不是普通文件，不写入: " + path);
    if (!opened.file)
        throw std::runtime_error("无法打开文件写入 " + path + ": " +
                                 system_error_text(opened.error));
    file_ = std::move(opened.file);
}

AppendFile::~AppendFile() = default;

void AppendFile::write(std::string_view data) { write_all(file_, data, path_); }

unsigned long long AppendFile::size() const { return detail::size_of(file_); }

FileLock::FileLock(const std::string& path, std::chrono::milliseconds limit) {
    // Only a holder is waited for: another process's lock, or another program holding the lock
    // file unshared. A lock file that cannot be opened for any other reason will not open later
    // either, and is told at once rather than as a lock somebody holds.
    OsHandle file;
    const bool locked = retry_until(
        limit,
        [&] {
            if (!file) {
                detail::Opened opened = detail::open_plain(path, detail::Purpose::lock);
                if (opened.not_plain) {
                    failure_ = "不是普通文件: " + path;
                    return true;
                }
                if (!opened.file && !detail::is_busy(opened.error)) {
                    failure_ = "无法打开文件 " + path + ": " + system_error_text(opened.error);
                    return true;
                }
                file = std::move(opened.file);
            }
            return file && detail::try_lock(file);
        },
        kLockPoll, kLockPoll);
    if (!failure_.empty()) return;
    if (locked)
        file_ = std::move(file);
    else
        timed_out_ = true;
}

FileLock::~FileLock() {
    if (file_) detail::unlock(file_);  // then closed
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
            try_delete_file(tmp);
            throw;
        }
    }
    try {
        detail::rename_temporary_over(tmp, path);
    } catch (...) {
        try_delete_file(tmp);  // nor does a rename that was refused
        throw;
    }
}

void remove_abandoned_temporaries(const std::string& path) {
    const std::string dir = parent_dir(path);
    const std::string name = file_name(path);
    for (const std::string& entry : folder_entries(dir)) {
        auto writer = temporary_writer(entry, name);
        if (writer && *writer != own_pid() && !process_may_exist(*writer))
            try_delete_file(join_path(dir, entry));
    }
}

void create_directories(const std::string& path) {
    auto fail = [](const std::string& p, unsigned long error) {
        throw std::runtime_error("无法创建文件夹 " + p + ": " + system_error_text(error));
    };
    // Up to the nearest folder that exists, then down again, one level at a time.
    std::vector<std::string> missing;
    for (std::string p = absolute_path(path); !p.empty();) {
        const detail::Found found = detail::what_is_at(p);
        if (found == detail::Found::other) fail(p, detail::not_a_folder_error());
        if (found == detail::Found::folder) break;
        missing.push_back(p);
        std::string parent = parent_dir(p);
        if (parent == p) break;
        p = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (unsigned long error = detail::make_folder(*it)) fail(*it, error);
}

}  // namespace platform
