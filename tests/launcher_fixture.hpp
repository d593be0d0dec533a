// The launcher's tests' common pieces: a recording tray, the Launcher fixture and its helpers.
#pragma once
#include <windows.h>
#include <gtest/gtest.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "launcher/batch.hpp"
#include "launcher/bounded_file.hpp"
#include "launcher/diagnostics.hpp"
#include "launcher/entry.hpp"
#include "launcher/guards.hpp"
#include "launcher/tray_launcher.hpp"
#include "platform/fs.hpp"
#include "platform/mutex.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "registry/pid_manager.hpp"
#include "tests/demo_installation.hpp"
#include "tests/test_support.hpp"

using namespace launcher;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// What the launcher asked of the tray, in order.
struct TrayLog {
    std::vector<std::string> calls;
    std::vector<platform::Image> images;
    std::vector<platform::NotifyKind> kinds;  // of each notification, in order
    platform::Menu menu;
    bool refuse_images = false;
    bool refuse_hide = false;
    std::function<void()> on_hide;
    std::function<void(bool)> on_close;
    std::function<void(const std::string&, platform::NotifyKind)> on_notification_click;
    std::string close_reason;
    std::atomic<int> notifies{0};  // counted after the call is recorded
    bool menu_enabled = true;
    std::mutex posted_m;
    std::vector<std::function<void()>> posted;  // handed to the loop, not yet run

    // What the tray's loop does with posted tasks, done here on the test's thread: waits for
    // one, then runs what has come, in order.
    bool run_posted(std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::vector<std::function<void()>> tasks;
        bool came = eventually(
            [&] {
                std::lock_guard l(posted_m);
                tasks.swap(posted);
                return !tasks.empty();
            },
            limit);
        for (auto& task : tasks) task();
        return came;
    }
};

class RecordingTray : public platform::TrayIcon {
public:
    explicit RecordingTray(std::shared_ptr<TrayLog> log) : log_(std::move(log)) {}
    void set_image(const platform::Image& image) override {
        if (log_->refuse_images) throw std::runtime_error("tray refused the image");
        log_->images.push_back(image);
        log_->calls.push_back("image");
    }
    void set_title(const std::string& title) override { log_->calls.push_back("title " + title); }
    void update_menu() override { log_->calls.push_back("menu"); }
    void notify(const std::string& t, const std::string& m, platform::NotifyKind kind) override {
        log_->calls.push_back("notify " + t + "|" + m);
        log_->kinds.push_back(kind);
        ++log_->notifies;
    }
    void hide() override {
        log_->calls.push_back("hide");
        if (log_->on_hide) log_->on_hide();
        if (log_->refuse_hide) throw std::runtime_error("hide failed");
    }
    void set_menu_enabled(bool enabled) override { log_->menu_enabled = enabled; }
    void end_loop() override { log_->calls.push_back("end_loop"); }
    void run() override {}
    void post(std::function<void()> task) override {
        std::lock_guard l(log_->posted_m);
        log_->posted.push_back(std::move(task));
    }
    void set_close_handler(std::function<void(bool)> handler, std::string reason) override {
        log_->on_close = std::move(handler);
        log_->close_reason = std::move(reason);
    }
    void set_notification_click_handler(
        std::function<void(const std::string&, platform::NotifyKind)> handler) override {
        log_->on_notification_click = std::move(handler);
    }

private:
    std::shared_ptr<TrayLog> log_;
};

struct Recorded {
    std::vector<std::string> urls, folders;
};

class Launcher : public ::testing::Test {
protected:
    RegistryHome home;
    TempDir inst{"klv-inst"};
    TempDir work{"klv-cwd"};  // a working directory without arial.ttf
    std::string old_cwd = platform::working_dir();
    std::shared_ptr<TrayLog> log = std::make_shared<TrayLog>();
    std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();

    void SetUp() override { set_working_dir(work.path()); }
    void TearDown() override { set_working_dir(old_cwd); }

    Facilities facilities() {
        auto l = log;
        auto r = rec;
        return {[l](const platform::TrayWindowName&, const platform::Image& image,
                    const std::string& title, platform::Menu menu) {
                    l->images.push_back(image);
                    l->calls.push_back("create " + title);
                    l->menu = std::move(menu);
                    return std::make_unique<RecordingTray>(l);
                },
                [r](const std::string& url) {
                    r->urls.push_back(url);
                    return true;
                },
                [r](const std::string& dir) {
                    r->folders.push_back(dir);
                    return true;
                }};
    }
    // Real pauses, except that the watch (after a ready, or after the limit) ends at once.
    static TrayLauncher::Timing without_watch() {
        TrayLauncher::Timing timing;
        timing.delay = [](Delay kind, std::chrono::milliseconds d, const DelayFn& pause) {
            return kind != Delay::watch && pause(d);
        };
        return timing;
    }
    // The quit's grace is short here: the tests' services mostly ignore stop.bat, and each quit
    // would wait out the launcher's own 10 s. make_with_own_grace keeps it.
    std::unique_ptr<TrayLauncher> make(TrayLauncher::Timing timing = {}) {
        if (timing.stop_grace == TrayLauncher::STOP_GRACE)
            timing.stop_grace = std::chrono::milliseconds(200);
        return make_with_own_grace(std::move(timing));
    }
    std::unique_ptr<TrayLauncher> make_with_own_grace(TrayLauncher::Timing timing = {}) {
        return std::make_unique<TrayLauncher>(facilities(), inst.path(), std::move(timing));
    }
    // Gives the launcher a tray icon as run() would, without its loop or the service thread.
    void give_icon(TrayLauncher& l) {
        l.icon = facilities().create_tray(tray_window(), l._create_icon_image("#FFA500"), "t",
                                          l._create_menu());
        log->calls.clear();
        log->images.clear();
    }
    // 退出 as the tray's loop sees it: the quit begins, and ends when its steps hand it back.
    void quit(TrayLauncher& l) {
        l._stop_service();
        ASSERT_TRUE(log->run_posted()) << "the quit's steps never handed it back";
    }
    std::string at(const std::string& rel) const { return inst / rel; }
    // A start script that starts nothing and keeps running, for a port the test serves itself.
    void install_idle_script(int port) {
        write_text(at("start.bat"), "@echo off\r\nping -n 120 127.0.0.1 >nul\r\n");
        write_text(at("config.example.yml"), demo_config(port));
    }
};

// Whether the launcher's guard is held, asked as a second launcher would: a mutex of its name
// is there. A probe that finds none gives its own new one back at once.
bool holds_guard() {
    platform::NamedMutex probe(MUTEX_NAME);
    const bool held = probe.already_existed();
    if (held)
        probe.close();
    else
        probe.release();
    return held;
}

platform::Rgba centre(const platform::Image& img) { return img.at(32, 32); }

// The white pixels' bounding box.
struct Ink {
    int left = 64, top = 64, right = -1, bottom = -1, count = 0;
};
Ink white_ink(const platform::Image& img) {
    Ink ink;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            if (img.at(x, y) == platform::Rgba{255, 255, 255, 255}) {
                ink.left = std::min(ink.left, x);
                ink.top = std::min(ink.top, y);
                ink.right = std::max(ink.right, x);
                ink.bottom = std::max(ink.bottom, y);
                ++ink.count;
            }
    return ink;
}

// A 32x32 icon file of one opaque colour.
std::string ico_bytes(platform::Rgba c) {
    const int n = 32;
    std::string bmp;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bmp += char((v >> (8 * i)) & 0xFF);
    };
    auto u16 = [&](std::uint16_t v) {
        bmp += char(v & 0xFF);
        bmp += char(v >> 8);
    };
    u32(40);
    u32(n);
    u32(2 * n);
    u16(1);
    u16(32);
    u32(0);
    u32(0);
    u32(0);
    u32(0);
    u32(0);
    u32(0);
    for (int i = 0; i < n * n; ++i) {
        bmp += char(c.b);
        bmp += char(c.g);
        bmp += char(c.r);
        bmp += char(c.a);
    }
    bmp += std::string(n * n / 8, '\0');  // AND mask
    std::string ico;
    auto w16 = [&](std::uint16_t v) {
        ico += char(v & 0xFF);
        ico += char(v >> 8);
    };
    auto w32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) ico += char((v >> (8 * i)) & 0xFF);
    };
    w16(0);
    w16(1);
    w16(1);
    ico += char(n);
    ico += char(n);
    ico += '\0';
    ico += '\0';
    w16(1);
    w16(32);
    w32(static_cast<std::uint32_t>(bmp.size()));
    w32(22);
    return ico + bmp;
}

std::string demo_service() {
    return testing_support::from_path(testing_support::to_path(bin_dir()) / "demo_service.exe");
}

// A child started as the service is: hidden, its output in a pipe, in a job.
std::shared_ptr<platform::Child> spawn(const std::string& command_line, const std::string& cwd) {
    platform::ChildOptions options;
    options.cwd = cwd;
    options.output = platform::ChildOptions::Output::merged;
    return platform::start_child(command_line, options);
}

// A start.bat that runs the demo service on `port` after `delay` seconds.
std::string start_script(int port, double delay) {
    return demo_start_script(demo_service_command("\"" + demo_service() + "\"", port, delay));
}

}  // namespace
