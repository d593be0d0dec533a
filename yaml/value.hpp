// A YAML value as safe loading gives it: plain mappings, sequences and scalars.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace yaml {

struct Member;

struct Value {
    // set: a !!set (keys only); binary: a !!binary, decoded into `text`. !!omap and !!pairs are
    // sequences of two-item sequences, as the reference loader gives lists of pairs.
    enum class Kind {
        null,
        boolean,
        integer,
        floating,
        string,
        date,
        timestamp,
        binary,
        sequence,
        mapping,
        set
    };
    Kind kind = Kind::null;
    bool boolean = false;
    long long integer = 0;
    bool integer_overflow = false;  // a whole number beyond 64 bits
    double floating = 0;
    std::string text;  // a string's value; for other scalars the text as written
    std::vector<Value> items;
    std::vector<Member> entries;  // a mapping's (or a set's) members in order

    static Value of_int(long long v);
    static Value of_string(std::string s);
    bool truthy() const;
    bool is_string() const { return kind == Kind::string; }
    // The member with this string key, or nullptr.
    const Value* find(const std::string& key) const;
    bool operator==(const Value& o) const;
    // How the value is written into the address and the status text: a whole number in decimal,
    // any other scalar as it was written in the file.
    std::string to_text() const;
};

struct Member {
    Value key;
    Value value;
    bool operator==(const Member&) const = default;
};

}  // namespace yaml
