// EXISTS, NOT EXISTS and VALUE subqueries for one outer row. A body that shares node variables
// with the row is keyed on their bindings and answered from the statement's memo tables (one
// unpinned run for every key, or one pinned join run per key); a body that only reads outer
// variables runs under a pushed frame per row; an uncorrelated body runs once per statement.
// Memo entries are keyed by the subquery's compile-time id. Neither evaluation fails: errors
// inside the body are absorbed by its own filters and projection.
#pragma once

#include <string>
#include <vector>

#include "model/value.h"
#include "runtime/binding.h"
#include "syntax/query.h"

namespace mirelo {

class EngineContext;

// Bool(exists XOR negated).
Value eval_exists(EngineContext& ctx, const BindingEnv& row, const Query& body, uint32_t id,
                  bool negated);
Value eval_value_subquery(EngineContext& ctx, const BindingEnv& row, const Query& body,
                          uint32_t id);

// The element variables the body's match statements declare.
NameSet subquery_own_vars(const Query& body);
// The names the body reads (WHERE filters, RETURN, GROUP BY, expression ORDER BY keys) without
// declaring them and that the outer row binds, sorted.
std::vector<std::string> subquery_pin_vars(const Query& body, const NameSet& outer_names);
// The first column of the first row of the body's RETURN over `rows` (grouped when the body
// groups or aggregates, ordered by its ORDER BY), Null when there is none.
Value project_subquery_return(EngineContext& ctx, const Query& body, const BindingRows& rows);

}  // namespace mirelo
