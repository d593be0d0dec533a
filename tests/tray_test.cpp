// The real tray window under wine's shell: requests handed over from other threads, an add the
// shell refuses, a shell restart, close requests and stray messages. The test's own shell call
// records what the tray asks of the shell (which cannot be read back) and can make the shell
// refuse.
#include "platform/desktop/tray.hpp"

#include <windows.h>
#include <gtest/gtest.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "launcher/tray_window.hpp"
#include "platform/desktop/win/gdi_image.hpp"
#include "platform/desktop/win/tray_parts.hpp"
#include "platform/text.hpp"
#include "platform/wait.hpp"
#include "tests/e2e/driver.hpp"

using namespace std::chrono_literals;
using platform::Image;
using platform::Rgba;
using testing_support::eventually;

namespace {

// One call the tray made to the shell, as the tests look at it.
struct ShellCall {
    enum Kind { add, modify, remove, set_version, set_focus } kind = add;
    std::string tip, info_title, info_text;
    bool has_icon = false, has_tip = false, has_info = false;
    unsigned info_flags = 0;
    Rgba icon_centre;  // the centre pixel of the icon handed over, when there is one
};

ShellCall recorded(DWORD message, const NOTIFYICONDATAW& nid) {
    ShellCall call;
    call.kind = message == NIM_ADD        ? ShellCall::add
                : message == NIM_MODIFY   ? ShellCall::modify
                : message == NIM_DELETE   ? ShellCall::remove
                : message == NIM_SETFOCUS ? ShellCall::set_focus
                                          : ShellCall::set_version;
    call.has_tip = nid.uFlags & NIF_TIP;
    call.has_info = nid.uFlags & NIF_INFO;
    call.has_icon = (nid.uFlags & NIF_ICON) && nid.hIcon;
    if (call.has_tip) call.tip = platform::narrow(nid.szTip);
    if (call.has_info) {
        call.info_title = platform::narrow(nid.szInfoTitle);
        call.info_text = platform::narrow(nid.szInfo);
        call.info_flags = nid.dwInfoFlags;
    }
    if (call.has_icon)
        if (auto img = platform::win::image_from_icon(nid.hIcon); img && img->width > 0)
            call.icon_centre = img->at(img->width / 2, img->height / 2);
    return call;
}

const Rgba kOrange{255, 165, 0, 255}, kGreen{0, 255, 0, 255};

struct Recorder {
    std::mutex m;
    std::vector<ShellCall> calls;
    std::vector<std::thread::id> threads;
    std::vector<std::string> reports;  // what the tray told the program's log
    std::atomic<bool> refuse{false};

    platform::TrayOptions options(int attempts = 21) {
        return {attempts, 5000, [this](const std::string& line) {
                    std::lock_guard lock(m);
                    reports.push_back(line);
                }};
    }
    // Records each call before the shell sees it; while `refuse` is set, the shell is not asked
    // and the call fails.
    platform::win::ShellCall shell() {
        return [this](DWORD message, NOTIFYICONDATAW& nid) -> BOOL {
            {
                std::lock_guard lock(m);
                calls.push_back(recorded(message, nid));
                threads.push_back(std::this_thread::get_id());
            }
            if (refuse) return FALSE;
            return Shell_NotifyIconW(message, &nid);
        };
    }
    std::vector<ShellCall> snapshot() {
        std::lock_guard lock(m);
        return calls;
    }
    bool any(const std::function<bool(const ShellCall&)>& match, size_t from = 0) {
        auto all = snapshot();
        for (size_t i = from; i < all.size(); ++i)
            if (match(all[i])) return true;
        return false;
    }
};

Image solid(Rgba c) {
    Image img(16, 16);
    for (auto& p : img.pixels) p = c;
    return img;
}

platform::Menu menu() {
    return {{[] { return std::string("x"); }, true, nullptr}};
}

// The real tray, orange, with what it asks of the shell recorded by `rec`.
std::unique_ptr<platform::TrayIcon> observed_tray(Recorder& rec, platform::TrayOptions options,
                                                  const std::string& title = "t") {
    return platform::win::create_tray_icon_with(launcher::tray_window(), solid(kOrange), title,
                                                menu(), std::move(options), rec.shell());
}

// This process's tray window, if it has one.
HWND own_tray_window() {
    const std::wstring cls = platform::widen(launcher::TRAY_WINDOW_CLASS);
    for (HWND w = FindWindowW(cls.c_str(), nullptr); w;
         w = FindWindowExW(nullptr, w, cls.c_str(), nullptr)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid == GetCurrentProcessId()) return w;
    }
    return nullptr;
}

int wine_tray_icons() { return static_cast<int>(e2e::tray_icons().size()); }

// The popup menu once it shows, or nothing after a while.
HWND shown_menu() {
    HWND menu = nullptr;
    eventually(
        [&] {
            menu = FindWindowW(L"#32768", nullptr);
            return menu && IsWindowVisible(menu);
        },
        10s);
    return menu && IsWindowVisible(menu) ? menu : nullptr;
}

// Runs the loop on this thread while `body` runs on another; `body` ends by stopping the tray.
void with_loop(platform::TrayIcon& tray, const std::function<void()>& body) {
    std::thread worker([&] {
        body();
        tray.end_loop();
    });
    tray.run();
    worker.join();
}

}  // namespace

TEST(RealTray, RequestsFromAnotherThreadAreAppliedOnTheLoopsThreadInOrder) {
    Recorder rec;
    auto tray = observed_tray(rec, rec.options(), "Kelvara - 启动中...");
    const auto owner = std::this_thread::get_id();
    with_loop(*tray, [&] {
        tray->set_image(solid(kGreen));
        tray->set_title("Kelvara - 服务运行中");
        tray->notify("启动成功", "服务已就绪");
        ASSERT_TRUE(eventually([&] { return rec.any([](auto& c) { return c.has_info; }); }, 10s));
        // Past the shell's 255 characters a text is cut between characters and says so.
        std::string long_text = "abc";  // puts the 254th unit on a pair's first half
        for (int i = 0; i < 150; ++i) long_text += "测\xF0\x9F\x98\x80";  // 测 and an emoji
        tray->notify("长", long_text);
        ASSERT_TRUE(eventually(
            [&] { return rec.any([](auto& c) { return c.has_info && c.info_title == "长"; }); },
            10s));
    });
    for (const auto& c : rec.snapshot())
        if (c.has_info && c.info_title == "长") {
            EXPECT_EQ(platform::first_non_utf8_line(c.info_text), 0u) << "a pair was split";
            EXPECT_EQ(c.info_text.substr(c.info_text.size() - 3), "…");
            EXPECT_EQ(platform::widen(c.info_text).size(), 254u);
        }
    auto calls = rec.snapshot();
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[0].kind, ShellCall::add);
    EXPECT_EQ(calls[0].tip, "Kelvara - 启动中...");
    EXPECT_EQ(calls[0].icon_centre, kOrange);
    EXPECT_EQ(calls[1].kind, ShellCall::set_version);
    EXPECT_TRUE(calls[2].has_icon);
    EXPECT_EQ(calls[2].icon_centre, kGreen);
    EXPECT_EQ(calls[3].tip, "Kelvara - 服务运行中");
    EXPECT_EQ(calls[4].info_title, "启动成功");
    EXPECT_EQ(calls[4].info_text, "服务已就绪");
    EXPECT_EQ(calls[4].info_flags, static_cast<unsigned>(NIIF_INFO))
        << "a balloon the shell may drop";
    EXPECT_EQ(calls.back().kind, ShellCall::remove);
    for (auto id : rec.threads) EXPECT_EQ(id, owner);
}

// A shell that refuses the icon (busy, or no taskbar yet at logon) is asked again, quickly and
// then patiently, and at its restart broadcast; the start-up goes on meanwhile.
TEST(RealTray, AnAddTheShellRefusesIsTriedAgainUntilItWorks) {
    Recorder rec;
    rec.refuse = true;
    auto options = rec.options(3);
    options.slow_retry_ms = 300;
    auto tray = observed_tray(rec, options);
    ASSERT_TRUE(own_tray_window());
    auto adds = [&] {
        int n = 0;
        for (const auto& c : rec.snapshot()) n += c.kind == ShellCall::add;
        return n;
    };
    with_loop(*tray, [&] {
        tray->set_title("later");
        // The three quick attempts and then the patient ones.
        EXPECT_TRUE(eventually([&] { return adds() >= 6; }, 20s));
        rec.refuse = false;
        EXPECT_TRUE(eventually(
            [&] { return rec.any([](auto& c) { return c.kind == ShellCall::set_version; }); },
            10s));
        auto calls = rec.snapshot();
        size_t added = 0;
        while (calls[added].kind != ShellCall::set_version) ++added;
        EXPECT_EQ(calls[added - 1].tip, "later") << "the icon came with the title of now";
        // A shell restart: the broadcast asks for the icon again at once.
        const int before = adds();
        SendNotifyMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
        EXPECT_TRUE(eventually([&] { return adds() > before; }, 10s));
    });
}

// A change the shell refuses once the icon is there (a title, an image) is best-effort: the icon
// keeps what it had, and the refusal is told to the program's log once per kind of call, not at
// every change.
TEST(RealTray, ABestEffortChangeTheShellRefusesIsToldOnce) {
    Recorder rec;
    auto tray = observed_tray(rec, rec.options());
    ASSERT_TRUE(own_tray_window());
    with_loop(*tray, [&] {
        ASSERT_TRUE(eventually(
            [&] { return rec.any([](auto& c) { return c.kind == ShellCall::set_version; }); },
            10s));
        rec.refuse = true;
        const size_t before = rec.snapshot().size();
        for (const char* title : {"a", "b", "c"}) tray->set_title(title);
        tray->set_image(solid(kGreen));
        EXPECT_TRUE(eventually([&] { return rec.snapshot().size() >= before + 4; }, 10s));
        rec.refuse = false;
    });
    std::lock_guard lock(rec.m);
    const auto told = std::count_if(rec.reports.begin(), rec.reports.end(), [](auto& line) {
        return line.rfind("托盘图标: 通知区域拒绝了 NIM_MODIFY: ", 0) == 0;
    });
    EXPECT_EQ(told, 1) << ::testing::PrintToString(rec.reports);
}

// The icon removed behind the tray's back, then the shell's restart broadcast: the icon comes
// back with the image and title it has now, not those of the start.
TEST(RealTray, AShellRestartBringsTheCurrentIconBack) {
    Recorder rec;
    auto tray = observed_tray(rec, rec.options(), "Kelvara - 启动中...");
    tray->set_image(solid(kGreen));
    tray->set_title("Kelvara - 服务运行中");
    HWND hwnd = own_tray_window();
    ASSERT_TRUE(hwnd);
    ASSERT_TRUE(eventually([] { return wine_tray_icons() >= 1; }, 10s));
    const int shown = wine_tray_icons();
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = platform::TRAY_ICON_ID;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));
    EXPECT_TRUE(eventually([&] { return wine_tray_icons() == shown - 1; }, 10s));
    const size_t before = rec.snapshot().size();
    with_loop(*tray, [&] {
        SendNotifyMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
        EXPECT_TRUE(eventually([&] { return wine_tray_icons() == shown; }, 12s))
            << "the icon did not come back";
    });
    EXPECT_TRUE(rec.any(
        [](const ShellCall& c) {
            return c.kind == ShellCall::add && c.icon_centre == kGreen &&
                   c.tip == "Kelvara - 服务运行中";
        },
        before));
}

// Close requests reach the handler on the loop's thread and never end the loop by themselves.
TEST(RealTray, CloseRequestsRunTheHandlerAndOnlyStopEndsTheLoop) {
    Recorder rec;
    auto tray = observed_tray(rec, rec.options());
    HWND hwnd = own_tray_window();
    const auto owner = std::this_thread::get_id();
    std::atomic<int> closes{0};
    std::atomic<bool> on_owner{true};
    tray->set_close_handler(
        [&](bool) {
            on_owner = on_owner && std::this_thread::get_id() == owner;
            ++closes;
            throw std::runtime_error("a failing handler is ignored");
        },
        "stopping");
    with_loop(*tray, [&] {
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
        EXPECT_TRUE(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0));
        SendMessageW(hwnd, WM_ENDSESSION, TRUE, 0);
        SendMessageW(hwnd, WM_ENDSESSION, FALSE, 0);  // the session goes on: nothing to do
        // What only the system or the tray itself should send: a quit is a request to close,
        // and a destruction it did not ask for is none.
        PostMessageW(hwnd, WM_QUIT, 0, 0);
        SendMessageW(hwnd, WM_DESTROY, 0, 0);
        EXPECT_TRUE(eventually([&] { return closes == 4; }, 10s));
        EXPECT_TRUE(IsWindow(hwnd)) << "a close request ended the loop";
        tray->set_title("still served");
        EXPECT_TRUE(eventually(
            [&] { return rec.any([](auto& c) { return c.tip == "still served"; }); }, 10s));
    });
    EXPECT_EQ(closes, 4);
    EXPECT_TRUE(on_owner);
    EXPECT_FALSE(IsWindow(hwnd));
}

// Posted tasks run on the loop's thread after what was handed over before them, a failing one
// is ignored, and none runs inside a close handler: it may end the window the handler uses.
TEST(RealTray, PostedTasksRunFromTheLoopItself) {
    Recorder rec;
    auto tray = observed_tray(rec, rec.options());
    HWND hwnd = own_tray_window();
    const auto owner = std::this_thread::get_id();
    std::atomic<bool> ran_in_order{false}, ran_inside_close{false}, on_owner{true};
    std::atomic<int> ran{0};
    bool closing = false;
    tray->set_close_handler(
        [&](bool) {
            closing = true;
            tray->post([&] {
                ran_inside_close = closing;
                ++ran;
            });
            // The wake-up reaches the loop's code while the handler waits: the task must wait.
            platform::Signal woken;
            std::thread([&] {
                SendMessageW(hwnd, WM_APP + 2, 0, 0);
                woken.raise();
            }).detach();
            EXPECT_TRUE(woken.wait(10s));
            closing = false;
        },
        "stopping");
    with_loop(*tray, [&] {
        tray->set_title("before");
        tray->post([] { throw std::runtime_error("a failing task is ignored"); });
        tray->post([&] {
            on_owner = on_owner && std::this_thread::get_id() == owner;
            ran_in_order = rec.any([](auto& c) { return c.tip == "before"; });
            ++ran;
        });
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
        EXPECT_TRUE(eventually([&] { return ran == 2; }, 10s));
    });
    EXPECT_TRUE(ran_in_order);
    EXPECT_TRUE(on_owner);
    EXPECT_FALSE(ran_inside_close);
}

// Any program of the session can post to the window: numbers that once carried our requests
// are now only a wake-up or ignored, and the loop goes on serving.
TEST(RealTray, StrayMessagesChangeNothing) {
    Recorder rec;
    auto tray = observed_tray(rec, rec.options());
    HWND hwnd = own_tray_window();
    with_loop(*tray, [&] {
        const LPARAM params[] = {0, 1, 0x10, static_cast<LPARAM>(0xDEADBEEF), -1, 0x7FFFFFFFFFFFLL};
        for (UINT msg = WM_APP; msg <= WM_APP + 16; ++msg)
            for (LPARAM lp : params) PostMessageW(hwnd, msg, static_cast<WPARAM>(lp), lp);
        tray->set_title("after");
        EXPECT_TRUE(
            eventually([&] { return rec.any([](auto& c) { return c.tip == "after"; }); }, 10s));
    });
    auto calls = rec.snapshot();
    EXPECT_EQ(calls.back().kind, ShellCall::remove);
}

// The icon as keyboard and mouse users reach it, with the shell's version-4 events: a left click
// (NIN_SELECT) and Enter on the icon (NIN_KEYSELECT), also twice in a row, open the same menu as a
// right click; a menu
// closed without a choice gives the focus back to the notification area; a click on a
// notification reaches the program with the most recent one's title and kind.
TEST(RealTray, TheIconAnswersTheKeyboardAndALeftClickAndItsNotificationsAClick) {
    Recorder rec;
    auto tray = observed_tray(rec, rec.options());
    HWND hwnd = own_tray_window();
    std::vector<std::pair<std::string, platform::NotifyKind>> clicked;
    std::mutex clicked_m;
    tray->set_notification_click_handler([&](const std::string& title, platform::NotifyKind kind) {
        std::lock_guard lock(clicked_m);
        clicked.emplace_back(title, kind);
    });
    auto event = [&](UINT what) {
        PostMessageW(hwnd, WM_APP + 1, MAKEWPARAM(10, 10),
                     MAKELPARAM(what, platform::TRAY_ICON_ID));
    };
    auto focus_calls = [&] {
        int n = 0;
        for (const ShellCall& c : rec.snapshot()) n += c.kind == ShellCall::set_focus;
        return n;
    };
    auto clicks = [&] {
        std::lock_guard lock(clicked_m);
        return clicked;
    };
    with_loop(*tray, [&] {
        int focused = 0;
        // The second Enter or Space comes at once after the first menu was closed: a new press,
        // not the shell's duplicate of one Enter, so it opens the menu again.
        for (UINT opens : {static_cast<UINT>(NIN_SELECT), static_cast<UINT>(NIN_KEYSELECT),
                           static_cast<UINT>(NIN_KEYSELECT), static_cast<UINT>(WM_CONTEXTMENU)}) {
            SCOPED_TRACE(opens);
            event(opens);
            HWND menu = shown_menu();
            ASSERT_TRUE(menu);
            PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
            EXPECT_TRUE(eventually([&] { return focus_calls() == focused + 1; }, 10s))
                << "the focus did not go back after Esc";
            focused = focus_calls();
            ASSERT_TRUE(eventually([&] { return !IsWindowVisible(menu); }, 10s));
        }
        event(NIN_BALLOONUSERCLICK);  // no notification yet: nothing
        tray->notify("启动成功", "服务已就绪", platform::NotifyKind::info);
        tray->notify("启动失败", "x", platform::NotifyKind::error);
        event(NIN_BALLOONUSERCLICK);
        tray->set_title("after");
        EXPECT_TRUE(
            eventually([&] { return rec.any([](auto& c) { return c.tip == "after"; }); }, 10s));
        EXPECT_EQ(clicks(), (std::vector<std::pair<std::string, platform::NotifyKind>>{
                                {"启动失败", platform::NotifyKind::error}}));
    });
}

// An open menu shows the current status: a change asked for while it is open rewrites its first
// line in place, and one too wide for the menu lays the menu out anew.
TEST(RealTray, AnOpenMenuShowsTheCurrentStatus) {
    Recorder rec;
    std::mutex status_m;
    std::string status = "等待服务就绪 (端口 9100)...";
    platform::Menu items{{[&] {
                              std::lock_guard lock(status_m);
                              return status;
                          },
                          false, nullptr},
                         platform::MenuItem::separator(),
                         {[] { return std::string("退出"); }, true, nullptr}};
    auto tray = platform::win::create_tray_icon_with(launcher::tray_window(), solid(kOrange), "t",
                                                     std::move(items), rec.options(), rec.shell());
    HWND hwnd = own_tray_window();
    auto first_line = [](HWND menu) {
        HMENU m = reinterpret_cast<HMENU>(SendMessageW(menu, MN_GETHMENU, 0, 0));
        wchar_t text[128] = {};
        if (m) GetMenuStringW(m, 0, text, 128, MF_BYPOSITION);
        return platform::narrow(text);
    };
    with_loop(*tray, [&] {
        PostMessageW(hwnd, WM_APP + 1, MAKEWPARAM(10, 10),
                     MAKELPARAM(WM_CONTEXTMENU, platform::TRAY_ICON_ID));
        HWND menu = shown_menu();
        ASSERT_TRUE(menu);
        EXPECT_EQ(first_line(menu), "等待服务就绪 (端口 9100)...");
        {
            std::lock_guard lock(status_m);
            status = "服务已就绪";
        }
        tray->update_menu();
        EXPECT_TRUE(eventually([&] { return first_line(menu) == "服务已就绪"; }, 10s))
            << first_line(menu);
        // A wider text would be cut at the old width: the menu is laid out anew, at its anchor.
        RECT before{};
        GetWindowRect(menu, &before);
        {
            std::lock_guard lock(status_m);
            status = "启动脚本已退出（退出代码 3），服务未能启动，请查看日志";
        }
        tray->update_menu();
        HWND wider = nullptr;
        EXPECT_TRUE(eventually(
            [&] {
                wider = shown_menu();
                RECT now{};
                return wider && GetWindowRect(wider, &now) && first_line(wider).size() > 40 &&
                       now.right - now.left > before.right - before.left;
            },
            10s))
            << first_line(wider);
        HWND last = wider ? wider : menu;
        PostMessageW(last, WM_KEYDOWN, VK_ESCAPE, 0);
        EXPECT_TRUE(eventually([&] { return !IsWindowVisible(last); }, 10s));
    });
}
