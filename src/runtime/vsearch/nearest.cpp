/*
 * Evaluates the NEAREST query vector and ranks the rows of a pattern by distance to it.
 * run_nearest checks the store and the vector's dimension, tries the configured arm, and turns to
 * run_post when that arm gives no result. Post matches first, groups the rows by node and then
 * pulls neighbours through run_vector_arm and merge_neighbours; the prefilter pulls neighbours
 * first and runs the pattern once or twice for each. Both stop early on the k-th best distance,
 * which is sound as far as the stream delivers ascending distances, and both end in
 * finish_nearest.
 */
#include "runtime/vsearch/nearest.h"

#include <fmt/format.h>

#include "runtime/budget.h"
#include "runtime/engine.h"
#include "runtime/eval.h"
#include "runtime/ltj/algorithm.h"
#include "runtime/match.h"
#include "runtime/project.h"
#include "runtime/vsearch/in_ltj.h"
#include "store/lazy.h"
#include "vector/store.h"

namespace mirelo {

// One item that is neither Int nor Float refuses the whole list. An empty list gives an empty
// vector, not none, so its length is left to the dimension check in run_nearest. Integers beyond
// 2^24 may be rounded by the conversion to float.
std::optional<std::vector<float>> value_to_query_vector(const Value& value) {
    const auto* list = std::get_if<Value::List>(&value.data);
    if (!list)
        return std::nullopt;
    std::vector<float> out;
    out.reserve(list->items.size());
    for (const Value& item : list->items) {
        if (const auto* i = std::get_if<Value::Int>(&item.data))
            out.push_back(static_cast<float>(i->value));
        else if (const auto* f = std::get_if<Value::Float>(&item.data))
            out.push_back(static_cast<float>(f->value));
        else
            return std::nullopt;
    }
    return out;
}

std::string describe_query_value(const Value& value) {
    if (std::holds_alternative<Value::Null>(value.data))
        return "null";
    if (std::holds_alternative<Value::List>(value.data))
        return "a list containing non-numbers";
    return value.debug_text();
}

Result<NearestRequest, std::string> eval_nearest_query_vector(EngineContext& ctx,
                                                              const NearestClause& clause) {
    // Evaluated with no bindings, so the result cannot depend on a matched row and one vector
    // serves the whole statement.
    const BindingEnv empty;
    EvalResult value = eval_expr(ctx, empty, clause.query);
    if (!value)
        return Err{"NEAREST query vector could not be evaluated: " + value.error().message};
    std::optional<std::vector<float>> vec = value_to_query_vector(*value);
    if (!vec)
        return Err{"NEAREST ... TO must be a vector (a list of numbers), got " +
                   describe_query_value(*value)};
    // The fields are given in declaration order; the nullopt is the anchor, which stays unset in
    // this uncorrelated form.
    return NearestRequest{clause.var,      clause.attr, std::move(*vec), std::nullopt,
                          clause.dist_var, clause.k,    clause.mode};
}

std::optional<NodeId> bound_node_id(const BindingRow& row, const std::string& name) {
    const ElementBinding* b = row.env.element(name);
    if (!b)
        return std::nullopt;
    if (const auto* node = std::get_if<ElementBinding::Node>(&b->data))
        return node->id;
    return std::nullopt;
}

NearestCandidates nearest_candidates(BindingRows rows, const std::string& var) {
    NearestCandidates map;
    for (BindingRow& row : rows) {
        // The id is copied out before the row is moved into its group.
        if (std::optional<NodeId> node = bound_node_id(row, var))
            map[*node].push_back(std::move(row));
    }
    return map;
}

bool merge_neighbours(NearestMode mode, NearestCandidates& map, NearestState<BindingRow>& state,
                      NodeId node, float distance) {
    // A node outside the map changes nothing and lets pulling go on. That also covers a node
    // delivered twice, as its entry is erased the first time.
    auto it = map.find(node);
    if (it == map.end())
        return true;
    std::vector<BindingRow> rows = std::move(it->second);
    map.erase(it);
    if (mode == NearestMode::Rows) {
        for (BindingRow& row : rows)
            state.offer_row(distance, std::move(row));
    } else {
        state.offer_node(node, distance, std::move(rows));
    }
    // Fewer than k kept means any further neighbour can still enter. Once full, an equal distance
    // stops too: with k = 2 and kept distances 0.1 and 0.3, a neighbour at 0.3 fails 0.3 < 0.3 and
    // the result is false.
    if (state.len() < state.k())
        return true;
    const std::optional<float> top = state.top_distance();
    return top && distance < *top;
}

void run_vector_arm(const VectorStore& store, const NearestRequest& request, VecSource source,
                    NearestCandidates& map, NearestState<BindingRow>& state, VsearchStats& stats,
                    Budget& budget) {
    if (source == VecSource::LocalSort) {
        // The stream is built from the candidate ids alone, so it needs no membership test and
        // runs dry by itself when they are used up.
        std::vector<NodeId> ids;
        ids.reserve(map.size());
        for (const auto& entry : map)
            ids.push_back(entry.first);
        std::unique_ptr<NeighbourStream> stream = local_sorted_stream(store, request.query, ids);
        stats.nn_expanded += stream->expanded();
        while (std::optional<Neighbour> n = stream->next_neighbour()) {
            // A tick that answers true ends the pulling but not the query: what the state holds so
            // far is still ranked and returned.
            if (budget.tick())
                break;
            ++stats.nn_pops;
            if (!merge_neighbours(request.mode, map, state, n->node, n->distance))
                break;
        }
        return;
    }
    std::unique_ptr<NeighbourStream> stream =
        nearest_stream(store, request.query, source == VecSource::Hnsw);
    // Counts candidates not yet met. The global streams also deliver nodes the pattern did not
    // match, so a node is checked against the map before it counts. With 3 candidates the loop
    // ends at the third one found, however many vectors remain.
    size_t remaining = map.size();
    while (std::optional<Neighbour> n = stream->next_neighbour()) {
        if (budget.tick())
            break;
        ++stats.nn_pops;
        if (!map.contains(n->node))
            continue;
        const bool more = merge_neighbours(request.mode, map, state, n->node, n->distance);
        if (--remaining == 0 || !more)
            break;
    }
    stats.nn_expanded += stream->expanded();
}

BindingRows finish_nearest(NearestState<BindingRow> state, const NearestRequest& request,
                           VsearchStats& stats) {
    // Both counters must be read before into_ranked consumes the state.
    stats.buffered = state.buffered();
    stats.evicted = state.evicted();
    return scored_rows_into_bindings(std::move(state).into_ranked(), request.dist_var);
}

std::optional<BindingRows> run_nearest_prefilter(EngineContext& ctx, const Query& query,
                                                 const NearestRequest& request, float tau_eps,
                                                 VecSource source, const VectorStore& store,
                                                 VsearchStats& stats) {
    const PathPattern joined = query.joined_pattern();
    // This unpinned run only asks whether the join takes the pattern; its rows are dropped and it
    // is not counted in pattern_runs.
    if (!run_pattern_ltj(ctx, joined, {}, 0))
        return std::nullopt;
    // LocalSort has no candidate list to sort here, since neighbours come before matches, so it
    // runs as the global sort.
    const bool use_hnsw = source == VecSource::Hnsw && store.hnsw != nullptr;
    stats.arm = use_hnsw ? "pre+hnsw" : "pre+globalsort";
    NearestState<BindingRow> state(request.k, request.mode);
    std::unique_ptr<NeighbourStream> stream = nearest_stream(store, request.query, use_hnsw);
    const bool rows_mode = request.mode == NearestMode::Rows;
    while (std::optional<Neighbour> n = stream->next_neighbour()) {
        if (ctx.budget.tick())
            break;
        ++stats.nn_pops;
        // The slack keeps the arm pulling a little past the k-th best: at 0.5 with tau_eps 0.1 it
        // stops beyond 0.55. The dereference relies on k being above zero, which run_nearest
        // ensures, so a full state has a top distance.
        if (state.len() >= state.k() && n->distance > *state.top_distance() * (1.0f + tau_eps))
            break;
        // The pin fixes the NEAREST variable to this neighbour, so the join returns matches of
        // that one node.
        const LtjOuterPin pin{request.var, n->node};
        // In DistinctVar mode the limit of 1 makes this a probe for a match, so a neighbour
        // without one costs a short run. Rows mode asks for all rows at once with 0.
        std::optional<BindingRows> rows =
            run_pattern_ltj(ctx, joined, std::span(&pin, 1), rows_mode ? 0 : 1);
        if (!rows)
            continue;
        ++stats.pattern_runs;
        if (rows->empty())
            continue;
        if (rows_mode) {
            for (BindingRow& row : *rows)
                state.offer_row(n->distance, std::move(row));
            continue;
        }
        // The probe found a match, so the pattern runs again without the limit to collect all the
        // node's rows. Should that run give none, the probe's single row stands in.
        std::optional<BindingRows> all = run_pattern_ltj(ctx, joined, std::span(&pin, 1), 0);
        if (all)
            ++stats.pattern_runs;
        state.offer_node(n->node, n->distance, all ? std::move(*all) : std::move(*rows));
    }
    stats.nn_expanded += stream->expanded();
    return finish_nearest(std::move(state), request, stats);
}

namespace {

const char* strategy_name(VecStrategy s) {
    switch (s) {
        case VecStrategy::Pre:
            return "pre";
        case VecStrategy::Interleave:
            return "interleave";
        case VecStrategy::Memo:
            return "memo";
        case VecStrategy::Post:
            break;
    }
    return "post";
}

BindingRows run_post(EngineContext& ctx, const Query& query, const NearestRequest& request,
                     const VsearchConfig& config, const VectorStore& store, VsearchStats& stats) {
    // The adjusted source decides both the arm name and the stream, so the statistics agree with
    // what ran.
    VecSource source = config.source;
    if (source == VecSource::Hnsw && store.hnsw == nullptr)
        source = VecSource::GlobalSort;
    stats.arm = source == VecSource::Hnsw        ? "post+hnsw"
                : source == VecSource::LocalSort ? "post+localsort"
                                                 : "post+globalsort";
    NearestCandidates map = nearest_candidates(run_match_clauses(ctx, query, 0), request.var);
    ++stats.pattern_runs;
    NearestState<BindingRow> state(request.k, request.mode);
    // With no candidate there is nothing to rank, and the neighbour stream is not opened.
    if (!map.empty())
        run_vector_arm(store, request, source, map, state, stats, ctx.budget);
    return finish_nearest(std::move(state), request, stats);
}

}  // namespace

BindingRows run_nearest(EngineContext& ctx, const Query& query, const NearestRequest& request,
                        const VsearchConfig& config) {
    VsearchStats stats;
    BindingRows rows;
    const VectorStore* store = ctx.store.vector_store(request.attr);
    // A missing attribute or a wrong dimension gives no rows and a reason. A k of 0 gives no rows
    // too, but without a reason and without running the pattern.
    if (!store) {
        stats.fallback = fmt::format("no vector attribute `{}` loaded", request.attr);
    } else if (Status<std::string> dim = store->check_dim(request.query); !dim) {
        stats.fallback = dim.error();
    } else if (request.k != 0) {
        std::optional<BindingRows> arm_rows;
        if (config.strategy != VecStrategy::Post) {
            // The arms below work on the single pattern from joined_pattern(), so a query with an
            // optional or a selective match goes to Post with the reason recorded.
            if (query.has_optional_match() || query.contains_selected()) {
                stats.fallback = fmt::format("{} needs a single non-optional, non-selective match",
                                             strategy_name(config.strategy));
            } else if (config.strategy == VecStrategy::Pre) {
                arm_rows = run_nearest_prefilter(ctx, query, request, config.tau_eps, config.source,
                                                 *store, stats);
            } else {
                arm_rows = run_nearest_in_ltj(ctx, query, request, config, *store, stats,
                                              config.strategy == VecStrategy::Memo);
            }
        }
        // Only an arm without a result leads to Post; an arm that ran and found no rows keeps its
        // empty answer. A reason set by the arm stays in the statistics beside Post's arm name.
        rows =
            arm_rows ? std::move(*arm_rows) : run_post(ctx, query, request, config, *store, stats);
    }
    // Counted before the trace, so the trace shows the rows given.
    stats.accepted = rows.size();
    if (config.debug)
        stats.trace();
    *ctx.vsearch_stats.borrow_mut() = std::move(stats);
    return rows;
}

}  // namespace mirelo
