#include "platform/decimal.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace platform {

Decimal parse_double(std::string_view text, double& value) {
    size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    bool digits = false, point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!digits) return Decimal::invalid;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '-' || text[j] == '+')) ++j;
        const size_t first = j;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        if (j == first) return Decimal::invalid;
        i = j;
    }
    if (i != text.size()) return Decimal::invalid;
    const std::string copy(text);  // strtod wants the end marked
    errno = 0;
    char* end = nullptr;
    value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) return Decimal::invalid;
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
