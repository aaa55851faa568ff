// The query executor: one analysed query run against a statement's context. It decides how the
// row limit travels (only into steps that cannot reorder, merge or drop rows afterwards),
// whether ORDER BY sorts binding rows before projection or projected rows after it, whether the
// RETURN groups, and where DISTINCT and the final cut happen. It never fails: expression
// errors are absorbed by the operators it calls.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/result.h"
#include "syntax/query.h"

namespace mirelo {

class EngineContext;
struct CompiledQuery;

// The query's LIMIT and the caller's limit together: the smaller when both are given, 0 for
// none.
uint64_t effective_limit(std::optional<uint32_t> query_limit, uint64_t caller_limit);

// requires: `query` is an optimized query as compile_query returns it
QueryResult execute_query(EngineContext& ctx, const Query& query, uint64_t caller_limit);

// A compiled query, including one the analysis found certainly empty: that one answers as
// the query over no binding rows would (one row for a RETURN of aggregates without GROUP BY),
// without matching anything.
QueryResult execute_compiled(EngineContext& ctx, const CompiledQuery& compiled,
                             uint64_t caller_limit);

}  // namespace mirelo
