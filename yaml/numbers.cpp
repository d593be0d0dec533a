#include "yaml/numbers.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "platform/decimal.hpp"
#include "yaml/scan.hpp"

namespace yaml {

using Kind = Value::Kind;
using namespace scan;

namespace {

size_t skip_sign(std::string_view s) { return !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0; }

// ":" [0-5]?[0-9], repeated at least once up to `end`: the base-60 tail of a number.
bool sexagesimal_tail(std::string_view s, size_t i, size_t end) {
    if (i >= end) return false;
    while (i < end) {
        if (s[i] != ':') return false;
        size_t j = skip(s.substr(0, end), i + 1, is_digit);
        size_t n = j - i - 1;
        if (n == 0 || n > 2 || (n == 2 && s[i + 1] > '5')) return false;
        i = j;
    }
    return true;
}

bool match_exponent(std::string_view s, size_t i) {
    if (i == s.size()) return true;
    if ((s[i] != 'e' && s[i] != 'E') || i + 2 > s.size() || (s[i + 1] != '-' && s[i + 1] != '+'))
        return false;
    return i + 2 < s.size() && skip(s, i + 2, is_digit) == s.size();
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
    unsigned long long value = 0;
    bool overflow = false;
    static constexpr unsigned long long kLimit = static_cast<unsigned long long>(LLONG_MAX) + 1;
    void push(unsigned base, unsigned digit) {
        if (overflow) return;
        if (value > (kLimit - digit) / base) {
            overflow = true;
            return;
        }
        value = value * base + digit;
    }
};

unsigned digit_value(char c) {
    return is_digit(c) ? static_cast<unsigned>(c - '0')
                       : static_cast<unsigned>(lower(c) - 'a' + 10);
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
        if (digits.empty() && s[i] == '0') continue;
        if (digits.size() < kMaxDigits) {
            digits += s[i];
        } else {
            ++exp10;
            sticky |= s[i] != '0';
        }
    }
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && is_digit(s[i]); ++i, any = true) {
            if (digits.empty() && s[i] == '0') {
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
        for (; i < s.size() && is_digit(s[i]); ++i)
            e = std::min(e * 10 + (s[i] - '0'), 1'000'000'000LL);
        exp10 += negative ? -e : e;
    }
    if (i != s.size()) return std::nullopt;
    if (digits.empty()) return 0.0;
    if (sticky) {
        digits += '1';
        --exp10;
    }
    long long magnitude = exp10 + static_cast<long long>(digits.size());
    if (magnitude > 400) return std::numeric_limits<double>::infinity();
    if (magnitude < -400) return 0.0;
    std::string normal = digits + "e" + std::to_string(exp10);
    double v = 0;
    switch (platform::parse_double(normal, v)) {
        case platform::Decimal::out_of_range:
            return magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        case platform::Decimal::invalid:
            return std::nullopt;
        case platform::Decimal::ok:
            break;
    }
    return v;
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

// A whole number with its sign, as Python's int(text, base) reads it.
struct Whole {
    bool negative = false;
    Magnitude m;
};

Whole python_int(std::string_view text, unsigned base, const std::string& what) {
    auto bad = [&] { return std::runtime_error("不是整数: " + what); };
    std::string_view s = ascii_numeral(text, what);
    Whole w;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        w.negative = s[0] == '-';
        s.remove_prefix(1);
    }
    char prefix = base == 16 ? 'x' : base == 8 ? 'o' : base == 2 ? 'b' : 0;
    if (prefix && s.size() >= 2 && s[0] == '0' && lower(s[1]) == prefix) s.remove_prefix(2);
    if (s.empty()) throw bad();
    for (char c : s) {
        bool alnum = is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'z');
        if (!alnum || digit_value(c) >= base) throw bad();
        w.m.push(base, digit_value(c));
    }
    return w;
}

// A float with its sign, as Python's float(text) reads it; `text` is in lower case.
double python_float(std::string_view text, const std::string& what) {
    std::string_view s = ascii_numeral(text, what);
    double sign = 1;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        if (s[0] == '-') sign = -1;
        s.remove_prefix(1);
    }
    if (s == "inf" || s == "infinity") return sign * std::numeric_limits<double>::infinity();
    if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
    auto d = decimal_value(s);
    if (!d) throw std::runtime_error("不是浮点数: " + what);
    return sign * *d;
}

}  // namespace

bool match_int(std::string_view s) {
    size_t i = skip_sign(s);
    std::string_view b = s.substr(i);
    auto all = [&](size_t from, auto ok) {
        return from < b.size() && skip(b, from, ok) == b.size();
    };
    auto bin = [](char c) { return c == '0' || c == '1' || c == '_'; };
    auto oct = [](char c) { return (c >= '0' && c <= '7') || c == '_'; };
    auto dec = [](char c) { return is_digit(c) || c == '_'; };
    auto hex = [](char c) { return is_hex(c) || c == '_'; };
    if (b.size() >= 2 && b[0] == '0' && b[1] == 'b') return all(2, bin);
    if (b.size() >= 2 && b[0] == '0' && b[1] == 'x') return all(2, hex);
    if (b == "0") return true;
    if (!b.empty() && b[0] == '0') return all(1, oct);
    if (b.empty() || b[0] < '1' || b[0] > '9') return false;
    size_t head = skip(b, 1, dec);
    return head == b.size() || sexagesimal_tail(b, head, b.size());
}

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
    if (dot == std::string_view::npos || !sexagesimal_tail(b, head, dot)) return false;
    return skip(b, dot + 1, dec) == b.size();
}

// A whole number as the reference loader constructs one, whether the resolver matched it or an
// explicit !!int holds it: underscores dropped, a sign, then by its first characters binary, hex,
// octal, base 60 or decimal, each part read as Python's int() reads ASCII (a sign of its own,
// its base's prefix again).
Value make_int(const std::string& text) {
    std::string s = strip_underscores(text);
    auto bad = [&] { return std::runtime_error("不是整数: " + text); };
    if (s.empty()) throw bad();
    bool negative = s[0] == '-';
    if (s[0] == '-' || s[0] == '+') s.erase(0, 1);
    Whole w;
    if (s == "0") {
    } else if (s.rfind("0b", 0) == 0) {
        w = python_int(std::string_view(s).substr(2), 2, text);
    } else if (s.rfind("0x", 0) == 0) {
        w = python_int(std::string_view(s).substr(2), 16, text);
    } else if (!s.empty() && s[0] == '0') {
        w = python_int(s, 8, text);
    } else if (s.find(':') != std::string::npos) {
        // Base 60: "1:30" is 90; each part may have a sign of its own.
        long long total = 0;
        bool overflow = false;
        size_t start = 0;
        for (;;) {
            size_t colon = s.find(':', start);
            Whole part = python_int(std::string_view(s).substr(start, colon - start), 10, text);
            long long v = 0;
            overflow |=
                part.m.overflow || part.m.value > static_cast<unsigned long long>(LLONG_MAX);
            if (!overflow)
                v = part.negative ? -static_cast<long long>(part.m.value)
                                  : static_cast<long long>(part.m.value);
            overflow = overflow || __builtin_mul_overflow(total, 60, &total) ||
                       __builtin_add_overflow(total, v, &total);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        w.negative = total < 0;
        w.m.overflow = overflow;
        if (!overflow)
            w.m.value = total < 0 ? 0 - static_cast<unsigned long long>(total)
                                  : static_cast<unsigned long long>(total);
    } else if (s.empty()) {
        throw bad();
    } else {
        w = python_int(s, 10, text);
    }
    if (w.negative) negative = !negative;
    Magnitude m = w.m;
    if (!negative && m.value > static_cast<unsigned long long>(LLONG_MAX)) m.overflow = true;
    if (negative && m.value > Magnitude::kLimit) m.overflow = true;
    Value out;
    out.kind = Kind::integer;
    out.integer_overflow = m.overflow;
    if (!m.overflow)
        out.integer =
            negative ? (m.value == Magnitude::kLimit ? LLONG_MIN : -static_cast<long long>(m.value))
                     : static_cast<long long>(m.value);
    out.text = text;
    return out;
}

// A float as the reference loader constructs one: underscores dropped, lower case, a sign, then
// .inf, .nan, base 60, or whatever Python's float() reads.
Value make_float(const std::string& text) {
    std::string s = strip_underscores(text);
    for (char& c : s) c = lower(c);
    double sign = 1;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        if (s[0] == '-') sign = -1;
        s.erase(0, 1);
    }
    double v = 0;
    auto number = [&](std::string_view part) { return python_float(part, text); };
    if (s == ".inf") {
        v = std::numeric_limits<double>::infinity();
    } else if (s == ".nan") {
        v = std::numeric_limits<double>::quiet_NaN();
    } else if (s.find(':') != std::string::npos) {
        size_t start = 0;
        for (;;) {
            size_t colon = s.find(':', start);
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

}  // namespace yaml
