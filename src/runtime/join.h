// How the pattern interpreter puts parts of a pattern together: concatenation (a path continued
// by the next element or sub-pattern), comma joins, and the join of the rows of consecutive
// MATCH clauses. Each tree is first offered whole to the leapfrog triejoin; when it declines,
// single elements on the right follow the adjacency lists from each left row's junction node,
// and anything else is evaluated alone and hash-joined on the junction node. A concatenation
// streams its rows depth first, which gives exactly the level-by-level order, so a limit stops
// the work early and no intermediate row list is built.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "runtime/binding.h"
#include "syntax/expr.h"
#include "syntax/pattern.h"

namespace mirelo {

class EngineContext;

// Receives rows one at a time; returning false stops the producer.
using RowVisitor = std::function<bool(BindingRow&&)>;
// Receives each row of a streamed pattern before it is built; returning false stops.
class ChainRow;
using ChainVisitor = std::function<bool(const ChainRow&)>;

// The Concat arm. requires: concat holds PathPattern::Concat.
BindingRows eval_concat(EngineContext& ctx, const PathPattern& concat, uint64_t limit);
// Streams the rows of a Concat in eval_concat's order until `visit` returns false; with a
// condition, only rows for which it is Bool true reach `visit`. Returns false when stopped.
bool stream_concat(EngineContext& ctx, const PathPattern& concat, const Expr* condition,
                   const ChainVisitor& visit);

// The Join arm (comma-separated patterns). requires: join holds PathPattern::Join.
BindingRows eval_join_ltj(EngineContext& ctx, const PathPattern& join, uint64_t limit);

// One join step over left rows, in left-row order; rows whose last path does not end in a node
// take no part. An undirected self-loop is one path and gives one row.
BindingRows match_end_node(EngineContext& ctx, const BindingRows& left, const Descriptor* desc,
                           uint64_t limit);
BindingRows expand_directed(EngineContext& ctx, const BindingRows& left, const Descriptor* desc,
                            bool outgoing, uint64_t limit);
BindingRows expand_undirected(EngineContext& ctx, const BindingRows& left, const Descriptor* desc,
                              uint64_t limit);
// Expansion along the single edge pattern `sub`, then the condition on the extended rows; none
// when `sub` is not a single edge pattern.
std::optional<BindingRows> expand_filtered(EngineContext& ctx, const BindingRows& left,
                                           const PathPattern& sub, const Expr& condition,
                                           uint64_t limit);
// Left rows continued by the right rows that start at their junction node.
BindingRows hash_join_rows(const BindingRows& left, const BindingRows& right, uint64_t limit);
// The rows of two MATCH clauses joined on the names their first rows share.
BindingRows join_rows(const BindingRows& first, const BindingRows& second, uint64_t limit);

// A row of a streamed concatenation while it is being produced: the source row (absent for a
// row that starts in the chain), the path elements added to its last path and the bindings
// added to its env. Valid only during the visit.
class ChainRow {
  public:
    BindingRow build() const;
    BindingEnv build_env() const;

  private:
    friend struct ChainRunner;
    const BindingRow* src_ = nullptr;
    BindingPath ext_;
    std::vector<std::pair<const std::string*, ElementBinding>> elements_;
    std::vector<std::pair<const std::string*, const Value*>> values_;
};

}  // namespace mirelo
