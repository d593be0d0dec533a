/*
 * Shows the text through MessageBoxW with an OK button alone; the call blocks its thread until the
 * box is closed.
 */
#include <windows.h>

#include "platform/desktop/dialog.hpp"
#include "platform/text.hpp"

namespace platform {

void message_box(const std::string& text, const std::string& caption, DialogIcon icon,
                 bool topmost) {
    UINT style = MB_OK | (icon == DialogIcon::error ? MB_ICONERROR : MB_ICONINFORMATION);
    if (topmost) style |= MB_TOPMOST;
    MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(), style);
}

}  // namespace platform
