// For tests of the real tray only: what it asks of the shell, which cannot be read back or made
// to fail here.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/image.hpp"
#include "platform/desktop/tray.hpp"

namespace platform {

struct ShellCall {
    enum Kind { add, modify, remove, set_version } kind = add;
    std::string tip, info_title, info_text;
    bool has_icon = false, has_tip = false, has_info = false;
    unsigned info_flags = 0;
    Rgba icon_centre;  // the centre pixel of the icon handed over, when there is one
};

// Sees each call before the shell does; a result replaces the shell's answer and the shell is not
// called.
using ShellHook = std::function<std::optional<bool>(const ShellCall&)>;

// create_tray_icon() with every call to the shell shown to `hook` first.
std::unique_ptr<TrayIcon> create_observed_tray_icon(const TrayWindowName& window,
                                                    const Image& image, const std::string& title,
                                                    Menu menu, TrayOptions options, ShellHook hook);

}  // namespace platform
