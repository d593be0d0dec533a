// The diagnostics log: bounded, one line per event, cut where it stays readable.
#include "tests/fs_paths.hpp"
#include "tests/launcher_fixture.hpp"

// A log that cannot become its previous file (a folder in that file's place) starts again rather
// than grow past its limit; no line holds a raw control character, whatever the text held.
TEST(Diagnostics, TheLogStaysBoundedAndOneLinePerEvent) {
    RegistryHome home;
    log_event("a\r\nfake line\x1b[31m\xC2\x85");
    EXPECT_TRUE(has_shape(read_text(log_path()),
                          "####-##-## ##:##:##.### a\\x0D\\nfake line\\x1B[31m\\x85\r\n"))
        << read_text(log_path());
    fs::create_directories(testing_support::to_path(log_path() + ".1"));
    write_text(log_path(), std::string(LOG_LIMIT, 'x'));
    log_event("after");
    const std::string now = read_text(log_path());
    EXPECT_LT(now.size(), 1024u) << now;
    EXPECT_NE(now.find(" after\r\n"), std::string::npos) << now;
    EXPECT_NE(now.find(" 日志: 无法把 "), std::string::npos) << now;
}

// A log that cannot be written in its place (here a folder there; a per-user folder that cannot
// be written alike) goes to the next place that can, which says why first; the service's output
// whose own place fails goes beside the log, told once: nothing of the run is lost.
TEST(Diagnostics, TheLogAndTheOutputAlwaysLandSomewhere) {
    RegistryHome home;
    const std::string own = log_path();
    fs::create_directories(testing_support::to_path(own));
    log_event("erste");
    const std::string moved = log_path();
    EXPECT_NE(moved, own);
    const std::string text = read_text(moved);
    EXPECT_NE(text.find(" 日志: 无法写入 " + own), std::string::npos) << text;
    EXPECT_NE(text.find(" erste\r\n"), std::string::npos) << text;

    TempDir dir{"klv-output"};
    ServiceOutput output(dir / "gone" + "\\service_output.log", 1 << 20);
    output.append("still kept\r\n");
    output.append("and this\r\n");
    EXPECT_EQ(read_text(log_dir() + "\\service_output.log"), "still kept\r\nand this\r\n");
    const std::string told = read_text(moved);
    EXPECT_NE(told.find(" 服务输出: 无法写入 "), std::string::npos) << told;
    EXPECT_EQ(told.find(" 服务输出: 无法写入 "), told.rfind(" 服务输出: 无法写入 ")) << told;
    platform::try_delete_file(moved);
}

// The lines of one event (a sweep's) go in together; thousands of them leave the log a summary
// instead, so that they never push the run's own lines out of it.
TEST(Diagnostics, ManyLinesOfOneEventAreSummed) {
    RegistryHome home;
    log_events({"eins", "zwei"});
    EXPECT_TRUE(has_shape(read_text(log_path()),
                          "####-##-## ##:##:##.### eins\r\n"
                          "####-##-## ##:##:##.### zwei\r\n"))
        << read_text(log_path());
    std::vector<std::string> many;
    for (int i = 0; i < 10000; ++i) many.push_back("清理死亡进程 PID: " + std::to_string(i));
    log_events(many);
    const std::string text = read_text(log_path());
    EXPECT_NE(text.find(" 清理死亡进程 PID: 99\r\n"), std::string::npos);
    EXPECT_EQ(text.find(" 清理死亡进程 PID: 100\r\n"), std::string::npos);
    EXPECT_NE(text.find(" （另有 9900 行同类消息，未写入日志）\r\n"), std::string::npos) << text;
    EXPECT_LT(text.size(), 10000u);
}

// A rollover's heading names when the run started, not when the rollover came: for the log and
// for the service's output alike.
TEST(Diagnostics, ARolloverNamesTheRunsStart) {
    RegistryHome home;
    TempDir dir{"klv-output"};
    ServiceOutput output(dir / "service_output.log", 64);
    log_event("erste");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // into another second
    const std::string rollover = local_timestamp();
    // The time a heading names: before the rollover's second.
    auto named = [](const std::string& text) {
        const std::string mark = ": continues the run started ";
        const size_t at = text.find(mark);
        return at == std::string::npos ? std::string() : text.substr(at + mark.size(), 19);
    };
    write_text(log_path(), std::string(LOG_LIMIT, 'x'));
    log_event("zweite");
    const std::string log = read_text(log_path());
    EXPECT_FALSE(named(log).empty()) << log;
    EXPECT_LT(named(log), rollover) << log;
    for (int i = 0; i < 10; ++i) output.append("line " + std::to_string(i) + "\r\n");
    const std::string out = read_text(dir / "service_output.log");
    EXPECT_FALSE(named(out).empty()) << out;
    EXPECT_LT(named(out), rollover) << out;
}

// The diagnostics log never grows without bound: past its limit it becomes the one previous
// file, and a new one starts; every line carries the local time.
TEST(Diagnostics, TheLogKeepsOnePreviousFile) {
    RegistryHome home;
    log_event("erste");
    const std::string first = read_text(log_path());
    EXPECT_TRUE(has_shape(first, "####-##-## ##:##:##.### erste\r\n")) << first;
    const std::string full(LOG_LIMIT, 'x');
    write_text(log_path(), full);
    log_event("zweite");
    EXPECT_EQ(read_text(log_path() + ".1"), full);
    // The new file opens with which run it continues.
    const std::string now = read_text(log_path());
    const size_t heading_end = now.find("\r\n");
    ASSERT_NE(heading_end, std::string::npos) << now;
    EXPECT_TRUE(has_shape(now.substr(0, heading_end),
                          "####-##-## ##:##:##.### ---- pavrino " + std::string(VERSION) +
                              ": continues the run started ####-##-## ##:##:## (process " +
                              std::to_string(platform::own_pid()) + ") ----"))
        << now;
    EXPECT_TRUE(has_shape(now.substr(heading_end + 2), "####-##-## ##:##:##.### zweite\r\n"))
        << now;
}

// A viewer holding the log or its previous file (read and write sharing, no delete sharing)
// refuses the rollover's rename: nothing is deleted, the bytes go over the previous file, the log
// starts again in place, and the bound holds over every later rollover; the refusal is told once.
TEST(Diagnostics, ARolloverThatCannotRenameKeepsTheOutputAndTheBound) {
    int told = 0;
    for (const char* held : {".1", ""}) {
        SCOPED_TRACE(*held ? "the previous file held" : "the log held");
        RegistryHome home;
        log_event("erste");
        touch(log_path() + ".1");
        HeldFile viewer(log_path() + held, HeldFile::read_write);
        for (int round = 0; round < 3; ++round) {
            const std::string full(LOG_LIMIT, static_cast<char>('a' + round));
            write_text(log_path(), full);
            log_event("zweite");
            EXPECT_EQ(read_text(log_path() + ".1"), full) << round;
            const std::string now = read_text(log_path());
            EXPECT_LT(now.size(), 1024u) << round;
            EXPECT_NE(now.find(" zweite\r\n"), std::string::npos) << now;
            told += now.find(" 日志: 无法把 ") != std::string::npos;
        }
    }
    EXPECT_EQ(told, 1) << "the refusal was told more than once in a run, or not at all";
}

// The service's output the same way: a viewer on the previous run's file keeps that file and
// the current one, and the refusal is logged once.
TEST(Diagnostics, TheServiceOutputKeepsItsBoundUnderAViewer) {
    RegistryHome home;
    TempDir dir{"klv-output"};
    const std::string path = dir / "service_output.log";
    write_text(path + ".1", "previous run\r\n");
    ServiceOutput output(path, 200);
    output.mark("start.bat started");
    HeldFile viewer(path + ".1", HeldFile::read_write);
    for (int i = 0; i < 40; ++i) output.append("line " + std::to_string(i) + "\r\n");
    EXPECT_LE(read_text(path).size(), 200u);
    EXPECT_NE(read_text(path).find("line 39\r\n"), std::string::npos) << read_text(path);
    EXPECT_TRUE(has_shape(read_text(path).substr(0, 22), "---- ####-##-## ##:##:"))
        << read_text(path);
    EXPECT_NE(read_text(path).find(": continues the run started "), std::string::npos);
    EXPECT_NE(read_text(path + ".1").find("line "), std::string::npos);
    const std::string log = read_text(log_path());
    EXPECT_EQ(log.find("服务输出: 无法把 "), log.rfind("服务输出: 无法把 ")) << log;
    EXPECT_NE(log.find("服务输出: 无法把 "), std::string::npos) << log;
}

// A mark starts a line of its own, also after output that ended without a line end (a progress
// bar's last state); after a line end it adds no empty line.
TEST(Diagnostics, AMarkStartsALineOfItsOwn) {
    RegistryHome home;
    TempDir dir{"klv-output"};
    const std::string path = dir / "service_output.log";
    ServiceOutput output(path, 1 << 20);
    output.append("50% done\r");
    output.mark("stop.bat started");
    output.append("stopping\r\n");
    output.mark("stop.bat ended");
    const std::string mark = "---- ####-##-## ##:##:## pavrino " + std::string(VERSION) + ": ";
    EXPECT_TRUE(has_shape(read_text(path), "50% done\r\r\n" + mark + "stop.bat started ----\r\n" +
                                               "stopping\r\n" + mark + "stop.bat ended ----\r\n"))
        << read_text(path);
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
        {"a line end the first byte past the room", "0123456789", "abcdef\nxyz\n", "0123456789",
         "abcdef\nxyz\n"},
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
