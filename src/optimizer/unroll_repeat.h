// Repetition unrolling: a short bounded repetition of one anonymous edge becomes the union of
// its fixed-length chains, and unions inside concatenations are lifted to the top, so the
// engine runs plain chains. Switched off by MIRELO_DISABLE_REPEAT_UNROLL (read at every call).
// Both rewrites are bounded so that a valid query cannot blow the tree up: longer chains and
// larger products of alternatives are left as they were, which matches the same paths.
#pragma once

#include <cstdint>

#include "syntax/query.h"

namespace mirelo {

// The longest chain a repetition is unrolled into.
inline constexpr uint64_t kMaxUnrolledChain = 512;
// The largest pattern (in tree nodes) the lifting of unions may produce; a pattern that would
// grow past it keeps its unions where they are.
inline constexpr uint64_t kMaxDistributedNodes = 1 << 16;

PathPattern unroll_repeat(PathPattern pattern);
PathPattern expand_bounded_edge_repeats(PathPattern pattern);
// k copies of `edge` with an anonymous node between each two, nested to the right.
// requires: k >= 1
PathPattern edge_chain(const PathPattern& edge, uint64_t k);
PathPattern distribute_concat_over_union(PathPattern pattern);
// The tree nodes distribute_concat_over_union would produce, saturating at the top of the range.
uint64_t distributed_size(const PathPattern& pattern);

// The statement's pattern pushed down and unrolled; its kind is kept.
MatchStatement optimize_match_statement(MatchStatement statement);
std::vector<MatchStatement> optimize_match_statements(std::vector<MatchStatement> statements);

}  // namespace mirelo
