// Path selection under a path prefix: the path mode as a filter on every path of a row, then
// the search (ALL, ANY k, SHORTEST k PATHS, SHORTEST k GROUPS) per pair of endpoints. Selection
// only drops rows; the survivors keep their input order. Also the entry of the breadth-first
// SHORTEST search, which the selected-pattern arm tries before the general evaluation.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/binding.h"
#include "syntax/pattern.h"

namespace mirelo {

class EngineContext;

// Trail: no edge twice; Simple: no node twice except the last equal to the first; Acyclic: no
// node twice; Walk: every path.
bool path_satisfies_mode(const BindingPath& path, PathMode mode);

BindingRows select_paths(BindingRows rows, const PathPrefix& prefix);

// The rows of a SHORTEST pattern answered by breadth-first search, or none when the fast path
// does not apply and the general evaluation must run.
std::optional<BindingRows> shortest_fast_path(EngineContext& ctx,
                                              const PathPattern::Selected& pattern, uint64_t limit);

}  // namespace mirelo
