// The service's address and port from the installation's YAML configuration.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace launcher {

struct Member;

// A YAML value as safe loading types it (YAML 1.1 rules for plain scalars).
struct Value {
    enum class Kind { null, boolean, integer, floating, string, date, timestamp, sequence, mapping };
    Kind kind = Kind::null;
    bool boolean = false;
    long long integer = 0;
    bool integer_overflow = false;  // a whole number beyond 64 bits
    double floating = 0;
    std::string text;  // a string's value; for other scalars the text as written
    std::vector<Value> items;
    std::vector<Member> entries;  // a mapping's members in order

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

// Parses one YAML document with safe loading. Throws std::runtime_error on anything safe
// loading refuses: a syntax error, an unknown tag, an alias to nothing, several documents.
Value parse_yaml(const std::string& text);

// The YAML 1.1 type of a plain scalar.
Value resolve_plain_scalar(const std::string& text);

inline const std::string DEFAULT_SERVER_URL = "http://localhost:9003";
inline constexpr long long DEFAULT_SERVER_PORT = 9003;

// (address, port) from "config_<comfyui_env>.yml", else "config.example.yml", in `base_dir`;
// the defaults on any problem.
std::pair<std::string, Value> read_config_url(const std::string& base_dir);

}  // namespace launcher
