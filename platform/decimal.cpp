#include "platform/decimal.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace platform {

// Linear in the text, whatever its length: past 800 significant digits only whether a further
// digit is not zero matters to the rounding, and an exponent past a billion saturates.
Decimal parse_double(std::string_view text, double& value) {
    const bool negative = !text.empty() && text[0] == '-';
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::string digits;
    long long exp10 = 0;
    bool sticky = false, any = false, point = false;
    size_t i = negative ? 1 : 0;
    for (; i < text.size() && (is_digit(text[i]) || (text[i] == '.' && !point)); ++i) {
        if (text[i] == '.') {
            point = true;
        } else if (any = true; !digits.empty() || text[i] != '0') {
            if (digits.size() < 800) {
                digits += text[i];
                exp10 -= point;
            } else {
                exp10 += !point;
                sticky |= text[i] != '0';
            }
        } else {
            exp10 -= point;
        }
    }
    if (!any) return Decimal::invalid;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        const bool minus = ++i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
        if (i == text.size() || !is_digit(text[i])) return Decimal::invalid;
        long long e = 0;
        for (; i < text.size() && is_digit(text[i]); ++i)
            e = std::min(e * 10 + (text[i] - '0'), 1'000'000'000LL);
        exp10 += minus ? -e : e;
    }
    if (i != text.size()) return Decimal::invalid;
    const double sign = negative ? -1.0 : 1.0;
    if (digits.empty()) return value = sign * 0.0, Decimal::ok;
    if (sticky) digits += '1', --exp10;
    const long long magnitude = exp10 + static_cast<long long>(digits.size());
    if (magnitude > 400) return value = sign * HUGE_VAL, Decimal::out_of_range;
    if (magnitude < -400) return value = sign * 0.0, Decimal::out_of_range;
    const std::string copy = digits + "e" + std::to_string(exp10);
    errno = 0;
    value = sign * std::strtod(copy.c_str(), nullptr);
    // A result below the normal range still holds digits; only zero and infinity are out of it.
    if (errno == ERANGE && (std::isinf(value) || value == 0)) return Decimal::out_of_range;
    return Decimal::ok;
}

std::string shortest_scientific(double d) {
    char buf[40];
    for (int precision = 0;; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*e", precision, d);
        if (precision >= 16 || std::strtod(buf, nullptr) == d) return buf;
    }
}

}  // namespace platform
