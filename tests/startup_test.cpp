// The start-up: the spawn, the wait for the port, readiness, the watch, a port already taken.
#include "tests/fs_paths.hpp"
#include "tests/launcher_fixture.hpp"

TEST_F(Launcher, WaitForServiceGivesUpAtItsLimitOrOnQuit) {
    auto l = make();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(l->_wait_for_service(Value::of_int(1), 2));  // nothing listens on port 1
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    l->lifecycle().begin_quit([] {});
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
    timing.delay = [&](Delay, std::chrono::milliseconds d, const DelayFn&) {
        now += d;
        ++pauses;
        return true;
    };
    l = make(timing);
    EXPECT_FALSE(l->_wait_for_service(Value::of_int(1), 180));  // nothing listens on port 1
    EXPECT_EQ(pauses, 180);
    EXPECT_EQ(now, std::chrono::steady_clock::time_point{} + std::chrono::seconds(180));
}

// The start-up's own limit is the full 180 seconds of its own clock, counted from the wait's
// start; then the failure is shown and the port is still watched for.
TEST_F(Launcher, TheStartUpGivesUpAtItsLimitOfItsOwnClock) {
    install_idle_script(47923);
    std::unique_ptr<TrayLauncher> l;
    TrayLauncher::Timing timing;  // the launcher's own limit
    std::chrono::steady_clock::time_point now{};
    std::optional<std::chrono::steady_clock::time_point> watched_at;
    std::string status_then;
    timing.clock = [&] { return now; };
    timing.delay = [&](Delay kind, std::chrono::milliseconds d, const DelayFn&) {
        if (kind == Delay::watch) {
            watched_at = now;
            status_then = l->status_message.get();
            return false;
        }
        now += d;
        return true;
    };
    l = make(timing);
    give_icon(*l);
    l->_start_service();
    l->process.get()->kill_tree();
    ASSERT_TRUE(watched_at) << l->status_message.get();
    EXPECT_EQ(*watched_at - std::chrono::steady_clock::time_point{}, std::chrono::seconds(180));
    EXPECT_EQ(status_then, "服务启动超时");
    EXPECT_EQ(log->calls.back(), "notify 启动失败|服务启动超时，请检查日志");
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

// A service on one loopback is ready only for an address the browser reaches it at: both
// loopbacks for localhost, the literal's own for 127.0.0.1 and [::1]; real listeners, real
// probes.
TEST_F(Launcher, APortIsProbedWhereTheBrowserWillBeSent) {
    struct Case {
        const char* bind;
        int port;
        std::vector<std::pair<std::string, bool>> ready;  // the browser's address, and ready
    };
    const Case cases[] = {
        {"::1",
         47905,
         {{"http://localhost:47905", true},
          {"http://[::1]:47905/", true},
          {"http://127.0.0.1:47905/", false},
          {"http://box.local:47905", false}}},
        {"127.0.0.1",
         47906,
         {{"http://LOCALHOST:47906/app/", true},
          {"http://127.0.0.1:47906", true},
          {"http://[::1]:47906", false},
          {"http://box.local:47906", true}}},
    };
    auto l = make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bind);
        const std::string port = std::to_string(c.port);
        auto service =
            spawn(platform::join_command_line({demo_service(), "--port", port, "--bind", c.bind}),
                  inst.path());
        const std::string probe = c.bind[0] == ':' ? "::1" : "127.0.0.1";
        ASSERT_TRUE(eventually(
            [&] {
                return platform::tcp_connect_probe(probe, c.port, std::chrono::milliseconds(200));
            },
            std::chrono::seconds(20)));
        for (const auto& [url, ready] : c.ready) {
            l->server_url.set(url);
            EXPECT_EQ(l->_check_port_available(Value::of_int(c.port)), ready) << url;
        }
        service->kill_tree();
    }
}

TEST_F(Launcher, StartScriptThatEndsAtOnceTimesOut) {
    write_text(at("start.bat"), "@echo off\r\nexit /b 0\r\n");
    write_text(at("config.example.yml"), demo_config(47915));  // a port no other test uses
    // After the limit the port is still watched for; here that ends at once.
    TrayLauncher::Timing timing = without_watch();
    timing.service_timeout = 3;
    auto l = make(timing);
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
    fs::create_directories(testing_support::to_path(at("logs")));
    write_text(at("start.bat"), "@echo off\r\necho ERROR: java not found\r\nexit /b 1\r\n");
    write_text(at("config.example.yml"), demo_config(47818));
    auto l = make();
    give_icon(*l);
    auto start = std::chrono::steady_clock::now();
    l->_start_service();  // the limit is the full 180 seconds
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(l->status.get(), "error");
    EXPECT_EQ(l->status_message.get(), "启动脚本已退出（退出代码 1）");
    const std::string output = at("logs\\service_output.log");
    EXPECT_EQ(
        log->calls.back(),
        "notify 启动失败|start.bat 已退出（退出代码 1），服务未能启动。\n详细输出见：" + output);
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

// The failed run's end is marked after all it printed, however much came last: the mark waits
// for the drain. Here its last pieces take longest to keep: they cross the output's bound while
// a viewer holds the file, so the rollover copies it.
TEST_F(Launcher, AFailedRunsMarkFollowsAllItsLastOutput) {
    fs::create_directories(testing_support::to_path(at("logs")));
    write_text(at("logs\\service_output.log"), "");
    HeldFile viewer(at("logs\\service_output.log"), HeldFile::read_write);
    std::string last;
    for (int i = 0; last.size() < SERVICE_OUTPUT_LIMIT + 2000; ++i)
        last += "line " + std::to_string(i) + "\r\n";
    write_text(at("last.txt"), last);
    write_text(at("start.bat"), "@echo off\r\ntype last.txt\r\nexit /b 1\r\n");
    write_text(at("config.example.yml"), demo_config(47927));
    TrayLauncher::Timing timing;
    // No pause between probes: the shell's end is seen as soon as it comes.
    timing.delay = [](Delay kind, std::chrono::milliseconds, const DelayFn&) {
        return kind != Delay::watch;
    };
    auto l = make(timing);
    give_icon(*l);
    l->_start_service();
    EXPECT_EQ(l->status_message.get(), "启动脚本已退出（退出代码 1）");
    const std::string output = read_text(at("logs\\service_output.log"));
    const std::string end = last.substr(last.size() - 40) + "---- ";
    const auto at_end = output.rfind(end);
    ASSERT_NE(at_end, std::string::npos) << output.substr(output.size() - 300);
    EXPECT_TRUE(has_shape(output.substr(at_end + end.size() - 5),
                          "---- ####-##-## ##:##:## pavrino " + std::string(VERSION) +
                              ": start.bat exited with code # ----\r\n"))
        << output.substr(output.size() - 300);
}

// An installation's logs folder where the output cannot be written (here a folder in the output
// file's place; a read-only folder alike) sends it beside the diagnostics log, and 查看日志 opens
// where it went, not the empty logs folder.
TEST_F(Launcher, ShowLogsOpensTheFolderTheOutputWentTo) {
    fs::create_directories(testing_support::to_path(at("logs\\service_output.log")));
    write_text(at("start.bat"), "@echo off\r\necho ERROR: java not found\r\nexit /b 1\r\n");
    write_text(at("config.example.yml"), demo_config(47903));
    auto l = make();
    give_icon(*l);
    l->_start_service();
    EXPECT_NE(read_text(log_dir() + "\\service_output.log").find("ERROR: java not found"),
              std::string::npos);
    l->_show_logs();
    EXPECT_EQ(rec->folders, (std::vector<std::string>{log_dir()}));
}

// A start script that starts the service and then ends with a failure of its own (a later
// command that is missing) has not failed while what it started runs: the service is waited for.
TEST_F(Launcher, AStartScriptThatFailsAfterStartingItsServiceIsWaitedFor) {
    write_text(at("start.bat"),
               "@echo off\r\nstart \"\" /b ping -n 60 127.0.0.1 >nul\r\nexit /b 1\r\n");
    write_text(at("config.example.yml"), demo_config(47821));
    PortListener service(47821);
    const std::string told = "start.bat 已结束，状态 1；继续等待端口 47821";
    int probes_after_the_end = 0;
    TrayLauncher::Timing timing;
    timing.delay = [&](Delay kind, std::chrono::milliseconds, const DelayFn& pause) {
        if (kind == Delay::watch) return false;
        // The service answers only after a few probes have followed the shell's end.
        if (kind == Delay::probe && read_text(log_path()).find(told) != std::string::npos &&
            ++probes_after_the_end == 3)
            service.open();
        return pause(std::chrono::milliseconds(50));
    };
    auto l = make(timing);
    give_icon(*l);
    l->_start_service();
    l->process.get()->kill_tree();
    EXPECT_EQ(l->status.get(), "ready") << l->status_message.get();
    EXPECT_GE(probes_after_the_end, 3);
    // Told once, however many probes follow the shell's end.
    const std::string log_text = read_text(log_path());
    EXPECT_NE(log_text.find(told), std::string::npos) << log_text;
    EXPECT_EQ(log_text.find(told), log_text.rfind(told)) << log_text;
}

// Ready means it still answers after the pause: a port that answered for a moment is waited for
// again, and the service that then comes is announced once.
TEST_F(Launcher, APortThatAnsweredOnlyForAMomentIsNotReady) {
    write_text(at("start.bat"), start_script(47819, 0));
    write_text(at("config.example.yml"), demo_config(47819));
    std::unique_ptr<TrayLauncher> l;
    TrayLauncher::Timing timing;
    auto open = [] {
        return platform::tcp_connect_probe("127.0.0.1", 47819, std::chrono::milliseconds(200));
    };
    int ready_pauses = 0, probes_after = -1;
    std::shared_ptr<platform::Child> again;
    timing.delay = [&](Delay kind, std::chrono::milliseconds d, const DelayFn& pause) {
        if (kind == Delay::watch) return false;
        if (kind == Delay::ready && ++ready_pauses == 1) {
            // The blip ends: the service goes away while the launcher waits to announce it.
            platform::start_child(platform::join_command_line({demo_service(), "--stop", "47819"}),
                                  {})
                ->wait(std::chrono::seconds(10));
            EXPECT_TRUE(eventually([&] { return !open(); }, std::chrono::seconds(10)));
            probes_after = 0;
        } else if (kind == Delay::probe && probes_after >= 0 && ++probes_after == 2) {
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

// The limit is not the end: a service that answers after it is announced (once it still answers
// after the ready pause), opened once and watched as after any ready.
TEST_F(Launcher, AServiceReadyAfterTheLimitIsAnnounced) {
    install_idle_script(47820);
    std::unique_ptr<TrayLauncher> l;
    TrayLauncher::Timing timing;
    timing.service_timeout = 2;
    int watches = 0, ready_pauses = 0;
    std::shared_ptr<platform::Child> late;
    std::vector<std::string> seen;
    timing.delay = [&](Delay kind, std::chrono::milliseconds d, const DelayFn& pause) {
        ready_pauses += kind == Delay::ready;
        if (kind != Delay::watch) return pause(d);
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
    EXPECT_EQ(ready_pauses, 1) << "announced without the pause and the second probe";
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(),
                         "notify 启动失败|服务启动超时，请检查日志"),
              1);
    EXPECT_EQ(log->calls.back(), "notify 启动成功|服务已就绪\nhttp://localhost:47820");
    EXPECT_EQ(rec->urls, (std::vector<std::string>{"http://localhost:47820"}));
}

TEST_F(Launcher, MissingStartScriptSpawnsNothing) {
    write_text(at("config.example.yml"), demo_config(47916));
    auto l = make();
    give_icon(*l);
    l->_start_service();
    EXPECT_EQ(l->status.get(), "error");
    EXPECT_EQ(l->status_message.get(), "找不到启动脚本");
    EXPECT_EQ(log->calls.back(), "notify 启动失败|找不到启动脚本:\n" + at("start.bat"));
    EXPECT_FALSE(l->process.get());
    EXPECT_EQ(pid_manager::get_pid_entries().size(), 1u);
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
    write_text(at("config.example.yml"), demo_config(47816));
    auto l = make();
    give_icon(*l);
    l->_start_service();
    other->kill_tree();
    EXPECT_EQ(l->status.get(), "error");
    EXPECT_EQ(l->status_message.get(), "端口 47816 已被占用");
    EXPECT_EQ(log->calls.back().rfind(
                  "notify 启动失败|端口 47816 已被占用，可能是其他程序或上次没有停止的服务。", 0),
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
    write_text(at("config.example.yml"), demo_config(47817));
    std::unique_ptr<TrayLauncher> l;
    TrayLauncher::Timing timing;
    auto open = [] {
        return platform::tcp_connect_probe("127.0.0.1", 47817, std::chrono::milliseconds(200));
    };
    std::shared_ptr<platform::Child> again;
    std::vector<std::string> seen;  // the status at each of the watch's probes
    timing.delay = [&](Delay kind, std::chrono::milliseconds d, const DelayFn& pause) {
        if (kind != Delay::watch) return pause(d);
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
        if (seen.size() == 7) l->lifecycle().begin_quit([] {});
        return !l->should_stop;
    };
    l = make(timing);
    give_icon(*l);
    l->_start_service();
    if (again) again->kill_tree();
    EXPECT_EQ(seen, (std::vector<std::string>{"ready", "ready", "ready", "stopped", "stopped",
                                              "ready", "ready"}));
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(),
                         "notify 服务无响应|服务已停止响应，请查看日志"),
              1);
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "title Kelvara - 服务无响应"), 1);
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(),
                         "notify 服务已恢复|服务已恢复运行\nhttp://localhost:47817"),
              1);
    EXPECT_EQ(std::count(log->kinds.begin(), log->kinds.end(), platform::NotifyKind::warning), 1);
    EXPECT_EQ(rec->urls.size(), 1u);
}

// Only misses in a row mean a stop: single outages between answers, however many, leave the
// service shown as ready; three in a row do not.
TEST_F(Launcher, OnlyWatchMissesInARowShowTheServiceStopped) {
    install_idle_script(47924);
    PortListener service(47924);
    std::unique_ptr<TrayLauncher> l;
    TrayLauncher::Timing timing;
    std::vector<std::string> seen;  // the status at each of the watch's probes
    timing.delay = [&](Delay kind, std::chrono::milliseconds, const DelayFn&) {
        if (kind == Delay::probe) service.open();  // after the spawn: the port was free before
        if (kind != Delay::watch) return true;
        seen.push_back(l->status.get());
        // Probes 1, 3 and 5 miss alone; 7 to 9 miss in a row.
        if (seen.size() % 2 == 1 || seen.size() >= 7)
            service.close();
        else
            service.open();
        return seen.size() < 10;
    };
    l = make(timing);
    give_icon(*l);
    l->_start_service();
    l->process.get()->kill_tree();
    std::vector<std::string> expected(9, "ready");
    expected.push_back("stopped");
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(),
                         "notify 服务无响应|服务已停止响应，请查看日志"),
              1);
}

// After the limit, a port that answers is announced only once it still answers after the ready
// pause, as before it.
TEST_F(Launcher, AnAnswerAfterTheLimitMustStillAnswerAfterThePause) {
    install_idle_script(47925);
    PortListener service(47925);
    std::unique_ptr<TrayLauncher> l;
    TrayLauncher::Timing timing;
    std::chrono::steady_clock::time_point now{};
    timing.clock = [&] { return now; };
    timing.service_timeout = 2;
    int watches = 0, ready_pauses = 0;
    timing.delay = [&](Delay kind, std::chrono::milliseconds d, const DelayFn&) {
        now += d;
        if (kind == Delay::ready && ++ready_pauses == 1) service.close();  // only for a moment
        if (kind != Delay::watch) return true;
        ++watches;
        if (watches <= 2) service.open();
        return watches <= 3;
    };
    l = make(timing);
    give_icon(*l);
    l->_start_service();
    l->process.get()->kill_tree();
    EXPECT_EQ(ready_pauses, 2) << "announced without the second probe";
    EXPECT_EQ(l->status.get(), "ready");
    EXPECT_EQ(rec->urls, (std::vector<std::string>{"http://localhost:47925"}));
    const std::string text = read_text(log_path());
    EXPECT_NE(text.find("端口 47925 应答后又不再应答"), std::string::npos) << text;
    EXPECT_NE(text.find("服务在超时之后就绪: 端口 47925"), std::string::npos) << text;
}

TEST_F(Launcher, ReadyAnnouncementAndBrowserOnce) {
    write_text(at("start.bat"), start_script(47813, 1));
    write_text(at("config.example.yml"), "server:\n  host: kelvara.example:8080\n  port: 47813\n");
    auto l = make(without_watch());  // the watch that follows the announcement ends at once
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
    std::string svc =
        testing_support::from_path(testing_support::to_path(bin_dir()) / "demo_service.exe");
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

// Who holds a taken port, where the system's table tells: the owner's name and id once, and
// whether it is the installation's own program (a leftover of an earlier run); advice that works.
TEST(PortTaken, TheOwnerIsNamedWhereTheSystemTellsIt) {
    const unsigned long own = static_cast<unsigned long>(platform::own_pid());
    const std::string exe = platform::own_exe_path();
    const std::string name = exe.substr(exe.find_last_of("\\/") + 1);
    const std::vector<platform::TcpListener> table = {{9100, 0}, {9200, 0}, {9200, own}};
    const std::string unnamed =
        "已被占用，可能是其他程序或上次没有停止的服务。请在任务管理器中结束占用该端口的程序，"
        "然后重新启动 Kelvara。";
    EXPECT_EQ(port_taken_text(table, 9100, "C:\\Kelvara"), "端口 9100 " + unnamed)
        << "wine's rows name no owner";
    EXPECT_EQ(port_taken_text(table, 9300, "C:\\Kelvara"), "端口 9300 " + unnamed);
    const std::string owner = "（" + name + "，PID " + std::to_string(own) + "）";
    EXPECT_EQ(port_taken_text(table, 9200, "C:\\Kelvara"),
              "端口 9200 已被占用" + owner +
                  "，可能是其他程序或上次没有停止的服务。请在任务管理器中结束它，然后重新启动 "
                  "Kelvara。");
    EXPECT_EQ(port_taken_text(table, 9200, platform::own_exe_dir()),
              "端口 9200 已被占用" + owner +
                  "，它是本安装文件夹中的程序，可能是上次没有停止的服务。请在任务管理器中结束它，"
                  "然后重新启动 Kelvara。");
    // The default port, standing in for a file that could not be used, points to the file.
    const std::string fallback = default_port_taken_text(9003, "C:\\Kelvara\\config_prod.yml");
    EXPECT_EQ(
        fallback.rfind("端口 9003 已被占用。这是默认端口：配置文件 config_prod.yml 无法使用，"
                       "其中的端口没有用上。请改正 C:\\Kelvara\\config_prod.yml（原因见日志：",
                       0),
        0u)
        << fallback;
    EXPECT_EQ(fallback.find("任务管理器"), std::string::npos) << fallback;
}
