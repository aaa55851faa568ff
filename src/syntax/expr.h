// Expression trees of the query language: the seventeen forms, their operators and aggregates,
// the text form used in messages, and the analyses several stages share (aggregates,
// subqueries, free variables). Every node owns its children; copies are deep, equality is
// structural (a + b differs from b + a), and no node carries a source position.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/box.h"
#include "model/binop.h"
#include "model/value.h"
#include "typing/simple_type.h"

namespace mirelo {

struct Expr;
struct Query;

// The operator's symbol in expression texts and evaluation messages: "+", "MOD", "TYPED", "in".
std::string_view binop_symbol(BinOp op);

enum class UnaryOp : uint8_t { Neg, Not };
// "Neg" or "Not", the name type-checker messages show.
std::string_view unary_op_name(UnaryOp op);
// "-" or "not".
std::string_view unary_op_symbol(UnaryOp op);

enum class AggregateKind : uint8_t { Count, Sum, Avg, Min, Max, CollectList };
// "COUNT", "SUM", "AVG", "MIN", "MAX", "COLLECT_LIST".
std::string_view aggregate_kind_text(AggregateKind kind);

enum class SetQuantifier : uint8_t { All, Distinct };

// An aggregate call: COUNT(*) or a general set function over one argument.
struct Aggregate {
    struct CountStar {
        bool operator==(const CountStar&) const = default;
    };
    struct GeneralSet {
        AggregateKind kind = AggregateKind::Count;
        SetQuantifier quantifier = SetQuantifier::All;
        Box<Expr> expr;
        bool operator==(const GeneralSet&) const = default;
    };
    using Variant = std::variant<CountStar, GeneralSet>;
    Variant v;

    bool operator==(const Aggregate&) const = default;
    // "COUNT(*)", "SUM(x)", "COUNT(DISTINCT n)"; ALL is never written.
    void fmt(std::string& out) const;
    std::string fmt() const;
};

using ExprField = std::pair<std::string, Expr>;  // a record field or a property value filter
using CaseBranch = std::pair<Expr, Expr>;        // condition, result

struct Expr {
    struct Const {
        Value value;
        bool operator==(const Const&) const = default;
    };
    struct Var {
        std::string name;
        bool operator==(const Var&) const = default;
    };
    struct AttrLookup {
        std::string var;
        std::string attr;
        bool operator==(const AttrLookup&) const = default;
    };
    struct FieldAccess {
        Box<Expr> base;
        std::string field;
        bool operator==(const FieldAccess&) const = default;
    };
    struct Binop {
        BinOp op;
        Box<Expr> left;
        Box<Expr> right;
        bool operator==(const Binop&) const = default;
    };
    struct Unop {
        UnaryOp op;
        Box<Expr> operand;
        bool operator==(const Unop&) const = default;
    };
    struct IsNull {
        Box<Expr> operand;
        bool negated = false;
        bool operator==(const IsNull&) const = default;
    };
    struct Coalesce {
        std::vector<Expr> args;  // two or more when parsed
        bool operator==(const Coalesce&) const = default;
    };
    // A built-in by its canonical upper-case name; a cast is CAST(operand, Type).
    struct Call {
        std::string name;
        std::vector<Expr> args;
        bool operator==(const Call&) const = default;
    };
    // A record constructor with at least one non-constant field; repeated names kept.
    struct Record {
        std::vector<ExprField> fields;
        // Out of line: comparing pairs needs the complete Expr.
        bool operator==(const Record& other) const;
    };
    // The three subquery forms carry `id`, given once by number_subqueries when the query is
    // compiled (0 before) and kept by every copy, so the engine's memo tables key on it rather
    // than on addresses. Equality and text forms ignore it.
    struct ValueSubquery {
        Box<Query> body;  // exactly one RETURN item when parsed
        uint32_t id = 0;
        bool operator==(const ValueSubquery& o) const;  // out of line: Query is incomplete here
    };
    struct Case {
        std::vector<CaseBranch> branches;
        std::optional<Box<Expr>> else_expr;
        bool operator==(const Case& other) const;
    };
    struct ListComprehension {
        std::string var;
        Box<Expr> source;
        std::optional<Box<Expr>> filter;
        Box<Expr> body;
        bool operator==(const ListComprehension& other) const;
    };
    struct Type {
        SimpleType type;
        bool operator==(const Type&) const = default;
    };
    struct Exists {
        Box<Query> body;
        uint32_t id = 0;
        bool operator==(const Exists& o) const;  // out of line: Query is incomplete here
    };
    struct NotExists {
        Box<Query> body;
        uint32_t id = 0;
        bool operator==(const NotExists& o) const;  // out of line: Query is incomplete here
    };
    struct Agg {
        Aggregate aggregate;
        bool operator==(const Agg&) const = default;
    };
    // Alternatives in form order.
    using Variant =
        std::variant<Const, Var, AttrLookup, FieldAccess, Binop, Unop, IsNull, Coalesce, Call,
                     Record, ValueSubquery, Case, ListComprehension, Type, Exists, NotExists, Agg>;

    Variant v;

    template <class A>
    requires is_variant_alternative<std::remove_cvref_t<A>, Variant>::value Expr(A&& alt)
        : v(std::forward<A>(alt)) {}
    // Defined where Query is complete: subquery bodies are boxed Queries.
    Expr(const Expr&);
    Expr(Expr&&) noexcept;
    Expr& operator=(const Expr&);
    Expr& operator=(Expr&&) noexcept;
    ~Expr();

    // Shorthands for the forms the parser and the rewrites build most.
    static Expr constant(Value v);
    static Expr var(std::string name);
    static Expr attr(std::string var, std::string attr);
    static Expr binop(BinOp op, Expr left, Expr right);
    static Expr unop(UnaryOp op, Expr operand);
    static Expr type(SimpleType t);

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

    bool operator==(const Expr& other) const;
    bool eq(const Expr& other) const { return *this == other; }
    Expr clone() const { return *this; }

    // Text form for messages: every binary operator parenthesised, "(a + b)", "MOD(a, b)",
    // "- x", "(x IS NULL)", "CAST(x AS int)", "EXISTS { (a: *) }".
    void fmt(std::string& out) const;
    std::string fmt() const;
    // Developer dump with form and field names; nothing depends on its layout.
    std::string debug() const;

    // Some Agg is reachable without entering a subquery body.
    bool contains_aggregate() const;
    // Some subquery is reachable without entering an aggregate's argument.
    bool contains_subquery() const;
    // Adds the variables the expression reads; subquery bodies and aggregate arguments are not
    // searched, and a comprehension's variable is bound in its filter and body.
    void collect_free_vars(std::set<std::string>& out) const;
};

// One "{}: {}" text (name, expression text) per field of a record expression, in order.
std::vector<std::string> record_expr_field_texts(const std::vector<ExprField>& fields);

}  // namespace mirelo

template <>
struct fmt::formatter<mirelo::Expr> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const mirelo::Expr& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.fmt(), ctx);
    }
};
