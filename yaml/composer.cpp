// libyaml's events composed into plain values: anchors, aliases, merges and the node bound.
#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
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

// libyaml's events of one text, read once and kept: a later pass composes them again.
class Recording {
public:
    explicit Recording(const std::string& text) {
        if (!yaml_parser_initialize(&parser_)) throw std::runtime_error("无法初始化 YAML 解析器");
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
    ~Recording() {
        for (yaml_event_t& e : events_) yaml_event_delete(&e);
        yaml_parser_delete(&parser_);
    }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // The event at `index`, parsed when first asked for. Valid while the recording lives.
    const yaml_event_t& at(size_t index) {
        while (events_.size() <= index) {
            yaml_event_t e{};
            if (!yaml_parser_parse(&parser_, &e)) {
                std::string problem = parser_.problem ? parser_.problem : "语法错误";
                throw std::runtime_error("YAML 错误 (第 " +
                                         std::to_string(parser_.problem_mark.line + 1) +
                                         " 行): " + problem);
            }
            events_.push_back(e);
        }
        return events_[index];
    }

private:
    yaml_parser_t parser_{};
    std::vector<yaml_event_t> events_;
};

// A mapping's pairs as the reference's !!omap counts them: once the reference has merged
// into it (it does before it builds anything deeper than the mapping, or of its own
// depth), or as written.
struct Shape {
    size_t flat = 0;
    size_t written = 0;
    bool special_first = false;  // the first key as written is "<<" or "="
};

// An anchor is known from its node's start on, as the reference composer has it: an alias
// inside the node it names gets what the previous pass built there (value, shape and depth;
// at first an empty node of that kind) in place of the whole.
struct Anchored {
    Value value;
    bool done = false;       // the node has ended
    bool merge_key = false;  // the anchor is on a "<<" key
    // A node the reference never builds as it is written (a merge value whose tag its
    // shape cannot take, a node with such a part where nothing is built): used where only
    // its members count, and an alias to it anywhere else refuses the document, with this.
    std::string refused;
    bool parts_refused = false;  // a part of it cannot be built: a merge of it refuses too
    size_t errors = 0;           // failures inside what is not built, at the node's start
    Shape shape;                 // a mapping's pairs
    int depth = 0;               // where the reference merges into it
    bool value_tag = false;      // "=" (or !!value): a string key, or nothing that can be built
    // A scalar's tag on a mapping: the members a merge of it takes, and whether one of them
    // cannot be built.
    Value members;
    bool members_refused = false;
};

// What a merge of an anchored node takes.
const Value& merged_value(const Anchored& a) {
    return a.members.kind == Value::Kind::mapping ? a.members : a.value;
}

bool merge_refused(const Anchored& a) {
    return a.parts_refused || (a.members.kind == Value::Kind::mapping && a.members_refused);
}

// Composes values from libyaml's events.
class Composer {
public:
    // `prior`: each anchor's value from the previous pass, which an alias inside the node it
    // names gets in place of the whole; `last`: no further pass follows.
    Composer(Recording& events, const std::map<std::string, Anchored>& prior, bool last)
        : events_(events), prior_(prior), last_(last) {}

    Value document() {
        expect(YAML_STREAM_START_EVENT);
        Event e = next();
        if (e.type() == YAML_STREAM_END_EVENT) return Value();  // an empty stream
        if (e.type() != YAML_DOCUMENT_START_EVENT) throw std::runtime_error("YAML 结构错误");
        Value root = node(next(), 0);
        check_value_tags();
        expect(YAML_DOCUMENT_END_EVENT);
        if (next().type() != YAML_STREAM_END_EVENT)
            throw std::runtime_error("YAML 文件包含多个文档");
        return root;
    }

    // An alias inside the node it names was met: the reference builds a value that holds
    // itself, which another pass with this pass's values unrolls one level further.
    bool recursive() const { return recursive_; }
    const std::map<std::string, Anchored>& anchors() const { return anchors_; }

private:
    // One event of the recording, which owns what it points to.
    struct Event {
        yaml_event_t e;
        yaml_event_type_t type() const { return e.type; }
    };

    Event next() { return Event{events_.at(position_++)}; }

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

    // Where a node is built: the depth and the start event of the mapping or sequence that
    // builds it. The reference builds one level at a time, each in the order of the document.
    struct Site {
        int depth = -1;
        size_t index = 0;
    };

    // "=" cannot be built as a value, unless the reference has made that node a string first:
    // it does when it merges into a mapping that has the node as a key, which it does before
    // it builds what that mapping holds. So an anchored "=" used as a value is a string only if
    // an alias to it (or the node itself) is the key of a mapping built before that use.
    struct ValueTagUses {
        std::vector<Site> as_value, as_key;
    };

    void value_tag_use(const std::string& anchor, bool as_key) {
        if (lenient_) return;  // not built
        auto& uses = value_tag_uses_[anchor];
        (as_key ? uses.as_key : uses.as_value).push_back(site_);
    }

    void check_value_tags() const {
        for (const auto& [name, uses] : value_tag_uses_)
            for (const Site& use : uses.as_value) {
                bool string =
                    std::any_of(uses.as_key.begin(), uses.as_key.end(), [&](const Site& k) {
                        return k.depth < use.depth ||
                               (k.depth == use.depth && k.index <= use.index);
                    });
                if (!string) throw std::runtime_error("无法构造的值: =");
            }
    }

    void count(size_t nodes) {
        nodes_ += nodes;
        if (nodes_ > kMaxNodes) throw std::runtime_error("YAML 文档过大");
    }

    // At the node's start; a name used twice refuses the document.
    void begin_anchor(const yaml_char_t* anchor, Kind kind) {
        if (!anchor) return;
        Anchored a;
        auto before = prior_.find(str(anchor));
        if (before != prior_.end()) {
            a.value = before->second.value;
            a.shape = before->second.shape;
            a.depth = before->second.depth;
        } else {
            a.value.kind = kind;
        }
        a.errors = errors_;
        if (!anchors_.emplace(str(anchor), std::move(a)).second)
            throw std::runtime_error("重复的锚点: " + str(anchor));
    }

    // At the node's end: a part the reference would refuse to build makes the node refused.
    void remember(const yaml_char_t* anchor, const Value& v) {
        if (!anchor) return;
        Anchored& a = anchors_[str(anchor)];
        a.value = v;
        a.done = true;
        if (errors_ == a.errors) return;
        if (a.refused.empty()) a.refused = last_error_;
        a.parts_refused = true;
    }

    // A mapping with a scalar's tag: what its tag builds, and the members a merge of it takes.
    void remember_tagged(const yaml_char_t* anchor, const Value& v, Value members, bool refused) {
        remember(anchor, v);
        if (!anchor) return;
        Anchored& a = anchors_[str(anchor)];
        a.members = std::move(members);
        a.members_refused = refused;
    }

    void remember_mapping(const yaml_char_t* anchor, const Value& v, int depth) {
        remember(anchor, v);
        if (!anchor) return;
        Anchored& a = anchors_[str(anchor)];
        a.shape = shape_;
        a.depth = depth;
    }

    const Anchored& anchored(const yaml_event_t& alias) {
        auto it = anchors_.find(str(alias.data.alias.anchor));
        if (it == anchors_.end())
            throw std::runtime_error("未定义的别名: " + str(alias.data.alias.anchor));
        if (!it->second.done) recursive_ = true;
        return it->second;
    }

    // A check on what an alias inside its own node refers to waits for the last pass, which
    // sees the most of it.
    bool unsure(const Anchored& a) const { return !a.done && !last_; }

    // What the reference refuses only when it builds the node: refuses the document, unless
    // nothing is built here (lenient_), where it only marks the anchors around it.
    void fail(const std::string& why) {
        if (!lenient_) throw std::runtime_error(why);
        ++errors_;
        last_error_ = why;
    }

    // Composes what the reference never builds: its failures stay inside. Whether there were.
    template <class F>
    bool leniently(F compose) {
        size_t errors = errors_;
        ++lenient_;
        compose();
        --lenient_;
        return std::exchange(errors_, errors) != errors;
    }

    // A tag that leaves the node to the resolver: none, or the non-specific "!".
    static bool resolved_by_content(const std::string& tag) { return tag.empty() || tag == "!"; }

    // Typed by its text, as libyaml says the reference reads it: plain and untagged, or with "!"
    // (quoted or not, but not empty).
    static bool typed_by_text(const yaml_event_t& e) {
        return resolved_by_content(str(e.data.scalar.tag)) && e.data.scalar.plain_implicit;
    }

    static bool plain_text_is(const Event& k, std::string_view text) {
        const auto& s = k.e.data.scalar;
        return typed_by_text(k.e) &&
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
        if (typed_by_text(e)) {
            try {
                return resolve_plain_scalar(text);
            } catch (const std::runtime_error& refused) {
                return failed(refused.what(), text);
            }
        }
        return resolved_by_content(tag) ? Value::of_string(text) : tagged(tag, text);
    }

    Value tagged(const std::string& tag, const std::string& text) {
        try {
            return with_tag(tag, text);
        } catch (const std::runtime_error& refused) {
            return failed(refused.what(), text);
        }
    }

    // A scalar that cannot be built keeps its text, which "=" elsewhere may still take.
    Value failed(const std::string& why, const std::string& text) {
        fail(why);
        Value v;
        v.text = text;
        return v;
    }

    // `key`: the node is a key of a mapping the reference merges into (and so builds as such).
    Value node(Event ev, int depth, bool key = false) {
        if (depth > kMaxDepth) throw std::runtime_error("YAML 嵌套过深");
        count(1);
        switch (ev.type()) {
            case YAML_ALIAS_EVENT: {
                const Anchored& a = anchored(ev.e);
                if (a.merge_key) fail("无法构造的值: <<");
                if (!a.refused.empty()) fail(a.refused);
                if (a.value_tag) value_tag_use(str(ev.e.data.alias.anchor), key);
                return a.value;
            }
            case YAML_SCALAR_EVENT: {
                const yaml_char_t* anchor = ev.e.data.scalar.anchor;
                if (anchor && is_value_key(ev)) {  // as a value: see check_value_tags
                    Value v = value_key(ev, false);
                    value_tag_use(str(anchor), false);
                    return v;
                }
                begin_anchor(anchor, Kind::null);
                Value v = scalar(ev.e);
                remember(ev.e.data.scalar.anchor, v);
                return v;
            }
            case YAML_SEQUENCE_START_EVENT: {
                std::string tag = str(ev.e.data.sequence_start.tag);
                bool pairs = tag == kTagPrefix + "omap" || tag == kTagPrefix + "pairs";
                begin_anchor(ev.e.data.sequence_start.anchor, Kind::sequence);
                if (auto problem = tag_problem(tag, {"seq", "omap", "pairs"}); !problem.empty())
                    fail(problem);
                std::vector<Value> items;
                Site around = std::exchange(site_, Site{depth, position_ - 1});
                for (Event item = next(); item.type() != YAML_SEQUENCE_END_EVENT; item = next())
                    items.push_back(pairs ? pair(std::move(item), depth + 1)
                                          : node(std::move(item), depth + 1));
                site_ = around;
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
                    const yaml_char_t* anchor = ev.e.data.mapping_start.anchor;
                    begin_anchor(anchor, Kind::null);
                    int around = std::exchange(scalar_depth_, depth);
                    ValueKeyText t = value_key_text(depth + 1);
                    scalar_depth_ = around;
                    Value v = tagged(tag, t.text);
                    remember_tagged(anchor, v, std::move(t.built), t.refused);
                    return v;
                }
                begin_anchor(ev.e.data.mapping_start.anchor, set ? Kind::set : Kind::mapping);
                if (auto problem = tag_problem(tag, {"map", "set"}); !problem.empty())
                    fail(problem);
                Value v = mapping(depth + 1, set ? Kind::set : Kind::mapping);
                remember_mapping(ev.e.data.mapping_start.anchor, v, depth);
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
    // "=" key, as written, and refuses a mapping without one. Nothing else in the mapping is
    // built there; it is composed all the same, for the anchors it holds and as the members a
    // merge of the mapping takes, which that merge builds.
    struct ValueKeyText {
        std::string text;
        Value built;           // what the node gives where it is built: a mapping's members
        bool refused = false;  // building it fails
    };

    ValueKeyText value_key_text(int depth) {
        if (depth > kMaxDepth) throw std::runtime_error("YAML 嵌套过深");
        std::optional<std::string> text;
        ValueKeyText out;
        std::vector<Member> own;
        std::vector<Value> merged;
        for (Event k = next(); k.type() != YAML_MAPPING_END_EVENT; k = next()) {
            if (is_merge_key(k)) {
                size_t pairs = 0;
                out.refused |= leniently([&] {
                    merge_key_anchor(k);
                    merge_value(next(), depth, merged, pairs);
                });
                continue;
            }
            Value key, value;
            if (!text && is_value_key(k)) {
                key = value_key(k, false);
                ValueKeyText under = value_text(next(), depth);
                text = under.text;
                value = under.built;
                out.refused |= under.refused;
            } else {
                out.refused |= leniently([&] {
                    key = is_value_key(k) ? value_key(k, false) : node(std::move(k), depth);
                    value = node(next(), depth);
                });
            }
            if (key.kind == Kind::mapping || key.kind == Kind::sequence || key.kind == Kind::set)
                out.refused = true;
            else
                own.push_back(Member{std::move(key), std::move(value)});
        }
        if (!text) fail("标量标签不能用于映射");
        out.text = text.value_or("");
        out.built = merge_members(Kind::mapping, merged, std::move(own));
        return out;
    }

    // The text under a "=" key (a scalar as written, or what a mapping holds under its own),
    // and the node as it is built elsewhere.
    ValueKeyText value_text(Event v, int depth) {
        count(1);
        ValueKeyText out;
        if (v.type() == YAML_SCALAR_EVENT) {
            const auto& sc = v.e.data.scalar;
            begin_anchor(sc.anchor, Kind::null);
            out.refused = leniently([&] {
                out.built = scalar(v.e);
                remember(sc.anchor, out.built);
            });
            out.text.assign(reinterpret_cast<const char*>(sc.value), sc.length);
            return out;
        }
        if (v.type() == YAML_MAPPING_START_EVENT) {
            // Its own tag does not matter here, only where it is built.
            const yaml_char_t* anchor = v.e.data.mapping_start.anchor;
            std::string tag = str(v.e.data.mapping_start.tag);
            begin_anchor(anchor, Kind::mapping);
            out = value_key_text(depth + 1);
            bool parts = out.refused;  // a member cannot be built
            if (is_scalar_tag(tag)) {
                // Built, it is what its tag makes of its text, and its members are not built.
                Value members = std::move(out.built);
                out.refused = leniently([&] { out.built = tagged(tag, out.text); });
                remember_tagged(anchor, out.built, std::move(members), parts);
            } else {
                out.refused = parts || !tag_problem(tag, {"map", "set"}).empty();
                remember(anchor, out.built);
                if (anchor) anchors_[str(anchor)].parts_refused = parts;
            }
            if (anchor && out.refused && anchors_[str(anchor)].refused.empty())
                anchors_[str(anchor)].refused = "无法构造的值";
            return out;
        }
        if (v.type() == YAML_ALIAS_EVENT) {
            const Anchored& anchor = anchored(v.e);
            const Value& a = anchor.value;
            out.built = a;
            out.refused = !anchor.refused.empty();
            // A node around this one: a scalar's tag on a mapping recurses without end, and a
            // mapping the reference has merged into before (one around it, or not deeper than
            // the mapping this text is for) holds "=" as a string key, not as this key.
            bool merged = a.kind == Kind::mapping && anchor.depth < scalar_depth_;
            const Value* inner = !anchor.done || merged    ? nullptr
                                 : a.kind == Kind::mapping ? a.find("=")
                                                           : &a;
            if (inner && inner->kind < Kind::sequence)
                out.text = *inner->text;
            else
                fail("无法构造的值: =");
            return out;
        }
        out.built = node(std::move(v), depth);  // a sequence, which has no text
        fail("无法构造的值: =");
        return out;
    }

    // Why the reference cannot build a node with this tag, given the tags its kind of node can
    // take ("" when it can).
    static std::string tag_problem(const std::string& tag, std::initializer_list<const char*> fit) {
        if (resolved_by_content(tag)) return "";
        for (const char* t : fit)
            if (tag == kTagPrefix + t) return "";
        return "不支持的标签: " + tag;
    }

    // An item of !!omap or !!pairs, checked as written: a mapping of exactly one member, whose
    // key is no merge; given as a (key, value) sequence, as the reference loader gives pairs.
    // The item's own tag is not built.
    Value pair(Event ev, int depth) {
        if (depth > kMaxDepth) throw std::runtime_error("YAML 嵌套过深");
        const char* wrong = "有序映射的每一项必须是单个键值对";
        count(1);
        Value key, value;
        if (ev.type() == YAML_ALIAS_EVENT) {
            const Anchored& a = anchored(ev.e);
            bool merged = a.depth < depth;  // at most the depth of the !!omap itself
            bool one = merged ? a.shape.flat == 1 : a.shape.written == 1 && !a.shape.special_first;
            if (!a.merge_key && (a.value.kind == Kind::mapping || a.value.kind == Kind::set) &&
                one && a.value.entries->size() == 1) {
                key = a.value.entries->front().key;
                value = a.value.entries->front().value;
            } else if (!unsure(a)) {
                fail(wrong);
            }
        } else if (ev.type() != YAML_MAPPING_START_EVENT) {
            node(std::move(ev), depth + 1);  // composed for the anchors it holds
            fail(wrong);
        } else {
            const auto& start = ev.e.data.mapping_start;
            begin_anchor(start.anchor, Kind::mapping);
            std::string problem = tag_problem(str(start.tag), {"map", "set"});
            if (start.anchor && !problem.empty()) anchors_[str(start.anchor)].refused = problem;
            size_t members = 0;
            for (Event k = next(); k.type() != YAML_MAPPING_END_EVENT; k = next()) {
                if (is_merge_key(k)) {
                    merge_key_anchor(k);
                    fail(wrong);
                }
                Value member_key = is_merge_key(k) ? Value() : node(std::move(k), depth + 1);
                Value member_value = node(next(), depth + 1);
                if (members++ == 0) {
                    key = std::move(member_key);
                    value = std::move(member_value);
                }
            }
            if (members != 1) fail(wrong);
            Value item;
            item.kind = Kind::mapping;
            item.entries = std::vector<Member>{Member{key, value}};
            remember(start.anchor, item);
        }
        Value p;
        p.kind = Kind::sequence;
        p.items = std::vector<Value>{std::move(key), std::move(value)};
        return p;
    }

    // The mappings a merge key's value gives, in the order the reference loader merges them: a
    // mapping, or a sequence of mappings from the last to the first. The value's own tags do not
    // matter, only its shape: a merged node is not built itself, so an alias to it elsewhere,
    // where it is, refuses the document when its tag does not fit. Their members are copied
    // into the mapping, as the reference loader copies them: that is built, and counted here.
    void merge_value(Event ev, int depth, std::vector<Value>& merged, size_t& pairs) {
        const char* wrong = "合并键只能合并映射";
        auto take = [&](const Value& m, bool unsure, size_t flat) {
            if (m.kind != Kind::mapping && m.kind != Kind::set) {
                if (!unsure) fail(wrong);
                return;
            }
            count(m.entries->size());
            merged.push_back(m);
            pairs += flat;
        };
        auto own_tag = [&](const yaml_char_t* anchor, const std::string& problem) {
            if (anchor && !problem.empty()) anchors_[str(anchor)].refused = problem;
        };
        struct Merged {
            Value value;
            bool unsure;
            std::string problem;  // its own tag's, which only an alias elsewhere meets
            size_t flat;
        };
        // A merged mapping, or nothing when the node is none.
        auto as_mapping = [&](Event e) -> std::optional<Merged> {
            count(1);
            if (e.type() == YAML_ALIAS_EVENT) {
                const Anchored& a = anchored(e.e);
                if (merge_refused(a)) fail("无法构造的值");
                return Merged{merged_value(a), unsure(a), a.refused, a.shape.flat};
            }
            if (e.type() != YAML_MAPPING_START_EVENT) {
                node(std::move(e), depth + 1);  // composed for the anchors it holds
                fail(wrong);
                return std::nullopt;
            }
            const auto& start = e.e.data.mapping_start;
            Kind kind = str(start.tag) == kTagPrefix + "set" ? Kind::set : Kind::mapping;
            begin_anchor(start.anchor, kind);
            std::string problem = tag_problem(str(start.tag), {"map", "set"});
            own_tag(start.anchor, problem);
            Value m = mapping(depth + 1, kind, true);
            // Merged into when the mapping it is merged into is built.
            remember_mapping(start.anchor, m, depth - 1);
            return Merged{std::move(m), false, problem, shape_.flat};
        };
        if (ev.type() == YAML_SEQUENCE_START_EVENT) {
            count(1);
            const auto& start = ev.e.data.sequence_start;
            begin_anchor(start.anchor, Kind::sequence);
            own_tag(start.anchor, tag_problem(str(start.tag), {"seq", "omap", "pairs"}));
            std::vector<Merged> items;
            for (Event item = next(); item.type() != YAML_SEQUENCE_END_EVENT; item = next())
                if (auto m = as_mapping(std::move(item))) items.push_back(std::move(*m));
            for (auto it = items.rbegin(); it != items.rend(); ++it)
                take(it->value, it->unsure, it->flat);
            std::vector<Value> values;
            for (Merged& m : items) {
                own_tag(start.anchor, m.problem);  // an item's tag is built with the list
                values.push_back(std::move(m.value));
            }
            Value seq;
            seq.kind = Kind::sequence;
            seq.items = std::move(values);
            remember(start.anchor, seq);
            return;
        }
        if (ev.type() == YAML_ALIAS_EVENT) {
            count(1);
            const Anchored& a = anchored(ev.e);
            if (merge_refused(a)) fail("无法构造的值");
            if (a.value.kind == Kind::sequence) {
                for (auto it = a.value.items->rbegin(); it != a.value.items->rend(); ++it)
                    take(*it, unsure(a), it->entries->size());
                return;
            }
            take(merged_value(a), unsure(a), a.shape.flat);
            return;
        }
        if (auto m = as_mapping(std::move(ev))) take(m->value, m->unsure, m->flat);
    }

    // An anchored "<<" key: a merge key again where an alias to it is a key; under "=" its text.
    void merge_key_anchor(const Event& k) {
        const auto& s = k.e.data.scalar;
        if (k.type() != YAML_SCALAR_EVENT || !s.anchor) return;
        begin_anchor(s.anchor, Kind::null);
        remember(s.anchor,
                 Value::of_string(std::string(reinterpret_cast<const char*>(s.value), s.length)));
        anchors_[str(s.anchor)].merge_key = true;
    }

    // A "=" key is the string "=" (or the text a !!value key has) in a mapping the reference
    // merges into (`merged`); an anchor on it is checked by check_value_tags.
    Value value_key(const Event& k, bool merged = true) {
        const auto& s = k.e.data.scalar;
        Value key = Value::of_string(std::string(reinterpret_cast<const char*>(s.value), s.length));
        count(1);
        begin_anchor(s.anchor, Kind::string);
        remember(s.anchor, key);
        if (s.anchor) {
            anchors_[str(s.anchor)].value_tag = true;
            if (merged) value_tag_use(str(s.anchor), true);
        }
        return key;
    }

    // Merge keys (<<) as the reference loader has them: the merged members come first, in the
    // order merge_value gives them, then the mapping's own; a key that comes again keeps its
    // first place and takes the later value, so the mapping's own members win, and of two
    // merge keys the later one.
    // `merged_into`: a merge value, whose members the mapping it is merged into builds.
    Value mapping(int depth, Kind kind, bool merged_into = false) {
        if (depth > kMaxDepth) throw std::runtime_error("YAML 嵌套过深");
        Site around = site_;
        if (!merged_into) site_ = Site{depth - 1, position_ - 1};
        std::vector<Member> own;
        std::vector<Value> merged;
        Shape shape;
        for (Event k = next(); k.type() != YAML_MAPPING_END_EVENT; k = next()) {
            if (shape.written++ == 0) shape.special_first = is_merge_key(k) || is_value_key(k);
            if (is_merge_key(k)) {
                merge_key_anchor(k);
                merge_value(next(), depth, merged, shape.flat);
                continue;
            }
            Value key = is_value_key(k) ? value_key(k) : node(std::move(k), depth, true);
            Value value = node(next(), depth);
            if (key.kind == Kind::mapping || key.kind == Kind::sequence || key.kind == Kind::set) {
                fail("不可用作键的值");
                continue;
            }
            own.push_back(Member{std::move(key), std::move(value)});
        }
        shape.flat += own.size();
        shape_ = shape;
        site_ = around;
        return merge_members(kind, merged, std::move(own));
    }

    static Value merge_members(Kind kind, const std::vector<Value>& merged,
                               std::vector<Member> own) {
        size_t members = own.size();
        for (const Value& m : merged) members += m.entries->size();
        MappingBuilder result(kind, members);
        for (const Value& m : merged)
            for (const Member& member : *m.entries) result.put(member.key, member.value);
        for (auto& [k, v] : own) result.put(std::move(k), std::move(v));
        return result.take();
    }

    Recording& events_;
    size_t position_ = 0;
    std::map<std::string, Anchored> anchors_;
    const std::map<std::string, Anchored>& prior_;
    bool last_;
    bool recursive_ = false;
    int lenient_ = 0;
    size_t errors_ = 0;  // failures inside what is not built
    std::string last_error_;
    size_t nodes_ = 0;
    Shape shape_;  // the last mapping's
    Site site_;    // where the node being composed is built
    std::map<std::string, ValueTagUses> value_tag_uses_;
    int scalar_depth_ = 0;  // the depth of the mapping whose "=" text is being read
};

}  // namespace

Value parse_yaml(const std::string& text) {
    // A byte-order mark at the start is not part of the document.
    std::string body = platform::has_utf8_bom(text) ? text.substr(3) : text;
    // A value that holds itself is unrolled to this many levels below each of its anchors: more
    // than a configuration is ever read to.
    constexpr int kPasses = 4;
    std::map<std::string, Anchored> prior;
    Recording events(body);
    for (int pass = 1;; ++pass) {
        Composer composer(events, prior, pass == kPasses);
        Value root = composer.document();
        if (!composer.recursive() || pass == kPasses) return root;
        prior = composer.anchors();
    }
}

}  // namespace yaml
