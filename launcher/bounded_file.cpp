#include "launcher/bounded_file.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace launcher {

namespace {

// Where a piece that does not fit is cut: after the last line end that fits, so that the
// previous file ends with a whole line; a piece whose line ends all lie past the room starts
// the new file; one with no line end at all is cut at a character boundary. Either way no
// UTF-8 character is split, also one begun by the piece before.
size_t cut_point(std::string_view data, unsigned long long room) {
    size_t leading = 0;  // the rest of a character the previous piece began
    while (leading < 3 && leading < data.size() &&
           (static_cast<unsigned char>(data[leading]) & 0xC0) == 0x80)
        ++leading;
    const size_t fits = room < data.size() ? static_cast<size_t>(room) : data.size();
    if (fits > 0)
        if (size_t nl = data.rfind('\n', fits - 1); nl != std::string_view::npos) return nl + 1;
    if (data.find('\n') != std::string_view::npos) return leading;
    return std::max(leading, platform::utf8_boundary_before(data, fits));
}

}  // namespace

BoundedFile::BoundedFile(std::string path, unsigned long long limit)
    : path_(std::move(path)), limit_(limit) {}

void BoundedFile::open_fresh() {
    file_.reset();  // closed first: an open file cannot be renamed everywhere
    if (!platform::try_move_replacing(path_, path_ + ".1")) platform::try_delete_file(path_);
}

void BoundedFile::append(std::string_view data) {
    if (!file_) {
        file_ = std::make_unique<platform::AppendFile>(path_);
        size_ = file_->size();
    }
    if (size_ > 0 && size_ + data.size() > limit_) {
        const size_t cut = cut_point(data, size_ < limit_ ? limit_ - size_ : 0);
        if (cut > 0) file_->write(data.substr(0, cut));
        data.remove_prefix(cut);
        open_fresh();
        file_ = std::make_unique<platform::AppendFile>(path_);
        size_ = file_->size();
    }
    file_->write(data);
    size_ += data.size();
}

}  // namespace launcher
