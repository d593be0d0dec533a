#include "registry/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include "platform/decimal.hpp"

namespace pid_manager::detail {

namespace {

// Marks a binary value as a number's text; JSON text itself never yields a binary value.
constexpr std::uint8_t kRawNumber = 0x4e;

bool number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Exactly JSON's number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number(std::string_view t) {
    size_t i = 0;
    auto digits = [&] {
        size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i - from;
    };
    if (i < t.size() && t[i] == '-') ++i;
    if (i < t.size() && t[i] == '0')
        ++i;
    else if (digits() == 0)
        return false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (digits() == 0) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == t.size();
}

// Whether the document type holds this number token exactly or as Python's json module does: a
// 64-bit integer, or a float that stays finite (an underflow becomes 0, as it does in Python).
bool holds(std::string_view token) {
    const char* first = token.data();
    const char* last = first + token.size();
    if (token.find_first_of(".eE") == std::string_view::npos) {
        long long s;
        unsigned long long u;
        return std::from_chars(first, last, s).ec == std::errc() ||
               std::from_chars(first, last, u).ec == std::errc();
    }
    double d;
    return platform::parse_double(token, d) != platform::Decimal::out_of_range || !std::isinf(d);
}

void append_float(std::string& out, double d) {
    // The shortest digits that read back as d, laid out as Python's float repr lays them out.
    const std::string text = platform::shortest_scientific(d);
    std::string_view s(text);
    if (s.front() == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    size_t e = s.find('e');
    std::string digits(s.substr(0, e));
    if (digits.size() > 1) digits.erase(1, 1);  // the point after the first digit
    int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
    int point = exp + 1;  // digits before the decimal point
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
        } else if (static_cast<size_t>(point) >= digits.size()) {
            out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, static_cast<size_t>(point)) + "." +
                   digits.substr(static_cast<size_t>(point));
        }
        return;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char tail[16];
    std::snprintf(tail, sizeof tail, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += tail;
}

void append(std::string& out, const json& v, int indent, int level) {
    auto newline = [&](int depth) {
        if (indent < 0) return;
        out += '\n';
        out.append(static_cast<size_t>(indent * depth), ' ');
    };
    const char* separator = indent < 0 ? ", " : ",";
    switch (v.type()) {
        case json::value_t::object:
        case json::value_t::array: {
            const bool object = v.is_object();
            if (v.empty()) {
                out += object ? "{}" : "[]";
                return;
            }
            out += object ? '{' : '[';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += separator;
                first = false;
                newline(level + 1);
                if (object) {
                    out += json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace);
                    out += ": ";
                }
                append(out, *it, indent, level + 1);
            }
            newline(level);
            out += object ? '}' : ']';
            return;
        }
        case json::value_t::number_float:
            append_float(out, v.get<double>());
            return;
        case json::value_t::binary: {
            const auto& bytes = v.get_binary();
            out.append(bytes.begin(), bytes.end());
            return;
        }
        default:
            out += v.dump(-1, ' ', false, json::error_handler_t::replace);
            return;
    }
}

// Calls next = f(i) for the characters outside string literals, from i on; f says where to go on.
template <class F>
void outside_strings(const std::string& text, F f) {
    bool in_string = false, escaped = false;
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            ++i;
        } else if (c == '"') {
            in_string = true;
            ++i;
        } else {
            i = f(i);
        }
    }
}

}  // namespace

size_t nesting_depth(const std::string& text) {
    size_t depth = 0, deepest = 0;
    outside_strings(text, [&](size_t i) {
        char c = text[i];
        if (c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
        return i + 1;
    });
    return deepest;
}

json parse_text(const std::string& text) {
    // Find the numbers the parser would change or refuse; each is handed to the parser as a 0 of
    // the same length (so that its error positions stay true) and put back as its text. Only
    // numbers JSON's grammar allows: anything else reaches the parser as it is, to be refused
    // in the file's own words.
    std::string input = text;
    std::map<size_t, std::string> raw;  // by the number's place among the document's numbers
    size_t count = 0;
    outside_strings(text, [&](size_t i) {
        char c = text[i];
        if (c != '-' && (c < '0' || c > '9')) return i + 1;
        size_t end = i;
        while (end < text.size() && number_char(text[end])) ++end;
        std::string_view token(text.data() + i, end - i);
        if (json_number(token) && !holds(token)) {
            raw.emplace(count, std::string(token));
            input.replace(i, token.size(), "0" + std::string(token.size() - 1, ' '));
        }
        ++count;
        return end;
    });
    if (raw.empty()) return json::parse(input);
    size_t seen = 0;
    json::parser_callback_t restore = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::value && parsed.is_number()) {
            if (auto it = raw.find(seen++); it != raw.end())
                parsed = json::binary(
                    std::vector<std::uint8_t>(it->second.begin(), it->second.end()), kRawNumber);
        }
        return true;
    };
    return json::parse(input, restore);
}

bool is_raw_number(const json& v) {
    return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawNumber;
}

std::string to_text(const json& v, int indent) {
    std::string out;
    append(out, v, indent, 0);
    return out;
}

}  // namespace pid_manager::detail
