// Expression evaluation: the value of one expression for one binding row. Failures are values
// (`EvalError`, a message only) and never abort a query by themselves: IS NULL, COALESCE, CASE
// conditions, record fields, comprehensions and group members absorb them as their rules say,
// and every caller absorbs the rest (a WHERE drops the row, a RETURN item becomes null).
// Re-entrant: subqueries, built-ins and comprehensions evaluate again with the same context.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "model/value.h"
#include "runtime/binding.h"

namespace mirelo {

struct Expr;
class EngineContext;

struct EvalError {
    std::string message;
    bool operator==(const EvalError&) const = default;
};

using EvalResult = Result<Value, EvalError>;

inline Err<EvalError> eval_error(std::string message) {
    return Err{EvalError{std::move(message)}};
}

// The value of `expr` against `row`, the context's comprehension variables and outer scopes.
EvalResult eval_expr(EngineContext& ctx, const BindingEnv& row, const Expr& expr);

// The WHERE rule: true only when the condition evaluates to Bool true; false, null, any other
// value and an evaluation error give false.
bool eval_condition(EngineContext& ctx, const BindingEnv& row, const Expr& condition);

// `var.attr` for an element binding: a node's or edge's property (Null when absent), a group's
// list of its members' properties (a failing member gives Null); Null and Path bindings fail
// with "variable '{}' has no id".
EvalResult element_property(EngineContext& ctx, const ElementBinding& binding, std::string_view var,
                            std::string_view attr);

// A copy of the element binding of `name` in the outer scopes, innermost first (their element
// maps only), or none.
std::optional<ElementBinding> lookup_variable(const EngineContext& ctx, std::string_view name);

}  // namespace mirelo
