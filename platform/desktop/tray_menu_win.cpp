#include <windows.h>

#include "platform/desktop/win/tray_parts.hpp"
#include "platform/text.hpp"

namespace platform::win {

namespace {

int track_once(HWND owner, const Menu& items, int x, int y, HMENU* open, FailureReport* report) {
    if (x == 0 && y == 0) {
        POINT pt{};
        GetCursorPos(&pt);
        x = pt.x;
        y = pt.y;
    }
    UniqueMenu menu(CreatePopupMenu());
    if (!menu) return 0;
    try {
        for (size_t i = 0; i < items.size(); ++i) {
            const MenuItem& item = items[i];
            std::string text = item.text ? item.text() : std::string();
            if (text.empty()) {
                AppendMenuW(menu.get(), MF_SEPARATOR, 0, nullptr);
            } else {
                AppendMenuW(menu.get(), MF_STRING | (item.enabled ? 0 : MF_GRAYED), i + 1,
                            widen(text).c_str());
            }
        }
    } catch (...) {
        // A text that cannot be read: no menu this time, nothing leaked.
        if (report) report->failed("托盘菜单: 无法读取菜单项的文字");
        return 0;
    }
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(owner);
    UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    *open = menu.get();
    int chosen = static_cast<int>(TrackPopupMenuEx(
        menu.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | align, x, y, owner, nullptr));
    *open = nullptr;
    PostMessageW(owner, WM_NULL, 0, 0);
    return chosen;
}

}  // namespace

int track_menu(HWND owner, const Menu& items, int x, int y, OpenMenu* open, FailureReport* report) {
    int chosen = 0;
    do {
        open->lay_out_again = false;
        chosen = track_once(owner, items, x, y, &open->menu, report);
    } while (chosen <= 0 && open->lay_out_again);
    return chosen;
}

void refresh_menu(OpenMenu& shown, const Menu& items, FailureReport* report) {
    HMENU open = shown.menu;
    if (!open) return;
    bool wider = false;
    for (size_t i = 0; i < items.size(); ++i) {
        const MenuItem& item = items[i];
        std::string text;
        try {
            text = item.text ? item.text() : std::string();
        } catch (...) {
            if (report) report->failed("托盘菜单: 无法读取菜单项的文字");
            continue;
        }
        if (text.empty()) continue;  // a separator stays one
        const std::wstring wide = widen(text);
        wchar_t shown[256] = {};
        GetMenuStringW(open, static_cast<UINT>(i + 1), shown, 256, MF_BYCOMMAND);
        // The menu keeps the width it was laid out with: a longer text would be cut.
        wider |= wide.size() > wcslen(shown);
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_STRING;
        info.dwTypeData = const_cast<wchar_t*>(wide.c_str());
        SetMenuItemInfoW(open, static_cast<UINT>(i + 1), FALSE, &info);
    }
    // The menu's window shows the new texts at its next paint: now.
    for (HWND w = FindWindowW(L"#32768", nullptr); w;
         w = FindWindowExW(nullptr, w, L"#32768", nullptr))
        if (reinterpret_cast<HMENU>(SendMessageW(w, MN_GETHMENU, 0, 0)) == open)
            InvalidateRect(w, nullptr, TRUE);
    if (wider) {
        shown.lay_out_again = true;
        EndMenu();
    }
}

}  // namespace platform::win
