// The YAML reader: YAML 1.1 typing of plain scalars as the reference resolver types them, explicit
// tags, the safe schema's types, and the bounds on depth and alias expansion.
#include "yaml/yaml.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <limits>
#include <thread>

#include "platform/fs.hpp"
#include "tests/test_support.hpp"

using namespace yaml;
using namespace testing_support;
using Kind = yaml::Value::Kind;

TEST(YamlResolver, PlainScalarsTable) {
    struct Case {
        const char* text;
        Kind kind;
        long long integer = 0;
    };
    const Case cases[] = {
        {"9003", Kind::integer, 9003},
        {"+12", Kind::integer, 12},
        {"-7", Kind::integer, -7},
        {"0", Kind::integer, 0},
        {"0x2328", Kind::integer, 9000},
        {"0b1010", Kind::integer, 10},
        {"017", Kind::integer, 15},
        {"1_000", Kind::integer, 1000},
        {"1:30", Kind::integer, 90},
        {"09003", Kind::string},
        {"0x", Kind::string},
        {"12abc", Kind::string},
        {"1.5", Kind::floating},
        {"1e3", Kind::string},
        {"1.0e+3", Kind::floating},
        {".inf", Kind::floating},
        {"-.INF", Kind::floating},
        {".NaN", Kind::floating},
        {"1:30.5", Kind::floating},
        {"yes", Kind::boolean},
        {"No", Kind::boolean},
        {"TRUE", Kind::boolean},
        {"off", Kind::boolean},
        {"On", Kind::boolean},
        {"y", Kind::string},
        {"n", Kind::string},
        {"yEs", Kind::string},
        {"null", Kind::null},
        {"~", Kind::null},
        {"", Kind::null},
        {"NULL", Kind::null},
        {"nULL", Kind::string},
        {"2026-12-15", Kind::date},
        {"2026-12-15T08:30:00Z", Kind::timestamp},
        {"2026-1-5 8:30:00.5 +08:00", Kind::timestamp},
        {"localhost", Kind::string},
        {"-.5", Kind::string},
        {".5", Kind::floating},
        {"1_0.5e-2", Kind::floating},
        {"1.0e5", Kind::string},
        {"0:30", Kind::string},
        {"1:60", Kind::string},
        {"1:30:05", Kind::integer, 5405},
        {"0_", Kind::integer, 0},
        {"-9223372036854775808", Kind::integer, LLONG_MIN},
        {"2026-1-05", Kind::string},
        {"2026-12-15 ", Kind::string},
        {"2026-12-15t8:30:00", Kind::timestamp},
        {"2026-12-5", Kind::string},  // a date's day has two digits
        {"1.0e10", Kind::string},     // YAML 1.1's exponent has its sign
    };
    for (const auto& c : cases) {
        Value v = resolve_plain_scalar(c.text);
        EXPECT_EQ(v.kind, c.kind) << c.text;
        if (c.kind == Kind::integer) {
            EXPECT_EQ(v.integer, c.integer) << c.text;
        }
    }
    EXPECT_TRUE(resolve_plain_scalar("yes").boolean);
    EXPECT_FALSE(resolve_plain_scalar("OFF").boolean);
    EXPECT_TRUE(std::isinf(resolve_plain_scalar("-.inf").floating));
    EXPECT_TRUE(resolve_plain_scalar("99999999999999999999999").integer_overflow);
    // Base 60 past 64 bits, in the first part or through the sum: flagged, never undefined.
    EXPECT_EQ(resolve_plain_scalar("190:20:30").integer, 685230);
    for (const char* big :
         {"99999999999999999999999:30", "2222222222222222222:0:0:0:0:0:0:0:0:0:0:0:0"})
        EXPECT_TRUE(resolve_plain_scalar(big).integer_overflow) << big;
    EXPECT_THROW(resolve_plain_scalar("2026-02-30"), std::runtime_error);
    EXPECT_TRUE(resolve_plain_scalar("9223372036854775808").integer_overflow);
    // What the reference loader refuses to construct: an impossible date or time, a zone of a
    // day or more, a merge or value marker outside a key, a binary or hex number without digits.
    for (const char* refused : {"2026-02-30", "2100-02-29", "2026-12-15 24:00:00",
                                "2026-12-15 10:00:00 +24", "=", "<<", "0b_", "0x__"})
        EXPECT_THROW(resolve_plain_scalar(refused), std::runtime_error) << refused;
}

// Floats beyond a double's range, and integers beyond 64 bits read as floats, come out as the
// reference loader gives them.
TEST(YamlResolver, FloatsOutOfRangeAndExplicitFloats) {
    struct Case {
        std::string yaml;
        double value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"1.0e-400", 0.0},
        {"1.0e+400", inf},
        {"-1.0e+400", -inf},
        {"1.5e+3", 1500.0},
        {"0.1", 0.1},
        {"!!float 99999999999999999999", 1e20},
        {"!!float 010", 10.0},
        {"!!float 1e5", 1e5},
        {"!!float -.inf", -inf},
        {"!!float 1:30", 90.0},
        {"190:20:30.15", 685230.15},
        {"1." + std::string(1000, '0') + "1e+0", 1.0},
    };
    for (const auto& c : cases) {
        Value doc = parse_yaml("v: " + c.yaml + "\n");
        const Value* v = doc.find("v");
        ASSERT_TRUE(v) << c.yaml;
        EXPECT_EQ(v->kind, Kind::floating) << c.yaml;
        EXPECT_EQ(v->floating, c.value) << c.yaml;
    }
    // Halfway between two doubles rounds to even, unless a digit far past the 800th says the
    // value lies above the halfway point.
    EXPECT_EQ(resolve_plain_scalar("9007199254740993.0").floating, 9007199254740992.0);
    EXPECT_EQ(resolve_plain_scalar("9007199254740993." + std::string(900, '0') + "1").floating,
              9007199254740994.0);
    // Past 20 significant digits the rounding is still Python float()'s: just above the
    // halfway point between 1.0 and the next double.
    EXPECT_EQ(
        resolve_plain_scalar("1.00000000000000011102230246251565404236316680908203125001").floating,
        std::nextafter(1.0, 2.0));
    for (const char* refused : {"!!float 0x1F", "!!float abc", "!!float ''"})
        EXPECT_THROW(parse_yaml(std::string("v: ") + refused + "\n"), std::runtime_error)
            << refused;
}

// An explicit !!int or !!float is read as the reference reads it: an integer in YAML's forms or
// Python's 0o21, a float by Python's float() on ASCII (signs again, base 60). The patterns of "!"
// and !!timestamp match as if a last line end were not there.
TEST(YamlResolver, ExplicitTagsAsPythonReadsThem) {
    struct Case {
        const char* value;
        Kind kind;
        long long integer;
        double floating;
    };
    const Case cases[] = {
        {"!!int 0o21", Kind::integer, 17, 0},
        {"!!int \"-9223372036854775808\"", Kind::integer, LLONG_MIN, 0},
        {"!!float \"1:30\"", Kind::floating, 0, 90.0},
        {"!!float \"1e3\"", Kind::floating, 0, 1000.0},
        {"!!float \"--inf\"", Kind::floating, 0, std::numeric_limits<double>::infinity()},
        {"! \"9100\\n\"", Kind::integer, 9100, 0},
        {"! \"1.5\\n\"", Kind::floating, 0, 1.5},
        {"! \"2002-12-14\\n\"", Kind::date, 0, 0},
        {"! \"9100\\n\\n\"", Kind::string, 0, 0},
        {"! \"\"", Kind::null, 0, 0},
        {"!<!>", Kind::string, 0, 0},
        {"!!timestamp \"2002-12-14\\n\"", Kind::date, 0, 0},
    };
    for (const Case& c : cases) {
        Value v = *parse_yaml(std::string("v: ") + c.value + "\n").find("v");
        EXPECT_EQ(v.kind, c.kind) << c.value;
        if (c.kind == Kind::integer) {
            EXPECT_EQ(v.integer, c.integer) << c.value;
        }
        if (c.kind == Kind::floating) {
            EXPECT_EQ(v.floating, c.floating) << c.value;
        }
    }
    Value big = *parse_yaml("v: !!int \"99999999999999999999\"\n").find("v");
    EXPECT_TRUE(big.integer_overflow);
    for (const char* hi :
         {"!!binary \"aGk=\"", "!!binary \"a G k =\"", "!!binary |\n  aG\n  k=\n"}) {
        Value v = *parse_yaml(std::string("v: ") + hi + "\n").find("v");
        EXPECT_EQ(v.kind, Kind::binary) << hi;
        EXPECT_EQ(*v.text, "hi") << hi;
    }
    for (const char* refused :
         {"!!int \" 0x10\"", "!!int \"1 2\"", "!!int \"\\x1c1\"", "!!int \"-\"", "!!int \"\"",
          "! \"yes\\n\"", "!!binary \"aGk\"", "!!binary \"aGk=\\u00e9\""})
        EXPECT_THROW(parse_yaml(std::string("v: ") + refused + "\n"), std::runtime_error)
            << refused;
}

// Texts Python's int(), float() and lenient base64 would still read, but no configuration is
// written with: white space around a number, decimal digits beyond ASCII, an integer's sign or
// prefix again and signed base-60 parts, characters outside base64 and data after its padding.
// Refused, with the reason and the line.
TEST(YamlResolver, ExplicitTagsRefusedByDesign) {
    const char* number = "数字只能用 ASCII";
    const char* binary = "!!binary 只能是 base64";
    const std::pair<const char*, const char*> cases[] = {
        {"!!int \" 9100\\t\"", number},
        {"!!int \"\\u0669\\u0661\\u0660\\u0660\"", number},
        {"!!int \"\\uff19\\u3000\"", number},
        {"!!float \" 1e3 \"", number},
        {"!!float \"\\u0661.5\"", number},
        {"!!float \"1:\\t30\"", number},
        {"!!int \"0x0x10\"", number},
        {"!!int \"0b0b1\"", number},
        {"!!int \"--5\"", number},
        {"!!int \"1:-30\"", number},
        {"!!binary \"aGk=QQ\"", binary},
        {"!!binary \"aG=k=\"", binary},
        {"!!binary \"aGk*\"", binary},
    };
    for (const auto& [value, reason] : cases) {
        try {
            parse_yaml(std::string("a: 1\nv: ") + value + "\n");
            ADD_FAILURE() << value << " was read";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(reason), std::string::npos) << value << ": " << what;
            EXPECT_NE(what.find("（第 2 行）"), std::string::npos) << value << ": " << what;
        }
    }
}

// The typing runs without recursion per character: a scalar of a million characters is typed on
// a stack the size of the launcher's threads', whatever type it turns out to be.
TEST(YamlResolver, LongScalarsOnTheLaunchersStack) {
    const size_t n = 1 << 20;
    run_on_launcher_stack([&] {
        EXPECT_TRUE(resolve_plain_scalar(std::string(n, '7')).integer_overflow);
        EXPECT_TRUE(resolve_plain_scalar("0x" + std::string(n, 'f')).integer_overflow);
        EXPECT_TRUE(resolve_plain_scalar("1" + std::string(n, '_')).integer == 1);
        EXPECT_TRUE(std::isinf(resolve_plain_scalar(std::string(n, '9') + ".5").floating));
        EXPECT_EQ(resolve_plain_scalar("0." + std::string(n, '0') + "1").floating, 0.0);
        EXPECT_EQ(resolve_plain_scalar("1:" + std::string(n, '1')).kind, Kind::string);
        EXPECT_EQ(resolve_plain_scalar("2026-12-15 " + std::string(n, ' ') + "x").kind,
                  Kind::string);
        EXPECT_EQ(resolve_plain_scalar(std::string(n, 'a')).kind, Kind::string);
        Value doc = parse_yaml("build_id: " + std::string(n, '7') + "\nserver: {port: 9100}\n");
        EXPECT_EQ(doc.find("server")->find("port")->integer, 9100);
    });
}

TEST(YamlDocument, StructureTagsAnchorsAndMerges) {
    Value doc = parse_yaml(
        "base: &base {host: a.example, port: 1}\n"
        "other: &other {port: 2, extra: true}\n"
        "merged:\n  <<: [*base, *other]\n  port: 3\n"
        "single:\n  <<: *base\n"
        "tagged: !!str 9003\n"
        "counted: !!int '42'\n"
        "quoted: '9003'\n"
        "block: |\n  text\n"
        "list: [1, two, ~]\n");
    const Value* merged = doc.find("merged");
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->find("port")->integer, 3);
    EXPECT_EQ(merged->find("host")->text, "a.example");
    EXPECT_EQ(merged->find("extra")->kind, Kind::boolean);
    EXPECT_EQ(doc.find("single")->find("port")->integer, 1);
    EXPECT_EQ(doc.find("tagged")->kind, Kind::string);
    EXPECT_EQ(doc.find("counted")->integer, 42);
    EXPECT_EQ(doc.find("quoted")->kind, Kind::string);
    EXPECT_EQ(doc.find("block")->text, "text\n");
    EXPECT_EQ(doc.find("list")->items->size(), 3u);

    const char* refused[] = {
        "a: *nowhere\n",  // an alias to nothing
        "a: !!python/object:os.system x\n",
        "a: !custom x\n",
        "a: 1\n---\nb: 2\n",  // several documents
        "a: [1, 2\n",         // syntax error
        "a: !!int twelve\n",
        "? [1, 2]\n: x\n",  // a key that is not hashable
        "a: =\n",
    };
    for (const char* text : refused) EXPECT_THROW(parse_yaml(text), std::runtime_error) << text;
    EXPECT_EQ(parse_yaml("").kind, Kind::null);
    EXPECT_EQ(parse_yaml("\xEF\xBB\xBFserver: {port: 5}\n").find("server")->find("port")->integer,
              5);
}

// Every type of the safe schema is read, not refused: a configuration that holds one somewhere
// keeps its server section.
TEST(YamlDocument, OtherSafeSchemaTypes) {
    Value doc = parse_yaml(
        "blob: !!binary aGVsbG8=\n"
        "wrapped: !!binary |\n  aGVs\n  bG8=\n"
        "names: !!set {a, b}\n"
        "order: !!omap [one: 1, two: 2]\n"
        "pairs: !!pairs [{k: 1}, {k: 2}]\n"
        "base: &base {port: 9100}\n"
        "server:\n  !!merge <<: *base\n"
        "loose: ! 12\n"
        "stamp: !!timestamp 2026-1-5\n"
        "yes_: !!bool TRUE\n");
    EXPECT_EQ(doc.find("blob")->kind, Kind::binary);
    EXPECT_EQ(doc.find("blob")->text, "hello");
    EXPECT_EQ(doc.find("wrapped")->text, "hello");
    EXPECT_EQ(doc.find("names")->kind, Kind::set);
    EXPECT_EQ(doc.find("names")->entries->size(), 2u);
    const Value* order = doc.find("order");
    ASSERT_EQ(order->kind, Kind::sequence);
    ASSERT_EQ(order->items->size(), 2u);
    const Value& two = (*order->items)[1];
    EXPECT_EQ((*two.items)[0].text, "two");
    EXPECT_EQ((*two.items)[1].integer, 2);
    EXPECT_EQ(doc.find("pairs")->items->size(), 2u) << "pairs keep repeated keys";
    EXPECT_EQ(doc.find("server")->find("port")->integer, 9100);
    EXPECT_EQ(doc.find("loose")->integer, 12)
        << "a non-specific tag leaves the type to the resolver";
    EXPECT_EQ(doc.find("stamp")->kind, Kind::date);
    EXPECT_TRUE(doc.find("yes_")->boolean);

    const char* refused[] = {
        "a: !!binary 'aGVsbG8'\n",  // padding missing
        "a: !!binary 'a'\n",
        "a: !!set [1, 2]\n",           // a set is a mapping
        "a: !!omap [{x: 1, y: 2}]\n",  // one pair per item
        "a: !!omap {x: 1}\n",
        "a: !!pairs [1]\n",
        "a: !!merge x\n",      // a merge marker outside a key
        "? !!set {a}\n: x\n",  // a set cannot be a key
    };
    for (const char* text : refused) EXPECT_THROW(parse_yaml(text), std::runtime_error) << text;
}

namespace {

// Nine levels of ten aliases each to the level below: 10^9 strings if aliases were copies.
std::string billion_laughs() {
    std::string s = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 9; ++i) {
        std::string prev = "*l" + std::to_string(i - 1);
        s += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
        for (int k = 0; k < 10; ++k) s += (k ? ", " : "") + prev;
        s += "]\n";
    }
    return s;
}

}  // namespace

// Small files that would otherwise exhaust the stack (deep nesting) or the memory are refused;
// reasonable depth and sharing ("a billion laughs") are read.
TEST(YamlDocument, DepthAndAliasExpansionAreBounded) {
    auto nested = [](int depth) {
        std::string open, close;
        for (int i = 0; i < depth; ++i) {
            open += i % 2 ? "[" : "{a: ";
            close += i % 2 ? ']' : '}';
        }
        return "a: " + open + std::string(close.rbegin(), close.rend()) + "\n";
    };
    // On a thread of its own, as the launcher reads its configuration.
    std::thread([&] {
        EXPECT_NO_THROW(parse_yaml(nested(250)));
        EXPECT_THROW(parse_yaml(nested(300)), std::runtime_error);
        EXPECT_THROW(parse_yaml(nested(200000)), std::runtime_error);
    }).join();

    const std::string laughs = billion_laughs();
    // An alias refers to the nodes its anchor built: the 10^9 strings are a hundred nodes.
    Value doc = parse_yaml(laughs);
    const Value& l8 = *doc.find("l8");
    ASSERT_EQ(l8.items->size(), 10u);
    EXPECT_EQ(&*(*l8.items)[9].items, &*doc.find("l7")->items);
    Value shared = parse_yaml("base: &b {port: 1}\none: *b\ntwo: *b\nthree: {<<: *b}\n");
    EXPECT_EQ(shared.find("three")->find("port")->integer, 1);

    // What is built is bounded, and a merge builds each member it copies: a thousand copies of
    // a thousand members are refused.
    std::string merges = "b: &b {";
    for (int i = 0; i < 1000; ++i) merges += "k" + std::to_string(i) + ": 1,";
    merges += "}\nm: {<<: [";
    for (int i = 0; i < 1000; ++i) merges += "*b,";
    EXPECT_THROW(parse_yaml(merges + "]}\n"), std::runtime_error);
}
