// The service configuration: libyaml's events composed into plain values, plain scalars typed
// by the YAML 1.1 rules of safe loading, and the address and port read from them.
#include "launcher/config.hpp"

#include <yaml.h>

#include <cmath>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>

#include "platform/fs.hpp"

namespace launcher {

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
        case Kind::null: return false;
        case Kind::boolean: return boolean;
        case Kind::integer: return integer_overflow || integer != 0;
        case Kind::floating: return floating != 0.0;
        case Kind::string: return !text.empty();
        case Kind::date:
        case Kind::timestamp: return true;
        case Kind::sequence: return !items.empty();
        case Kind::mapping: return !entries.empty();
    }
    return false;
}

const Value* Value::find(const std::string& key) const {
    if (kind != Kind::mapping) return nullptr;
    for (const auto& [k, v] : entries)
        if (k.kind == Kind::string && k.text == key) return &v;
    return nullptr;
}

bool Value::operator==(const Value& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
        case Kind::null: return true;
        case Kind::boolean: return boolean == o.boolean;
        case Kind::integer:
            return integer_overflow ? (o.integer_overflow && text == o.text)
                                    : (!o.integer_overflow && integer == o.integer);
        case Kind::floating: return floating == o.floating;
        case Kind::sequence: return items == o.items;
        case Kind::mapping: return entries == o.entries;
        default: return text == o.text;
    }
}

std::string Value::to_text() const {
    if (kind == Kind::integer && !integer_overflow) return std::to_string(integer);
    return text;
}

namespace {

const std::regex kBool("yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
const std::regex kFloat(
    R"([-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?)"
    R"(|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))");
const std::regex kInt(
    R"([-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+)"
    R"(|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)");
const std::regex kNull("~|null|Null|NULL|");
const std::regex kTimestamp(
    R"(([0-9]{4})-([0-9]{2})-([0-9]{2})|([0-9]{4})-([0-9]{1,2})-([0-9]{1,2}))"
    R"((?:[Tt]|[ \t]+)([0-9]{1,2}):([0-9]{2}):([0-9]{2})(?:\.[0-9]*)?)"
    R"((?:[ \t]*(?:Z|[-+][0-9]{1,2}(?::[0-9]{2})?))?)");

const std::string kTagPrefix = "tag:yaml.org,2002:";

std::string strip_underscores(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '_') out += c;
    return out;
}

Value make_int(const std::string& text) {
    std::string s = strip_underscores(text);
    int sign = 1;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        if (s[0] == '-') sign = -1;
        s.erase(0, 1);
    }
    __int128 value = 0;
    bool overflow = false;
    auto push = [&](int base, int digit) {
        value = value * base + digit;
        if (value > static_cast<__int128>(LLONG_MAX) + 1) overflow = true, value = 0;
    };
    auto digit_of = [](char c) {
        return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    };
    if (s == "0") {
    } else if (s.rfind("0b", 0) == 0) {
        for (char c : s.substr(2)) push(2, digit_of(c));
    } else if (s.rfind("0x", 0) == 0) {
        for (char c : s.substr(2)) push(16, digit_of(c));
    } else if (s[0] == '0') {
        for (char c : s.substr(1)) push(8, digit_of(c));
    } else if (s.find(':') != std::string::npos) {
        // base 60: "1:30" is 90
        // Accumulation stops at the first overflow, so the 128-bit sum itself never overflows.
        size_t start = 0;
        __int128 total = 0;
        for (;;) {
            size_t colon = s.find(':', start);
            __int128 part = 0;
            for (char c : s.substr(start, colon - start)) {
                part = part * 10 + (c - '0');
                if (part > static_cast<__int128>(LLONG_MAX)) overflow = true;
                if (overflow) break;
            }
            if (!overflow) total = total * 60 + part;
            if (total > static_cast<__int128>(LLONG_MAX)) overflow = true;
            if (overflow || colon == std::string::npos) break;
            start = colon + 1;
        }
        value = overflow ? 0 : total;
    } else {
        for (char c : s) push(10, digit_of(c));
    }
    __int128 signed_value = sign * value;
    if (signed_value > LLONG_MAX || signed_value < LLONG_MIN) overflow = true;
    Value out;
    out.kind = Kind::integer;
    out.integer_overflow = overflow;
    out.integer = overflow ? 0 : static_cast<long long>(signed_value);
    out.text = text;
    return out;
}

Value make_float(const std::string& text) {
    std::string s = strip_underscores(text);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    double sign = 1;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        if (s[0] == '-') sign = -1;
        s.erase(0, 1);
    }
    double v;
    if (s == ".inf") {
        v = INFINITY;
    } else if (s == ".nan") {
        v = NAN;
    } else if (s.find(':') != std::string::npos) {
        v = 0;
        size_t start = 0;
        for (;;) {
            size_t colon = s.find(':', start);
            v = v * 60 + std::stod(s.substr(start, colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    } else {
        v = std::stod(s);
    }
    Value out;
    out.kind = Kind::floating;
    out.floating = sign * v;
    out.text = text;
    return out;
}

Value make_bool(const std::string& text) {
    Value out;
    out.kind = Kind::boolean;
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    out.boolean = c == 'y' || c == 't' || (c == 'o' && (text[1] | 0x20) == 'n');
    out.text = text;
    return out;
}

bool valid_date(int y, int m, int d) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

std::optional<Value> make_timestamp(const std::string& text) {
    std::smatch m;
    if (!std::regex_match(text, m, kTimestamp)) return std::nullopt;
    Value out;
    out.text = text;
    if (m[1].matched) {
        if (!valid_date(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])))
            throw std::runtime_error("无效的日期: " + text);
        out.kind = Kind::date;
        return out;
    }
    if (!valid_date(std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6])) || std::stoi(m[7]) > 23 ||
        std::stoi(m[8]) > 59 || std::stoi(m[9]) > 59)
        throw std::runtime_error("无效的时间: " + text);
    out.kind = Kind::timestamp;
    return out;
}

Value with_tag(const std::string& tag, const std::string& text) {
    std::string t = tag.rfind(kTagPrefix, 0) == 0 ? tag.substr(kTagPrefix.size()) : "";
    if (t == "str") return Value::of_string(text);
    if (t == "null") return Value();
    if (t == "bool") {
        if (!std::regex_match(text, kBool)) throw std::runtime_error("不是布尔值: " + text);
        return make_bool(text);
    }
    if (t == "int") {
        if (!std::regex_match(text, kInt)) throw std::runtime_error("不是整数: " + text);
        return make_int(text);
    }
    if (t == "float") {
        if (std::regex_match(text, kFloat)) return make_float(text);
        if (std::regex_match(text, kInt)) {
            Value i = make_int(text);
            Value f;
            f.kind = Kind::floating;
            f.floating = static_cast<double>(i.integer);
            f.text = text;
            return f;
        }
        throw std::runtime_error("不是浮点数: " + text);
    }
    if (t == "timestamp") {
        if (auto v = make_timestamp(text)) return *v;
        throw std::runtime_error("不是时间: " + text);
    }
    // Anything else (local tags, object-creating tags) is refused by safe loading.
    throw std::runtime_error("不支持的标签: " + tag);
}

// Composes values from libyaml's events.
class Composer {
public:
    explicit Composer(const std::string& text) {
        if (!yaml_parser_initialize(&parser_)) throw std::runtime_error("无法初始化 YAML 解析器");
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
    ~Composer() { yaml_parser_delete(&parser_); }
    Composer(const Composer&) = delete;
    Composer& operator=(const Composer&) = delete;

    Value document() {
        expect(YAML_STREAM_START_EVENT);
        Event e = next();
        if (e.type() == YAML_STREAM_END_EVENT) return Value();  // an empty stream
        if (e.type() != YAML_DOCUMENT_START_EVENT) throw std::runtime_error("YAML 结构错误");
        Value root = node(next(), 0);
        expect(YAML_DOCUMENT_END_EVENT);
        if (next().type() != YAML_STREAM_END_EVENT)
            throw std::runtime_error("YAML 文件包含多个文档");
        return root;
    }

private:
    class Event {
    public:
        yaml_event_t e{};
        Event() = default;
        Event(Event&& o) noexcept : e(o.e) { o.e = yaml_event_t{}; }
        Event& operator=(Event&& o) noexcept {
            if (this != &o) {
                yaml_event_delete(&e);
                e = o.e;
                o.e = yaml_event_t{};
            }
            return *this;
        }
        Event(const Event&) = delete;
        ~Event() { yaml_event_delete(&e); }
        yaml_event_type_t type() const { return e.type; }
    };

    Event next() {
        Event ev;
        if (!yaml_parser_parse(&parser_, &ev.e)) {
            std::string problem = parser_.problem ? parser_.problem : "语法错误";
            throw std::runtime_error("YAML 错误 (第 " + std::to_string(parser_.problem_mark.line + 1) +
                                     " 行): " + problem);
        }
        return ev;
    }

    void expect(yaml_event_type_t type) {
        if (next().type() != type) throw std::runtime_error("YAML 结构错误");
    }

    static std::string str(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

    // A document is refused beyond these: the composer recurses once per level, and an alias
    // copies what it names, so a small file could otherwise exhaust the stack or the memory.
    static constexpr int kMaxDepth = 256;
    static constexpr size_t kMaxNodes = 100000;

    struct Anchored {
        Value value;
        size_t nodes = 0;
    };

    void count(size_t nodes) {
        nodes_ += nodes;
        if (nodes_ > kMaxNodes) throw std::runtime_error("YAML 文档过大");
    }

    void remember(const yaml_char_t* anchor, const Value& v, size_t first_node) {
        if (anchor) anchors_[str(anchor)] = Anchored{v, nodes_ - first_node};
    }

    Value node(Event ev, int depth) {
        if (depth > kMaxDepth) throw std::runtime_error("YAML 嵌套过深");
        const size_t first_node = nodes_;
        count(1);
        switch (ev.type()) {
            case YAML_ALIAS_EVENT: {
                auto it = anchors_.find(str(ev.e.data.alias.anchor));
                if (it == anchors_.end())
                    throw std::runtime_error("未定义的别名: " + str(ev.e.data.alias.anchor));
                count(it->second.nodes);
                return it->second.value;
            }
            case YAML_SCALAR_EVENT: {
                const auto& s = ev.e.data.scalar;
                std::string text(reinterpret_cast<const char*>(s.value), s.length);
                std::string tag = str(s.tag);
                Value v;
                if (!tag.empty() && tag != "!")
                    v = with_tag(tag, text);
                else if (s.style == YAML_PLAIN_SCALAR_STYLE && tag.empty())
                    v = resolve_plain_scalar(text);
                else
                    v = Value::of_string(text);
                remember(s.anchor, v, first_node);
                return v;
            }
            case YAML_SEQUENCE_START_EVENT: {
                std::string tag = str(ev.e.data.sequence_start.tag);
                if (!tag.empty() && tag != "!" && tag != kTagPrefix + "seq")
                    throw std::runtime_error("不支持的标签: " + tag);
                Value v;
                v.kind = Kind::sequence;
                for (Event item = next(); item.type() != YAML_SEQUENCE_END_EVENT; item = next())
                    v.items.push_back(node(std::move(item), depth + 1));
                remember(ev.e.data.sequence_start.anchor, v, first_node);
                return v;
            }
            case YAML_MAPPING_START_EVENT: {
                std::string tag = str(ev.e.data.mapping_start.tag);
                if (!tag.empty() && tag != "!" && tag != kTagPrefix + "map")
                    throw std::runtime_error("不支持的标签: " + tag);
                Value v = mapping(depth + 1);
                remember(ev.e.data.mapping_start.anchor, v, first_node);
                return v;
            }
            default: throw std::runtime_error("YAML 结构错误");
        }
    }

    static void put(Value& map, const Value& key, const Value& value, bool keep_existing) {
        for (auto& [k, v] : map.entries) {
            if (k == key) {
                if (!keep_existing) v = value;
                return;
            }
        }
        map.entries.push_back(Member{key, value});
    }

    // Merge keys (<<) as YAML 1.1 has them: merged entries come first, the mapping's own
    // entries override them, and of several merged mappings the earlier ones win.
    Value mapping(int depth) {
        Value own;
        own.kind = Kind::mapping;
        std::vector<Value> merged;
        for (Event k = next(); k.type() != YAML_MAPPING_END_EVENT; k = next()) {
            bool merge_key = k.type() == YAML_SCALAR_EVENT && !k.e.data.scalar.tag &&
                             k.e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
                             str(k.e.data.scalar.value) == "<<";
            Value key = merge_key ? Value() : node(std::move(k), depth);
            Value value = node(next(), depth);
            if (merge_key) {
                if (value.kind == Kind::mapping) {
                    merged.push_back(std::move(value));
                } else if (value.kind == Kind::sequence) {
                    for (auto& m : value.items) {
                        if (m.kind != Kind::mapping)
                            throw std::runtime_error("合并键只能合并映射");
                        merged.push_back(std::move(m));
                    }
                } else {
                    throw std::runtime_error("合并键只能合并映射");
                }
                continue;
            }
            if (key.kind == Kind::mapping || key.kind == Kind::sequence)
                throw std::runtime_error("不可用作键的值");
            put(own, key, value, false);
        }
        if (merged.empty()) return own;
        Value result;
        result.kind = Kind::mapping;
        for (const auto& m : merged)
            for (const auto& [k, v] : m.entries) put(result, k, v, true);
        for (const auto& [k, v] : own.entries) put(result, k, v, false);
        return result;
    }

    yaml_parser_t parser_{};
    std::map<std::string, Anchored> anchors_;
    size_t nodes_ = 0;
};

}  // namespace

Value resolve_plain_scalar(const std::string& text) {
    if (std::regex_match(text, kBool)) return make_bool(text);
    if (std::regex_match(text, kFloat)) return make_float(text);
    if (std::regex_match(text, kInt)) return make_int(text);
    if (text == "<<") return Value::of_string(text);
    if (std::regex_match(text, kNull)) {
        Value v;
        v.text = text;
        return v;
    }
    if (auto ts = make_timestamp(text)) return *ts;
    // "=" resolves to the value type, which safe loading cannot construct.
    if (text == "=") throw std::runtime_error("无法构造的值: =");
    return Value::of_string(text);
}

Value parse_yaml(const std::string& text) {
    // A byte-order mark at the start is not part of the document.
    std::string body = text.rfind("\xEF\xBB\xBF", 0) == 0 ? text.substr(3) : text;
    Composer composer(body);
    return composer.document();
}

std::pair<std::string, Value> read_config_url(const std::string& base_dir) {
    std::pair<std::string, Value> defaults{DEFAULT_SERVER_URL, Value::of_int(DEFAULT_SERVER_PORT)};
    try {
        auto base = platform::to_path(base_dir);
        std::string env = platform::get_env("comfyui_env").value_or("prod");
        std::string file = platform::from_path(base / platform::to_path("config_" + env + ".yml"));
        if (!platform::exists(file)) file = platform::from_path(base / "config.example.yml");
        if (!platform::exists(file)) return defaults;

        Value doc = parse_yaml(platform::read_file(file));
        if (doc.kind != Kind::mapping) return defaults;
        Value server;
        server.kind = Kind::mapping;
        if (const Value* s = doc.find("server")) server = *s;
        if (server.kind != Kind::mapping) return defaults;

        const Value* host = server.find("host");
        const Value* port = server.find("port");
        Value port_value = port ? *port : Value::of_int(DEFAULT_SERVER_PORT);
        std::string url;
        if (host && host->truthy()) {
            if (!host->is_string()) return defaults;
            bool has_scheme = host->text.rfind("http://", 0) == 0 || host->text.rfind("https://", 0) == 0;
            url = has_scheme ? host->text : "http://" + host->text;
        } else {
            url = "http://localhost:" + port_value.to_text();
        }
        return {url, port_value};
    } catch (const std::exception&) {
        return defaults;
    }
}

}  // namespace launcher
