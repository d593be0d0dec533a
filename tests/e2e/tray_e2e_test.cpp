// The real pavrino.exe as a Windows desktop treats a tray program: closed by taskkill without
// /F, its icon lost in a shell restart, messages posted by other programs, a real right-click.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>

#include "platform/process.hpp"
#include "platform/tray.hpp"
#include "registry/pid_manager.hpp"
#include "tests/e2e/installation.hpp"

using namespace e2e;
using namespace testing_support;

namespace {

// A launcher whose service is up and whose browser call has come.
struct ReadyLauncher {
    Installation inst;
    std::unique_ptr<Process> p;
    HWND tray = nullptr;
    explicit ReadyLauncher(int port) {
        install_service(inst, port, 0);
        platform::remove_file(browser_log());
        p = inst.start();
        tray = wait_tray_window(p->pid());
    }
    bool ready() const {
        return tray && wait_until([&] { return !read_or_empty(browser_log()).empty(); }, 60s, 100ms);
    }
    void expect_clean_end() const {
        EXPECT_EQ(read_or_empty(inst.path("stopped.txt")), "stopped\r\n") << "stop.bat did not run";
        EXPECT_TRUE(wait_until([&] { return process_gone(inst.path("svc.pid")); }, 10s))
            << "the service outlived the launcher";
        EXPECT_FALSE(platform::exists(inst.registry()));
    }
};

// Green as wine's tray shows the drawn ready icon: the disc round the letter.
bool greenish(COLORREF c) { return GetGValue(c) > 200 && GetRValue(c) < 60 && GetBValue(c) < 60; }

}  // namespace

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
    ASSERT_TRUE(wait_until([] { return !tray_icons().empty(); }, 10s));
    const size_t shown = tray_icons().size();
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = l.tray;
    nid.uID = platform::TRAY_ICON_ID;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));
    ASSERT_TRUE(wait_until([&] { return tray_icons().size() == shown - 1; }, 10s));
    SendNotifyMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    ASSERT_TRUE(wait_until([&] { return tray_icons().size() == shown; }, 12s)) << "the icon did not come back";
    // The drawn ready icon: a green disc round a white letter.
    size_t green = 0;
    EXPECT_TRUE(wait_until([&] {
        for (HWND icon : tray_icons()) {
            auto pixels = icon_pixels(icon);
            green = std::count_if(pixels.begin(), pixels.end(), greenish);
            if (green * 4 >= pixels.size()) return true;
        }
        return false;
    }, 5s)) << "no icon in the ready colour (" << green << " green pixels)";
    quit(*l.p, l.tray);
    l.expect_clean_end();
}

TEST(TrayEndToEnd, MessagesPostedByAnotherProgramChangeNothing) {
    ReadyLauncher l(47873);
    ASSERT_TRUE(l.ready());
    ASSERT_TRUE(wait_until([] { return !tray_icons().empty(); }, 10s));
    const size_t shown = tray_icons().size();
    const LPARAM params[] = {0, 1, 0x10, static_cast<LPARAM>(0xDEADBEEF), -1, 0x7FFFFFFFFFFFLL, 0x20};
    for (UINT msg = WM_APP; msg <= WM_APP + 16; ++msg)
        for (LPARAM lp : params) PostMessageW(l.tray, msg, static_cast<WPARAM>(lp), lp);
    Sleep(1500);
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
    ASSERT_TRUE(wait_until([] { return tray_icons().size() == 1; }, 10s)) << "one icon expected in the tray";
    ASSERT_TRUE(choose_menu_item_by_mouse(tray, tray_icons()[0], MENU_QUIT));
    auto status = p->wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0u);
}
