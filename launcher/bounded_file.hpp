// A log file of bounded size: past its limit it becomes the one previous file (its name + ".1")
// and a new one starts. Where that rename cannot happen (a folder in the previous file's place),
// the file starts again empty rather than grow.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "platform/fs.hpp"

namespace launcher {

class BoundedFile {
public:
    BoundedFile(std::string path, unsigned long long limit);
    // Throws std::runtime_error when the file cannot be opened or written.
    void append(std::string_view data);
    const std::string& path() const { return path_; }

private:
    void open_fresh();

    std::string path_;
    unsigned long long limit_;
    std::unique_ptr<platform::AppendFile> file_;
    unsigned long long size_ = 0;
};

}  // namespace launcher
