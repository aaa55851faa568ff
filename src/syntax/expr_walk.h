// The one walk over the direct sub-expressions of an expression, shared by the tree queries,
// elaboration and the optimizer. Subquery bodies and aggregate arguments are not children here:
// each pass treats them in its own way (scoping, grouping), so it visits them itself.
#pragma once

#include <concepts>
#include <type_traits>
#include <variant>

#include "syntax/expr.h"

namespace mirelo {

// Calls f on each direct child of e, in the order the analyses walk them; f receives Expr& when
// e is mutable (so it may replace the child in place) and const Expr& otherwise.
template <class E, class F>
requires std::same_as<std::remove_const_t<E>, Expr>
void for_each_child_expr(E& e, F&& f) {
    std::visit(
        [&](auto& x) {
            using T = std::remove_const_t<std::remove_reference_t<decltype(x)>>;
            if constexpr (std::is_same_v<T, Expr::FieldAccess>) {
                f(*x.base);
            } else if constexpr (std::is_same_v<T, Expr::Binop>) {
                f(*x.left);
                f(*x.right);
            } else if constexpr (std::is_same_v<T, Expr::Unop> || std::is_same_v<T, Expr::IsNull>) {
                f(*x.operand);
            } else if constexpr (std::is_same_v<T, Expr::Coalesce> ||
                                 std::is_same_v<T, Expr::Call>) {
                for (auto& a : x.args)
                    f(a);
            } else if constexpr (std::is_same_v<T, Expr::Record>) {
                for (auto& field : x.fields)
                    f(field.second);
            } else if constexpr (std::is_same_v<T, Expr::Case>) {
                for (auto& branch : x.branches) {
                    f(branch.first);
                    f(branch.second);
                }
                if (x.else_expr)
                    f(**x.else_expr);
            } else if constexpr (std::is_same_v<T, Expr::ListComprehension>) {
                f(*x.source);
                if (x.filter)
                    f(**x.filter);
                f(*x.body);
            }
        },
        e.v);
}

// Calls f on the body (Box<Query>) of a VALUE, EXISTS or NOT EXISTS subquery; any other form
// has none.
template <class E, class F>
requires std::same_as<std::remove_const_t<E>, Expr>
void for_subquery_body(E& e, F&& f) {
    std::visit(
        [&](auto& x) {
            using T = std::remove_const_t<std::remove_reference_t<decltype(x)>>;
            if constexpr (std::is_same_v<T, Expr::ValueSubquery> ||
                          std::is_same_v<T, Expr::Exists> || std::is_same_v<T, Expr::NotExists>) {
                f(x.body);
            }
        },
        e.v);
}

}  // namespace mirelo
