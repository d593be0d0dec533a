// A YAML value as safe loading gives it: plain mappings, sequences and scalars.
#pragma once
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace yaml {

// A part of a value that is built once and then never changes, so that copies share it: an alias
// refers to the nodes its anchor built, and a copied value costs one node, whatever it holds.
// One pointer with the count beside the part (a std::shared_ptr is two): merges copy members,
// and a member's size is what a chain of merges costs.
template <class T>
class Shared {
public:
    Shared() = default;
    Shared(T v) : box_(new Box{1, std::move(v)}) {}  // NOLINT: implicit by design
    Shared(const Shared& o) noexcept : box_(o.box_) {
        if (box_) box_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    Shared(Shared&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
    Shared& operator=(Shared o) noexcept {
        std::swap(box_, o.box_);
        return *this;
    }
    ~Shared() {
        if (box_ && box_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box_;
    }
    const T& operator*() const {
        static const T none{};
        return box_ ? box_->value : none;
    }
    const T* operator->() const { return &**this; }
    friend bool operator==(const Shared& a, const Shared& b) {
        return a.box_ == b.box_ || *a == *b;
    }
    friend bool operator==(const Shared& a, const T& b) { return *a == b; }

private:
    struct Box {
        std::atomic<long> refs;
        const T value;
    };
    Box* box_ = nullptr;
};

struct Member;

struct Value {
    // set: a !!set (keys only); binary: a !!binary, decoded into `text`. !!omap and !!pairs are
    // sequences of two-item sequences, as the reference loader gives lists of pairs.
    enum class Kind : unsigned char {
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
    bool integer_overflow = false;  // a whole number beyond 64 bits
    long long integer = 0;
    double floating = 0;
    Shared<std::string> text;  // a string's value; for other scalars the text as written
    Shared<std::vector<Value>> items;
    Shared<std::vector<Member>> entries;  // a mapping's (or a set's) members in order

    Value() = default;
    explicit Value(Kind k) : kind(k) {}
    Value(Kind k, std::string t) : kind(k), text(std::move(t)) {}
    static Value of_int(long long v);
    static Value of_string(std::string s) { return Value(Kind::string, std::move(s)); }
    bool truthy() const;
    bool is_string() const { return kind == Kind::string; }
    bool is_collection() const { return kind >= Kind::sequence; }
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
