// The registry file and its operations, on real files in a private registry folder.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#endif

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "registry/file.hpp"
#include "registry/pid_manager.hpp"
#include "tests/test_support.hpp"

using namespace pid_manager;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

class Registry : public ::testing::Test {
protected:
    RegistryHome home;
    FakeWmic wmic;              // fails by default: every entry counts as dead
    QueryToolFirst tool_first;  // its answers decide which entries are alive

    std::string file() const { return home.file(); }
    bool file_exists() const { return platform::exists(file()); }
    json load() const { return json::parse(read_text(file())); }
    void store(std::string_view text) { write_text(file(), std::string(text)); }
    void store_doc(const json& doc) { store(doc.dump()); }

    // Makes the query answer with an existing executable, so that entries naming it are alive.
    std::string make_alive(const std::string& exe_name = "pavrino.exe") {
        std::string exe = home.root() + native_sep() + "inst" + native_sep() + exe_name;
        touch(exe);
        wmic.reply("ExecutablePath\r\n" + exe + "\r\n");
        return home.root() + native_sep() + "inst";
    }

    // Runs `body` and returns what it printed on standard output.
    template <class F>
    std::string printed(F body) {
        ::testing::internal::CaptureStdout();
        body();
        return ::testing::internal::GetCapturedStdout();
    }
};

const std::string kEol =
#ifdef _WIN32
    "\r\n";
#else
    "\n";
#endif

}  // namespace

TEST_F(Registry, FileLocationAndFolderCreation) {
    EXPECT_EQ(get_pid_file_path(), file());
    EXPECT_TRUE(platform::exists(
        testing_support::from_path(testing_support::to_path(file()).parent_path())));
}

#ifdef _WIN32
TEST_F(Registry, WindowsFolderFallbacks) {
    TempDir profile("klv-profile"), work("klv-work");
    {
        ScopedEnv unset("LOCALAPPDATA", std::nullopt);
        ScopedEnv user("USERPROFILE", profile.path());
        EXPECT_EQ(get_pid_file_path(), profile / "klv\\launcher_pids.json");
    }
    {
        ScopedEnv empty("LOCALAPPDATA", "");
        std::string old = platform::working_dir();
        testing_support::set_working_dir(work.path());
        std::string path = get_pid_file_path();
        testing_support::set_working_dir(old);
        EXPECT_EQ(path, work / "klv\\launcher_pids.json");
    }
}
#endif

TEST_F(Registry, NoFile) {
    EXPECT_EQ(get_pid_entries(), json::array());
    EXPECT_TRUE(get_pids().empty());
    EXPECT_EQ(cleanup_dead_pids_on_startup(), std::make_pair(0, 0));
    EXPECT_TRUE(cleanup_dead_pids().empty());
    EXPECT_EQ(check_launcher_running(), std::make_pair(false, json()));
    remove_pid(12);
    clear_pids();
    EXPECT_FALSE(file_exists());
}

TEST_F(Registry, WrittenFormatByteForByte) {
    add_pid(1234, "pavrino.exe", "D:\\\xE7\xA8\x8B\xE5\xBA\x8F\\App");  // D:\程序\App
    add_pid(77, "cmd.exe", "");
    std::string text = read_text(file());
    // The times vary: each must have the timestamp's shape, and stands as it is in the text.
    json doc = json::parse(text);
    std::string ts[2];
    for (int i = 0; i < 2; ++i) {
        ts[i] = doc["pids"][i]["timestamp"].get<std::string>();
        EXPECT_TRUE(has_shape(ts[i], "####-##-##T##:##:##") ||
                    has_shape(ts[i], "####-##-##T##:##:##.######"))
            << ts[i];
    }
    const std::string e = kEol;
    EXPECT_EQ(text, "{" + e + "  \"pids\": [" + e + "    {" + e + "      \"pid\": 1234," + e +
                        "      \"name\": \"pavrino.exe\"," + e +
                        "      \"cwd\": \"D:\\\\\xE7\xA8\x8B\xE5\xBA\x8F\\\\App\"," + e +
                        "      \"timestamp\": \"" + ts[0] + "\"" + e + "    }," + e + "    {" + e +
                        "      \"pid\": 77," + e + "      \"name\": \"cmd.exe\"," + e +
                        "      \"cwd\": \"\"," + e + "      \"timestamp\": \"" + ts[1] + "\"" + e +
                        "    }" + e + "  ]" + e + "}");

    // An empty array is written as [].
    EXPECT_EQ(serialize(json{{"pids", json::array()}}), "{" + kEol + "  \"pids\": []" + kEol + "}");
}

// Members besides the entries come back as Python's json module writes them (indent 2, no ASCII
// escaping, a float's shortest digits), except that a number no double or 64-bit integer holds
// keeps its text: Python would write 1e400 as Infinity, which is not JSON.
TEST_F(Registry, ARewriteKeepsEveryValue) {
    store(
        R"json({"big": 123456789012345678901234567890, "u64": 18446744073709551615, "over": 18446744073709551616, "low": -9223372036854775809, "min": -9223372036854775808, "inf": 1e400, "neginf": -1.5E+400, "tiny": 1e-400, "floats": [0.1, 1.0, 1e15, 1234567890123456.7, 1e16, 0.0001, 0.00001, -0.0, 2.5e-8, 1.7976931348623157e308, 100.0, 3.14159, 12345678901234567890.5], "text": "tab\t quote\" back\\ nul\u0000 ctl\u001f del\u007f \u00e9 \u6d4b ls\u2028 / bom\ufeff", "nested": {"a": {"b": [1, [], {}, [2, {"c": null}]], "t": true, "f": false}}, "pids": [{"pid": 5, "name": "x", "cwd": "C:\\y", "timestamp": "t", "extra": 98765432109876543210}, {"pid": 6, "name": "y"}]})json");
    remove_pid(6);
    std::string want = R"json({
  "big": 123456789012345678901234567890,
  "u64": 18446744073709551615,
  "over": 18446744073709551616,
  "low": -9223372036854775809,
  "min": -9223372036854775808,
  "inf": 1e400,
  "neginf": -1.5E+400,
  "tiny": 0.0,
  "floats": [
    0.1,
    1.0,
    1000000000000000.0,
    1234567890123456.8,
    1e+16,
    0.0001,
    1e-05,
    -0.0,
    2.5e-08,
    1.7976931348623157e+308,
    100.0,
    3.14159,
    1.2345678901234567e+19
  ],
  "text": "tab\t quote\" back\\ nul\u0000 ctl\u001f del{DEL} é 测 ls{LS} / bom{BOM}",
  "nested": {
    "a": {
      "b": [
        1,
        [],
        {},
        [
          2,
          {
            "c": null
          }
        ]
      ],
      "t": true,
      "f": false
    }
  },
  "pids": [
    {
      "pid": 5,
      "name": "x",
      "cwd": "C:\\y",
      "timestamp": "t",
      "extra": 98765432109876543210
    }
  ]
})json";
    // A byte-order mark inside a string (a folder's name) is data, not a mark.
    want = replace_all(replace_all(replace_all(want, "{DEL}", "\x7f"), "{LS}", "\xE2\x80\xA8"),
                       "{BOM}", "\xEF\xBB\xBF");
    EXPECT_EQ(read_text(file()), replace_all(want, "\n", kEol));
    // Read back as it was written: the mark in the string leaves the file readable.
    EXPECT_EQ(printed([] { EXPECT_EQ(get_pid_entries().size(), 1u); }), "");

    // Such a number as an id names no process.
    store(R"({"pids": [{"pid": 123456789012345678901234567890}]})");
    EXPECT_TRUE(get_pids().empty());
    std::string out =
        printed([] { EXPECT_EQ(cleanup_dead_pids_on_startup(), std::make_pair(1, 0)); });
    EXPECT_EQ(out, "清理死亡进程 PID: 123456789012345678901234567890 (-) from -\n");
}

// Only numbers JSON's grammar allows are kept as their text: anything else is a file that does
// not parse (so no rewrite ever writes it back), and the message quotes the file's own text.
TEST_F(Registry, NumbersOutsideJsonsGrammarDoNotParse) {
    for (const char* bad : {"[-]", "[--1]", "[05e773]", "[4E527.]", "[1-2]", "-x"}) {
        SCOPED_TRACE(bad);
        store(std::string(R"({"pids": [], "extra": )") + bad + "}");
        std::string out =
            printed([] { EXPECT_EQ(cleanup_dead_pids_on_startup(), std::make_pair(0, 0)); });
        EXPECT_EQ(out.rfind("PID 文件损坏，重新创建: ", 0), 0u) << out;
        EXPECT_FALSE(platform::exists(file()));
    }
    store(R"({"pids": [], "extra": -x})");
    std::string out = printed([] { get_pid_entries(); });
    EXPECT_NE(out.find("'-x'"), std::string::npos) << out;
}

TEST_F(Registry, TimestampLeavesOutAZeroFraction) {
    using namespace std::chrono;
    auto t = system_clock::from_time_t(1700000000);
    EXPECT_TRUE(has_shape(format_timestamp(t), "####-##-##T##:##:##")) << format_timestamp(t);
    std::string with_fraction = format_timestamp(t + microseconds(5));
    EXPECT_TRUE(has_shape(with_fraction, "####-##-##T##:##:##.######")) << with_fraction;
    EXPECT_EQ(with_fraction.substr(19), ".000005");
}

TEST_F(Registry, AddRules) {
    add_pid(0, "x", "y");
    add_pid(-3, "x", "y");
    EXPECT_FALSE(file_exists());

    add_pid(10, "first.exe", "A");
    add_pid(10, "second.exe", "B");
    add_pid(11);
    add_pid(12, "", "");
    json pids = load()["pids"];
    ASSERT_EQ(pids.size(), 3u);
    EXPECT_EQ(pids[0]["name"], "first.exe");
    EXPECT_EQ(pids[0]["cwd"], "A");
    EXPECT_EQ(pids[1]["name"], "unknown");
    EXPECT_EQ(pids[1]["cwd"], platform::working_dir());
    EXPECT_EQ(pids[2]["name"], "unknown");
    EXPECT_EQ(pids[2]["cwd"], "");

    // An id with a fraction equals no whole id.
    store(R"({"pids": [{"pid": 12.5, "name": "a"}]})");
    add_pid(12, "b", "B");
    EXPECT_EQ(load()["pids"].size(), 2u);
    remove_pid(12);
    ASSERT_EQ(load()["pids"].size(), 1u);
    EXPECT_EQ(load()["pids"][0]["pid"], 12.5);
}

TEST_F(Registry, AddOverADamagedFileKeepsOnlyTheNewEntry) {
    // A mark at the very start is not JSON, also before a file that holds entries: accepted, the
    // entry and the member would stay.
    for (const std::string bad :
         {"{not json", "\xEF\xBB\xBF{\"v\": 1, \"pids\": [{\"pid\": 4, \"name\": \"x\"}]}", ""}) {
        store(bad);
        add_pid(5, "a.exe", "C");
        json doc = load();
        ASSERT_EQ(doc["pids"].size(), 1u) << bad;
        EXPECT_EQ(doc["pids"][0]["pid"], 5);
        EXPECT_FALSE(doc.contains("v")) << bad;
    }
}

TEST_F(Registry, AddRaisesOnAWrongShape) {
    for (const std::string bad : {"[]", "{\"other\": 1}", "{\"pids\": 3}", "{\"pids\": [7]}"}) {
        store(bad);
        EXPECT_ANY_THROW(add_pid(5, "a.exe", "C")) << bad;
        EXPECT_EQ(read_text(file()), bad);
    }
}

TEST_F(Registry, UnknownMembersAndOrderSurviveEveryRewrite) {
    store(
        R"({"version": 2, "pids": [{"cwd": "X", "pid": 3, "extra": [1], "name": "a"}], "z": null})");
    add_pid(4, "b", "Y");
    remove_pid(4);
    cleanup_dead_pids_on_startup();
    std::string text = read_text(file());
    EXPECT_NE(text.find("\"version\": 2"), std::string::npos);
    EXPECT_NE(text.find("\"z\": null"), std::string::npos);
    EXPECT_LT(text.find("\"version\""), text.find("\"pids\""));

    store(R"({"version": 2, "pids": [{"cwd": "X", "pid": 3, "extra": [1], "name": "a"}]})");
    add_pid(4, "b", "Y");
    json first = load()["pids"][0];
    EXPECT_EQ(first.dump(), R"({"cwd":"X","pid":3,"extra":[1],"name":"a"})");
}

TEST_F(Registry, RemoveRules) {
    add_pid(1, "a", "A");
    add_pid(2, "b", "B");
    remove_pid(1);
    ASSERT_EQ(load()["pids"].size(), 1u);
    remove_pid(2);
    EXPECT_FALSE(file_exists());

    store(R"({"pids": []})");
    remove_pid(9);
    EXPECT_FALSE(file_exists()) << "an empty array is deleted too";

    store(
        R"({"pids": [{"pid": "1", "name": "wrong type stays"}, {"name": "no pid"}, {"pid": 1}]})");
    remove_pid(1);
    EXPECT_EQ(load()["pids"].size(), 2u);
}

TEST_F(Registry, RemoveReportsAndLeavesABadFileAlone) {
    for (const std::string bad : {"{broken", "[1]", "{\"pids\": [1, {\"pid\": 2}]}"}) {
        store(bad);
        std::string out = printed([] { remove_pid(2); });
        EXPECT_EQ(out.rfind("更新 PID 文件失败: ", 0), 0u) << bad << out;
        EXPECT_EQ(read_text(file()), bad);
    }
}

TEST_F(Registry, GetEntriesReturnsWhatIsStored) {
    store(R"({"pids": [{"pid": "odd"}, 5]})");
    EXPECT_EQ(get_pid_entries(), json::parse(R"([{"pid": "odd"}, 5])"));
    store("[1, 2]");
    EXPECT_EQ(printed([] { EXPECT_EQ(get_pid_entries(), json::array()); }), "");
    // An empty file does not parse: it is not a file of the wrong shape.
    for (const char* bad : {"{oops", ""}) {
        store(bad);
        json entries;
        std::string out = printed([&] { entries = get_pid_entries(); });
        EXPECT_EQ(entries, json::array());
        EXPECT_EQ(out.rfind("读取 PID 文件失败: ", 0), 0u) << bad << out;
    }
}

TEST_F(Registry, GetPidsListsLiveIdsAndStopsAtABadEntry) {
    LiveProcesses live(3);  // ids that processes have: the query is asked about them
    const long long a = live[0], b = live[1], c = live[2];
    std::string inst = make_alive();
    store_doc(json{{"pids",
                    {{{"pid", a}, {"name", "pavrino.exe"}, {"cwd", inst}},
                     {{"pid", b}, {"name", "cmd.exe"}, {"cwd", inst}},
                     {{"pid", 0}, {"name", "pavrino.exe"}, {"cwd", inst}},
                     {{"pid", ""}, {"name", "pavrino.exe"}, {"cwd", inst}},
                     {{"pid", c}, {"name", "pavrino.exe"}, {"cwd", inst}}}}});
    std::string before = read_text(file());
    EXPECT_EQ(get_pids(), (std::vector<json>{a, c})) << "the walk stopped at an empty id";
    EXPECT_EQ(read_text(file()), before);

    store_doc(json{{"pids", {{{"pid", a}, {"name", "pavrino.exe"}}, 9, {{"pid", c}}}}});
    std::vector<json> ids;
    std::string out = printed([&] { ids = get_pids(); });
    EXPECT_EQ(ids, (std::vector<json>{a}));
    EXPECT_EQ(out.rfind("读取 PID 文件失败: ", 0), 0u) << out;
}

// A sweep past its budget leaves the entries it has not looked at for the next one: kept,
// counted with the live ones, and said so.
TEST_F(Registry, ASweepPastItsBudgetKeepsTheRest) {
    store_doc(json{{"pids",
                    {{{"pid", kNoSuchPid}, {"name", "cmd.exe"}, {"cwd", "X"}},
                     {{"pid", kNoSuchPid + 4}, {"name", "cmd.exe"}, {"cwd", "X"}}}}});
    SweepOutcome outcome;
    std::string out =
        printed([&] { outcome = sweep_dead_pids(std::nullopt, std::chrono::milliseconds(-1)); });
    EXPECT_EQ(outcome.dead, 0);
    EXPECT_EQ(outcome.alive, 2);
    EXPECT_EQ(out, "PID 文件记录过多：本次只检查了 0 条，其余 2 条留待下次检查\n");
    EXPECT_EQ(load()["pids"].size(), 2u);
    EXPECT_EQ(cleanup_dead_pids_on_startup(), std::make_pair(2, 0)) << "the next sweep has them";
}

TEST_F(Registry, SweepDropsDeadEntriesAndKeepsTheFile) {
    LiveProcesses live(2);  // ids that processes have: the query is asked about them
    const long long a = live[0], b = live[1];
    std::string inst = make_alive();
    // Ids that no process has: dead without a query.
    const long long x = kNoSuchPid, y = kNoSuchPid + 4, z = kNoSuchPid + 8;
    store_doc(json{{"version", 1},
                   {"pids",
                    {{{"pid", x}, {"name", "pavrino.exe"}, {"cwd", inst}},
                     {{"pid", y}, {"name", "cmd.exe"}, {"cwd", inst}},
                     {{"pid", z}, {"name", 12}, {"cwd", inst}}}}});
    std::pair<int, int> counts;
    std::string out = printed([&] { counts = cleanup_dead_pids_on_startup(); });
    EXPECT_EQ(counts, std::make_pair(3, 0));
    EXPECT_EQ(wmic.calls(), 0);
    EXPECT_EQ(out, "清理死亡进程 PID: " + std::to_string(x) + " (pavrino.exe) from " + inst + "\n" +
                       "清理死亡进程 PID: " + std::to_string(y) + " (cmd.exe) from " + inst + "\n" +
                       "清理死亡进程 PID: " + std::to_string(z) + " (12) from " + inst + "\n");
    EXPECT_EQ(load(), (json{{"version", 1}, {"pids", json::array()}}));

    make_alive();
    store_doc(json{{"pids",
                    {{{"pid", a}, {"name", "pavrino.exe"}, {"cwd", inst}},
                     {{"pid", b}, {"name", "cmd.exe"}, {"cwd", inst}}}}});
    EXPECT_EQ(cleanup_dead_pids_on_startup(), std::make_pair(1, 1));
    ASSERT_EQ(load()["pids"].size(), 1u);
    EXPECT_EQ(load()["pids"][0]["pid"], a);
}

TEST_F(Registry, SweepRecreatesADamagedFile) {
    std::string out;
    for (const char* bad : {"{\"pids\": [", ""}) {  // an empty file does not parse either
        store(bad);
        out = printed([] { EXPECT_EQ(cleanup_dead_pids_on_startup(), std::make_pair(0, 0)); });
        EXPECT_EQ(out.rfind("PID 文件损坏，重新创建: ", 0), 0u) << bad << out;
        EXPECT_FALSE(file_exists());
    }

    for (const std::string wrong : {"[1, 2]", "{\"other\": []}", "\"text\""}) {
        store(wrong);
        out = printed([] { EXPECT_EQ(cleanup_dead_pids_on_startup(), std::make_pair(0, 0)); });
        EXPECT_EQ(out, "PID 文件格式错误，重新创建\n") << wrong;
        EXPECT_FALSE(file_exists());
    }
}

TEST_F(Registry, SweepRaisesOnAMalformedEntry) {
    for (const std::string bad :
         {R"({"pids": [1]})", R"({"pids": [{"pid": "12"}]})", R"({"pids": 5})"}) {
        store(bad);
        EXPECT_ANY_THROW(cleanup_dead_pids_on_startup()) << bad;
        EXPECT_EQ(read_text(file()), bad);
    }
}

// The start-up's sweep with its own registration in one write gives what the two operations give
// one after the other: the same file (but the time stamp) and the same lines, on every kind of
// file the start-up meets.
TEST_F(Registry, SweepAndRegisterIsTheSweepThenTheRegistration) {
    const std::string inst = make_alive();
    LiveProcesses live(1);
    const std::string entry_of_live = "{\"pid\": " + std::to_string(live[0]) +
                                      ", \"name\": \"pavrino.exe\", \"cwd\": " + json(inst).dump() +
                                      "}";
    const char* dead = R"({"pid": 1073741808, "name": "cmd.exe", "cwd": "X"})";
    const std::string cases[] = {
        "",  // no file
        R"({"v": 1, "pids": [)" + std::string(dead) + "]}",
        R"({"v": 1, "pids": [)" + std::string(dead) + ", " + entry_of_live + "]}",
        R"({"pids": [{"pid": 77, "name": "x", "cwd": "Y"}]})",  // its own id already there
        R"({"pids": [)",                                        // damaged
        "[1, 2]",
    };
    auto without_time = [](json doc) {
        if (doc.is_object() && doc["pids"].is_array())
            for (json& e : doc["pids"]) e.erase("timestamp");
        return doc;
    };
    for (const std::string& fixture : cases) {
        SCOPED_TRACE(fixture);
        std::string lines[2];
        json docs[2];
        std::pair<int, int> counts[2];
        for (int combined = 0; combined < 2; ++combined) {
            platform::try_delete_file(file());
            if (!fixture.empty()) store(fixture);
            lines[combined] = printed([&] {
                if (combined) {
                    counts[1] = sweep_and_register(77, "pavrino.exe", "C:\\inst");
                } else {
                    counts[0] = cleanup_dead_pids_on_startup();
                    add_pid(77, "pavrino.exe", "C:\\inst");
                }
            });
            docs[combined] = without_time(load());
        }
        EXPECT_EQ(lines[1], lines[0]);
        EXPECT_EQ(docs[1], docs[0]);
        EXPECT_EQ(counts[1], counts[0]);
    }
    // Where the sweep rewrites the file, the registration is in that one write.
    store(cases[2]);
    EXPECT_TRUE(sweep_dead_pids(Registration{77, "pavrino.exe", "C:\\inst"}).registered);
    EXPECT_EQ(load()["pids"].back()["pid"], 77);
}

TEST_F(Registry, SweepKeepsARegistrationMadeWhileItQueries) {
    LiveProcesses live(1);  // ids that processes have: the query is asked about them
    const long long a = live[0];
    store_doc(json{{"pids", {{{"pid", a}, {"name", "cmd.exe"}, {"cwd", "X"}}}}});
    wmic.reply("", 1, 1500);  // a slow query that finds nothing
    std::thread sweep([] { cleanup_dead_pids_on_startup(); });
    // The fake records its call as it starts: the sweep is querying now.
    ASSERT_TRUE(eventually([&] { return wmic.calls() > 0; }, std::chrono::seconds(20)));
    ASSERT_EQ(wmic.calls(), 1);
    add_pid(8, "pavrino.exe", "Y");  // must not wait for the queries
    // And a copy of the entry being judged, written meanwhile: never judged, so it stays.
    json now = load();
    ASSERT_EQ(now["pids"].size(), 2u);
    now["pids"].push_back(now["pids"][0]);
    store_doc(now);
    sweep.join();
    json pids = load()["pids"];
    ASSERT_EQ(pids.size(), 2u) << pids.dump();
    EXPECT_EQ(pids[0]["pid"], 8);
    EXPECT_EQ(pids[1]["pid"], a);
}

TEST_F(Registry, CleanupDeadPidsRemovesEachDeadEntry) {
    LiveProcesses live(2);  // ids that processes have: the query is asked about them
    const long long a = live[0], b = live[1];
    std::string inst = make_alive();
    store_doc(json{{"pids",
                    {{{"pid", a}, {"name", "pavrino.exe"}, {"cwd", inst}},
                     {{"pid", b}, {"name", "cmd.exe"}, {"cwd", inst}}}}});
    EXPECT_EQ(cleanup_dead_pids(), (std::vector<json>{a}));
    EXPECT_EQ(load()["pids"].size(), 1u);

    store("{bad");
    EXPECT_TRUE(cleanup_dead_pids().empty());
    EXPECT_TRUE(file_exists());
    store(R"({"pids": [1]})");
    EXPECT_ANY_THROW(cleanup_dead_pids());
}

TEST_F(Registry, ClearDeletesTheFile) {
    add_pid(3, "a", "b");
    clear_pids();
    EXPECT_FALSE(file_exists());
}

TEST_F(Registry, CheckLauncherRunning) {
    LiveProcesses live(3);  // ids that processes have: the query is asked about them
    const long long a = live[0], b = live[1], c = live[2];
    std::string inst = make_alive();
    store_doc(json{{"pids",
                    {{{"pid", a}, {"name", "cmd.exe"}, {"cwd", inst}},
                     {{"pid", b}, {"name", "PAVRINO.EXE"}, {"cwd", inst}}}}});
    EXPECT_EQ(check_launcher_running(), std::make_pair(true, json(b)));

    make_alive("python");
    store_doc(json{{"pids", {{{"pid", c}, {"name", "python"}, {"cwd", inst}}}}});
    EXPECT_EQ(check_launcher_running(), std::make_pair(true, json(c)));

    store_doc(json{{"pids", {{{"pid", a}, {"name", "cmd.exe"}, {"cwd", inst}}}}});
    EXPECT_EQ(check_launcher_running(), std::make_pair(false, json()));

    store("{\"pids\": [{\"pid\": " + std::to_string(a) + ", \"name\": null}]}");
    EXPECT_ANY_THROW(check_launcher_running());
}

// A file nested deeper than any registry needs counts as one that does not parse, in every
// operation, so that nothing which recurses over its content (writing, comparing) ever sees it.
TEST_F(Registry, DeeplyNestedFileCountsAsDamaged) {
    const std::string deep =
        R"({"pids": [], "x": )" + std::string(20000, '[') + std::string(20000, ']') + "}";
    store(deep);
    std::string out = printed([] { EXPECT_TRUE(get_pid_entries().empty()); });
    EXPECT_EQ(out.rfind("读取 PID 文件失败: ", 0), 0u) << out;
    out = printed([] { remove_pid(5); });
    EXPECT_EQ(out.rfind("更新 PID 文件失败: ", 0), 0u) << out;
    EXPECT_EQ(read_text(file()), deep);
    out = printed([] { EXPECT_EQ(cleanup_dead_pids_on_startup(), std::make_pair(0, 0)); });
    EXPECT_EQ(out.rfind("PID 文件损坏，重新创建: ", 0), 0u) << out;
    EXPECT_FALSE(file_exists());
    store(deep);
    add_pid(7, "pavrino.exe", "X");
    EXPECT_EQ(load()["pids"][0]["pid"], 7);
    EXPECT_EQ(load().size(), 1u) << "replaced by a file with the new entry only";

    // Brackets inside strings are not nesting; 256 levels are still read, 257 are not.
    auto levels = [](int n) {
        return R"({"pids": [], "x": )" + std::string(n - 1, '[') + std::string(n - 1, ']') + "}";
    };
    struct Case {
        std::string text;
        bool readable;
    };
    const Case cases[] = {
        {R"({"pids": [], "s": ")" + std::string(1000, '[') + "\"}", true},
        {levels(255), true},
        {levels(256), true},
        {levels(257), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " bytes)");
        store(c.text);
        std::string out = printed([] { get_pid_entries(); });
        EXPECT_EQ(out.empty(), c.readable) << out;
        add_pid(8, "a", "b");
        EXPECT_EQ(load()["pids"].size(), 1u);
        EXPECT_EQ(load().contains("x") || load().contains("s"), c.readable);
    }
}

namespace {

// What each operation says, and how it ends, when the file's bytes cannot be read.
struct NotReadCase {
    const char* what;
    std::function<void()> op;
    const char* message;
};
std::vector<NotReadCase> not_read_cases() {
    return {
        {"sweep", [] { EXPECT_EQ(sweep_dead_pids().written, false); },
         "读取 PID 文件失败，未作改动: 无法打开文件 "},
        {"add_pid", [] { add_pid(9, "a", "b"); }, "写入 PID 文件失败: 无法打开文件 "},
        {"remove_pid", [] { EXPECT_FALSE(remove_pid(3)); }, "更新 PID 文件失败: 无法打开文件 "},
        {"get_pid_entries", [] { EXPECT_TRUE(get_pid_entries().empty()); },
         "读取 PID 文件失败: 无法打开文件 "},
    };
}

const json kKeptDoc = {{"version", 3},
                       {"pids",
                        {{{"pid", 3}, {"name", "cmd.exe"}, {"cwd", "X"}},
                         {{"pid", kNoSuchPid}, {"name", "pavrino.exe"}, {"cwd", "Y"}}}}};

}  // namespace

#ifdef _WIN32
// Bytes that were never read are not a damaged file. A registry that another program holds
// unshared for a moment (a scanner after each write) is waited for as the lock is; one that
// stays held past that limit is left as it is, and each operation fails as a failed read does,
// with the system's reason and code.
TEST_F(Registry, AFileAnotherProgramHoldsIsWaitedForThenLeftAlone) {
    // Held unshared (a scanner), or shared with every byte locked (a backup tool): the same.
    for (HeldFile::Sharing holding : {HeldFile::none, HeldFile::locked}) {
        SCOPED_TRACE(holding == HeldFile::none ? "held" : "locked");
        store_doc(kKeptDoc);
        ScopedLockWait patient(std::chrono::seconds(10));
        HeldFile holder(file(), holding, std::chrono::milliseconds(600));
        std::string out = printed([] { EXPECT_EQ(cleanup_dead_pids_on_startup().first, 2); });
        EXPECT_EQ(out.find("损坏"), std::string::npos) << out;
        EXPECT_EQ(load()["version"], 3) << "the held file was taken as damaged";
    }
    {
        ScopedLockWait patient(std::chrono::seconds(10));
        HeldFile scanner(file(), HeldFile::none, std::chrono::milliseconds(600));
        add_pid(9, "a", "b");
        const json doc = load();
        EXPECT_EQ(doc["version"], 3) << "the held file was replaced";
        ASSERT_EQ(doc["pids"].size(), 1u);
        EXPECT_EQ(doc["pids"][0]["pid"], 9);
    }
    store_doc(kKeptDoc);
    const std::string before = read_text(file());
    ScopedLockWait brief(std::chrono::milliseconds(300));
    for (const NotReadCase& c : not_read_cases()) {
        {
            HeldFile scanner(file(), HeldFile::none);
            std::string out = printed(c.op);
            EXPECT_EQ(out.rfind(c.message, 0), 0u) << c.what << ": " << out;
            EXPECT_NE(out.find("（错误代码 32）"), std::string::npos) << c.what << ": " << out;
        }
        EXPECT_EQ(read_text(file()), before) << c.what;
    }
}
#else
// The same for a file the user may not read: left as it is, each operation failing as a failed
// read does, and the report program says so and fails.
TEST_F(Registry, AFileTheUserCannotReadIsLeftAlone) {
    store_doc(kKeptDoc);
    const std::string before = read_text(file());
    for (const NotReadCase& c : not_read_cases()) {
        {
            UnreadableFile denied(file());
            std::string out = printed(c.op);
            EXPECT_EQ(out.rfind(c.message, 0), 0u) << c.what << ": " << out;
            EXPECT_NE(out.find("（错误代码 13）"), std::string::npos) << c.what << ": " << out;
        }
        EXPECT_EQ(read_text(file()), before) << c.what;
    }
    std::optional<platform::Captured> run;
    {
        UnreadableFile denied(file());
        run = platform::run_shell_captured(platform::join_command_line({bin_dir() + "/pid_report"}),
                                           std::chrono::seconds(60));
    }
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 1);
    EXPECT_NE(run->out.find("\n读取 PID 文件失败，未作改动: 无法打开文件 "), std::string::npos)
        << run->out;
    EXPECT_EQ(run->out.find("清理了"), std::string::npos) << "a sweep that did nothing was told";
    EXPECT_EQ(read_text(file()), before);
}
#endif

#ifndef _WIN32
namespace {
// Files of at most 1 KiB for the scope, this process's and its children's: a full disk.
struct SmallFiles {
    rlimit saved{};
    void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);  // the write fails instead
    SmallFiles() {
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        small.rlim_cur = 1024;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~SmallFiles() {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, handler);
    }
};
}  // namespace

// A rewrite the system cuts short (here by the file-size limit; a full disk alike) leaves the old
// file as it was and nothing beside it but the lock file.
TEST_F(Registry, AFailedRewriteLeavesTheOldFileAndNothingElse) {
    store_doc(json{{"pids", {{{"pid", 3}, {"name", "cmd.exe"}, {"cwd", "X"}}}},
                   {"pad", std::string(4000, 'x')}});
    const std::string before = read_text(file());
    std::string out;
    {
        SmallFiles limit;
        out = printed([] { add_pid(9, "a", "b"); });
    }
    EXPECT_EQ(out.rfind("写入 PID 文件失败: 无法写入文件 ", 0), 0u) << out;
    EXPECT_EQ(read_text(file()), before);
    std::vector<std::string> names;
    for (const auto& f :
         std::filesystem::directory_iterator(std::filesystem::path(file()).parent_path()))
        names.push_back(f.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"launcher_pids.json", "launcher_pids.json.lock"}));
}

// The report program on a full disk tells the sweep whose rewrite failed, not a clean-up, and
// fails; the entry it could not drop is listed, as the file still holds it.
TEST_F(Registry, TheReportTellsASweepThatCouldNotWrite) {
    store_doc(json{{"pids", {{{"pid", kNoSuchPid}, {"name", "cmd.exe"}, {"cwd", "X"}}}},
                   {"pad", std::string(4000, 'x')}});
    const std::string before = read_text(file());
    std::optional<platform::Captured> run;
    {
        SmallFiles limit;
        run = platform::run_shell_captured(platform::join_command_line({bin_dir() + "/pid_report"}),
                                           std::chrono::seconds(60));
    }
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 1) << run->out;
    EXPECT_NE(run->out.find("\n更新 PID 文件失败: 无法写入文件 "), std::string::npos) << run->out;
    EXPECT_EQ(run->out.find("清理了"), std::string::npos) << run->out;
    EXPECT_NE(run->out.find("  PID: " + std::to_string(kNoSuchPid)), std::string::npos) << run->out;
    EXPECT_EQ(read_text(file()), before);
}
#endif

// A rewrite that fails at the rename (a folder where the file should be) leaves no temporary
// file behind; a message that quotes a long Chinese value is cut at a character boundary.
TEST_F(Registry, AFailedRenameLeavesNothingAndLongQuotesStayText) {
    fs::create_directories(testing_support::to_path(file()));
    std::string out = printed([] { add_pid(9, "a", "b"); });
    EXPECT_EQ(out.rfind("写入 PID 文件失败: ", 0), 0u) << out;
    for (const auto& f : fs::directory_iterator(testing_support::to_path(file()).parent_path()))
        EXPECT_NE(f.path().extension(), ".tmp") << f.path();
    fs::remove_all(testing_support::to_path(file()));

    std::string long_value;
    for (int i = 0; i < 150; ++i) long_value += "测";
    store_doc(json{{"pids", {{{"pid", long_value}, {"name", "a"}}}}});
    try {
        is_process_running(json(long_value));
        ADD_FAILURE() << "a text id was taken";
    } catch (const std::invalid_argument& e) {
        const std::string message = e.what();
        EXPECT_EQ(platform::first_non_utf8_line(message), 0u) << "cut inside a character";
        EXPECT_EQ(message.substr(message.size() - 3), "…");
    }
}

// The temporary files beside the registry are the writers' own: one that a killed writer left
// is removed by the next sweep, one of a writer that still runs is left alone, and a name taken
// by someone else's file makes the writer take the next one and leave that file as it was.
TEST_F(Registry, TemporaryFilesAreTheirWritersOwnAndNoneStayBehind) {
    LiveProcesses live(1);
    auto tmp = [&](long long pid, int n) {
        return file() + "." + std::to_string(pid) + "-" + std::to_string(n) + ".tmp";
    };
    const std::string abandoned = tmp(kNoSuchPid, 1), running = tmp(live[0], 1);
    write_text(abandoned, std::string(1000, 'a'));
    write_text(running, "being written");
    for (int n = 1; n <= 60; ++n) write_text(tmp(platform::own_pid(), n), "planted");
    // No writer has such a number: the name is someone else's, and reading it must not throw.
    const std::string huge = file() + ".123456789012345678901-1.tmp";
    write_text(huge, "theirs");
    store_doc(json{{"pids", {{{"pid", kNoSuchPid}, {"name", "cmd.exe"}, {"cwd", "X"}}}}});

    EXPECT_EQ(cleanup_dead_pids_on_startup(), std::make_pair(1, 0));
    EXPECT_EQ(read_text(huge), "theirs");
    EXPECT_EQ(load(), (json{{"pids", json::array()}})) << "the sweep did not write";
    EXPECT_FALSE(platform::exists(abandoned)) << "a killed writer's file stayed";
    EXPECT_EQ(read_text(running), "being written");
    add_pid(9, "a", "b");
    EXPECT_EQ(load()["pids"].size(), 1u);
    for (int n = 1; n <= 60; ++n) EXPECT_EQ(read_text(tmp(platform::own_pid(), n)), "planted") << n;
    size_t temporaries = 0;
    for (const auto& f : fs::directory_iterator(testing_support::to_path(file()).parent_path()))
        temporaries += f.path().extension() == ".tmp";
    EXPECT_EQ(temporaries, 62u) << "a temporary file of this writer's stayed";
}

// A registry over the size limit may be whole: it is reported with its size and left as it is,
// and what would rewrite it fails as a failed read does.
TEST_F(Registry, AWellFormedFileOverTheSizeLimitIsLeftAlone) {
    store(R"({"pids": [{"pid": 5, "name": "cmd.exe", "cwd": "X"}], "pad": ")" +
          std::string(MAX_FILE_BYTES, 'x') + "\"}");
    const std::string before = read_text(file());
    const std::string size = std::to_string(before.size());
    struct Case {
        const char* what;
        std::function<void()> op;
        std::string message;
    };
    const Case cases[] = {
        {"sweep", [] { EXPECT_EQ(cleanup_dead_pids_on_startup(), std::make_pair(0, 0)); },
         "PID 文件过大 (" + size + " 字节，上限 16777216 字节)，未作改动: "},
        {"add_pid", [] { add_pid(9, "a", "b"); }, "写入 PID 文件失败: PID 文件过大 (" + size},
        {"remove_pid", [] { remove_pid(5); }, "更新 PID 文件失败: "},
        {"get_pid_entries", [] { EXPECT_TRUE(get_pid_entries().empty()); },
         "读取 PID 文件失败: PID 文件过大"},
    };
    for (const Case& c : cases) {
        std::string out = printed(c.op);
        EXPECT_EQ(out.rfind(c.message, 0), 0u) << c.what << ": " << out;
        EXPECT_TRUE(read_text(file()) == before) << c.what << " changed the file";
    }
}

// Another holder keeps the lock past the deadline: each operation fails as a failed read or
// write of it does, and nothing waits for ever; after the first time-out the operations of this
// run wait only briefly, until the lock is had again.
TEST_F(Registry, LockHeldPastTheDeadline) {
    store_doc(json{{"pids", {{{"pid", 3}, {"name", "cmd.exe"}, {"cwd", "X"}}}}});
    const std::string before = read_text(file());
    {
        ScopedLockWait short_wait(std::chrono::milliseconds(3000));
        EXPECT_EQ(detail::lock_wait(), std::chrono::milliseconds(3000));
        platform::FileLock other(file() + ".lock", std::chrono::milliseconds(0));
        ASSERT_TRUE(holds(other));
        struct Case {
            const char* what;
            std::function<void()> op;
            const char* message;
        };
        const Case cases[] = {
            {"add_pid", [] { add_pid(9, "a", "b"); }, "写入 PID 文件失败: "},
            {"remove_pid", [] { remove_pid(3); }, "更新 PID 文件失败: "},
            {"get_pid_entries", [] { EXPECT_TRUE(get_pid_entries().empty()); },
             "读取 PID 文件失败: "},
            {"get_pids", [] { EXPECT_TRUE(get_pids().empty()); }, "读取 PID 文件失败: "},
            {"sweep", [] { EXPECT_EQ(cleanup_dead_pids_on_startup(), std::make_pair(0, 0)); },
             "更新 PID 文件失败: "},
            {"cleanup_dead_pids", [] { EXPECT_TRUE(cleanup_dead_pids().empty()); }, ""},
            {"clear_pids", [] { clear_pids(); }, "删除 PID 文件失败: "},
        };
        for (const auto& c : cases) {
            std::string out = printed(c.op);
            if (*c.message)
                EXPECT_EQ(out.rfind(c.message, 0), 0u) << c.what << ": " << out;
            else
                EXPECT_EQ(out, "") << c.what;
            EXPECT_EQ(read_text(file()), before)
                << c.what << " must not touch a file it could not lock";
            EXPECT_EQ(detail::lock_wait(), detail::kLockWaitAfterTimeout) << c.what;
        }
    }
    add_pid(9, "a", "b");
    EXPECT_EQ(load()["pids"].size(), 2u) << "the lock is free again";
    EXPECT_EQ(detail::lock_wait(), seams().lock_timeout) << "the wait stayed brief";
    // A quit's bound holds whatever the seams say.
    limit_lock_waits(std::chrono::milliseconds(50));
    EXPECT_EQ(detail::lock_wait(), std::chrono::milliseconds(50));
}

// A lock file that cannot be opened for a reason other than another program's hold (here a folder
// in its place; a folder that cannot be written alike) is not a lock somebody holds: the
// operation fails at once with the system's reason, and nothing is written.
TEST_F(Registry, ALockFileThatCannotBeOpenedFailsAtOnceNeverSkipped) {
    ScopedLockWait patient(std::chrono::seconds(60));
    fs::create_directories(testing_support::to_path(file() + ".lock"));
    const auto start = std::chrono::steady_clock::now();
    std::string out = printed([] { add_pid(4242, "x.exe", "C:\\x"); });
    EXPECT_EQ(out.rfind("写入 PID 文件失败: 无法打开文件 " + file() + ".lock: ", 0), 0u) << out;
    EXPECT_EQ(out.find("超时"), std::string::npos) << out;
    EXPECT_FALSE(file_exists());
    out = printed([] { EXPECT_FALSE(sweep_dead_pids().written); });
    EXPECT_EQ(out.rfind("更新 PID 文件失败: 无法打开文件 ", 0), 0u) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "it waited";
}

#ifndef _WIN32
// What lies in the registry's place or beside it cannot hang a reader, fill its memory or be
// written through: only a plain file of at most MAX_FILE_BYTES is read, links are not followed.
TEST_F(Registry, FilesOfOddKindOrSizeAndLinksAroundTheRegistry) {
    TempDir elsewhere("klv-target");
    const std::string target = elsewhere / "target.txt";
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a folder", [&] { fs::create_directories(file()); }},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(file().c_str(), 0600), 0); }},
        {"a link to a device", [&] { fs::create_symlink("/dev/zero", file()); }},
        {"a file past the size limit",
         [&] { store(R"({"pids": [], "x": ")" + std::string(MAX_FILE_BYTES, 'x') + "\"}"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        auto start = std::chrono::steady_clock::now();
        std::string out = printed([] { EXPECT_TRUE(get_pid_entries().empty()); });
        EXPECT_EQ(out.rfind("读取 PID 文件失败: ", 0), 0u) << out;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        std::error_code ec;
        fs::remove_all(file(), ec);
    }

    // Links planted beside it, at the lock's name and at the temporary names this writer takes:
    // nothing is written through them, no file appears at a target.
    write_text(target, "theirs");
    fs::remove(file() + ".lock");
    const std::string own_tmp = file() + "." + std::to_string(platform::own_pid()) + "-";
    for (int n = 1; n <= 60; ++n) fs::create_symlink(target, own_tmp + std::to_string(n) + ".tmp");
    fs::create_symlink(elsewhere / "made-by-lock", file() + ".lock");
    ScopedLockWait brief(std::chrono::milliseconds(300));
    std::string out = printed([] { add_pid(4242, "x.exe", "C:\\x"); });
    EXPECT_EQ(read_text(target), "theirs");
    EXPECT_FALSE(platform::exists(elsewhere / "made-by-lock"));
    EXPECT_FALSE(file_exists()) << "written without the lock";
    fs::remove(file() + ".lock");
    add_pid(4242, "x.exe", "C:\\x");
    EXPECT_EQ(read_text(target), "theirs");
    EXPECT_TRUE(file_exists());
    for (int n = 1; n <= 60; ++n)
        EXPECT_TRUE(fs::is_symlink(own_tmp + std::to_string(n) + ".tmp"))
            << n << ": the planted link was replaced or used";

    // The registry and the folder it makes are the user's alone.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(RegistryFolder, IsMadeForTheUserAlone) {
    RegistryHome home;
    std::string path = pid_manager::get_pid_file_path();
    EXPECT_EQ(fs::status(fs::path(path).parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);
}
#endif

// What stands in the file's place and is not a file (a folder; a FIFO where the system has them)
// was never read: every system leaves it as it is and says so, and no operation calls it
// damaged.
TEST_F(Registry, AFolderOrAFifoInTheFilesPlaceIsLeftAlone) {
    std::vector<std::string> kinds{"folder"};
#ifndef _WIN32
    kinds.push_back("fifo");
#endif
    for (const std::string& kind : kinds) {
        SCOPED_TRACE(kind);
        const std::string path = get_pid_file_path();  // its folder made
#ifndef _WIN32
        if (kind == "fifo") {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else
#endif
        {
            fs::create_directory(to_path(path));
        }
        std::string out = printed([] { EXPECT_EQ(cleanup_dead_pids_on_startup().first, 0); });
        EXPECT_NE(out.find("读取 PID 文件失败，未作改动: "), std::string::npos) << out;
        EXPECT_EQ(out.find("损坏"), std::string::npos) << out;
        EXPECT_TRUE(fs::exists(to_path(path))) << "what stood there was deleted";
        std::error_code ec;
        fs::remove(to_path(path), ec);
    }
}
