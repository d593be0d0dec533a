// The tray menu as one table, top to bottom: the launcher builds its menu from it, and whoever
// drives the menu by keyboard (the tests, the benchmark) finds an entry's place in it.
#pragma once
#include <cstddef>

namespace launcher {

enum class MenuAction { status, open_browser, show_logs, quit, separator };

struct MenuEntry {
    MenuAction action;
    const char* text;  // nullptr: the status line, whose text is the current status message
    bool enabled;
};

inline constexpr MenuEntry MENU[] = {
    {MenuAction::status, nullptr, false},
    {MenuAction::separator, "", false},
    {MenuAction::open_browser, "打开浏览器", true},
    {MenuAction::show_logs, "查看日志", true},
    {MenuAction::separator, "", false},
    {MenuAction::quit, "退出", true},
};

// How many presses of the down arrow reach `action` in the open menu: the keyboard skips the
// separators, not the disabled status line.
constexpr int menu_downs(MenuAction action) {
    int downs = 0;
    for (const MenuEntry& entry : MENU) {
        if (entry.action == MenuAction::separator) continue;
        ++downs;
        if (entry.action == action) return downs;
    }
    return -1;
}

}  // namespace launcher
