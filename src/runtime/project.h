// RETURN projection: plain projection row by row, grouping with row aggregates, RETURN DISTINCT.
// Nothing here fails: an item, a group key or an aggregate argument whose evaluation fails is
// taken as Null (an argument is skipped like Null). Groups come out in order of first
// appearance and DISTINCT keeps input order, so no output order depends on hashing.
#pragma once

#include <memory>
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

// Grouped projection in one pass over the rows, in input order: each row is assigned to its
// group by key and folded into the group's running aggregates, and only the first row of each
// group is kept, so rows may come from a stream. Gives exactly what evaluating every aggregate
// over its group's row list gives.
class GroupedProjection {
  public:
    GroupedProjection(EngineContext& ctx, std::span<const ReturnItem> items,
                      const std::optional<std::vector<Expr>>& group_by);
    GroupedProjection(const GroupedProjection&) = delete;
    GroupedProjection& operator=(const GroupedProjection&) = delete;
    ~GroupedProjection();

    void add(const BindingRow& row);
    // One row per group in order of first appearance; the one group of a RETURN without GROUP
    // BY exists even when no row came.
    OutputRows finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The running aggregate of one kind over non-null values, added in order.
class AggregateFold {
  public:
    explicit AggregateFold(AggregateKind kind) : kind_(kind) {}
    // requires: a non-null value
    void add(Value value);
    // COUNT(*): one more row.
    void count_row() { ++count_; }
    Value result() &&;

  private:
    AggregateKind kind_;
    bool is_float_ = false;
    uint64_t count_ = 0;  // values added (COUNT), numbers seen (SUM, AVG)
    uint64_t isum_ = 0;   // the integer sum, wrapping as two's complement
    double fsum_ = 0;
    Value best_;                // MIN, MAX
    std::vector<Value> items_;  // COLLECT_LIST
};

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
