/*
 * Turns loosely typed JSON from the registry file into ids, strings and message text. Callers
 * fetch a field with member; its null for a missing key is then falsy to truthy, no id to
 * valid_pid and a dash to display. Type errors quote the value through excerpt.
 */
#include "registry/values.hpp"

#include <climits>
#include <cmath>
#include <stdexcept>

#include "platform/text.hpp"
#include "registry/json_text.hpp"

namespace pid_manager::detail {

bool truthy(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return false;
        case json::value_t::boolean:
            return v.get<bool>();
        case json::value_t::number_integer:
            return v.get<long long>() != 0;
        case json::value_t::number_unsigned:
            return v.get<unsigned long long>() != 0;
        case json::value_t::number_float:
            return v.get<double>() != 0.0;
        case json::value_t::string:
            return !v.get_ref<const std::string&>().empty();
        default:
            // Only the size counts, not the elements: [0] is truthy.
            return !v.empty();
    }
}

std::optional<long long> valid_pid(const json& v) {
    long long id = 0;
    if (v.is_null()) return std::nullopt;
    if (v.is_boolean()) {
        id = v.get<bool>() ? 1 : 0;
    } else if (v.is_number_unsigned()) {
        auto u = v.get<unsigned long long>();
        // Clamped, because a plain cast of 2^63 would turn negative and be taken for no id.
        id = u > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(u);
    } else if (v.is_number_integer()) {
        id = v.get<long long>();
    } else if (v.is_number_float()) {
        // The negated comparison also rejects NaN, and the 9.0e18 bound keeps the cast within long
        // long. So 12.0 gives 12, while 12.5 gives nothing.
        double d = v.get<double>();
        // A fractional id names no process.
        if (!(d > 0) || d != std::floor(d) || d > 9.0e18) return std::nullopt;
        id = static_cast<long long>(d);
    } else if (is_raw_number(v)) {
        return std::nullopt;  // beyond 64 bits or a double's range: no process has it
    } else {
        throw std::invalid_argument("进程 ID 不是数字: " + excerpt(v));
    }
    if (id <= 0) return std::nullopt;
    return id;
}

const std::string& require_string(const json& v, const char* what) {
    if (!v.is_string())
        throw std::invalid_argument(std::string(what) + "不是字符串: " + excerpt(v));
    return v.get_ref<const std::string&>();
}

json member(const json& entry, const char* name) {
    if (!entry.is_object()) throw std::invalid_argument("PID 记录不是对象: " + excerpt(entry));
    auto it = entry.find(name);
    return it == entry.end() ? json() : *it;
}

std::string excerpt(const json& v) {
    constexpr size_t kLimit = 200;
    std::string text = to_text(v, -1);
    if (text.size() <= kLimit) return text;
    // The ellipsis comes on top of kLimit, so a cut text can slightly exceed it.
    return text.substr(0, platform::utf8_boundary_before(text, kLimit)) + "…";
}

std::string display(const json& v) {
    // Strings are returned whole and without JSON quotes; excerpt's limit applies only to other
    // values.
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "-";
    return excerpt(v);
}

}  // namespace pid_manager::detail
