// The real pavrino.exe as a Windows desktop treats a tray program: closed by taskkill without
// /F, its icon lost in a shell restart, messages posted by other programs, a real right-click.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>

#include "platform/desktop/tray.hpp"
#include "platform/process.hpp"
#include "registry/pid_manager.hpp"
#include "tests/e2e/installation.hpp"

using namespace e2e;
using namespace testing_support;

TEST(TrayEndToEnd, TaskkillWithoutForceRunsTheQuit) {
    ReadyLauncher l(47871);
    ASSERT_TRUE(l.ready());
    // Without /F taskkill asks: it posts a close message to the program's top-level windows.
    auto r = platform::run_shell_captured("taskkill /PID " + std::to_string(l.p->pid()), 30s);
    ASSERT_TRUE(r);
    auto status = l.p->wait(60s);
    ASSERT_TRUE(status) << "the launcher did not end on a close request";
    EXPECT_EQ(*status, 0u);
    l.expect_clean_end();
}

TEST(TrayEndToEnd, TheIconComesBackInTheReadyColourAfterAShellRestart) {
    ReadyLauncher l(47872);
    ASSERT_TRUE(l.ready());
    ASSERT_TRUE(eventually([] { return !tray_icons().empty(); }, 10s));
    const size_t shown = tray_icons().size();
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = l.tray;
    nid.uID = platform::TRAY_ICON_ID;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));
    ASSERT_TRUE(eventually([&] { return tray_icons().size() == shown - 1; }, 10s));
    SendNotifyMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    ASSERT_TRUE(eventually([&] { return tray_icons().size() == shown; }, 12s))
        << "the icon did not come back";
    // The drawn ready icon: a green disc round a white letter.
    EXPECT_TRUE(wait_icon_colour(greenish, 5s)) << "no icon in the ready colour";
    quit(*l.p, l.tray);
    l.expect_clean_end();
}

TEST(TrayEndToEnd, MessagesPostedByAnotherProgramChangeNothing) {
    ReadyLauncher l(47873);
    ASSERT_TRUE(l.ready());
    ASSERT_TRUE(eventually([] { return !tray_icons().empty(); }, 10s));
    const size_t shown = tray_icons().size();
    const LPARAM params[] = {0,   1, 0x10, static_cast<LPARAM>(0xDEADBEEF), -1, 0x7FFFFFFFFFFFLL,
                             0x20};
    for (UINT msg = WM_APP; msg <= WM_APP + 16; ++msg)
        for (LPARAM lp : params) PostMessageW(l.tray, msg, static_cast<WPARAM>(lp), lp);
    // A menu that opens after them proves the loop has handled every one; 退出 then picks it.
    PostMessageW(l.tray, WM_APP + 1, MAKEWPARAM(10, 10), MAKELPARAM(WM_CONTEXTMENU, 1));
    ASSERT_TRUE(eventually([&] { return menu_open(l.p->pid()); }, 20s));
    EXPECT_TRUE(l.p->running());
    EXPECT_TRUE(IsWindow(l.tray));
    EXPECT_EQ(tray_icons().size(), shown);
    quit(*l.p, l.tray);
    l.expect_clean_end();
}

// The menu opened the way a user opens it: the mouse's right button on the icon in wine's tray,
// through the shell's own callback.
TEST(TrayEndToEnd, ARealRightClickOpensTheMenu) {
    Installation inst;
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    ASSERT_TRUE(eventually([] { return tray_icons().size() == 1; }, 10s))
        << "one icon expected in the tray";
    ASSERT_TRUE(choose_menu_item_by_mouse(tray, tray_icons()[0], MENU_QUIT));
    auto status = p->wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0u);
}

namespace {

// A stop.bat that takes `seconds`; it writes begun.txt when it starts.
void slow_stop(const Installation& inst, int seconds) {
    inst.write("stop.bat", "@echo off\r\necho begun> begun.txt\r\nping -n " +
                               std::to_string(seconds + 1) +
                               " 127.0.0.1 >nul\r\necho stopped> stopped.txt\r\n");
}

bool stop_begun(const Installation& inst) {
    return eventually([&] { return platform::exists(inst.path("begun.txt")); }, 20s);
}

}  // namespace

// What only the system or the launcher itself should send: a quit posted by another program
// runs the whole quit; a destruction sent from outside is none, and the launcher goes on.
TEST(TrayEndToEnd, QuitAndDestroyFromAnotherProgramNeverLeaveTheServiceRunning) {
    {
        ReadyLauncher l(47874);
        ASSERT_TRUE(l.ready());
        PostMessageW(l.tray, WM_QUIT, 0, 0);
        auto status = l.p->wait(60s);
        ASSERT_TRUE(status) << "a posted quit did not end the launcher";
        EXPECT_EQ(*status, 0u);
        l.expect_clean_end();
    }
    {
        ReadyLauncher l(47875);
        ASSERT_TRUE(l.ready());
        SendMessageW(l.tray, WM_DESTROY, 0, 0);
        EXPECT_TRUE(l.p->running());
        EXPECT_TRUE(IsWindow(l.tray));
        EXPECT_TRUE(port_open(47875));
        quit(*l.p, l.tray);
        l.expect_clean_end();
    }
}

// The shell's callback comes as a sent message, which the quit's waits deliver: no menu opens
// over a quit, and the quit keeps its limits.
TEST(TrayEndToEnd, NoMenuDuringAQuit) {
    ReadyLauncher l(47876);
    ASSERT_TRUE(l.ready());
    held_stop(l.inst);
    ASSERT_TRUE(choose_menu_item(l.tray, MENU_QUIT));
    const auto quit_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop_begun(l.inst));
    SendNotifyMessageW(l.tray, WM_APP + 1, MAKEWPARAM(10, 10), MAKELPARAM(WM_CONTEXTMENU, 1));
    EXPECT_FALSE(eventually([&] { return menu_open(l.p->pid()); }, 2s))
        << "a menu opened during the quit";
    write_text(l.inst.path("release.txt"), "");
    auto status = l.p->wait(40s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 30s);
    l.expect_clean_end();
}

// Windows may end the process as soon as the end of the session is answered: by then stop.bat
// has run and the registry is clean, also when a quit was already running.
struct SessionEnd {
    const char* name;
    bool during_quit;
    int port;
};
void PrintTo(const SessionEnd& c, std::ostream* os) { *os << c.name; }
const SessionEnd kSessionEnds[] = {{"NoQuitBefore", false, 47877},
                                   {"WhileStopBatRuns", true, 47878}};
class TheSessionsEnd : public ::testing::TestWithParam<SessionEnd> {};
TEST_P(TheSessionsEnd, IsAnsweredOnlyOnceTheQuitIsComplete) {
    const SessionEnd& c = GetParam();
    ReadyLauncher l(c.port);
    ASSERT_TRUE(l.ready());
    slow_stop(l.inst, 3);
    if (c.during_quit) {
        ASSERT_TRUE(choose_menu_item(l.tray, MENU_QUIT));
        ASSERT_TRUE(stop_begun(l.inst));
    }
    DWORD_PTR answer = 0;
    ASSERT_TRUE(SendMessageTimeoutW(l.tray, WM_ENDSESSION, TRUE,
                                    c.during_quit ? ENDSESSION_LOGOFF : ENDSESSION_CLOSEAPP,
                                    SMTO_NORMAL, 60000, &answer));
    EXPECT_EQ(read_or_empty(l.inst.path("stopped.txt")), "stopped\r\n")
        << "stop.bat had not run; the launcher's log:\n"
        << read_or_empty(l.inst.appdata + "\\klv\\launcher.log");
    EXPECT_FALSE(platform::exists(l.inst.registry())) << "the registry still held entries";
    auto status = l.p->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0u);
    l.expect_clean_end();
}
INSTANTIATE_TEST_SUITE_P(TrayEndToEnd, TheSessionsEnd, ::testing::ValuesIn(kSessionEnds),
                         [](const auto& info) { return std::string(info.param.name); });

// Something already answers on the service's port: the launcher starts no second service,
// shows the error colour and opens no browser; "退出" leaves nothing.
TEST(TrayEndToEnd, APortTakenBeforeTheStartIsAnErrorNotASuccess) {
    const int port = 47880;
    Installation inst;
    platform::ChildOptions options;
    options.cwd = inst.dir;
    auto other = platform::start_child(
        platform::join_command_line({bin("demo_service.exe"), "--port", std::to_string(port)}),
        options);
    ASSERT_TRUE(eventually([&] { return port_open(port); }, 20s));
    inst.write("start.bat", "@echo off\r\necho ran> ran.txt\r\n");
    inst.write("config.example.yml", testing_support::demo_config(port));
    platform::try_delete_file(browser_log());
    auto p = inst.start();
    HWND tray = wait_tray_window(p->pid());
    ASSERT_TRUE(tray);
    EXPECT_TRUE(wait_icon_colour(reddish, 15s)) << "no error colour";
    EXPECT_FALSE(platform::exists(inst.path("ran.txt"))) << "start.bat ran";
    quit(*p, tray);
    EXPECT_TRUE(read_or_empty(browser_log()).empty()) << "a browser was opened";
    EXPECT_FALSE(platform::exists(inst.registry()));
    other->kill_tree();
}

// A service that stops after it was ready turns the icon to the error colour; "退出" then
// leaves nothing behind.
TEST(TrayEndToEnd, AServiceThatStopsAfterReadyTurnsTheIconRed) {
    ReadyLauncher l(47879);
    ASSERT_TRUE(l.ready());
    Sleep(1000);
    end_process(pid_in(l.inst.path("svc.pid")), l.inst.dir);
    EXPECT_TRUE(wait_icon_colour(reddish, 25s)) << "the icon still says the service runs";
    quit(*l.p, l.tray);
    l.expect_clean_end();
}

// At 96 DPI the tray shows the drawn icon at 16 pixels: averaged down to that size, the letter
// is still there inside the green disc (dropping pixels left one white pixel of it). The
// installation carries the 32-pixel font, as Windows' own Arial would give it.
TEST(TrayEndToEnd, TheLetterIsLegibleAtTheTraysSize) {
    const char* liberation =
        "Z:\\usr\\share\\fonts\\truetype\\liberation\\LiberationSans-Regular.ttf";
    if (!platform::exists(liberation)) GTEST_SKIP() << "fonts-liberation is not installed";
    ReadyLauncher r(47856, [&](Installation& inst) {
        inst.write("files\\arial.ttf", read_or_empty(liberation));
    });
    ASSERT_TRUE(r.ready());
    ASSERT_TRUE(wait_icon_colour(greenish, 20s));
    long best = 0;
    for (HWND icon : tray_icons()) {
        RECT rect{};
        GetWindowRect(icon, &rect);
        const long width = rect.right - rect.left;
        auto pixels = icon_pixels(icon);
        if (width <= 0 || pixels.size() != static_cast<size_t>(width * (rect.bottom - rect.top)))
            continue;
        // The disc: the green pixels' box; the letter: light pixels well inside it.
        long left = width, right = -1, top = 1 << 20, bottom = -1;
        for (size_t i = 0; i < pixels.size(); ++i) {
            if (!greenish(pixels[i])) continue;
            const long x = static_cast<long>(i) % width, y = static_cast<long>(i) / width;
            left = std::min(left, x), right = std::max(right, x);
            top = std::min(top, y), bottom = std::max(bottom, y);
        }
        if (right - left < 8) continue;
        const double cx = (left + right) / 2.0, cy = (top + bottom) / 2.0;
        const double inner = (right - left) / 2.0 - 2;
        long letter = 0;
        for (size_t i = 0; i < pixels.size(); ++i) {
            const double dx = static_cast<long>(i) % width - cx,
                         dy = static_cast<long>(i) / width - cy;
            const COLORREF c = pixels[i];
            if (dx * dx + dy * dy <= inner * inner && GetRValue(c) >= 110 && GetBValue(c) >= 110)
                ++letter;
        }
        best = std::max(best, letter);
    }
    EXPECT_GE(best, 8) << "the letter is gone at the tray's size";
    quit(*r.p, r.tray);
}
