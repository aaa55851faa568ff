// The breadth-first answer to ANY SHORTEST and ALL SHORTEST over one anonymous repeated edge
// between two node patterns, tried by the selected-pattern arm before the general evaluation.
// The search runs from the endpoint with fewer candidates over the store's adjacency and stops
// once every candidate of the far endpoint is reached, finishing the level. Paths are rebuilt
// from the predecessor lists by an explicit stack: a path of any length costs its own size, and
// the paths to one target share their prefixes while they are enumerated.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/binding.h"
#include "syntax/pattern.h"

namespace mirelo {

class EngineContext;

// The rows of a SHORTEST pattern answered by breadth-first search, or none when the fast path
// does not apply (switched off by MIRELO_DISABLE_SHORTEST_BFS) and the general evaluation must
// run.
std::optional<BindingRows> shortest_fast_path(EngineContext& ctx,
                                              const PathPattern::Selected& pattern, uint64_t limit);

// Paths rebuilt from ALL SHORTEST search keep at most this many per node.
inline constexpr uint64_t kMaxShortestPathsPerNode = 100000;

}  // namespace mirelo
