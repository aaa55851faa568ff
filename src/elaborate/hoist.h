// Hoisting, the last step of elaboration: every WHERE condition sits at the lowest Concat,
// Join, Filter or Named level that binds all its variables, never leaving a union branch,
// quantifier, optional part or path prefix; a plain MATCH whose conditions read earlier
// statements' variables is merged into the preceding plain MATCH as a join. No condition is
// dropped, duplicated or changed.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "syntax/query.h"

namespace mirelo {

Query hoist_match_statements(Query query);
// The pattern with its filters placed as far as they can go, and the conditions still pending.
std::pair<PathPattern, std::vector<Expr>> strip_filters(PathPattern pattern);
// The pattern wrapped in the conditions it binds all variables of, and the rest, in order.
std::pair<PathPattern, std::vector<Expr>> apply_ready_filters(PathPattern pattern,
                                                              std::vector<Expr> pending);
// Adds the path variables (of Named) anywhere in the pattern.
void collect_path_variables(const PathPattern& pattern, std::set<std::string>& out);

}  // namespace mirelo
