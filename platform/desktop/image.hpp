// Images for the tray: RGBA pixel buffers, ICO files, filled ellipses and TrueType text.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Rgba&) const = default;
};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<Rgba> pixels;  // row-major, top row first
    // The icon file the image was read from, if any: the tray loads that file again at the
    // size it shows, so that the file's own best image is used at every DPI.
    std::string source;

    Image() = default;
    Image(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w * h)) {}
    Rgba& at(int x, int y) { return pixels[static_cast<size_t>(y * width + x)]; }
    const Rgba& at(int x, int y) const { return pixels[static_cast<size_t>(y * width + x)]; }
};

// The image at another size by area averaging (a box filter), alpha weighting the colours; the
// same image at its own size.
Image scale_box(const Image& src, int width, int height);

// "#RRGGBB" to an opaque colour; throws std::invalid_argument on anything else.
Rgba parse_color(const std::string& hex);

// Reads an .ico file at the given size; nothing when it does not open as an icon.
std::optional<Image> load_icon_file(const std::string& path, int size = 64);

// A filled ellipse without anti-aliasing inside the box whose corner pixels are (x0, y0) and
// (x1, y1), both included.
void fill_ellipse(Image& image, int x0, int y0, int x1, int y1, Rgba color);

class Font {
public:
    // A TrueType font file at a pixel size; nothing when the file cannot be loaded.
    static std::optional<Font> truetype(const std::string& file, int pixel_size);
    // The system's stock default font.
    static Font default_font();
    ~Font();
    Font(Font&&) noexcept;
    Font& operator=(Font&&) noexcept;
    bool is_default() const;

    struct Box {
        int left = 0, top = 0, right = 0, bottom = 0;
    };
    // The ink box of `text` drawn with its reference point (left end of the ascender line) at 0,0.
    Box measure(const std::string& text) const;
    // Draws without anti-aliasing, reference point at (x, y).
    void draw(Image& image, const std::string& text, int x, int y, Rgba color) const;

    struct Impl;

private:
    explicit Font(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The system's font folder ("C:\Windows\Fonts").
std::string system_font_dir();

}  // namespace platform
