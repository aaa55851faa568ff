// The optimizer of a type-checked read query: push-down and unrolling on the joined pattern of
// plain MATCH statements (or statement by statement), folding of EXISTS subqueries that cannot
// match under the graph type, and ORDER BY column references replaced by the property lookups
// they name. It never fails and never changes what the query answers.
#pragma once

#include "syntax/query.h"
#include "typing/variable_type.h"

namespace mirelo {

// requires: the query was elaborated and passed the type checker
Query optimize_query(Query query, const SchemaRef& schema);
// EXISTS / NOT EXISTS whose body certainly matches nothing become false / true.
void fold_unsatisfiable_exists(Expr& expr, const SchemaRef& schema);
void fold_exists_in_pattern(PathPattern& pattern, const SchemaRef& schema);
// Sort keys that are columns holding plain property lookups become those lookups.
void inline_order_by_columns(Query& query);

}  // namespace mirelo
