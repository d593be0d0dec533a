// TrayLauncher's pieces against a recording tray: statuses, images, menu, shutdown.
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
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "registry/pid_manager.hpp"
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
    void stop() override { log_->calls.push_back("stop"); }
    void run() override {}
    void post(std::function<void()> task) override {
        std::lock_guard l(log_->posted_m);
        log_->posted.push_back(std::move(task));
    }
    void set_close_handler(std::function<void(bool)> handler, std::string reason) override {
        log_->on_close = std::move(handler);
        log_->close_reason = std::move(reason);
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

    void SetUp() override { platform::set_working_dir(work.path()); }
    void TearDown() override { platform::set_working_dir(old_cwd); }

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
    std::unique_ptr<TrayLauncher> make(TrayLauncher::Timing timing = {}) {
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
};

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

}  // namespace

TEST_F(Launcher, ConstructionSweepsAndRegistersItself) {
    pid_manager::add_pid(999999, "cmd.exe", "gone");  // stale: no such process
    auto l = make();
    EXPECT_EQ(l->status.get(), "starting");
    EXPECT_EQ(l->status_message.get(), "正在初始化...");
    EXPECT_EQ(l->server_url.get(), "http://localhost:9003");
    EXPECT_EQ(l->server_port.get(), Value::of_int(9003));
    EXPECT_FALSE(l->should_stop);
    EXPECT_FALSE(l->icon);
    EXPECT_FALSE(l->process.get());
    auto entries = pid_manager::get_pid_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["pid"], platform::own_pid());
    EXPECT_EQ(entries[0]["name"], "pavrino.exe");
    EXPECT_EQ(entries[0]["cwd"], inst.path());
}

TEST_F(Launcher, MalformedRegistryFailsConstruction) {
    write_text(home.file(), R"({"pids": [3]})");
    EXPECT_ANY_THROW(make());
}

// Each status the launcher shows, as the tray gets it: the disc's colour and the title.
TEST_F(Launcher, EachStatusIsDrawnAndTitled) {
    auto l = make();
    give_icon(*l);
    struct Case {
        std::string status, title;
        platform::Rgba colour;
    };
    const Case cases[] = {
        {"starting", "Kelvara - 启动中...", {0xFF, 0xA5, 0x00, 255}},
        {"ready", "Kelvara - 服务运行中", {0x00, 0xFF, 0x00, 255}},
        {"error", "Kelvara - 启动失败", {0xFF, 0x00, 0x00, 255}},
        {"stopping", "Kelvara - 正在停止...", {0x80, 0x80, 0x80, 255}},
        {"stopped", "Kelvara - 服务已停止", {0xFF, 0x00, 0x00, 255}},
    };
    for (const auto& c : cases) {
        log->calls.clear();
        log->images.clear();
        l->status.set(c.status);
        l->_update_icon();
        ASSERT_EQ(log->images.size(), 1u);
        EXPECT_EQ(centre(log->images[0]).a, 255);
        auto px = log->images[0].at(12, 32);  // on the disc, away from the letter
        EXPECT_EQ(px, c.colour) << c.status;
        EXPECT_EQ(log->calls, (std::vector<std::string>{"image", "title " + c.title, "menu"}));
    }
}

TEST_F(Launcher, DisplayDoesNothingBeforeTheIconExists) {
    auto l = make();
    l->_update_icon();
    l->_notify("t", "m");
    EXPECT_TRUE(log->calls.empty());
    give_icon(*l);
    l->_notify("标题", "内容");
    EXPECT_EQ(log->calls, (std::vector<std::string>{"notify 标题|内容"}));
}

TEST_F(Launcher, DrawnImage) {
    auto l = make();
    platform::Image img = l->_create_icon_image("#FFA500");
    ASSERT_EQ(img.width, 64);
    ASSERT_EQ(img.height, 64);
    for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}, {3, 32}, {32, 3}, {62, 32}})
        EXPECT_EQ(img.at(x, y), (platform::Rgba{0, 0, 0, 0})) << x << "," << y;
    for (auto [x, y] : {std::pair{4, 32}, {60, 32}, {32, 4}, {32, 60}})
        EXPECT_EQ(img.at(x, y), (platform::Rgba{0xFF, 0xA5, 0, 255})) << x << "," << y;
    Ink ink = white_ink(img);
    ASSERT_GT(ink.count, 0) << "no letter drawn";
    EXPECT_GT(ink.left, 4);
    EXPECT_LT(ink.right, 60);
    EXPECT_LE(std::abs((ink.left + ink.right) / 2 - 32), 6);
}

// The font comes from the system's font folder or the installation's files folder, never from
// the working directory.
TEST_F(Launcher, LetterUsesArialFileElseTheDefaultFont) {
    const char* liberation =
        "Z:\\usr\\share\\fonts\\truetype\\liberation\\LiberationSans-Regular.ttf";
    if (!platform::exists(liberation)) GTEST_SKIP() << "fonts-liberation is not installed";
    if (platform::exists(platform::system_font_dir() + "\\arial.ttf"))
        GTEST_SKIP() << "the system has arial.ttf";
    fs::copy_file(platform::to_path(liberation), platform::to_path(work / "arial.ttf"));
    Ink fallback = white_ink(make()->_create_icon_image("#FF0000"));
    fs::create_directories(platform::to_path(at("files")));
    fs::copy_file(platform::to_path(liberation), platform::to_path(at("files\\arial.ttf")));
    Ink truetype = white_ink(make()->_create_icon_image("#FF0000"));
    // 32-pixel letters stand over 20 pixels tall; the stock default font is far smaller.
    EXPECT_GE(truetype.bottom - truetype.top, 20);
    EXPECT_LT(fallback.bottom - fallback.top, 16);
    // Placed by the same rule: horizontally centred either way.
    EXPECT_LE(std::abs((truetype.left + truetype.right) / 2 - 32), 4);
    EXPECT_LE(std::abs((fallback.left + fallback.right) / 2 - 32), 4);
}

// The tray shows the drawn 64-pixel icon at its small-icon size; averaged down to it, the letter
// stays in every colour: about as many light pixels for its area as the full image has.
TEST_F(Launcher, TheDrawnLetterSurvivesScalingToTheTraysSize) {
    // The letter as users see it, in a 32-pixel TrueType font (the installation's copy here).
    const char* liberation =
        "Z:\\usr\\share\\fonts\\truetype\\liberation\\LiberationSans-Regular.ttf";
    if (!platform::exists(liberation)) GTEST_SKIP() << "fonts-liberation is not installed";
    fs::create_directories(platform::to_path(at("files")));
    fs::copy_file(platform::to_path(liberation), platform::to_path(at("files\\arial.ttf")));
    auto l = make();
    for (const auto& [status, colour] : TrayLauncher::STATUS_COLORS) {
        const platform::Rgba disc = platform::parse_color(colour);
        const int floor = std::min({disc.r, disc.g, disc.b}) + 50;
        auto light = [&](const platform::Image& img) {
            return std::count_if(img.pixels.begin(), img.pixels.end(),
                                 [&](const platform::Rgba& p) {
                                     return p.a >= 200 && std::min({p.r, p.g, p.b}) >= floor;
                                 });
        };
        const platform::Image full = l->_create_icon_image(colour);
        const auto letter = light(full);
        ASSERT_GT(letter, 40) << status;
        for (int size : {16, 20, 24, 32}) {
            SCOPED_TRACE(status + " at " + std::to_string(size));
            const platform::Image small = platform::scale_box(full, size, size);
            ASSERT_EQ(small.width, size);
            EXPECT_GE(light(small), letter * size * size / 4096 / 2) << "the letter faded away";
            EXPECT_EQ(small.at(size / 2, size - size / 8 - 1).r, disc.r)
                << "the disc lost its colour";
            EXPECT_EQ(small.at(0, 0).a, 0) << "the corner is no longer transparent";
        }
    }
}

TEST_F(Launcher, IconFileChainSkipsADamagedFileAndIsLookedUpOnce) {
    write_text(at("files\\logo.ico"), "not an icon at all");
    write_text(at("icon.ico"), ico_bytes({0, 0, 255, 255}));
    write_text(at("logo.ico"), ico_bytes({0, 255, 0, 255}));
    auto l = make();
    give_icon(*l);
    for (const char* s : {"starting", "ready", "error"}) {
        l->status.set(s);
        l->_update_icon();
    }
    ASSERT_EQ(log->images.size(), 3u);
    for (const auto& img : log->images) EXPECT_EQ(centre(img), (platform::Rgba{0, 0, 255, 255}));
    EXPECT_NE(std::find(log->calls.begin(), log->calls.end(), "title Kelvara - 服务运行中"),
              log->calls.end());

    // A good files\logo.ico added later is not picked up by the running launcher.
    write_text(at("files\\logo.ico"), ico_bytes({255, 0, 0, 255}));
    EXPECT_EQ(centre(l->_create_icon_image("#808080")), (platform::Rgba{0, 0, 255, 255}));
    EXPECT_EQ(centre(make()->_create_icon_image("#808080")), (platform::Rgba{255, 0, 0, 255}));
}

TEST_F(Launcher, MenuHasSixRowsWithALiveStatusLine) {
    auto l = make();
    platform::Menu menu = l->_create_menu();
    ASSERT_EQ(menu.size(), 6u);
    l->status_message.set("等待服务就绪 (端口 9003)...");
    EXPECT_EQ(menu[0].text(), "等待服务就绪 (端口 9003)...");
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_FALSE(menu[1].text);
    EXPECT_EQ(menu[2].text(), "打开浏览器");
    EXPECT_EQ(menu[3].text(), "查看日志");
    EXPECT_FALSE(menu[4].text);
    EXPECT_EQ(menu[5].text(), "退出");
    for (int i : {2, 3, 5})
        EXPECT_TRUE(menu[static_cast<size_t>(i)].enabled && menu[static_cast<size_t>(i)].action);
}

TEST_F(Launcher, BrowserAndLogsActions) {
    auto l = make();
    l->_open_browser();
    l->server_url.set("https://example.test/app");
    l->_open_browser();
    EXPECT_EQ(rec->urls,
              (std::vector<std::string>{"http://localhost:9003", "https://example.test/app"}));
    l->_show_logs();
    fs::create_directories(platform::to_path(at("logs")));
    l->_show_logs();
    EXPECT_EQ(rec->folders, (std::vector<std::string>{inst.path(), at("logs")}));
}

TEST_F(Launcher, ShutdownRunsItsStepsInOrder) {
    write_text(at("stop.bat"), "@echo off\r\necho [%TRAY_MODE%]> \"%~dp0stopped.txt\"\r\n");
    ensure_single_instance();
    ASSERT_TRUE(holds_guard());
    auto l = make();
    give_icon(*l);
    bool stopped_before_hide = false, registry_clean_before_hide = false,
         guard_free_before_hide = false;
    log->on_hide = [&] {
        stopped_before_hide = platform::exists(at("stopped.txt"));
        registry_clean_before_hide = !platform::exists(home.file());
        guard_free_before_hide = !holds_guard();
    };
    quit(*l);
    EXPECT_TRUE(l->should_stop);
    EXPECT_FALSE(log->menu_enabled) << "the menu still opens during the quit";
    EXPECT_EQ(l->status.get(), "stopping");
    EXPECT_EQ(l->status_message.get(), "正在停止服务...");
    EXPECT_EQ(log->calls, (std::vector<std::string>{"image", "title Kelvara - 正在停止...", "menu",
                                                    "hide", "stop"}));
    EXPECT_EQ(centre(log->images[0]), (platform::Rgba{0x80, 0x80, 0x80, 255}));
    EXPECT_TRUE(stopped_before_hide);
    EXPECT_EQ(read_text(at("stopped.txt")), "[]\r\n") << "stop.bat sees no TRAY_MODE";
    EXPECT_TRUE(registry_clean_before_hide);
    EXPECT_TRUE(guard_free_before_hide);
    release_mutex();  // a second release does nothing
}

TEST_F(Launcher, ShutdownEndsWhenTheTrayRefusesTheStoppingImage) {
    write_text(at("stop.bat"), "@echo off\r\necho x> \"%~dp0stopped.txt\"\r\n");
    ensure_single_instance();
    auto l = make();
    give_icon(*l);
    log->refuse_images = true;
    EXPECT_ANY_THROW(l->_stop_service());
    EXPECT_TRUE(l->should_stop);
    EXPECT_EQ(l->status.get(), "stopping");
    EXPECT_FALSE(platform::exists(at("stopped.txt")));
    EXPECT_TRUE(holds_guard());
    EXPECT_TRUE(platform::exists(home.file()));

    // Picking 退出 again starts the sequence anew.
    log->refuse_images = false;
    quit(*l);
    EXPECT_TRUE(platform::exists(at("stopped.txt")));
    EXPECT_FALSE(holds_guard());
}

TEST_F(Launcher, LaterShutdownFailuresAreIgnored) {
    ensure_single_instance();
    auto l = make();
    give_icon(*l);
    write_text(home.file(), "{damaged");  // remove_pid reports and carries on
    log->refuse_hide = true;
    quit(*l);
    EXPECT_EQ(log->calls.back(), "stop");
    EXPECT_FALSE(holds_guard());
}

namespace {

std::string demo_service() {
    return platform::from_path(platform::to_path(bin_dir()) / "demo_service.exe");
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
    return "@echo off\r\n\"" + demo_service() + "\" --port " + std::to_string(port) + " --delay " +
           std::to_string(delay) + "\r\n";
}

}  // namespace

TEST_F(Launcher, WaitForServiceGivesUpAtItsLimitOrOnQuit) {
    auto l = make();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(l->_wait_for_service(Value::of_int(1), 2));  // nothing listens on port 1
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    l->should_stop = true;
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(l->_wait_for_service(Value::of_int(1), 60));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The limit is kept on the launcher's own (monotonic) clock, whatever the wall clock does.
TEST_F(Launcher, WaitForServiceKeepsItsLimitOnItsOwnClock) {
    std::unique_ptr<TrayLauncher> l;
    TrayLauncher::Timing timing;
    std::chrono::steady_clock::time_point now{};
    int pauses = 0;
    timing.clock = [&] { return now; };
    timing.pause = [&](Pause, std::chrono::milliseconds d, const PauseFn&) {
        now += d;
        ++pauses;
        return true;
    };
    l = make(timing);
    EXPECT_FALSE(l->_wait_for_service(Value::of_int(1), 180));  // nothing listens on port 1
    EXPECT_EQ(pauses, 180);
    EXPECT_EQ(now, std::chrono::steady_clock::time_point{} + std::chrono::seconds(180));
}

TEST_F(Launcher, PortProbeOnlyAcceptsAWholeNumberInRange) {
    // Something listens on the port, so each refusal below is the value's, not the port's.
    write_text(at("start.bat"), start_script(47814, 0));
    auto child = spawn(batch_command_line("start.bat"), inst.path());
    auto l = make();
    ASSERT_TRUE(eventually([&] { return l->_check_port_available(Value::of_int(47814)); },
                           std::chrono::seconds(20)));
    Value as_float = yaml::resolve_plain_scalar("47814.0");
    ASSERT_EQ(as_float.kind, Value::Kind::floating);
    for (const Value& v : {Value::of_string("47814"), Value::of_int(47814 + 65536), as_float,
                           Value::of_int(-1), Value()})
        EXPECT_FALSE(l->_check_port_available(v)) << v.to_text();
    child->kill_tree();
}

TEST_F(Launcher, StartScriptThatEndsAtOnceTimesOut) {
    write_text(at("start.bat"), "@echo off\r\nexit /b 0\r\n");
    std::unique_ptr<TrayLauncher> l;
    TrayLauncher::Timing timing;
    timing.service_timeout = 3;
    // After the limit the port is still watched for; here that ends at once.
    timing.pause = [&](Pause kind, std::chrono::milliseconds d, const PauseFn& pause) {
        return kind != Pause::watch && pause(d);
    };
    l = make(timing);
    give_icon(*l);
    l->_start_service();
    EXPECT_EQ(l->status.get(), "error");
    EXPECT_EQ(l->status_message.get(), "服务启动超时");
    EXPECT_EQ(log->calls.back(), "notify 启动失败|服务启动超时，请检查日志");
    EXPECT_EQ(log->calls.front(), "notify Kelvara|正在启动服务，请稍候...");
    ASSERT_TRUE(l->process.get());
    auto entries = pid_manager::get_pid_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1]["name"], "cmd.exe");
    EXPECT_EQ(entries[1]["pid"], l->process.get()->pid());
    EXPECT_EQ(entries[1]["cwd"], inst.path());
}

// A start script whose shell ended with a failure and left nothing running is shown as failed at
// once, not after the limit, and what it printed is kept in the logs folder.
TEST_F(Launcher, AStartScriptThatFailsIsShownAtOnceWithItsOutputKept) {
    fs::create_directories(platform::to_path(at("logs")));
    write_text(at("start.bat"), "@echo off\r\necho ERROR: java not found\r\nexit /b 1\r\n");
    write_text(at("config.example.yml"), "server:\n  port: 47818\n");
    auto l = make();
    give_icon(*l);
    auto start = std::chrono::steady_clock::now();
    l->_start_service();  // the limit is the full 180 seconds
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(l->status.get(), "error");
    EXPECT_EQ(l->status_message.get(), "启动脚本已退出（退出代码 1）");
    const std::string output = at("logs\\service_output.log");
    EXPECT_EQ(log->calls.back(),
              "notify 启动失败|start.bat 已退出，退出代码 1，服务没有启动。\n输出见：" + output);
    EXPECT_EQ(log->kinds.back(), platform::NotifyKind::error);
    const std::string shape = "---- ####-##-## ##:##:## pavrino " + std::string(VERSION) +
                              ": start.bat started ----\r\n"
                              "ERROR: java not found\r\n"
                              "---- ####-##-## ##:##:## pavrino " +
                              std::string(VERSION) + ": start.bat exited with code # ----\r\n";
    EXPECT_TRUE(has_shape(read_text(output), shape)) << read_text(output);
    EXPECT_NE(read_text(log_path()).find("启动失败: 启动脚本已退出（退出代码 1）"),
              std::string::npos)
        << read_text(log_path());
}

// Ready means it still answers after the pause: a port that answered for a moment is waited for
// again, and the service that then comes is announced once.
TEST_F(Launcher, APortThatAnsweredOnlyForAMomentIsNotReady) {
    write_text(at("start.bat"), start_script(47819, 0));
    write_text(at("config.example.yml"), "server:\n  port: 47819\n");
    std::unique_ptr<TrayLauncher> l;
    TrayLauncher::Timing timing;
    auto open = [] {
        return platform::tcp_connect_probe("127.0.0.1", 47819, std::chrono::milliseconds(200));
    };
    int ready_pauses = 0, probes_after = -1;
    std::shared_ptr<platform::Child> again;
    timing.pause = [&](Pause kind, std::chrono::milliseconds d, const PauseFn& pause) {
        if (kind == Pause::watch) return false;
        if (kind == Pause::ready && ++ready_pauses == 1) {
            // The blip ends: the service goes away while the launcher waits to announce it.
            platform::start_child(platform::join_command_line({demo_service(), "--stop", "47819"}),
                                  {})
                ->wait(std::chrono::seconds(10));
            EXPECT_TRUE(eventually([&] { return !open(); }, std::chrono::seconds(10)));
            probes_after = 0;
        } else if (kind == Pause::probe && probes_after >= 0 && ++probes_after == 2) {
            again = spawn(platform::join_command_line({demo_service(), "--port", "47819"}),
                          inst.path());
            EXPECT_TRUE(eventually(open, std::chrono::seconds(20)));
        }
        return pause(d);
    };
    l = make(timing);
    give_icon(*l);
    l->_start_service();
    if (again) again->kill_tree();
    EXPECT_EQ(ready_pauses, 2);
    EXPECT_GE(probes_after, 2) << "the blip was announced as ready";
    EXPECT_EQ(l->status.get(), "ready");
    EXPECT_EQ(rec->urls.size(), 1u);
}

// The limit is not the end: a service that answers after it is announced, opened once and
// watched as after any ready.
TEST_F(Launcher, AServiceReadyAfterTheLimitIsAnnounced) {
    write_text(at("start.bat"), "@echo off\r\nping -n 120 127.0.0.1 >nul\r\n");
    write_text(at("config.example.yml"), "server:\n  port: 47820\n");
    std::unique_ptr<TrayLauncher> l;
    TrayLauncher::Timing timing;
    timing.service_timeout = 2;
    int watches = 0;
    std::shared_ptr<platform::Child> late;
    std::vector<std::string> seen;
    timing.pause = [&](Pause kind, std::chrono::milliseconds d, const PauseFn& pause) {
        if (kind != Pause::watch) return pause(d);
        seen.push_back(l->status.get());
        if (++watches == 2) {
            late = spawn(platform::join_command_line({demo_service(), "--port", "47820"}),
                         inst.path());
            EXPECT_TRUE(eventually(
                [] {
                    return platform::tcp_connect_probe("127.0.0.1", 47820,
                                                       std::chrono::milliseconds(200));
                },
                std::chrono::seconds(20)));
        }
        return watches < 3;
    };
    l = make(timing);
    give_icon(*l);
    l->_start_service();
    if (late) late->kill_tree();
    l->process.get()->kill_tree();
    EXPECT_EQ(seen, (std::vector<std::string>{"error", "error", "ready"}));
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(),
                         "notify 启动失败|服务启动超时，请检查日志"),
              1);
    EXPECT_EQ(log->calls.back(), "notify 启动成功|服务已就绪\nhttp://localhost:47820");
    EXPECT_EQ(rec->urls, (std::vector<std::string>{"http://localhost:47820"}));
}

TEST_F(Launcher, MissingStartScriptSpawnsNothing) {
    auto l = make();
    give_icon(*l);
    l->_start_service();
    EXPECT_EQ(l->status.get(), "error");
    EXPECT_EQ(l->status_message.get(), "找不到启动脚本");
    EXPECT_EQ(log->calls.back(), "notify 启动失败|找不到启动脚本:\n" + at("start.bat"));
    EXPECT_FALSE(l->process.get());
    EXPECT_EQ(pid_manager::get_pid_entries().size(), 1u);
}

TEST_F(Launcher, AQuitBeforeTheSpawnStartsNothing) {
    write_text(at("start.bat"), start_script(47811, 0));
    auto l = make();
    l->should_stop = true;
    l->_start_service();
    EXPECT_FALSE(l->process.get());
    EXPECT_EQ(pid_manager::get_pid_entries().size(), 1u);
    EXPECT_FALSE(l->_check_port_available(Value::of_int(47811)));
}

TEST_F(Launcher, AQuitDuringTheReadyPauseGetsNoAnnouncement) {
    write_text(at("start.bat"), start_script(47812, 0));
    write_text(at("config.example.yml"), "server:\n  port: 47812\n");
    std::unique_ptr<TrayLauncher> l;
    TrayLauncher::Timing timing;
    // The port opens; during the 2-second pause the user quits.
    bool paused_for_ready = false;
    timing.pause = [&](Pause kind, std::chrono::milliseconds d, const PauseFn& pause) {
        if (kind != Pause::ready) return pause(d);
        paused_for_ready = true;
        l->_stop_service();
        return pause(d);
    };
    l = make(timing);
    give_icon(*l);
    auto start = std::chrono::steady_clock::now();
    l->_start_service();
    EXPECT_TRUE(paused_for_ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15))
        << "the pause outlived the quit";
    EXPECT_TRUE(log->run_posted()) << "the quit's steps never handed it back";
    EXPECT_EQ(l->status.get(), "stopping");
    EXPECT_TRUE(rec->urls.empty());
    for (const auto& call : log->calls)
        EXPECT_EQ(call.find("notify 启动成功"), std::string::npos) << call;
    EXPECT_TRUE(eventually([&] { return !l->_check_port_available(Value::of_int(47812)); },
                           std::chrono::seconds(10)));
}

// A port that already answers before the start is another program's (or an earlier run's
// service): no service is started, nothing is registered, and the error names the port.
TEST_F(Launcher, APortAlreadyTakenStartsNoService) {
    auto other =
        spawn(platform::join_command_line({demo_service(), "--port", "47816"}), inst.path());
    ASSERT_TRUE(eventually(
        [&] {
            return platform::tcp_connect_probe("127.0.0.1", 47816, std::chrono::milliseconds(200));
        },
        std::chrono::seconds(20)));
    write_text(at("start.bat"), "@echo off\r\necho ran> ran.txt\r\n");
    write_text(at("config.example.yml"), "server:\n  port: 47816\n");
    auto l = make();
    give_icon(*l);
    l->_start_service();
    other->kill_tree();
    EXPECT_EQ(l->status.get(), "error");
    EXPECT_EQ(l->status_message.get(), "端口 47816 已被占用");
    EXPECT_EQ(
        log->calls.back().rfind("notify 启动失败|端口 47816 已被其他程序或之前启动的服务占用", 0),
        0u)
        << log->calls.back();
    EXPECT_FALSE(l->process.get());
    EXPECT_EQ(pid_manager::get_pid_entries().size(), 1u);
    EXPECT_TRUE(rec->urls.empty());
    EXPECT_FALSE(platform::exists(at("ran.txt")));
}

// Once ready, the port is watched: a service that stops is shown as stopped once, and as ready
// again when it answers, without a second browser call.
TEST_F(Launcher, AServiceThatStopsAfterReadyIsShownAndAReturnIsToo) {
    write_text(at("start.bat"), start_script(47817, 0));
    write_text(at("config.example.yml"), "server:\n  port: 47817\n");
    std::unique_ptr<TrayLauncher> l;
    TrayLauncher::Timing timing;
    auto open = [] {
        return platform::tcp_connect_probe("127.0.0.1", 47817, std::chrono::milliseconds(200));
    };
    std::shared_ptr<platform::Child> again;
    std::vector<std::string> seen;  // the status at each of the watch's probes
    timing.pause = [&](Pause kind, std::chrono::milliseconds d, const PauseFn& pause) {
        if (kind != Pause::watch) return pause(d);
        seen.push_back(l->status.get());
        if (seen.size() == 1) {
            l->process.get()->kill_tree();
            EXPECT_TRUE(eventually([&] { return !open(); }, std::chrono::seconds(10)));
        }
        if (seen.size() == 5) {
            again = spawn(platform::join_command_line({demo_service(), "--port", "47817"}),
                          inst.path());
            EXPECT_TRUE(eventually(open, std::chrono::seconds(20)));
        }
        if (seen.size() == 7) l->should_stop = true;
        return !l->should_stop;
    };
    l = make(timing);
    give_icon(*l);
    l->_start_service();
    if (again) again->kill_tree();
    EXPECT_EQ(seen, (std::vector<std::string>{"ready", "ready", "ready", "stopped", "stopped",
                                              "ready", "ready"}));
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(),
                         "notify 服务已停止|服务已停止运行，请检查日志"),
              1);
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "title Kelvara - 服务已停止"), 1);
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(),
                         "notify 服务已恢复|服务已恢复运行\nhttp://localhost:47817"),
              1);
    EXPECT_EQ(std::count(log->kinds.begin(), log->kinds.end(), platform::NotifyKind::warning), 1);
    EXPECT_EQ(rec->urls.size(), 1u);
}

TEST_F(Launcher, ReadyAnnouncementAndBrowserOnce) {
    write_text(at("start.bat"), start_script(47813, 1));
    write_text(at("config.example.yml"), "server:\n  host: kelvara.example:8080\n  port: 47813\n");
    std::unique_ptr<TrayLauncher> l;
    TrayLauncher::Timing timing;
    // The watch that follows the announcement ends at once.
    timing.pause = [&](Pause kind, std::chrono::milliseconds d, const PauseFn& pause) {
        return kind != Pause::watch && pause(d);
    };
    l = make(timing);
    give_icon(*l);
    l->_start_service();
    EXPECT_EQ(l->status.get(), "ready");
    EXPECT_EQ(l->status_message.get(), "服务已就绪");
    EXPECT_EQ(log->calls.back(), "notify 启动成功|服务已就绪\nhttp://kelvara.example:8080");
    EXPECT_EQ(rec->urls, (std::vector<std::string>{"http://kelvara.example:8080"}));
    l->process.get()->kill_tree();
}

// The drain reads and drops: a service writing a progress bar (CR and never LF) does not grow the
// launcher's memory while its output is read.
TEST_F(Launcher, DrainKeepsMemoryFlatForOutputWithoutLineFeeds) {
    auto l = make();
    const int port = 47851, megabytes = 48;
    std::string svc = platform::from_path(platform::to_path(bin_dir()) / "demo_service.exe");
    // The commit charge: the process's private memory (wine leaves PrivateUsage at 0).
    auto private_bytes = [] {
        PROCESS_MEMORY_COUNTERS pmc{};
        pmc.cb = sizeof pmc;
        GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
        return static_cast<long long>(pmc.PagefileUsage);
    };
    std::shared_ptr<platform::Child> child =
        spawn(platform::join_command_line({svc, "--port", std::to_string(port), "--flood",
                                           std::to_string(megabytes), "--progress"}),
              inst.path());
    l->process.set(child);
    const long long before = private_bytes();
    std::thread([&l] { l->_read_process_output(); }).detach();
    // The service writes its flood before it listens, and a pipe holds little: once the port is
    // open the drain has been through nearly all of it.
    bool open = false;
    for (int i = 0; i < 600 && !open; ++i) {
        open = platform::tcp_connect_probe("127.0.0.1", port, std::chrono::milliseconds(100));
        if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const long long grown = private_bytes() - before;
    child->kill_tree();
    ASSERT_GT(before, 0) << "no memory figure";
    ASSERT_TRUE(open) << "the service never got through its output";
    EXPECT_LT(grown, 8LL << 20) << "the drain kept " << (grown >> 20) << " MB of " << megabytes;
}

// A failure after the spawn (here the registry folder vanishing before the shell is recorded):
// the error status with its text, the child kept in `process`, and "退出" kills it.
TEST_F(Launcher, FailureAfterTheSpawnKeepsTheChildForTheQuit) {
    write_text(at("start.bat"), "@echo off\r\n\"" + demo_service() +
                                    "\" --port 47815 --pidfile \"%~dp0svc.pid\"\r\n");
    auto l = make();
    give_icon(*l);
    TempDir blocked("klv-blocked");
    touch(blocked / "file");
    ScopedEnv gone("LOCALAPPDATA", blocked / "file");  // a folder cannot be made inside a file
    l->_start_service();
    EXPECT_EQ(l->status.get(), "error");
    EXPECT_EQ(l->status_message.get().rfind("启动失败: 无法创建文件夹 ", 0), 0u)
        << l->status_message.get();
    EXPECT_EQ(log->calls.back().rfind("notify 启动失败|无法创建文件夹 ", 0), 0u)
        << log->calls.back();
    ASSERT_TRUE(l->process.get());
    ASSERT_TRUE(eventually([&] { return l->_check_port_available(Value::of_int(47815)); },
                           std::chrono::seconds(20)));
    quit(*l);
    EXPECT_TRUE(eventually([&] { return !l->_check_port_available(Value::of_int(47815)); },
                           std::chrono::seconds(10)))
        << "the service outlived the quit";
}

// A quit while the start-up still runs: whatever the start-up would have shown afterwards (the
// waiting line, the time-out's error) never replaces the stopping status, and the service
// shell's entry does not stay behind.
TEST_F(Launcher, AQuitDuringTheWaitKeepsTheStoppingStatusAndLeavesNoEntry) {
    write_text(at("start.bat"), "@echo off\r\nping -n 30 127.0.0.1 >nul\r\n");
    std::unique_ptr<TrayLauncher> l;
    TrayLauncher::Timing timing;
    timing.service_timeout = 2;
    l = make(timing);
    give_icon(*l);
    std::thread service([&] { l->_start_service(); });
    ASSERT_TRUE(eventually([&] { return l->process.get() != nullptr; }, std::chrono::seconds(20)));
    quit(*l);
    service.join();
    EXPECT_EQ(l->status.get(), "stopping");
    EXPECT_EQ(l->status_message.get(), "正在停止服务...");
    for (const auto& call : log->calls)
        EXPECT_EQ(call.find("notify 启动失败"), std::string::npos) << call;
    EXPECT_TRUE(pid_manager::get_pid_entries().empty());
}

// The service's job lets its children leave it: a service that starts a helper with
// CREATE_BREAKAWAY_FROM_JOB is not refused.
TEST_F(Launcher, ServiceChildrenMayBreakAwayFromTheJob) {
    std::string out = inst / "breakaway.txt";
    auto child =
        spawn(platform::join_command_line({demo_service(), "--breakaway", out}), inst.path());
    ASSERT_TRUE(eventually([&] { return platform::exists(out); }, std::chrono::seconds(20)));
    EXPECT_TRUE(eventually([&] { return read_text(out) == "ok"; }, std::chrono::seconds(5)))
        << read_text(out);
}

// The shell never runs a user's Command Processor AutoRun first (/d) nor expands "!" by a
// DelayedExpansion the user turned on (/v:off), and the scripts are named
// relative to their working directory, the installation folder, so no folder name reaches cmd.
// Wine's cmd ignores AutoRun, so the command lines themselves are what can be checked.
TEST(CommandLines, ShellsSkipAutoRunAndScriptsAreRelative) {
    EXPECT_EQ(batch_command_line("start.bat"), "cmd /d /v:off /c .\\start.bat");
    EXPECT_EQ(batch_command_line("stop.bat"), "cmd /d /v:off /c .\\stop.bat");
    // A share cannot be cmd's working directory: the script is reached through pushd, and the
    // folder through a variable of the child's.
    struct Case {
        const char* dir;
        bool unc;
        const char* share;
    };
    const Case cases[] = {
        {"C:\\Kelvara", false, ""},
        {"\\\\?\\C:\\Kelvara", false, ""},
        {"\\\\server\\share\\Kelvara", true, "\\\\server\\share\\Kelvara"},
        {"//server/share/Kelvara", true, "//server/share/Kelvara"},
        {"\\\\?\\UNC\\server\\share\\a b&c", true, "\\\\server\\share\\a b&c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        EXPECT_EQ(is_unc_path(c.dir), c.unc);
        BatchStart b = batch_start("stop.bat", c.dir);
        if (!c.unc) {
            EXPECT_EQ(b.command_line, "cmd /d /v:off /c .\\stop.bat");
            EXPECT_EQ(b.cwd, c.dir);
            EXPECT_TRUE(b.env.empty());
            continue;
        }
        EXPECT_EQ(b.command_line, "cmd /d /v:off /c pushd \"%KLV_INSTALL_DIR%\" && .\\stop.bat");
        EXPECT_EQ(b.cwd, platform::system_dir());
        EXPECT_EQ(b.env,
                  (std::vector<std::pair<std::string, std::string>>{{"KLV_INSTALL_DIR", c.share}}));
    }
    EXPECT_EQ(platform::shell_command_line(
                  "wmic process where ProcessId=4 get ExecutablePath /format:csv"),
              "cmd /d /v:off /c \"wmic process where ProcessId=4 get ExecutablePath /format:csv\"");
}

// The pushd form run for real, on a folder whose name the shell would otherwise split or
// expand: the script runs, in its folder. (Wine reaches no share, so a local folder stands in.)
TEST(CommandLines, TheShareFormRunsTheScriptInItsFolder) {
    TempDir root{"klv-share"};
    const std::string dir = root / "a b&c (x)^@!";
    write_text(dir + "\\stop.bat", "@echo off\r\necho here> here.txt\r\n");
    BatchStart b = batch_start("stop.bat", "\\\\server\\share\\Kelvara");
    platform::ChildOptions options;
    options.cwd = b.cwd;
    options.env = {{"KLV_INSTALL_DIR", dir}};
    auto child = platform::start_child(b.command_line, options);
    ASSERT_TRUE(child->wait(std::chrono::seconds(30)));
    EXPECT_EQ(child->exit_code(), 0);
    EXPECT_EQ(read_text(dir + "\\here.txt"), "here\r\n");
}

// A close request (taskkill without /F, the session ending) runs the same shutdown as "退出",
// once: another close request or a "退出" while it runs is ignored.
TEST_F(Launcher, CloseRequestRunsTheShutdownOnce) {
    auto l = make();
    l->run();  // the recording tray's loop returns at once; without start.bat the start-up fails
    // The start-up's two notifications: it began, and it failed; the service thread is done.
    ASSERT_TRUE(eventually([&] { return log->notifies == 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(l->status.get(), "error");
    ASSERT_TRUE(log->on_close) << "run() gave the tray no close handler";
    log->calls.clear();
    log->on_hide = [&] {
        log->on_close(false);
        log->on_close(true);
        l->_stop_service();
    };
    // The session's end: back only once the quit is complete, without the loop's help.
    log->on_close(true);
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "hide"), 1);
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "stop"), 1);
    EXPECT_EQ(l->status.get(), "stopping");
    EXPECT_FALSE(platform::exists(home.file())) << "the registry keeps an entry";
    // The steps' own hand-back then finds the quit finished.
    EXPECT_TRUE(log->run_posted());
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "stop"), 1);
}

// 退出 and a close request never hold up the tray's thread: they return while stop.bat still
// runs, and the quit ends when its steps hand it back to the loop.
TEST_F(Launcher, AQuitReturnsAtOnceAndEndsOnTheLoop) {
    write_text(
        at("stop.bat"),
        "@echo off\r\n:wait\r\nif exist \"%~dp0go.txt\" goto done\r\n"
        "ping -n 2 127.0.0.1 >nul\r\ngoto wait\r\n:done\r\necho x> \"%~dp0stopped.txt\"\r\n");
    ensure_single_instance();
    auto l = make();
    l->run();
    ASSERT_TRUE(eventually([&] { return log->notifies == 2; }, std::chrono::seconds(20)));
    log->calls.clear();
    for (bool close : {false, true}) {
        if (close) {
            log->on_close(false);  // another close while the quit runs: nothing new
        } else {
            l->_stop_service();
        }
        EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "hide"), 0);
        EXPECT_FALSE(platform::exists(at("stopped.txt")));
        EXPECT_TRUE(holds_guard());
    }
    touch(at("go.txt"));
    ASSERT_TRUE(log->run_posted());
    EXPECT_TRUE(platform::exists(at("stopped.txt")));
    EXPECT_EQ(log->calls.back(), "stop");
    EXPECT_FALSE(holds_guard());
}

// A log that cannot become its previous file (a folder in that file's place) starts again rather
// than grow past its limit; no line holds a raw control character, whatever the text held.
TEST(Diagnostics, TheLogStaysBoundedAndOneLinePerEvent) {
    RegistryHome home;
    log_event("a\r\nfake line\x1b[31m\xC2\x85");
    EXPECT_TRUE(has_shape(read_text(log_path()),
                          "####-##-## ##:##:## a\\x0D\\nfake line\\x1B[31m\\x85\r\n"))
        << read_text(log_path());
    fs::create_directories(platform::to_path(log_path() + ".1"));
    write_text(log_path(), std::string(LOG_LIMIT, 'x'));
    log_event("after");
    EXPECT_LT(read_text(log_path()).size(), 64u);
    EXPECT_NE(read_text(log_path()).find(" after\r\n"), std::string::npos);
}

// The diagnostics log never grows without bound: past its limit it becomes the one previous
// file, and a new one starts; every line carries the local time.
TEST(Diagnostics, TheLogKeepsOnePreviousFile) {
    RegistryHome home;
    log_event("erste");
    const std::string first = read_text(log_path());
    EXPECT_TRUE(has_shape(first, "####-##-## ##:##:## erste\r\n")) << first;
    const std::string full(LOG_LIMIT, 'x');
    write_text(log_path(), full);
    log_event("zweite");
    EXPECT_EQ(read_text(log_path() + ".1"), full);
    EXPECT_NE(read_text(log_path()).find(" zweite\r\n"), std::string::npos);
    EXPECT_LT(read_text(log_path()).size(), 64u);
}

// A log piece that does not fit is cut where the previous file still ends readably: after its
// last line end that fits; a piece whose line ends lie past the room starts the new file; one
// without any at a character boundary. A character the piece before began is finished first.
TEST(Diagnostics, ALogIsCutAtALineEndOrACharacterBoundary) {
    struct Case {
        const char* what;
        std::string before, piece;  // before: the file's bytes; the limit is 16
        std::string old_file, new_file;
    };
    const std::string han = "\xE6\xB1\x89";  // 汉
    const Case cases[] = {
        {"a line end that fits", "0123456789", "ab\ncdefghij\n", "0123456789ab\n", "cdefghij\n"},
        {"line ends past the room", "0123456789", "abcdefgh\nij\n", "0123456789", "abcdefgh\nij\n"},
        {"no line end: a character boundary", "0123456789a", han + han + han, "0123456789a" + han,
         han + han},
        {"the rest of a character first", "0123456789abcd\xE6", "\xB1\x89" + han + han + han,
         "0123456789abcd" + han, han + han + han},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir{"klv-bounded"};
        const std::string path = dir / "out.log";
        write_text(path, c.before);
        BoundedFile file(path, 16);
        file.append(c.piece);
        EXPECT_EQ(read_text(path + ".1"), c.old_file);
        EXPECT_EQ(read_text(path), c.new_file);
    }
}

// Who holds a taken port, where the system's table tells: the owner's name and id, and a hint
// to end it when it is the installation's own program (a leftover of an earlier run).
TEST(PortTaken, TheOwnerIsNamedWhereTheSystemTellsIt) {
    const unsigned long own = static_cast<unsigned long>(platform::own_pid());
    const std::string exe = platform::own_exe_path();
    const std::string name = exe.substr(exe.find_last_of("\\/") + 1);
    const std::vector<platform::TcpListener> table = {{9100, 0}, {9200, 0}, {9200, own}};
    EXPECT_EQ(port_owner_text(table, 9100, "C:\\Kelvara"), "") << "wine's rows name no owner";
    EXPECT_EQ(port_owner_text(table, 9300, "C:\\Kelvara"), "");
    EXPECT_EQ(port_owner_text(table, 9200, "C:\\Kelvara"),
              "（被 " + name + " 占用，PID " + std::to_string(own) + "）");
    const std::string leftover = port_owner_text(table, 9200, platform::own_exe_dir());
    EXPECT_EQ(leftover.rfind("（被 " + name + " 占用，PID " + std::to_string(own) + "）\n", 0), 0u)
        << leftover;
    EXPECT_NE(leftover.find("任务管理器"), std::string::npos) << leftover;
}

// A configuration that cannot be used is told at start, with the file, the reason and its
// line, the defaults used and where the whole reason is; every notification is in the log too.
TEST_F(Launcher, AnUnusableConfigurationIsToldAndEveryNotificationLogged) {
    write_text(at("config.example.yml"),
               "# Kelvara\nserver:\n  port: 9100\n\n# \xB7\xFE\xCE\xF1\xC6\xF7\n");  // GBK
    auto l = make();
    give_icon(*l);
    l->_start_service();  // no start.bat: it ends at once
    ASSERT_GE(log->calls.size(), 3u);
    EXPECT_EQ(log->calls[0],
              "notify 配置文件无法使用|config.example.yml：文件不是 UTF-8 编码 (第 5 "
              "行)\n已改用默认设置（端口 9003）。\n详细原因见：" +
                  log_path());
    EXPECT_EQ(log->kinds[0], platform::NotifyKind::warning);
    const std::string text = read_text(log_path());
    for (const char* line :
         {"通知: 配置文件无法使用: config.example.yml：文件不是 UTF-8 编码",
          "通知: Kelvara: 正在启动服务，请稍候...", "通知: 启动失败: 找不到启动脚本:\\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// A folder name that ends in a space or a dot is dropped by Windows from a path's last folder,
// so the scripts would come from another folder: such an installation is refused by name.
TEST(Guards, AFolderNameEndingInASpaceOrADotIsRefused) {
    struct Case {
        const char* dir;
        const char* refused;  // the folder named; nullptr: accepted
    };
    const Case cases[] = {
        {"C:\\Kelvara", nullptr},        {"C:\\Kelvara\\", nullptr},
        {"\\\\?\\C:\\Kelvara", nullptr}, {"C:\\Apps\\v1.2\\Kelvara", nullptr},
        {"C:\\Kelvara ", "Kelvara "},    {"C:\\Kelvara.\\bin", "Kelvara."},
        {"D:/Apps /Kelvara", "Apps "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        const std::string message = install_dir_name_message(c.dir);
        if (!c.refused) {
            EXPECT_EQ(message, "");
            continue;
        }
        EXPECT_EQ(
            message.rfind("安装文件夹的名称无法使用\n\n当前路径：" + std::string(c.dir) + "\n", 0),
            0u)
            << message;
        EXPECT_NE(message.find("文件夹“" + std::string(c.refused) + "”的名称以空格或句点结尾"),
                  std::string::npos)
            << message;
    }
}

// cmd cannot work in a folder of 248 characters or more: such an installation is refused before
// anything starts, with the folder's length and the limit.
TEST(Guards, AnInstallationFolderTooLongForTheShellIsRefused) {
    const std::string base = "C:\\";
    EXPECT_EQ(install_dir_too_long_message(base + std::string(MAX_INSTALL_DIR_LENGTH - 3, 'a')),
              "");
    const std::string too_long = base + std::string(MAX_INSTALL_DIR_LENGTH - 2, 'a');
    std::string message = install_dir_too_long_message(too_long);
    EXPECT_EQ(message.rfind("安装文件夹的路径太长\n\n当前路径：" + too_long + "\n", 0), 0u)
        << message;
    EXPECT_NE(message.find("路径长度为 248 个字符，命令行程序 (cmd) 最多支持 247 个字符"),
              std::string::npos)
        << message;
}
