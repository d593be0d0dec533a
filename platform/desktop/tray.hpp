// The system-tray icon: image, title, menu, notifications, and its message loop on the thread
// that created it. Requests from other threads are handed to that thread.
//
// Where each part lives (platform/desktop/):
//   tray_win.cpp            the tray: its requests' queue, the loop, the window's messages
//   message_window_win.cpp  the hidden window: class, creation, binding, destruction
//                           (win/message_window.hpp)
//   tray_shell_win.cpp      the icon as the shell keeps it: Shell_NotifyIconW, the icon's image
//                           at the tray's DPI (win/tray_parts.hpp, which also makes a tray with
//                           another shell call, as the tests do)
//   tray_menu_win.cpp       the popup menu (win/tray_parts.hpp)
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/image.hpp"

namespace platform {

struct MenuItem {
    std::function<std::string()> text;  // read each time the menu opens; empty: separator
    bool enabled = true;
    std::function<void()> action;  // failures are caught and ignored by the loop
    static MenuItem separator() { return {}; }
};
using Menu = std::vector<MenuItem>;

// How a notification looks: information, a warning, or an error.
enum class NotifyKind { info, warning, error };

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // These four may be called from any thread; the loop's thread applies them in order.
    virtual void set_image(const Image& image) = 0;
    virtual void set_title(const std::string& title) = 0;
    virtual void update_menu() = 0;
    virtual void notify(const std::string& title, const std::string& message,
                        NotifyKind kind = NotifyKind::info) = 0;
    virtual void hide() = 0;
    // From any thread: whether a click opens the menu (a menu already open stays).
    virtual void set_menu_enabled(bool enabled) = 0;
    virtual void end_loop() = 0;  // makes run() return; nothing else does
    virtual void run() = 0;       // blocks on the calling thread until end_loop()
    // Runs `task` on the loop's thread, from the loop itself (never inside a menu or a close
    // handler), after the requests handed over before it. From any thread; failures are ignored,
    // like a menu action's.
    virtual void post(std::function<void()> task) = 0;
    // Run on the loop's thread when something asks the program to close (a close message from
    // a script or taskkill, a quit message another program posts, the session ending), also
    // while an earlier close runs. `must_finish` when the session is ending: the process may be
    // ended as soon as the handler returns, so it returns once the program has done what it must,
    // and Windows shows `reason` meanwhile. Failures are ignored, like a menu action's.
    virtual void set_close_handler(std::function<void(bool must_finish)> handler,
                                   std::string reason) = 0;
    // Run on the loop's thread when the user clicks a notification, with the title and kind of
    // the most recent one. Failures are ignored, like a menu action's.
    virtual void set_notification_click_handler(
        std::function<void(const std::string& title, NotifyKind kind)> handler) = 0;
};

// The class name and title of the tray's hidden window, which tools that look for a running
// program find it by; the program names them.
struct TrayWindowName {
    std::string window_class;
    std::string title;
};

// Empty when the tray can be used here; otherwise why not (no desktop, no window).
std::string tray_unavailable_reason(const std::string& window_class);

struct TrayOptions {
    // While the shell refuses the icon (busy, or no taskbar yet at logon): one attempt every
    // half second this many times, then one every `slow_retry_ms`, until it is there.
    int add_attempts = 21;
    unsigned slow_retry_ms = 5000;
    // Told, in a line, of trouble the tray works around (an icon the shell keeps refusing, and
    // when it takes it at last), for the program's log.
    std::function<void(const std::string&)> report;
};

// Creates the icon on the calling thread, which must later call run(). An icon the shell does not
// take yet is added as soon as it does. Throws when the window cannot be made, and then leaves
// none behind.
std::unique_ptr<TrayIcon> create_tray_icon(const TrayWindowName& window, const Image& image,
                                           const std::string& title, Menu menu,
                                           TrayOptions options = {});

constexpr unsigned TRAY_ICON_ID = 1;

}  // namespace platform
