#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <algorithm>

#include "platform/desktop/win/gdi_image.hpp"
#include "platform/desktop/win/tray_parts.hpp"
#include "platform/text.hpp"
#include "platform/win/system_library.hpp"

namespace platform::win {

namespace {

// A text longer than the field is cut between characters (never inside a surrogate pair) and
// ends with "…", so that a reader sees it was cut.
template <size_t N>
void copy_text(wchar_t (&dest)[N], const std::wstring& src) {
    const bool cut = src.size() > N - 1;
    size_t n = cut ? N - 2 : src.size();
    if (cut && n > 0 && IS_HIGH_SURROGATE(src[n - 1])) --n;
    std::copy_n(src.data(), n, dest);
    if (cut) dest[n++] = L'\u2026';
    dest[n] = L'\0';
}

// The small-icon size for a window's DPI. The per-DPI calls exist from Windows 10 1607 on.
int small_icon_size(HWND hwnd) {
    using DpiForWindow = UINT(WINAPI*)(HWND);
    using MetricsForDpi = int(WINAPI*)(int, UINT);
    static const auto dpi_for_window =
        win::loaded_function<DpiForWindow>(L"user32.dll", "GetDpiForWindow");
    static const auto metrics_for_dpi =
        win::loaded_function<MetricsForDpi>(L"user32.dll", "GetSystemMetricsForDpi");
    if (hwnd && dpi_for_window && metrics_for_dpi)
        if (UINT dpi = dpi_for_window(hwnd)) return metrics_for_dpi(SM_CXSMICON, dpi);
    return GetSystemMetrics(SM_CXSMICON);
}

}  // namespace

// An icon file is loaded again at the size the tray shows, so that its own image for that size
// is used rather than a large one shrunk by the shell; drawn images are averaged down to it.
// LoadIconWithScaleDown (comctl32 6, looked up: the import library lacks it) takes the file's
// image for that size or scales a larger one down; LoadImageW takes the nearest one.
UniqueHIcon make_icon(const Image& image, HWND hwnd) {
    if (!image.source.empty()) {
        using ScaleDown = HRESULT(WINAPI*)(HINSTANCE, PCWSTR, int, int, HICON*);
        static const auto scale_down =
            win::system_function<ScaleDown>(L"comctl32.dll", "LoadIconWithScaleDown");
        const int size = small_icon_size(hwnd);
        const std::wstring path = widen(image.source);
        HICON icon = nullptr;
        if (scale_down && SUCCEEDED(scale_down(nullptr, path.c_str(), size, size, &icon)) && icon)
            return UniqueHIcon(icon);
        if (HANDLE h = LoadImageW(nullptr, path.c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE))
            return UniqueHIcon(static_cast<HICON>(h));
    }
    // The shell would shrink a large image by dropping pixels, and with them the letter.
    const int size = small_icon_size(hwnd);
    return icon_from_image(image.width > size ? scale_box(image, size, size) : image);
}

void FailureReport::operator()(const std::string& kind, const std::string& what) {
    if (sink_ && told_.insert(kind).second) sink_(kind + ": " + what + "（同类失败只记录一次）");
}

void FailureReport::failed(const std::string& kind) {
    try {
        throw;
    } catch (const std::exception& e) {
        (*this)(kind, e.what());
    } catch (...) {
        (*this)(kind, "未知错误");
    }
}

namespace {

const char* shell_message_name(DWORD message) {
    switch (message) {
        case NIM_ADD:
            return "NIM_ADD";
        case NIM_MODIFY:
            return "NIM_MODIFY";
        case NIM_DELETE:
            return "NIM_DELETE";
        case NIM_SETFOCUS:
            return "NIM_SETFOCUS";
        case NIM_SETVERSION:
            return "NIM_SETVERSION";
        default:
            return "Shell_NotifyIconW";
    }
}

}  // namespace

ShellIcon::ShellIcon(Image image, std::wstring title, ShellCall shell, FailureReport* report)
    : image_(std::move(image)),
      title_(std::move(title)),
      shell_(std::move(shell)),
      report_(report) {}

void ShellIcon::attach(HWND hwnd, UINT callback_message) {
    hwnd_ = hwnd;
    callback_ = callback_message;
    icon_ = make_icon(image_, hwnd_);
}

bool ShellIcon::shell(DWORD message, NOTIFYICONDATAW& nid, bool tell) {
    const bool done = shell_ ? shell_(message, nid) : Shell_NotifyIconW(message, &nid);
    // The add's refusal is answered by its retries; the others are best-effort, told once.
    if (!done && tell && report_)
        (*report_)(std::string("托盘图标: 通知区域拒绝了 ") + shell_message_name(message),
                   system_error_text(GetLastError()));
    return done;
}

NOTIFYICONDATAW ShellIcon::base(UINT flags) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = TRAY_ICON_ID;
    nid.uFlags = flags;
    return nid;
}

bool ShellIcon::add() {
    NOTIFYICONDATAW nid = base(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    nid.uCallbackMessage = callback_;
    nid.hIcon = icon_.get();
    copy_text(nid.szTip, title_);
    // A timed-out add may still have reached the shell: then the icon is there to modify.
    if (!shell(NIM_ADD, nid, false) && !shell(NIM_MODIFY, nid, false)) return false;
    nid.uVersion = NOTIFYICON_VERSION_4;
    shell(NIM_SETVERSION, nid);
    added_ = true;
    return true;
}

void ShellIcon::reload() {
    try {
        icon_ = make_icon(image_, hwnd_);
    } catch (...) {
        // Keep the icon we had.
        if (report_) report_->failed("托盘图标: 无法按新的 DPI 载入图标");
    }
}

void ShellIcon::remove() {
    if (!added_) return;
    NOTIFYICONDATAW nid = base(0);
    shell(NIM_DELETE, nid);
    added_ = false;
}

void ShellIcon::focus() {
    if (!added_) return;
    NOTIFYICONDATAW nid = base(0);
    shell(NIM_SETFOCUS, nid);
}

void ShellIcon::set_image(Image image) {
    try {
        icon_ = make_icon(image, hwnd_);
    } catch (...) {
        // Checked by the caller already; the old icon stays.
        if (report_) report_->failed("托盘图标: 无法换上新图标");
        return;
    }
    image_ = std::move(image);
    if (!added_) return;
    NOTIFYICONDATAW nid = base(NIF_ICON);
    nid.hIcon = icon_.get();
    shell(NIM_MODIFY, nid);
}

void ShellIcon::set_title(std::wstring title) {
    title_ = std::move(title);
    if (!added_) return;
    NOTIFYICONDATAW nid = base(NIF_TIP | NIF_SHOWTIP);
    copy_text(nid.szTip, title_);
    shell(NIM_MODIFY, nid);
}

void ShellIcon::notify(const std::wstring& title, const std::wstring& text, NotifyKind kind) {
    if (!added_) return;
    NOTIFYICONDATAW nid = base(NIF_INFO);
    copy_text(nid.szInfoTitle, title);
    copy_text(nid.szInfo, text);
    // Not NIIF_RESPECT_QUIET_TIME: with it the shell drops the balloon in quiet time.
    nid.dwInfoFlags = kind == NotifyKind::error     ? NIIF_ERROR
                      : kind == NotifyKind::warning ? NIIF_WARNING
                                                    : NIIF_INFO;
    shell(NIM_MODIFY, nid);
}

}  // namespace platform::win
