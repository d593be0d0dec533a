/*
 * Answers questions about a finished value by branching on `kind`, which decides the field that
 * counts; an unset Shared part reads as empty, so no branch tests for a missing one.
 */
#include "yaml/value.hpp"

namespace yaml {

using Kind = Value::Kind;

Value Value::of_int(long long v) {
    Value out(Kind::integer, std::to_string(v));
    out.integer = v;
    return out;
}

bool Value::truthy() const {
    if (kind == Kind::boolean) return boolean;
    // Beyond 64 bits the number cannot be zero, so the flag settles it without reading `integer`.
    if (kind == Kind::integer) return integer_overflow || integer != 0;
    if (kind == Kind::floating) return floating != 0.0;
    if (kind == Kind::sequence) return !items->empty();
    if (kind == Kind::mapping || kind == Kind::set) return !entries->empty();
    if (kind == Kind::string || kind == Kind::binary) return !text->empty();
    return kind != Kind::null;  // dates and timestamps are true
}

// The first match in order wins, and an integer key 1 does not answer to "1". The pointer leads
// into the shared entries, so it lasts only while some Value holds them.
const Value* Value::find(const std::string& key) const {
    if (kind != Kind::mapping) return nullptr;
    for (const auto& [k, v] : *entries)
        if (k.kind == Kind::string && k.text == key) return &v;
    return nullptr;
}

bool Value::operator==(const Value& o) const {
    if (kind != o.kind) return false;
    if (kind == Kind::null) return true;
    if (kind == Kind::boolean) return boolean == o.boolean;
    if (kind == Kind::integer)
        return integer_overflow ? o.integer_overflow && text == o.text
                                : !o.integer_overflow && integer == o.integer;
    if (kind == Kind::floating) return floating == o.floating;
    if (kind == Kind::sequence) return items == o.items;
    // Order counts: {a, b} differs from {b, a}.
    if (kind == Kind::mapping || kind == Kind::set) return entries == o.entries;
    return text == o.text;
}

std::string Value::to_text() const {
    // With `integer` 31 and text "0x1F" this gives "31"; an overflowed number keeps its written
    // form.
    if (kind == Kind::integer && !integer_overflow) return std::to_string(integer);
    return *text;
}

}  // namespace yaml
