// Node sequence types: the possible sequences of node types along a path pattern, from its
// first node to its last, kept correlated across edges. Composed left to right against a
// schema; every operation is pure and builds a new value. There is no text form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/box.h"
#include "typing/variable_type.h"

namespace mirelo {

// The direction of an edge pattern; the checker passes the code.
enum class EdgeDirection : uint8_t {
    Right = 0,         // traversed from source to target
    Left = 1,          // traversed from target to source
    AnyDirection = 2,  // either way
    Undirected = 3,
};

struct NodeSequenceType {
    // One node of this descriptor.
    struct Start {
        DescriptorType desc;
    };
    // The previous sequence followed by one more node; the outermost Step is the last node.
    struct Step {
        DescriptorType desc;
        Box<NodeSequenceType> previous;
    };
    struct Union {
        Box<NodeSequenceType> first;
        Box<NodeSequenceType> second;
    };
    // No sequence: the path cannot match.
    struct Empty {};
    using Variant = std::variant<Start, Step, Union, Empty>;

    Variant v;

    NodeSequenceType() : v(Empty{}) {}
    template <class A>
        requires is_variant_alternative<std::remove_cvref_t<A>, Variant>::value
    NodeSequenceType(A&& alt) : v(std::forward<A>(alt)) {}
    // Out of line: inlined variant moves draw false maybe-uninitialized warnings from g++ 12.
    NodeSequenceType(const NodeSequenceType&);
    NodeSequenceType(NodeSequenceType&&) noexcept;
    NodeSequenceType& operator=(const NodeSequenceType&);
    NodeSequenceType& operator=(NodeSequenceType&&) noexcept;
    ~NodeSequenceType();

    std::size_t tag() const { return v.index(); }
    template <class A>
    bool is() const { return std::holds_alternative<A>(v); }
    template <class A>
    const A* get_if() const { return std::get_if<A>(&v); }
    template <class A>
    A* get_if() { return std::get_if<A>(&v); }

    bool operator==(const NodeSequenceType& other) const;
    bool eq(const NodeSequenceType& other) const { return *this == other; }
    NodeSequenceType clone() const { return *this; }
    std::string debug() const;

    // The sequences of one element type: a node gives one node, an edge its two endpoints in
    // the pattern's direction (an undirected edge type both ways whatever the direction).
    static NodeSequenceType from_variable_type(const VariableType& t, EdgeDirection direction);
    // The sequences of traversing an edge between these endpoint types; Empty unless both are
    // Nodes.
    static NodeSequenceType from_edge(const VariableType& left, const VariableType& right,
                                      EdgeDirection direction);
    // s followed by one more node of type t (Node, a union of them, or a group of them).
    static NodeSequenceType extend(NodeSequenceType s, const VariableType& t);
    // p followed by q, joined at p's last and q's first node; only the junction node is met and
    // narrowed to the schema's node types.
    static NodeSequenceType concat(const Schema& schema, const NodeSequenceType& p,
                                   const NodeSequenceType& q);
    VariableType first_node_type() const;
    VariableType last_node_type() const;
    // Only property records make a sequence empty, never labels.
    bool is_empty() const;
    // (`union` is a keyword, hence the trailing underscore.)
    static NodeSequenceType union_(NodeSequenceType a, NodeSequenceType b);
    static NodeSequenceType union_all(std::vector<NodeSequenceType> list);

    // The number of Start, Step and Union values in the tree, counted up to limit + 1.
    std::size_t size_at_most(std::size_t limit) const;
    // The same sequences cut down to their first and last node: each distinct (first, last)
    // pair of a non-empty member becomes one two-node sequence (a one-node member stays one).
    // Every reader of a path type (emptiness, first and last node, the junction of a concat)
    // sees only those ends, so typing stays exact while the size stops growing with the path.
    // Past kMaxWidenedEnds pairs the first nodes are forgotten (any node), still sound: only a
    // certainly-empty finding can be missed then.
    NodeSequenceType widened() const;
    // widened() when the tree holds more than kWidenAbove values, else a copy.
    static NodeSequenceType bounded(NodeSequenceType s);

    // A path type of a long pattern against a schema with several edge types between the same
    // node types holds exponentially many sequences; past this size it is widened.
    static constexpr std::size_t kWidenAbove = 256;
    static constexpr std::size_t kMaxWidenedEnds = 64;
};

// The schema's node types (met with n) that n can denote, in schema order.
std::vector<VariableType> schema_node_candidates(const Schema& schema, const VariableType& n);

}  // namespace mirelo
