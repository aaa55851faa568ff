#include "runtime/project.h"

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "runtime/engine.h"
#include "runtime/eval.h"

namespace mirelo {

namespace {

using RowSet = boost::unordered_flat_set<OutputRow, ValuesKeyHash, ValuesKeyEqual>;

bool any_of_exprs(const std::vector<Expr>& exprs, auto&& pred) {
    for (const Expr& e : exprs)
        if (pred(e))
            return true;
    return false;
}

Value eval_or_null(EngineContext& ctx, const BindingEnv& env, const Expr& expr) {
    auto v = eval_expr(ctx, env, expr);
    return v ? std::move(v).value() : Value{};
}

// The value of one general set function over the group's rows.
Value fold_over_group(EngineContext& ctx, const Aggregate::GeneralSet& agg, const RowGroup& group,
                      const BindingRows& rows) {
    std::vector<Value> kept;
    kept.reserve(group.size());
    if (agg.quantifier == SetQuantifier::Distinct) {
        boost::unordered_flat_set<Value, ValueKeyHash, ValueKeyEqual> seen;
        for (uint32_t r : group) {
            auto v = eval_expr(ctx, rows[r].env, *agg.expr);
            if (!v || v->is_null())
                continue;
            if (seen.insert(*v).second)
                kept.push_back(std::move(v).value());
        }
    } else {
        for (uint32_t r : group) {
            auto v = eval_expr(ctx, rows[r].env, *agg.expr);
            if (v && !v->is_null())
                kept.push_back(std::move(v).value());
        }
    }
    return fold_aggregate(agg.kind, std::move(kept));
}

}  // namespace

bool contains_row_aggregate(const EngineContext& ctx, const Expr& expr) {
    return std::visit(
        [&](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            auto sub = [&](const Expr& e) { return contains_row_aggregate(ctx, e); };
            if constexpr (std::is_same_v<T, Expr::Agg>) {
                return !ctx.aggregates_group_var(x.aggregate);
            } else if constexpr (std::is_same_v<T, Expr::FieldAccess>) {
                return sub(*x.base);
            } else if constexpr (std::is_same_v<T, Expr::Binop>) {
                return sub(*x.left) || sub(*x.right);
            } else if constexpr (std::is_same_v<T, Expr::Unop> || std::is_same_v<T, Expr::IsNull>) {
                return sub(*x.operand);
            } else if constexpr (std::is_same_v<T, Expr::Coalesce> ||
                                 std::is_same_v<T, Expr::Call>) {
                return any_of_exprs(x.args, sub);
            } else if constexpr (std::is_same_v<T, Expr::Record>) {
                for (const auto& f : x.fields)
                    if (sub(f.second))
                        return true;
                return false;
            } else if constexpr (std::is_same_v<T, Expr::Case>) {
                for (const auto& [cond, res] : x.branches)
                    if (sub(cond) || sub(res))
                        return true;
                return x.else_expr && sub(**x.else_expr);
            } else if constexpr (std::is_same_v<T, Expr::ListComprehension>) {
                return sub(*x.source) || (x.filter && sub(**x.filter)) || sub(*x.body);
            } else {
                return false;
            }
        },
        expr.v);
}

bool projection_groups(const EngineContext& ctx, const Query& query) {
    if (query.group_by)
        return true;
    if (!query.returns)
        return false;
    for (const ReturnItem& item : *query.returns)
        if (contains_row_aggregate(ctx, item.expr))
            return true;
    return false;
}

OutputRows project_rows(EngineContext& ctx, std::span<const ReturnItem> items,
                        const BindingRows& rows, bool distinct) {
    OutputRows out;
    out.reserve(rows.size());
    RowSet seen;
    if (distinct)
        seen.reserve(rows.size());
    for (const BindingRow& row : rows) {
        OutputRow values;
        values.reserve(items.size());
        for (const ReturnItem& item : items)
            values.push_back(eval_or_null(ctx, row.env, item.expr));
        if (distinct && !seen.insert(values).second)
            continue;
        out.push_back(std::move(values));
    }
    return out;
}

OutputRows project_grouped(EngineContext& ctx, std::span<const ReturnItem> items,
                           const std::optional<std::vector<Expr>>& group_by,
                           const BindingRows& rows) {
    std::vector<RowGroup> groups;
    if (!group_by) {
        // Without GROUP BY every row is in the one group, which exists even over no rows.
        RowGroup all(rows.size());
        for (uint32_t i = 0; i < rows.size(); ++i)
            all[i] = i;
        groups.push_back(std::move(all));
    } else {
        boost::unordered_flat_map<OutputRow, uint32_t, ValuesKeyHash, ValuesKeyEqual> index;
        OutputRow key;
        key.reserve(group_by->size());
        for (uint32_t i = 0; i < rows.size(); ++i) {
            key.clear();
            for (const Expr& e : *group_by)
                key.push_back(eval_or_null(ctx, rows[i].env, e));
            auto it = index.find(key);
            if (it == index.end()) {
                it = index.emplace(key, static_cast<uint32_t>(groups.size())).first;
                groups.emplace_back();
            }
            groups[it->second].push_back(i);
        }
    }
    OutputRows out;
    out.reserve(groups.size());
    for (const RowGroup& g : groups)
        out.push_back(eval_group_items(ctx, items, g, rows));
    return out;
}

OutputRows distinct_rows(OutputRows rows) {
    RowSet seen;
    seen.reserve(rows.size());
    OutputRows out;
    out.reserve(rows.size());
    for (OutputRow& r : rows)
        if (seen.insert(r).second)
            out.push_back(std::move(r));
    return out;
}

OutputRow eval_group_items(EngineContext& ctx, std::span<const ReturnItem> items,
                           const RowGroup& group, const BindingRows& rows) {
    OutputRow out;
    out.reserve(items.size());
    for (const ReturnItem& item : items) {
        if (item.expr.contains_aggregate())
            out.push_back(eval_aggregate_item(ctx, item.expr, group, rows));
        else if (group.empty())
            out.emplace_back();
        else
            out.push_back(eval_or_null(ctx, rows[group.front()].env, item.expr));
    }
    return out;
}

Value eval_aggregate_item(EngineContext& ctx, const Expr& expr, const RowGroup& group,
                          const BindingRows& rows) {
    Expr substituted = substitute_aggregates(ctx, expr, group, rows);
    if (group.empty())
        return eval_or_null(ctx, BindingEnv{}, substituted);
    return eval_or_null(ctx, rows[group.front()].env, substituted);
}

Expr substitute_aggregates(EngineContext& ctx, const Expr& expr, const RowGroup& group,
                           const BindingRows& rows) {
    auto sub = [&](const Expr& e) { return substitute_aggregates(ctx, e, group, rows); };
    auto subs = [&](const std::vector<Expr>& es) {
        std::vector<Expr> out;
        out.reserve(es.size());
        for (const Expr& e : es)
            out.push_back(sub(e));
        return out;
    };
    return std::visit(
        [&](const auto& x) -> Expr {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Expr::Agg>) {
                if (ctx.aggregates_group_var(x.aggregate))
                    return expr;
                if (x.aggregate.v.index() == 0)
                    return Expr::constant(Value::Int{static_cast<int64_t>(group.size())});
                const auto& gs = std::get<Aggregate::GeneralSet>(x.aggregate.v);
                return Expr::constant(fold_over_group(ctx, gs, group, rows));
            } else if constexpr (std::is_same_v<T, Expr::FieldAccess>) {
                return Expr::FieldAccess{sub(*x.base), x.field};
            } else if constexpr (std::is_same_v<T, Expr::Binop>) {
                return Expr::Binop{x.op, sub(*x.left), sub(*x.right)};
            } else if constexpr (std::is_same_v<T, Expr::Unop>) {
                return Expr::Unop{x.op, sub(*x.operand)};
            } else if constexpr (std::is_same_v<T, Expr::IsNull>) {
                return Expr::IsNull{sub(*x.operand), x.negated};
            } else if constexpr (std::is_same_v<T, Expr::Coalesce>) {
                return Expr::Coalesce{subs(x.args)};
            } else if constexpr (std::is_same_v<T, Expr::Call>) {
                return Expr::Call{x.name, subs(x.args)};
            } else if constexpr (std::is_same_v<T, Expr::Record>) {
                Expr::Record r;
                r.fields.reserve(x.fields.size());
                for (const auto& [name, e] : x.fields)
                    r.fields.emplace_back(name, sub(e));
                return r;
            } else if constexpr (std::is_same_v<T, Expr::Case>) {
                Expr::Case c;
                c.branches.reserve(x.branches.size());
                for (const auto& [cond, res] : x.branches)
                    c.branches.emplace_back(sub(cond), sub(res));
                if (x.else_expr)
                    c.else_expr = Box<Expr>(sub(**x.else_expr));
                return c;
            } else if constexpr (std::is_same_v<T, Expr::ListComprehension>) {
                Expr::ListComprehension lc{x.var, sub(*x.source), std::nullopt, sub(*x.body)};
                if (x.filter)
                    lc.filter = Box<Expr>(sub(**x.filter));
                return lc;
            } else {
                return expr;
            }
        },
        expr.v);
}

Value fold_aggregate(AggregateKind kind, std::vector<Value> values) {
    switch (kind) {
        case AggregateKind::Count:
            return Value::Int{static_cast<int64_t>(values.size())};
        case AggregateKind::Sum: {
            bool any = false;
            bool is_float = false;
            uint64_t isum = 0;  // wraps as two's complement
            double fsum = 0;
            for (const Value& v : values) {
                if (const auto* i = v.get_if<Value::Int>()) {
                    any = true;
                    if (is_float)
                        fsum += static_cast<double>(i->value);
                    else
                        isum += static_cast<uint64_t>(i->value);
                } else if (const auto* f = v.get_if<Value::Float>()) {
                    if (!is_float)
                        fsum = static_cast<double>(static_cast<int64_t>(isum));
                    any = is_float = true;
                    fsum += f->value;
                }
            }
            if (!any)
                return Value{};
            if (is_float)
                return Value::Float{fsum};
            return Value::Int{static_cast<int64_t>(isum)};
        }
        case AggregateKind::Avg: {
            double sum = 0;
            uint64_t count = 0;
            for (const Value& v : values) {
                if (const auto* i = v.get_if<Value::Int>()) {
                    sum += static_cast<double>(i->value);
                    ++count;
                } else if (const auto* f = v.get_if<Value::Float>()) {
                    sum += f->value;
                    ++count;
                }
            }
            if (count == 0)
                return Value{};
            return Value::Float{sum / static_cast<double>(count)};
        }
        case AggregateKind::Min:
        case AggregateKind::Max: {
            if (values.empty())
                return Value{};
            const auto wanted =
                kind == AggregateKind::Min ? PartialOrdering::Less : PartialOrdering::Greater;
            size_t best = 0;
            for (size_t i = 1; i < values.size(); ++i)
                if (partial_cmp(values[i], values[best]) == wanted)
                    best = i;
            return std::move(values[best]);
        }
        case AggregateKind::CollectList:
            return Value::List{drop_null_items(std::move(values))};
    }
    return Value{};
}

std::vector<Value> drop_null_items(std::vector<Value> values) {
    std::vector<Value> out;
    out.reserve(values.size());
    for (Value& v : values) {
        if (v.is_null())
            continue;
        if (const auto* r = v.get_if<Value::Record>(); r && !r->fields.empty()) {
            bool all_null = true;
            for (const auto& [name, f] : r->fields)
                if (!f.is_null()) {
                    all_null = false;
                    break;
                }
            if (all_null)
                continue;
        }
        out.push_back(std::move(v));
    }
    return out;
}

BindingRows scored_rows_into_bindings(std::vector<std::pair<float, BindingRow>> scored,
                                      const std::optional<std::string>& dist_var) {
    BindingRows out;
    out.reserve(scored.size());
    for (auto& [dist, row] : scored) {
        if (dist_var)
            row.env.bind_value(*dist_var, Value::Float{static_cast<double>(dist)});
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace mirelo
