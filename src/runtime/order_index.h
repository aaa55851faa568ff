// The index-ordered ORDER BY path: for MATCH ... ORDER BY var.attr [LIMIT n] where var's label
// has an ordered (BTREE) index on attr covering every node of the label, the nodes are walked in
// key order and the pattern is run with var pinned to one node at a time, stopping once the
// limit is reached. Every obstacle makes the path decline, and the general path answers the
// query with the same rows. Trace lines ("btree-ltj-real:") go to standard error under
// MIRELO_DEBUG_INDEXES.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model/value.h"
#include "runtime/binding.h"
#include "syntax/query.h"

namespace mirelo {

class EngineContext;
class LazyGraphStore;

// One label's nodes in index order, walked one position at a time.
struct IndexCursor {
    std::string label;
    std::vector<NodeId> ids;
    std::optional<Value> key;  // attr of the node at `position`; absent past the end or when
                               // the node lacks it (a null counts as lacking)
    uint64_t position = 0;

    static IndexCursor open(const LazyGraphStore& store, std::string label, std::vector<NodeId> ids,
                            std::string_view attr);
    void advance(const LazyGraphStore& store, std::string_view attr);
    bool live() const { return position < ids.size(); }
};

// The labels of the element patterns declaring `var` when each is a single label or a pure
// disjunction, sorted and without repeats; nothing when one has another form or none is found.
std::optional<std::vector<std::string>> disjunct_labels(std::span<const MatchStatement> matches,
                                                        const std::string& var);

// The first label, in list order, with an ordered index on attr, and its node ids.
std::optional<std::pair<std::string, std::vector<NodeId>>> first_ordered_index(
    const LazyGraphStore& store, std::span<const std::string> labels, std::string_view attr,
    bool ascending);

// The live cursor whose key comes first (present before absent; ties and incomparable keys to
// the earlier cursor), or nothing when none is live.
std::optional<size_t> pick_best_cursor(std::span<const IndexCursor> cursors, bool ascending);

// The rows of the pattern with `var` pinned to `node`, or nothing when the pinned join cannot
// evaluate it.
using PinnedRun = std::function<std::optional<BindingRows>(NodeId node)>;

// The walk over the first ORDER BY key `var.attr` of the query: the rows ordered by every key and
// cut to `limit` (0: none), or nothing to decline. `run_at` evaluates the query's pattern for one
// node; it is asked only once the index covers the label.
// requires: the executor's entry conditions for the path hold (an attribute first key)
std::optional<BindingRows> index_ordered_rows(EngineContext& ctx, const Query& query,
                                              uint64_t limit, const PinnedRun& run_at);

// The pinned run through the leapfrog join over the context's triple index (`run_pattern_ltj`
// with the one pin): unions run both sides with the same pin, a WHERE keeps the rows whose
// condition is true, any-direction edges decline.
std::optional<BindingRows> run_pattern_ltj_at_node(EngineContext& ctx, const PathPattern& pattern,
                                                   const std::string& var, NodeId node);

}  // namespace mirelo
