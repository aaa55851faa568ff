// The pattern interpreter: a path pattern tree evaluated directly into binding rows, one
// operator per pattern variant, in the order each operator defines. Every operator takes a row
// limit (0: none) and stops once it is reached, except single-edge scans, which return every
// match; operators that must see all rows of a child first (filters, the left side of a
// concatenation, path selection) evaluate it without limit. Reads the graph only through the
// store's reads and the expression evaluator; the tree is never changed.
#pragma once

#include <cstdint>
#include <functional>

#include "runtime/binding.h"
#include "syntax/expr.h"
#include "syntax/pattern.h"

namespace mirelo {

class EngineContext;

// The rows of `pattern`. Conditions that fail to evaluate drop their row; nothing else fails.
BindingRows eval_pattern(EngineContext& ctx, const PathPattern& pattern, uint64_t limit);

// The rows, in order, for which the condition is Bool true (false, null, any other value and an
// evaluation error drop the row), stopping once `limit` rows are kept (0: keep all).
BindingRows filter_rows(EngineContext& ctx, BindingRows rows, const Expr& condition,
                        uint64_t limit);

// The same rows as eval_pattern, in the same order, handed over one at a time; `visit` returns
// false to stop. Concatenations and filters over them stream without holding their rows.
void for_each_pattern_row(EngineContext& ctx, const PathPattern& pattern, uint64_t limit,
                          const std::function<bool(BindingRow&&)>& visit);
// How many rows eval_pattern would give, without building them where the pattern streams.
uint64_t count_pattern_rows(EngineContext& ctx, const PathPattern& pattern, uint64_t limit);

// Whether the tree holds an edge pattern anywhere.
bool contains_edge(const PathPattern& pattern);
// The node pattern under any number of Filter wrappers, or null when another variant is met.
const PathPattern::Node* as_node_pattern(const PathPattern& pattern);

}  // namespace mirelo
