/*
 * Answers an ORDER BY on an attribute by walking nodes in index order and running the pattern at
 * one node at a time. index_ordered_rows collects the label names of the variable, opens an
 * IndexCursor per chosen label, and merges the cursors by repeatedly taking the one with the best
 * key. Before the walk it compares each index's size with the label's node count, since a node
 * left out of the index would silently lose its rows. An empty optional means the path declines,
 * which can also happen midway through the walk; rows gathered so far are then dropped.
 */
#include "runtime/order_index.h"

#include <algorithm>

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_set.hpp>

#include "base/diagnostic.h"
#include "base/env.h"
#include "runtime/engine.h"
#include "runtime/ltj/algorithm.h"
#include "runtime/order.h"
#include "runtime/pattern.h"
#include "store/lazy.h"

namespace mirelo {

namespace {

// The flag is tested here, after the caller has already built the line, so a trace call costs its
// formatting even when tracing is off.
void trace(const std::string& line) {
    if (env_flag("MIRELO_DEBUG_INDEXES"))
        write_stderr(line);
}

std::optional<Value> key_at(const LazyGraphStore& store, const IndexCursor& c,
                            std::string_view attr) {
    // Guards the read of c.ids below: advance moves the position past the last node before asking
    // for a key.
    if (!c.live())
        return std::nullopt;
    std::optional<Value> v = store.node_property(c.ids[c.position], attr);
    // A stored null and a missing property become the same empty key, so pick_best_cursor has one
    // kind of absence to handle.
    if (v && v->is_null())
        return std::nullopt;
    return v;
}

// False as soon as a declaring pattern has a label form other than a label or a disjunction.
bool collect_disjuncts(const PathPattern& p, const std::string& var,
                       std::vector<std::string>& out) {
    return std::visit(
        [&](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, PathPattern::Node> ||
                          std::is_same_v<T, PathPattern::EdgeRight> ||
                          std::is_same_v<T, PathPattern::EdgeLeft> ||
                          std::is_same_v<T, PathPattern::EdgeUndirected> ||
                          std::is_same_v<T, PathPattern::EdgeAnyDirection>) {
                // Patterns that do not declare the variable put no condition on it, so they answer
                // true and the search goes on.
                if (!x.desc || x.desc->var != var)
                    return true;
                auto names = x.desc->dtype.label.disjunct_label_refs();
                if (!names)
                    return false;
                for (std::string_view l : *names)
                    out.emplace_back(l);
                return true;
            } else if constexpr (std::is_same_v<T, PathPattern::Concat> ||
                                 std::is_same_v<T, PathPattern::Union> ||
                                 std::is_same_v<T, PathPattern::Join>) {
                // The && skips the right side after a failure, so out may then hold only part of
                // the labels. disjunct_labels discards it in that case.
                return collect_disjuncts(*x.left, var, out) &&
                       collect_disjuncts(*x.right, var, out);
            } else if constexpr (std::is_same_v<T, PathPattern::Filter> ||
                                 std::is_same_v<T, PathPattern::Repeat> ||
                                 std::is_same_v<T, PathPattern::Questioned>) {
                return collect_disjuncts(*x.pattern, var, out);
            } else {
                return true;  // Selected and Named are not searched
            }
        },
        p.v);
}

std::string quoted_list(std::span<const std::string> labels) {
    std::string out = "[";
    for (size_t i = 0; i < labels.size(); ++i)
        out += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", labels[i]);
    return out + "]";
}

// An unknown label counts as 0 nodes. An index with no ids then still passes the coverage test and
// gives a cursor that is not live from the start.
uint64_t label_node_count(const LazyGraphStore& store, const std::string& label) {
    auto ids = store.node_ids_with_label(label);
    return ids ? ids->size() : 0;
}

}  // namespace

IndexCursor IndexCursor::open(const LazyGraphStore& store, std::string label,
                              std::vector<NodeId> ids, std::string_view attr) {
    // The ids are moved into the cursor before key_at runs, because key_at reads them from there.
    // Position 0 of an empty list is already past the end, so the key stays empty.
    IndexCursor c{std::move(label), std::move(ids), std::nullopt, 0};
    c.key = key_at(store, c, attr);
    return c;
}

// Position and key must change together, as the merge compares the stored key without looking the
// property up again.
void IndexCursor::advance(const LazyGraphStore& store, std::string_view attr) {
    ++position;
    key = key_at(store, *this, attr);
}

std::optional<std::vector<std::string>> disjunct_labels(std::span<const MatchStatement> matches,
                                                        const std::string& var) {
    std::vector<std::string> out;
    for (const MatchStatement& m : matches)
        if (!collect_disjuncts(m.pattern, var, out))
            return std::nullopt;
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    // No names at all means there is no label whose index could be walked, so this declines just
    // as an unsupported label form does.
    if (out.empty())
        return std::nullopt;
    return out;
}

std::optional<std::pair<std::string, std::vector<NodeId>>> first_ordered_index(
    const LazyGraphStore& store, std::span<const std::string> labels, std::string_view attr,
    bool ascending) {
    for (const std::string& label : labels)
        if (auto ids = store.index_ordered_node_ids(label, attr, ascending))
            return std::pair{label, std::move(*ids)};
    return std::nullopt;
}

// A linear scan that replaces the best cursor only on a strictly better key, so ties stay with the
// earlier one. With ascending keys 3, 1, 1 it picks index 1. A live cursor without a key is chosen
// only when no live cursor has one.
std::optional<size_t> pick_best_cursor(std::span<const IndexCursor> cursors, bool ascending) {
    std::optional<size_t> best;
    for (size_t i = 0; i < cursors.size(); ++i) {
        const IndexCursor& c = cursors[i];
        if (!c.live())
            continue;
        if (!best) {
            best = i;
            continue;
        }
        const std::optional<Value>& b = cursors[*best].key;
        if (!c.key)
            continue;
        if (!b || compare_values(*c.key, ascending ? BinOp::Lt : BinOp::Gt, *b))
            best = i;
    }
    return best;
}

std::optional<BindingRows> index_ordered_rows(EngineContext& ctx, const Query& query,
                                              uint64_t limit, const PinnedRun& run_at) {
    const LazyGraphStore& store = ctx.store;
    const std::vector<SortSpec>& specs = *query.order_by;
    // These lines read the first key without testing it: order_by must be present and not empty,
    // and its first key must be an attribute lookup expression.
    const auto& first = std::get<SortKey::Expr>(specs.front().key.v);
    const auto& lookup = *first.expr.get_if<Expr::AttrLookup>();
    const std::string& var = lookup.var;
    const std::string& attr = lookup.attr;
    const bool ascending = specs.front().dir != SortDir::Desc;

    std::vector<IndexCursor> cursors;
    const std::vector<std::string> single = candidate_labels(query.matches, var);
    if (!single.empty()) {
        auto found = first_ordered_index(store, single, attr, ascending);
        if (!found)
            return std::nullopt;
        auto all = store.node_ids_with_label(found->first);
        // Equal counts are the test for full coverage. If they differ the path declines at once;
        // it does not go on to another label of the list.
        if (!all || all->size() != found->second.size())
            return std::nullopt;
        cursors.push_back(
            IndexCursor::open(store, std::move(found->first), std::move(found->second), attr));
    } else {
        auto labels = disjunct_labels(query.matches, var);
        if (!labels)
            return std::nullopt;
        trace(fmt::format("btree-ltj-real: or-merge over labels {} on attr {}\n",
                          quoted_list(*labels), attr));
        // The merge needs an ordered index for each label of the disjunction. One missing index
        // makes the path decline, since nodes carrying only that label would not be visited.
        for (const std::string& label : *labels) {
            auto ids = store.index_ordered_node_ids(label, attr, ascending);
            if (!ids) {
                trace(fmt::format("btree-ltj-real:   {} no btree on (label, attr) — fallback\n",
                                  label));
                return std::nullopt;
            }
            const uint64_t total = label_node_count(store, label);
            trace(fmt::format("btree-ltj-real:   {} ids={} label_total={}\n", label, ids->size(),
                              total));
            if (ids->size() != total)
                return std::nullopt;
            cursors.push_back(IndexCursor::open(store, label, std::move(*ids), attr));
        }
    }

    const size_t keys = specs.size();
    const uint64_t wanted = limit == 0 ? UINT64_MAX : limit;
    BindingRows rows;
    // The limit comes from the query and may be huge, so the space reserved up front stops at
    // 65536 rows.
    if (limit != 0)
        rows.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 1 << 16)));
    std::optional<Value> last_key;
    boost::unordered_flat_set<NodeId> seen;
    while (auto best = pick_best_cursor(cursors, ascending)) {
        IndexCursor& c = cursors[*best];
        const NodeId n = c.ids[c.position];
        // The key is copied because advance overwrites c.key, while the copy is still needed as
        // last_key.
        std::optional<Value> k = c.key;
        // A node carrying two of the labels appears in two cursors, and running it twice would
        // duplicate its rows. A single cursor skips this bookkeeping.
        if (cursors.size() > 1 && !seen.insert(n).second) {
            c.advance(store, attr);
            continue;
        }
        // Past the limit only ties with the last key can still change the first rows.
        if (keys > 1 && rows.size() >= wanted && last_key && (!k || !k->eq(*last_key)))
            break;
        std::optional<BindingRows> found = run_at(n);
        if (!found)
            return std::nullopt;
        for (BindingRow& r : *found)
            rows.push_back(std::move(r));
        // With one key the walk order is already the final order, so reaching the limit is enough
        // to stop.
        if (keys == 1 && rows.size() >= wanted)
            break;
        last_key = std::move(k);
        c.advance(store, attr);
    }
    // The walk orders rows by the first key only; this sort applies the remaining keys.
    if (keys > 1 && !rows.empty())
        rows = sort_bindings(ctx, std::move(rows), specs, limit);
    // The last node may have added more rows than needed, and sort_bindings may return more than
    // the limit. With a limit of 5, four rows plus three from the last node are cut from 7 to 5.
    if (rows.size() > wanted)
        rows.resize(static_cast<size_t>(wanted));
    return rows;
}

std::optional<BindingRows> run_pattern_ltj_at_node(EngineContext& ctx, const PathPattern& pattern,
                                                   const std::string& var, NodeId node) {
    // The pin is a local that the span merely points at, so it has to stay alive until the join
    // returns.
    const LtjOuterPin pin{var, node};
    return run_pattern_ltj(ctx, pattern, std::span(&pin, 1), 0);
}

}  // namespace mirelo
