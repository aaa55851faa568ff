/*
 * Builds output rows from binding rows, one per row or one per group, and folds aggregates. For
 * groups, the constructor lists the row aggregates of the items, add() sends each row to its group
 * and feeds one fold per listed aggregate, and finish() puts the fold results back into the items
 * as constants and evaluates them over the group's first row. Aggregates are matched to folds by
 * position alone, so collecting and filling must both walk with rewrite_aggregates. Groups keep
 * the order in which their keys first appear.
 */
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

// A failed evaluation becomes Null, so a row keeps one value per item.
Value eval_or_null(EngineContext& ctx, const BindingEnv& env, const Expr& expr) {
    auto v = eval_expr(ctx, env, expr);
    return v ? std::move(v).value() : Value{};
}

using ValueSet = boost::unordered_flat_set<Value, ValueKeyHash, ValueKeyEqual>;

// A copy of the expression in which each aggregate is replaced by what `at_agg` gives (none
// keeps it), walking the nodes that `Expr::contains_aggregate` looks into; an aggregate's own
// argument is not entered.
template <class F>
Expr rewrite_aggregates(const Expr& expr, F& at_agg) {
    auto sub = [&](const Expr& e) { return rewrite_aggregates(e, at_agg); };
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
                // No replacement keeps the aggregate whole, argument included, for the evaluator
                // to work out.
                std::optional<Expr> replaced = at_agg(x.aggregate);
                return replaced ? std::move(*replaced) : expr;
            } else if constexpr (std::is_same_v<T, Expr::FieldAccess>) {
                return Expr::FieldAccess{sub(*x.base), x.field};
            } else if constexpr (std::is_same_v<T, Expr::Binop>) {
                // Braces fix the visiting order, left before right; a stable order is what lets
                // folds be matched by position.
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
                // Copied unchanged. A new variant with child expressions needs its own branch, or
                // aggregates inside it would be neither collected nor replaced.
                return expr;
            }
        },
        expr.v);
}

}  // namespace

bool contains_row_aggregate(const EngineContext& ctx, const Expr& expr) {
    return std::visit(
        [&](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            auto sub = [&](const Expr& e) { return contains_row_aggregate(ctx, e); };
            if constexpr (std::is_same_v<T, Expr::Agg>) {
                // An aggregate over a group variable is worked out within one row, so it does not
                // cause grouping.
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
        // The set takes a copy, so `values` can still be moved out below; of equal rows the first
        // stays.
        if (distinct && !seen.insert(values).second)
            continue;
        out.push_back(std::move(values));
    }
    return out;
}

OutputRows project_grouped(EngineContext& ctx, std::span<const ReturnItem> items,
                           const std::optional<std::vector<Expr>>& group_by,
                           const BindingRows& rows) {
    GroupedProjection grouping(ctx, items, group_by);
    for (const BindingRow& row : rows)
        grouping.add(row);
    return grouping.finish();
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

// The maps store positions in `groups`, not pointers, so they stay valid when the vector grows.
struct GroupedProjection::State {
    // `folds` and `seen` run parallel to State::aggregates: entry i of each belongs to aggregate
    // i.
    struct Group {
        std::optional<BindingEnv> first;  // absent only for the one group over no rows
        std::vector<AggregateFold> folds;
        std::vector<std::unique_ptr<ValueSet>> seen;  // per DISTINCT aggregate
    };

    EngineContext& ctx;
    // Items and group_by are borrowed and must outlive the projection; the aggregate pointers lead
    // into the items' expressions.
    std::span<const ReturnItem> items;
    const std::optional<std::vector<Expr>>& group_by;
    std::vector<const Aggregate*> aggregates;  // the row aggregates of all items, in walk order
    std::vector<Group> groups;
    // A single key is held inline in its slot: probing then reads no other memory.
    boost::unordered_flat_map<Value, uint32_t, ValueKeyHash, ValueKeyEqual> single_index;
    boost::unordered_flat_map<OutputRow, uint32_t, ValuesKeyHash, ValuesKeyEqual> index;
    OutputRow key;

    // The group of a row with this key, opened when the key is new.
    template <class Map, class Key>
    uint32_t group_of(Map& map, Key&& k, const BindingEnv& env) {
        // The lookup comes first so that a key passed as an lvalue is copied only for a new group.
        // Its index is groups.size() before the push, so the first group is 0.
        auto it = map.find(k);
        if (it == map.end()) {
            it = map.emplace(std::forward<Key>(k), static_cast<uint32_t>(groups.size())).first;
            groups.push_back(new_group(env));
        }
        return it->second;
    }

    Group new_group(std::optional<BindingEnv> first) const {
        Group g{std::move(first), {}, {}};
        g.folds.reserve(aggregates.size());
        g.seen.resize(aggregates.size());
        for (size_t i = 0; i < aggregates.size(); ++i) {
            // An aggregate that is not a GeneralSet counts rows and folds as Count. A `seen` entry
            // left null means the aggregate is not DISTINCT.
            const auto* gs = std::get_if<Aggregate::GeneralSet>(&aggregates[i]->v);
            g.folds.emplace_back(gs ? gs->kind : AggregateKind::Count);
            if (gs && gs->quantifier == SetQuantifier::Distinct)
                g.seen[i] = std::make_unique<ValueSet>();
        }
        return g;
    }
};

GroupedProjection::GroupedProjection(EngineContext& ctx, std::span<const ReturnItem> items,
                                     const std::optional<std::vector<Expr>>& group_by)
    : state_(new State{ctx, items, group_by, {}, {}, {}, {}, {}}) {
    // The walk is run for its visits alone: returning nothing leaves each aggregate in place and
    // the copy is thrown away. The stored address is that of the aggregate in `items`, not in the
    // copy, so it stays valid.
    auto collect = [&](const Aggregate& a) -> std::optional<Expr> {
        if (!ctx.aggregates_group_var(a))
            state_->aggregates.push_back(&a);
        return std::nullopt;
    };
    for (const ReturnItem& item : items)
        if (item.expr.contains_aggregate())
            (void)rewrite_aggregates(item.expr, collect);
}

GroupedProjection::~GroupedProjection() = default;

void GroupedProjection::add(const BindingRow& row) {
    State& st = *state_;
    uint32_t gi = 0;
    if (!st.group_by) {
        if (st.groups.empty())
            st.groups.push_back(st.new_group(row.env));
    } else if (st.group_by->size() == 1) {
        gi = st.group_of(st.single_index, eval_or_null(st.ctx, row.env, st.group_by->front()),
                         row.env);
    } else {
        st.key.clear();
        for (const Expr& e : *st.group_by)
            st.key.push_back(eval_or_null(st.ctx, row.env, e));
        gi = st.group_of(st.index, st.key, row.env);
    }
    // Taken after the lookup, since opening a group may move the vector's elements.
    State::Group& g = st.groups[gi];
    for (size_t i = 0; i < st.aggregates.size(); ++i) {
        const auto* gs = std::get_if<Aggregate::GeneralSet>(&st.aggregates[i]->v);
        if (!gs) {
            g.folds[i].count_row();
            continue;
        }
        auto v = eval_expr(st.ctx, row.env, *gs->expr);
        if (!v || v->is_null())
            continue;  // failures are skipped like nulls
        // Duplicates are tested after nulls are dropped: SUM(DISTINCT) over 2, null, 2, 5 adds 2
        // and 5, giving 7.
        if (g.seen[i] && !g.seen[i]->insert(*v).second)
            continue;
        g.folds[i].add(std::move(v).value());
    }
}

OutputRows GroupedProjection::finish() {
    State& st = *state_;
    // No rows and no GROUP BY still give one row, such as a count of 0; with GROUP BY, no rows
    // give none.
    if (!st.group_by && st.groups.empty())
        st.groups.push_back(st.new_group(std::nullopt));
    const BindingEnv empty;
    OutputRows out;
    out.reserve(st.groups.size());
    for (State::Group& g : st.groups) {
        const BindingEnv& env = g.first ? *g.first : empty;
        OutputRow row;
        row.reserve(st.items.size());
        size_t next = 0;
        auto fill = [&](const Aggregate& a) -> std::optional<Expr> {
            // A group-variable aggregate was not collected either, so it is passed over without
            // advancing `next`; otherwise later aggregates would take the wrong fold.
            if (st.ctx.aggregates_group_var(a))
                return std::nullopt;
            return Expr::constant(std::move(g.folds[next++]).result());
        };
        for (const ReturnItem& item : st.items) {
            // Over no rows, items with an aggregate are evaluated on an empty environment, so
            // count + 1 gives 1, while items without one become Null.
            if (item.expr.contains_aggregate())
                row.push_back(eval_or_null(st.ctx, env, rewrite_aggregates(item.expr, fill)));
            else
                row.push_back(g.first ? eval_or_null(st.ctx, env, item.expr) : Value{});
        }
        out.push_back(std::move(row));
    }
    // The results have been moved out and the key maps still hold old positions, so no add() may
    // follow.
    st.groups.clear();
    return out;
}

// Does not look for nulls: COUNT takes any value as one, so the caller drops nulls first. SUM and
// AVG ignore values that are not numbers and leave them out of the count.
void AggregateFold::add(Value value) {
    switch (kind_) {
        case AggregateKind::Count:
            ++count_;
            break;
        case AggregateKind::Sum:
        case AggregateKind::Avg:
            // Integers are summed unsigned so that overflow wraps instead of being undefined. SUM
            // over 1, 2, 0.5, 4 reaches 3 in isum_, moves to fsum_ as 3.0, then 3.5 and 7.5. AVG
            // uses fsum_ from the start.
            if (const auto* i = value.get_if<Value::Int>()) {
                ++count_;
                if (kind_ == AggregateKind::Sum && !is_float_)
                    isum_ += static_cast<uint64_t>(i->value);
                else
                    fsum_ += static_cast<double>(i->value);
            } else if (const auto* f = value.get_if<Value::Float>()) {
                // SUM goes on in floating point from the integer sum so far
                if (kind_ == AggregateKind::Sum && !is_float_)
                    fsum_ = static_cast<double>(static_cast<int64_t>(isum_));
                // Set after the carry-over above, which must happen just once; a second one would
                // overwrite fsum_.
                is_float_ = true;
                ++count_;
                fsum_ += f->value;
            }
            break;
        case AggregateKind::Min:
        case AggregateKind::Max: {
            const auto wanted =
                kind_ == AggregateKind::Min ? PartialOrdering::Less : PartialOrdering::Greater;
            // The first value is taken whatever the comparison says, as best_ holds nothing yet.
            // Equal and incomparable values leave best_ alone: MIN over 3, 'a', 1 goes 3, 3, 1.
            if (count_++ == 0 || partial_cmp(value, best_) == wanted)
                best_ = std::move(value);
            break;
        }
        case AggregateKind::CollectList:
            items_.push_back(std::move(value));
            break;
    }
}

// Ends the fold: MIN, MAX and the list move their values out. With nothing folded, COUNT is 0,
// SUM, AVG, MIN and MAX are Null, and the list is empty.
Value AggregateFold::result() && {
    switch (kind_) {
        case AggregateKind::Count:
            return Value::Int{static_cast<int64_t>(count_)};
        case AggregateKind::Sum:
            if (count_ == 0)
                return Value{};
            if (is_float_)
                return Value::Float{fsum_};
            return Value::Int{static_cast<int64_t>(isum_)};
        case AggregateKind::Avg:
            if (count_ == 0)
                return Value{};
            return Value::Float{fsum_ / static_cast<double>(count_)};
        case AggregateKind::Min:
        case AggregateKind::Max:
            return count_ == 0 ? Value{} : std::move(best_);
        case AggregateKind::CollectList:
            return Value::List{drop_null_items(std::move(items_))};
    }
    return Value{};
}

// Folds values already gathered, in order; DISTINCT and null skipping are up to the caller.
Value fold_aggregate(AggregateKind kind, std::vector<Value> values) {
    AggregateFold fold(kind);
    for (Value& v : values)
        fold.add(std::move(v));
    return std::move(fold).result();
}

std::vector<Value> drop_null_items(std::vector<Value> values) {
    std::vector<Value> out;
    out.reserve(values.size());
    for (Value& v : values) {
        if (v.is_null())
            continue;
        // A record whose fields are all null counts as null, but an empty record stays: [1, null,
        // {a: null}, {a: null, b: 2}, {}] becomes [1, {a: null, b: 2}, {}]. Fields are checked one
        // level deep, so {a: {b: null}} stays too.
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
        // Without a variable the distance is dropped; the order of `scored` is kept in both cases.
        if (dist_var)
            row.env.bind_value(*dist_var, Value::Float{static_cast<double>(dist)});
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace mirelo
