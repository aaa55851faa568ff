// Element ids and what a pattern variable is bound to. This is the least shape that values and
// paths need; the query engine adds its own operations on bindings as free functions.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

namespace mirelo {

struct Value;
class SipHasher13;

// Dense element ids: stored elements from 0, elements created since open from the stored count.
using NodeId = uint32_t;
using EdgeId = uint32_t;

struct ElementBinding {
    struct Node {
        NodeId id;
        bool operator==(const Node&) const = default;
    };
    struct Edge {  // a directed edge
        EdgeId id;
        bool operator==(const Edge&) const = default;
    };
    struct UndirectedEdge {
        EdgeId id;
        bool operator==(const UndirectedEdge&) const = default;
    };
    struct Null {  // an unmatched OPTIONAL element
        bool operator==(const Null&) const = default;
    };
    struct Group {  // one entry per lap of a quantified pattern
        std::vector<ElementBinding> items;
    };
    struct Path {  // a named path: node, edge, node, ...
        std::vector<ElementBinding> items;
    };
    // Variant order is the binding's variant number.
    using Variant = std::variant<Node, Edge, UndirectedEdge, Null, Group, Path>;

    Variant data;

    ElementBinding() : data(Null{}) {}
    template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
        (!std::is_same_v<std::remove_cvref_t<T>, ElementBinding>)ElementBinding(T&& x)
        : data(std::forward<T>(x)) {}

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(data);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&data);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&data);
    }

    // True when the two differ: another variant, another id, or (groups and paths) another
    // length or a differing member. Two Nulls are equal, so are two empty groups.
    bool ne(const ElementBinding& other) const;
    bool operator==(const ElementBinding& other) const { return !ne(other); }
    // Node and edge ids become Node and Edge values, Null becomes Null, a group a List of its
    // members' values and a path a Path of them.
    Value to_value() const;
    // Agrees with `ne`: the variant takes part, then the ids or the members in order.
    void hash(SipHasher13& h) const;
};

// A path of bindings: starts with a node and alternates edge and node; length zero is one node.
using BindingPath = std::vector<ElementBinding>;

}  // namespace mirelo
