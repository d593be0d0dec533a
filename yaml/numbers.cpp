#include <climits>
#include <limits>
#include <optional>
#include <stdexcept>

#include "platform/decimal.hpp"
#include "yaml/scalars.hpp"

namespace yaml {

using Kind = Value::Kind;
using namespace scan;

namespace {

// a * 60 + b, or false when that leaves 64 bits (checked portably: an MSVC build must stay
// possible).
bool times_60_plus(long long& a, long long b) {
    if (a > LLONG_MAX / 60 || a < LLONG_MIN / 60) return false;
    a *= 60;
    if ((b > 0 && a > LLONG_MAX - b) || (b < 0 && a < LLONG_MIN - b)) return false;
    a += b;
    return true;
}

size_t skip_sign(std::string_view s) { return !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0; }

// ":" [0-5]?[0-9], repeated at least once up to `end`: the base-60 tail of a number.
bool sexagesimal_tail(std::string_view s, size_t i, size_t end) {
    if (i >= end) return false;
    for (size_t j; i < end; i = j) {
        j = skip(s.substr(0, end), i + 1, is_digit);
        if (s[i] != ':' || j == i + 1 || j > i + 3 || (j == i + 3 && s[i + 1] > '5')) return false;
    }
    return true;
}

bool match_exponent(std::string_view s, size_t i) {
    if (i == s.size()) return true;
    return (s[i] == 'e' || s[i] == 'E') && i + 2 < s.size() &&
           (s[i + 1] == '-' || s[i + 1] == '+') && skip(s, i + 2, is_digit) == s.size();
}

// The text of an explicit !!int or !!float as this reader takes it: ASCII, without white space.
// Python's int() and float() would also take white space around it and decimal digits beyond
// ASCII; no configuration is written so, and such a text is refused with this reason.
std::string_view ascii_numeral(std::string_view s, const std::string& what) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80 || c == ' ' || (c >= '\t' && c <= '\r'))
            throw std::runtime_error("数字只能用 ASCII 写成，前后不能有空白: " + what);
    return s;
}

// A whole number's sign and magnitude; past what 64 bits hold, only that it overflowed.
struct Whole {
    bool negative = false, overflow = false;
    unsigned long long value = 0;
    static constexpr unsigned long long kLimit = static_cast<unsigned long long>(LLONG_MAX) + 1;
    void push(unsigned base, unsigned digit) {
        overflow = overflow || value > (kLimit - digit) / base;
        if (!overflow) value = value * base + digit;
    }
};

// Python's int(text, base) on ASCII: a sign, its base's prefix again, digits.
Whole python_int(std::string_view text, unsigned base, const std::string& what) {
    std::string_view s = ascii_numeral(text, what);
    Whole w;
    w.negative = !s.empty() && s[0] == '-';
    s.remove_prefix(skip_sign(s));
    char prefix = base == 16 ? 'x' : base == 8 ? 'o' : base == 2 ? 'b' : 0;
    if (prefix && s.size() >= 2 && s[0] == '0' && lower(s[1]) == prefix) s.remove_prefix(2);
    if (s.empty()) throw std::runtime_error("不是整数: " + what);
    for (char c : s) {
        unsigned d = is_digit(c) ? static_cast<unsigned>(c - '0')
                     : lower(c) >= 'a' && lower(c) <= 'z'
                         ? static_cast<unsigned>(lower(c) - 'a' + 10)
                         : 99;
        if (d >= base) throw std::runtime_error("不是整数: " + what);
        w.push(base, d);
    }
    return w;
}

// A decimal number without a sign as the nearest double, with overflow to infinity and
// underflow to zero as Python's float() gives them. Linear in the text: past 800 significant
// digits only whether a further digit is not zero matters to the rounding.
std::optional<double> decimal_value(std::string_view s) {
    std::string digits;
    long long exp10 = 0;
    bool sticky = false, any = false, point = false;
    size_t i = 0;
    for (; i < s.size() && (is_digit(s[i]) || (s[i] == '.' && !point)); ++i) {
        if (s[i] == '.') {
            point = true;
        } else if (any = true; !digits.empty() || s[i] != '0') {
            if (digits.size() < 800) {
                digits += s[i];
                exp10 -= point;
            } else {
                exp10 += !point;
                sticky |= s[i] != '0';
            }
        } else {
            exp10 -= point;
        }
    }
    if (!any) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        bool negative = ++i < s.size() && s[i] == '-';
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        if (i == s.size()) return std::nullopt;
        long long e = 0;
        for (; i < s.size() && is_digit(s[i]); ++i)
            e = std::min(e * 10 + (s[i] - '0'), 1'000'000'000LL);
        exp10 += negative ? -e : e;
    }
    if (i != s.size()) return std::nullopt;
    if (digits.empty()) return 0.0;
    if (sticky) digits += '1', --exp10;
    long long magnitude = exp10 + static_cast<long long>(digits.size());
    double v = 0;
    if (magnitude > 400 ||
        (magnitude >= -400 && platform::parse_double(digits + "e" + std::to_string(exp10), v) ==
                                  platform::Decimal::out_of_range))
        return magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return magnitude < -400 ? 0.0 : v;
}

// Python's float(text) on ASCII, `text` in lower case.
double python_float(std::string_view text, const std::string& what) {
    std::string_view s = ascii_numeral(text, what);
    double sign = !s.empty() && s[0] == '-' ? -1 : 1;
    s.remove_prefix(skip_sign(s));
    if (s == "inf" || s == "infinity") return sign * std::numeric_limits<double>::infinity();
    if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
    auto d = decimal_value(s);
    if (!d) throw std::runtime_error("不是浮点数: " + what);
    return sign * *d;
}

// Underscores dropped, then the sign split off.
std::pair<bool, std::string> signed_digits(const std::string& text) {
    std::string s;
    for (char c : text)
        if (c != '_') s += c;
    bool negative = !s.empty() && s[0] == '-';
    return {negative, s.substr(skip_sign(s))};
}

}  // namespace

bool match_int(std::string_view s) {
    std::string_view b = s.substr(skip_sign(s));
    auto all = [&](size_t from, auto ok) {
        return from < b.size() && skip(b, from, ok) == b.size();
    };
    auto dec = [](char c) { return is_digit(c) || c == '_'; };
    if (b.size() >= 2 && b[0] == '0' && b[1] == 'b')
        return all(2, [](char c) { return c == '0' || c == '1' || c == '_'; });
    if (b.size() >= 2 && b[0] == '0' && b[1] == 'x')
        return all(2, [](char c) { return is_hex(c) || c == '_'; });
    if (b == "0") return true;
    if (!b.empty() && b[0] == '0')
        return all(1, [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
    if (b.empty() || b[0] < '1' || b[0] > '9') return false;
    size_t head = skip(b, 1, dec);
    return head == b.size() || sexagesimal_tail(b, head, b.size());
}

bool match_float(std::string_view s) {
    auto dec = [](char c) { return is_digit(c) || c == '_'; };
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    if (s.size() > 1 && s[0] == '.' && is_digit(s[1]))  // no sign before this form
        return match_exponent(s, skip(s, 1, dec));
    std::string_view b = s.substr(skip_sign(s));
    if (b == ".inf" || b == ".Inf" || b == ".INF") return true;
    if (b.empty() || !is_digit(b[0])) return false;
    size_t head = skip(b, 1, dec);
    if (head < b.size() && b[head] == '.') return match_exponent(b, skip(b, head + 1, dec));
    // Base 60: digits, ":" parts, then a fraction.
    size_t dot = b.find('.', head);
    return dot != std::string_view::npos && sexagesimal_tail(b, head, dot) &&
           skip(b, dot + 1, dec) == b.size();
}

// A whole number as the reference loader constructs one, whether the resolver matched it or an
// explicit !!int holds it: underscores dropped, a sign, then by its first characters binary, hex,
// octal, base 60 or decimal, each part read as Python's int() reads ASCII.
Value make_int(const std::string& text) {
    auto [negative, s] = signed_digits(text);
    Whole w;
    if (s.rfind("0b", 0) == 0 || s.rfind("0x", 0) == 0) {
        w = python_int(std::string_view(s).substr(2), s[1] == 'b' ? 2 : 16, text);
    } else if (s != "0" && !s.empty() && s[0] == '0') {
        w = python_int(s, 8, text);
    } else if (s.find(':') != std::string::npos) {
        // Base 60: "1:30" is 90; each part may have a sign of its own.
        long long total = 0;
        for (size_t start = 0, colon = 0; colon != std::string::npos; start = colon + 1) {
            colon = s.find(':', start);
            Whole part = python_int(std::string_view(s).substr(start, colon - start), 10, text);
            w.overflow = w.overflow || part.overflow || part.value > LLONG_MAX;
            long long v = w.overflow ? 0 : static_cast<long long>(part.value);
            w.overflow = w.overflow || !times_60_plus(total, part.negative ? -v : v);
        }
        w.negative = total < 0;
        if (!w.overflow)
            w.value = total < 0 ? 0 - static_cast<unsigned long long>(total)
                                : static_cast<unsigned long long>(total);
    } else if (s != "0") {
        w = python_int(s, 10, text);
    }
    negative = negative != w.negative;
    w.overflow = w.overflow || w.value > (negative ? Whole::kLimit : Whole::kLimit - 1);
    Value out;
    out.kind = Kind::integer;
    out.integer_overflow = w.overflow;
    if (!w.overflow)
        out.integer =
            negative ? static_cast<long long>(0 - w.value) : static_cast<long long>(w.value);
    out.text = text;
    return out;
}

// A float as the reference loader constructs one: underscores dropped, lower case, a sign, then
// .inf, .nan, base 60, or whatever Python's float() reads.
Value make_float(const std::string& text) {
    auto [negative, s] = signed_digits(text);
    for (char& c : s) c = lower(c);
    double v = 0;
    if (s == ".inf") {
        v = std::numeric_limits<double>::infinity();
    } else if (s == ".nan") {
        v = std::numeric_limits<double>::quiet_NaN();
    } else {
        for (size_t start = 0, colon = 0; colon != std::string::npos; start = colon + 1) {
            colon = s.find(':', start);
            v = v * 60 + python_float(std::string_view(s).substr(start, colon - start), text);
        }
    }
    Value out;
    out.kind = Kind::floating;
    out.floating = negative ? -v : v;
    out.text = text;
    return out;
}

}  // namespace yaml
