#include "launcher/bounded_file.hpp"

namespace launcher {

BoundedFile::BoundedFile(std::string path, unsigned long long limit)
    : path_(std::move(path)), limit_(limit) {}

void BoundedFile::open_fresh() {
    file_.reset();  // closed first: an open file cannot be renamed everywhere
    if (!platform::move_replacing(path_, path_ + ".1")) platform::remove_file(path_);
}

void BoundedFile::append(std::string_view data) {
    if (!file_) {
        file_ = std::make_unique<platform::AppendFile>(path_);
        size_ = file_->size();
    }
    if (size_ > 0 && size_ + data.size() > limit_) {
        open_fresh();
        file_ = std::make_unique<platform::AppendFile>(path_);
        size_ = file_->size();
    }
    file_->write(data);
    size_ += data.size();
}

}  // namespace launcher
