// The system-tray icon: image, title, menu, notifications, and its message loop on the thread
// that created it. Requests from other threads are handed to that thread.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/image.hpp"

namespace platform {

struct MenuItem {
    std::function<std::string()> text;  // read each time the menu opens; empty: separator
    bool enabled = true;
    std::function<void()> action;        // failures are caught and ignored by the loop
    static MenuItem separator() { return {}; }
};
using Menu = std::vector<MenuItem>;

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual void set_image(const Image& image) = 0;
    virtual void set_title(const std::string& title) = 0;
    virtual void update_menu() = 0;
    virtual void notify(const std::string& title, const std::string& message) = 0;
    virtual void hide() = 0;
    virtual void stop() = 0;  // makes run() return
    virtual void run() = 0;   // blocks on the calling thread until stop()
};

// Empty when the tray can be used here; otherwise why not (no desktop, no window).
std::string tray_unavailable_reason();

// Creates the icon on the calling thread, which must later call run(). Throws on failure.
std::unique_ptr<TrayIcon> create_tray_icon(const std::string& id, const Image& image,
                                           const std::string& title, Menu menu);

// The class name and title of the tray's hidden window, for tools that look for a running
// launcher.
constexpr const char* TRAY_WINDOW_CLASS = "KelvaraTrayWindow";
constexpr const char* TRAY_WINDOW_TITLE = "Kelvara";

}  // namespace platform
