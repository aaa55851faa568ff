/*
 * Turns the match part of a query into binding rows and decides how each clause is combined with
 * the rows already found. Control enters at run_match_phase, which sends a NEAREST query to the
 * vector search and any other query to run_match_clauses; that one evaluates a single joined
 * pattern or walks the clauses left to right, carrying the rows and the set of variables bound so
 * far. Optional clauses go through run_optional_clause, whose strategies share append_joined and
 * with_nulls, so a left row without a partner still comes out once. The counting and streaming
 * entries serve only the single-pattern case and tell the caller when they decline. State shared
 * with the evaluator lives in ctx: repeat_search is reset before a run, and scopes holds outer
 * rows during an evaluation.
 */
#include "runtime/match.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/env.h"
#include "base/result.h"
#include "runtime/engine.h"
#include "runtime/join.h"
#include "runtime/ltj/algorithm.h"
#include "runtime/pattern.h"
#include "runtime/vsearch/correlated.h"
#include "runtime/vsearch/nearest.h"

namespace mirelo {

namespace {

// The clause's rows with the shared variables pinned to the left row's nodes, through the
// leapfrog join; none when the join cannot evaluate the pattern.
std::optional<BindingRows> pinned_rows(EngineContext& ctx, const PathPattern& clause,
                                       const std::vector<std::pair<std::string, NodeId>>& pins) {
    if (pattern_has_any_direction_edge(clause))
        return std::nullopt;
    std::vector<LtjOuterPin> outer;
    for (const auto& [name, node] : pins)
        outer.push_back(LtjOuterPin{name, node});
    return ltj_run_pattern(ctx, clause, LtjRequest{}, outer);
}

// Pads an unmatched left row, so that it carries the same variables as the joined rows beside it.
// The row is copied, since left rows are only borrowed here.
BindingRow with_nulls(const BindingRow& left, const NameSet& new_vars) {
    BindingRow row = left;
    for (const std::string& name : new_vars)
        row.env.bind_element(name, ElementBinding::Null{});
    return row;
}

// Plain set difference: clause variables {a, b} with {a} already bound give {b}. Only these may be
// set to Null, because a shared variable keeps the left row's value.
NameSet new_variables(const NameSet& clause_vars, const NameSet& bound) {
    NameSet out;
    for (const std::string& v : clause_vars)
        if (!bound.contains(v))
            out.insert(v);
    return out;
}

// Adds the output of one left row: one row per compatible right row, or a single padded row if
// there is none. Left rows with 2, 0 and 1 partners therefore yield 2 + 1 + 1 = 4 rows. Each call
// scans the whole of `right`.
void append_joined(BindingRows& out, const BindingRow& l, const BindingRows& right,
                   const NameSet& new_vars) {
    bool any = false;
    for (const BindingRow& x : right) {
        if (!BindingEnv::compatible(l.env, x.env))
            continue;
        out.push_back(BindingRow::join(l, x, BindingEnv::merged(l.env, x.env)));
        any = true;
    }
    if (!any)
        out.push_back(with_nulls(l, new_vars));
}

BindingRows outer_scope_rows(EngineContext& ctx, const BindingRows& left, const PathPattern& clause,
                             const NameSet& bound, const NameSet& clause_vars) {
    const NameSet new_vars = new_variables(clause_vars, bound);
    BindingRows out;
    for (const BindingRow& l : left) {
        // The left row must be on the scope stack while the clause runs, because its WHERE reads
        // earlier variables from there, and must be gone before the next row is pushed. Each
        // mutable borrow ends with its own statement, so the evaluation in between can borrow the
        // scopes itself.
        ctx.scopes.borrow_mut()->push_back(l.env);
        BindingRows right = eval_pattern(ctx, clause, 0);
        ctx.scopes.borrow_mut()->pop_back();
        // The scope only makes the left values readable, so shared variables are still checked for
        // compatibility here.
        append_joined(out, l, right, new_vars);
    }
    return out;
}

// None when the join declines the clause for some row: the caller falls back to the outer join.
std::optional<BindingRows> pinned_evaluation(EngineContext& ctx, const BindingRows& left,
                                             const PathPattern& clause, const NameSet& bound,
                                             const NameSet& clause_vars) {
    std::vector<std::string> shared;
    for (const std::string& v : clause_vars)
        if (bound.contains(v))
            shared.push_back(v);
    // Without a shared variable there is nothing to pin, and each left row would repeat the same
    // unrestricted search.
    if (shared.empty())
        return std::nullopt;
    const NameSet new_vars = new_variables(clause_vars, bound);
    BindingRows out;
    for (const BindingRow& l : left) {
        std::vector<std::pair<std::string, NodeId>> pins;
        bool all_nodes = true;
        for (const std::string& v : shared) {
            const ElementBinding* b = l.env.element(v);
            const auto* node = b ? b->get_if<ElementBinding::Node>() : nullptr;
            // Only a single node can be pinned. A shared variable that is missing or holds
            // something else, for example Null from an earlier optional clause, sends the row out
            // padded without running the join.
            if (!node) {
                all_nodes = false;
                break;
            }
            pins.emplace_back(v, node->id);
        }
        if (!all_nodes) {
            out.push_back(with_nulls(l, new_vars));
            continue;
        }
        auto right = pinned_rows(ctx, clause, pins);
        // Rows collected so far are dropped with `out`. The caller then evaluates the clause anew
        // for the whole of `left`, which is untouched, so no row appears twice.
        if (!right)
            return std::nullopt;
        append_joined(out, l, *right, new_vars);
    }
    return out;
}

}  // namespace

// Walks the pattern tree and adds to `out` without clearing it, so results of several calls
// accumulate. Variables that the pattern itself binds are included; run_optional_clause sorts them
// out afterwards. Alternatives without a branch here hold no nested pattern to descend into and
// add nothing.
void filter_free_vars(const PathPattern& pattern, std::set<std::string>& out) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, PathPattern::Concat> ||
                          std::is_same_v<T, PathPattern::Union> ||
                          std::is_same_v<T, PathPattern::Join>) {
                filter_free_vars(*x.left, out);
                filter_free_vars(*x.right, out);
            } else if constexpr (std::is_same_v<T, PathPattern::Filter>) {
                x.condition.collect_free_vars(out);
                filter_free_vars(*x.pattern, out);
            } else if constexpr (std::is_same_v<T, PathPattern::Repeat> ||
                                 std::is_same_v<T, PathPattern::Questioned> ||
                                 std::is_same_v<T, PathPattern::Selected> ||
                                 std::is_same_v<T, PathPattern::Named>) {
                filter_free_vars(*x.pattern, out);
            }
        },
        pattern.v);
}

// Same walk as filter_free_vars, but it stops at the first hit.
bool has_subquery_filter(const PathPattern& pattern) {
    return std::visit(
        [&](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, PathPattern::Concat> ||
                          std::is_same_v<T, PathPattern::Union> ||
                          std::is_same_v<T, PathPattern::Join>) {
                return has_subquery_filter(*x.left) || has_subquery_filter(*x.right);
            } else if constexpr (std::is_same_v<T, PathPattern::Filter>) {
                return x.condition.contains_subquery() || has_subquery_filter(*x.pattern);
            } else if constexpr (std::is_same_v<T, PathPattern::Repeat> ||
                                 std::is_same_v<T, PathPattern::Questioned> ||
                                 std::is_same_v<T, PathPattern::Selected> ||
                                 std::is_same_v<T, PathPattern::Named>) {
                return has_subquery_filter(*x.pattern);
            } else {
                return false;
            }
        },
        pattern.v);
}

BindingRows optional_join(const BindingRows& left, const BindingRows& right, const NameSet& bound,
                          const NameSet& clause_vars) {
    const NameSet new_vars = new_variables(clause_vars, bound);
    BindingRows out;
    // A lower bound for the result, since each left row yields at least one row.
    out.reserve(left.size());
    for (const BindingRow& l : left)
        append_joined(out, l, right, new_vars);
    return out;
}

BindingRows run_optional_clause(EngineContext& ctx, BindingRows left, const PathPattern& clause,
                                const NameSet& bound, OptionalStrategy strategy) {
    const NameSet clause_vars = clause.element_variables();
    if (strategy == OptionalStrategy::Auto) {
        std::set<std::string> free;
        if (!has_subquery_filter(clause))
            filter_free_vars(clause, free);
        bool reads_earlier = false;
        // A variable forces the outer scope only if the clause does not bind it and an earlier
        // clause does. With a and c bound, a clause over a and b whose WHERE compares b with c
        // needs it because of c; a alone would not, as the clause binds a too.
        for (const std::string& v : free)
            if (!clause_vars.contains(v) && bound.contains(v))
                reads_earlier = true;
        if (reads_earlier)
            strategy = OptionalStrategy::OuterScope;
        else if (clause.contains_selected() || env_flag("MIRELO_DISABLE_OPTIONAL_PUSHDOWN"))
            strategy = OptionalStrategy::OuterJoin;
        else
            strategy = OptionalStrategy::Pinned;
    }
    if (strategy == OptionalStrategy::OuterScope)
        return outer_scope_rows(ctx, left, clause, bound, clause_vars);
    // An empty optional means the join declined, and control falls through to the outer join
    // below. An empty row set is a real answer and is returned.
    if (strategy == OptionalStrategy::Pinned)
        if (auto rows = pinned_evaluation(ctx, left, clause, bound, clause_vars))
            return std::move(*rows);
    return optional_join(left, eval_pattern(ctx, clause, 0), bound, clause_vars);
}

// A limit of 0 means no limit, here and in the eval_pattern calls.
BindingRows run_match_clauses(EngineContext& ctx, const Query& query, uint64_t limit) {
    ctx.repeat_search = RepeatSearch{};
    // One joined pattern produces final rows directly, so the limit can be handed to the
    // evaluation itself.
    if (!query.has_optional_match() && !query.contains_selected())
        return eval_pattern(ctx, query.joined_pattern(), limit);
    if (query.matches.empty())
        throw InternalFault("Query::matches must be non-empty");

    const PathPattern& first = query.matches.front().pattern;
    // The limit may cut the first clause only when no later clause follows. With limit 1 and two
    // clauses, the first row may find no partner in the second clause while the next row would,
    // and an early cut would lose it.
    const bool only = query.matches.size() == 1 && !first.contains_selected();
    BindingRows rows = eval_pattern(ctx, first, only ? limit : 0);
    NameSet bound = first.element_variables();
    for (size_t i = 1; i < query.matches.size(); ++i) {
        const MatchStatement& clause = query.matches[i];
        if (clause.is_optional())
            rows = run_optional_clause(ctx, std::move(rows), clause.pattern, bound);
        else
            rows = join_rows(rows, eval_pattern(ctx, clause.pattern, 0), 0);
        // Must follow the evaluation of the clause: run_optional_clause takes `bound` as the
        // variables of earlier clauses, and adding these first would leave it no new variables to
        // set to Null.
        for (const std::string& v : clause.pattern.element_variables())
            bound.insert(v);
    }
    if (limit != 0 && rows.size() > limit)
        rows.resize(static_cast<size_t>(limit));
    return rows;
}

// None means the count cannot be taken from one joined pattern and the caller has to get it
// another way; ctx is untouched in that case.
std::optional<uint64_t> count_match_rows(EngineContext& ctx, const Query& query) {
    if (query.nearest || query.has_optional_match() || query.contains_selected())
        return std::nullopt;
    ctx.repeat_search = RepeatSearch{};
    return count_pattern_rows(ctx, query.joined_pattern(), 0);
}

bool stream_match_rows(EngineContext& ctx, const Query& query,
                       const std::function<bool(BindingRow&&)>& visit) {
    if (query.nearest || query.has_optional_match() || query.contains_selected())
        return false;
    // Reset only after the refusal test, so a false return leaves ctx as it was. True means the
    // stream was taken over, even if `visit` stopped it early.
    ctx.repeat_search = RepeatSearch{};
    for_each_pattern_row(ctx, query.joined_pattern(), 0, visit);
    return true;
}

BindingRows run_match_phase(EngineContext& ctx, const Query& query, uint64_t limit) {
    if (!query.nearest)
        return run_match_clauses(ctx, query, limit);
    // The strategies rank the whole match; the executor cuts their rows to the limit.
    const VsearchConfig config = *ctx.vsearch_config.borrow();
    const NearestClause& clause = *query.nearest;
    // A query vector that depends on matched variables has no single value up front, so this path
    // leaves before the evaluation below.
    if (std::vector<std::string> anchors = clause.correlated_vars(); !anchors.empty())
        return run_nearest_correlated(ctx, query, clause, anchors, config);
    // A vector that cannot be evaluated gives no rows rather than an exception. The reason is kept
    // in the stats, which are traced before they are moved into ctx.
    Result<NearestRequest, std::string> request = eval_nearest_query_vector(ctx, clause);
    if (!request) {
        VsearchStats stats;
        stats.fallback = std::move(request).error();
        if (config.debug)
            stats.trace();
        *ctx.vsearch_stats.borrow_mut() = std::move(stats);
        return {};
    }
    return run_nearest(ctx, query, *request, config);
}

}  // namespace mirelo
