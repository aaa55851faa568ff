// Descriptor types (one element: labels and property record), variable types (what a pattern
// variable is bound to) and schemas (one graph type: its node and edge type lists). Type values
// are trees copied whole; a Schema is built once and then shared read-only by reference count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "model/label_type.h"
#include "typing/property_type.h"
#include "typing/simple_type.h"

namespace mirelo {

struct Schema;

struct DescriptorType {
    LabelType label;
    PropertyType props;

    bool operator==(const DescriptorType& other) const;
    bool eq(const DescriptorType& other) const { return *this == other; }
    DescriptorType clone() const { return *this; }

    // "*" for an unconstrained descriptor, else "{} {}" (label text, record text).
    void fmt(std::string& out) const;
    std::string fmt() const;
    std::string debug() const;

    // Labels satisfy, and only then the records may conform.
    static bool may_conform_to(const DescriptorType& x, const DescriptorType& y);
    // Label meet and record meet, x's side first in both.
    static DescriptorType meet(const DescriptorType& x, const DescriptorType& y);
};

struct VariableType {
    struct Node {
        DescriptorType desc;
    };
    // left is the source endpoint, right the target.
    struct EdgeDirectional {
        DescriptorType desc;
        Box<VariableType> left;
        Box<VariableType> right;
    };
    // The endpoints have no order; left is the one written first.
    struct EdgeNonDirectional {
        DescriptorType desc;
        Box<VariableType> left;
        Box<VariableType> right;
    };
    struct Union {
        Box<VariableType> first;
        Box<VariableType> second;
    };
    // A group variable of a quantified pattern: at least min_count bindings of inner.
    struct Group {
        Box<VariableType> inner;
        uint64_t min_count = 0;
    };
    struct Null {};
    struct Path {};
    struct Scalar {
        SimpleType type;
    };
    struct Zero {};
    // Alternatives in tag order.
    using Variant = std::variant<Node, EdgeDirectional, EdgeNonDirectional, Union, Group, Null,
                                 Path, Scalar, Zero>;

    Variant v;

    // The default is Zero: no binding.
    VariableType() : v(Zero{}) {}
    template <class A>
    requires is_variant_alternative<std::remove_cvref_t<A>, Variant>::value VariableType(A&& alt)
        : v(std::forward<A>(alt)) {}
    // Copies and moves are out of line: inlined variant moves draw false maybe-uninitialized
    // warnings from g++ 12 at -O2.
    VariableType(const VariableType&);
    VariableType(VariableType&&) noexcept;
    VariableType& operator=(const VariableType&);
    VariableType& operator=(VariableType&&) noexcept;
    // Long union chains (restrictions to large schemas) are torn down without recursion.
    ~VariableType();

    static VariableType node(DescriptorType desc) { return Node{std::move(desc)}; }
    static VariableType make_union(VariableType first, VariableType second);
    static VariableType group(VariableType inner, uint64_t min_count);
    static VariableType scalar(SimpleType type) { return Scalar{std::move(type)}; }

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
    // The descriptor of a Node or either edge form; null otherwise.
    const DescriptorType* descriptor() const;

    bool operator==(const VariableType& other) const;
    bool eq(const VariableType& other) const { return *this == other; }
    VariableType clone() const { return *this; }

    // "⸨{}⸩", "{}-[{}]->{}", "{}-[{}]-{}", "{} + {}", "group<{}>", "group<{}>[{}..]", "Null",
    // "path", the scalar's text, "⊥".
    void fmt(std::string& out) const;
    std::string fmt() const;
    std::string debug() const;

    // Optimistic and directed: whether a binding of type x (a schema's or an element's) may
    // also have type y (a pattern's or a query's).
    static bool may_conform_to(const VariableType& x, const VariableType& y);
    // The type of reading property `name` through a variable of this type.
    SimpleType attribute_type(std::string_view name) const;
    // Edges whose endpoints are unconstrained nodes (label Star, open record without fields).
    static VariableType any_directed_edge(DescriptorType desc);
    static VariableType any_undirected_edge(DescriptorType desc);

    // Join: Zero is neutral, equal operands give one, otherwise Union(a, b).
    static VariableType union_(VariableType a, VariableType b);
    // Intersection; not tested for emptiness.
    static VariableType meet(const VariableType& a, const VariableType& b);
    // Meet of two directed edge shapes: Zero when an endpoint is not a Node.
    static VariableType meet_directed_edges(const DescriptorType& d1, const VariableType& l1,
                                            const VariableType& r1, const DescriptorType& d2,
                                            const VariableType& l2, const VariableType& r2);
    bool is_empty() const;
    // The part of a node or edge type that the schema's entries admit, in schema order.
    static VariableType restrict_to_schema(const Schema& schema, const VariableType& a);
};

// One graph type: node types (each a Node) and edge types (each an edge with Node endpoints),
// in the order they are tried, printed and stored. Never changed once built.
struct Schema {
    std::vector<VariableType> nodes;
    std::vector<VariableType> edges;

    // A schema shared by every holder without copying its lists.
    static std::shared_ptr<const Schema> create(std::vector<VariableType> nodes,
                                                std::vector<VariableType> edges);
    // One unconstrained node type, then an unconstrained directed and undirected edge type:
    // every element conforms to it.
    static std::shared_ptr<const Schema> permissive();

    bool operator==(const Schema& other) const = default;
    std::string debug() const;
};

using SchemaRef = std::shared_ptr<const Schema>;

}  // namespace mirelo

template <>
struct fmt::formatter<mirelo::DescriptorType> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const mirelo::DescriptorType& t, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(t.fmt(), ctx);
    }
};

template <>
struct fmt::formatter<mirelo::VariableType> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const mirelo::VariableType& t, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(t.fmt(), ctx);
    }
};
