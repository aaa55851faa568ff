// Correlated NEAREST: the query vector reads variables the pattern binds, so the match rows are
// grouped by those variables (the anchors) and each group is ranked on its own, with the
// vector evaluated once on the group's first row. Nothing here fails the statement.
#pragma once

#include <string>
#include <vector>

#include "runtime/binding.h"
#include "runtime/vsearch/settings.h"
#include "syntax/query.h"

namespace mirelo {

class EngineContext;

// requires: correlated is sorted and not empty
BindingRows run_nearest_correlated(EngineContext& ctx, const Query& query,
                                   const NearestClause& clause,
                                   const std::vector<std::string>& correlated,
                                   const VsearchConfig& config);

}  // namespace mirelo
