#include "runtime/executor.h"

#include <algorithm>
#include <functional>
#include <span>

#include <boost/unordered/unordered_flat_set.hpp>

#include "frontend/compile.h"
#include "runtime/engine.h"
#include "runtime/match.h"
#include "runtime/order.h"
#include "runtime/order_index.h"
#include "runtime/order_keys.h"
#include "runtime/pattern.h"
#include "runtime/project.h"

namespace mirelo {

namespace {

bool has_column_key(const std::vector<SortSpec>& specs) {
    return std::any_of(specs.begin(), specs.end(), [](const SortSpec& s) {
        return !std::holds_alternative<SortKey::Expr>(s.key.v);
    });
}

template <class T>
void cut(std::vector<T>& rows, uint64_t limit) {
    if (limit != 0 && rows.size() > limit)
        rows.resize(static_cast<size_t>(limit));
}

// The index-ordered MATCH path (rows matched in the order of an ordered index, the pattern
// pinned to one node at a time); when it declines the query runs as if it had not been tried.
std::optional<BindingRows> run_order_by_index(EngineContext& ctx, const Query& q, uint64_t limit) {
    const PathPattern pattern = q.joined_pattern();
    const auto& first = std::get<SortKey::Expr>(q.order_by->front().key.v);
    const std::string& var = first.expr.get_if<Expr::AttrLookup>()->var;
    return index_ordered_rows(ctx, q, limit, [&](NodeId node) {
        return run_pattern_ltj_at_node(ctx, pattern, var, node);
    });
}

// Whether the index-ordered MATCH path may be tried at all.
bool index_path_applies(const Query& q, bool column_keys) {
    if (orderby_strategy_forced() || !q.order_by || q.nearest || q.distinct)
        return false;
    if (q.returns && std::any_of(q.returns->begin(), q.returns->end(),
                                 [](const ReturnItem& i) { return i.contains_aggregate(); }))
        return false;
    if (q.group_by || q.order_by->empty() || column_keys)
        return false;
    const SortSpec& first = q.order_by->front();
    const auto* e = std::get_if<SortKey::Expr>(&first.key.v);
    if (!e || !e->expr.is<Expr::AttrLookup>())
        return false;
    if (first.nulls == NullsOrder::First)
        return false;
    const bool has_edge =
        std::any_of(q.matches.begin(), q.matches.end(),
                    [](const MatchStatement& m) { return contains_edge(m.pattern); });
    return has_edge && !q.has_optional_match() && q.matches.size() < 2;
}

// Whether every RETURN item is COUNT(*) over the one group.
bool counts_rows_only(const Query& q) {
    if (q.group_by || !q.returns || q.returns->empty())
        return false;
    return std::all_of(q.returns->begin(), q.returns->end(), [](const ReturnItem& i) {
        const auto* agg = i.expr.get_if<Expr::Agg>();
        return agg && std::holds_alternative<Aggregate::CountStar>(agg->aggregate.v);
    });
}

// Grouped projection, DISTINCT and ORDER BY. Keys that are expressions (the language lets
// `RETURN n.city GROUP BY n.city ORDER BY n.city` through) become the column they equal, or a
// hidden column evaluated per group like an item (aggregates over the group, the rest on its
// first row), dropped again after the sort.
// `feed` hands the binding rows to the grouping.
OutputRows grouped_output(EngineContext& ctx, const Query& q, uint64_t limit,
                          const std::function<void(GroupedProjection&)>& feed) {
    const auto& items = *q.returns;
    std::vector<SortSpec> specs = q.order_by.value_or(std::vector<SortSpec>{});
    std::vector<ReturnItem> all(items.begin(), items.end());
    for (SortSpec& s : specs) {
        auto* e = std::get_if<SortKey::Expr>(&s.key.v);
        if (!e)
            continue;
        auto same = std::find_if(items.begin(), items.end(),
                                 [&](const ReturnItem& i) { return i.expr == e->expr; });
        uint64_t col = static_cast<uint64_t>(same - items.begin());
        if (same == items.end()) {
            col = all.size();
            all.push_back(ReturnItem{e->expr, std::nullopt});
        }
        s.key.v = SortKey::Column{col};
    }
    GroupedProjection grouping(ctx, all, q.group_by);
    feed(grouping);
    OutputRows out = grouping.finish();
    if (q.distinct) {
        if (all.size() == items.size()) {
            out = distinct_rows(std::move(out));
        } else {
            // DISTINCT looks at the visible columns only; the first row of each stays.
            boost::unordered_flat_set<OutputRow, ValuesKeyHash, ValuesKeyEqual> seen;
            seen.reserve(out.size());
            OutputRows kept;
            for (OutputRow& r : out)
                if (seen.insert(OutputRow(r.begin(), r.begin() + items.size())).second)
                    kept.push_back(std::move(r));
            out = std::move(kept);
        }
    }
    if (q.order_by)
        out = sort_projected_rows(std::move(out), specs, limit);
    if (all.size() != items.size())
        for (OutputRow& r : out)
            r.resize(items.size());
    return out;
}

QueryResult run_query(EngineContext& ctx, const Query& q, uint64_t caller_limit,
                      bool certainly_empty) {
    ctx.reset_for_query(q);
    if (q.limit && *q.limit == 0)
        return q.returns ? QueryResult::projected({}) : QueryResult::bindings({});
    const uint64_t L = effective_limit(q.limit, caller_limit);
    const bool column_keys = q.order_by && has_column_key(*q.order_by);

    std::optional<BindingRows> indexed;
    if (!certainly_empty && index_path_applies(q, column_keys))
        indexed = run_order_by_index(ctx, q, L);
    auto match = [&](uint64_t limit) {
        return certainly_empty ? BindingRows{} : run_match_phase(ctx, q, limit);
    };

    if (!q.returns) {
        if (indexed) {
            cut(*indexed, L);
            return QueryResult::bindings(std::move(*indexed));
        }
        BindingRows rows = match(!q.order_by && !q.nearest ? L : 0);
        if (q.nearest)
            cut(rows, L);
        if (q.order_by) {
            rows = order_bindings(ctx, std::move(rows), *q.order_by, q.matches, L);
            cut(rows, L);
        }
        return QueryResult::bindings(std::move(rows));
    }

    OutputRows out;
    if (!certainly_empty && counts_rows_only(q)) {
        // Every item is COUNT(*) over the one group: the match need not build its rows, and
        // sorting or DISTINCT of the single row changes nothing.
        if (auto n = count_match_rows(ctx, q)) {
            out.emplace_back(q.returns->size(), Value{Value::Int{static_cast<int64_t>(*n)}});
            cut(out, L);
            return QueryResult::projected(std::move(out));
        }
    }
    if (projection_groups(ctx, q)) {
        // The index path never serves a grouping RETURN: it requires items without aggregates
        // and no GROUP BY. Rows stream into the grouping where the match allows it.
        out = grouped_output(ctx, q, L, [&](GroupedProjection& g) {
            if (certainly_empty)
                return;
            auto add = [&](BindingRow&& r) {
                g.add(r);
                return true;
            };
            if (!stream_match_rows(ctx, q, add))
                for (const BindingRow& r : match(0))
                    g.add(r);
        });
    } else {
        const bool from_index = indexed.has_value();
        BindingRows rows = from_index ? std::move(*indexed)
                                      : match(!q.nearest && !q.distinct && !q.order_by ? L : 0);
        if (q.order_by && !from_index && !column_keys)
            rows = order_bindings(ctx, std::move(rows), *q.order_by, q.matches, q.distinct ? 0 : L);
        out = project_rows(ctx, *q.returns, rows, q.distinct);
        if (q.order_by && !from_index && column_keys)
            out = sort_projected_rows(std::move(out), *q.order_by, L);
    }
    cut(out, L);
    return QueryResult::projected(std::move(out));
}

}  // namespace

uint64_t effective_limit(std::optional<uint32_t> query_limit, uint64_t caller_limit) {
    if (!query_limit)
        return caller_limit;
    if (caller_limit == 0)
        return *query_limit;
    return std::min<uint64_t>(*query_limit, caller_limit);
}

QueryResult execute_query(EngineContext& ctx, const Query& query, uint64_t caller_limit) {
    return run_query(ctx, query, caller_limit, false);
}

QueryResult execute_compiled(EngineContext& ctx, const CompiledQuery& compiled,
                             uint64_t caller_limit) {
    return run_query(ctx, compiled.query, caller_limit, compiled.certainly_empty);
}

}  // namespace mirelo
