// The quit: its steps in order, a close request, a quit at each moment of the start-up.
#include "tests/fs_paths.hpp"
#include "tests/launcher_fixture.hpp"

TEST_F(Launcher, ShutdownRunsItsStepsInOrder) {
    // It also keeps the registry as it finds it: the entries stay until the service has ended,
    // so that a launcher killed meanwhile leaves its running service recorded.
    write_text(at("stop.bat"),
               "@echo off\r\necho [%TRAY_MODE%]> \"%~dp0stopped.txt\"\r\ncopy /y \"" + home.file() +
                   "\" \"%~dp0during_stop.json\" >nul\r\n");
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
                                                    "hide", "end_loop"}));
    EXPECT_EQ(centre(log->images[0]), (platform::Rgba{0x80, 0x80, 0x80, 255}));
    EXPECT_TRUE(stopped_before_hide);
    EXPECT_EQ(read_text(at("stopped.txt")), "[]\r\n") << "stop.bat sees no TRAY_MODE";
    EXPECT_TRUE(registry_clean_before_hide);
    EXPECT_NE(
        read_text(at("during_stop.json")).find("\"pid\": " + std::to_string(platform::own_pid())),
        std::string::npos)
        << "the registry was left before stop.bat ran";
    EXPECT_TRUE(guard_free_before_hide);
    release_mutex();  // a second release does nothing
}

// What stop.bat prints goes after the service's output, below a line of its own, so that a
// shutdown that fails leaves a trace; its input is at its end all the same.
TEST_F(Launcher, StopScriptOutputFollowsTheServicesOutput) {
    fs::create_directories(testing_support::to_path(at("logs")));
    write_text(at("logs\\service_output.log"), "service said\r\n");
    write_text(at("stop.bat"),
               "@echo off\r\necho flushing the database\r\nset /p x=\r\n"
               "echo error: database locked 1>&2\r\nexit /b 3\r\n");
    auto l = make();
    give_icon(*l);
    quit(*l);
    const std::string output = read_text(at("logs\\service_output.log"));
    EXPECT_TRUE(has_shape(output, "service said\r\n---- ####-##-## ##:##:## pavrino " +
                                      std::string(VERSION) +
                                      ": stop.bat started ----\r\n"
                                      "flushing the database\r\n"
                                      "error: database locked \r\n"))
        << output;
    EXPECT_NE(read_text(log_path()).find("stop.bat 结束，状态 3"), std::string::npos);
}

// stop.bat runs while the service still runs, so it can ask it to end (here on its port, which
// answers only while the service lives); the tree is ended only after it.
TEST_F(Launcher, StopScriptRunsWhileTheServiceStillRuns) {
    write_text(at("start.bat"), start_script(47926, 0));
    write_text(at("config.example.yml"), demo_config(47926));
    write_text(at("stop.bat"), "@\"" + demo_service() + "\" --stop 47926\r\n");
    auto l = make(without_watch());
    give_icon(*l);
    l->_start_service();
    ASSERT_EQ(l->status.get(), "ready") << l->status_message.get();
    quit(*l);
    const std::string text = read_text(log_path());
    const auto stopped = text.find("stop.bat 结束，状态 0"), killed = text.find("taskkill ");
    ASSERT_NE(stopped, std::string::npos) << text;
    EXPECT_LT(stopped, killed) << text;
}

// The console's break comes after stop.bat and while the service's tree still runs, and the
// grace follows it: a service that the break ends is not forced. Wine cannot deliver the break
// (GenerateConsoleCtrlEvent fails there), so the break is handed in: it records when it came and
// ends the service as a console service that handles Ctrl+Break would.
TEST_F(Launcher, TheBreakComesAfterStopBatAndTheGraceAfterIt) {
    write_text(at("start.bat"), start_script(47929, 0));
    write_text(at("config.example.yml"), demo_config(47929));
    write_text(at("stop.bat"), "@echo off\r\necho stopped> \"%~dp0stopped.txt\"\r\n");
    TrayLauncher::Timing timing = without_watch();
    bool stop_bat_before = false, tree_ran = false;
    timing.ask_to_end = [&](platform::Child& child) {
        stop_bat_before = platform::exists(at("stopped.txt"));
        tree_ran = child.tree_running();
        platform::start_child(platform::join_command_line({demo_service(), "--stop", "47929"}), {})
            ->wait(std::chrono::seconds(10));
        return true;
    };
    timing.stop_grace = std::chrono::seconds(30);  // the launcher's own would do; ended sooner
    auto l = make_with_own_grace(timing);
    give_icon(*l);
    l->_start_service();
    ASSERT_EQ(l->status.get(), "ready") << l->status_message.get();
    quit(*l);
    EXPECT_TRUE(stop_bat_before) << "the break came before stop.bat had run";
    EXPECT_TRUE(tree_ran) << "the break was asked of a tree that had ended";
    const std::string text = read_text(log_path());
    EXPECT_NE(text.find("服务已自行结束，用时 "), std::string::npos) << text;
    EXPECT_NE(text.find("（已发送控制台中断）"), std::string::npos) << text;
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
    EXPECT_EQ(log->calls.back(), "end_loop");
    EXPECT_FALSE(holds_guard());
}

TEST_F(Launcher, AQuitBeforeTheSpawnStartsNothing) {
    write_text(at("start.bat"), start_script(47811, 0));
    write_text(at("config.example.yml"), demo_config(47811));
    auto l = make();
    l->lifecycle().begin_quit([] {});
    l->_start_service();
    EXPECT_FALSE(l->process.get());
    EXPECT_EQ(pid_manager::get_pid_entries().size(), 1u);
    EXPECT_FALSE(l->_check_port_available(Value::of_int(47811)));
}

TEST_F(Launcher, AQuitDuringTheReadyPauseGetsNoAnnouncement) {
    write_text(at("start.bat"), start_script(47812, 0));
    write_text(at("config.example.yml"), demo_config(47812));
    std::unique_ptr<TrayLauncher> l;
    TrayLauncher::Timing timing;
    // The port opens; during the 2-second pause the user quits.
    bool paused_for_ready = false;
    timing.delay = [&](Delay kind, std::chrono::milliseconds d, const DelayFn& pause) {
        if (kind != Delay::ready) return pause(d);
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

// A failure after the spawn (here the registry folder vanishing before the shell is recorded):
// the error status with its text, the child kept in `process`, and "退出" kills it.
TEST_F(Launcher, FailureAfterTheSpawnKeepsTheChildForTheQuit) {
    write_text(at("start.bat"), "@echo off\r\n\"" + demo_service() +
                                    "\" --port 47815 --pidfile \"%~dp0svc.pid\"\r\n");
    write_text(at("config.example.yml"), demo_config(47815));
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
    write_text(at("config.example.yml"), demo_config(47917));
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

// A quit ends the ready pause and the watch's wait at once, however long they were to be: here
// each is handed a pause of 60 seconds, and the start-up returns within seconds of the quit.
TEST_F(Launcher, AQuitEndsTheReadyPauseAndTheWatchAtOnce) {
    for (Delay held : {Delay::ready, Delay::watch}) {
        SCOPED_TRACE(held == Delay::ready ? "the ready pause" : "the watch's wait");
        log = std::make_shared<TrayLog>();
        write_text(at("start.bat"), start_script(47921, 0));
        write_text(at("config.example.yml"), demo_config(47921));
        std::atomic<bool> pausing{false};
        TrayLauncher::Timing timing;
        timing.delay = [&](Delay kind, std::chrono::milliseconds d, const DelayFn& pause) {
            if (kind != held) return pause(d);
            pausing = true;
            return pause(std::chrono::milliseconds(60'000));
        };
        auto l = make(timing);
        give_icon(*l);
        std::thread service([&] { l->_start_service(); });
        ASSERT_TRUE(eventually([&] { return pausing.load(); }, std::chrono::seconds(30)));
        const auto quit_at = std::chrono::steady_clock::now();
        quit(*l);
        service.join();
        EXPECT_LT(std::chrono::steady_clock::now() - quit_at, std::chrono::seconds(30))
            << "the quit waited out the pause";
        EXPECT_EQ(l->status.get(), "stopping");
    }
}

// A close request (taskkill without /F, the session ending) runs the same shutdown as "退出",
// once: another close request or a "退出" while it runs is ignored.
TEST_F(Launcher, CloseRequestRunsTheShutdownOnce) {
    write_text(at("config.example.yml"), demo_config(47918));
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
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "end_loop"), 1);
    EXPECT_EQ(l->status.get(), "stopping");
    EXPECT_FALSE(platform::exists(home.file())) << "the registry keeps an entry";
    // The steps' own hand-back then finds the quit finished.
    EXPECT_TRUE(log->run_posted());
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "end_loop"), 1);
}

// 退出 and a close request never hold up the tray's thread: they return while stop.bat still
// runs, a second of either changes nothing, and the quit ends when its steps hand it back to the
// loop.
TEST_F(Launcher, AQuitReturnsAtOnceAndEndsOnTheLoop) {
    write_text(
        at("stop.bat"),
        "@echo off\r\n:wait\r\nif exist \"%~dp0go.txt\" goto done\r\n"
        "ping -n 2 127.0.0.1 >nul\r\ngoto wait\r\n:done\r\necho x> \"%~dp0stopped.txt\"\r\n");
    write_text(at("config.example.yml"), demo_config(47919));
    ensure_single_instance();
    auto l = make();
    l->run();
    ASSERT_TRUE(eventually([&] { return log->notifies == 2; }, std::chrono::seconds(20)));
    log->calls.clear();
    for (bool close : {false, true, false}) {
        if (close)
            log->on_close(false);
        else
            l->_stop_service();
        EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "hide"), 0);
        EXPECT_FALSE(platform::exists(at("stopped.txt")));
        EXPECT_TRUE(holds_guard());
    }
    touch(at("go.txt"));
    ASSERT_TRUE(log->run_posted());
    EXPECT_TRUE(platform::exists(at("stopped.txt")));
    // Counted in the diagnostics log, one line at a time: two scripts' appends to one file can
    // overwrite each other under wine.
    const std::string text = read_text(log_path());
    auto count = [&](const std::string& line) {
        int n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("stop.bat 结束"), 1) << "stop.bat ran other than once:\n" << text;
    EXPECT_EQ(count("退出: 停止服务"), 1) << text;
    EXPECT_EQ(log->calls.back(), "end_loop");
    EXPECT_FALSE(holds_guard());
}
