// Test driver for the real pavrino.exe: starts it with an environment of our choosing and
// observes it from outside as a user would see it (dialogs, the tray window, its menu).
#pragma once
#include <windows.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launcher/menu.hpp"
#include "platform/win/handle.hpp"
#include "tests/test_support.hpp"

namespace e2e {

using namespace std::chrono_literals;

class Process {
public:
    // Starts `exe` in `cwd` with this process's environment plus `env` (an empty value removes
    // the variable).
    Process(const std::string& exe, const std::string& cwd,
            const std::map<std::string, std::string>& env = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    DWORD pid() const { return pid_; }
    bool running() const;
    // The exit status, or nothing when it is still running after `limit`.
    std::optional<DWORD> wait(std::chrono::milliseconds limit);
    void kill();
    // Starts a thread in it at address 0, an access violation no code of its own catches.
    bool fault();
    // Starts a thread in it at `function` of a system library both processes share (msvcrt's
    // abort, say), which lies at the same address in each.
    bool call(const wchar_t* library, const char* function);

private:
    platform::win::UniqueHandle process_;
    DWORD pid_ = 0;
};

struct Dialog {
    HWND hwnd = nullptr;
    std::string text;
    explicit operator bool() const { return hwnd != nullptr; }
    void press_ok() const;
};

// Waits for a message box with this caption belonging to `pid`.
Dialog wait_dialog(DWORD pid, const std::string& caption, std::chrono::milliseconds limit = 20s);

// Waits for the launcher's tray window.
HWND wait_tray_window(DWORD pid, std::chrono::milliseconds limit = 20s);

// Right-clicks the tray icon the way the shell reports it, then picks an entry with the
// keyboard: `downs` presses of the down arrow (separators are skipped), then Enter.
// False when the menu did not open.
bool choose_menu_item(HWND tray, int downs);
inline constexpr int MENU_OPEN_BROWSER = launcher::menu_downs(launcher::MenuAction::open_browser);
inline constexpr int MENU_SHOW_LOGS = launcher::menu_downs(launcher::MenuAction::show_logs);
inline constexpr int MENU_QUIT = launcher::menu_downs(launcher::MenuAction::quit);

// True while a menu of the process `pid` is open.
bool menu_open(DWORD pid);

// For a failed step's output: whether the tray window still exists and answers, and the
// process's top-level windows.
std::string describe(HWND tray, DWORD pid);

// The icons in wine's tray window, in their order there.
std::vector<HWND> tray_icons();
// The pixels of an icon as wine's tray shows it on the screen (0xBBGGRR each).
std::vector<COLORREF> icon_pixels(HWND icon);

// Right-clicks an icon of wine's tray with the real mouse (xdotool under Xvfb), then picks an
// entry with the keyboard as choose_menu_item does. False when the menu did not open.
bool choose_menu_item_by_mouse(HWND tray, HWND icon, int downs);

// A top-level window of any process whose title is `title`.
HWND wait_window_titled(const std::string& title, std::chrono::milliseconds limit);

using testing_support::eventually;

}  // namespace e2e
