// Between our RGBA images and GDI: icons from images and images from icons.
#pragma once
#include <windows.h>

#include "platform/desktop/image.hpp"
#include "platform/win/handle.hpp"

namespace platform::win {

// Throws std::runtime_error when the icon cannot be made.
UniqueHIcon icon_from_image(const Image& image);
std::optional<Image> image_from_icon(HICON icon);

}  // namespace platform::win
