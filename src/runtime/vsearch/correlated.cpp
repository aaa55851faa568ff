/*
 * Ranks NEAREST candidates when the query vector depends on variables the pattern binds. A single
 * anchor variable may be handled inside the join. Otherwise the pattern runs once, its rows are
 * grouped by their anchor bindings, and each group gets its own query vector, vector search and
 * best-k buffer before its rows are appended to the result. Both routes store their statistics in
 * the context before returning rows, and a refused join attempt passes its reason on to the second
 * route.
 */
#include "runtime/vsearch/correlated.h"

#include <fmt/format.h>

#include <boost/unordered/unordered_flat_map.hpp>

#include "runtime/budget.h"
#include "runtime/engine.h"
#include "runtime/eval.h"
#include "runtime/match.h"
#include "runtime/vsearch/in_ltj.h"
#include "runtime/vsearch/nearest.h"
#include "store/lazy.h"

namespace mirelo {

namespace {

// Bindings follow the order of `correlated`, so keys compare position by position. A variable
// without an element binding becomes Null rather than being skipped, which keeps the key length
// fixed and puts such rows in a common group.
BindingKey anchor_key(const BindingRow& row, const std::vector<std::string>& correlated) {
    BindingKey key;
    key.reserve(correlated.size());
    for (const std::string& name : correlated) {
        const ElementBinding* b = row.env.element(name);
        key.push_back(b ? *b : ElementBinding{ElementBinding::Null{}});
    }
    return key;
}

const char* source_arm(VecSource source) {
    switch (source) {
        case VecSource::Hnsw:
            return "correlated+hnsw";
        case VecSource::LocalSort:
            return "correlated+localsort";
        // Leaves the switch for the final return, which also gives the function a result on any
        // value outside the listed cases.
        case VecSource::GlobalSort:
            break;
    }
    return "correlated+globalsort";
}

// The in-join form ranks by the anchor node's own vector in the NEAREST attribute without
// evaluating the TO expression, so it answers the query only when TO asks for exactly that.
bool asks_for_anchor_vector(const NearestClause& clause, const std::string& anchor) {
    // With anchor a and attribute 'emb', VECTOR(a, 'emb') passes; VECTOR(b, 'emb'), VECTOR(a,
    // 'other') and an attribute name that is not a constant string do not.
    const auto* call = std::get_if<Expr::Call>(&clause.query.v);
    if (!call || call->name != "VECTOR" || call->args.size() != 2)
        return false;
    const auto* var = std::get_if<Expr::Var>(&call->args[0].v);
    const auto* attr = std::get_if<Expr::Const>(&call->args[1].v);
    if (!var || var->name != anchor || !attr)
        return false;
    const auto* name = attr->value.get_if<Value::Str>();
    return name && name->value == clause.attr;
}

// The in-join attempt: rows when it ran (the statistics stored), none when it did not apply,
// its reason then left in `fallback`.
std::optional<BindingRows> try_in_ltj(EngineContext& ctx, const Query& query,
                                      const NearestClause& clause, const std::string& anchor,
                                      const VsearchConfig& config, const VectorStore& store,
                                      std::optional<std::string>& fallback) {
    const bool memo = config.strategy == VecStrategy::Memo;
    if (!asks_for_anchor_vector(clause, anchor)) {
        fallback = fmt::format(
            "{} ranks by the anchor node's own vector: the query vector must be VECTOR({}, '{}')",
            memo ? "memo" : "interleave", anchor, clause.attr);
        return std::nullopt;
    }
    // The vector field stays empty because this form takes its query vectors from the anchor
    // nodes; the anchor name is passed in its place.
    const NearestRequest request{clause.var,      clause.attr, {},         anchor,
                                 clause.dist_var, clause.k,    clause.mode};
    VsearchStats stats;
    std::optional<BindingRows> rows =
        run_nearest_in_ltj(ctx, query, request, config, store, stats, memo);
    if (!rows) {
        // Of a declined attempt just the reason survives; its other counters are dropped with the
        // local statistics.
        fallback = std::move(stats.fallback);
        return std::nullopt;
    }
    stats.accepted = rows->size();
    if (config.debug)
        stats.trace();
    *ctx.vsearch_stats.borrow_mut() = std::move(stats);
    return rows;
}

}  // namespace

BindingRows run_nearest_correlated(EngineContext& ctx, const Query& query,
                                   const NearestClause& clause,
                                   const std::vector<std::string>& correlated,
                                   const VsearchConfig& config) {
    VsearchStats stats;
    BindingRows out;
    const VectorStore* store = ctx.store.vector_store(clause.attr);
    const bool in_join =
        config.strategy == VecStrategy::Interleave || config.strategy == VecStrategy::Memo;
    // A k of 0 skips the join and ends below with no rows and without running the pattern.
    if (in_join && correlated.size() == 1 && store && clause.k > 0) {
        // The reason is written straight into the statistics of the fallback route, where the
        // checks below leave it standing.
        if (auto rows =
                try_in_ltj(ctx, query, clause, correlated[0], config, *store, stats.fallback))
            return std::move(*rows);
    }
    if (!store) {
        stats.fallback = fmt::format("no vector attribute `{}` loaded", clause.attr);
    } else {
        // The source is settled before the arm is named, so the statistics report the search that
        // really runs when the attribute has no HNSW index.
        VecSource source = config.source;
        if (source == VecSource::Hnsw && store->hnsw == nullptr)
            source = VecSource::GlobalSort;
        stats.arm = source_arm(source);
        // The in-join attempt's reason, when it left one, stands.
        if (!stats.fallback && config.strategy == VecStrategy::Pre)
            stats.fallback =
                "pre has no correlated form: the anchors are not known until the pattern has run";
        else if (!stats.fallback && in_join && correlated.size() > 1)
            stats.fallback = fmt::format(
                "{} needs exactly one anchor variable; this query vector depends on {}",
                config.strategy == VecStrategy::Memo ? "memo" : "interleave", correlated.size());
        if (clause.k != 0) {
            BindingRows rows = run_match_clauses(ctx, query, 0);
            ++stats.pattern_runs;
            boost::unordered_flat_map<BindingKey, BindingRows, BindingKeyHash, BindingKeyEqual>
                groups;
            // Groups are visited in order of first appearance, since the hash map's own iteration
            // order is unspecified and would otherwise decide the order of the output.
            std::vector<BindingKey> order;
            for (BindingRow& row : rows) {
                BindingKey key = anchor_key(row, correlated);
                // The map copies the key, so the local one can still be moved into `order`
                // afterwards.
                auto [it, fresh] = groups.try_emplace(key);
                if (fresh)
                    order.push_back(std::move(key));
                it->second.push_back(std::move(row));
            }
            stats.anchor_groups = order.size();
            for (const BindingKey& key : order) {
                // Stopping here keeps the rows of the groups already ranked.
                if (ctx.budget.tick())
                    break;
                // Moving the rows out leaves an empty group in the map, which is harmless because
                // `order` lists a key once.
                BindingRows group = std::move(groups.find(key)->second);
                // A group has at least one row, so front() is valid, and that row supplies the
                // anchor bindings for the whole group. This must come before the group is moved
                // into the candidate map.
                EvalResult value = eval_expr(ctx, group.front().env, clause.query);
                if (!value)
                    continue;
                std::optional<std::vector<float>> vec = value_to_query_vector(*value);
                // A failed evaluation, a value that is no vector or a wrong dimension drops this
                // anchor's rows and lets the other groups continue.
                if (!vec || !store->check_dim(*vec))
                    continue;
                NearestCandidates map = nearest_candidates(std::move(group), clause.var);
                if (map.empty())
                    continue;
                stats.candidates += map.size();
                const NearestRequest request{clause.var,   clause.attr,     std::move(*vec),
                                             std::nullopt, clause.dist_var, clause.k,
                                             clause.mode};
                // A fresh buffer per group makes k a limit per anchor: with k = 3 and 4 anchors,
                // up to 12 candidates are kept in total.
                NearestState<BindingRow> state(clause.k, clause.mode);
                run_vector_arm(*store, request, source, map, state, stats, ctx.budget);
                stats.buffered += state.buffered();
                stats.evicted += state.evicted();
                for (auto& [distance, row] : std::move(state).into_ranked()) {
                    // The distance is bound on the ranked row, after the search, and widened from
                    // float to double.
                    if (clause.dist_var)
                        row.env.bind_value(*clause.dist_var,
                                           Value::Float{static_cast<double>(distance)});
                    out.push_back(std::move(row));
                }
            }
        }
    }
    // Counted before the trace, so the trace shows the rows given.
    stats.accepted = out.size();
    if (config.debug)
        stats.trace();
    *ctx.vsearch_stats.borrow_mut() = std::move(stats);
    return out;
}

}  // namespace mirelo
