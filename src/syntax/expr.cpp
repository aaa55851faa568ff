/*
 * Gives expression trees their value semantics, their query-like text and the questions asked
 * about them, such as which variables they use. Chains of binary operators lean to the left and
 * can be very long, so copying, comparing, destroying and searching walk them in loops where plain
 * recursion would use a stack frame per operator. Text is produced by fmt functions that append to
 * one shared buffer, each node writing its own punctuation and letting its children write between.
 * The overloads without an argument supply that buffer and return it.
 */
#include "syntax/expr.h"

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/overloaded.h"

#include "syntax/expr_walk.h"
#include "syntax/query.h"

namespace mirelo {

namespace {

// Appends to out without brackets, since the callers write their own; an empty list adds nothing,
// which leaves a call as name().
void join_exprs(std::string& out, const std::vector<Expr>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ", ";
        args[i].fmt(out);
    }
}

}  // namespace

// Comparing two bodies compares whole queries, which needs the full definition of Query that
// syntax/query.h brings in here.
bool Expr::ValueSubquery::operator==(const ValueSubquery& o) const { return body == o.body; }
bool Expr::Exists::operator==(const Exists& o) const { return body == o.body; }
bool Expr::NotExists::operator==(const NotExists& o) const { return body == o.body; }

// The spelling used between operands by Expr::fmt, except for Mod, which fmt writes as a function
// call before it asks for a symbol.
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
    // Reached just for a value outside the enumerators. With no default label in the switch, a
    // compiler that checks for it can warn about an operator that was left out.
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

// The opening bracket is part of the quantifier's text, so one closing bracket serves both forms:
// COUNT(n) or COUNT(DISTINCT n).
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

// Operator chains are left-deep and as long as the parser allows: copy, destruction and
// equality follow the left operands of Binop in a loop.
Expr::Expr(const Expr& other) : v(Const{}) {
    // dst is the slot still to be filled and src the node to copy into it. For ((a + b) + c) the
    // first pass writes the outer + with c, the second the inner + with b, and the line after the
    // loop puts a into the last slot.
    Expr* dst = this;
    const Expr* src = &other;
    while (const auto* b = std::get_if<Binop>(&src->v)) {
        // The left operand gets a placeholder constant, because a box cannot be built without a
        // value; the next pass overwrites it. Copying the right box copies that subtree through
        // this same constructor.
        dst->v = Binop{b->op, Box<Expr>(Expr(Const{})), b->right};
        // Taken from the node after the assignment, so it points at the placeholder now owned by
        // the tree.
        dst = std::get<Binop>(dst->v).left.get();
        src = b->left.get();
    }
    dst->v = src->v;
}
Expr::Expr(Expr&&) noexcept = default;
Expr& Expr::operator=(const Expr& other) {
    // The copy is complete before the old tree is given up, so assigning an expression one of its
    // own subtrees works, and a copy that throws leaves the target as it was.
    if (this != &other) *this = Expr(other);
    return *this;
}
Expr& Expr::operator=(Expr&&) noexcept = default;
Expr::~Expr() {
    // Detach one operand chain before each node dies (the left one, or the right one of a
    // right-nested chain such as a rebuilt conjunction), so destruction loops along it without
    // allocating; the other operand is destroyed recursively.
    auto detach = [](Expr& e) -> std::unique_ptr<Expr> {
        if (auto* b = std::get_if<Binop>(&e.v)) {
            if (b->left && b->left->is<Binop>()) return b->left.release();
            if (b->right && b->right->is<Binop>()) return b->right.release();
        } else if (auto* u = std::get_if<Unop>(&e.v)) {
            if (u->operand) return u->operand.release();
        } else if (auto* n = std::get_if<IsNull>(&e.v)) {
            if (n->operand) return n->operand.release();
        }
        return nullptr;
    };
    // The child is detached before the old node is replaced, so the node destroyed in each round
    // no longer owns the rest of the chain.
    std::unique_ptr<Expr> next = detach(*this);
    while (next) next = detach(*next);
}

bool Expr::operator==(const Expr& other) const {
    const Expr* a = this;
    const Expr* b = &other;
    for (;;) {
        const auto* x = std::get_if<Binop>(&a->v);
        const auto* y = std::get_if<Binop>(&b->v);
        // Also settles the mixed case: if just one side is a Binop the variants hold different
        // alternatives and compare unequal. Two Binops do not get here, which keeps the variant's
        // own comparison from recursing down the chain.
        if (x == nullptr || y == nullptr) return a->v == b->v;
        // The right operands are compared before the walk moves left, so (a + b) and (a + c)
        // differ in the first round without a being looked at.
        if (x->op != y->op || !(x->right == y->right)) return false;
        a = x->left.get();
        b = y->left.get();
    }
}
bool Expr::Record::operator==(const Record& other) const { return fields == other.fields; }
// The name of the variable counts, so two comprehensions that differ just in how they call it are
// unequal.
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

// The operands arrive by value and are moved into their boxes, so a caller that moves its trees in
// pays for no deep copy.
Expr Expr::binop(BinOp op, Expr left, Expr right) {
    return Binop{op, Box<Expr>(std::move(left)), Box<Expr>(std::move(right))};
}

Expr Expr::unop(UnaryOp op, Expr operand) { return Unop{op, Box<Expr>(std::move(operand))}; }

// Infix operators are always put in parentheses, so the text shows the grouping of the tree
// without relying on precedence: a + b * c comes out as (a + (b * c)).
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
                       // No parentheses are added around a unary operator; a binary operand brings
                       // its own, as in not (a and b).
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
                       // A two-argument CAST is written with AS between its arguments. With
                       // another number of arguments it falls through to the ordinary call form
                       // with commas.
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
                       // The text is built from the match statements of the body alone, as in the
                       // EXISTS forms below.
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
                       // With a filter the text reads [x IN xs WHERE p | r], without one [x IN xs
                       // | r].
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

namespace {

// Whether some expression of the tree satisfies pred, not looking into subquery bodies or
// aggregate arguments; iterative, as operator chains are as long as the parser allows.
template <class Pred>
bool any_expr(const Expr& root, Pred pred) {
    std::vector<const Expr*> todo{&root};
    while (!todo.empty()) {
        const Expr* e = todo.back();
        todo.pop_back();
        // A node is tested before its children are queued, so the root itself counts and a hit
        // ends the search early. Children come off the stack last one first, which does not matter
        // for a yes or no answer.
        if (pred(*e)) return true;
        for_each_child_expr(*e, [&](const Expr& child) { todo.push_back(&child); });
    }
    return false;
}

}  // namespace

bool Expr::contains_aggregate() const {
    return any_expr(*this, [](const Expr& e) { return e.is<Agg>(); });
}

bool Expr::contains_subquery() const {
    return any_expr(*this, [](const Expr& e) {
        return e.is<ValueSubquery>() || e.is<Exists>() || e.is<NotExists>();
    });
}

// Adds to out and keeps what is already there, so one set can gather the variables of several
// expressions.
void Expr::collect_free_vars(std::set<std::string>& out) const {
    if (const auto* top = get_if<Binop>()) {
        // An operator chain's left spine in a loop; the order of insertion does not matter.
        const Binop* b = top;
        for (;;) {
            // For ((a + b) + c) this visits c, then b, and the call after the loop visits a. Right
            // operands recurse, the left spine does not.
            b->right->collect_free_vars(out);
            const auto* next = b->left->get_if<Binop>();
            if (next == nullptr) break;
            b = next;
        }
        b->left->collect_free_vars(out);
        return;
    }
    if (const auto* x = get_if<Var>()) {
        out.insert(x->name);
    } else if (const auto* a = get_if<AttrLookup>()) {
        out.insert(a->var);
    } else if (const auto* c = get_if<ListComprehension>()) {
        // The source is outside the scope of the comprehension's variable, so its names go
        // straight to out. Filter and body use a separate set from which the variable is erased:
        // [x IN x.list | x.a + y] yields x and y, where x comes from the source. Erasing from out
        // instead would lose that outer x.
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

// One text per field, in order, in the form fmt uses inside RECORD: a field a holding the variable
// n gives a: n.
std::vector<std::string> record_expr_field_texts(const std::vector<ExprField>& fields) {
    std::vector<std::string> out;
    out.reserve(fields.size());
    for (const auto& [name, value] : fields) out.push_back(fmt::format("{}: {}", name, value.fmt()));
    return out;
}

}  // namespace mirelo
