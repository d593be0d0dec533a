// libyaml's events composed into plain values, and the YAML 1.1 typing of scalars as the
// reference safe loader does it. The typing is written as small scanners rather than regular
// expressions: std::regex recurses once per character, so one long scalar would overflow the
// stack of the thread that reads the configuration.
#include "launcher/yaml.hpp"

#include <yaml.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace launcher {

using Kind = Value::Kind;

// The decimal spelling is stored in `text` as well, so a value built in code carries readable text
// just as a parsed integer carries its source text.
Value Value::of_int(long long v) {
    Value out;
    out.kind = Kind::integer;
    out.integer = v;
    out.text = std::to_string(v);
    return out;
}

// The content is taken as it stands: a quoted "12" or "yes" arrives here and stays a string,
// because typing by content happens only in resolve_plain_scalar() and with_tag().
Value Value::of_string(std::string s) {
    Value out;
    out.kind = Kind::string;
    out.text = std::move(s);
    return out;
}

// Zero and empty values are false, judged after typing: a plain `no` is a boolean and false, while
// a quoted "no" is a non-empty string and true.
bool Value::truthy() const {
    switch (kind) {
        case Kind::null: return false;
        case Kind::boolean: return boolean;
        // On overflow `integer` holds no usable number, so the flag is tested first. A magnitude
        // too big for 64 bits cannot be zero, hence true.
        case Kind::integer: return integer_overflow || integer != 0;
        // NaN differs from 0.0 and so counts as true; -0.0 equals 0.0 and counts as false.
        case Kind::floating: return floating != 0.0;
        case Kind::string:
        case Kind::binary: return !text.empty();
        case Kind::date:
        case Kind::timestamp: return true;
        case Kind::sequence: return !items.empty();
        case Kind::mapping:
        case Kind::set: return !entries.empty();
    }
    return false;
}

// A linear scan that returns a pointer into this value's own entries, so it dangles once the value
// is destroyed or its entries are changed. Null means either "not a mapping" or "no such key".
const Value* Value::find(const std::string& key) const {
    if (kind != Kind::mapping) return nullptr;
    // Only string keys can match. A plain key such as `on` or `12` was typed as a boolean or an
    // integer while composing, so find("on") misses it unless the file quotes the key.
    for (const auto& [k, v] : entries)
        if (k.kind == Kind::string && k.text == key) return &v;
    return nullptr;
}

// Kinds must agree first, so integer 1, floating 1.0 and boolean true are three different values.
// key_signature() encodes the same relation for scalar keys; change the two together.
bool Value::operator==(const Value& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
        case Kind::null: return true;
        case Kind::boolean: return boolean == o.boolean;
        case Kind::integer:
            // Two overflowed integers can be compared only by their source text, and an overflowed
            // one never equals one that fits.
            return integer_overflow ? (o.integer_overflow && text == o.text)
                                    : (!o.integer_overflow && integer == o.integer);
        // NaN is unequal even to itself, which is why key_signature() gives it no signature.
        case Kind::floating: return floating == o.floating;
        case Kind::sequence: return items == o.items;
        case Kind::mapping:
        case Kind::set: return entries == o.entries;
        // Strings, binary data, dates and timestamps compare by text, so two spellings of the same
        // moment are different values.
        default: return text == o.text;
    }
}

// An integer that fits comes out in plain decimal whatever its spelling, so `0x1F` gives "31".
// Other values give their stored text, which for sequences and mappings is not filled in by the
// composer.
std::string Value::to_text() const {
    if (kind == Kind::integer && !integer_overflow) return std::to_string(integer);
    return text;
}

namespace {

// libyaml expands the `!!` shorthand with this prefix, so `!!int` reaches the composer as this
// string followed by "int".
const std::string kTagPrefix = "tag:yaml.org,2002:";

// Plain comparisons keep the scanners independent of the locale and well defined for bytes above
// 0x7F, where passing a negative char to std::isdigit would not be.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Index just past a run of characters that satisfy `ok`, starting at `i`.
template <class Pred>
size_t skip(std::string_view s, size_t i, Pred ok) {
    while (i < s.size() && ok(s[i])) ++i;
    // Equals s.size() when the run reaches the end; callers compare against that to require that
    // the whole rest matches.
    return i;
}

// Gives the number of characters to step over, 0 or 1, so it can be used directly as a start
// index.
size_t skip_sign(std::string_view s) { return !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0; }

// ":" [0-5]?[0-9], repeated at least once up to `end`: the base-60 tail of a number.
bool sexagesimal_tail(std::string_view s, size_t i, size_t end) {
    // At least one part is required, so a plain "12" is not taken for base 60.
    if (i >= end) return false;
    while (i < end) {
        if (s[i] != ':') return false;
        size_t j = skip(s.substr(0, end), i + 1, is_digit);
        size_t n = j - i - 1;
        // A part has one or two digits and stays below 60: ":5" and ":59" pass, ":60" and ":123"
        // fail.
        if (n == 0 || n > 2 || (n == 2 && s[i + 1] > '5')) return false;
        i = j;
    }
    return true;
}

// Only these three letter cases count, so `tRUE` stays a string when plain. make_bool() ignores
// case, which matters for an explicit !!bool.
bool match_bool(std::string_view s) {
    static const char* const words[] = {"yes",  "Yes",  "YES",  "no",    "No",    "NO",
                                        "true", "True", "TRUE", "false", "False", "FALSE",
                                        "on",   "On",   "ON",   "off",   "Off",   "OFF"};
    for (const char* w : words)
        if (s == w) return true;
    return false;
}

// An empty plain scalar is null, which is what `key:` with nothing after it yields.
bool match_null(std::string_view s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Checks the form only; make_int() computes the value and relies on this check for its digits
// being valid in their base.
bool match_int(std::string_view s) {
    size_t i = skip_sign(s);
    std::string_view b = s.substr(i);
    // Demands at least one character after the prefix, so a bare "0x" is not an integer.
    auto all = [&](size_t from, auto ok) { return from < b.size() && skip(b, from, ok) == b.size(); };
    auto bin = [](char c) { return c == '0' || c == '1' || c == '_'; };
    auto oct = [](char c) { return (c >= '0' && c <= '7') || c == '_'; };
    auto dec = [](char c) { return is_digit(c) || c == '_'; };
    auto hex = [](char c) { return is_hex(c) || c == '_'; };
    if (b.size() >= 2 && b[0] == '0' && b[1] == 'b') return all(2, bin);
    if (b.size() >= 2 && b[0] == '0' && b[1] == 'x') return all(2, hex);
    if (b == "0") return true;
    // A leading zero means octal: "017" is an integer (15), while "08" fails here and ends up as a
    // string.
    if (!b.empty() && b[0] == '0') return all(1, oct);
    if (b.empty() || b[0] < '1' || b[0] > '9') return false;
    size_t head = skip(b, 1, dec);
    // Digits alone, or digits with a base-60 tail: in "1:30" the head stops at index 1 and ":30"
    // is the tail.
    return head == b.size() || sexagesimal_tail(b, head, b.size());
}

// Succeeds at the end of the text or on a complete exponent. The sign is mandatory, so "1.5e+3" is
// a float while "1.5e3" stays a string.
bool match_exponent(std::string_view s, size_t i) {
    if (i == s.size()) return true;
    // The length test comes before s[i + 1] is read, so a trailing "e" does not index past the
    // end.
    if ((s[i] != 'e' && s[i] != 'E') || i + 2 > s.size() || (s[i + 1] != '-' && s[i + 1] != '+'))
        return false;
    return i + 2 < s.size() && skip(s, i + 2, is_digit) == s.size();
}

// A dot is required in each form accepted here; "12" and "1e+3" are not floats to the resolver,
// though an explicit !!float accepts both through make_float().
bool match_float(std::string_view s) {
    auto dec = [](char c) { return is_digit(c) || c == '_'; };
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    if (!s.empty() && s[0] == '.' && s.size() > 1 && is_digit(s[1]))  // no sign before this form
        return match_exponent(s, skip(s, 1, dec));
    size_t i = skip_sign(s);
    std::string_view b = s.substr(i);
    if (b == ".inf" || b == ".Inf" || b == ".INF") return true;
    if (b.empty() || !is_digit(b[0])) return false;
    size_t head = skip(b, 1, dec);
    if (head < b.size() && b[head] == '.') return match_exponent(b, skip(b, head + 1, dec));
    // Base 60: digits, ":" parts, then a fraction.
    size_t dot = b.find('.', head);
    // For "1:30.5" the head ends at 1 and the dot is at 4, so the tail checked is ":30". Without a
    // dot the text is left to match_int().
    if (dot == std::string_view::npos || !sexagesimal_tail(b, head, dot)) return false;
    return skip(b, dot + 1, dec) == b.size();
}

// Holds the parsed numbers only until make_timestamp() has checked their ranges; the resulting
// Value keeps the text.
struct Timestamp {
    int year = 0, month = 0, day = 0;
    bool has_time = false;
    int hour = 0, minute = 0, second = 0, tz_minutes = 0;
};

// Reads `count_min`..`count_max` digits at `i` into `out`.
bool digits(std::string_view s, size_t& i, size_t count_min, size_t count_max, int& out) {
    size_t j = i;
    out = 0;
    while (j < s.size() && j - i < count_max && is_digit(s[j])) out = out * 10 + (s[j++] - '0');
    // `i` moves only on success, but `out` has been overwritten by then. Callers give up on
    // failure, so they never use the partial number.
    if (j - i < count_min) return false;
    i = j;
    return true;
}

// The timestamp forms of YAML 1.1. The resolver wants two-digit month and day in a bare date;
// the constructor (an explicit !!timestamp) also takes one digit.
std::optional<Timestamp> match_timestamp(std::string_view s, bool short_date) {
    Timestamp t;
    size_t i = 0;
    if (!digits(s, i, 4, 4, t.year) || i >= s.size() || s[i++] != '-') return std::nullopt;
    size_t month_at = i;
    if (!digits(s, i, 1, 2, t.month) || i >= s.size() || s[i++] != '-') return std::nullopt;
    size_t day_at = i;
    if (!digits(s, i, 1, 2, t.day)) return std::nullopt;
    if (i == s.size()) {
        // The month spans two digits plus its dash, hence 3, and the day spans 2. "2024-1-5" is
        // therefore a string when plain and a date under !!timestamp.
        bool two_digits = day_at - month_at == 3 && i - day_at == 2;
        return two_digits || short_date ? std::optional(t) : std::nullopt;
    }
    // Reading s[i] is in range because the case where the text ends after the day has already
    // returned.
    if (s[i] == 'T' || s[i] == 't') {
        ++i;
    } else {
        size_t j = skip(s, i, [](char c) { return c == ' ' || c == '\t'; });
        if (j == i) return std::nullopt;
        i = j;
    }
    t.has_time = true;
    if (!digits(s, i, 1, 2, t.hour) || i >= s.size() || s[i++] != ':') return std::nullopt;
    if (!digits(s, i, 2, 2, t.minute) || i >= s.size() || s[i++] != ':') return std::nullopt;
    if (!digits(s, i, 2, 2, t.second)) return std::nullopt;
    // The fraction is scanned over without being stored; it survives in the value's text.
    if (i < s.size() && s[i] == '.') i = skip(s, i + 1, is_digit);
    if (i == s.size()) return t;
    // Blanks may precede a zone but not end the text: after them a `Z` or a signed offset must
    // follow, or the match fails.
    i = skip(s, i, [](char c) { return c == ' ' || c == '\t'; });
    if (i < s.size() && s[i] == 'Z') {
        ++i;
    } else if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
        int tz_hour = 0, tz_minute = 0;
        ++i;
        if (!digits(s, i, 1, 2, tz_hour)) return std::nullopt;
        if (i < s.size() && s[i] == ':') {
            ++i;
            if (!digits(s, i, 2, 2, tz_minute)) return std::nullopt;
        }
        // Only the size of the offset is kept, since make_timestamp() uses it for a range check
        // alone: "+5:30" and "-5:30" both give 330.
        t.tz_minutes = tz_hour * 60 + tz_minute;
    } else {
        return std::nullopt;
    }
    return i == s.size() ? std::optional(t) : std::nullopt;
}

// The month is checked before it indexes the table. Leap years follow the Gregorian rule: 2000 has
// a 29 February, 1900 does not.
bool valid_date(int y, int m, int d) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Text with the shape of a date but impossible numbers is an error, not a string: a plain
// 2024-02-30 makes the whole document fail, and the author must quote it to keep it as text.
Value make_timestamp(const std::string& text, const Timestamp& t) {
    if (!valid_date(t.year, t.month, t.day)) throw std::runtime_error("无效的日期: " + text);
    Value out;
    out.text = text;
    out.kind = t.has_time ? Kind::timestamp : Kind::date;
    // A zone offset must stay under a day, as the reference loader's time zones require.
    if (t.has_time && (t.hour > 23 || t.minute > 59 || t.second > 59 || t.tz_minutes >= 24 * 60))
        throw std::runtime_error("无效的时间: " + text);
    return out;
}

std::string strip_underscores(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '_') out += c;
    return out;
}

// Accumulates digits of `base` into a magnitude, flagging (and no longer accumulating) once it
// passes what a 64-bit signed value can hold.
struct Magnitude {
    // Never exceeds kLimit, so `kLimit - value` cannot wrap around.
    unsigned long long value = 0;
    bool overflow = false;
    // One more than LLONG_MAX, because the most negative 64-bit value has this magnitude.
    // make_int() rules it out for positive numbers.
    static constexpr unsigned long long kLimit = static_cast<unsigned long long>(LLONG_MAX) + 1;
    void push(unsigned base, unsigned digit) {
        if (overflow) return;
        // Rearranged from value * base + digit > kLimit so that the test itself cannot overflow.
        if (value > (kLimit - digit) / base) {
            overflow = true;
            return;
        }
        value = value * base + digit;
    }
};

// Expects a digit or an ASCII letter already checked by the caller; 'f' and 'F' both give 15.
unsigned digit_value(char c) {
    return is_digit(c) ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(lower(c) - 'a' + 10);
}

// The integer forms the resolver matched (or an explicit !!int holds), as the reference loader
// constructs them.
Value make_int(const std::string& text) {
    // Underscores go first, so the prefix tests below see the bare number: "1_000" becomes "1000".
    std::string s = strip_underscores(text);
    bool negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.erase(0, 1);
    Magnitude m;
    auto run = [&](std::string_view digits, unsigned base) {
        // A form such as "0x_" passes match_int() but has no digits left once the underscores are
        // gone, so it is refused here.
        if (digits.empty()) throw std::runtime_error("不是整数: " + text);
        for (char c : digits) m.push(base, digit_value(c));
    };
    // Zero needs its own empty branch: the octal branch would strip the leading 0 and throw on the
    // empty rest.
    if (s == "0") {
    } else if (s.rfind("0b", 0) == 0) {
        run(std::string_view(s).substr(2), 2);
    } else if (s.rfind("0x", 0) == 0) {
        run(std::string_view(s).substr(2), 16);
    } else if (!s.empty() && s[0] == '0') {
        run(std::string_view(s).substr(1), 8);
    } else if (s.find(':') != std::string::npos) {
        // Base 60: "1:30" is 90.
        size_t start = 0;
        for (;;) {
            size_t colon = s.find(':', start);
            Magnitude part;
            for (char c : std::string_view(s).substr(start, colon - start)) part.push(10, digit_value(c));
            if (part.overflow) m.overflow = true;
            if (!m.overflow) {
                // Pushing a zero digit in base 60 multiplies the total by 60 with the overflow
                // check included; the part is then added. For "1:30" the total goes 0, 1, 60, 90.
                m.push(60, 0);
                if (!m.overflow && part.value > Magnitude::kLimit - m.value) m.overflow = true;
                if (!m.overflow) m.value += part.value;
            }
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    } else {
        run(s, 10);
    }
    // The magnitude 9223372036854775808 fits only with a minus sign.
    if (!negative && m.value > static_cast<unsigned long long>(LLONG_MAX)) m.overflow = true;
    Value out;
    out.kind = Kind::integer;
    out.integer_overflow = m.overflow;
    // LLONG_MIN is written out because its magnitude does not fit a long long and so could not be
    // negated. On overflow the number is left unset and `text` is what remains of it.
    if (!m.overflow)
        out.integer = negative ? (m.value == Magnitude::kLimit ? LLONG_MIN : -static_cast<long long>(m.value))
                               : static_cast<long long>(m.value);
    out.text = text;
    return out;
}

// A decimal number (digits, an optional fraction, an optional exponent; no sign) as the nearest
// double, with overflow to infinity and underflow to zero as Python's float() gives them.
// Linear in the text: beyond 800 significant digits only whether any further digit is not zero
// matters to the rounding, and the exponent saturates.
std::optional<double> decimal_value(std::string_view s) {
    constexpr size_t kMaxDigits = 800;
    std::string digits;
    long long exp10 = 0;
    bool sticky = false;
    size_t i = 0;
    bool any = false;
    for (; i < s.size() && is_digit(s[i]); ++i, any = true) {
        // Leading zeros are not significant and do not use up the digit limit. `any` is still set,
        // as `continue` runs the loop's increment, so "0" counts as a number.
        if (digits.empty() && s[i] == '0') continue;
        if (digits.size() < kMaxDigits) {
            digits += s[i];
        } else {
            // A dropped integer digit still shifts the magnitude, so the exponent grows by one for
            // it. A dropped fraction digit needs no such step.
            ++exp10;
            sticky |= s[i] != '0';
        }
    }
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && is_digit(s[i]); ++i, any = true) {
            if (digits.empty() && s[i] == '0') {
                // Zeros right after the point only lower the exponent: "0.001" becomes digits "1"
                // with exponent -3.
                --exp10;
            } else if (digits.size() < kMaxDigits) {
                digits += s[i];
                --exp10;
            } else {
                sticky |= s[i] != '0';
            }
        }
    }
    if (!any) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negative = i < s.size() && s[i] == '-';
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        if (i == s.size() || !is_digit(s[i])) return std::nullopt;
        long long e = 0;
        // Clamping at each step keeps e * 10 within range however long the exponent is, and the
        // clamped size is still far beyond what a double holds.
        for (; i < s.size() && is_digit(s[i]); ++i) e = std::min(e * 10 + (s[i] - '0'), 1'000'000'000LL);
        exp10 += negative ? -e : e;
    }
    if (i != s.size()) return std::nullopt;
    if (digits.empty()) return 0.0;
    // Dropped digits that were not all zero put the number just above the kept ones. A trailing 1
    // says so, which keeps an apparent tie from being rounded down; the exponent drops by one to
    // make room.
    if (sticky) {
        digits += '1';
        --exp10;
    }
    // The number lies below 10 to this power and not below a tenth of that. "12.5e3" has digits
    // "125" and exponent 2, so 5. Results far outside a double's range are settled here without a
    // conversion.
    long long magnitude = exp10 + static_cast<long long>(digits.size());
    if (magnitude > 400) return std::numeric_limits<double>::infinity();
    if (magnitude < -400) return 0.0;
    std::string normal = digits + "e" + std::to_string(exp10);
    double v = 0;
    auto [end, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), v);
    // from_chars reports overflow and underflow with the same code and leaves `v` alone, so the
    // magnitude decides between infinity and zero.
    if (ec == std::errc::result_out_of_range)
        return magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    if (ec != std::errc() || end != normal.data() + normal.size()) return std::nullopt;
    return v;
}

// A float as the reference loader constructs one: underscores dropped, lower case, a sign, then
// .inf, .nan, base 60, or whatever Python's float() reads.
Value make_float(const std::string& text) {
    std::string s = strip_underscores(text);
    for (char& c : s) c = lower(c);
    // The sign is taken off here and applied at the end, because decimal_value() accepts none.
    double sign = 1;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        if (s[0] == '-') sign = -1;
        s.erase(0, 1);
    }
    double v = 0;
    auto number = [&](std::string_view part) {
        // Spellings without a dot get here only through an explicit !!float; a plain `inf` or
        // `nan` is a string.
        if (part == "inf" || part == "infinity") return std::numeric_limits<double>::infinity();
        if (part == "nan") return std::numeric_limits<double>::quiet_NaN();
        auto d = decimal_value(part);
        if (!d) throw std::runtime_error("不是浮点数: " + text);
        return *d;
    };
    if (s == ".inf") {
        v = std::numeric_limits<double>::infinity();
    } else if (s == ".nan") {
        v = std::numeric_limits<double>::quiet_NaN();
    } else if (s.find(':') != std::string::npos) {
        size_t start = 0;
        for (;;) {
            size_t colon = s.find(':', start);
            // Each part scales the total so far by 60: "1:30.5" gives 1 * 60 + 30.5 = 90.5.
            v = v * 60 + number(std::string_view(s).substr(start, colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    } else {
        v = number(s);
    }
    Value out;
    out.kind = Kind::floating;
    out.floating = sign * v;
    out.text = text;
    return out;
}

Value make_bool(const std::string& text) {
    Value out;
    out.kind = Kind::boolean;
    std::string low;
    for (char c : text) low += lower(c);
    if (low == "yes" || low == "true" || low == "on")
        out.boolean = true;
    else if (low != "no" && low != "false" && low != "off")
        throw std::runtime_error("不是布尔值: " + text);
    // The source spelling is kept, so to_text() returns "yes" rather than "true".
    out.text = text;
    return out;
}

// Base64 as the reference loader decodes it: characters outside the alphabet are skipped, the
// data must come out in whole bytes.
Value make_binary(const std::string& text) {
    std::string out;
    unsigned bits = 0;
    int count = 0, pads = 0;
    for (unsigned char c : text) {
        // Bytes outside ASCII are an error, unlike ASCII characters outside the alphabet, which
        // are skipped so that line breaks and spaces may split the data.
        if (c >= 0x80) throw std::runtime_error("二进制值不是 ASCII");
        int v = c >= 'A' && c <= 'Z' ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+' ? 62
                : c == '/' ? 63
                : -1;
        if (c == '=') {
            ++pads;
            continue;
        }
        if (v < 0) continue;
        bits = (bits << 6) | static_cast<unsigned>(v);
        // Four characters carry 24 bits, that is three whole bytes, after which the accumulator
        // starts afresh.
        if (++count == 4) {
            out += static_cast<char>((bits >> 16) & 0xFF);
            out += static_cast<char>((bits >> 8) & 0xFF);
            out += static_cast<char>(bits & 0xFF);
            bits = 0;
            count = 0;
        }
    }
    // One leftover character holds only 6 bits, less than a byte. Two need at least two `=` and
    // three need at least one.
    if (count == 1 || (count > 0 && pads < 4 - count))
        throw std::runtime_error("无效的 base64 数据");
    // Two characters hold 12 bits, of which the low 4 are filler: "QQ==" gives 1040, and 1040 >> 4
    // is 65, the letter A. Three hold 18 bits with 2 of filler.
    if (count == 2) out += static_cast<char>((bits >> 4) & 0xFF);
    if (count == 3) {
        out += static_cast<char>((bits >> 10) & 0xFF);
        out += static_cast<char>((bits >> 2) & 0xFF);
    }
    Value v;
    v.kind = Kind::binary;
    v.text = std::move(out);
    return v;
}

// An explicit tag decides the type regardless of quoting or content, and content that does not fit
// it is an error rather than a fallback to string.
Value with_tag(const std::string& tag, const std::string& text) {
    std::string t = tag.rfind(kTagPrefix, 0) == 0 ? tag.substr(kTagPrefix.size()) : "";
    if (t == "str") return Value::of_string(text);
    if (t == "null") return Value();
    if (t == "bool") return make_bool(text);
    if (t == "int") {
        // make_int() does not check its digits, so the form must be checked first. make_float()
        // and make_bool() reject bad text themselves.
        if (!match_int(text)) throw std::runtime_error("不是整数: " + text);
        return make_int(text);
    }
    if (t == "float") return make_float(text);
    if (t == "timestamp") {
        if (auto ts = match_timestamp(text, true)) return make_timestamp(text, *ts);
        throw std::runtime_error("不是时间: " + text);
    }
    if (t == "binary") return make_binary(text);
    // Anything else (local tags, object-creating tags, !!merge outside a key) is refused by safe
    // loading.
    throw std::runtime_error("不支持的标签: " + tag);
}

// What makes two keys the same key, as Value's equality has it, so that a mapping of many
// members is composed in linear time.
std::optional<std::string> key_signature(const Value& v) {
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "x" + string.
    auto tagged = [](char tag, const std::string& rest) {
        std::string out(1, tag);
        out += rest;
        return out;
    };
    // The leading letter keeps kinds apart, so the string "1" and the integer 1 do not collide.
    // Integers use their number, which makes 0x10 and 16 the same key.
    switch (v.kind) {
        case Kind::null: return "n";
        case Kind::boolean: return v.boolean ? "b1" : "b0";
        case Kind::integer:
            return v.integer_overflow ? tagged('I', v.text) : tagged('i', std::to_string(v.integer));
        case Kind::floating: {
            if (std::isnan(v.floating)) return std::nullopt;  // never equal to anything
            double f = v.floating == 0 ? 0.0 : v.floating;  // -0.0 equals 0.0
            // The raw bytes identify the double exactly, with no rounding through text; the zeros
            // were unified above because their bytes differ.
            std::string bytes(sizeof f, '\0');
            std::memcpy(bytes.data(), &f, sizeof f);
            return tagged('f', bytes);
        }
        case Kind::string: return tagged('s', v.text);
        case Kind::date: return tagged('d', v.text);
        case Kind::timestamp: return tagged('t', v.text);
        case Kind::binary: return tagged('x', v.text);
        default: return std::nullopt;
    }
}

// A mapping being built: later values replace earlier ones in place (or are dropped, for merged
// members that the mapping already has).
class MappingBuilder {
public:
    explicit MappingBuilder(Kind kind) { result_.kind = kind; }
    void put(const Value& key, const Value& value, bool keep_existing) {
        auto sig = key_signature(key);
        if (sig) {
            // The size before the append is the position the new entry will get, so a fresh key
            // must go on to the push_back below.
            auto [it, fresh] = index_.try_emplace(*sig, result_.entries.size());
            if (!fresh) {
                // Only the value is replaced; the entry keeps its first position and the first
                // spelling of its key.
                if (!keep_existing) result_.entries[it->second].value = value;
                return;
            }
        }
        result_.entries.push_back(Member{key, value});
    }
    // Moves the result out, so the builder must not be used afterwards.
    Value take() { return std::move(result_); }

private:
    Value result_;
    std::unordered_map<std::string, size_t> index_;
};

// Composes values from libyaml's events.
class Composer {
public:
    // libyaml keeps a pointer to the text instead of copying it, so the string must outlive the
    // composer.
    explicit Composer(const std::string& text) {
        if (!yaml_parser_initialize(&parser_)) throw std::runtime_error("无法初始化 YAML 解析器");
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
    ~Composer() { yaml_parser_delete(&parser_); }
    Composer(const Composer&) = delete;
    Composer& operator=(const Composer&) = delete;

    // Usable once per composer, since it consumes the event stream. It walks stream start,
    // document start, root node, document end and stream end, and a second document is refused
    // rather than ignored.
    Value document() {
        expect(YAML_STREAM_START_EVENT);
        Event e = next();
        if (e.type() == YAML_STREAM_END_EVENT) return Value();  // an empty stream
        if (e.type() != YAML_DOCUMENT_START_EVENT) throw std::runtime_error("YAML 结构错误");
        Value root = node(next(), 0);
        expect(YAML_DOCUMENT_END_EVENT);
        if (next().type() != YAML_STREAM_END_EVENT)
            throw std::runtime_error("YAML 文件包含多个文档");
        return root;
    }

private:
    // Owns one libyaml event, whose strings are freed with it. Moving leaves a zeroed event
    // behind, so the buffers are released once.
    class Event {
    public:
        yaml_event_t e{};
        Event() = default;
        Event(Event&& o) noexcept : e(o.e) { o.e = yaml_event_t{}; }
        Event& operator=(Event&& o) noexcept {
            if (this != &o) {
                yaml_event_delete(&e);
                e = o.e;
                o.e = yaml_event_t{};
            }
            return *this;
        }
        Event(const Event&) = delete;
        ~Event() { yaml_event_delete(&e); }
        yaml_event_type_t type() const { return e.type; }
    };

    Event next() {
        Event ev;
        if (!yaml_parser_parse(&parser_, &ev.e)) {
            std::string problem = parser_.problem ? parser_.problem : "语法错误";
            // libyaml counts lines from zero, hence the + 1.
            throw std::runtime_error("YAML 错误 (第 " + std::to_string(parser_.problem_mark.line + 1) +
                                     " 行): " + problem);
        }
        return ev;
    }

    void expect(yaml_event_type_t type) {
        if (next().type() != type) throw std::runtime_error("YAML 结构错误");
    }

    // An absent tag or anchor is a null pointer in libyaml and becomes an empty string, which
    // resolved_by_content() reads as "no tag".
    static std::string str(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

    // A document is refused beyond these: the composer recurses once per level, and an alias
    // copies what it names, so a small file could otherwise exhaust the stack or the memory.
    static constexpr int kMaxDepth = 256;
    static constexpr size_t kMaxNodes = 100000;

    struct Anchored {
        Value value;
        size_t nodes = 0;
    };

    // Called before the nodes are built or copied, so an alias to a large value is refused before
    // the copy is made.
    void count(size_t nodes) {
        nodes_ += nodes;
        if (nodes_ > kMaxNodes) throw std::runtime_error("YAML 文档过大");
    }

    // Runs once the node is complete, so an alias inside its own anchor is reported as undefined
    // and no value can contain itself. The recorded size includes the node and what its aliases
    // expanded to.
    void remember(const yaml_char_t* anchor, const Value& v, size_t first_node) {
        if (anchor) anchors_[str(anchor)] = Anchored{v, nodes_ - first_node};
    }

    // A tag that leaves the node to the resolver: none, or the non-specific "!" (which the
    // reference loader resolves like a plain scalar, quoted or not).
    static bool resolved_by_content(const std::string& tag) { return tag.empty() || tag == "!"; }

    static bool is_merge_key(const Event& k) {
        if (k.type() != YAML_SCALAR_EVENT) return false;
        const auto& s = k.e.data.scalar;
        std::string tag = str(s.tag);
        if (tag == kTagPrefix + "merge") return true;
        // A quoted "<<" is an ordinary string key unless it carries the "!" tag, which hands it
        // back to the resolver.
        bool plain = s.style == YAML_PLAIN_SCALAR_STYLE || tag == "!";
        return plain && resolved_by_content(tag) &&
               std::string_view(reinterpret_cast<const char*>(s.value), s.length) == "<<";
    }

    Value scalar(const yaml_event_t& e) {
        const auto& s = e.data.scalar;
        // Built with the length libyaml gives, because a double-quoted scalar may contain a NUL
        // character.
        std::string text(reinterpret_cast<const char*>(s.value), s.length);
        std::string tag = str(s.tag);
        if (tag == "!") return resolve_plain_scalar(text);
        if (!tag.empty()) return with_tag(tag, text);
        if (s.style == YAML_PLAIN_SCALAR_STYLE) return resolve_plain_scalar(text);
        return Value::of_string(text);
    }

    Value node(Event ev, int depth) {
        if (depth > kMaxDepth) throw std::runtime_error("YAML 嵌套过深");
        const size_t first_node = nodes_;
        count(1);
        switch (ev.type()) {
            case YAML_ALIAS_EVENT: {
                auto it = anchors_.find(str(ev.e.data.alias.anchor));
                if (it == anchors_.end())
                    throw std::runtime_error("未定义的别名: " + str(ev.e.data.alias.anchor));
                // The alias has counted 1 for itself and now adds the size of its target: naming
                // an anchored list of three scalars costs 1 + 4 = 5.
                count(it->second.nodes);
                return it->second.value;
            }
            case YAML_SCALAR_EVENT: {
                Value v = scalar(ev.e);
                remember(ev.e.data.scalar.anchor, v, first_node);
                return v;
            }
            case YAML_SEQUENCE_START_EVENT: {
                std::string tag = str(ev.e.data.sequence_start.tag);
                bool pairs = tag == kTagPrefix + "omap" || tag == kTagPrefix + "pairs";
                if (!resolved_by_content(tag) && tag != kTagPrefix + "seq" && !pairs)
                    throw std::runtime_error("不支持的标签: " + tag);
                Value v;
                v.kind = Kind::sequence;
                for (Event item = next(); item.type() != YAML_SEQUENCE_END_EVENT; item = next())
                    v.items.push_back(node(std::move(item), depth + 1));
                if (pairs) v = as_pairs(std::move(v));
                remember(ev.e.data.sequence_start.anchor, v, first_node);
                return v;
            }
            case YAML_MAPPING_START_EVENT: {
                std::string tag = str(ev.e.data.mapping_start.tag);
                bool set = tag == kTagPrefix + "set";
                if (!resolved_by_content(tag) && tag != kTagPrefix + "map" && !set)
                    throw std::runtime_error("不支持的标签: " + tag);
                Value v = mapping(depth + 1, set ? Kind::set : Kind::mapping);
                remember(ev.e.data.mapping_start.anchor, v, first_node);
                return v;
            }
            default: throw std::runtime_error("YAML 结构错误");
        }
    }

    // !!omap and !!pairs: a sequence of one-member mappings, given as a list of (key, value).
    static Value as_pairs(Value seq) {
        for (Value& item : seq.items) {
            if (item.kind != Kind::mapping || item.entries.size() != 1)
                throw std::runtime_error("有序映射的每一项必须是单个键值对");
            Value pair;
            pair.kind = Kind::sequence;
            // Each one-member mapping becomes a two-item sequence, so the order and any repeated
            // keys of the list are preserved.
            pair.items = {std::move(item.entries[0].key), std::move(item.entries[0].value)};
            item = std::move(pair);
        }
        return seq;
    }

    // Merge keys (<<) as YAML 1.1 has them: merged entries come first, the mapping's own
    // entries override them, and of several merged mappings the earlier ones win.
    Value mapping(int depth, Kind kind) {
        std::vector<Member> own;
        std::vector<Value> merged;
        for (Event k = next(); k.type() != YAML_MAPPING_END_EVENT; k = next()) {
            bool merge_key = is_merge_key(k);
            // The merge key is not composed as a value, since resolve_plain_scalar() throws on
            // "<<"; an empty Value stands in for it.
            Value key = merge_key ? Value() : node(std::move(k), depth);
            Value value = node(next(), depth);
            if (merge_key) {
                if (value.kind == Kind::mapping) {
                    merged.push_back(std::move(value));
                } else if (value.kind == Kind::sequence) {
                    for (auto& m : value.items) {
                        if (m.kind != Kind::mapping)
                            throw std::runtime_error("合并键只能合并映射");
                        merged.push_back(std::move(m));
                    }
                } else {
                    throw std::runtime_error("合并键只能合并映射");
                }
                continue;
            }
            // Collections are refused as keys, so of the keys that reach MappingBuilder only NaN
            // lacks a signature.
            if (key.kind == Kind::mapping || key.kind == Kind::sequence || key.kind == Kind::set)
                throw std::runtime_error("不可用作键的值");
            own.push_back(Member{std::move(key), std::move(value)});
        }
        // Merged members go in first and do not displace each other, then own members overwrite.
        // Merging {a: 1, b: 2} into {b: 3, c: 4} gives a: 1, b: 3, c: 4, in that order.
        MappingBuilder result(kind);
        for (const auto& m : merged)
            for (const auto& [k, v] : m.entries) result.put(k, v, true);
        for (const auto& [k, v] : own) result.put(k, v, false);
        return result.take();
    }

    yaml_parser_t parser_{};
    std::map<std::string, Anchored> anchors_;
    size_t nodes_ = 0;
};

}  // namespace

// Types a scalar by its content alone. What no rule claims is a string, but text that has a typed
// form and an invalid value throws.
Value resolve_plain_scalar(const std::string& text) {
    // In the reference resolver's order: bool, float, int, merge, null, timestamp, value.
    if (match_bool(text)) return make_bool(text);
    if (match_float(text)) return make_float(text);
    if (match_int(text)) return make_int(text);
    // "<<" outside a key is a merge value and "=" the value type: safe loading constructs neither.
    if (text == "<<" || text == "=") throw std::runtime_error("无法构造的值: " + text);
    if (match_null(text)) {
        Value v;
        // The spelling is kept, so to_text() of a plain `~` returns "~".
        v.text = text;
        return v;
    }
    if (auto ts = match_timestamp(text, false)) return make_timestamp(text, *ts);
    return Value::of_string(text);
}

Value parse_yaml(const std::string& text) {
    // A byte-order mark at the start is not part of the document.
    std::string body = text.rfind("\xEF\xBB\xBF", 0) == 0 ? text.substr(3) : text;
    // `body` is declared before the composer and so outlives it, as the parser reads from it until
    // the document is finished.
    Composer composer(body);
    return composer.document();
}

}  // namespace launcher
