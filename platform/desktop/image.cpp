// The image facility's portable part: colours, and scaling an image down by area averaging for
// a drawn icon shown at the tray's size.
#include "platform/desktop/image.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace platform {

Rgba parse_color(const std::string& hex) {
    if (hex.size() != 7 || hex[0] != '#' ||
        hex.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos)
        throw std::invalid_argument("无效的颜色: " + hex);
    auto byte = [&](size_t i) {
        return static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16));
    };
    return {byte(1), byte(3), byte(5), 255};
}

Image scale_box(const Image& src, int width, int height) {
    if (width <= 0 || height <= 0 || (width == src.width && height == src.height)) return src;
    Image out(width, height);
    // In units where a source pixel is `width` (`height`) long and a target pixel `src.width`
    // (`src.height`): each source pixel counts by the area it shares with the target pixel.
    const std::uint64_t total = std::uint64_t(src.width) * std::uint64_t(src.height);
    for (int y = 0; y < height; ++y) {
        const long long y0 = 1LL * y * src.height, y1 = y0 + src.height;
        for (int x = 0; x < width; ++x) {
            const long long x0 = 1LL * x * src.width, x1 = x0 + src.width;
            // Colour weighted by alpha as well (premultiplied), so that transparent pixels
            // lend the edge no colour.
            std::uint64_t a = 0, r = 0, g = 0, b = 0;
            for (long long sy = y0 / height; sy * height < y1 && sy < src.height; ++sy) {
                const long long oy = std::min(y1, (sy + 1) * height) - std::max(y0, sy * height);
                for (long long sx = x0 / width; sx * width < x1 && sx < src.width; ++sx) {
                    const long long ox = std::min(x1, (sx + 1) * width) - std::max(x0, sx * width);
                    const Rgba& p = src.at(static_cast<int>(sx), static_cast<int>(sy));
                    const std::uint64_t w = std::uint64_t(ox * oy) * p.a;
                    a += w;
                    r += w * p.r;
                    g += w * p.g;
                    b += w * p.b;
                }
            }
            if (a == 0) continue;
            out.at(x, y) = {static_cast<std::uint8_t>((r + a / 2) / a),
                            static_cast<std::uint8_t>((g + a / 2) / a),
                            static_cast<std::uint8_t>((b + a / 2) / a),
                            static_cast<std::uint8_t>((a + total / 2) / total)};
        }
    }
    return out;
}

}  // namespace platform
