// A log file of bounded size: past its limit it becomes the one previous file (its name + ".1")
// and a new one starts. Where that rename cannot happen (a viewer holds either file without
// delete sharing, a folder in the previous file's place), the bytes are copied over the previous
// file and the file emptied in place instead: nothing is deleted, and the bound holds.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs.hpp"

namespace launcher {

class BoundedFile {
public:
    // `heading` gives the first line of each file a rollover begins: which run it continues.
    BoundedFile(std::string path, unsigned long long limit,
                std::function<std::string()> heading = {});
    // Throws std::runtime_error when the file cannot be opened or written, or kept to its bound.
    void append(std::string_view data);
    const std::string& path() const { return path_; }
    // Why the last rollover could not rename, once; then empty until another one cannot.
    std::string take_rollover_failure() { return std::exchange(rollover_failure_, {}); }

private:
    void roll_over();

    std::string path_;
    unsigned long long limit_;
    std::function<std::string()> heading_;
    std::string rollover_failure_;
    std::unique_ptr<platform::AppendFile> file_;
    unsigned long long size_ = 0;
};

}  // namespace launcher
