// The runtime value with its structural and key equality, hash, query-language comparisons and
// text forms. A value owns all it holds (copies are deep); records order fields byte-wise. Every
// operation here walks nested lists, records and paths on the heap, so a value of any depth is
// copied, dropped, compared, hashed and printed within a small fixed stack.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "base/siphash.h"
#include "model/binop.h"
#include "model/element_binding.h"

namespace mirelo {

// The outcome of ordering two values.
enum class PartialOrdering : uint8_t { Less, Equal, Greater, Unordered };

// The variant tags, in tag order (the tag is part of the hash).
enum class ValueKind : uint8_t {
    Null,
    Int,
    Float,
    Str,
    Bool,
    List,
    Record,
    Node,
    Edge,
    Path,
    Date,
    LocalDatetime,
};

struct Value {
    struct Null {};
    struct Int {
        int64_t value;
    };
    struct Float {
        double value;
    };
    struct Str {
        std::string value;
    };
    struct Bool {
        bool value;
    };
    struct List {
        std::vector<Value> items;
    };
    struct Record {
        std::map<std::string, Value, std::less<>> fields;  // unique names, byte-wise order
    };
    struct Node {
        NodeId id;
    };
    struct Edge {
        EdgeId id;
    };
    struct Path {
        std::vector<Value> items;  // the node and edge values along the path
    };
    struct Date {
        int32_t days;  // since 1970-01-01, proleptic Gregorian
    };
    struct LocalDatetime {
        int64_t millis;  // since 1970-01-01T00:00:00, no time zone
    };

    // Alternative index == ValueKind.
    using Variant = std::variant<Null, Int, Float, Str, Bool, List, Record, Node, Edge, Path, Date,
                                 LocalDatetime>;

    Variant data;

    Value() : data(Null{}) {}
    template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
        (!std::is_same_v<std::remove_cvref_t<T>, Value>)Value(T&& x)
        : data(std::forward<T>(x)) {}

    Value(const Value& other);
    Value(Value&& other) noexcept = default;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept = default;
    ~Value();

    ValueKind kind() const { return static_cast<ValueKind>(data.index()); }
    bool is_null() const { return kind() == ValueKind::Null; }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(data);
    }
    // requires: is<T>() (otherwise std::bad_variant_access)
    template <class T>
    const T& get() const {
        return std::get<T>(data);
    }
    template <class T>
    T& get() {
        return std::get<T>(data);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&data);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&data);
    }

    // An independent deep copy (the copy constructor does the same).
    Value clone() const { return *this; }

    // Structural equality: same variant required (Int 1 != Float 1.0), floats by IEEE ==
    // (NaN unequal to itself, 0.0 == -0.0).
    bool eq(const Value& other) const;
    friend bool operator==(const Value& a, const Value& b) { return a.eq(b); }

    // The equality that agrees with `hash`: as `eq`, but floats compare by their canonical bit
    // patterns (all NaNs alike, -0.0 as 0.0). Grouping keys and DISTINCT use it.
    bool key_eq(const Value& other) const;

    // The order of sorting and of MIN and MAX: numbers across Int and Float (an Int beside a
    // Float as a float), strings byte-wise, false before true, dates and local datetimes by
    // count. NaN, nulls, lists, records, elements, paths and mixed kinds are unordered. Within
    // one kind, Equal implies `key_eq` (floats: -0.0 equals 0.0; NaN is unordered).
    PartialOrdering partial_cmp(const Value& other) const;

    // Feeds the canonical form (tag, then payload) into the hasher.
    void hash(SipHasher13& h) const;

    // Display text, appended to `out`: "NULL", 3.0, "text", [1, 2], {a: 1}, n0, e5, <n0, e5, n1>,
    // 2024-01-05, 2024-01-05T10:30:00.
    void fmt(std::string& out) const;
    std::string to_string() const;

    // Debug text, appended to `out`: Null, Int(-7), Str("a\n"), List([Int(1)]), Record({"k":
    // Null}).
    void debug(std::string& out) const;
    std::string debug_text() const;
};

using ValueList = std::vector<Value>;
using ValueRecord = std::map<std::string, Value, std::less<>>;

inline PartialOrdering partial_cmp(const Value& a, const Value& b) {
    return a.partial_cmp(b);
}

// One display text per value, in order.
std::vector<std::string> values_to_strings(const std::vector<Value>& values);

// ---- comparison of the query language ----

enum class EqOutcome : uint8_t {
    False,         // comparable and not equal
    True,          // comparable and equal
    Unknown,       // a null took part
    Incomparable,  // the two kinds cannot be compared
};

// Three-valued equality: Int and Float numerically, lists/paths/records element-wise.
EqOutcome ternary_equals(const Value& a, const Value& b);

// One comparison operator (Lt, Gt, Le, Ge, Eq, Ne); false for any other operator, for a null
// operand and for kinds that do not compare. Eq and Ne agree with `ternary_equals`.
bool compare_values(const Value& a, BinOp op, const Value& b);

// ---- paths of bindings ----

// `first` followed by `second` without its first element (the junction node both share).
// requires: !second.empty()  (an empty second path is an internal fault)
BindingPath concat_path(const BindingPath& first, const BindingPath& second);

// ---- hash-table support ----

// The properties of one node or edge: one entry per name, its own randomly seeded hasher, so
// iteration order is unspecified.
using PropertyMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

// Hash and equality for tables keyed by values (grouping, hash joins): `Value::hash` and
// `Value::key_eq`. Each hasher instance draws its own key.
struct ValueKeyHash {
    using is_avalanching = void;
    SipKey key = fresh_sip_key();
    size_t operator()(const Value& v) const;
};
struct ValueKeyEqual {
    bool operator()(const Value& a, const Value& b) const { return a.key_eq(b); }
};

// The same for lists of values (a grouping key, a DISTINCT row).
struct ValuesKeyHash {
    using is_avalanching = void;
    SipKey key = fresh_sip_key();
    size_t operator()(const std::vector<Value>& vs) const;
};
struct ValuesKeyEqual {
    bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const;
};
bool values_key_eq(const std::vector<Value>& a, const std::vector<Value>& b);

}  // namespace mirelo

// fmt::format("{}", value) gives the display text (no format specifiers).
template <>
struct fmt::formatter<mirelo::Value> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <class Ctx>
    auto format(const mirelo::Value& v, Ctx& ctx) const {
        std::string s = v.to_string();
        auto out = ctx.out();
        for (char c : s)
            *out++ = c;
        return out;
    }
};
