/*
 * Starts programs and works their windows from another process: posts clicks and keys, waits for
 * windows to appear and reports what was there when a step failed. Nearly every window lookup goes
 * through one EnumWindows search, repeated by `eventually` until it matches or the limit passes; a
 * wait that runs out gives a null window instead of throwing. Both ways of choosing a menu item
 * share one loop and differ only in the click that opens the menu.
 */
#include "tests/e2e/driver.hpp"

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "launcher/tray_window.hpp"
#include "platform/desktop/tray.hpp"
#include "platform/text.hpp"
#include "platform/win/create_process.hpp"
#include "platform/win/environment.hpp"
#include "platform/win/handle.hpp"

using platform::narrow;
using platform::widen;

namespace e2e {

Process::Process(const std::string& exe, const std::string& cwd,
                 const std::map<std::string, std::string>& env) {
    // Quoted because no application name is passed: the program is then read from the command
    // line, where an unquoted path would be split at its first space.
    std::wstring cmd = L"\"" + widen(exe) + L"\"";
    std::wstring dir = widen(cwd);
    std::wstring block = platform::win::environment_block({env.begin(), env.end()});
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!platform::win::create_process(nullptr, cmd.data(), false, CREATE_UNICODE_ENVIRONMENT,
                                       block.data(), dir.c_str(), &si, &pi))
        throw std::runtime_error("cannot start " + exe + ": " + std::to_string(GetLastError()));
    // The thread handle closes with this constructor. The process handle is kept, and while it is
    // open Windows gives the pid to no other process, so searches by pid stay correct after an
    // exit.
    platform::win::UniqueHandle thread(pi.hThread);
    process_ = platform::win::UniqueHandle(pi.hProcess);
    pid_ = pi.dwProcessId;
}

Process::~Process() {
    // A test that ends early leaves no process behind.
    if (running()) kill();
}

// A zero timeout only polls. A failed wait also counts as not running.
bool Process::running() const { return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

// Returns nothing when the limit passes, and leaves the process running; otherwise its exit code,
// which is 99 after kill().
std::optional<DWORD> Process::wait(std::chrono::milliseconds limit) {
    if (WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return code;
}

void Process::kill() {
    TerminateProcess(process_.get(), 99);
    // TerminateProcess only begins the end; the wait lets the process be gone before the caller
    // goes on.
    WaitForSingleObject(process_.get(), 5000);
}

// The new thread's start address is null, so it faults on its first instruction, inside the other
// process. True means only that the thread was created; the process's end has to be waited for.
bool Process::fault() {
    platform::win::UniqueHandle thread(
        CreateRemoteThread(process_.get(), nullptr, 0, nullptr, nullptr, 0, nullptr));
    return static_cast<bool>(thread);
}

// Looks the function up in this process and starts it at the same address in the other, so the
// library must be loaded in both at the same base. The function gets one null argument.
bool Process::call(const wchar_t* library, const char* function) {
    HMODULE module = GetModuleHandleW(library);
    auto start = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        module ? reinterpret_cast<void*>(GetProcAddress(module, function)) : nullptr);
    if (!start) return false;
    platform::win::UniqueHandle thread(
        CreateRemoteThread(process_.get(), nullptr, 0, start, nullptr, 0, nullptr));
    return static_cast<bool>(thread);
}

// Posted, not sent, so the caller does not block while the dialog's thread handles the click.
void Dialog::press_ok() const { PostMessageW(GetDlgItem(hwnd, IDOK), BM_CLICK, 0, 0); }

namespace {

// A pid of 0 matches any process and an empty `cls` any class. An empty `title` matches only
// untitled windows, unless `any_title` is set.
struct Search {
    DWORD pid;
    std::wstring cls;
    std::wstring title;
    bool any_title;
    bool visible_only;
    HWND found = nullptr;
};

BOOL CALLBACK find_window(HWND hwnd, LPARAM lp) {
    auto* s = reinterpret_cast<Search*>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (s->pid && pid != s->pid) return TRUE;
    if (s->visible_only && !IsWindowVisible(hwnd)) return TRUE;
    wchar_t cls[256] = {}, title[512] = {};
    GetClassNameW(hwnd, cls, 256);
    GetWindowTextW(hwnd, title, 512);
    if ((s->cls.empty() || s->cls == cls) && (s->any_title || s->title == title)) {
        s->found = hwnd;
        // FALSE ends the enumeration, so the first match is kept.
        return FALSE;
    }
    return TRUE;
}

HWND find(DWORD pid, const std::wstring& cls, const std::wstring& title, bool any_title,
          bool visible_only = false) {
    Search s{pid, cls, title, any_title, visible_only};
    EnumWindows(find_window, reinterpret_cast<LPARAM>(&s));
    return s.found;
}

BOOL CALLBACK describe_window(HWND hwnd, LPARAM lp) {
    auto* s = reinterpret_cast<std::pair<DWORD, std::string>*>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid != s->first) return TRUE;
    wchar_t cls[256] = {}, title[512] = {};
    GetClassNameW(hwnd, cls, 256);
    GetWindowTextW(hwnd, title, 512);
    s->second += "  " + narrow(cls) + (IsWindowVisible(hwnd) ? " visible" : " hidden") + " \"" +
                 narrow(title) + "\"\n";
    return TRUE;
}

// What a failed step leaves in the test's output.
std::string windows_of(DWORD pid) {
    std::pair<DWORD, std::string> s{pid, ""};
    EnumWindows(describe_window, reinterpret_cast<LPARAM>(&s));
    return "top-level windows of the process:\n" + s.second;
}

}  // namespace

std::string describe(HWND hwnd, DWORD pid) {
    DWORD_PTR ignored = 0;
    std::string out = IsWindow(hwnd) ? "window exists; " : "window gone; ";
    // WM_NULL does nothing, so a reply shows just that the window's thread still handles messages.
    out += SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored)
               ? "its thread answers\n"
               : "its thread does not answer within 5 s\n";
    return out + windows_of(pid);
}

Dialog wait_dialog(DWORD pid, const std::string& caption, std::chrono::milliseconds limit) {
    Dialog d;
    eventually([&] { return (d.hwnd = find(pid, L"#32770", widen(caption), false)) != nullptr; },
               limit);
    if (d.hwnd) {
        // 0xFFFF is the id a message box gives its text. A dialog without such a control leaves
        // `text` empty.
        wchar_t text[4096] = {};
        GetDlgItemTextW(d.hwnd, 0xFFFF, text, 4096);
        d.text = narrow(text);
    }
    return d;
}

HWND wait_tray_window(DWORD pid, std::chrono::milliseconds limit) {
    HWND hwnd = nullptr;
    // By title too: the launcher's brief, untitled probe window at start has the same class.
    const std::wstring cls = widen(launcher::TRAY_WINDOW_CLASS);
    const std::wstring title = widen(launcher::TRAY_WINDOW_TITLE);
    if (!eventually([&] { return (hwnd = find(pid, cls, title, false)) != nullptr; }, limit)) {
        // A second launcher's dialog would be here; then the other processes say whose it is.
        fprintf(stderr, "no tray window; %s", windows_of(pid).c_str());
        platform::win::UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        PROCESSENTRY32W pe{};
        // Process32FirstW fails unless the size is set first.
        pe.dwSize = sizeof pe;
        for (BOOL ok = Process32FirstW(snap.get(), &pe); ok; ok = Process32NextW(snap.get(), &pe))
            fprintf(stderr, "  process %lu (parent %lu) %s\n", pe.th32ProcessID,
                    pe.th32ParentProcessID, narrow(pe.szExeFile).c_str());
    }
    return hwnd;
}

HWND wait_window_titled(const std::string& title, std::chrono::milliseconds limit) {
    HWND hwnd = nullptr;
    eventually([&] { return (hwnd = find(0, L"", widen(title), false)) != nullptr; }, limit);
    return hwnd;
}

namespace {

// Opens the launcher's menu with `click` (tried again on a starved machine, as a user would),
// then presses the down arrow `downs` times and Enter. A menu that another window's activation
// closed meanwhile is opened again rather than sent keys that would go nowhere.
bool choose_with(HWND tray, int downs, const std::function<void()>& click) {
    // The open menu is a top-level window of its own, so it is looked for by the tray window's
    // process.
    DWORD pid = 0;
    GetWindowThreadProcessId(tray, &pid);
    HWND menu = nullptr;
    auto shown = [&] { return (menu = find(pid, L"#32768", L"", true, true)) != nullptr; };
    auto still_open = [&] { return IsWindow(menu) && IsWindowVisible(menu); };
    for (int attempt = 0; attempt < 6; ++attempt) {
        click();
        if (!eventually(shown, 8s)) continue;
        // Paced, not answered: under wine a menu's items are its own process's (another process
        // gets its HMENU from MN_GETHMENU but GetMenuItemCount on it fails), so what a key did
        // cannot be read from here.
        Sleep(200);
        // Checked before each key, since the menu can close between two of them. Three downs take
        // about 180 ms.
        for (int i = 0; i < downs && still_open(); ++i) {
            PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
            Sleep(60);
        }
        Sleep(100);
        if (!still_open()) continue;
        PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
        // True means that Enter was posted to an open menu, not that the item has done its work.
        return true;
    }
    fprintf(stderr, "the tray menu did not open, or did not stay open; %s",
            describe(tray, pid).c_str());
    return false;
}

}  // namespace

bool menu_open(DWORD pid) { return find(pid, L"#32768", L"", true, true) != nullptr; }

bool choose_menu_item(HWND tray, int downs) {
    // The shell's version-4 callback: the event in the low word of lParam, the icon id above.
    return choose_with(tray, downs, [&] {
        PostMessageW(tray, WM_APP + 1, MAKEWPARAM(10, 10), MAKELPARAM(WM_CONTEXTMENU, 1));
    });
}

std::vector<HWND> tray_icons() {
    std::vector<HWND> icons;
    HWND tray = FindWindowW(L"__winex11_standalone_tray", nullptr);
    // Without the check for a tray, a null parent would make FindWindowExW search the desktop's
    // own children. Passing `w` back continues after that icon.
    for (HWND w = tray ? FindWindowExW(tray, nullptr, L"__winex11_tray_icon", nullptr) : nullptr; w;
         w = FindWindowExW(tray, w, L"__winex11_tray_icon", nullptr))
        icons.push_back(w);
    return icons;
}

// Goes row by row from the top. Unreadable pixels are left out, so a 16 by 16 icon gives at most
// 256 values, and an icon that is gone gives none.
std::vector<COLORREF> icon_pixels(HWND icon) {
    // Read from the screen, where wine's X server has the tray drawn.
    std::vector<COLORREF> pixels;
    RECT r{};
    if (!GetWindowRect(icon, &r)) return pixels;
    HDC screen = GetDC(nullptr);
    if (!screen) return pixels;
    for (LONG y = r.top; y < r.bottom; ++y)
        for (LONG x = r.left; x < r.right; ++x)
            if (COLORREF c = GetPixel(screen, x, y); c != CLR_INVALID) pixels.push_back(c);
    ReleaseDC(nullptr, screen);
    return pixels;
}

bool choose_menu_item_by_mouse(HWND tray, HWND icon, int downs) {
    // Where the icon lies inside wine's tray window, which xdotool finds by its X title.
    RECT r{};
    GetWindowRect(icon, &r);
    POINT centre{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    // From screen to tray coordinates: an icon from 100 to 124 across has its centre at 112, which
    // becomes 22 if the tray's client area starts at 90.
    ScreenToClient(GetParent(icon), &centre);
    // Wine starts a Unix program given by its path like any other.
    std::wstring command =
        L"Z:\\usr\\bin\\xdotool search --name \"Wine System Tray\" mousemove --window %1 " +
        std::to_wstring(centre.x) + L" " + std::to_wstring(centre.y) + L" click 3";
    return choose_with(tray, downs, [&] {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // A fresh copy for each attempt, as CreateProcessW may write into the command line it is
        // given.
        std::wstring line = command;
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                           &pi)) {
            platform::win::UniqueHandle thread(pi.hThread), process(pi.hProcess);
            // Waits for xdotool to end, so that the click is normally made before the wait for the
            // menu begins.
            WaitForSingleObject(process.get(), 10000);
        } else {
            fprintf(stderr, "xdotool could not be started (error %lu)\n", GetLastError());
        }
    });
}

}  // namespace e2e
