#include <climits>
#include <limits>
#include <stdexcept>

#include "platform/decimal.hpp"
#include "yaml/scalars.hpp"

namespace yaml {

using Kind = Value::Kind;
using namespace scan;

namespace {

size_t skip_sign(std::string_view s) { return !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0; }

// A digit's value in the bases up to 16, or 16 for any other character.
unsigned digit(char c) {
    const char l = ascii_lower(c);
    return is_digit(c) ? unsigned(c - '0') : l >= 'a' && l <= 'f' ? unsigned(l - 'a' + 10) : 16;
}

// Whether s[from..] is one or more digits of `base`, with underscores.
bool digits_in(std::string_view s, size_t from, unsigned base) {
    return from < s.size() &&
           skip(s, from, [base](char c) { return c == '_' || digit(c) < base; }) == s.size();
}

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

// Python's int() and float() would also take white space around a number and digits beyond
// ASCII, and int() a sign or prefix again and signed base-60 parts. No configuration is written
// so, and such a text under an explicit !!int or !!float is refused with this reason.
[[noreturn]] void refuse_numeral(const std::string& what) {
    throw std::runtime_error("数字只能用 ASCII 按 YAML 或 Python 的写法写成，前后不能有空白: " +
                             what);
}

std::string_view ascii_numeral(std::string_view s, const std::string& what) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80 || c == ' ' || (c >= '\t' && c <= '\r'))
            refuse_numeral(what);
    return s;
}

// A whole number's magnitude; past what 64 bits hold, only that it overflowed.
struct Whole {
    bool overflow = false;
    unsigned long long value = 0;
    static constexpr unsigned long long kLimit = static_cast<unsigned long long>(LLONG_MAX) + 1;
    void push(unsigned base, unsigned digit) {
        overflow = overflow || value > (kLimit - digit) / base;
        if (!overflow) value = value * base + digit;
    }
};

// Python's float(text) on ASCII, `text` in lower case.
double python_float(std::string_view text, const std::string& what) {
    std::string_view s = ascii_numeral(text, what);
    double sign = !s.empty() && s[0] == '-' ? -1 : 1;
    s.remove_prefix(skip_sign(s));
    if (s == "inf" || s == "infinity") return sign * std::numeric_limits<double>::infinity();
    if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
    double v = 0;
    if (s.empty() || s[0] == '-' || platform::parse_double(s, v) == platform::Decimal::invalid)
        throw std::runtime_error("不是浮点数: " + what);
    return sign * v;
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
    auto dec = [](char c) { return is_digit(c) || c == '_'; };
    if (b.size() >= 2 && b[0] == '0' && (b[1] == 'b' || b[1] == 'x'))
        return digits_in(b, 2, b[1] == 'b' ? 2 : 16);
    if (b == "0") return true;
    if (!b.empty() && b[0] == '0') return digits_in(b, 1, 8);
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

// A whole number in a YAML 1.1 form or Python's 0o17, as the reference builds it: underscores
// dropped, a sign, then binary, hex, octal, base 60 or decimal.
Value make_int(const std::string& text) {
    std::string_view b = std::string_view(text).substr(skip_sign(text));
    if (!match_int(text) &&
        (b.size() < 2 || b[0] != '0' || ascii_lower(b[1]) != 'o' || !digits_in(b, 2, 8)))
        refuse_numeral(text);
    auto [negative, s] = signed_digits(text);
    Whole w;
    if (s.size() > 1 && s[0] == '0') {
        const bool prefixed = s[1] == 'b' || s[1] == 'x' || ascii_lower(s[1]) == 'o';
        const unsigned base = s[1] == 'b' ? 2 : s[1] == 'x' ? 16 : 8;
        if (prefixed && s.size() == 2) throw std::runtime_error("不是整数: " + text);
        for (char c : std::string_view(s).substr(prefixed ? 2 : 1)) w.push(base, digit(c));
    } else {
        // Base 60: "1:30" is 90; the parts after the first are below 60.
        size_t colon = s.find(':');
        for (char c : std::string_view(s).substr(0, colon))
            w.push(10, static_cast<unsigned>(c - '0'));
        for (size_t at = colon; at != std::string::npos; at = colon) {
            colon = s.find(':', at + 1);
            w.push(60, static_cast<unsigned>(std::stoul(s.substr(at + 1, colon - at - 1))));
        }
    }
    w.overflow = w.overflow || w.value > (negative ? Whole::kLimit : Whole::kLimit - 1);
    Value out(Kind::integer, text);
    out.integer_overflow = w.overflow;
    if (!w.overflow)
        out.integer =
            negative ? static_cast<long long>(0 - w.value) : static_cast<long long>(w.value);
    return out;
}

// A float as the reference loader constructs one: underscores dropped, lower case, a sign, then
// .inf, .nan, base 60, or whatever Python's float() reads.
Value make_float(const std::string& text) {
    auto [negative, s] = signed_digits(text);
    for (char& c : s) c = ascii_lower(c);
    if (s == ".inf" || s == ".nan") s.erase(0, 1);  // the values of Python's "inf" and "nan"
    double v = 0;
    for (size_t start = 0, colon = 0; colon != std::string::npos; start = colon + 1) {
        colon = s.find(':', start);
        v = v * 60 + python_float(std::string_view(s).substr(start, colon - start), text);
    }
    Value out(Kind::floating, text);
    out.floating = negative ? -v : v;
    return out;
}

}  // namespace yaml
