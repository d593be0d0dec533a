// libyaml's events composed into plain values in one pass: anchors, aliases, merges, the special
// keys and tags of the safe schema, and the bounds.
#include <yaml.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/text.hpp"
#include "yaml/scalars.hpp"
#include "yaml/yaml.hpp"

namespace yaml {

using Kind = Value::Kind;

namespace {

// What makes two keys the same key, as Value's equality has it, so that a mapping of many
// members is composed in linear time.
std::optional<std::string> key_signature(const Value& v) {
    auto tagged = [](char tag, const std::string& rest) { return std::string(1, tag) + rest; };
    switch (v.kind) {
        case Kind::null:
            return "n";
        case Kind::boolean:
            return v.boolean ? "b1" : "b0";
        case Kind::integer:
            return v.integer_overflow ? tagged('I', *v.text) : tagged('i', std::to_string(v.integer));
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

bool is_collection(const Value& v) {
    return v.kind == Kind::sequence || v.kind == Kind::mapping || v.kind == Kind::set;
}

// A mapping's members: the merged ones first (in the order given), then its own; a key that comes
// again keeps its first place and takes the later value, as a dict does.
Value merge_members(Kind kind, const std::vector<Value>& merged, std::vector<Member> own) {
    size_t size = own.size();
    for (const Value& m : merged) size += m.entries->size();
    std::vector<Member> entries;
    std::unordered_map<std::string, size_t> index;
    entries.reserve(size);
    index.reserve(size);
    auto put = [&](Value key, Value value) {
        if (auto sig = key_signature(key)) {
            auto [it, fresh] = index.try_emplace(*sig, entries.size());
            if (!fresh) return void(entries[it->second].value = std::move(value));
        }
        entries.push_back(Member{std::move(key), std::move(value)});
    };
    for (const Value& m : merged)
        for (const Member& member : *m.entries) put(member.key, member.value);
    for (auto& [k, v] : own) put(std::move(k), std::move(v));
    Value out;
    out.kind = kind;
    out.entries = std::move(entries);
    return out;
}

// One event of libyaml's, with what the composer needs of it copied out.
struct Node {
    yaml_event_type_t type = YAML_NO_EVENT;
    std::string anchor, tag, text;  // a scalar's text; an alias's anchor is its name
    bool plain = false;             // a scalar the resolver types by its text
    size_t line = 0;
};

class Composer {
public:
    // `text` must outlive the composer: the parser reads it in place.
    explicit Composer(std::string_view text) {
        if (!yaml_parser_initialize(&parser_)) throw std::runtime_error("无法初始化 YAML 解析器");
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
    ~Composer() { yaml_parser_delete(&parser_); }
    Composer(const Composer&) = delete;
    Composer& operator=(const Composer&) = delete;

    Value document() {
        next();  // the stream's start
        Node start = next();
        if (start.type == YAML_STREAM_END_EVENT) return Value();  // an empty stream
        Value root = node(next(), 0);
        next();  // the document's end
        Node after = next();
        if (after.type != YAML_STREAM_END_EVENT) refuse("YAML 文件包含多个文档", after.line);
        return root;
    }

private:
    // A document is refused beyond these: the composer recurses once per level, and a merge
    // copies the members it takes. An alias shares what it names and costs one node.
    static constexpr int kMaxDepth = 256;
    static constexpr size_t kMaxNodes = 1000000;

    struct Anchor {
        Value value;
        bool done = false;       // its node has ended
        bool merge_key = false;  // it is on a "<<" key
        bool value_key = false;  // it is on a "=" key
        bool tagged = false;     // a merge of it would meet a tag: its own or an item's
        std::string refused;     // why it cannot be built where an alias puts it
    };

    [[noreturn]] static void refuse(const std::string& why, size_t line) {
        throw std::runtime_error(why + " (第 " + std::to_string(line) + " 行)");
    }

    Node next() {
        yaml_event_t e{};
        if (!yaml_parser_parse(&parser_, &e))
            refuse(std::string("YAML 错误: ") + (parser_.problem ? parser_.problem : "语法错误"),
                   parser_.problem_mark.line + 1);
        auto str = [](const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; };
        Node n;
        n.type = e.type;
        n.line = e.start_mark.line + 1;
        if (e.type == YAML_ALIAS_EVENT) n.anchor = str(e.data.alias.anchor);
        if (e.type == YAML_SCALAR_EVENT) {
            const auto& s = e.data.scalar;
            n.anchor = str(s.anchor);
            n.tag = str(s.tag);
            n.text.assign(reinterpret_cast<const char*>(s.value), s.length);
            n.plain = untagged(n.tag) && s.plain_implicit;
        }
        if (e.type == YAML_SEQUENCE_START_EVENT) {
            n.anchor = str(e.data.sequence_start.anchor);
            n.tag = str(e.data.sequence_start.tag);
        }
        if (e.type == YAML_MAPPING_START_EVENT) {
            n.anchor = str(e.data.mapping_start.anchor);
            n.tag = str(e.data.mapping_start.tag);
        }
        yaml_event_delete(&e);
        return n;
    }

    // No tag, or the non-specific "!": the resolver decides.
    static bool untagged(const std::string& tag) { return tag.empty() || tag == "!"; }

    static bool is_scalar_tag(const std::string& tag) {
        for (const char* t : {"str", "null", "bool", "int", "float", "timestamp", "binary"})
            if (tag == kTagPrefix + t) return true;
        return false;
    }

    void count(size_t nodes, size_t line) {
        nodes_ += nodes;
        if (nodes_ > kMaxNodes) refuse("YAML 文档过大", line);
    }

    void begin(const Node& n) {
        if (!n.anchor.empty() && !anchors_.emplace(n.anchor, Anchor{}).second)
            refuse("重复的锚点: " + n.anchor, n.line);
    }

    Anchor* end(const Node& n, const Value& v, bool tagged = false) {
        if (n.anchor.empty()) return nullptr;
        Anchor& a = anchors_[n.anchor];
        a.value = v;
        a.done = true;
        a.tagged = tagged;
        return &a;
    }

    const Anchor& alias(const Node& n) {
        auto it = anchors_.find(n.anchor);
        if (it == anchors_.end()) refuse("未定义的别名: " + n.anchor, n.line);
        if (!it->second.done) refuse("别名 *" + n.anchor + " 在它所指的节点之内 (值不能包含自身)", n.line);
        return it->second;
    }

    bool is_merge_key(const Node& k) {
        if (k.type == YAML_ALIAS_EVENT) return alias(k).merge_key;
        return k.type == YAML_SCALAR_EVENT &&
               (k.tag == kTagPrefix + "merge" || (k.plain && k.text == "<<"));
    }

    // "=" (or a !!value tag) as a mapping's key is a string key for the reference loader.
    static bool is_value_key(const Node& k) {
        return k.type == YAML_SCALAR_EVENT &&
               (k.tag == kTagPrefix + "value" || (k.plain && k.text == "="));
    }

    Value node(const Node& n, int depth) {
        if (depth > kMaxDepth) refuse("YAML 嵌套过深", n.line);
        count(1, n.line);
        switch (n.type) {
            case YAML_ALIAS_EVENT: {
                const Anchor& a = alias(n);
                if (a.merge_key) refuse("无法构造的值: <<", n.line);
                if (a.value_key) refuse("= 只能用作映射的普通键，不能经别名使用", n.line);
                if (!a.refused.empty()) refuse(a.refused, n.line);
                return a.value;
            }
            case YAML_SCALAR_EVENT: {
                begin(n);
                Value v;
                try {
                    v = n.plain ? resolve_plain_scalar(n.text)
                                : untagged(n.tag) ? Value::of_string(n.text) : with_tag(n.tag, n.text);
                } catch (const std::runtime_error& e) {
                    refuse(e.what(), n.line);
                }
                end(n, v);
                return v;
            }
            case YAML_SEQUENCE_START_EVENT:
                return sequence(n, depth);
            case YAML_MAPPING_START_EVENT: {
                bool set = n.tag == kTagPrefix + "set";
                if (is_scalar_tag(n.tag)) refuse("标量的标签不能用于映射: " + n.tag, n.line);
                if (!untagged(n.tag) && !set && n.tag != kTagPrefix + "map")
                    refuse("不支持的标签: " + n.tag, n.line);
                begin(n);
                Value v = mapping(depth, set ? Kind::set : Kind::mapping);
                end(n, v, !untagged(n.tag));
                return v;
            }
            default:
                refuse("YAML 结构错误", n.line);
        }
    }

    Value sequence(const Node& n, int depth) {
        bool pairs = n.tag == kTagPrefix + "omap" || n.tag == kTagPrefix + "pairs";
        if (is_scalar_tag(n.tag)) refuse("标量的标签不能用于序列: " + n.tag, n.line);
        if (!untagged(n.tag) && !pairs && n.tag != kTagPrefix + "seq")
            refuse("不支持的标签: " + n.tag, n.line);
        begin(n);
        std::vector<Value> items;
        bool tagged = !untagged(n.tag);
        for (Node item = next(); item.type != YAML_SEQUENCE_END_EVENT; item = next()) {
            if (pairs) {
                items.push_back(pair(item, depth + 1));
                continue;
            }
            tagged |= item.type == YAML_ALIAS_EVENT ? alias(item).tagged : !untagged(item.tag);
            items.push_back(node(item, depth + 1));
        }
        Value v;
        v.kind = Kind::sequence;
        items.shrink_to_fit();
        v.items = std::move(items);
        end(n, v, tagged);
        return v;
    }

    // An item of !!omap or !!pairs: a mapping of exactly one member, given as a (key, value)
    // sequence, as the reference loader gives pairs. The item's own tag is not built.
    Value pair(const Node& item, int depth) {
        const char* wrong = "有序映射的每一项必须是单个键值对";
        if (depth > kMaxDepth) refuse("YAML 嵌套过深", item.line);
        count(1, item.line);
        if (item.type == YAML_ALIAS_EVENT) refuse("有序映射的项不能是别名", item.line);
        if (item.type != YAML_MAPPING_START_EVENT) refuse(wrong, item.line);
        if (is_scalar_tag(item.tag)) refuse("标量的标签不能用于映射: " + item.tag, item.line);
        begin(item);
        Node k = next();
        if (k.type == YAML_MAPPING_END_EVENT) refuse(wrong, item.line);
        if (is_merge_key(k)) refuse("有序映射的项不能含有合并键 <<", k.line);
        if (is_value_key(k)) refuse("无法构造的值: =", k.line);
        Value key = node(k, depth + 1);
        Value value = node(next(), depth + 1);
        if (next().type != YAML_MAPPING_END_EVENT) refuse(wrong, item.line);
        Value p;
        p.kind = Kind::sequence;
        p.items = std::vector<Value>{key, value};
        // Elsewhere, through an alias, the item is built as a mapping of its own, with its tag.
        bool set = item.tag == kTagPrefix + "set";
        Kind kind = set ? Kind::set : Kind::mapping;
        if (Anchor* a = end(item, merge_members(kind, {}, {Member{key, value}}), !untagged(item.tag))) {
            if (is_collection(key)) a->refused = "不可用作键的值";
            if (!untagged(item.tag) && !set && item.tag != kTagPrefix + "map")
                a->refused = "不支持的标签: " + item.tag;
        }
        return p;
    }

    // Merge keys (<<) as the reference loader has them: the merged members first, in the order
    // merge() gives them, then the mapping's own; so its own members win, and of two merge keys
    // the later one.
    Value mapping(int depth, Kind kind) {
        std::vector<Member> own;
        std::vector<Value> merged;
        for (Node k = next(); k.type != YAML_MAPPING_END_EVENT; k = next()) {
            if (is_merge_key(k)) {
                if (!k.anchor.empty() && k.type == YAML_SCALAR_EVENT) {
                    begin(k);
                    end(k, Value::of_string(k.text))->merge_key = true;
                }
                merge(next(), depth + 1, merged);
                continue;
            }
            Value key;
            if (is_value_key(k)) {
                count(1, k.line);
                begin(k);
                key = Value::of_string(k.text);
                if (Anchor* a = end(k, key)) a->value_key = true;
            } else {
                key = node(k, depth + 1);
            }
            Value value = node(next(), depth + 1);
            if (is_collection(key)) refuse("不可用作键的值", k.line);
            own.push_back(Member{std::move(key), std::move(value)});
        }
        return merge_members(kind, merged, std::move(own));
    }

    // What a merge key's value gives, in the order the reference loader merges it: a mapping, or
    // a list of mappings from the last to the first. Its members are copied into the mapping, as
    // the reference loader copies them: that is built, and counted.
    void merge(const Node& v, int depth, std::vector<Value>& merged) {
        const char* wrong = "合并键只能合并映射或映射的列表";
        const char* tagged = "合并的值不能带标签";
        if (depth > kMaxDepth) refuse("YAML 嵌套过深", v.line);
        count(1, v.line);
        auto take = [&](const Value& m, size_t line) {
            if (m.kind != Kind::mapping && m.kind != Kind::set) refuse(wrong, line);
            count(m.entries->size(), line);
            merged.push_back(m);
        };
        if (v.type == YAML_ALIAS_EVENT) {
            const Anchor& a = alias(v);
            if (a.merge_key || a.value_key || !a.refused.empty()) refuse(wrong, v.line);
            if (a.tagged) refuse(tagged, v.line);
            if (a.value.kind != Kind::sequence) return take(a.value, v.line);
            for (auto it = a.value.items->rbegin(); it != a.value.items->rend(); ++it)
                take(*it, v.line);
            return;
        }
        if (!untagged(v.tag)) refuse(tagged, v.line);
        if (v.type == YAML_MAPPING_START_EVENT) {
            begin(v);
            Value m = mapping(depth, Kind::mapping);
            end(v, m);
            return take(m, v.line);
        }
        if (v.type != YAML_SEQUENCE_START_EVENT) refuse(wrong, v.line);
        begin(v);
        std::vector<Value> items;
        for (Node item = next(); item.type != YAML_SEQUENCE_END_EVENT; item = next()) {
            if (item.type == YAML_ALIAS_EVENT && alias(item).tagged) refuse(tagged, item.line);
            if (item.type != YAML_ALIAS_EVENT && item.type != YAML_MAPPING_START_EVENT)
                refuse(wrong, item.line);
            if (item.type == YAML_MAPPING_START_EVENT && !untagged(item.tag)) refuse(tagged, item.line);
            items.push_back(node(item, depth + 1));
        }
        for (auto it = items.rbegin(); it != items.rend(); ++it) take(*it, v.line);
        Value seq;
        seq.kind = Kind::sequence;
        seq.items = std::move(items);
        end(v, seq);
    }

    yaml_parser_t parser_{};
    std::unordered_map<std::string, Anchor> anchors_;
    size_t nodes_ = 0;
};

}  // namespace

Value parse_yaml(const std::string& text) {
    // A byte-order mark at the start is not part of the document.
    std::string_view body(text);
    if (platform::has_utf8_bom(body)) body.remove_prefix(3);
    Composer composer(body);
    return composer.document();
}

}  // namespace yaml
