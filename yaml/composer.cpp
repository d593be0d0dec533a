// libyaml's events composed into plain values: anchors, aliases, merges and the node bound.
#include <yaml.h>

#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "platform/text.hpp"
#include "yaml/scalars.hpp"
#include "yaml/yaml.hpp"

namespace yaml {

using Kind = Value::Kind;

namespace {

// What makes two keys the same key, as Value's equality has it, so that a mapping of many
// members is composed in linear time.
std::optional<std::string> key_signature(const Value& v) {
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "x" + string.
    auto tagged = [](char tag, const std::string& rest) {
        std::string out(1, tag);
        out += rest;
        return out;
    };
    switch (v.kind) {
        case Kind::null:
            return "n";
        case Kind::boolean:
            return v.boolean ? "b1" : "b0";
        case Kind::integer:
            return v.integer_overflow ? tagged('I', v.text)
                                      : tagged('i', std::to_string(v.integer));
        case Kind::floating: {
            if (std::isnan(v.floating)) return std::nullopt;  // never equal to anything
            double f = v.floating == 0 ? 0.0 : v.floating;    // -0.0 equals 0.0
            std::string bytes(sizeof f, '\0');
            std::memcpy(bytes.data(), &f, sizeof f);
            return tagged('f', bytes);
        }
        case Kind::string:
            return tagged('s', v.text);
        case Kind::date:
            return tagged('d', v.text);
        case Kind::timestamp:
            return tagged('t', v.text);
        case Kind::binary:
            return tagged('x', v.text);
        default:
            return std::nullopt;
    }
}

// A mapping being built: later values replace earlier ones in place (or are dropped, for merged
// members that the mapping already has).
class MappingBuilder {
  public:
    explicit MappingBuilder(Kind kind) { result_.kind = kind; }
    void put(const Value& key, const Value& value, bool keep_existing) {
        auto sig = key_signature(key);
        if (sig) {
            auto [it, fresh] = index_.try_emplace(*sig, result_.entries.size());
            if (!fresh) {
                if (!keep_existing) result_.entries[it->second].value = value;
                return;
            }
        }
        result_.entries.push_back(Member{key, value});
    }
    Value take() { return std::move(result_); }

  private:
    Value result_;
    std::unordered_map<std::string, size_t> index_;
};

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
            throw std::runtime_error("YAML 错误 (第 " +
                                     std::to_string(parser_.problem_mark.line + 1) +
                                     " 行): " + problem);
        }
        return ev;
    }

    void expect(yaml_event_type_t type) {
        if (next().type() != type) throw std::runtime_error("YAML 结构错误");
    }

    static std::string str(const yaml_char_t* s) {
        return s ? reinterpret_cast<const char*>(s) : "";
    }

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

    // A tag that leaves the node to the resolver: none, or the non-specific "!" (which the
    // reference loader resolves like a plain scalar, quoted or not).
    static bool resolved_by_content(const std::string& tag) { return tag.empty() || tag == "!"; }

    static bool is_merge_key(const Event& k) {
        if (k.type() != YAML_SCALAR_EVENT) return false;
        const auto& s = k.e.data.scalar;
        std::string tag = str(s.tag);
        if (tag == kTagPrefix + "merge") return true;
        bool plain = s.style == YAML_PLAIN_SCALAR_STYLE || tag == "!";
        return plain && resolved_by_content(tag) &&
               std::string_view(reinterpret_cast<const char*>(s.value), s.length) == "<<";
    }

    Value scalar(const yaml_event_t& e) {
        const auto& s = e.data.scalar;
        std::string text(reinterpret_cast<const char*>(s.value), s.length);
        std::string tag = str(s.tag);
        if (tag == "!") return resolve_plain_scalar(text);
        if (!tag.empty()) return with_tag(tag, text);
        if (s.style == YAML_PLAIN_SCALAR_STYLE) return resolve_plain_scalar(text);
        return Value::of_string(text);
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
                Value v = scalar(ev.e);
                remember(ev.e.data.scalar.anchor, v, first_node);
                return v;
            }
            case YAML_SEQUENCE_START_EVENT: {
                std::string tag = str(ev.e.data.sequence_start.tag);
                bool pairs = tag == kTagPrefix + "omap" || tag == kTagPrefix + "pairs";
                if (!resolved_by_content(tag) && tag != kTagPrefix + "seq" && !pairs)
                    throw std::runtime_error("不支持的标签: " + tag);
                Value v;
                v.kind = Kind::sequence;
                for (Event item = next(); item.type() != YAML_SEQUENCE_END_EVENT; item = next())
                    v.items.push_back(node(std::move(item), depth + 1));
                if (pairs) v = as_pairs(std::move(v));
                remember(ev.e.data.sequence_start.anchor, v, first_node);
                return v;
            }
            case YAML_MAPPING_START_EVENT: {
                std::string tag = str(ev.e.data.mapping_start.tag);
                bool set = tag == kTagPrefix + "set";
                if (!resolved_by_content(tag) && tag != kTagPrefix + "map" && !set)
                    throw std::runtime_error("不支持的标签: " + tag);
                Value v = mapping(depth + 1, set ? Kind::set : Kind::mapping);
                remember(ev.e.data.mapping_start.anchor, v, first_node);
                return v;
            }
            default:
                throw std::runtime_error("YAML 结构错误");
        }
    }

    // !!omap and !!pairs: a sequence of one-member mappings, given as a list of (key, value).
    static Value as_pairs(Value seq) {
        for (Value& item : seq.items) {
            if (item.kind != Kind::mapping || item.entries.size() != 1)
                throw std::runtime_error("有序映射的每一项必须是单个键值对");
            Value pair;
            pair.kind = Kind::sequence;
            pair.items = {std::move(item.entries[0].key), std::move(item.entries[0].value)};
            item = std::move(pair);
        }
        return seq;
    }

    // Merge keys (<<) as YAML 1.1 has them: merged entries come first, the mapping's own
    // entries override them, and of several merged mappings the earlier ones win.
    Value mapping(int depth, Kind kind) {
        std::vector<Member> own;
        std::vector<Value> merged;
        for (Event k = next(); k.type() != YAML_MAPPING_END_EVENT; k = next()) {
            bool merge_key = is_merge_key(k);
            Value key = merge_key ? Value() : node(std::move(k), depth);
            Value value = node(next(), depth);
            if (merge_key) {
                if (value.kind == Kind::mapping) {
                    merged.push_back(std::move(value));
                } else if (value.kind == Kind::sequence) {
                    for (auto& m : value.items) {
                        if (m.kind != Kind::mapping) throw std::runtime_error("合并键只能合并映射");
                        merged.push_back(std::move(m));
                    }
                } else {
                    throw std::runtime_error("合并键只能合并映射");
                }
                continue;
            }
            if (key.kind == Kind::mapping || key.kind == Kind::sequence || key.kind == Kind::set)
                throw std::runtime_error("不可用作键的值");
            own.push_back(Member{std::move(key), std::move(value)});
        }
        MappingBuilder result(kind);
        for (const auto& m : merged)
            for (const auto& [k, v] : m.entries) result.put(k, v, true);
        for (const auto& [k, v] : own) result.put(k, v, false);
        return result.take();
    }

    yaml_parser_t parser_{};
    std::map<std::string, Anchored> anchors_;
    size_t nodes_ = 0;
};

}  // namespace

Value parse_yaml(const std::string& text) {
    // A byte-order mark at the start is not part of the document.
    std::string body = platform::has_utf8_bom(text) ? text.substr(3) : text;
    Composer composer(body);
    return composer.document();
}

}  // namespace yaml
