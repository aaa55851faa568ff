// Simple types: the value types of the static type system (expressions, properties, record
// fields, scalar variables, CAST targets) with their lattice algebra. Plain trees copied whole;
// every operation is pure and builds a new value, and unions are never normalised (except by
// unite_distinct, which the inference from data uses).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/box.h"
#include "model/type_debug.h"

namespace mirelo {

struct SimpleType;
struct Value;

// Field or property name to type, ascending in byte order of the names.
using TypeMap = std::map<std::string, SimpleType, std::less<>>;

struct SimpleType {
    struct Z {};
    struct F {};
    struct B {};
    struct S {};
    struct Star {};
    struct Null {};
    struct Zero {};
    struct Union {
        Box<SimpleType> first;
        Box<SimpleType> second;
    };
    struct Group {
        Box<SimpleType> inner;
    };
    struct List {
        Box<SimpleType> element;
    };
    struct Record {
        TypeMap fields;
    };
    struct Node {};
    struct Edge {};
    struct Path {};
    struct Date {};
    struct LocalDatetime {};
    // Alternatives in tag order (also the order of the stored JSON variant list).
    using Variant = std::variant<Z, F, B, S, Star, Null, Zero, Union, Group, List, Record, Node,
                                 Edge, Path, Date, LocalDatetime>;

    Variant v;

    // The default is Star: no constraint.
    SimpleType() : v(Star{}) {}
    template <class A>
    requires is_variant_alternative<std::remove_cvref_t<A>, Variant>::value SimpleType(A&& alt)
        : v(std::forward<A>(alt)) {}
    // Copies and moves are out of line: inlined variant moves draw false maybe-uninitialized
    // warnings from g++ 12 at -O2.
    SimpleType(const SimpleType&);
    SimpleType(SimpleType&&) noexcept;
    SimpleType& operator=(const SimpleType&);
    SimpleType& operator=(SimpleType&&) noexcept;
    // Long union chains (a list value of many shapes) are torn down without recursion.
    ~SimpleType();

    static SimpleType make_union(SimpleType first, SimpleType second);
    static SimpleType group(SimpleType inner);
    static SimpleType list(SimpleType element);
    static SimpleType record(TypeMap fields);

    std::size_t tag() const { return v.index(); }
    template <class A>
    bool is() const {
        return std::holds_alternative<A>(v);
    }
    template <class A>
    const A* get_if() const {
        return std::get_if<A>(&v);
    }
    template <class A>
    A* get_if() {
        return std::get_if<A>(&v);
    }

    // Structural equality; no law applied (Star and unions are not special).
    bool operator==(const SimpleType& other) const;
    bool eq(const SimpleType& other) const { return *this == other; }
    SimpleType clone() const { return *this; }

    // Text form: "int", "float", "bool", "str", "*", "null", "⊥", "{} | {}", "group<{}>",
    // "[{}]", "{name type, ...}", "node", "edge", "path", "date", "local datetime".
    void fmt(std::string& out) const;
    std::string fmt() const;
    // Developer dump: variant names with payloads; nothing depends on its layout.
    std::string debug() const;

    // Join: Zero is neutral, equal operands give one, otherwise Union(a, b). Operands are taken
    // by value so that folding many types into one union moves instead of copying.
    // (`union` is a keyword, hence the trailing underscore.)
    static SimpleType union_(SimpleType a, SimpleType b);
    // `a` followed by each member of `b` (the non-union parts of its union chain) that neither
    // `a` nor an earlier member has; Zero adds nothing. Unlike union_, it never repeats a member,
    // so a fold over many values of a few shapes stays as large as the shapes.
    static SimpleType unite_distinct(SimpleType a, SimpleType b);
    // Intersection; the result is not tested for emptiness.
    static SimpleType meet(const SimpleType& a, const SimpleType& b);
    // Whether null is admitted anywhere in the type (lists and record fields included).
    bool contains_null() const;
    // Whether no value can have this type.
    bool is_empty() const;
    // Optimistic: whether some value of type x may also be of type y. No numeric widening.
    static bool may_conform_to(const SimpleType& x, const SimpleType& y);
};

// True at the first position where the two name sequences differ (by length, then bytes);
// false when either runs out first.
bool record_keys_differ(const TypeMap& first, const TypeMap& second);

// One "{} {}" text (name, type text) per field, in map order.
std::vector<std::string> simple_type_record_entry_texts(const TypeMap& fields);

// The type of a stored value: Null is Zero, nodes, edges and paths are Star, a list is typed
// by the union of its element types in order (an empty list is [*]), a record field by field.
// No recursion over nesting.
SimpleType simple_type_of_value(const Value& value);
// The type of a stored value as DEFAULT inference and the conformance checks see it: as
// simple_type_of_value, except that null is Null (a null-valued property admits null rather than
// nothing) and list element types are united with unite_distinct. No recursion over nesting.
SimpleType data_type_of_value(const Value& value);
// start united, left to right, with the type of each value.
SimpleType union_of_value_types(std::span<const Value> values, SimpleType start);

}  // namespace mirelo

template <>
struct fmt::formatter<mirelo::SimpleType> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const mirelo::SimpleType& t, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(t.fmt(), ctx);
    }
};
