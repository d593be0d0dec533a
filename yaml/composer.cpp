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
            return v.integer_overflow ? tagged('I', *v.text)
                                      : tagged('i', std::to_string(v.integer));
        case Kind::floating: {
            if (std::isnan(v.floating)) return std::nullopt;  // never equal to anything
            double f = v.floating == 0 ? 0.0 : v.floating;    // -0.0 equals 0.0
            std::string bytes(sizeof f, '\0');
            std::memcpy(bytes.data(), &f, sizeof f);
            return tagged('f', bytes);
        }
        case Kind::string:
            return tagged('s', *v.text);
        case Kind::date:
            return tagged('d', *v.text);
        case Kind::timestamp:
            return tagged('t', *v.text);
        case Kind::binary:
            return tagged('x', *v.text);
        default:
            return std::nullopt;
    }
}

// A mapping being built: a key that comes again keeps its first place and takes the later value,
// as a dict does.
class MappingBuilder {
public:
    MappingBuilder(Kind kind, size_t members) : kind_(kind) {
        entries_.reserve(members);
        index_.reserve(members);
    }
    void put(Value key, Value value) {
        auto sig = key_signature(key);
        if (sig) {
            auto [it, fresh] = index_.try_emplace(*sig, entries_.size());
            if (!fresh) {
                entries_[it->second].value = std::move(value);
                return;
            }
        }
        entries_.push_back(Member{std::move(key), std::move(value)});
    }
    Value take() {
        Value out;
        out.kind = kind_;
        out.entries = std::move(entries_);
        return out;
    }

private:
    Kind kind_;
    std::vector<Member> entries_;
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

    // A document is refused beyond these: the composer recurses once per level, and a merge
    // copies the members it takes, so a small file could otherwise exhaust the stack or the
    // memory. An alias shares what it names and costs one node.
    static constexpr int kMaxDepth = 256;
    static constexpr size_t kMaxNodes = 1000000;

    // An anchor is known from its node's start on, as the reference composer has it: an alias
    // inside the node it names gets an empty node of that kind in place of the whole.
    struct Anchored {
        Value value;
        bool merge_key = false;  // the anchor is on a "<<" key
        // A merge value whose tag its shape cannot take: merged all the same, an alias to it
        // anywhere else refuses the document, with this.
        std::string refused;
    };

    void count(size_t nodes) {
        nodes_ += nodes;
        if (nodes_ > kMaxNodes) throw std::runtime_error("YAML 文档过大");
    }

    // At the node's start; a name used twice refuses the document.
    void begin_anchor(const yaml_char_t* anchor, Kind kind) {
        if (!anchor) return;
        Anchored a;
        a.value.kind = kind;
        if (!anchors_.emplace(str(anchor), std::move(a)).second)
            throw std::runtime_error("重复的锚点: " + str(anchor));
    }

    void remember(const yaml_char_t* anchor, const Value& v) {
        if (anchor) anchors_[str(anchor)].value = v;
    }

    const Anchored& anchored(const yaml_event_t& alias) {
        auto it = anchors_.find(str(alias.data.alias.anchor));
        if (it == anchors_.end())
            throw std::runtime_error("未定义的别名: " + str(alias.data.alias.anchor));
        return it->second;
    }

    // A tag that leaves the node to the resolver: none, or the non-specific "!" (which the
    // reference loader resolves like a plain scalar, quoted or not).
    static bool resolved_by_content(const std::string& tag) { return tag.empty() || tag == "!"; }

    static bool plain_text_is(const Event& k, std::string_view text) {
        const auto& s = k.e.data.scalar;
        std::string tag = str(s.tag);
        bool plain = s.style == YAML_PLAIN_SCALAR_STYLE || tag == "!";
        return plain && resolved_by_content(tag) &&
               std::string_view(reinterpret_cast<const char*>(s.value), s.length) == text;
    }

    bool is_merge_key(const Event& k) {
        if (k.type() == YAML_ALIAS_EVENT) return anchored(k.e).merge_key;
        if (k.type() != YAML_SCALAR_EVENT) return false;
        return str(k.e.data.scalar.tag) == kTagPrefix + "merge" || plain_text_is(k, "<<");
    }

    // "=" (or a !!value tag) as a key is an ordinary string key for the reference loader.
    static bool is_value_key(const Event& k) {
        if (k.type() != YAML_SCALAR_EVENT) return false;
        return str(k.e.data.scalar.tag) == kTagPrefix + "value" || plain_text_is(k, "=");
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
        count(1);
        switch (ev.type()) {
            case YAML_ALIAS_EVENT: {
                const Anchored& a = anchored(ev.e);
                if (a.merge_key) throw std::runtime_error("无法构造的值: <<");
                if (!a.refused.empty()) throw std::runtime_error(a.refused);
                return a.value;
            }
            case YAML_SCALAR_EVENT: {
                begin_anchor(ev.e.data.scalar.anchor, Kind::null);
                Value v = scalar(ev.e);
                remember(ev.e.data.scalar.anchor, v);
                return v;
            }
            case YAML_SEQUENCE_START_EVENT: {
                std::string tag = str(ev.e.data.sequence_start.tag);
                bool pairs = tag == kTagPrefix + "omap" || tag == kTagPrefix + "pairs";
                if (!resolved_by_content(tag) && tag != kTagPrefix + "seq" && !pairs)
                    throw std::runtime_error("不支持的标签: " + tag);
                begin_anchor(ev.e.data.sequence_start.anchor, Kind::sequence);
                std::vector<Value> items;
                for (Event item = next(); item.type() != YAML_SEQUENCE_END_EVENT; item = next())
                    items.push_back(pairs ? pair(std::move(item), depth + 1)
                                          : node(std::move(item), depth + 1));
                Value v;
                v.kind = Kind::sequence;
                items.shrink_to_fit();
                v.items = std::move(items);
                remember(ev.e.data.sequence_start.anchor, v);
                return v;
            }
            case YAML_MAPPING_START_EVENT: {
                std::string tag = str(ev.e.data.mapping_start.tag);
                bool set = tag == kTagPrefix + "set";
                if (is_scalar_tag(tag)) {
                    begin_anchor(ev.e.data.mapping_start.anchor, Kind::null);
                    Value v = with_tag(tag, value_key_text(depth + 1));
                    remember(ev.e.data.mapping_start.anchor, v);
                    return v;
                }
                if (!resolved_by_content(tag) && tag != kTagPrefix + "map" && !set)
                    throw std::runtime_error("不支持的标签: " + tag);
                begin_anchor(ev.e.data.mapping_start.anchor, set ? Kind::set : Kind::mapping);
                Value v = mapping(depth + 1, set ? Kind::set : Kind::mapping);
                remember(ev.e.data.mapping_start.anchor, v);
                return v;
            }
            default:
                throw std::runtime_error("YAML 结构错误");
        }
    }

    static bool is_scalar_tag(const std::string& tag) {
        for (const char* t : {"str", "null", "bool", "int", "float", "timestamp", "binary"})
            if (tag == kTagPrefix + t) return true;
        return false;
    }

    // A scalar's tag on a mapping: the reference loader takes the text under the mapping's first
    // "=" key, as written, and refuses a mapping without one. The other members are composed
    // all the same, for the anchors they hold.
    std::string value_key_text(int depth) {
        if (depth > kMaxDepth) throw std::runtime_error("YAML 嵌套过深");
        std::optional<std::string> text;
        for (Event k = next(); k.type() != YAML_MAPPING_END_EVENT; k = next()) {
            if (text || !is_value_key(k)) {
                if (is_merge_key(k)) {
                    merge_key_anchor(k);
                    std::vector<Value> ignored;
                    merge_value(next(), depth, ignored);
                } else {
                    if (is_value_key(k))
                        value_key(k);
                    else
                        node(std::move(k), depth);
                    node(next(), depth);
                }
                continue;
            }
            value_key(k);
            Event v = next();
            count(1);
            if (v.type() == YAML_SCALAR_EVENT) {
                const auto& sc = v.e.data.scalar;
                text = std::string(reinterpret_cast<const char*>(sc.value), sc.length);
                begin_anchor(sc.anchor, Kind::string);
                remember(sc.anchor, Value::of_string(*text));
            } else if (v.type() == YAML_MAPPING_START_EVENT) {
                begin_anchor(v.e.data.mapping_start.anchor, Kind::string);
                text = value_key_text(depth + 1);
                remember(v.e.data.mapping_start.anchor, Value::of_string(*text));
            } else if (v.type() == YAML_ALIAS_EVENT) {
                const Value& a = anchored(v.e).value;
                const Value* inner = a.kind == Kind::mapping ? a.find("=") : &a;
                if (!inner || inner->kind >= Kind::sequence)
                    throw std::runtime_error("无法构造的值: =");
                text = *inner->text;
            } else {
                throw std::runtime_error("无法构造的值: =");
            }
        }
        if (!text) throw std::runtime_error("标量标签不能用于映射");
        return *text;
    }

    // An item of !!omap or !!pairs, checked as written: a mapping of exactly one member, whose
    // key is no merge; given as a (key, value) sequence, as the reference loader gives pairs.
    Value pair(Event ev, int depth) {
        if (depth > kMaxDepth) throw std::runtime_error("YAML 嵌套过深");
        const char* wrong = "有序映射的每一项必须是单个键值对";
        Value key, value;
        if (ev.type() == YAML_ALIAS_EVENT) {
            const Anchored& a = anchored(ev.e);
            if (a.merge_key || a.value.kind != Kind::mapping || a.value.entries->size() != 1)
                throw std::runtime_error(wrong);
            count(1);
            key = a.value.entries->front().key;
            value = a.value.entries->front().value;
        } else {
            if (ev.type() != YAML_MAPPING_START_EVENT) throw std::runtime_error(wrong);
            count(1);
            begin_anchor(ev.e.data.mapping_start.anchor, Kind::mapping);
            Event k = next();
            if (k.type() == YAML_MAPPING_END_EVENT || is_merge_key(k))
                throw std::runtime_error(wrong);
            key = node(std::move(k), depth + 1);
            value = node(next(), depth + 1);
            if (next().type() != YAML_MAPPING_END_EVENT) throw std::runtime_error(wrong);
            Value item;
            item.kind = Kind::mapping;
            item.entries = std::vector<Member>{Member{key, value}};
            remember(ev.e.data.mapping_start.anchor, item);
        }
        Value p;
        p.kind = Kind::sequence;
        p.items = std::vector<Value>{std::move(key), std::move(value)};
        return p;
    }

    // The mappings a merge key's value gives, in the order the reference loader merges them: a
    // mapping, or a sequence of mappings from the last to the first. The value's own tags do not
    // matter, only its shape. Their members are copied into the mapping, as the reference loader
    // copies them: that is built, and counted here.
    void merge_value(Event ev, int depth, std::vector<Value>& merged) {
        auto take = [&](const Value& m) {
            if (m.kind != Kind::mapping && m.kind != Kind::set)
                throw std::runtime_error("合并键只能合并映射");
            count(m.entries->size());
            merged.push_back(m);
        };
        auto alias = [&](const Event& e) {
            count(1);
            return anchored(e.e).value;
        };
        auto as_mapping = [&](Event e) {
            if (e.type() == YAML_ALIAS_EVENT) return alias(e);
            if (e.type() != YAML_MAPPING_START_EVENT)
                throw std::runtime_error("合并键只能合并映射");
            count(1);
            const auto& start = e.e.data.mapping_start;
            begin_anchor(start.anchor, Kind::mapping);
            Value m = mapping(depth + 1, Kind::mapping);
            remember(start.anchor, m);
            std::string tag = str(start.tag);
            if (start.anchor && !resolved_by_content(tag) && tag != kTagPrefix + "map" &&
                tag != kTagPrefix + "set")
                anchors_[str(start.anchor)].refused = "不支持的标签: " + tag;
            return m;
        };
        if (ev.type() == YAML_SEQUENCE_START_EVENT) {
            count(1);
            begin_anchor(ev.e.data.sequence_start.anchor, Kind::sequence);
            std::vector<Value> items;
            for (Event item = next(); item.type() != YAML_SEQUENCE_END_EVENT; item = next())
                items.push_back(as_mapping(std::move(item)));
            for (auto it = items.rbegin(); it != items.rend(); ++it) take(*it);
            Value seq;
            seq.kind = Kind::sequence;
            seq.items = std::move(items);
            const auto& start = ev.e.data.sequence_start;
            remember(start.anchor, seq);
            std::string tag = str(start.tag);
            if (start.anchor && !resolved_by_content(tag) && tag != kTagPrefix + "seq" &&
                tag != kTagPrefix + "omap" && tag != kTagPrefix + "pairs")
                anchors_[str(start.anchor)].refused = "不支持的标签: " + tag;
            return;
        }
        if (ev.type() == YAML_ALIAS_EVENT) {
            Value v = alias(ev);
            if (v.kind == Kind::sequence) {
                for (auto it = v.items->rbegin(); it != v.items->rend(); ++it) take(*it);
                return;
            }
            take(v);
            return;
        }
        take(as_mapping(std::move(ev)));
    }

    void merge_key_anchor(const Event& k) {
        if (k.type() != YAML_SCALAR_EVENT || !k.e.data.scalar.anchor) return;
        begin_anchor(k.e.data.scalar.anchor, Kind::null);
        anchors_[str(k.e.data.scalar.anchor)].merge_key = true;
    }

    // A "=" key is the string "=" (or the text a !!value key has).
    Value value_key(const Event& k) {
        const auto& s = k.e.data.scalar;
        Value key = Value::of_string(std::string(reinterpret_cast<const char*>(s.value), s.length));
        count(1);
        begin_anchor(s.anchor, Kind::string);
        remember(s.anchor, key);
        return key;
    }

    // Merge keys (<<) as the reference loader has them: the merged members come first, in the
    // order merge_value gives them, then the mapping's own; a key that comes again keeps its
    // first place and takes the later value, so the mapping's own members win, and of two
    // merge keys the later one.
    Value mapping(int depth, Kind kind) {
        if (depth > kMaxDepth) throw std::runtime_error("YAML 嵌套过深");
        std::vector<Member> own;
        std::vector<Value> merged;
        for (Event k = next(); k.type() != YAML_MAPPING_END_EVENT; k = next()) {
            if (is_merge_key(k)) {
                merge_key_anchor(k);
                merge_value(next(), depth, merged);
                continue;
            }
            Value key = is_value_key(k) ? value_key(k) : node(std::move(k), depth);
            Value value = node(next(), depth);
            if (key.kind == Kind::mapping || key.kind == Kind::sequence || key.kind == Kind::set)
                throw std::runtime_error("不可用作键的值");
            own.push_back(Member{std::move(key), std::move(value)});
        }
        size_t members = own.size();
        for (const Value& m : merged) members += m.entries->size();
        MappingBuilder result(kind, members);
        for (const Value& m : merged)
            for (const Member& member : *m.entries) result.put(member.key, member.value);
        for (auto& [k, v] : own) result.put(std::move(k), std::move(v));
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
