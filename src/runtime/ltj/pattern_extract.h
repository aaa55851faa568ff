// The flat join form of a path pattern: numbered variables, one (source, label, target) atom per
// edge pattern, node constraints ("pins") and what rebuilding paths and edge bindings needs.
// Extraction takes join-shaped trees only (node-edge chains and comma joins of them); any other
// shape is refused, and the caller evaluates it with the pattern interpreter, so refusing is
// never wrong. Edge labels are resolved through the triple index's label dictionary.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "model/binop.h"
#include "model/value.h"
#include "runtime/ltj/triple_index.h"
#include "syntax/pattern.h"
#include "model/label_type.h"

namespace mirelo {

// Variable numbers are u8: a join holds at most this many variables (named nodes, generated
// nodes and generated label variables together).
inline constexpr size_t kMaxLtjVariables = 256;

// Never a label id: an atom carrying it matches nothing.
inline constexpr uint32_t kNoLabelId = 0xFFFFFFFF;

struct LtjTerm {
    enum class Kind : uint8_t { Variable, Constant };
    Kind kind = Kind::Variable;
    uint8_t var = 0;     // Variable
    uint32_t value = 0;  // Constant: a node id (source, target) or a label id (label)

    static LtjTerm variable(uint8_t v) { return {Kind::Variable, v, 0}; }
    static LtjTerm constant(uint32_t c) { return {Kind::Constant, 0, c}; }
    bool is_var() const { return kind == Kind::Variable; }
};

// A quad (source, label id, target, some edge id) must exist in the index.
struct LtjAtom {
    LtjTerm source;
    LtjTerm label;
    LtjTerm target;

    const LtjTerm& term(size_t position) const {
        return position == 0 ? source : position == 1 ? label : target;
    }
    LtjTerm& term(size_t position) {
        return position == 0 ? source : position == 1 ? label : target;
    }
};

struct LtjNodeFilter {
    // The node carries the label.
    struct Label {
        std::string label;
        uint8_t var = 0;
    };
    // The node's label set satisfies a label expression that is not a plain conjunction of
    // labels (a disjunction, a negation, ...), tested as the interpreter tests it.
    struct LabelExpr {
        LabelType label;
        uint8_t var = 0;
    };
    // The node's property compares true with the constant.
    struct Property {
        std::string name;
        Value value;
        BinOp op = BinOp::Eq;
        uint8_t var = 0;
    };
    // The node is one of these (ascending, no duplicates); made from a range pin by an ordered
    // index.
    struct IdSet {
        std::shared_ptr<const std::vector<NodeId>> ids;
        uint8_t var = 0;
    };
    // The node's properties may conform to the record type the descriptor carries (its label
    // is left as any), tested as the interpreter tests it.
    struct Record {
        Descriptor record;
        uint8_t var = 0;
    };
    using Variant = std::variant<Label, LabelExpr, Property, IdSet, Record>;
    Variant v;

    uint8_t var() const {
        return std::visit([](const auto& f) { return f.var; }, v);
    }
};

struct LtjPin {
    std::vector<uint8_t> vars;
    LtjNodeFilter filter;
};

// Tested on the edge ids of an atom when a result is emitted.
struct LtjEdgeLabelFilter {
    struct None {};
    // Every edge satisfies the expression (a conjunction of several labels).
    struct All {
        LabelType label;
    };
    // The edge satisfies the expression and is reported under the label bound to `var`, so an
    // edge with several labels is found once.
    struct Expr {
        LabelType label;
        uint8_t var = 0;
    };
    using Variant = std::variant<None, All, Expr>;
    Variant v;
};

enum class LtjDirection : uint8_t { Right = 0, Left = 1, Undirected = 2, AnyDirection = 3 };

struct LtjEdge {
    std::optional<std::string> name;
    LtjDirection direction = LtjDirection::Right;
    // The atom's source and target variables: the edge's real direction.
    uint8_t source = 0;
    uint8_t target = 0;
    LtjEdgeLabelFilter label_filter;
    // A record type the edge's properties must be able to conform to (label left as any).
    std::optional<Descriptor> record;
};

// The atoms [start, end) of one comma-joined operand; the rows carry one path per segment. An
// operand that is a lone node pattern has no atoms and gives the path of its one node.
struct LtjSegment {
    size_t start = 0;
    size_t end = 0;
    std::optional<uint8_t> lone_node;
    bool operator==(const LtjSegment&) const = default;
};

struct LtjPattern {
    std::vector<LtjAtom> atoms;
    std::vector<std::string> names;  // names[n]: variable n; generated ones are "_ltj_{}"
    std::vector<LtjPin> pins;
    std::vector<uint8_t> generated;
    std::vector<LtjEdge> edges;  // edges[i] describes atoms[i]
    std::vector<LtjSegment> segments;

    bool is_generated(uint8_t var) const;
};

// Why a pattern was refused: empty for a shape the join does not take; a message when the
// pattern is join-shaped but too large for the join.
struct LtjRefusal {
    std::string message;
};

// The join form of `pattern` over `index`, or a refusal.
Result<LtjPattern, LtjRefusal> extract_ltj_pattern(const PathPattern& pattern,
                                                   const TripleIndex& index);

// Whether the pattern holds an `EdgeAnyDirection` anywhere.
bool pattern_has_any_direction_edge(const PathPattern& pattern);
// MIRELO_DISABLE_ANYDIR_LTJ is set (any value, the empty one included); read at every call.
bool anydir_ltj_disabled();

}  // namespace mirelo
