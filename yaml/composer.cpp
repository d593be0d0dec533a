// libyaml's events composed into plain values in one pass: anchors, aliases, merges, the special
// keys and tags of the safe schema, and the bounds.
#include <yaml.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/text.hpp"
#include "yaml/reasons.hpp"
#include "yaml/scalars.hpp"
#include "yaml/yaml.hpp"

namespace yaml {

using Kind = Value::Kind;

namespace {

// What makes two keys the same key, as Value's equality has it, so that a mapping of many
// members is composed in linear time. Collections and NaN have none: they equal no other key.
std::optional<std::string> key_signature(const Value& v) {
    if (v.is_collection() || (v.kind == Kind::floating && std::isnan(v.floating)))
        return std::nullopt;
    std::string sig(1, static_cast<char>('a' + static_cast<int>(v.kind)));
    if (v.kind == Kind::boolean) return sig + (v.boolean ? "1" : "0");
    if (v.kind == Kind::integer && !v.integer_overflow) return sig + std::to_string(v.integer);
    if (v.kind == Kind::integer) return "I" + *v.text;
    if (v.kind == Kind::floating) {
        const double f = v.floating == 0 ? 0.0 : v.floating;  // -0.0 equals 0.0
        return sig.append(reinterpret_cast<const char*>(&f), sizeof f);
    }
    return v.kind == Kind::null ? sig : sig + *v.text;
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
    Value out(kind);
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
    explicit Composer(std::string_view text, const std::atomic<bool>* stop)
        : text_(text), stop_(stop) {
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
        if (after.type != YAML_STREAM_END_EVENT)
            throw std::runtime_error("第 " + std::to_string(after.line) +
                                     " 行的“---”开始了第二份内容，请删除该行");
        return root;
    }

private:
    // A document is refused beyond these: the composer recurses once per level, and a merge
    // copies the members it takes. An alias shares what it names and costs one node. A node
    // costs some 200 bytes composed: the budget keeps a read under about 40 MB, where a real
    // configuration has a few dozen nodes.
    static constexpr int kMaxDepth = 256;
    static constexpr size_t kMaxNodes = 200000;

    struct Anchor {
        Value value;
        bool done = false;       // its node has ended
        bool merge_key = false;  // it is on a "<<" key
        bool value_key = false;  // it is on a "=" key
        bool tagged = false;     // a merge of it would meet a tag: its own or an item's
        std::string refused;     // why it cannot be built where an alias puts it
    };

    [[noreturn]] static void refuse(const std::string& why, size_t line) {
        throw std::runtime_error(why + "（第 " + std::to_string(line) + " 行）");
    }

    // The 1-based line of a byte offset into the text.
    size_t line_at(size_t offset) const {
        const std::string_view before = text_.substr(0, std::min(offset, text_.size()));
        return static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    }

    // libyaml's reason, with the line where a construct left open (a quote, a bracket) began as
    // well as the line where it was found wanting, as PyYAML's message has both. A common problem
    // comes first in the user's words (the notification shows that line), libyaml's after it.
    [[noreturn]] void refuse_syntax() {
        const std::string problem = parser_.problem ? parser_.problem : "语法错误";
        // The reader sets only an offset (a character the stream may not hold).
        if (parser_.error == YAML_READER_ERROR)
            refuse("YAML 错误: " + problem, line_at(parser_.problem_offset));
        const size_t line = parser_.problem_mark.line + 1;
        const std::string context = parser_.context ? parser_.context : "";
        const size_t began = context.empty() ? line : parser_.context_mark.line + 1;
        std::string told = plain_syntax_reason(problem, context, text_, line, began);
        if (!told.empty()) told += "\n";
        if (began != line)
            refuse(told + "YAML 错误: " + context + "（第 " + std::to_string(began) +
                       " 行开始）: " + problem,
                   line);
        refuse(told + "YAML 错误: " + problem, line);
    }

    Node next() {
        // A quit that comes during a long read ends it here.
        if (stop_ && stop_->load()) throw Stopped();
        yaml_event_t e{};
        if (!yaml_parser_parse(&parser_, &e)) refuse_syntax();
        auto str = [](const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; };
        const auto& d = e.data;
        Node n{e.type, "", "", "", false, e.start_mark.line + 1};
        if (e.type == YAML_ALIAS_EVENT) n.anchor = str(d.alias.anchor);
        if (e.type == YAML_SCALAR_EVENT) {
            n.anchor = str(d.scalar.anchor), n.tag = str(d.scalar.tag);
            n.text.assign(reinterpret_cast<const char*>(d.scalar.value), d.scalar.length);
            n.plain = untagged(n.tag) && d.scalar.plain_implicit;
        }
        if (e.type == YAML_SEQUENCE_START_EVENT)
            n.anchor = str(d.sequence_start.anchor), n.tag = str(d.sequence_start.tag);
        if (e.type == YAML_MAPPING_START_EVENT)
            n.anchor = str(d.mapping_start.anchor), n.tag = str(d.mapping_start.tag);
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

    // Why safe loading cannot build a collection with this tag, given those its kind takes ("" when
    // it can). A scalar's tag on a mapping it would build from the mapping's "=" member.
    static std::string tag_problem(const std::string& tag, std::initializer_list<const char*> fit) {
        if (untagged(tag)) return "";
        for (const char* t : fit)
            if (tag == kTagPrefix + t) return "";
        return (is_scalar_tag(tag) ? "标量的标签不能用于集合: " : "不支持的标签: ") + tag;
    }

    void count(size_t nodes, size_t line, int depth = 0) {
        if (depth > kMaxDepth) refuse("YAML 嵌套过深", line);
        nodes_ += nodes;
        if (nodes_ > kMaxNodes) refuse("YAML 文档过大", line);
    }

    void begin(const Node& n) {
        if (!n.anchor.empty() && !anchors_.emplace(n.anchor, Anchor{}).second)
            refuse("重复的锚点: " + n.anchor, n.line);
    }

    Anchor* end(const Node& n, const Value& v, bool tagged = false) {
        tagged_ = tagged;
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
        if (!it->second.done)
            refuse("别名 *" + n.anchor + " 在它所指的节点之内 (值不能包含自身)", n.line);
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
        count(1, n.line, depth);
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
                    v = n.plain           ? resolve_plain_scalar(n.text)
                        : untagged(n.tag) ? Value::of_string(n.text)
                                          : with_tag(n.tag, n.text);
                } catch (const std::runtime_error& e) {
                    refuse(e.what(), n.line);
                }
                end(n, v);
                return v;
            }
            case YAML_SEQUENCE_START_EVENT:
                return sequence(n, depth);
            case YAML_MAPPING_START_EVENT: {
                if (auto why = tag_problem(n.tag, {"map", "set"}); !why.empty())
                    refuse(why, n.line);
                begin(n);
                Value v = mapping(depth, n.tag == kTagPrefix + "set" ? Kind::set : Kind::mapping);
                end(n, v, !untagged(n.tag));
                return v;
            }
            default:
                refuse("YAML 结构错误", n.line);
        }
    }

    Value sequence(const Node& n, int depth) {
        bool pairs = n.tag == kTagPrefix + "omap" || n.tag == kTagPrefix + "pairs";
        if (auto why = tag_problem(n.tag, {"seq", "omap", "pairs"}); !why.empty())
            refuse(why, n.line);
        begin(n);
        std::vector<Value> items;
        bool tagged = !untagged(n.tag);
        const bool merging = std::exchange(merging_list_, false);  // a merge's list: see merge()
        for (Node item = next(); item.type != YAML_SEQUENCE_END_EVENT; item = next()) {
            if (merging && item.type != YAML_ALIAS_EVENT && !untagged(item.tag))
                refuse("合并的值不能带标签", item.line);
            if (pairs) {
                items.push_back(pair(item, depth + 1));
                continue;
            }
            tagged |= item.type == YAML_ALIAS_EVENT ? alias(item).tagged : !untagged(item.tag);
            items.push_back(node(item, depth + 1));
        }
        Value v(Kind::sequence);
        items.shrink_to_fit();
        v.items = std::move(items);
        end(n, v, tagged);
        return v;
    }

    // An item of !!omap or !!pairs: a mapping of exactly one member, given as a (key, value)
    // sequence, as the reference loader gives pairs. The item's own tag is not built.
    Value pair(const Node& item, int depth) {
        const char* wrong = "有序映射的每一项必须是单个键值对";
        count(1, item.line, depth);
        if (item.type == YAML_ALIAS_EVENT) refuse("有序映射的项不能是别名", item.line);
        if (item.type != YAML_MAPPING_START_EVENT) refuse(wrong, item.line);
        if (is_scalar_tag(item.tag)) refuse(tag_problem(item.tag, {}), item.line);
        begin(item);
        Node k = next();
        if (k.type == YAML_MAPPING_END_EVENT) refuse(wrong, item.line);
        if (is_merge_key(k)) refuse("有序映射的项不能含有合并键 <<", k.line);
        if (is_value_key(k)) refuse("无法构造的值: =", k.line);
        Value key = node(k, depth + 1);
        Value value = node(next(), depth + 1);
        if (next().type != YAML_MAPPING_END_EVENT) refuse(wrong, item.line);
        Value p(Kind::sequence);
        p.items = std::vector<Value>{key, value};
        // Elsewhere, through an alias, the item is built as a mapping of its own, with its tag.
        Kind kind = item.tag == kTagPrefix + "set" ? Kind::set : Kind::mapping;
        if (Anchor* a = end(item, merge_members(kind, {}, {{key, value}}), !untagged(item.tag)))
            a->refused =
                key.is_collection() ? "不可用作键的值" : tag_problem(item.tag, {"map", "set"});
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
            if (key.is_collection()) refuse("不可用作键的值", k.line);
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
        Value value;
        if (v.type == YAML_ALIAS_EVENT) {
            const Anchor& a = alias(v);
            if (a.merge_key || a.value_key || !a.refused.empty()) refuse(wrong, v.line);
            value = a.value;
            tagged_ = a.tagged;
        } else {
            if (!untagged(v.tag)) refuse(tagged, v.line);
            merging_list_ = v.type == YAML_SEQUENCE_START_EVENT;
            value = node(v, depth);
        }
        if (tagged_) refuse(tagged, v.line);
        std::vector<Value> single{value};
        const std::vector<Value>& items = value.kind == Kind::sequence ? *value.items : single;
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            if (it->kind != Kind::mapping && it->kind != Kind::set) refuse(wrong, v.line);
            count(it->entries->size(), v.line);
            merged.push_back(*it);
        }
    }

    std::string_view text_;
    const std::atomic<bool>* stop_;
    yaml_parser_t parser_{};
    std::unordered_map<std::string, Anchor> anchors_;
    size_t nodes_ = 0;
    bool tagged_ = false;        // the last node composed carries a tag, or a list item of it does
    bool merging_list_ = false;  // the next list composed is a merge's value
};

}  // namespace

Value parse_yaml(const std::string& text, const std::atomic<bool>* stop) {
    // A byte-order mark at the start is not part of the document.
    std::string_view body(text);
    if (platform::has_utf8_bom(body)) body.remove_prefix(3);
    // libyaml would name the first line whatever line holds the byte (an editor's ANSI or
    // UTF-16 save).
    if (size_t line = platform::first_non_utf8_line(body))
        throw std::runtime_error("文件不是 UTF-8 编码（第 " + std::to_string(line) +
                                 " 行）：请用记事本“另存为”，编码选“UTF-8”");
    Composer composer(body, stop);
    return composer.document();
}

}  // namespace yaml
