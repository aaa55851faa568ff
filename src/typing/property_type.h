// Property record types: the properties of a node or edge (stored element, graph-type entry,
// or pattern), open to further properties, closed, or impossible. Plain values copied whole;
// the algebra is pure except `insert`, which edits its record in place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "typing/simple_type.h"

namespace mirelo {

struct PropertyType {
    // The listed properties with these types; any other property may be present too.
    struct Open {
        TypeMap fields;
    };
    // Exactly the listed properties.
    struct Closed {
        TypeMap fields;
    };
    // No element has this record type.
    struct Zero {};
    using Variant = std::variant<Open, Closed, Zero>;

    Variant v;

    // The default is an Open record without fields: every property set.
    PropertyType() : v(Open{}) {}
    template <class A>
    requires is_variant_alternative<std::remove_cvref_t<A>, Variant>::value PropertyType(A&& alt)
        : v(std::forward<A>(alt)) {}
    // Copies and moves are out of line: inlined variant moves draw false maybe-uninitialized
    // warnings from g++ 12 at -O2.
    PropertyType(const PropertyType&);
    PropertyType(PropertyType&&) noexcept;
    PropertyType& operator=(const PropertyType&);
    PropertyType& operator=(PropertyType&&) noexcept;
    ~PropertyType();

    static PropertyType open(TypeMap fields) { return Open{std::move(fields)}; }
    static PropertyType closed(TypeMap fields) { return Closed{std::move(fields)}; }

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
    // The field map of Open and Closed; null for Zero.
    const TypeMap* fields() const;
    TypeMap* fields();

    bool operator==(const PropertyType& other) const;
    bool eq(const PropertyType& other) const { return *this == other; }
    PropertyType clone() const { return *this; }

    // "{*}", "{a:int,b:str,*}", "{}", "{a:int,b:str}" or "⊥".
    void fmt(std::string& out) const;
    std::string fmt() const;
    std::string debug() const;

    // Optimistic: whether an element with record type x may have record type y.
    static bool may_conform_to(const PropertyType& x, const PropertyType& y);
    // Intersection; a field whose meet is empty stays in the record.
    static PropertyType meet(const PropertyType& x, const PropertyType& y);
    // The type that reading the property gives: unlisted is Star on Open, Null on Closed.
    SimpleType lookup(std::string_view name) const;
    // Sets the field, replacing an earlier entry; a Zero record stays Zero.
    void insert(std::string name, SimpleType type);
    bool is_empty() const;
};

// One "{}:{}" text (name, type text) per field, in map order.
std::vector<std::string> property_type_entry_texts(const TypeMap& fields);

}  // namespace mirelo

template <>
struct fmt::formatter<mirelo::PropertyType> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const mirelo::PropertyType& t, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(t.fmt(), ctx);
    }
};
