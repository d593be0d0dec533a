// The configuration reader: which file is read, and the address and port taken from it.
#include "launcher/config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <limits>
#include <thread>

#include "platform/fs.hpp"
#include "tests/test_support.hpp"

using namespace launcher;
using namespace yaml;
using namespace testing_support;
using Kind = yaml::Value::Kind;

namespace {

class ConfigFiles : public ::testing::Test {
protected:
    TempDir dir{"klv-config"};
    ScopedEnv env{"kelvara_env", std::nullopt};
    // As a file saved a while ago: a save of a moment ago is given time to settle.
    void write(const std::string& name, const std::string& text) {
        write_text(dir / name, text);
        std::filesystem::last_write_time(
            testing_support::to_path(dir / name),
            std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
    std::pair<std::string, Value> read() { return read_config_url(dir.path()); }
    // The file as read while a save is under way: `first` now, `then` after `after`.
    ConfigRead read_during_save(const std::string& first, const std::string& then,
                                std::chrono::milliseconds after) {
        write_text(dir / "config_prod.yml", first);
        std::thread saver([&] {
            std::this_thread::sleep_for(after);
            write_text(dir / "config_prod.yml", then);
        });
        ConfigRead r = read_config(dir.path());
        saver.join();
        return r;
    }
};

}  // namespace

TEST_F(ConfigFiles, WhichFileIsRead) {
    EXPECT_EQ(read(), std::make_pair(std::string("http://localhost:9003"), Value::of_int(9003)));
    write("config.example.yml", "server: {port: 9100}\n");
    EXPECT_EQ(read().first, "http://localhost:9100");
    write("config_prod.yml", "server: {port: 9200}\n");
    EXPECT_EQ(read().first, "http://localhost:9200");
    write("config_dev.yml", "server: {port: 9300}\n");
    {
        ScopedEnv dev("kelvara_env", "dev");
        EXPECT_EQ(read().first, "http://localhost:9300");
    }
    {
        ScopedEnv empty("kelvara_env", "");
        write("config_.yml", "server: {port: 9400}\n");
        EXPECT_EQ(read().first, "http://localhost:9400");
    }
}

TEST_F(ConfigFiles, AddressAndPortTable) {
    struct Case {
        const char* what;
        std::string yaml;
        std::string url;
        Value port;
    };
    auto str = Value::of_string;
    auto num = Value::of_int;
    const Case cases[] = {
        {"host with a port, no scheme", "server:\n  host: box.local:8188\n",
         "http://box.local:8188", num(9003)},
        {"https kept", "server:\n  host: https://secure.example\n  port: 443\n",
         "https://secure.example", num(443)},
        {"IPv4 host", "server:\n  host: 127.0.0.1:9100\n", "http://127.0.0.1:9100", num(9003)},
        {"IPv6 host", "server:\n  host: '[::1]:9100'\n", "http://[::1]:9100", num(9003)},
        {"a closing slash", "server:\n  host: http://box.local:8188/\n", "http://box.local:8188/",
         num(9003)},
        {"no host, a port", "server:\n  port: 9500\n", "http://localhost:9500", num(9500)},
        {"no server at all", "other: 1\n", "http://localhost:9003", num(9003)},
        {"hex port kept as typed", "server:\n  port: 0x2328\n", "http://localhost:9000", num(9000)},
        {"empty host", "server:\n  host: ''\n  port: 9600\n", "http://localhost:9600", num(9600)},
        {"null host", "server:\n  host: ~\n", "http://localhost:9003", num(9003)},
        {"false host", "server:\n  host: no\n", "http://localhost:9003", num(9003)},
        {"zero host", "server:\n  host: 0\n", "http://localhost:9003", num(9003)},
        {"quoted port stays a string", "server:\n  port: '9003'\n", "http://localhost:9003",
         str("9003")},
        {"merged server", "defaults: &d {port: 9700}\nserver:\n  <<: *d\n", "http://localhost:9700",
         num(9700)},
        {"no server member", "other: 1\n", "http://localhost:9003", num(9003)},
        {"safe-schema values elsewhere, port through !!merge",
         "tiny: 1.0e-400\nhuge: 1.0e+400\nbig: !!float 99999999999999999999\nblob: !!binary aGk=\n"
         "s: !!set {a}\no: !!omap [a: 1]\np: !!pairs [a: 1]\nd: &d {port: 9750}\n"
         "server:\n  !!merge <<: *d\n",
         "http://localhost:9750", num(9750)},
        {"a 50,000-digit scalar beside the server",
         "build_id: " + std::string(50000, '7') + "\nserver:\n  port: 9760\n",
         "http://localhost:9760", num(9760)},
        {"byte-order mark", "\xEF\xBB\xBFserver:\n  port: 9800\n", "http://localhost:9800",
         num(9800)},
        {"a byte-order mark inside a value is data",
         "note: \"a\\uFEFFb\"\nraw: \"c\xEF\xBB\xBF\"\nserver: {port: 9100}\n",
         "http://localhost:9100", num(9100)},
        {"a host that reads as a date is not one", "server:\n  host: 2026-12-5\n",
         "http://2026-12-5", num(9003)},
        {"a host that reads as a float is not one", "server:\n  host: 1.0e10\n", "http://1.0e10",
         num(9003)},
        {"a host whose name begins as a scheme does has none",
         "server:\n  host: httpbin.local:8188\n", "http://httpbin.local:8188", num(9003)},
    };
    for (const auto& c : cases) {
        write("config_prod.yml", c.yaml);
        auto [url, port] = read();
        EXPECT_EQ(url, c.url) << c.what;
        EXPECT_EQ(port, c.port) << c.what;
        // A usable file is not told as unusable.
        EXPECT_EQ(read_config(dir.path()).refused, "") << c.what;
    }
}

// A web application served under a path or a hash route: an address of this machine keeps its
// path, query and fragment of URL characters, and the port holds for the probe.
TEST_F(ConfigFiles, AnAddressOfThisMachineKeepsItsPath) {
    struct Case {
        const char* host;
        const char* url;
    };
    const Case cases[] = {
        {"http://127.0.0.1:47913/app/", "http://127.0.0.1:47913/app/"},
        {"127.0.0.1:47913/#/login", "http://127.0.0.1:47913/#/login"},
        {"localhost:47913/a%20b/?x=1&y=(2)#top", "http://localhost:47913/a%20b/?x=1&y=(2)#top"},
        {"https://[::1]:47913/ui/~me/;v=1@x:y", "https://[::1]:47913/ui/~me/;v=1@x:y"},
        {"localhost:47913?from=tray", "http://localhost:47913?from=tray"},
    };
    for (const Case& c : cases) {
        write("config_prod.yml",
              std::string("server:\n  port: 47913\n  host: \"") + c.host + "\"\n");
        ConfigRead r = read_config(dir.path());
        EXPECT_EQ(r.refused, "") << c.host;
        EXPECT_EQ(r.url, c.url);
        EXPECT_EQ(r.port, Value::of_int(47913)) << c.host;
    }
}

// An address that is refused keeps a usable port for the probe and the browser
// (http://localhost:PORT), and the refusal says which part was refused.
TEST_F(ConfigFiles, ARefusedAddressKeepsAUsablePort) {
    struct Case {
        const char* host;
        const char* part;
    };
    const Case cases[] = {
        {"box.local:47914/admin", "路径只用于本机地址"},
        {"localhost:47914/a b", "路径含有网址中不允许的字符"},
        {"localhost:47914/%zz", "路径含有网址中不允许的字符"},
        {"localhost:47914/\\\"x", "路径含有网址中不允许的字符"},
        {"localhost:47914/<script>", "路径含有网址中不允许的字符"},
        {"user@box.local", "主机或端口不可用"},
    };
    // The port's range holds to its last port.
    write("config_prod.yml", "server:\n  port: 65535\n  host: 'user@box.local'\n");
    EXPECT_EQ(read_config(dir.path()).port, Value::of_int(65535));
    for (const Case& c : cases) {
        write("config_prod.yml", std::string("server:\n  port: 47914\n  host: '") + c.host + "'\n");
        ConfigRead r = read_config(dir.path());
        EXPECT_EQ(r.url, "http://localhost:47914") << c.host;
        EXPECT_EQ(r.port, Value::of_int(47914)) << c.host;
        EXPECT_EQ(r.refused.rfind("服务地址不可用: ", 0), 0u) << r.refused;
        EXPECT_NE(r.refused.find(c.part), std::string::npos) << c.host << ": " << r.refused;
    }
}

// A port that cannot be the service's is told when the file is read: a whole number outside
// 1 to 65535 is refused as an unusable address is (the defaults are used); a port written as
// text is used as written, never converted, with a warning that says how to write it.
TEST_F(ConfigFiles, APortThatCannotBeTheServicesIsToldAtTheRead) {
    struct Case {
        const char* yaml;
        const char* refused;  // the start of the refusal, or ""
        const char* warning;  // a part of the warning, or ""
        Value port;
    };
    auto str = Value::of_string;
    auto num = Value::of_int;
    const Case cases[] = {
        {"server:\n  port: \"46311\"\n", "",
         "端口写成了带引号的文字 \"46311\"，不会被当作端口号，服务就绪也无从发现：请去掉引号，"
         "写成“port: 46311”",
         str("46311")},
        {"server:\n  port: '09003'\n", "", "请去掉引号，写成“port: 9003”", str("09003")},
        {"server:\n  port: 09003\n", "", "请去掉引号", str("09003")},  // not octal: a string
        {"server:\n  host: box.local\n  port: abc\n", "",
         "端口 \"abc\" 不是数字：请写成“port: 9003”这样的整数", str("abc")},
        {"server:\n  port: 99999\n", "端口 99999 不在 1 到 65535 之间", "", num(9003)},
        {"server:\n  port: 0\n", "端口 0 不在 1 到 65535 之间", "", num(9003)},
        {"server:\n  port: -1\n", "端口 -1 不在 1 到 65535 之间", "", num(9003)},
        {"server:\n  port: 65535\n", "", "", num(65535)},
        {"server:\n  port: 1\n", "", "", num(1)},
        {"server:\n  host: box.local\n  port: \"8080\"\n", "", "写成“port: 8080”", str("8080")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.yaml);
        write("config_prod.yml", c.yaml);
        ConfigRead r = read_config(dir.path());
        EXPECT_EQ(r.refused.rfind(c.refused, 0), 0u) << r.refused;
        EXPECT_EQ(r.refused.empty(), std::string(c.refused).empty()) << r.refused;
        EXPECT_NE(r.warning.find(c.warning), std::string::npos) << r.warning;
        EXPECT_EQ(r.warning.empty(), std::string(c.warning).empty()) << r.warning;
        EXPECT_EQ(r.port, c.port);
    }
    EXPECT_EQ(as_written(str("46311")), "\"46311\"");
    EXPECT_EQ(as_written(num(46311)), "46311");
}

// The address handed to the browser is an http:// (or https://) address of a host and a
// whole-number port and nothing else: anything that could reach the shell or send the browser
// elsewhere gives the defaults, with the reason.
TEST_F(ConfigFiles, AnAddressThatIsNotAPlainHostAndPortGivesTheDefaults) {
    const char* cases[] = {
        "server:\n  port: '@evil.example/x'\n",
        "server:\n  host: 'localhost:9003/\" --some-flag=\"x'\n",
        "server:\n  host: '%USERPROFILE%'\n",
        "server:\n  host: HTTP://x.example\n",  // becomes http://HTTP://x.example
        "server:\n  host: ' spaced '\n",
        "server:\n  host: box.local/admin\n",
        "server:\n  host: user@box.local\n",
        "server:\n  host: \"box\\tlocal\"\n",
        "server:\n  port: ~\n",  // http://localhost:~
        "server:\n  port: 9003.5\n",
        "server:\n  host: \"box.local:\"\n",  // a colon and no port
        "server:\n  host: \"[:]:9100\"\n",
    };
    for (const char* yaml : cases) {
        SCOPED_TRACE(yaml);
        write("config_prod.yml", yaml);
        ConfigRead r = read_config(dir.path());
        EXPECT_EQ(r.url, "http://localhost:9003");
        EXPECT_EQ(r.port, Value::of_int(9003));
        EXPECT_EQ(r.refused.rfind("服务地址不可用: ", 0), 0u) << r.refused;
    }
}

// The deployment's file name is taken only from a plain name; anything else reads the example.
TEST_F(ConfigFiles, ADeploymentNameThatIsNotPlainReadsTheExample) {
    write("config.example.yml", "server: {port: 9100}\n");
    write("config_ok.yml", "server: {port: 9200}\n");
    for (const char* name : {"../ok", "..\\ok", "sub/ok", "sub\\ok", "ok:stream", "CON", "nul.x",
                             "COM1", "a*b", "ok\t"}) {
        SCOPED_TRACE(name);
        ScopedEnv env("kelvara_env", name);
        ConfigRead r = read_config(dir.path());
        EXPECT_EQ(r.url, "http://localhost:9100");
        EXPECT_EQ(r.note.rfind("环境变量 kelvara_env 的值（", 0), 0u) << r.note;
    }
    ScopedEnv env("kelvara_env", "ok");
    EXPECT_EQ(read_config(dir.path()).url, "http://localhost:9200");
}

// Whole documents of anchors, aliases, merges and special keys, each with the address and port
// that the reference safe loader (PyYAML's CSafeLoader on libyaml) gives; a document it refuses
// gives the defaults.
TEST_F(ConfigFiles, WholeDocumentsAsTheReferenceReadsThem) {
    struct Case {
        const char* what;
        std::string yaml;
        const char* url;
        long long port;
    };
    auto many = [](int n, const std::string& first, const std::string& rest) {
        std::string s = first;
        for (int i = 1; i < n; ++i) s += rest;
        return s;
    };
    const std::string laughs = billion_laughs();
    std::string chain = "m0: &m0 {k0: 0}\n";
    for (int i = 1; i < 300; ++i)
        chain += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: *m" +
                 std::to_string(i - 1) + ", k" + std::to_string(i) + ": 1}\n";
    std::string nested = "a: ";
    for (int i = 0; i < 250; ++i) nested += "&a" + std::to_string(i) + " [";
    nested += many(20000, "x", ",x") + std::string(250, ']') + "\n";
    const Case cases[] = {
        {"of two merge keys the later wins",
         "d: &d {port: 9100}\nl: &l {port: 9200}\nserver: {<<: *d, <<: *l}\n",
         "http://localhost:9200", 9200},
        {"in a merged list the earlier wins",
         "d: &d {port: 9100}\nl: &l {port: 9200}\nserver: {<<: [*d, *l]}\n",
         "http://localhost:9100", 9100},
        {"the mapping's own member beats a merged one",
         "d: &d {port: 9100}\nserver: {port: 9300, <<: *d}\n", "http://localhost:9300", 9300},
        {"merges inside a merged mapping",
         "a: &a {port: 9100}\nb: &b {<<: *a, host: h}\nserver: {<<: *b}\n", "http://h", 9100},
        {"an anchored merge key used again",
         "base: {&m <<: {port: 9100}}\nserver: {*m : {port: 9400}}\n", "http://localhost:9400",
         9400},
        {"an anchor name used twice",
         "dev: &cfg {port: 9100}\nprod: &cfg {port: 9200}\nserver: *cfg\n", "http://localhost:9003",
         9003},
        {"= as a key", "server: {=: v, port: 9100}\n", "http://localhost:9100", 9100},
        {"a !!value key", "server: {!!value x: 1, port: 9100}\n", "http://localhost:9100", 9100},
        {"= as a value", "server: {port: =}\n", "http://localhost:9003", 9003},
        {"an !!omap item of two members as written",
         "o: !!omap [{a: 1, a: 2}]\nserver: {port: 9100}\n", "http://localhost:9003", 9003},
        {"an !!omap item with a merge", "o: !!omap [{<<: {a: 1}}]\nserver: {port: 9100}\n",
         "http://localhost:9003", 9003},
        {"!!pairs may repeat a key", "o: !!pairs [a: 1, a: 2]\nserver: {port: 9100}\n",
         "http://localhost:9100", 9100},
        {"a scalar's tag on a mapping without =", "x: !!str {a: 1}\nserver: {port: 9100}\n",
         "http://localhost:9003", 9003},
        {"a tagged merge value used elsewhere",
         "b: {<<: &t !custom {a: 1}}\nx: *t\nserver: {port: 9100}\n", "http://localhost:9003",
         9003},
        {"aliases of aliases share what they name (10^9 strings if copied)",
         laughs + "server: {port: 9100, all: *l8}\n", "http://localhost:9100", 9100},
        {"the server section itself an alias of aliases",
         laughs + "base: &b {port: 9100, all: [*l8, *l8]}\nserver: {<<: *b}\n",
         "http://localhost:9100", 9100},
        {"a long list", "list:\n" + many(100001, "- 1\n", "- 1\n") + "server: {port: 9100}\n",
         "http://localhost:9100", 9100},
        {"nested anchors around many scalars", nested + "server: {port: 9100}\n",
         "http://localhost:9100", 9100},
        {"a chain of merges", chain + "server: {<<: *m299, port: 9100}\n", "http://localhost:9100",
         9100},
        // The reference refuses these or reads them to the defaults; so does the reader, also
        // where one holds a construct it refuses by design.
        {"a host that is the server section itself", "server: &s {port: 9100, host: *s}\n",
         "http://localhost:9003", 9003},
        {"= naming the mapping around it", "server: &s {port: 9100, x: !!str {=: *s}}\n",
         "http://localhost:9003", 9003},
        {"an alias inside a merged node whose tag does not fit",
         "d: {<<: &a !!int [{port: *a}]}\nserver: {port: 9100}\n", "http://localhost:9003", 9003},
        {"a merge of an unbuilt mapping with a part that cannot be built",
         "x: !!str {=: v, y: &m {port: !!omap {a: 1}}}\nserver: {<<: *m}\n",
         "http://localhost:9003", 9003},
        {"an alias to the = key of an unbuilt mapping",
         "x: !!str {=: v, &k =: w}\nserver: {port: 9100, y: *k}\n", "http://localhost:9003", 9003},
        {"an !!omap item by alias, its pairs as written",
         "m: &m {a: 1, a: 2}\no: !!omap [*m]\nserver: {port: 9100}\n", "http://localhost:9003",
         9003},
        {"an !!omap item by alias, deeper, so not merged yet",
         "x: [[&m {<<: {a: 1}}]]\no: !!omap [*m]\nserver: {port: 9100}\n", "http://localhost:9003",
         9003},
        {"a merged list with an item whose tag does not fit, elsewhere",
         "l: {<<: &l [!!int {a: 1}]}\nx: *l\nserver: {port: 9100}\n", "http://localhost:9003",
         9003},
        {"an anchored = as a value, then as a key of its mapping", "server: {host: &h =, *h : v}\n",
         "http://localhost:9003", 9003},  // http://= is no address of a host
        {"an anchored = as a value, a key only later",
         "a: &x =\nb: {*x : 1}\nserver: {port: 9100}\n", "http://localhost:9003", 9003},
        {"= naming a mapping built before", "b: &b {=: 5}\nserver: {port: !!int {=: *b}}\n",
         "http://localhost:9003", 9003},
        {"a merge of a mapping with a scalar's tag whose members cannot all be built",
         "x: !!str {=: v, y: &a !!int {=: 1, port: 9100, q: !!bool {=: 88}}}\nserver: {<<: *a}\n",
         "http://localhost:9003", 9003},
        {"the text under = built elsewhere with its own tag",
         "x: !!str {=: &b !!bool {=: 88, port: 9100}}\nserver: {port: 9100, b: *b}\n",
         "http://localhost:9003", 9003},
    };
    for (const Case& c : cases) {
        write("config.example.yml", c.yaml);
        auto [url, port] = read();
        EXPECT_EQ(url, c.url) << c.what;
        EXPECT_EQ(port.kind, Kind::integer) << c.what;
        EXPECT_EQ(port.integer, c.port) << c.what;
    }
}

// Documents the reference reads, but with a construct no configuration is written with: they
// give the defaults, and the reason (naming the line) reaches the diagnostics log.
TEST_F(ConfigFiles, WholeDocumentsRefusedByDesign) {
    struct Case {
        const char* what;
        std::string yaml;
        const char* reason;
        int line;
    };
    const Case cases[] = {
        {"a merged value's local tag", "server: {<<: !custom {port: 9100}}\n", "合并的值不能带标签",
         1},
        {"a merged value tagged !!str", "server: {<<: !!str {port: 9100}}\n", "合并的值不能带标签",
         1},
        {"a merged value tagged !!omap", "server: {<<: !!omap [port: 9100]}\n",
         "合并的值不能带标签", 1},
        {"an alias inside the node it names", "server: &s {port: 9100, self: *s}\n",
         "在它所指的节点之内", 1},
        {"a scalar's tag on a mapping takes its = member",
         "x: !!str {=: v}\nserver: {port: !!int {=: {=: \"9100\"}, other: x}}\n",
         "标量的标签不能用于集合", 1},
        {"a merge value's tag does not matter to a merge of its alias",
         "b: {<<: &t !!bool [{a: 1}]}\nserver: {<<: *t, port: 9100}\n", "合并的值不能带标签", 1},
        {"the server section the whole document", "&r\nport: 9100\nserver: *r\n",
         "在它所指的节点之内", 3},
        {"the server section merging the whole document", "&r\nport: 9100\nserver: {<<: *r}\n",
         "在它所指的节点之内", 3},
        {"a mapping merging itself", "server: &s {<<: *s, port: 9100}\n", "在它所指的节点之内", 1},
        {"a merge of it inside it", "d: {<<: &a !!int [{<<: *a}]}\nserver: {port: 9100}\n",
         "合并的值不能带标签", 1},
        {"what a scalar's tag on a mapping leaves unbuilt",
         "x: !!str {=: v, y: !custom 1, <<: 5, z: [=]}\nserver: {port: 9100}\n",
         "标量的标签不能用于集合", 1},
        {"an anchor on the text under =", "x: !!str {=: &n 9100}\nserver: {port: *n}\n",
         "标量的标签不能用于集合", 1},
        {"an !!omap item by alias, merged first",
         "m: &m {<<: {a: 1}}\no: !!omap [*m]\nserver: {port: 9100}\n", "有序映射的项不能是别名", 2},
        {"and merged again", "l: {<<: &l [!!int {a: 1}]}\nserver: {<<: *l, port: 9100}\n",
         "合并的值不能带标签", 1},
        {"an anchored = key, then as a value deeper",
         "m: {&x =: 1}\nserver: {port: 9100, s: [*x]}\n", "= 只能用作映射的普通键", 2},
        {"= naming a mapping merged into only later",
         "x: {y: {<<: &b {=: 5}}}\nserver: {port: !!int {=: *b}}\n", "标量的标签不能用于集合", 2},
        {"a merge of a mapping with a scalar's tag",
         "x: &a !!int {=: 7, port: 9100}\nserver: {<<: *a}\n", "标量的标签不能用于集合", 1},
        {"which an alias to it does not build",
         "x: !!str {=: v, y: &a !!int {=: 1, port: 9100, q: !!bool {=: 88}}}\nserver: {port: *a}\n",
         "标量的标签不能用于集合", 1},
    };
    for (const Case& c : cases) {
        write("config.example.yml", c.yaml);
        ConfigRead r = read_config(dir.path());
        EXPECT_EQ(r.url, "http://localhost:9003") << c.what;
        EXPECT_EQ(r.port.integer, 9003) << c.what;
        EXPECT_NE(r.refused.find(c.reason), std::string::npos) << c.what << ": " << r.refused;
        EXPECT_NE(r.refused.find("（第 " + std::to_string(c.line) + " 行）"), std::string::npos)
            << c.what << ": " << r.refused;
    }
}

TEST_F(ConfigFiles, EveryProblemGivesTheDefaults) {
    const std::string bad[] = {
        "",                       // empty document
        "- a\n- b\n",             // not a mapping
        "server: ~\n",            // server is null
        "server: [1]\n",          // server not a mapping
        "server:\n  host: 42\n",  // a true host that is not a string
        "server: {port: 1\n",     // syntax error
        "server: {port: 1}\n---\nx: 1\n",
        "server: !!python/name:os.system {}\n",
        "\xFF\xFE bad bytes\n",
        "server: " + std::string(100000, '[') + "\n",  // nested beyond the stack
    };
    for (const std::string& text : bad) {
        write("config_prod.yml", text);
        EXPECT_EQ(read(), std::make_pair(std::string("http://localhost:9003"), Value::of_int(9003)))
            << text;
    }
    platform::try_delete_file(dir / "config_prod.yml");
    std::filesystem::create_directories(
        testing_support::to_path(dir / "config_prod.yml"));  // a folder
    write("config.example.yml", "server: {port: 1234}\n");
    EXPECT_EQ(read().first, "http://localhost:9003");
}

// A file that cannot be used says why with the line that shows it: the first byte that is not
// UTF-8 (an editor's ANSI or UTF-16 save), and for a construct left open both the line where it
// began and where the file ran out.
TEST_F(ConfigFiles, AnUnusableFileNamesTheLine) {
    // 70,000 small mappings: some 1 MB of text that would take far more memory composed.
    std::string many_mappings = "server: {port: 9100}\n";
    for (int i = 0; i < 70000; ++i) many_mappings += "k" + std::to_string(i) + ": {a: 1}\n";
    struct Case {
        const char* what;
        std::string text;
        std::string reason;  // found in the refusal
    };
    const Case cases[] = {
        {"GBK text on line 5",
         "# Kelvara\nserver:\n  port: 9100\n\n# \xB7\xFE\xCE\xF1\xC6\xF7\n",  // 服务器 in GBK
         "文件不是 UTF-8 编码（第 5 行）"},
        {"UTF-16 with its mark", std::string("\xFF\xFEs\0e\0r\0", 8),
         "文件不是 UTF-8 编码（第 1 行）"},
        {"an overlong form on line 2", "a: 1\nb: \xC0\xAF\n", "文件不是 UTF-8 编码（第 2 行）"},
        {"indented with a tab", "server:\n\tport: 9100\n", "（第 2 行）"},
        {"a quote left open", "a: 1\nnote: \"open\n\nserver: {port: 9100}\n",
         "（第 2 行开始）: found unexpected end of stream（第 5 行）"},
        {"a bracket left open", "ports: [1,\n  2\n", "（第 1 行开始）"},
        {"a brace left open", "x: 1\nserver: {port: 9100\n", "（第 2 行开始）"},
        {"an empty file", "", "文件是空的"},
        {"more nodes than the memory budget", many_mappings, "YAML 文档过大"},
        {"only blank lines", "\n  \r\n\t\n", "文件是空的"},
    };
    for (const Case& c : cases) {
        write("config_prod.yml", c.text);
        ConfigRead r = read_config(dir.path());
        EXPECT_EQ(r.port.integer, 9003) << c.what;
        EXPECT_NE(r.refused.find(c.reason), std::string::npos) << c.what << ": " << r.refused;
    }
}

// A save in place that is under way when the launcher reads (the first half written, the rest a
// moment later) is read again once it has settled: never a port cut short.
TEST_F(ConfigFiles, ASaveUnderWayIsReadOnceItHasSettled) {
    ConfigRead r = read_during_save("server:\n  port: 47", "server:\n  port: 47911\n",
                                    std::chrono::milliseconds(50));
    EXPECT_EQ(r.port.integer, 47911) << r.refused;
}

// A file refused that was written a moment ago may be a slow save read half-written (here
// "server:" alone, the rest two seconds later): it is read again before the defaults stand in;
// one that stays refused gives the defaults after the rereads.
TEST_F(ConfigFiles, ARefusedFileOfAMomentAgoIsReadAgain) {
    ConfigRead r =
        read_during_save("server:\n", "server:\n  port: 47910\n", std::chrono::milliseconds(1500));
    EXPECT_EQ(r.port, Value::of_int(47910)) << r.refused;
    EXPECT_EQ(r.refused, "");
    write("config_prod.yml", "server:\n");  // a while ago: refused at once
    EXPECT_TRUE(read_config(dir.path()).defaults_stand_in());
}

#ifdef _WIN32
// A configuration that another program holds unshared (an editor saving it) is waited for; one
// held past the wait is told as in use, with the system's reason, and the defaults are used.
TEST_F(ConfigFiles, AFileAnotherProgramHoldsIsWaitedForThenToldAsInUse) {
    write("config_prod.yml", "server: {port: 9100}\n");
    {
        HeldFile editor(dir / "config_prod.yml", HeldFile::none, std::chrono::milliseconds(600));
        ConfigRead r = read_config(dir.path());
        EXPECT_EQ(r.port.integer, 9100) << r.refused;
    }
    HeldFile editor(dir / "config_prod.yml", HeldFile::none);
    ConfigRead r = read_config(dir.path(), nullptr, std::chrono::milliseconds(300));
    EXPECT_EQ(r.port.integer, 9003);
    EXPECT_EQ(r.refused.rfind("文件正被其他程序占用（", 0), 0u) << r.refused;
    EXPECT_NE(r.refused.find("（错误代码 32）"), std::string::npos) << r.refused;
}
#endif

// libyaml's common problems reach the user in the user's words, with the line (and for a
// construct left open, where it began); libyaml's own text follows for the log.
TEST_F(ConfigFiles, CommonProblemsAreToldInChinese) {
    struct Case {
        const char* what;
        const char* text;
        const char* told;  // the refusal's first line, whole
    };
    const Case cases[] = {
        {"a tab for indentation", "server:\n\tport: 9100\n",
         "缩进中用了制表符（Tab），请改用空格（第 2 行）"},
        {"a quote left open", "a: 1\nnote: \"open\n\nserver: {port: 9100}\n",
         "引号没有闭合（第 2 行开始，到第 5 行仍未结束）"},
        {"a bracket left open", "ports: [1,\n  2\n",
         "方括号 [ 没有闭合，或项之间缺少逗号（第 1 行开始，到第 3 行仍未结束）"},
        {"a brace left open", "x: 1\nserver: {port: 9100\n",
         "花括号 { 没有闭合，或项之间缺少逗号（第 2 行开始，到第 3 行仍未结束）"},
        {"a bad indentation", "server:\n    host: a\n  port: 9100\n",
         "缩进没有对齐：同一层的项须从同一列开始（第 3 行）"},
        {"a misaligned list item", "server:\n  ports:\n    - 1\n   - 2\n",
         "缩进没有对齐：同一层的项须从同一列开始（第 4 行）"},
        {"a key without its colon, told on its own line", "server:\n  port: 9100\n  host\n",
         "键后面缺少冒号（第 3 行）"},
        {"an unknown escape", "server:\n  host: \"C:\\kelvara\"\n",
         "双引号中的 \\ 被当作转义符：Windows 路径请改用单引号，或把每个 \\ 写成 \\\\（第 2 行）"},
        {"a \\U that is no escape", "server:\n  data_dir: \"C:\\Users\\me\"\n  port: 9100\n",
         "双引号中的 \\ 被当作转义符：Windows 路径请改用单引号，或把每个 \\ 写成 \\\\（第 2 行）"},
        {"a \\x that is no escape", "server:\n  data_dir: \"D:\\xgo\"\n",
         "双引号中的 \\ 被当作转义符：Windows 路径请改用单引号，或把每个 \\ 写成 \\\\（第 2 行）"},
        {"an escape on a line indented with a tab", "server: {\n\thost: \"C:\\kelvara\"}\n",
         "双引号中的 \\ 被当作转义符：Windows 路径请改用单引号，或把每个 \\ 写成 \\\\（第 2 行）"},
        {"no space after the colon", "server:\n  host: localhost\n  port:46310\n",
         "键后面须有半角冒号和一个空格，例如“port: 9003”（第 3 行）"},
        {"a full-width colon",
         "server:\n  host: localhost\n  port\xEF\xBC\x9A"
         "46310\n",
         "键后面须有半角冒号和一个空格，例如“port: 9003”（第 3 行）"},
        {"the first key without its space", "server:\n  port:46310\n",
         "server 下面的“port:46310”不是设置：键后面须有半角冒号和一个空格，例如“port: 9003”"},
        {"smart quotes around the host",
         "server:\n  host: \xE2\x80\x9Clocalhost:9100\xE2\x80\x9D\n",
         "服务地址不可用: http://\xE2\x80\x9Clocalhost:9100\xE2\x80\x9D（地址带有中文引号（“ ” 或 "
         "‘ ’）：请改用英文引号，或去掉引号）"},
        {"a colon in a plain value", "server:\n  host: a: b\n",
         "这里不能有“键: 值”：可能是缩进不对，或值中的冒号需要加引号（第 2 行）"},
        {"a document that is not a mapping", "- a\n- b\n",
         "文件的内容不是“键: 值”形式的设置，例如“port: 9003”"},
        {"a server that is not a mapping", "server: [1]\n",
         "server 下面不是“键: 值”形式的设置，例如“port: 9003”"},
        {"an empty file", "", "文件是空的"},
        {"comments only", "# Kelvara\n\n  # server:\n#   port: 9100\n",
         "文件中只有注释，没有任何设置"},
        {"a second document", "server:\n  port: 9100\n---\nserver:\n  port: 9200\n",
         "第 3 行的“---”开始了第二份内容，请删除该行"},
    };
    for (const Case& c : cases) {
        write("config_prod.yml", c.text);
        ConfigRead r = read_config(dir.path());
        EXPECT_EQ(r.refused.substr(0, r.refused.find('\n')), c.told) << c.what << ": " << r.refused;
        EXPECT_EQ(r.port.integer, 9003) << c.what;
    }
    // A server key in another case or in Chinese gives the defaults, as no server does, and says
    // why; it changes no value.
    for (const char* key : {"Server", "SERVER", "服务器"}) {
        write("config_prod.yml", std::string(key) + ":\n  port: 9100\n");
        ConfigRead r = read_config(dir.path());
        EXPECT_EQ(r.refused, "") << key;
        EXPECT_EQ(r.port, Value::of_int(9003)) << key;
        EXPECT_EQ(r.warning, "没有找到 server（须全部小写、用英文）：文件中的“" + std::string(key) +
                                 "”不被识别，地址和端口用的是默认值");
    }
}

// A quit during a long read ends it: the reader stops between events.
TEST_F(ConfigFiles, AReadStopsWhenAskedTo) {
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "k" + std::to_string(i) + ": [1, 2, 3]\n";
    write("config_prod.yml", big + "server: {port: 9100}\n");
    std::atomic<bool> stop{true};
    EXPECT_THROW(read_config(dir.path(), &stop), yaml::Stopped);
    stop = false;
    EXPECT_EQ(read_config(dir.path(), &stop).port.integer, 9100);
}

// Which browser addresses are this machine, so that either loopback may answer for them.
// Every probe goes where the browser will be sent: both loopbacks only for a name that resolves
// to both, a literal loopback's own alone, and 127.0.0.1 for any other host.
TEST(ConfigAddress, ProbesGoWhereTheBrowserGoes) {
    using V = std::vector<std::string>;
    struct Case {
        const char* url;
        V probed;
    };
    const Case cases[] = {
        {"http://localhost:9003", {"127.0.0.1", "::1"}},
        {"http://LocalHost", {"127.0.0.1", "::1"}},
        {"http://localhost:9003/app/#/login", {"127.0.0.1", "::1"}},
        {"https://127.0.0.1:8443/", {"127.0.0.1"}},
        {"http://127.0.0.1:9003/app/", {"127.0.0.1"}},
        {"http://[::1]:9100", {"::1"}},
        {"http://[::1]", {"::1"}},
        {"http://[::1]:9100/x?y=1", {"::1"}},
        {"http://127.0.0.2:9003", {"127.0.0.1"}},
        {"http://box.local:9003", {"127.0.0.1"}},
        {"http://localhost.evil:9003", {"127.0.0.1"}},
        {"http://0.0.0.0:9003", {"127.0.0.1"}},
    };
    for (const Case& c : cases) EXPECT_EQ(probe_addresses(c.url), c.probed) << c.url;
}
