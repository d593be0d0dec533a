// What the launcher shows: construction, each status's image and title, the icon files, the
// menu and its actions.
#include "tests/fs_paths.hpp"
#include "tests/launcher_fixture.hpp"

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
        {"stopped", "Kelvara - 服务无响应", {0xFF, 0x00, 0x00, 255}},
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
    fs::copy_file(testing_support::to_path(liberation),
                  testing_support::to_path(work / "arial.ttf"));
    Ink fallback = white_ink(make()->_create_icon_image("#FF0000"));
    fs::create_directories(testing_support::to_path(at("files")));
    fs::copy_file(testing_support::to_path(liberation),
                  testing_support::to_path(at("files\\arial.ttf")));
    Ink truetype = white_ink(make()->_create_icon_image("#FF0000"));
    // 32-pixel letters stand over 20 pixels tall; the stock default font is far smaller.
    EXPECT_GE(truetype.bottom - truetype.top, 20);
    EXPECT_LT(fallback.bottom - fallback.top, 16);
    // Placed by the same rule: horizontally centred either way.
    EXPECT_LE(std::abs((truetype.left + truetype.right) / 2 - 32), 4);
    EXPECT_LE(std::abs((fallback.left + fallback.right) / 2 - 32), 4);
    // Vertically the letter's box is centred 4 pixels above the middle, measured from its
    // reference point: the 32-pixel letter's ink (7 pixels below its ascender line) then spans
    // rows 24 to 45, the stock font's 27 to 34. Twice the ink's centre, within 1.5 pixels.
    EXPECT_LE(std::abs(truetype.top + truetype.bottom - 69), 3)
        << truetype.top << ".." << truetype.bottom;
    EXPECT_LE(std::abs(fallback.top + fallback.bottom - 61), 3)
        << fallback.top << ".." << fallback.bottom;
}

// The tray shows the drawn 64-pixel icon at its small-icon size; averaged down to it, the letter
// stays in every colour: about as many light pixels for its area as the full image has.
TEST_F(Launcher, TheDrawnLetterSurvivesScalingToTheTraysSize) {
    // The letter as users see it, in a 32-pixel TrueType font (the installation's copy here).
    const char* liberation =
        "Z:\\usr\\share\\fonts\\truetype\\liberation\\LiberationSans-Regular.ttf";
    if (!platform::exists(liberation)) GTEST_SKIP() << "fonts-liberation is not installed";
    fs::create_directories(testing_support::to_path(at("files")));
    fs::copy_file(testing_support::to_path(liberation),
                  testing_support::to_path(at("files\\arial.ttf")));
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

// A click on a notification does what it says: the ready and the recovered ones open the
// browser at the service's address, a failure's and the unresponsive one's open the logs, a
// configuration warning's the folder of the log it points to; the others do nothing.
TEST_F(Launcher, ANotificationClickDoesWhatItSays) {
    write_text(at("config.example.yml"), demo_config(47920));
    auto l = make();
    l->run();  // the recording tray's loop returns at once; without start.bat the start-up fails
    ASSERT_TRUE(eventually([&] { return log->notifies == 2; }, std::chrono::seconds(20)));
    ASSERT_TRUE(log->on_notification_click) << "run() gave the tray no click handler";
    log->on_notification_click("Kelvara", platform::NotifyKind::info);
    EXPECT_TRUE(rec->urls.empty());
    EXPECT_TRUE(rec->folders.empty());
    log->on_notification_click("启动成功", platform::NotifyKind::info);
    log->on_notification_click("服务已恢复", platform::NotifyKind::info);
    log->on_notification_click("启动失败", platform::NotifyKind::error);
    log->on_notification_click("服务无响应", platform::NotifyKind::warning);
    log->on_notification_click("配置文件无法使用", platform::NotifyKind::warning);
    log->on_notification_click("配置文件有误", platform::NotifyKind::warning);
    EXPECT_EQ(rec->urls,
              (std::vector<std::string>{"http://localhost:47920", "http://localhost:47920"}));
    EXPECT_EQ(rec->folders,
              (std::vector<std::string>{inst.path(), inst.path(), log_dir(), log_dir()}));
}

TEST_F(Launcher, BrowserAndLogsActions) {
    auto l = make();
    l->_open_browser();
    l->server_url.set("https://example.test/app");
    l->_open_browser();
    EXPECT_EQ(rec->urls,
              (std::vector<std::string>{"http://localhost:9003", "https://example.test/app"}));
    l->_show_logs();
    fs::create_directories(testing_support::to_path(at("logs")));
    l->_show_logs();
    EXPECT_EQ(rec->folders, (std::vector<std::string>{inst.path(), at("logs")}));
}

// A port written as text is used as written (the wait can never end in ready) and told at
// start, after the starting balloon, with how to write it; the log shows it as written.
TEST_F(Launcher, AQuotedPortIsToldAtStartAndLoggedAsWritten) {
    write_text(at("config.example.yml"), "server:\n  port: \"47912\"\n");
    auto l = make();
    give_icon(*l);
    l->_start_service();  // no start.bat: it ends at once
    ASSERT_GE(log->calls.size(), 2u);
    EXPECT_EQ(log->calls[0], "notify Kelvara|正在启动服务，请稍候...");
    EXPECT_EQ(log->calls[1].rfind("notify 配置文件有误|config.example.yml：端口写成了带引号"
                                  "的文字 \"47912\"",
                                  0),
              0u)
        << log->calls[1];
    EXPECT_EQ(log->kinds[1], platform::NotifyKind::warning);
    EXPECT_EQ(l->server_port.get(), Value::of_string("47912"));
    const std::string text = read_text(log_path());
    EXPECT_NE(text.find("，端口 \"47912\"\r\n"), std::string::npos) << text;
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
    // After the starting balloon, which would otherwise hide it at once.
    EXPECT_EQ(log->calls[0], "notify Kelvara|正在启动服务，请稍候...");
    EXPECT_EQ(
        log->calls[1],
        "notify 配置文件无法使用|config.example.yml：文件不是 UTF-8 编码（第 5 "
        "行）：请用记事本“另存为”，编码选“UTF-8”\n已改用默认设置（端口 9003）。\n详细原因见：" +
            log_path());
    EXPECT_EQ(log->kinds[1], platform::NotifyKind::warning);
    const std::string text = read_text(log_path());
    for (const char* line :
         {"通知: 配置文件无法使用: config.example.yml：文件不是 UTF-8 编码",
          "通知: Kelvara: 正在启动服务，请稍候...", "通知: 启动失败: 找不到启动脚本:\\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}
