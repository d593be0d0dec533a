// The launcher's identity on the desktop: its tray window, as tools that look for a running
// launcher find it.
#pragma once
#include "platform/desktop/tray.hpp"

namespace launcher {

inline constexpr const char* TRAY_WINDOW_CLASS = "KelvaraTrayWindow";
inline constexpr const char* TRAY_WINDOW_TITLE = "Kelvara";

inline platform::TrayWindowName tray_window() { return {TRAY_WINDOW_CLASS, TRAY_WINDOW_TITLE}; }

}  // namespace launcher
