#include <windows.h>

#include "platform/desktop/win/tray_parts.hpp"
#include "platform/text.hpp"

namespace platform::win {

int track_menu(HWND owner, const Menu& items, int x, int y) {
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
        return 0;  // a text that cannot be read: no menu this time, nothing leaked
    }
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(owner);
    UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    int chosen = static_cast<int>(TrackPopupMenuEx(
        menu.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | align, x, y, owner, nullptr));
    PostMessageW(owner, WM_NULL, 0, 0);
    return chosen;
}

}  // namespace platform::win
