/*
 * Rewrites a whole query in a fixed order: pattern push-down and unrolling, then subquery folding,
 * then the sort keys. The MATCH statements become one pattern when none of them is optional or
 * contains a selected pattern; otherwise they are rewritten one by one. Folding works bottom-up
 * through patterns, grouping keys and returned expressions, and the folding functions call one
 * another recursively to enter subquery bodies. Whether a body is empty is decided by running a
 * type checker over that body with the same schema.
 */
#include "optimizer/optimize.h"

#include <algorithm>

#include "optimizer/pushdown.h"
#include "optimizer/unroll_repeat.h"
#include "syntax/expr_walk.h"
#include "syntax/pattern_walk.h"
#include "typing/checker/checker.h"

namespace mirelo {

namespace {

void fold_body(Query& body, const SchemaRef& schema) {
    for (MatchStatement& m : body.matches) fold_exists_in_pattern(m.pattern, schema);
    if (body.group_by) {
        for (Expr& k : *body.group_by) fold_unsatisfiable_exists(k, schema);
    }
    if (body.returns) {
        for (ReturnItem& item : *body.returns) fold_unsatisfiable_exists(item.expr, schema);
    }
}

// The body gets a new Checker that has seen nothing of the enclosing query. A reported error makes
// the answer false, so a body that does not check by itself keeps its EXISTS.
bool certainly_empty_alone(const Query& body, const SchemaRef& schema) {
    Checker checker(schema);
    CheckResult r = checker.check_query(body);
    return r.certainly_empty && checker.errors.empty();
}

}  // namespace

void fold_exists_in_pattern(PathPattern& pattern, const SchemaRef& schema) {
    // The filters in the order a recursive walk folds them (each after everything inside it,
    // left before right), found with an explicit stack; folding changes only conditions.
    std::vector<PathPattern::Filter*> filters;
    std::vector<PathPattern*> todo{&pattern};
    while (!todo.empty()) {
        PathPattern* p = todo.back();
        todo.pop_back();
        std::visit(
            [&](auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, PathPattern::Filter>) filters.push_back(&x);
                if constexpr (requires { x.left; }) {
                    todo.push_back(x.left.get());
                    todo.push_back(x.right.get());
                } else if constexpr (requires { x.pattern; }) {
                    todo.push_back(x.pattern.get());
                }
            },
            p->v);
    }
    // Root, right, left order reversed is left, right, root: the post-order.
    for (size_t i = filters.size(); i-- > 0;) fold_unsatisfiable_exists(filters[i]->condition, schema);
}

void fold_unsatisfiable_exists(Expr& expr, const SchemaRef& schema) {
    auto sub = [&](Expr& e) { fold_unsatisfiable_exists(e, schema); };
    if (auto* top = expr.get_if<Expr::Binop>()) {
        // An operator chain's left spine in a loop, innermost operand first, as recursion would.
        std::vector<Expr::Binop*> spine{top};
        while (auto* b = spine.back()->left->get_if<Expr::Binop>()) spine.push_back(b);
        // The innermost left operand is not a Binop, so this call cannot walk the same spine
        // again. For (a + b) + c the order is a, b, c.
        sub(*spine.back()->left);
        for (size_t i = spine.size(); i-- > 0;) sub(*spine[i]->right);
        return;
    }
    for_each_child_expr(expr, sub);
    if (auto* agg = expr.get_if<Expr::Agg>()) {
        if (auto* g = std::get_if<Aggregate::GeneralSet>(&agg->aggregate.v)) sub(*g->expr);
    }
    // Nested bodies are folded before this one is checked, so the check below already sees an
    // inner EXISTS as a constant if it was folded.
    for_subquery_body(expr, [&](Box<Query>& body) { fold_body(*body, schema); });
    if (auto* e = expr.get_if<Expr::Exists>()) {
        // The assignment destroys the subquery that e points into, so e must not be read after it.
        if (certainly_empty_alone(*e->body, schema)) expr = Expr::constant(Value::Bool{false});
    } else if (auto* n = expr.get_if<Expr::NotExists>()) {
        if (certainly_empty_alone(*n->body, schema)) expr = Expr::constant(Value::Bool{true});
    }
}

void inline_order_by_columns(Query& query) {
    if (!query.returns || query.group_by || !query.order_by) return;
    const auto& items = *query.returns;
    if (std::any_of(items.begin(), items.end(),
                    [](const ReturnItem& i) { return i.expr.contains_aggregate(); })) {
        return;
    }
    // All lookups are gathered before a key is changed, so an early return leaves the keys as they
    // were. With sort columns n.age and n.age + 1, the second is no plain lookup, and the first
    // stays a column too.
    std::vector<Expr> lookups;
    for (const SortSpec& s : *query.order_by) {
        const auto* c = std::get_if<SortKey::Column>(&s.key.v);
        if (!c || c->col >= items.size()) return;
        const auto* a = items[c->col].expr.get_if<Expr::AttrLookup>();
        if (!a) return;
        lookups.push_back(Expr::attr(a->var, a->attr));
    }
    for (size_t i = 0; i < lookups.size(); ++i) {
        (*query.order_by)[i].key.v = SortKey::Expr{std::move(lookups[i])};
    }
}

Query optimize_query(Query query, const SchemaRef& schema) {
    bool joined = std::none_of(query.matches.begin(), query.matches.end(), [](const MatchStatement& m) {
        return m.is_optional() || m.pattern.contains_selected();
    });
    // none_of is also true for an empty list, so a query without MATCH needs the second test to
    // avoid gaining a statement.
    if (joined && !query.matches.empty()) {
        PathPattern p = unroll_repeat(push_down_filters(query.joined_pattern()));
        query.matches.clear();
        query.matches.push_back(MatchStatement::simple(std::move(p)));
    } else {
        query.matches = optimize_match_statements(std::move(query.matches));
    }
    for (MatchStatement& m : query.matches) fold_exists_in_pattern(m.pattern, schema);
    if (query.group_by) {
        for (Expr& k : *query.group_by) fold_unsatisfiable_exists(k, schema);
    }
    if (query.returns) {
        for (ReturnItem& item : *query.returns) fold_unsatisfiable_exists(item.expr, schema);
    }
    inline_order_by_columns(query);
    return query;
}

}  // namespace mirelo
