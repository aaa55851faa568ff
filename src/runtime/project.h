// RETURN projection: plain projection row by row, grouping with row aggregates, RETURN DISTINCT.
// Nothing here fails: an item, a group key or an aggregate argument whose evaluation fails is
// taken as Null (an argument is skipped like Null). Groups come out in order of first
// appearance and DISTINCT keeps input order, so no output order depends on hashing.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "model/value.h"
#include "runtime/binding.h"
#include "runtime/result.h"
#include "syntax/expr.h"
#include "syntax/query.h"

namespace mirelo {

class EngineContext;

// The input-row positions that share one group key, in input order.
using RowGroup = std::vector<uint32_t>;

// Whether the expression holds an aggregate over rows (one that does not fold a group
// variable's list), looking through operators, calls, records, CASE and comprehensions but not
// into subqueries.
bool contains_row_aggregate(const EngineContext& ctx, const Expr& expr);
// Whether the RETURN groups: a GROUP BY, or a row aggregate in some item.
bool projection_groups(const EngineContext& ctx, const Query& query);

// One output row per input row, each item evaluated against the row; with `distinct` only the
// first of equal rows (element-wise `Value::key_eq`) stays.
OutputRows project_rows(EngineContext& ctx, std::span<const ReturnItem> items,
                        const BindingRows& rows, bool distinct);
// One output row per group (all rows form one group without GROUP BY, also when there are none).
OutputRows project_grouped(EngineContext& ctx, std::span<const ReturnItem> items,
                           const std::optional<std::vector<Expr>>& group_by,
                           const BindingRows& rows);
// The first occurrence of each row, order kept.
OutputRows distinct_rows(OutputRows rows);

OutputRow eval_group_items(EngineContext& ctx, std::span<const ReturnItem> items,
                           const RowGroup& group, const BindingRows& rows);
Value eval_aggregate_item(EngineContext& ctx, const Expr& expr, const RowGroup& group,
                          const BindingRows& rows);
// A copy of the expression with every row aggregate replaced by its value over the group.
Expr substitute_aggregates(EngineContext& ctx, const Expr& expr, const RowGroup& group,
                           const BindingRows& rows);

// The aggregate of non-null values: COUNT, SUM (integer until the first float, wrapping), AVG,
// MIN and MAX (values that do not compare with the current choice never replace it), and
// COLLECT_LIST (through drop_null_items).
Value fold_aggregate(AggregateKind kind, std::vector<Value> values);
// The values without Nulls and without records whose every field is Null.
std::vector<Value> drop_null_items(std::vector<Value> values);

// Rows of a NEAREST ranking in the given order, the distance bound as `dist_var` when named.
BindingRows scored_rows_into_bindings(std::vector<std::pair<float, BindingRow>> scored,
                                      const std::optional<std::string>& dist_var);

}  // namespace mirelo
