// The typing is written as small scanners rather than regular expressions: std::regex recurses
// once per character, so one long scalar would overflow the stack of the thread that reads the
// configuration.
#include "yaml/scalars.hpp"

#include <optional>
#include <stdexcept>
#include <string_view>

#include "yaml/yaml.hpp"

namespace yaml {

using Kind = Value::Kind;
using namespace scan;

namespace {

bool match_bool(std::string_view s) {
    for (const char* w : {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false",
                          "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"})
        if (s == w) return true;
    return false;
}

bool match_null(std::string_view s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool valid_date(int y, int m, int d) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

// The timestamp forms of YAML 1.1, or nothing when the text is none; refused when it names no
// date or time. The resolver wants two-digit month and day in a bare date; the constructor (an
// explicit !!timestamp) also takes one digit.
std::optional<Value> timestamp(const std::string& s, bool short_date) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, tz_hour = 0, tz_minute = 0;
    size_t i = 0;
    auto num = [&](size_t least, size_t most, int& out) {
        size_t j = i;
        for (out = 0; j < s.size() && j - i < most && is_digit(s[j]); ++j)
            out = out * 10 + s[j] - '0';
        return j - i >= least && (i = j, true);
    };
    auto is = [&](char c) { return i < s.size() && s[i] == c && (++i, true); };
    auto blanks = [&] {
        size_t j = i;
        i = skip(s, i, [](char c) { return c == ' ' || c == '\t'; });
        return i > j;
    };
    if (!num(4, 4, year) || !is('-')) return std::nullopt;
    const size_t month_at = i;
    if (!num(1, 2, month) || !is('-')) return std::nullopt;
    const size_t day_at = i;
    if (!num(1, 2, day)) return std::nullopt;
    Value out(Kind::date, s);
    if (i == s.size() && !short_date && (day_at - month_at != 3 || i - day_at != 2))
        return std::nullopt;
    if (i < s.size()) {
        if (!is('T') && !is('t') && !blanks()) return std::nullopt;
        out.kind = Kind::timestamp;
        if (!num(1, 2, hour) || !is(':') || !num(2, 2, minute) || !is(':') || !num(2, 2, second))
            return std::nullopt;
        if (is('.')) i = skip(s, i, is_digit);
        if (i < s.size() && (blanks(), !is('Z')) &&
            ((!is('-') && !is('+')) || !num(1, 2, tz_hour) || (is(':') && !num(2, 2, tz_minute))))
            return std::nullopt;
        if (i != s.size()) return std::nullopt;
    }
    if (!valid_date(year, month, day)) throw std::runtime_error("无效的日期: " + s);
    // A zone offset must stay under a day, as the reference loader's time zones require.
    if (hour > 23 || minute > 59 || second > 59 || tz_hour * 60 + tz_minute >= 24 * 60)
        throw std::runtime_error("无效的时间: " + s);
    return out;
}

Value make_bool(const std::string& text) {
    std::string low;
    for (char c : text) low += ascii_lower(c);
    Value out(Kind::boolean, text);
    out.boolean = low == "yes" || low == "true" || low == "on";
    if (!out.boolean && low != "no" && low != "false" && low != "off")
        throw std::runtime_error("不是布尔值: " + text);
    return out;
}

// Base64 with white space between its characters, decoded as Python decodes it. Python would
// also skip any other character and stop at a "=" that completes a group; no configuration is
// written so, and such a text is refused.
Value make_binary(const std::string& text) {
    const std::runtime_error refused("!!binary 只能是 base64 (可含空白)");
    std::string out;
    unsigned group = 0;
    int filled = 0, pads = 0;
    bool ended = false;  // by padding: nothing may follow
    for (unsigned char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+'             ? 62
                : c == '/'             ? 63
                                       : -1;
        if (ended || (c == '=' ? filled < 2 : v < 0 || pads > 0)) throw refused;
        pads += c == '=';
        group = (group << 6) | static_cast<unsigned>(c == '=' ? 0 : v);
        if (++filled < 4) continue;
        for (int k = 0; k < 3 - pads; ++k) out += static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
        ended = pads > 0;
        group = 0;
        filled = 0;
    }
    if (filled != 0) throw std::runtime_error("无效的 base64 数据");
    return Value(Kind::binary, std::move(out));
}

}  // namespace

Value with_tag(const std::string& tag, const std::string& text) {
    std::string t = tag.rfind(kTagPrefix, 0) == 0 ? tag.substr(kTagPrefix.size()) : "";
    if (t == "str") return Value::of_string(text);
    if (t == "null") return Value();
    if (t == "bool") return make_bool(text);
    if (t == "int") return make_int(text);
    if (t == "float") return make_float(text);
    if (t == "timestamp") {
        // The reference's pattern ends in "$", which also matches before a last line end.
        std::string head =
            !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
        if (auto ts = timestamp(head, true)) return *ts;
        throw std::runtime_error("不是时间: " + text);
    }
    if (t == "binary") return make_binary(text);
    // Anything else (local tags, object-creating tags, !!merge outside a key) is refused by safe
    // loading.
    throw std::runtime_error("不支持的标签: " + tag);
}

Value resolve_plain_scalar(const std::string& text) {
    // The reference's patterns end in "$", which also matches before a last line end: a text
    // that "!" resolves (a quoted or block one can end in a line end) is matched without it, and
    // built with it (which a boolean is not).
    std::string_view head = text;
    if (head.size() >= 2 && head.back() == '\n') head.remove_suffix(1);
    // In the reference resolver's order: bool, float, int, merge, null, timestamp, value.
    if (match_bool(head)) return make_bool(text);
    // Python reads a number with the line end after it as the number without; the text stays.
    auto number = [&](Value v) {
        v.text = text;
        return v;
    };
    if (match_float(head)) return number(make_float(std::string(head)));
    if (match_int(head)) return number(make_int(std::string(head)));
    // "<<" outside a key is a merge value and "=" the value type: safe loading constructs neither.
    if (head == "<<" || head == "=") throw std::runtime_error("无法构造的值: " + text);
    if (match_null(head)) return number(Value());
    if (auto ts = timestamp(std::string(head), false)) return *ts;
    return Value::of_string(text);
}

}  // namespace yaml
