#include "runtime/eval.h"

#include <fmt/format.h>

#include "runtime/engine.h"
#include "runtime/store_access.h"
#include "syntax/expr.h"

namespace mirelo {

std::optional<ElementBinding> lookup_variable(const EngineContext& ctx, std::string_view name) {
    auto scopes = ctx.scopes.borrow();
    for (auto it = scopes->rbegin(); it != scopes->rend(); ++it) {
        if (const ElementBinding* b = it->element(name))
            return *b;
    }
    return std::nullopt;
}

EvalResult element_property(EngineContext& ctx, const ElementBinding& binding, std::string_view var,
                            std::string_view attr) {
    switch (binding.data.index()) {
        case 0:
            return node_property(ctx.store, binding.get_if<ElementBinding::Node>()->id, attr);
        case 1:
            return edge_property(ctx.store, binding.get_if<ElementBinding::Edge>()->id, attr);
        case 2:
            return edge_property(ctx.store, binding.get_if<ElementBinding::UndirectedEdge>()->id,
                                 attr);
        case 4: {
            Value::List out;
            for (const ElementBinding& m : binding.get_if<ElementBinding::Group>()->items) {
                EvalResult r = element_property(ctx, m, var, attr);
                out.items.push_back(r.ok() ? std::move(r).value() : Value{});
            }
            return Value{std::move(out)};
        }
        default:
            return eval_error(fmt::format("variable '{}' has no id", var));
    }
}

EvalResult eval_expr(EngineContext& ctx, const BindingEnv& row, const Expr& expr) {
    (void)ctx;
    (void)row;
    if (const auto* c = expr.get_if<Expr::Const>())
        return c->value;
    return eval_error("expression form not evaluated yet");
}

bool eval_condition(EngineContext& ctx, const BindingEnv& row, const Expr& condition) {
    EvalResult r = eval_expr(ctx, row, condition);
    if (!r.ok())
        return false;
    const auto* b = r->get_if<Value::Bool>();
    return b && b->value;
}

}  // namespace mirelo
