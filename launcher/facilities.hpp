// What the launcher needs of the desktop: the tray, the browser, the file window.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "platform/desktop/image.hpp"
#include "platform/desktop/tray.hpp"

namespace launcher {

// What the launcher needs of the desktop; tests put recording stand-ins here.
struct Facilities {
    std::function<std::unique_ptr<platform::TrayIcon>(const platform::TrayWindowName&,
                                                      const platform::Image&,
                                                      const std::string& title, platform::Menu)>
        create_tray;
    std::function<bool(const std::string&)> open_url;
    std::function<bool(const std::string&)> open_folder;
    static Facilities system();
};

}  // namespace launcher
