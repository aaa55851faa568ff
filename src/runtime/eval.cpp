/*
 * Evaluates an expression tree against one row. eval_expr picks the helper for the node's kind,
 * and the helpers call back into it for their operands. A variable is sought first among
 * comprehension variables, then in the row, then in the enclosing scopes, so the nearest binding
 * wins. Errors travel back as results, but several constructs absorb them: a failure becomes null
 * in a record field or list element, is skipped by COALESCE, and counts as false in a condition.
 * Comprehension variables live on a stack in the context, which must be pushed and popped in
 * strict pairs.
 */
#include "runtime/eval.h"

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_set.hpp>

#include "runtime/builtins.h"
#include "runtime/engine.h"
#include "runtime/ops.h"
#include "runtime/project.h"
#include "runtime/store_access.h"
#include "runtime/subquery.h"
#include "syntax/expr.h"

namespace mirelo {

namespace {

// A comprehension variable, innermost first; the borrow ends before the caller evaluates on.
std::optional<Value> lookup_local(const EngineContext& ctx, std::string_view name) {
    auto locals = ctx.locals.borrow();
    for (auto it = locals->rbegin(); it != locals->rend(); ++it) {
        if (it->first == name)
            return it->second;
    }
    return std::nullopt;
}

EvalResult eval_var(EngineContext& ctx, const BindingEnv& row, const std::string& name) {
    // The lookup returns its own copy, so moving out of it leaves the stack entry intact.
    if (std::optional<Value> v = lookup_local(ctx, name))
        return std::move(*v);
    // Within the row a plain value is tried before a graph element of the same name.
    if (const Value* v = row.value(name))
        return *v;
    if (const ElementBinding* b = row.element(name))
        return b->to_value();
    if (std::optional<ElementBinding> b = lookup_variable(ctx, name))
        return b->to_value();
    return eval_error(fmt::format("variable '{}' not bound", name));
}

EvalResult eval_attr(EngineContext& ctx, const BindingEnv& row, const Expr::AttrLookup& a) {
    // Once a comprehension variable has the name, the search ends here: a value that is neither
    // record, node nor edge is an error, even if the row binds an element under that name.
    if (std::optional<Value> v = lookup_local(ctx, a.var)) {
        if (const auto* r = v->get_if<Value::Record>()) {
            auto it = r->fields.find(a.attr);
            // A record without the field gives null, not an error.
            return it == r->fields.end() ? Value{} : std::move(it->second);
        }
        if (const auto* n = v->get_if<Value::Node>())
            return node_property(ctx.store, n->id, a.attr);
        if (const auto* e = v->get_if<Value::Edge>())
            return edge_property(ctx.store, e->id, a.attr);
        return eval_error(
            fmt::format("attribute '{}' access on non-element value: {}", a.attr, *v));
    }
    if (const ElementBinding* b = row.element(a.var))
        return element_property(ctx, *b, a.var, a.attr);
    if (std::optional<ElementBinding> b = lookup_variable(ctx, a.var))
        return element_property(ctx, *b, a.var, a.attr);
    return eval_error(fmt::format("variable '{}' not bound", a.var));
}

EvalResult eval_case(EngineContext& ctx, const BindingEnv& row, const Expr::Case& c) {
    for (const auto& [condition, result] : c.branches) {
        EvalResult r = eval_expr(ctx, row, condition);
        // A condition that fails or is null counts as not met, and the next branch is tried. A
        // non-null value of another type ends the whole CASE with an error.
        if (!r.ok() || r->is_null())
            continue;
        const auto* b = r->get_if<Value::Bool>();
        if (!b)
            return eval_error(fmt::format("CASE WHEN condition must be bool, got {}", *r));
        // Only the chosen result is evaluated, so an error in an untaken branch never shows, while
        // one in the chosen branch is returned.
        if (b->value)
            return eval_expr(ctx, row, result);
    }
    if (c.else_expr)
        return eval_expr(ctx, row, **c.else_expr);
    return Value{};
}

// Pops the comprehension variable on every way out of one element's evaluation.
class LocalFrame {
  public:
    // The exclusive borrow lasts only for the push. Held longer, it would conflict with
    // lookup_local as soon as the filter or body reads a variable.
    LocalFrame(EngineContext& ctx, const std::string& name, Value value) : ctx_(ctx) {
        ctx_.locals.borrow_mut()->emplace_back(name, std::move(value));
    }
    // A copy would pop a second time and remove an outer variable.
    LocalFrame(const LocalFrame&) = delete;
    LocalFrame& operator=(const LocalFrame&) = delete;
    // Removes whatever is last, so frames have to end in the reverse order of their creation.
    ~LocalFrame() { ctx_.locals.borrow_mut()->pop_back(); }

  private:
    EngineContext& ctx_;
};

EvalResult eval_comprehension(EngineContext& ctx, const BindingEnv& row,
                              const Expr::ListComprehension& c) {
    // The source is evaluated before any frame exists, so it can't see the comprehension's own
    // variable, only an outer one of that name.
    EvalResult source = eval_expr(ctx, row, *c.source);
    // A failing source is treated like a null one and gives an empty list; only a non-null value
    // that isn't a list is an error.
    if (!source.ok() || source->is_null())
        return Value{Value::List{}};
    auto* list = source->get_if<Value::List>();
    if (!list)
        return eval_error(fmt::format("list comprehension source is not a list: {}", *source));
    Value::List out;
    out.items.reserve(list->items.size());
    for (Value& item : list->items) {
        LocalFrame frame(ctx, c.var, std::move(item));
        // An element is dropped unless the filter gives true, whereas a failing body keeps its
        // place as null. With source [1, 2, 3], filter x > 1 and body x * 10 the result is [20,
        // 30]; if the body failed for 2 it would be [null, 30]. The frame is popped on the skip as
        // well.
        if (c.filter && !eval_condition(ctx, row, **c.filter))
            continue;
        EvalResult body = eval_expr(ctx, row, *c.body);
        out.items.push_back(body.ok() ? std::move(body).value() : Value{});
    }
    return Value{std::move(out)};
}

EvalResult eval_record(EngineContext& ctx, const BindingEnv& row, const Expr::Record& r) {
    Value::Record out;
    for (const auto& [name, expr] : r.fields) {
        EvalResult v = eval_expr(ctx, row, expr);
        // For a repeated name the last field wins: {a: 1, a: 2} gives a = 2. A later field that
        // fails overwrites the earlier value with null.
        out.fields.insert_or_assign(name, v.ok() ? std::move(v).value() : Value{});
    }
    return Value{std::move(out)};
}

EvalResult eval_coalesce(EngineContext& ctx, const BindingEnv& row, const Expr::Coalesce& c) {
    for (const Expr& arg : c.args) {
        EvalResult v = eval_expr(ctx, row, arg);
        // Stops at the first usable argument and leaves the rest unevaluated. If all of them fail,
        // the result is null and the errors are lost.
        if (v.ok() && !v->is_null())
            return v;
    }
    return Value{};
}

// An aggregate over a group variable's list, inside one row.
EvalResult eval_group_aggregate(EngineContext& ctx, const BindingEnv& row,
                                const Aggregate& aggregate) {
    // This check also protects the std::get below, since it answers true only for a general set
    // function.
    if (!ctx.aggregates_group_var(aggregate))
        return eval_error("aggregate not valid outside a RETURN projection");
    const auto& general = std::get<Aggregate::GeneralSet>(aggregate.v);
    MIRELO_TRY(Value input, eval_expr(ctx, row, *general.expr));
    // A null input is folded as if the list were empty, so the aggregate kind decides the result;
    // a non-null input that isn't a list gives null.
    if (input.is_null())
        return fold_aggregate(general.kind, {});
    auto* list = input.get_if<Value::List>();
    if (!list)
        return Value{};
    std::vector<Value> kept;
    kept.reserve(list->items.size());
    if (general.quantifier == SetQuantifier::Distinct) {
        boost::unordered_flat_set<Value, ValueKeyHash, ValueKeyEqual> seen;
        for (Value& v : list->items) {
            // Nulls are left out with or without DISTINCT. From [3, null, 3, 5], DISTINCT keeps
            // [3, 5] in order of first appearance, and the other branch keeps [3, 3, 5]. The set
            // takes its own copy before the value is moved on.
            if (!v.is_null() && seen.insert(v).second)
                kept.push_back(std::move(v));
        }
    } else {
        for (Value& v : list->items) {
            if (!v.is_null())
                kept.push_back(std::move(v));
        }
    }
    return fold_aggregate(general.kind, std::move(kept));
}

EvalResult eval_field(EngineContext& ctx, const BindingEnv& row, const Expr::FieldAccess& f) {
    MIRELO_TRY(Value base, eval_expr(ctx, row, *f.base));
    if (base.is_null())
        return base;
    if (auto* r = base.get_if<Value::Record>()) {
        auto it = r->fields.find(f.field);
        // The base belongs to this call, so the field is moved out rather than copied; a missing
        // field gives null.
        return it == r->fields.end() ? Value{} : std::move(it->second);
    }
    return eval_error(fmt::format("field access on non-record value: {}", base));
}

}  // namespace

// Searches from the innermost scope outwards, so an inner binding hides an outer one. The result
// is a copy because the borrow of the stack ends on return, and it covers only element bindings,
// not plain values.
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
    if (const auto* n = binding.get_if<ElementBinding::Node>())
        return node_property(ctx.store, n->id, attr);
    if (const auto* e = binding.get_if<ElementBinding::Edge>())
        return edge_property(ctx.store, e->id, attr);
    if (const auto* u = binding.get_if<ElementBinding::UndirectedEdge>())
        return edge_property(ctx.store, u->id, attr);
    // A group gives a list with one entry per member, in order, and a member whose lookup fails
    // holds its place as null. For three edges with a failure on the second, the list is [first,
    // null, third]. A nested group yields a nested list through the recursion.
    if (const auto* g = binding.get_if<ElementBinding::Group>()) {
        Value::List out;
        out.items.reserve(g->items.size());
        for (const ElementBinding& member : g->items) {
            EvalResult r = element_property(ctx, member, var, attr);
            out.items.push_back(r.ok() ? std::move(r).value() : Value{});
        }
        return Value{std::move(out)};
    }
    return eval_error(fmt::format("variable '{}' has no id", var));
}

EvalResult eval_expr(EngineContext& ctx, const BindingEnv& row, const Expr& expr) {
    return std::visit(
        [&](const auto& e) -> EvalResult {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Expr::Const>) {
                return e.value;
            } else if constexpr (std::is_same_v<T, Expr::Var>) {
                return eval_var(ctx, row, e.name);
            } else if constexpr (std::is_same_v<T, Expr::AttrLookup>) {
                return eval_attr(ctx, row, e);
            } else if constexpr (std::is_same_v<T, Expr::FieldAccess>) {
                return eval_field(ctx, row, e);
            } else if constexpr (std::is_same_v<T, Expr::Binop>) {
                return eval_binary(ctx, row, e.op, *e.left, *e.right);
            } else if constexpr (std::is_same_v<T, Expr::Unop>) {
                return eval_unary(ctx, row, e.op, *e.operand);
            } else if constexpr (std::is_same_v<T, Expr::IsNull>) {
                EvalResult v = eval_expr(ctx, row, *e.operand);
                // A failing operand counts as null. The inequality then flips the answer for IS
                // NOT NULL: a null operand gives true != false, so true, for IS NULL, and true !=
                // true, so false, for the negated form.
                bool null = !v.ok() || v->is_null();
                return Value::Bool{null != e.negated};
            } else if constexpr (std::is_same_v<T, Expr::Coalesce>) {
                return eval_coalesce(ctx, row, e);
            } else if constexpr (std::is_same_v<T, Expr::Call>) {
                return call_builtin(ctx, row, e.name, e.args);
            } else if constexpr (std::is_same_v<T, Expr::Record>) {
                return eval_record(ctx, row, e);
            } else if constexpr (std::is_same_v<T, Expr::Case>) {
                return eval_case(ctx, row, e);
            } else if constexpr (std::is_same_v<T, Expr::ListComprehension>) {
                return eval_comprehension(ctx, row, e);
            } else if constexpr (std::is_same_v<T, Expr::Type>) {
                return eval_error("bare type in expression");
            } else if constexpr (std::is_same_v<T, Expr::Agg>) {
                return eval_group_aggregate(ctx, row, e.aggregate);
            } else if constexpr (std::is_same_v<T, Expr::Exists>) {
                return eval_exists(ctx, row, *e.body, e.id, false);
            } else if constexpr (std::is_same_v<T, Expr::NotExists>) {
                return eval_exists(ctx, row, *e.body, e.id, true);
            } else {
                // An expression kind added without its own branch stops the compile here instead
                // of being run as a value subquery.
                static_assert(std::is_same_v<T, Expr::ValueSubquery>);
                return eval_value_subquery(ctx, row, *e.body, e.id);
            }
        },
        expr.v);
}

// Reduces a result to yes or no for filters: only a boolean true passes. Null, an error and a
// non-boolean such as 5 all give false, whereas a CASE condition reports the non-boolean as an
// error.
bool eval_condition(EngineContext& ctx, const BindingEnv& row, const Expr& condition) {
    EvalResult r = eval_expr(ctx, row, condition);
    if (!r.ok())
        return false;
    const auto* b = r->get_if<Value::Bool>();
    return b && b->value;
}

}  // namespace mirelo
