// Quantified repetition: a sub-pattern repeated between a lower and an optional upper number of
// laps. The inner pattern is evaluated once over the whole graph; longer paths chain one-lap rows
// whose start node is the current end node, found through an index from start node to lap rows.
// Bounded repetitions enumerate walks lap by lap; unbounded ones run under the path search an
// enclosing selected pattern set: best-first with per-endpoint-pair admission under SHORTEST,
// depth-first with a path-mode test on every extension under TRAIL, SIMPLE or ACYCLIC. Every
// search keeps its work on the heap (levels, a heap, a stack), so no graph shape can exhaust the
// call stack; a search that outgrows memory ends as std::bad_alloc.
#pragma once

#include <cstdint>
#include <optional>

#include "model/overlay.h"
#include "runtime/binding.h"
#include "syntax/pattern.h"

namespace mirelo {

class EngineContext;

// The Repeat arm. An unbounded repetition without a path search in force is an internal fault
// (the analyser refuses such queries).
BindingRows eval_repeat(EngineContext& ctx, const PathPattern::Repeat& repeat, uint64_t limit);

// One row per live node, in node-id order: the node alone, every inner variable bound to an
// empty group.
BindingRows repeat_seed_rows(EngineContext& ctx, const PathPattern& inner);

// Best-first search under SHORTEST k PATHS (or GROUPS); `seeds`, when given, are the only start
// nodes searched.
BindingRows repeat_shortest_first(EngineContext& ctx, const PathPattern& inner, uint64_t lb,
                                  uint64_t k, bool groups, uint64_t limit, const IdSet* seeds);
// Depth-first search keeping only paths that satisfy `mode` (Trail, Simple or Acyclic).
BindingRows repeat_restricted(EngineContext& ctx, const PathPattern& inner, uint64_t lb,
                              PathMode mode, uint64_t limit, const IdSet* seeds);

// The number of edge and undirected-edge elements of a path.
uint64_t path_edge_count(const BindingPath& path);
// The last edge or undirected-edge element of a path, searching from the end; null when none.
const ElementBinding* last_edge_binding(const BindingPath& path);

// A single edge pattern repeated directly from the left rows, lap by lap; none (declined) when
// switched off, unbounded, the inner pattern is no single edge, or the left rows already bind
// its variable.
std::optional<BindingRows> expand_seeded_repeat(EngineContext& ctx, const BindingRows& left,
                                                const PathPattern& inner, uint64_t lb,
                                                std::optional<uint64_t> ub, uint64_t limit);
// The unbounded search started only from the end nodes of the left rows; the caller joins the
// result with the left rows. None (declined) when switched off, bounded, or no search in force.
std::optional<BindingRows> repeat_from_seeds(EngineContext& ctx, const BindingRows& left,
                                             const PathPattern& inner, uint64_t lb, bool has_ub);

// The concatenation step of a repetition on the right: the seeded forms, else the repetition
// evaluated alone and hash-joined on the junction node. requires: right holds a Repeat
BindingRows join_repeat_step(EngineContext& ctx, const BindingRows& left, const PathPattern& right,
                             uint64_t limit);

}  // namespace mirelo
