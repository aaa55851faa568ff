// The statement-level syntax tree: the twelve statement kinds, the read query with its clauses,
// the NEAREST clause, sort specifications, data-manipulation statements, and the query-level
// operations several stages share. The parser builds it, analysis rewrites it, the engine
// interprets it directly. Every node owns its children; copies are deep, equality structural.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/index_kind.h"
#include "syntax/expr.h"
#include "syntax/pattern.h"
#include "typing/variable_type.h"

namespace mirelo {

enum class MatchKind : uint8_t { Simple, Optional };

// One MATCH or OPTIONAL MATCH clause; its WHERE is a Filter around the joined patterns.
struct MatchStatement {
    MatchKind kind = MatchKind::Simple;
    PathPattern pattern;

    static MatchStatement simple(PathPattern p) { return {MatchKind::Simple, std::move(p)}; }
    static MatchStatement optional(PathPattern p) { return {MatchKind::Optional, std::move(p)}; }
    bool is_optional() const { return kind == MatchKind::Optional; }
    bool operator==(const MatchStatement&) const = default;
    MatchStatement clone() const { return *this; }
};

struct ReturnItem {
    Expr expr;
    std::optional<std::string> alias;

    bool operator==(const ReturnItem&) const = default;
    ReturnItem clone() const { return *this; }
    bool contains_aggregate() const { return expr.contains_aggregate(); }
};

enum class SortDir : uint8_t { Asc, Desc };
enum class NullsOrder : uint8_t { First, Last };

// What a sort key refers to: an expression, or a RETURN column (0-based), cast or a field path.
struct SortKey {
    struct Expr {
        mirelo::Expr expr;
        bool operator==(const Expr&) const = default;
    };
    struct Column {
        uint64_t col;
        bool operator==(const Column&) const = default;
    };
    struct ColumnCast {
        uint64_t col;
        SimpleType ty;
        bool operator==(const ColumnCast&) const = default;
    };
    struct ColumnField {
        uint64_t col;
        std::vector<std::string> path;  // never empty
        bool operator==(const ColumnField&) const = default;
    };
    using Variant = std::variant<Expr, Column, ColumnCast, ColumnField>;
    Variant v;

    bool operator==(const SortKey&) const = default;
    // The expression's text, "#0", "CAST(#2 AS int)", "#1.a.b".
    void fmt(std::string& out) const;
    std::string fmt() const;
};

struct SortSpec {
    SortKey key;
    SortDir dir = SortDir::Asc;
    std::optional<NullsOrder> nulls;  // absent: the engine's default placement

    bool operator==(const SortSpec&) const = default;
    bool eq(const SortSpec& other) const { return *this == other; }
    SortSpec clone() const { return *this; }
};

enum class NearestMode : uint8_t { DistinctVar, Rows };

struct NearestClause {
    uint32_t k = 0;
    NearestMode mode = NearestMode::DistinctVar;
    std::string var;
    std::string attr;
    Expr query;
    std::optional<std::string> dist_var;

    bool operator==(const NearestClause&) const = default;
    NearestClause clone() const { return *this; }
    // The variables the query vector reads, other than `var`, in ascending byte order.
    std::vector<std::string> correlated_vars() const;
};

// A read query; also the body of EXISTS, NOT EXISTS and VALUE subqueries.
struct Query {
    std::vector<MatchStatement> matches;  // at least one when parsed
    std::optional<NearestClause> nearest;
    std::optional<std::vector<Expr>> group_by;
    std::optional<std::vector<ReturnItem>> returns;  // absent: the query yields binding rows
    bool distinct = false;
    std::optional<std::vector<SortSpec>> order_by;  // never empty when present
    std::optional<uint32_t> limit;

    bool operator==(const Query&) const = default;
    bool eq(const Query& other) const { return *this == other; }
    Query clone() const { return *this; }

    // The patterns of all match statements folded left into Joins, whatever their kind.
    // requires: !matches.empty() (an internal fault otherwise)
    PathPattern joined_pattern() const;
    bool has_optional_match() const;
    bool contains_selected() const;
    std::string debug() const;
};

// The text of match statements as subquery texts show them: the first plain clause without
// its keyword, later ones after "MATCH ", optional ones after "OPTIONAL MATCH ".
std::string format_match_statements(const std::vector<MatchStatement>& matches);

struct SetItem {
    struct Property {
        std::string var;
        std::string prop;
        Expr value;
        bool operator==(const Property&) const = default;
    };
    struct AllProperties {
        std::string var;
        std::vector<ExprField> props;  // written order, repeats kept, possibly empty
        bool operator==(const AllProperties&) const = default;
    };
    struct Label {
        std::string var;
        std::string label;
        bool operator==(const Label&) const = default;
    };
    using Variant = std::variant<Property, AllProperties, Label>;
    Variant v;
    bool operator==(const SetItem&) const = default;
};

struct RemoveItem {
    struct Property {
        std::string var;
        std::string prop;
        bool operator==(const Property&) const = default;
    };
    struct Label {
        std::string var;
        std::string label;
        bool operator==(const Label&) const = default;
    };
    using Variant = std::variant<Property, Label>;
    Variant v;
    bool operator==(const RemoveItem&) const = default;
};

struct DmOp {
    struct Insert {
        std::vector<PathPattern> patterns;
        bool operator==(const Insert&) const = default;
    };
    // DETACH DELETE sets `detach`; NODETACH DELETE and a plain DELETE both leave it false.
    struct Delete {
        bool detach = false;
        std::vector<Expr> targets;
        bool operator==(const Delete&) const = default;
    };
    struct Set {
        std::vector<SetItem> items;
        bool operator==(const Set&) const = default;
    };
    struct Remove {
        std::vector<RemoveItem> items;
        bool operator==(const Remove&) const = default;
    };
    using Variant = std::variant<Insert, Delete, Set, Remove>;
    Variant v;
    bool operator==(const DmOp&) const = default;
};

struct DmStatement {
    std::vector<MatchStatement> matches;  // empty when the statement begins with the operation
    DmOp op;
    std::optional<std::vector<ReturnItem>> returns;
    std::optional<uint32_t> limit;

    bool operator==(const DmStatement&) const = default;
    DmStatement clone() const { return *this; }
};

// One element of a CREATE GRAPH TYPE body: a node type, or an edge type with its endpoints.
struct GraphTypeElement {
    struct Node {
        VariableType type;  // VariableType::Node
        bool operator==(const Node&) const = default;
    };
    struct Edge {
        VariableType type;  // EdgeDirectional or EdgeNonDirectional
        bool operator==(const Edge&) const = default;
    };
    using Variant = std::variant<Node, Edge>;
    Variant v;
    bool operator==(const GraphTypeElement&) const = default;
};

// One parsed statement; the alternative index is the kind number the binding dispatches on.
struct Statement {
    struct Query {
        mirelo::Query query;
        bool operator==(const Query&) const = default;
    };
    struct Dm {
        DmStatement statement;
        bool operator==(const Dm&) const = default;
    };
    struct CreateGraphType {
        std::string name;
        std::vector<GraphTypeElement> elements;
        bool operator==(const CreateGraphType&) const = default;
    };
    // USE GRAPH TYPE DEFAULT (the keyword) gives "DEFAULT" with is_default; a written name never.
    struct UseGraphType {
        std::string name;
        bool is_default = false;
        bool operator==(const UseGraphType&) const = default;
    };
    struct DropGraphType {
        std::string name;
        bool operator==(const DropGraphType&) const = default;
    };
    struct ShowGraphTypes {
        bool operator==(const ShowGraphTypes&) const = default;
    };
    struct ShowGraphType {
        std::string name;
        bool operator==(const ShowGraphType&) const = default;
    };
    struct ShowCurrentGraphType {
        bool operator==(const ShowCurrentGraphType&) const = default;
    };
    struct ValidateGraphType {
        std::string name;
        bool operator==(const ValidateGraphType&) const = default;
    };
    struct CreateIndex {
        std::optional<std::string> name;  // absent: named when the statement runs
        std::string label;
        std::string prop;
        IndexKind kind = IndexKind::Hash;
        bool operator==(const CreateIndex&) const = default;
    };
    struct DropIndex {
        std::string name;
        bool operator==(const DropIndex&) const = default;
    };
    struct ShowIndexes {
        bool operator==(const ShowIndexes&) const = default;
    };
    using Variant = std::variant<Query, Dm, CreateGraphType, UseGraphType, DropGraphType,
                                 ShowGraphTypes, ShowGraphType, ShowCurrentGraphType,
                                 ValidateGraphType, CreateIndex, DropIndex, ShowIndexes>;
    Variant v;

    std::size_t kind() const { return v.index(); }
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
    bool operator==(const Statement&) const = default;
    Statement clone() const { return *this; }
    std::string debug() const;
};

}  // namespace mirelo
