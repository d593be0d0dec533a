// Images through GDI: everything is drawn in white onto a blank 32-bit DIB used as a mask, since
// GDI leaves alpha at 0; the mask then decides which pixels take the colour, fully opaque.
#include <windows.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "platform/desktop/image.hpp"
#include "platform/desktop/win/gdi_image.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/wait.hpp"
#include "platform/win/handle.hpp"

namespace platform {

using win::MemoryDc;
using win::Selected;
using win::UniqueGdi;

namespace {

BITMAPINFO top_down_info(int w, int h) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    // A negative height puts the top row first, as in Image. At 32 bits rows need no padding, so
    // pixel (x, y) is element y * w + x in both.
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    return bi;
}

// Paints with `paint` in white on black and gives which pixels were touched.
std::vector<bool> render_mask(int w, int h, const std::function<void(HDC)>& paint) {
    MemoryDc dc;
    BITMAPINFO bi = top_down_info(w, h);
    void* bits = nullptr;
    UniqueGdi<HBITMAP> dib(CreateDIBSection(dc.get(), &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!dib || !bits) throw std::runtime_error("无法创建位图");
    std::fill_n(static_cast<std::uint32_t*>(bits), w * h, 0u);
    {
        Selected sel(dc.get(), dib.get());
        paint(dc.get());
        // GDI may batch drawing calls; they must have reached the bitmap before its memory is read
        // directly below.
        GdiFlush();
    }
    std::vector<bool> mask(static_cast<size_t>(w * h));
    auto* px = static_cast<const std::uint32_t*>(bits);
    // Any nonzero colour byte counts as touched, so the painting has to be pure black and white
    // for a sharp result.
    for (int i = 0; i < w * h; ++i) mask[static_cast<size_t>(i)] = (px[i] & 0x00FFFFFF) != 0;
    return mask;
}

// The mask must have the image's own size, since one index serves both. Touched pixels are
// replaced, not blended, and the alpha passed in is ignored.
void apply_mask(Image& image, const std::vector<bool>& mask, Rgba color) {
    color.a = 255;
    for (size_t i = 0; i < mask.size(); ++i)
        if (mask[i]) image.pixels[i] = color;
}

}  // namespace

void fill_ellipse(Image& image, int x0, int y0, int x1, int y1, Rgba color) {
    auto mask = render_mask(image.width, image.height, [&](HDC dc) {
        UniqueGdi<HBRUSH> brush(CreateSolidBrush(RGB(255, 255, 255)));
        UniqueGdi<HPEN> pen(CreatePen(PS_SOLID, 1, RGB(255, 255, 255)));
        // Declared after the brush and pen, so destroyed before them: a GDI object must not be
        // deleted while it is selected into a DC.
        Selected b(dc, brush.get()), p(dc, pen.get());
        // GDI's box excludes its right and bottom edges.
        Ellipse(dc, x0, y0, x1 + 1, y1 + 1);
    });
    apply_mask(image, mask, color);
}

struct Font::Impl {
    UniqueGdi<HFONT> font;
    std::wstring added_file;  // private font resource to remove again
    bool is_default = false;
    ~Impl() {
        // Released here, before the file's resource is removed; left to the member's own
        // destructor, it would go only after this body had run.
        font.reset();
        if (!added_file.empty()) RemoveFontResourceExW(added_file.c_str(), FR_PRIVATE, nullptr);
    }
};

Font::Font(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
Font::~Font() = default;
Font::Font(Font&&) noexcept = default;
Font& Font::operator=(Font&&) noexcept = default;
// A moved-from Font has no Impl, so neither this nor measuring or drawing may be called on it.
bool Font::is_default() const { return impl_->is_default; }

std::optional<Font> Font::truetype(const std::string& file, int pixel_size) {
    if (!is_regular_file(file)) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    // Absolute, so that the removal in ~Impl names the same file even if the current directory has
    // changed since.
    std::wstring wfile = widen(absolute_path(file));
    if (AddFontResourceExW(wfile.c_str(), FR_PRIVATE, nullptr) == 0) return std::nullopt;
    // Recorded as soon as the file is added: if creating the font fails, ~Impl still removes the
    // resource.
    impl->added_file = wfile;
    // A negative height sets the character height, without the internal leading. Smoothing is off
    // because grey edge pixels would be nonzero in the mask and come out fully opaque.
    impl->font.reset(CreateFontW(-pixel_size, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                                 DEFAULT_CHARSET, OUT_TT_ONLY_PRECIS, CLIP_DEFAULT_PRECIS,
                                 NONANTIALIASED_QUALITY, DEFAULT_PITCH, L"Arial"));
    if (!impl->font) return std::nullopt;
    return Font(std::move(impl));
}

Font Font::default_font() {
    LOGFONTW lf{};
    GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof lf, &lf);
    // The stock font is copied rather than used directly, so that smoothing can be turned off and
    // the handle is ours to delete.
    lf.lfQuality = NONANTIALIASED_QUALITY;
    auto impl = std::make_unique<Impl>();
    impl->font.reset(CreateFontIndirectW(&lf));
    impl->is_default = true;
    if (!impl->font) throw std::runtime_error("无法创建默认字体");
    return Font(std::move(impl));
}

// Joins the ink boxes of the glyphs while a pen moves along by each advance. With an advance of 10
// and ink 8 wide starting at 1, two glyphs cover 1 to 9 and 11 to 19, giving left 1 and right 19.
// Empty text gives an all-zero box.
Font::Box Font::measure(const std::string& text) const {
    MemoryDc dc;
    Selected sel(dc.get(), impl_->font.get());
    TEXTMETRICW tm{};
    GetTextMetricsW(dc.get(), &tm);
    std::wstring wtext = widen(text);
    // Each FIXED holds its fraction first, then its whole part, so {0, 1} is 1.0.
    const MAT2 identity{{0, 1}, {0, 0}, {0, 0}, {0, 1}};
    Box box{};
    bool any = false;
    int pen = 0;
    for (wchar_t c : wtext) {
        GLYPHMETRICS gm{};
        if (GetGlyphOutlineW(dc.get(), c, GGO_METRICS, &gm, 0, nullptr, &identity) == GDI_ERROR) {
            // A raster font has no outlines: take the whole cell.
            SIZE size{};
            GetTextExtentPoint32W(dc.get(), wtext.c_str(), static_cast<int>(wtext.size()), &size);
            // This is the extent of the whole text, so boxes gathered so far are dropped.
            return {0, 0, size.cx, size.cy};
        }
        int left = pen + gm.gmptGlyphOrigin.x;
        // The glyph's origin is measured upwards from the baseline, which lies tmAscent below the
        // top: ascent 12 and origin 9 give a top of 3.
        int top = tm.tmAscent - gm.gmptGlyphOrigin.y;
        Box b{left, top, left + static_cast<int>(gm.gmBlackBoxX),
              top + static_cast<int>(gm.gmBlackBoxY)};
        if (!any) {
            box = b;
            any = true;
        } else {
            box = {std::min(box.left, b.left), std::min(box.top, b.top),
                   std::max(box.right, b.right), std::max(box.bottom, b.bottom)};
        }
        pen += gm.gmCellIncX;
    }
    return box;
}

void Font::draw(Image& image, const std::string& text, int x, int y, Rgba color) const {
    std::wstring wtext = widen(text);
    auto mask = render_mask(image.width, image.height, [&](HDC dc) {
        Selected sel(dc, impl_->font.get());
        // In opaque mode the text's background would be filled, in white by default, and the whole
        // cell would count as ink.
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, RGB(255, 255, 255));
        // Makes (x, y) the top left of the text cell, the same reference point measure uses, so
        // its box can be shifted by (x, y) to find the ink.
        SetTextAlign(dc, TA_TOP | TA_LEFT);
        TextOutW(dc, x, y, wtext.c_str(), static_cast<int>(wtext.size()));
    });
    apply_mask(image, mask, color);
}

std::string system_font_dir() {
    wchar_t dir[MAX_PATH];
    UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
    return narrow(std::wstring(dir, n)) + "\\Fonts";
}

namespace win {

UniqueHIcon icon_from_image(const Image& image) {
    if (image.width <= 0 || image.height <= 0) throw std::runtime_error("空图像");
    MemoryDc dc;
    BITMAPINFO bi = top_down_info(image.width, image.height);
    void* bits = nullptr;
    UniqueGdi<HBITMAP> color(CreateDIBSection(dc.get(), &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
    UniqueGdi<HBITMAP> mask(CreateBitmap(image.width, image.height, 1, 1, nullptr));
    if (!color || !bits || !mask) throw std::runtime_error("无法创建图标位图");
    auto* px = static_cast<std::uint32_t*>(bits);
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        const Rgba& p = image.pixels[i];
        // Packed as 0xAARRGGBB: opaque red becomes 0xFFFF0000.
        px[i] = (std::uint32_t(p.a) << 24) | (std::uint32_t(p.r) << 16) |
                (std::uint32_t(p.g) << 8) | p.b;
    }
    // TRUE asks for an icon rather than a cursor. The system copies both bitmaps, so they can be
    // freed when this function returns.
    ICONINFO info{TRUE, 0, 0, mask.get(), color.get()};
    // Under wine on a loaded machine the call has been seen to fail now and then, without an
    // error of its own: it is tried a few times before the failure is reported.
    for (int attempt = 1;; ++attempt) {
        // Cleared so that a failure which sets no error is not reported with an older one.
        SetLastError(ERROR_SUCCESS);
        UniqueHIcon icon(CreateIconIndirect(&info));
        if (icon) return icon;
        if (attempt == 3)
            throw std::runtime_error("无法创建图标: " + system_error_text(GetLastError()));
        // Waits 20 ms, then 40 ms; the third failure throws.
        pause(std::chrono::milliseconds(20 * attempt));
    }
}

std::optional<Image> image_from_icon(HICON icon) {
    ICONINFO info{};
    if (!GetIconInfo(icon, &info)) return std::nullopt;
    // GetIconInfo hands over new bitmaps that the caller must delete, so both are owned before any
    // early return.
    UniqueGdi<HBITMAP> color(info.hbmColor), mask(info.hbmMask);
    BITMAP bm{};
    // A black-and-white icon has no colour bitmap and gives nothing.
    if (!color || !GetObjectW(color.get(), sizeof bm, &bm)) return std::nullopt;
    int w = bm.bmWidth, h = bm.bmHeight;
    MemoryDc dc;
    BITMAPINFO bi = top_down_info(w, h);
    std::vector<std::uint32_t> px(static_cast<size_t>(w * h));
    if (!GetDIBits(dc.get(), color.get(), 0, static_cast<UINT>(h), px.data(), &bi, DIB_RGB_COLORS))
        return std::nullopt;
    // Icons without an alpha channel read back with alpha 0 everywhere. Taken literally they would
    // be invisible, so their transparency comes from the mask bitmap instead.
    bool has_alpha = false;
    for (auto p : px) has_alpha |= (p >> 24) != 0;
    std::vector<std::uint32_t> mpx;
    if (!has_alpha) {
        mpx.resize(px.size());
        if (!GetDIBits(dc.get(), mask.get(), 0, static_cast<UINT>(h), mpx.data(), &bi,
                       DIB_RGB_COLORS))
            return std::nullopt;
    }
    Image image(w, h);
    for (size_t i = 0; i < px.size(); ++i) {
        std::uint32_t p = px[i];
        // In the mask, white means transparent and black opaque.
        std::uint8_t a = has_alpha ? std::uint8_t(p >> 24) : ((mpx[i] & 0xFFFFFF) ? 0 : 255);
        image.pixels[i] = {std::uint8_t(p >> 16), std::uint8_t(p >> 8), std::uint8_t(p), a};
    }
    return image;
}

}  // namespace win

std::optional<Image> load_icon_file(const std::string& path, int size) {
    if (!is_regular_file(path)) return std::nullopt;
    // Loaded without LR_SHARED, so the icon is ours to destroy once its pixels have been copied
    // out.
    win::UniqueHIcon icon(static_cast<HICON>(
        LoadImageW(nullptr, widen(path).c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE)));
    if (!icon) return std::nullopt;
    auto image = win::image_from_icon(icon.get());
    if (image) image->source = path;
    return image;
}

}  // namespace platform
