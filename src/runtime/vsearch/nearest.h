// Uncorrelated NEAREST: the query vector evaluated once, the choice of the arm, and the arms
// that run outside the join (Post ranks the rows of the full pattern, Pre pins nearest
// candidates one by one). Nothing here fails the statement: every refusal is no rows or a
// fallback to Post, with the reason in the context's statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/result.h"
#include "model/value.h"
#include "runtime/binding.h"
#include "runtime/vsearch/best_k.h"
#include "runtime/vsearch/settings.h"
#include "store/vector_store.h"
#include "syntax/query.h"

namespace mirelo {

class EngineContext;
class Budget;

// The evaluated clause handed to the arms.
struct NearestRequest {
    std::string var;
    std::string attr;
    std::vector<float> query;
    std::optional<std::string> anchor;  // set only by the correlated in-join form
    std::optional<std::string> dist_var;
    uint32_t k = 0;
    NearestMode mode = NearestMode::DistinctVar;
};

// Node id to the rows binding the NEAREST variable to it, rows in MATCH order.
using NearestCandidates = boost::unordered_flat_map<NodeId, std::vector<BindingRow>>;

// A list of Int and Float as f32; none for anything else.
std::optional<std::vector<float>> value_to_query_vector(const Value& value);
// The text of the not-a-vector message: "null", "a list containing non-numbers" or the value's
// debug form.
std::string describe_query_value(const Value& value);
// The clause with its query vector, or the message saying why there is none.
Result<NearestRequest, std::string> eval_nearest_query_vector(EngineContext& ctx,
                                                              const NearestClause& clause);

// The node the row binds `name` to, none when it binds no node.
std::optional<NodeId> bound_node_id(const BindingRow& row, const std::string& name);
// The candidate map of the rows; rows that do not bind `var` to a node are dropped.
NearestCandidates nearest_candidates(BindingRows rows, const std::string& var);

// Moves the node's rows out of the map into the state; false once pulling cannot improve it.
bool merge_neighbours(NearestMode mode, NearestCandidates& map, NearestState<BindingRow>& state,
                      NodeId node, float distance);
// Pulls neighbours of the request's vector from `source` until the map is used up, the k-th
// best cannot be beaten or the budget stops it.
void run_vector_arm(const VectorStore& store, const NearestRequest& request, VecSource source,
                    NearestCandidates& map, NearestState<BindingRow>& state, VsearchStats& stats,
                    Budget& budget);
// The ranked rows with the distance bound; buffered and evicted copied into the statistics.
BindingRows finish_nearest(NearestState<BindingRow> state, const NearestRequest& request,
                           VsearchStats& stats);

// The Pre arm; none when the join cannot evaluate the pattern.
std::optional<BindingRows> run_nearest_prefilter(EngineContext& ctx, const Query& query,
                                                 const NearestRequest& request, float tau_eps,
                                                 VecSource source, const VectorStore& store,
                                                 VsearchStats& stats);
// The ranked rows of the query; stores the statistics in the context.
BindingRows run_nearest(EngineContext& ctx, const Query& query, const NearestRequest& request,
                        const VsearchConfig& config);

}  // namespace mirelo
