// The tray's pieces beside its window and loop: the notification icon as the shell keeps it, and
// the popup menu.
#pragma once
#include <windows.h>

#include <functional>
#include <set>
#include <string>
// after windows.h, which it needs
#include <shellapi.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/desktop/tray.hpp"
#include "platform/win/handle.hpp"

namespace platform::win {

// The one call to the shell a notification icon makes; Shell_NotifyIconW unless another is
// handed in (a test's, which records what is asked and may answer in the shell's place).
using ShellCall = std::function<BOOL(DWORD message, NOTIFYICONDATAW& data)>;

// create_tray_icon() with every call to the shell made through `shell`.
std::unique_ptr<TrayIcon> create_tray_icon_with(const TrayWindowName& window, const Image& image,
                                                const std::string& title, Menu menu,
                                                TrayOptions options, ShellCall shell);

// The icon for an image at the small-icon size of the window's DPI. Throws on a bad image.
UniqueHIcon make_icon(const Image& image, HWND hwnd);

// Tells a failure the desktop works around, once per kind of failure for the program's life:
// a shell that refuses every change would otherwise fill the log.
class FailureReport {
public:
    explicit FailureReport(std::function<void(const std::string&)> sink) : sink_(std::move(sink)) {}
    void operator()(const std::string& kind, const std::string& what);
    // The same for the failure being handled; call only inside a catch block.
    void failed(const std::string& kind);

private:
    std::function<void(const std::string&)> sink_;
    std::set<std::string> told_;
};

// The notification icon: added, changed and removed through the shell call, with its image loaded
// at the tray's DPI. A refusal of the add is add()'s to answer; the other changes are
// best-effort, and their failures are reported (once per kind).
class ShellIcon {
public:
    ShellIcon(Image image, std::wstring title, ShellCall shell, FailureReport* report = nullptr);
    // Binds the icon to its window and loads the image; throws on a bad image.
    void attach(HWND hwnd, UINT callback_message);
    // False when the shell did not take the icon.
    bool add();
    void remove();
    // Gives the keyboard focus back to the notification area (after a menu closed unchosen).
    void focus();
    // The shell restarted and forgot every icon.
    void forget() { added_ = false; }
    // The image loaded again at the DPI the tray has now; the old one stays when that fails.
    void reload();
    void set_image(Image image);
    void set_title(std::wstring title);
    void notify(const std::wstring& title, const std::wstring& text, NotifyKind kind);
    const Image& image() const { return image_; }

private:
    // `tell`: a refusal is reported (once per kind of call).
    bool shell(DWORD message, NOTIFYICONDATAW& nid, bool tell = true);
    NOTIFYICONDATAW base(UINT flags) const;

    Image image_;
    std::wstring title_;
    ShellCall shell_;
    FailureReport* report_;
    HWND hwnd_ = nullptr;
    UINT callback_ = 0;
    UniqueHIcon icon_;
    bool added_ = false;
};

// The popup menu while it is shown, for refresh_menu().
struct OpenMenu {
    HMENU menu = nullptr;
    bool lay_out_again = false;  // closed by refresh_menu, to be shown again at its anchor
};

// Shows the items as a popup menu at (x, y) (the cursor's place for 0, 0) and waits for the
// user: the chosen item's index plus one, or 0 for none. An item text that cannot be read
// shows no menu this time. A menu that refresh_menu closed opens again at the same place.
int track_menu(HWND owner, const Menu& items, int x, int y, OpenMenu* open,
               FailureReport* report = nullptr);

// Reads the items' texts again into a menu that is open (a status line that moved on while the
// user looks); best-effort: a text that cannot be read stays as it was. A text longer than the
// one shown would be cut at the menu's width: then the menu is closed, and track_menu shows it
// again laid out anew. Nothing when no menu is open.
void refresh_menu(OpenMenu& open, const Menu& items, FailureReport* report = nullptr);

}  // namespace platform::win
