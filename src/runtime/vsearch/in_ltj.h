// The in-join NEAREST arms (Interleave and Memo): the pattern runs through the leapfrog join with
// the NEAREST variable as one of its levels, candidates in ascending distance driving that level,
// and the rows come back with the distance of the candidate that produced them for the final
// ranking. An arm that does not apply gives none with its reason in the statistics, and the
// caller runs its own fallback arm. Nothing here fails the statement.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/binding.h"
#include "runtime/vsearch/nearest.h"
#include "runtime/vsearch/settings.h"
#include "store/vector_store.h"
#include "syntax/query.h"

namespace mirelo {

class EngineContext;

// The ranked rows of the arm (Memo when `memo`, else Interleave), or none when the query has a
// WHERE the join cannot evaluate inside the search or the join cannot take the pattern with the
// NEAREST variable at a level. With an anchor in the request, each anchor node's own vector in
// the attribute is the query and each anchor is ranked on its own.
std::optional<BindingRows> run_nearest_in_ltj(EngineContext& ctx, const Query& query,
                                              const NearestRequest& request,
                                              const VsearchConfig& config, const VectorStore& store,
                                              VsearchStats& stats, bool memo);

// The join's rows grouped by the anchor's node in first-seen order, each group's best k in
// ascending distance; rows without a score or without the anchor bound to a node are dropped.
BindingRows finish_in_ltj_correlated(BindingRows rows,
                                     const std::vector<std::optional<float>>& scores,
                                     const NearestRequest& request, const std::string& anchor,
                                     VsearchStats& stats);

}  // namespace mirelo
