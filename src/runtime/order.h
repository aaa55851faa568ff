// ORDER BY over binding rows (keys evaluated against each row's bindings, before projection) and
// over projected rows (keys read from the output columns, after it). Keys are built once per
// row; a key that is Null or fails to evaluate is absent and goes last unless NULLS FIRST. The
// sorts may return more rows than the limit; the caller cuts. The executor routes expression
// keys to binding rows and column keys to projected rows; the other way round is a broken
// invariant of the routing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/element_binding.h"
#include "runtime/binding.h"
#include "runtime/result.h"
#include "syntax/query.h"

namespace mirelo {

class EngineContext;

// ORDER BY over binding rows: from an ordered index when one covers a single `var.attr` key
// and no strategy is forced, else `sort_bindings`.
BindingRows order_bindings(EngineContext& ctx, BindingRows rows, std::span<const SortSpec> specs,
                           std::span<const MatchStatement> matches, uint64_t limit);
BindingRows sort_bindings(EngineContext& ctx, BindingRows rows, std::span<const SortSpec> specs,
                          uint64_t limit);
// One value per sort key, Null for an absent one.
// requires: every key is an expression key (an internal fault otherwise)
std::vector<Value> binding_sort_keys(EngineContext& ctx, const BindingRow& row,
                                     std::span<const SortSpec> specs);

// The same, appended to `keys` (the sorts fill one flat table).
void append_binding_keys(EngineContext& ctx, const BindingRow& row, std::span<const SortSpec> specs,
                         std::vector<Value>& keys);

OutputRows sort_projected_rows(OutputRows rows, std::span<const SortSpec> specs, uint64_t limit);
// requires: every key is a column key (an internal fault otherwise)
std::vector<Value> projected_sort_key(const OutputRow& row, std::span<const SortSpec> specs);
void append_projected_keys(const OutputRow& row, std::span<const SortSpec> specs,
                           std::vector<Value>& keys);

// The labels every element pattern declaring `var` requires (single labels and conjunctions),
// sorted and without repeats; Selected and Named sub-patterns are not searched.
std::vector<std::string> candidate_labels(std::span<const MatchStatement> matches,
                                          const std::string& var);

// The rows in the order of `index_order` (node ids) by the node bound to `var`; rows without
// such a node or whose node the order lacks have an absent key.
BindingRows order_bindings_by_index(BindingRows rows, const std::string& var,
                                    const std::vector<NodeId>& index_order, uint64_t limit,
                                    bool nulls_first);

}  // namespace mirelo
