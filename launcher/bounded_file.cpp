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

BoundedFile::BoundedFile(std::string path, unsigned long long limit,
                         std::function<std::string()> heading)
    : path_(std::move(path)), limit_(limit), heading_(std::move(heading)) {}

void BoundedFile::roll_over() {
    file_.reset();  // closed first: an open file cannot be renamed everywhere
    const std::string previous = path_ + ".1";
    const unsigned long error = platform::move_replacing(path_, previous);
    if (error == 0) return;
    // Through handles, which a viewer's read and write sharing allows where a rename is refused.
    // The copy is best-effort; emptying the file is what keeps the bound.
    rollover_failure_ = "无法把 " + path_ + " 改名为 " + platform::file_name(previous) + "：" +
                        platform::system_error_text(error) + "，改为复制后清空";
    try {
        platform::write_file(previous, platform::read_file(path_, limit_ * 2));
    } catch (const std::exception& e) {
        rollover_failure_ += std::string("（复制失败：") + e.what() + "）";
    }
    platform::write_file(path_, "");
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
        roll_over();
        file_ = std::make_unique<platform::AppendFile>(path_);
        size_ = file_->size();
        if (heading_ && size_ == 0) {
            const std::string heading = heading_();
            file_->write(heading);
            size_ += heading.size();
        }
    }
    file_->write(data);
    size_ += data.size();
}

}  // namespace launcher
