// The MATCH phase: a query's match statements (and its NEAREST clause) turned into binding rows.
// Plain clauses are folded into one joined pattern; clause-by-clause evaluation happens only for
// OPTIONAL MATCH or a path-search prefix. An OPTIONAL MATCH is evaluated per left row with the
// row visible as an outer scope (when its WHERE reads earlier variables), per left row through
// the leapfrog join with the shared nodes pinned, or once followed by a left outer join; all
// three give the same rows. Also the body runner of subqueries and NEAREST strategies.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "runtime/binding.h"
#include "syntax/pattern.h"
#include "syntax/query.h"

namespace mirelo {

class EngineContext;

BindingRows run_match_phase(EngineContext& ctx, const Query& query, uint64_t limit);
BindingRows run_match_clauses(EngineContext& ctx, const Query& query, uint64_t limit);
// The rows run_match_phase would give without a limit, handed over one at a time, when they come
// from one joined pattern (no NEAREST, OPTIONAL MATCH or path-search prefix); false, having
// visited nothing, otherwise. `visit` returns false to stop.
bool stream_match_rows(EngineContext& ctx, const Query& query,
                       const std::function<bool(BindingRow&&)>& visit);

// The left outer join of OPTIONAL MATCH: each left row with every compatible right row, or
// alone with the clause's new variables (`clause_vars` not in `bound`) bound to Null.
BindingRows optional_join(const BindingRows& left, const BindingRows& right, const NameSet& bound,
                          const NameSet& clause_vars);

// How one OPTIONAL MATCH clause is evaluated. `Auto` chooses as the executor does; the others
// exist so that tests can hold every strategy to the same rows.
enum class OptionalStrategy : uint8_t { Auto, OuterScope, Pinned, OuterJoin };
BindingRows run_optional_clause(EngineContext& ctx, BindingRows left, const PathPattern& clause,
                                const NameSet& bound,
                                OptionalStrategy strategy = OptionalStrategy::Auto);

// The free variables of every WHERE inside the pattern.
void filter_free_vars(const PathPattern& pattern, std::set<std::string>& out);
// Whether some WHERE inside the pattern holds an EXISTS, NOT EXISTS or VALUE subquery.
bool has_subquery_filter(const PathPattern& pattern);

}  // namespace mirelo
