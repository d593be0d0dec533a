// What the launcher shows: each status's colour and title, the icon image (an installation
// icon, or the drawn disc with its letter), and the notifications.
#include "launcher/diagnostics.hpp"
#include "launcher/tray_launcher.hpp"
#include "platform/fs.hpp"

namespace launcher {

const std::map<std::string, std::string> TrayLauncher::STATUS_COLORS = {
    {STATUS_STARTING, "#FFA500"}, {STATUS_READY, "#00FF00"},   {STATUS_ERROR, "#FF0000"},
    {STATUS_STOPPING, "#808080"}, {STATUS_STOPPED, "#FF0000"},
};

const std::map<std::string, std::string> TrayLauncher::STATUS_TEXTS = {
    {STATUS_STARTING, "Kelvara - 启动中..."}, {STATUS_READY, "Kelvara - 服务运行中"},
    {STATUS_ERROR, "Kelvara - 启动失败"},     {STATUS_STOPPING, "Kelvara - 正在停止..."},
    {STATUS_STOPPED, "Kelvara - 服务无响应"},
};

namespace {

std::string lookup(const std::map<std::string, std::string>& table, const std::string& key,
                   const std::string& fallback) {
    auto it = table.find(key);
    return it == table.end() ? fallback : it->second;
}

// A file of the installation's files folder.
std::string in_files(const std::string& base_dir, const std::string& name) {
    return platform::join_path(platform::join_path(base_dir, "files"), name);
}

}  // namespace

std::optional<platform::Image> TrayLauncher::_load_icon_file() {
    for (const std::string& path :
         {in_files(current_dir, "logo.ico"), platform::join_path(current_dir, "icon.ico"),
          platform::join_path(current_dir, "logo.ico")}) {
        if (!platform::exists(path)) continue;
        if (auto image = platform::load_icon_file(path)) return image;
    }
    return std::nullopt;
}

platform::Image TrayLauncher::_create_icon_image(const std::string& color) {
    std::call_once(icon_lookup_, [this] { base_icon_ = _load_icon_file(); });
    if (base_icon_) return *base_icon_;

    platform::Image image(64, 64);
    platform::fill_ellipse(image, 4, 4, 60, 60, platform::parse_color(color));
    // Never from the working directory, which a shortcut can set anywhere: a font file is
    // parsed, so it comes from the system or from the installation itself.
    std::optional<platform::Font> font =
        platform::Font::truetype(platform::join_path(platform::system_font_dir(), "arial.ttf"), 32);
    if (!font) font = platform::Font::truetype(in_files(current_dir, "arial.ttf"), 32);
    if (!font) font = platform::Font::default_font();
    auto box = font->measure("K");
    int width = box.right - box.left, height = box.bottom - box.top;
    auto floor_div = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    int x = floor_div(64 - width, 2);
    int y = floor_div(64 - height, 2) - 4;
    font->draw(image, "K", x, y, {255, 255, 255, 255});
    return image;
}

void TrayLauncher::_update_icon() {
    if (!icon) return;
    std::string s = status.get();
    icon->set_image(_create_icon_image(lookup(STATUS_COLORS, s, "#FFA500")));
    icon->set_title(lookup(STATUS_TEXTS, s, "Kelvara"));
    try {
        icon->update_menu();
    } catch (...) {
        // A failed rebuild only leaves an older status line.
        log_ignored_failure("菜单更新");
    }
}

void TrayLauncher::_show_status(const std::string& new_status, const std::string& message) {
    status.set(new_status);
    status_message.set(message);
    _update_icon();
}

void TrayLauncher::_notify(const std::string& title, const std::string& message,
                           platform::NotifyKind kind) {
    if (!icon) return;
    // A balloon is easily missed (quiet hours, a locked screen, a hidden icon): the log keeps it.
    log_event("通知: " + title + ": " + message);
    try {
        icon->notify(title, message, kind);
    } catch (...) {
        // Notifications are best-effort.
        log_ignored_failure("通知");
    }
}

}  // namespace launcher
