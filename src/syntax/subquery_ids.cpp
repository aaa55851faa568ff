/*
 * Numbers subquery expressions in place, walking queries, patterns and expressions with one
 * explicit stack of pointers into the tree. Each entry point pushes its roots in reverse;
 * number_items then pops an item, numbers it if it is a subquery, and pushes its parts so that the
 * first pops next. The stack only borrows its pointers, so the tree must keep its shape during the
 * walk.
 */
#include "syntax/subquery_ids.h"

#include <variant>
#include <vector>

#include "syntax/expr_walk.h"
#include "syntax/pattern_walk.h"

namespace mirelo {

namespace {

using Item = std::variant<Expr*, PathPattern*, Query*>;

// Pushes a query's parts so that they pop in written order.
void push_query(std::vector<Item>& stack, Query& q) {
    // Clauses are pushed last to first, so MATCH pops first, then NEAREST, GROUP BY, RETURN and
    // ORDER BY. Sort keys that refer to a column hold no expression and are skipped.
    if (q.order_by) {
        for (auto it = q.order_by->rbegin(); it != q.order_by->rend(); ++it) {
            if (auto* e = std::get_if<SortKey::Expr>(&it->key.v))
                stack.push_back(&e->expr);
        }
    }
    if (q.returns) {
        for (auto it = q.returns->rbegin(); it != q.returns->rend(); ++it)
            stack.push_back(&it->expr);
    }
    if (q.group_by) {
        for (auto it = q.group_by->rbegin(); it != q.group_by->rend(); ++it)
            stack.push_back(&*it);
    }
    if (q.nearest)
        stack.push_back(&q.nearest->query);
    for (auto it = q.matches.rbegin(); it != q.matches.rend(); ++it)
        stack.push_back(&it->pattern);
}

// Numbers the subqueries under the items in the order they pop, the back one first.
uint32_t number_items(std::vector<Item> stack) {
    uint32_t next = 0;
    std::vector<Item> children;
    while (!stack.empty()) {
        // Copied out, since the pop ends the stack slot's life and later pushes may reallocate.
        Item item = stack.back();
        stack.pop_back();
        children.clear();
        if (Query** q = std::get_if<Query*>(&item)) {
            push_query(stack, **q);
        } else if (PathPattern** p = std::get_if<PathPattern*>(&item)) {
            PathPattern& pattern = **p;
            if (Descriptor* d = pattern.descriptor()) {
                for (auto& field : d->value_filters)
                    children.push_back(&field.second);
            }
            // Sub-patterns go before a Filter's condition, so subqueries inside the pattern get
            // lower ids than those in its condition.
            for_each_subpattern(pattern, [&](PathPattern& sub) { children.push_back(&sub); });
            if (auto* f = std::get_if<PathPattern::Filter>(&pattern.v))
                children.push_back(&f->condition);
        } else {
            Expr& e = *std::get<Expr*>(item);
            std::visit(
                [&](auto& x) {
                    // Only alternatives with both an id and a body are numbered. The id is set
                    // before the body is walked: a subquery holding another, followed by a third,
                    // gives 1, 2, 3.
                    if constexpr (requires {
                                      x.id;
                                      x.body;
                                  })
                        x.id = ++next;
                },
                e.v);
            for_each_child_expr(e, [&](Expr& child) { children.push_back(&child); });
            if (auto* agg = e.get_if<Expr::Agg>()) {
                if (auto* g = std::get_if<Aggregate::GeneralSet>(&agg->aggregate.v))
                    children.push_back(&*g->expr);
            }
            for_subquery_body(e, [&](Box<Query>& body) { children.push_back(&*body); });
        }
        // Reversed so that children a, b, c pop as a, b, c, with all of a's subtree finished
        // before b. A query item pushed its parts directly and left this list empty.
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    // The last id given is also the count, 0 when nothing was numbered.
    return next;
}

}  // namespace

uint32_t number_subqueries(Query& query) {
    return number_items({&query});
}

uint32_t number_subqueries(DmStatement& statement) {
    std::vector<Item> stack;
    // Pushed first so that it pops last, after the operation and the matches.
    if (statement.returns) {
        for (auto it = statement.returns->rbegin(); it != statement.returns->rend(); ++it)
            stack.push_back(&it->expr);
    }
    std::visit(
        [&](auto& op) {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, DmOp::Insert>) {
                for (auto it = op.patterns.rbegin(); it != op.patterns.rend(); ++it)
                    stack.push_back(&*it);
            } else if constexpr (std::is_same_v<T, DmOp::Delete>) {
                for (auto it = op.targets.rbegin(); it != op.targets.rend(); ++it)
                    stack.push_back(&*it);
            } else if constexpr (std::is_same_v<T, DmOp::Set>) {
                // Label items carry only names, so they push nothing; a Remove operation has no
                // branch for the same reason.
                for (auto it = op.items.rbegin(); it != op.items.rend(); ++it) {
                    if (auto* p = std::get_if<SetItem::Property>(&it->v)) {
                        stack.push_back(&p->value);
                    } else if (auto* a = std::get_if<SetItem::AllProperties>(&it->v)) {
                        for (auto f = a->props.rbegin(); f != a->props.rend(); ++f)
                            stack.push_back(&f->second);
                    }
                }
            }
        },
        statement.op.v);
    for (auto it = statement.matches.rbegin(); it != statement.matches.rend(); ++it)
        stack.push_back(&it->pattern);
    return number_items(std::move(stack));
}

}  // namespace mirelo
