#include "syntax/expr.h"

#include <fmt/format.h>

#include "base/overloaded.h"

#include "syntax/expr_walk.h"
#include "syntax/query.h"

namespace mirelo {

namespace {

void join_exprs(std::string& out, const std::vector<Expr>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ", ";
        args[i].fmt(out);
    }
}

}  // namespace

bool Expr::ValueSubquery::operator==(const ValueSubquery& o) const { return body == o.body; }
bool Expr::Exists::operator==(const Exists& o) const { return body == o.body; }
bool Expr::NotExists::operator==(const NotExists& o) const { return body == o.body; }

std::string_view binop_symbol(BinOp op) {
    switch (op) {
        case BinOp::Add: return "+";
        case BinOp::Sub: return "-";
        case BinOp::Mul: return "*";
        case BinOp::Div: return "/";
        case BinOp::Mod: return "MOD";
        case BinOp::Lt: return "<";
        case BinOp::Gt: return ">";
        case BinOp::Le: return "<=";
        case BinOp::Ge: return ">=";
        case BinOp::Eq: return "=";
        case BinOp::Ne: return "!=";
        case BinOp::And: return "and";
        case BinOp::Or: return "or";
        case BinOp::Is: return "TYPED";
        case BinOp::As: return "as";
        case BinOp::In: return "in";
    }
    return "?";
}

std::string_view unary_op_name(UnaryOp op) { return op == UnaryOp::Neg ? "Neg" : "Not"; }
std::string_view unary_op_symbol(UnaryOp op) { return op == UnaryOp::Neg ? "-" : "not"; }

std::string_view aggregate_kind_text(AggregateKind kind) {
    switch (kind) {
        case AggregateKind::Count: return "COUNT";
        case AggregateKind::Sum: return "SUM";
        case AggregateKind::Avg: return "AVG";
        case AggregateKind::Min: return "MIN";
        case AggregateKind::Max: return "MAX";
        case AggregateKind::CollectList: return "COLLECT_LIST";
    }
    return "?";
}

void Aggregate::fmt(std::string& out) const {
    if (std::holds_alternative<CountStar>(v)) {
        out += "COUNT(*)";
        return;
    }
    const auto& g = std::get<GeneralSet>(v);
    out += aggregate_kind_text(g.kind);
    out += g.quantifier == SetQuantifier::Distinct ? "(DISTINCT " : "(";
    g.expr->fmt(out);
    out += ')';
}

std::string Aggregate::fmt() const {
    std::string out;
    fmt(out);
    return out;
}

Expr::Expr(const Expr&) = default;
Expr::Expr(Expr&&) noexcept = default;
Expr& Expr::operator=(const Expr&) = default;
Expr& Expr::operator=(Expr&&) noexcept = default;
Expr::~Expr() = default;

bool Expr::operator==(const Expr& other) const { return v == other.v; }
bool Expr::Record::operator==(const Record& other) const { return fields == other.fields; }
bool Expr::ListComprehension::operator==(const ListComprehension& other) const {
    return var == other.var && source == other.source && filter == other.filter && body == other.body;
}
bool Expr::Case::operator==(const Case& other) const {
    return branches == other.branches && else_expr == other.else_expr;
}

Expr Expr::constant(Value v) { return Const{std::move(v)}; }
Expr Expr::var(std::string name) { return Var{std::move(name)}; }
Expr Expr::attr(std::string var, std::string attr) { return AttrLookup{std::move(var), std::move(attr)}; }
Expr Expr::type(SimpleType t) { return Type{std::move(t)}; }

Expr Expr::binop(BinOp op, Expr left, Expr right) {
    return Binop{op, Box<Expr>(std::move(left)), Box<Expr>(std::move(right))};
}

Expr Expr::unop(UnaryOp op, Expr operand) { return Unop{op, Box<Expr>(std::move(operand))}; }

void Expr::fmt(std::string& out) const {
    std::visit(Overloaded{
                   [&](const Const& x) { x.value.fmt(out); },
                   [&](const Var& x) { out += x.name; },
                   [&](const AttrLookup& x) {
                       out += x.var;
                       out += '.';
                       out += x.attr;
                   },
                   [&](const FieldAccess& x) {
                       x.base->fmt(out);
                       out += '.';
                       out += x.field;
                   },
                   [&](const Binop& x) {
                       if (x.op == BinOp::Mod) {
                           out += "MOD(";
                           x.left->fmt(out);
                           out += ", ";
                           x.right->fmt(out);
                           out += ')';
                           return;
                       }
                       out += '(';
                       x.left->fmt(out);
                       out += ' ';
                       out += binop_symbol(x.op);
                       out += ' ';
                       x.right->fmt(out);
                       out += ')';
                   },
                   [&](const Unop& x) {
                       out += unary_op_symbol(x.op);
                       out += ' ';
                       x.operand->fmt(out);
                   },
                   [&](const IsNull& x) {
                       out += '(';
                       x.operand->fmt(out);
                       out += x.negated ? " IS NOT NULL)" : " IS NULL)";
                   },
                   [&](const Coalesce& x) {
                       out += "COALESCE(";
                       join_exprs(out, x.args);
                       out += ')';
                   },
                   [&](const Call& x) {
                       if (x.name == "CAST" && x.args.size() == 2) {
                           out += "CAST(";
                           x.args[0].fmt(out);
                           out += " AS ";
                           x.args[1].fmt(out);
                           out += ')';
                           return;
                       }
                       out += x.name;
                       out += '(';
                       join_exprs(out, x.args);
                       out += ')';
                   },
                   [&](const Record& x) {
                       out += "RECORD { ";
                       for (size_t i = 0; i < x.fields.size(); ++i) {
                           if (i > 0) out += ", ";
                           out += x.fields[i].first;
                           out += ": ";
                           x.fields[i].second.fmt(out);
                       }
                       out += " }";
                   },
                   [&](const ValueSubquery& x) {
                       out += "VALUE { " + format_match_statements(x.body->matches) + " }";
                   },
                   [&](const Case& x) {
                       out += "CASE";
                       for (const auto& [cond, result] : x.branches) {
                           out += " WHEN ";
                           cond.fmt(out);
                           out += " THEN ";
                           result.fmt(out);
                       }
                       if (x.else_expr) {
                           out += " ELSE ";
                           (*x.else_expr)->fmt(out);
                       }
                       out += " END";
                   },
                   [&](const ListComprehension& x) {
                       out += '[';
                       out += x.var;
                       out += " IN ";
                       x.source->fmt(out);
                       if (x.filter) {
                           out += " WHERE ";
                           (*x.filter)->fmt(out);
                       }
                       out += " | ";
                       x.body->fmt(out);
                       out += ']';
                   },
                   [&](const Type& x) { x.type.fmt(out); },
                   [&](const Exists& x) {
                       out += "EXISTS { " + format_match_statements(x.body->matches) + " }";
                   },
                   [&](const NotExists& x) {
                       out += "NOT EXISTS { " + format_match_statements(x.body->matches) + " }";
                   },
                   [&](const Agg& x) { x.aggregate.fmt(out); },
               },
               v);
}

std::string Expr::fmt() const {
    std::string out;
    fmt(out);
    return out;
}

bool Expr::contains_aggregate() const {
    if (is<Agg>()) return true;
    bool found = false;
    for_each_child_expr(*this, [&](const Expr& child) { found = found || child.contains_aggregate(); });
    return found;
}

bool Expr::contains_subquery() const {
    if (is<ValueSubquery>() || is<Exists>() || is<NotExists>()) return true;
    bool found = false;
    for_each_child_expr(*this, [&](const Expr& child) { found = found || child.contains_subquery(); });
    return found;
}

void Expr::collect_free_vars(std::set<std::string>& out) const {
    if (const auto* x = get_if<Var>()) {
        out.insert(x->name);
    } else if (const auto* a = get_if<AttrLookup>()) {
        out.insert(a->var);
    } else if (const auto* c = get_if<ListComprehension>()) {
        c->source->collect_free_vars(out);
        std::set<std::string> inner;
        if (c->filter) (*c->filter)->collect_free_vars(inner);
        c->body->collect_free_vars(inner);
        inner.erase(c->var);
        out.insert(inner.begin(), inner.end());
    } else {
        for_each_child_expr(*this, [&](const Expr& child) { child.collect_free_vars(out); });
    }
}

std::vector<std::string> record_expr_field_texts(const std::vector<ExprField>& fields) {
    std::vector<std::string> out;
    out.reserve(fields.size());
    for (const auto& [name, value] : fields) out.push_back(fmt::format("{}: {}", name, value.fmt()));
    return out;
}

}  // namespace mirelo
