#include "yaml/value.hpp"

namespace yaml {

using Kind = Value::Kind;

Value Value::of_int(long long v) {
    Value out;
    out.kind = Kind::integer;
    out.integer = v;
    out.text = std::to_string(v);
    return out;
}

Value Value::of_string(std::string s) {
    Value out;
    out.kind = Kind::string;
    out.text = std::move(s);
    return out;
}

bool Value::truthy() const {
    switch (kind) {
        case Kind::null:
            return false;
        case Kind::boolean:
            return boolean;
        case Kind::integer:
            return integer_overflow || integer != 0;
        case Kind::floating:
            return floating != 0.0;
        case Kind::string:
        case Kind::binary:
            return !text->empty();
        case Kind::date:
        case Kind::timestamp:
            return true;
        case Kind::sequence:
            return !items->empty();
        case Kind::mapping:
        case Kind::set:
            return !entries->empty();
    }
    return false;
}

const Value* Value::find(const std::string& key) const {
    if (kind != Kind::mapping) return nullptr;
    for (const auto& [k, v] : *entries)
        if (k.kind == Kind::string && k.text == key) return &v;
    return nullptr;
}

bool Value::operator==(const Value& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
        case Kind::null:
            return true;
        case Kind::boolean:
            return boolean == o.boolean;
        case Kind::integer:
            return integer_overflow ? (o.integer_overflow && text == o.text)
                                    : (!o.integer_overflow && integer == o.integer);
        case Kind::floating:
            return floating == o.floating;
        case Kind::sequence:
            return items == o.items;
        case Kind::mapping:
        case Kind::set:
            return entries == o.entries;
        default:
            return text == o.text;
    }
}

std::string Value::to_text() const {
    if (kind == Kind::integer && !integer_overflow) return std::to_string(integer);
    return *text;
}

}  // namespace yaml
