// The platform layer's pure text helpers, as tables of cases.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "platform/bounded_thread.hpp"
#include "platform/decimal.hpp"
#include "platform/process_tree.hpp"
#include "platform/text.hpp"

namespace {
namespace inner {
struct Fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};
}  // namespace inner
}  // namespace

TEST(TypeNames, ClassNamesReadAsTheSourceWritesThem) {
    struct Case {
        const char* mangled;
        const char* readable;
    };
    const Case cases[] = {
        {"St13runtime_error", "std::runtime_error"},
        {"St16invalid_argument", "std::invalid_argument"},
        {"NSt8ios_base7failureB5cxx11E", "std::ios_base::failure"},
        {"N11pid_manager5ErrorE", "pid_manager::Error"},
        {"N12_GLOBAL__N_15FaultE", "(anonymous namespace)::Fault"},
        {"9Something", "Something"},
        // Not a plain class name, or damaged: given back as it is.
        {"St6vectorIiSaIiEE", "St6vectorIiSaIiEE"},
        {"N3fooE3bar", "N3fooE3bar"},
        {"N3foo", "N3foo"},
        {"99short", "99short"},
        {"class std::runtime_error", "class std::runtime_error"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::readable_type_name(c.mangled), c.readable);
    EXPECT_EQ(platform::type_name(std::runtime_error("x")), "std::runtime_error");
    const std::string own = platform::type_name(inner::Fault("x"));
    EXPECT_EQ(own.rfind("inner::Fault"), own.size() - 12) << own;
}

TEST(Decimals, ReadStrictlyAndWriteTheShortestDigits) {
    using platform::Decimal;
    struct Case {
        std::string text;
        Decimal outcome;
        double value;
    };
    const Case cases[] = {
        {"0", Decimal::ok, 0.0},
        // Past 800 digits only a further digit that is not zero counts, and exponents saturate.
        {"9007199254740993." + std::string(900, '0') + "1", Decimal::ok, 9007199254740994.0},
        {"0." + std::string(500, '0') + "1e500", Decimal::ok, 0.1},
        {"1e99999999999999999999", Decimal::out_of_range, HUGE_VAL},
        {"-1e-99999999999999999999", Decimal::out_of_range, -0.0},
        {"-0.5", Decimal::ok, -0.5},
        {"1e3", Decimal::ok, 1000.0},
        {"2.5E-8", Decimal::ok, 2.5e-8},
        {"123.", Decimal::ok, 123.0},
        {".5", Decimal::ok, 0.5},
        {"4.9e-324", Decimal::ok, 4.9e-324},  // below the normal range, still a value
        {"1e400", Decimal::out_of_range, HUGE_VAL},
        {"-1e400", Decimal::out_of_range, -HUGE_VAL},
        {"1e-400", Decimal::out_of_range, 0.0},
        {"", Decimal::invalid, 0},
        {" 1", Decimal::invalid, 0},
        {"+1", Decimal::invalid, 0},
        {"0x10", Decimal::invalid, 0},
        {"inf", Decimal::invalid, 0},
        {"nan", Decimal::invalid, 0},
        {"1e", Decimal::invalid, 0},
        {"1.2.3", Decimal::invalid, 0},
        {"-", Decimal::invalid, 0},
    };
    for (const Case& c : cases) {
        double v = -1;
        EXPECT_EQ(platform::parse_double(c.text, v), c.outcome) << c.text;
        if (c.outcome != Decimal::invalid) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    struct Shortest {
        double value;
        const char* text;
    };
    const Shortest shortest[] = {
        {0.1, "1e-01"},
        {1.0, "1e+00"},
        {1234567890123456.7, "1.2345678901234568e+15"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {-2.5e-8, "-2.5e-08"},
        {0.3, "3e-01"},
        {2.0 / 3.0, "6.666666666666666e-01"},
    };
    for (const Shortest& s : shortest) EXPECT_EQ(platform::shortest_scientific(s.value), s.text);
}

// The one UTF-8 decoder: whole characters of every length, and a byte that starts none.
TEST(Utf8, DecodesWholeCharactersAndPassesOverBrokenOnes) {
    struct Case {
        const char* text;
        char32_t first;
        size_t length;
    };
    const Case cases[] = {
        {"A", U'A', 1},
        {"\xC3\xA9", U'é', 2},
        {"\xE6\xB5\x8B", U'测', 3},
        {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
        {"\xFF", platform::kNotUtf8, 1},
        {"\xC3", platform::kNotUtf8, 1},
        {"\xE6\x41\x42", platform::kNotUtf8, 1},
        {"\x80", platform::kNotUtf8, 1},
    };
    for (const Case& c : cases) {
        size_t length = 0;
        EXPECT_EQ(platform::decode_utf8(c.text, 0, length), c.first) << c.text;
        EXPECT_EQ(length, c.length) << c.text;
        if (c.first != platform::kNotUtf8) {
            std::string again;
            platform::append_utf8(again, c.first);
            EXPECT_EQ(again, c.text);
        }
    }
    EXPECT_EQ(platform::lower_for_compare("ÄΔ\xFFZ"), "äδ\xFFz");
}

// The tree kill's descent, from a process table handed in: a child created before its parent is
// an older process whose parent's id was handed out again, unless the wall clock was moved back
// by as much while the tree ran; the tree is found to any depth, each after its parent.
TEST(ProcessTree, DescentByParentAndCreationTime) {
    using platform::ProcessRow;
    constexpr long long kHour = 36'000'000'000LL;  // in 100 ns ticks
    const long long t = 1000 * kHour;
    const std::vector<ProcessRow> roots{{10, 1, t}};
    struct Case {
        const char* what;
        std::vector<ProcessRow> table;
        long long clock_moved;
        std::vector<unsigned long> found;
    };
    const Case cases[] = {
        {"a child and a grandchild, listed before their parents",
         {{30, 20, t + 2}, {20, 10, t + 1}, {99, 5, t}},
         0,
         {20, 30}},
        {"an older process under a reused id is a stranger", {{20, 10, t - 1}}, 0, {}},
        {"a clock set back an hour after the shell started",
         {{20, 10, t - kHour + 5}},
         -kHour,
         {20}},
        {"the same clock set forward", {{20, 10, t - kHour + 5}}, kHour, {20}},
        {"older than the clock's move allows", {{20, 10, t - 2 * kHour}}, -kHour, {}},
        {"no process twice, not a root again", {{10, 20, t + 1}, {20, 10, t + 1}}, 0, {20}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned long> found;
        for (const ProcessRow& r : platform::descendants(roots, c.table, c.clock_moved))
            found.push_back(r.pid);
        EXPECT_EQ(found, c.found) << c.what;
    }
}

// A thread's work is started once at a time: a second start while the first runs is refused and
// starts nothing (two copies of one work would run at once); once the first has ended, the
// next start runs.
TEST(BoundedThread, ASecondStartWhileTheFirstRunsIsRefused) {
    platform::Signal release;
    std::atomic<int> runs{0};
    platform::BoundedThread thread;
    thread.start([&] {
        ++runs;
        release.wait(std::chrono::seconds(30));
    });
    EXPECT_THROW(thread.start([&] { ++runs; }), std::logic_error);
    release.raise();
    EXPECT_TRUE(thread.finish(std::chrono::seconds(30)));
    EXPECT_EQ(runs, 1) << "the refused work ran";
    thread.start([&] { ++runs; });
    EXPECT_TRUE(thread.finish(std::chrono::seconds(30)));
    EXPECT_EQ(runs, 2);
}
