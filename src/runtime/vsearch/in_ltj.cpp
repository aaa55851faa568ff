/*
 * Runs NEAREST inside the leapfrog join: a neighbour stream feeds a search object, the join
 * returns rows with one optional score per row, and the scored rows pass through NearestState for
 * the final ranking. run_nearest_in_ltj picks the vector source, starts the join and copies the
 * search counters into the statistics. With an anchor the rows go on to finish_in_ltj_correlated,
 * which ranks one state per anchor node; otherwise a single state ranks them all. Rows and scores
 * are matched by index, so neither list may be reordered before they are paired.
 */
#include "runtime/vsearch/in_ltj.h"

#include <fmt/format.h>

#include <boost/unordered/unordered_flat_map.hpp>

#include "runtime/engine.h"
#include "runtime/ltj/algorithm.h"
#include "runtime/ltj/algorithm_ranked.h"
#include "store/lazy.h"
#include "vector/store.h"

namespace mirelo {

namespace {

// GlobalSort leaves the switch by its break, so the last return also answers for a value outside
// the enum.
const char* arm_name(bool memo, VecSource source) {
    switch (source) {
        case VecSource::Hnsw:
            return memo ? "memo+hnsw" : "interleave+hnsw";
        case VecSource::LocalSort:
            return memo ? "memo+localsort" : "interleave+localsort";
        case VecSource::GlobalSort:
            break;
    }
    return memo ? "memo+globalsort" : "interleave+globalsort";
}

// Offers the scored rows to the state: one row each in Rows mode; in DistinctVar mode grouped by
// the NEAREST node in first-seen order, the node's distance being that of its first row.
void offer_scored(NearestState<BindingRow>& state, std::vector<std::pair<float, BindingRow>> pairs,
                  const NearestRequest& request) {
    if (request.mode == NearestMode::Rows) {
        for (auto& [score, row] : pairs)
            state.offer_row(score, std::move(row));
        return;
    }
    // The index gives a node's slot in nodes and rows, which grow together. Scores 0.2 for n7, 0.5
    // for n3 and 0.2 for n7 again give n7 at 0.2 with two rows and n3 at 0.5 with one.
    boost::unordered_flat_map<NodeId, size_t> index;
    std::vector<std::pair<NodeId, float>> nodes;
    std::vector<std::vector<BindingRow>> rows;
    for (auto& [score, row] : pairs) {
        // A row that binds no node to the variable cannot be grouped and is dropped; Rows mode
        // makes no such test.
        const std::optional<NodeId> node = bound_node_id(row, request.var);
        if (!node)
            continue;
        const auto [it, fresh] = index.try_emplace(*node, nodes.size());
        if (fresh) {
            nodes.emplace_back(*node, score);
            rows.emplace_back();
        }
        rows[it->second].push_back(std::move(row));
    }
    for (size_t i = 0; i < nodes.size(); ++i)
        state.offer_node(nodes[i].first, nodes[i].second, std::move(rows[i]));
}

}  // namespace

std::optional<BindingRows> run_nearest_in_ltj(EngineContext& ctx, const Query& query,
                                              const NearestRequest& request,
                                              const VsearchConfig& config, const VectorStore& store,
                                              VsearchStats& stats, bool memo) {
    const PathPattern joined = query.joined_pattern();
    // Tested before the index or a stream is opened, so a refusal costs no search and leaves just
    // its reason in the statistics.
    if (joined.contains_filter()) {
        stats.fallback = "the query has a WHERE the in-LTJ arms cannot evaluate inside the search";
        return std::nullopt;
    }
    const std::shared_ptr<const TripleIndex> index = ctx.triple_index();
    VecSource source = config.source;
    // Without an index an Hnsw request turns into GlobalSort, and since arm_name gets this
    // adjusted source, the statistics name what really ran.
    if (source == VecSource::Hnsw && store.hnsw == nullptr)
        source = VecSource::GlobalSort;
    const bool use_hnsw = store.hnsw != nullptr && config.source == VecSource::Hnsw;
    // The correlated form and the local source open or score their own candidates in the join.
    std::unique_ptr<NeighbourStream> stream;
    if (!request.anchor && source != VecSource::LocalSort)
        stream = nearest_stream(store, request.query, use_hnsw);
    else
        stream = std::make_unique<NoNeighbours>();
    InLtjSearch search(BufferedNeighbours(std::move(stream)),
                       TopK(request.k, request.mode == NearestMode::Rows), config.tau_eps,
                       source == VecSource::LocalSort, store, request.query, memo);
    search.use_hnsw = use_hnsw;
    search.cuts = config.memo_cuts;
    LtjVectorArm arm{config.level, request.var, &search, {}, request.anchor};
    std::optional<BindingRows> rows =
        ltj_run_pattern(ctx.store, joined, *index, nullptr, 0, {}, &arm, ctx.budget);
    // None means that the join could not place the variable, not that nothing matched: an empty
    // set of rows goes on to the ranking and causes no fallback.
    if (!rows) {
        stats.fallback =
            request.anchor
                ? fmt::format(
                      "the pattern does not decompose with `{}` at a variable-elimination "
                      "level below `{}`",
                      request.var, *request.anchor)
                : fmt::format(
                      "the pattern does not decompose with `{}` at a variable-elimination level",
                      request.var);
        return std::nullopt;
    }
    stats.arm = arm_name(memo, source);
    stats.ltj_visits += search.ltj_visits;
    stats.candidates += search.candidates;
    stats.nn_pops += search.nn_pops;
    stats.resumes += search.resumes;
    stats.replays += search.replays();
    stats.extends += search.extends();
    stats.nn_expanded += search.nn_expanded();
    stats.pattern_runs = 1;

    if (request.anchor)
        return finish_in_ltj_correlated(std::move(*rows), arm.scores, request, *request.anchor,
                                        stats);
    // A row without a score has no distance to rank by and is left out. The loop is bounded by
    // both sizes, so the index stays inside both lists.
    std::vector<std::pair<float, BindingRow>> pairs;
    for (size_t i = 0; i < rows->size() && i < arm.scores.size(); ++i)
        if (arm.scores[i])
            pairs.emplace_back(*arm.scores[i], std::move((*rows)[i]));
    NearestState<BindingRow> state(request.k, request.mode);
    offer_scored(state, std::move(pairs), request);
    return finish_nearest(std::move(state), request, stats);
}

BindingRows finish_in_ltj_correlated(BindingRows rows,
                                     const std::vector<std::optional<float>>& scores,
                                     const NearestRequest& request, const std::string& anchor,
                                     VsearchStats& stats) {
    // With k = 1 and anchors a, b, a scored 0.4, 0.1, 0.2, the groups are a with 0.4 and 0.2, and
    // b with 0.1. The output is a's 0.2 and then b's 0.1: groups are not ranked against each
    // other.
    boost::unordered_flat_map<NodeId, size_t> index;
    std::vector<std::vector<std::pair<float, BindingRow>>> groups;
    for (size_t i = 0; i < rows.size() && i < scores.size(); ++i) {
        const std::optional<NodeId> node = bound_node_id(rows[i], anchor);
        if (!node || !scores[i])
            continue;
        const auto [it, fresh] = index.try_emplace(*node, groups.size());
        if (fresh)
            groups.emplace_back();
        groups[it->second].emplace_back(*scores[i], std::move(rows[i]));
    }
    stats.anchor_groups = groups.size();
    BindingRows out;
    for (auto& group : groups) {
        // A new state for each group makes k apply per anchor.
        NearestState<BindingRow> state(request.k, request.mode);
        offer_scored(state, std::move(group), request);
        // Summed over the groups, where finish_nearest assigns, because several states contribute
        // to one statement here.
        stats.buffered += state.buffered();
        stats.evicted += state.evicted();
        for (auto& [distance, row] : std::move(state).into_ranked()) {
            if (request.dist_var)
                row.env.bind_value(*request.dist_var, Value::Float{static_cast<double>(distance)});
            out.push_back(std::move(row));
        }
    }
    return out;
}

}  // namespace mirelo
