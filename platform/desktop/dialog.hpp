// Modal message boxes with no owner window.
#pragma once
#include <string>

namespace platform {

enum class DialogIcon { error, information };

// Returns when the user has closed the box, or at once when it cannot be shown.
void message_box(const std::string& text, const std::string& caption, DialogIcon icon,
                 bool topmost = false);

}  // namespace platform
