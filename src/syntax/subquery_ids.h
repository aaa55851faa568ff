// Stable ids of the subqueries of one compiled query. The engine memoises subquery answers by
// these ids; addresses would change with every copy of the tree.
#pragma once

#include <cstdint>

#include "syntax/query.h"

namespace mirelo {

// Gives every VALUE, EXISTS and NOT EXISTS node of the query, nested ones included, its own id
// 1, 2, ... in a fixed walk order and returns how many there are; earlier ids are replaced.
// Iterative, so chains and nesting of any length the parser accepts stay off the stack.
uint32_t number_subqueries(Query& query);
// The same over a data-manipulation statement: its MATCH part, then the expressions of its
// operation (INSERT property values, SET values, DELETE targets), then its RETURN.
uint32_t number_subqueries(DmStatement& statement);

}  // namespace mirelo
