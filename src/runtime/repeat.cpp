/*
 * Chains single laps of a repeated sub-pattern into longer paths. The laps are evaluated once and
 * indexed by start node, and three searches extend a path by looking up its end node there: level
 * by level under an upper bound, else from a cost heap or a stack, as the search set in the
 * context says. Zero-length rows come first when the lower bound is 0. For a join the work starts
 * from the left rows instead: a bounded single edge is expanded hop by hop without the index, and
 * an unbounded search is confined to the left rows' end nodes before the hash join.
 */
#include "runtime/repeat.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "base/env.h"
#include "base/result.h"
#include "runtime/engine.h"
#include "runtime/join.h"
#include "runtime/path_select.h"
#include "runtime/pattern.h"
#include "store/lazy.h"

namespace mirelo {

namespace {

// The pointer refers into `path` and lasts only as long as that path stays in place. Null means an
// empty path or a first element that is no node.
const NodeId* first_node(const BindingPath& path) {
    if (path.empty())
        return nullptr;
    const auto* n = path.front().get_if<ElementBinding::Node>();
    return n != nullptr ? &n->id : nullptr;
}

const NodeId* end_node(const BindingPath& path) {
    if (path.empty())
        return nullptr;
    const auto* n = path.back().get_if<ElementBinding::Node>();
    return n != nullptr ? &n->id : nullptr;
}

// The one-lap rows and, per start node, the positions of the rows starting there.
struct Laps {
    // `rows` and `costs` run in parallel: costs[i] is the edge count of rows[i]. `starts` holds
    // positions into both, so neither may be reordered once make_laps is done.
    BindingRows rows;
    std::vector<uint64_t> costs;
    IdMap<std::vector<uint32_t>> starts;

    // Null when no lap begins at the node, which the searches treat as a dead end.
    const std::vector<uint32_t>* from(NodeId node) const {
        auto it = starts.find(node);
        return it == starts.end() ? nullptr : &it->second;
    }
};

Laps make_laps(EngineContext& ctx, const PathPattern& inner) {
    Laps laps;
    // Evaluated without the caller's limit: that limit counts finished repetitions, and a lap
    // dropped here could be the middle piece of one.
    laps.rows = lap_rows(eval_pattern(ctx, inner, 0));
    laps.costs.reserve(laps.rows.size());
    for (uint32_t i = 0; i < laps.rows.size(); ++i) {
        const BindingPath& path = laps.rows[i].last_path();
        laps.costs.push_back(path_edge_count(path));
        // A row whose path does not begin with a node gets no index entry, so it never extends
        // another path.
        if (const NodeId* n = first_node(path))
            laps.starts[*n].push_back(i);
    }
    return laps;
}

// A limit of 0 means unlimited, here and in the searches below.
void cut(BindingRows& rows, uint64_t limit) {
    if (limit != 0 && rows.size() > limit)
        rows.resize(limit);
}

// The zero-length rows, only those of seed nodes when seeds are given.
BindingRows zero_rows(EngineContext& ctx, const PathPattern& inner, uint64_t lb,
                      const IdSet* seeds) {
    if (lb != 0)
        return {};
    BindingRows zero = repeat_seed_rows(ctx, inner);
    if (seeds != nullptr)
        std::erase_if(zero, [&](const BindingRow& r) { return !r.starts_in(*seeds); });
    return zero;
}

BindingRows repeat_bounded(EngineContext& ctx, const PathPattern& inner, uint64_t lb, uint64_t ub,
                           uint64_t limit) {
    if (lb > ub)
        return {};
    BindingRows zero = lb == 0 ? repeat_seed_rows(ctx, inner) : BindingRows{};
    // Zero-length rows come first in the result, so when they alone fill the limit, or no lap is
    // allowed, the inner pattern need not be evaluated.
    if (ub == 0 || (limit != 0 && zero.size() >= limit)) {
        cut(zero, limit);
        return zero;
    }
    const Laps laps = make_laps(ctx, inner);
    if (laps.rows.empty())
        return zero;
    // A copy, because `all` grows while laps.rows must stay unchanged as the source of every
    // extension.
    BindingRows all = laps.rows;
    // One range of `all` per lap, lap 1 first.
    std::vector<std::pair<size_t, size_t>> levels{{0, all.size()}};
    for (uint64_t lap = 2; lap <= ub; ++lap) {
        // Only the rows of the previous lap are extended. An empty range means that no path can
        // grow further, so the higher laps would be empty too.
        const auto [s, e] = levels.back();
        if (s == e)
            break;
        const size_t before = all.size();
        for (size_t i = s; i < e; ++i) {
            if (ctx.budget.tick())
                break;
            // `end` points into `all`, which the pushes below may reallocate, so it is used up
            // before the first push. `next` points into `laps`, which does not change.
            const NodeId* end = end_node(all[i].last_path());
            const std::vector<uint32_t>* next = end != nullptr ? laps.from(*end) : nullptr;
            if (next == nullptr)
                continue;
            for (uint32_t pos : *next) {
                BindingRow row = BindingRow::concat(all[i], laps.rows[pos]);
                all.push_back(std::move(row));
            }
        }
        levels.emplace_back(before, all.size());
        // Only rows of at least lb laps count towards the limit. With lb 3, limit 10 and laps of
        // 4, 6 and 12 rows, `below` is 4 + 6 = 10 and 22 - 10 = 12 reaches the limit, so lap 4 is
        // not built.
        if (limit != 0) {
            size_t below = 0;
            for (uint64_t l = 1; l < lb && l <= levels.size(); ++l)
                below += levels[l - 1].second - levels[l - 1].first;
            if (all.size() - below >= limit)
                break;
        }
        if (lap == ub)
            break;  // ub may be the top of the range
    }
    // The shorter laps were needed only to grow the longer ones. With lb 3 the cut is
    // levels[1].second, the end of lap 2. If the walk ended before lap lb - 1 was recorded, every
    // row is too short and all are dropped.
    if (lb > 1) {
        const size_t drop = lb - 1 <= levels.size() ? levels[lb - 2].second : all.size();
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    rows_append(zero, std::move(all));
    cut(zero, limit);
    return zero;
}

using NodePair = std::pair<NodeId, NodeId>;
template <class V>
using NodePairMap = boost::unordered_flat_map<NodePair, V, boost::hash<NodePair>>;

// The admission tables of one SHORTEST search: per endpoint pair the paths admitted (PATHS) or
// the distinct costs admitted (GROUPS).
struct Admission {
    bool groups = false;
    uint64_t k = 0;
    NodePairMap<uint64_t> counts;
    NodePairMap<std::vector<uint64_t>> costs;

    // Without `groups`, a pair admits its first k paths whatever they cost. With `groups`, it
    // admits every path of its first k distinct costs: for k = 2 and costs 3, 3, 5, 7 the first
    // three pass and 7 is refused, while plain counting would stop after the two 3s. Either way
    // "first" means cheapest only because the caller offers paths in rising cost.
    bool admit(NodeId start, NodeId end, uint64_t cost) {
        if (!groups) {
            uint64_t& n = counts[{start, end}];
            if (n >= k)
                return false;
            ++n;
            return true;
        }
        std::vector<uint64_t>& seen = costs[{start, end}];
        // A known cost passes even when the table is full, since ties belong to a group already
        // admitted.
        if (std::find(seen.begin(), seen.end(), cost) != seen.end())
            return true;
        if (seen.size() >= k)
            return false;
        seen.push_back(cost);
        return true;
    }
};

struct QueueEntry {
    BindingRow row;
    // `cost` counts edges and `laps` counts repetitions, so a lap of two edges adds 2 to the one
    // and 1 to the other.
    uint64_t cost = 0;
    uint64_t seq = 0;
    uint64_t laps = 0;
};

// Min-heap order on (cost, sequence): std heaps keep the greatest first.
bool later(const QueueEntry& a, const QueueEntry& b) {
    // The sequence number settles equal costs in push order, so the order of the result does not
    // depend on how the heap arranges ties.
    return a.cost != b.cost ? a.cost > b.cost : a.seq > b.seq;
}

}  // namespace

uint64_t path_edge_count(const BindingPath& path) {
    uint64_t edges = 0;
    // Nodes cost nothing: node, edge, node, edge, node counts as 2.
    for (const ElementBinding& b : path)
        if (b.is<ElementBinding::Edge>() || b.is<ElementBinding::UndirectedEdge>())
            ++edges;
    return edges;
}

const ElementBinding* last_edge_binding(const BindingPath& path) {
    for (auto it = path.rbegin(); it != path.rend(); ++it)
        if (it->is<ElementBinding::Edge>() || it->is<ElementBinding::UndirectedEdge>())
            return &*it;
    return nullptr;
}

BindingRows repeat_seed_rows(EngineContext& ctx, const PathPattern& inner) {
    const NameSet vars = inner.element_variables();
    BindingRows rows;
    for (NodeId n : ctx.store.node_ids()) {
        BindingEnv env;
        env.bind_missing_as_empty_group(vars);
        rows.emplace_back(BindingPath{ElementBinding::Node{n}}, std::move(env));
    }
    return rows;
}

BindingRows repeat_shortest_first(EngineContext& ctx, const PathPattern& inner, uint64_t lb,
                                  uint64_t k, bool groups, uint64_t limit, const IdSet* seeds) {
    BindingRows out = zero_rows(ctx, inner, lb, seeds);
    const Laps laps = make_laps(ctx, inner);
    if (laps.rows.empty()) {
        cut(out, limit);
        return out;
    }
    Admission admission{groups, k, {}, {}};
    // Each zero-length row is already in `out`, so it is booked as a path of cost 0 from its node
    // to itself. With k = 1 under PATHS no cycle back to that node is admitted any more. The
    // dereference holds because repeat_seed_rows puts a node into each path.
    for (const BindingRow& z : out) {
        const NodeId j = *first_node(z.last_path());
        admission.admit(j, j, 0);
    }
    std::vector<QueueEntry> heap;
    uint64_t seq = 0;
    const auto push = [&](BindingRow row, uint64_t cost, uint64_t n) {
        heap.push_back(QueueEntry{std::move(row), cost, seq++, n});
        std::push_heap(heap.begin(), heap.end(), later);
    };
    for (size_t i = 0; i < laps.rows.size(); ++i) {
        // Seeds are tested on the first lap alone. Extensions keep the start of the path they grow
        // from, and their own laps may begin at any node.
        if (seeds != nullptr && !laps.rows[i].starts_in(*seeds))
            continue;
        push(laps.rows[i], laps.costs[i], 1);
    }
    while (!heap.empty()) {
        if (limit != 0 && out.size() >= limit)
            break;
        // pop_heap moves the cheapest entry to the back. It is then moved out of the vector, so
        // `start` and `end`, which point into it, survive the pushes below even when the vector
        // reallocates.
        std::pop_heap(heap.begin(), heap.end(), later);
        QueueEntry entry = std::move(heap.back());
        heap.pop_back();
        const BindingPath& path = entry.row.last_path();
        const NodeId* start = first_node(path);
        const NodeId* end = end_node(path);
        if (start == nullptr || end == nullptr)
            continue;
        // A refused path is neither returned nor extended. Under PATHS each endpoint pair passes
        // at most k times, which is what stops the search from going round a cycle forever.
        if (!admission.admit(*start, *end, entry.cost))
            continue;
        if (entry.laps >= lb)
            out.push_back(entry.row);
        // A lap never has a negative cost, so an extension is never cheaper than the entry just
        // popped and entries leave the heap in rising cost.
        if (const std::vector<uint32_t>* next = laps.from(*end))
            for (uint32_t pos : *next)
                push(BindingRow::concat(entry.row, laps.rows[pos]), entry.cost + laps.costs[pos],
                     entry.laps + 1);
    }
    cut(out, limit);
    return out;
}

BindingRows repeat_restricted(EngineContext& ctx, const PathPattern& inner, uint64_t lb,
                              PathMode mode, uint64_t limit, const IdSet* seeds) {
    BindingRows out = zero_rows(ctx, inner, lb, seeds);
    const Laps laps = make_laps(ctx, inner);
    if (laps.rows.empty()) {
        cut(out, limit);
        return out;
    }
    // Each entry pairs a path with its number of laps. Every path on the stack has already passed
    // the mode test and, if long enough, is already in `out`.
    std::vector<std::pair<BindingRow, uint64_t>> stack;
    bool exhausted = false;
    for (const BindingRow& r : laps.rows) {
        if (ctx.budget.tick()) {
            // The flag carries the stop over to the second loop, which would otherwise go on with
            // the rows stacked so far.
            exhausted = true;
            break;
        }
        if (seeds != nullptr && !r.starts_in(*seeds))
            continue;
        if (!path_satisfies_mode(r.last_path(), mode))
            continue;
        if (lb <= 1)
            out.push_back(r);
        stack.emplace_back(r, 1);
    }
    while (!exhausted && !stack.empty()) {
        auto [row, n] = std::move(stack.back());
        stack.pop_back();
        if (ctx.budget.tick())
            break;
        if (limit != 0 && out.size() >= limit)
            break;
        const NodeId* end = end_node(row.last_path());
        const std::vector<uint32_t>* next = end != nullptr ? laps.from(*end) : nullptr;
        if (next == nullptr)
            continue;
        for (uint32_t pos : *next) {
            BindingRow c = BindingRow::concat(row, laps.rows[pos]);
            // Dropping the path drops all its extensions as well. That loses nothing, since a
            // repeated edge or node that breaks the mode stays in every longer path.
            if (!path_satisfies_mode(c.last_path(), mode))
                continue;
            if (n + 1 >= lb)
                out.push_back(c);
            // Stacked even when still shorter than lb, since its extensions may be long enough.
            // The move comes after the copy into `out`.
            stack.emplace_back(std::move(c), n + 1);
        }
    }
    cut(out, limit);
    return out;
}

// An upper bound makes the walk finite by itself, so the search in the context is consulted only
// when there is none.
BindingRows eval_repeat(EngineContext& ctx, const PathPattern::Repeat& repeat, uint64_t limit) {
    if (repeat.ub)
        return repeat_bounded(ctx, *repeat.pattern, repeat.lb, *repeat.ub, limit);
    if (const auto* s = std::get_if<RepeatSearch::Shortest>(&ctx.repeat_search.v))
        return repeat_shortest_first(ctx, *repeat.pattern, repeat.lb, s->count, s->groups, limit,
                                     nullptr);
    if (const auto* r = std::get_if<RepeatSearch::Restricted>(&ctx.repeat_search.v))
        return repeat_restricted(ctx, *repeat.pattern, repeat.lb, r->mode, limit, nullptr);
    throw InternalFault(
        "unbounded repetition reached the runtime without a finite-making prefix; this must be "
        "rejected by check_unbounded_repetition");
}

namespace {

bool seeded_repeat_disabled() {
    return env_flag("MIRELO_DISABLE_SEEDED_REPEAT");
}

bool is_single_edge(const PathPattern& p) {
    return p.is<PathPattern::EdgeRight>() || p.is<PathPattern::EdgeLeft>() ||
           p.is<PathPattern::EdgeUndirected>() || p.is<PathPattern::EdgeAnyDirection>();
}

// One hop from every frontier row along the edge pattern's direction(s).
BindingRows expand_once(EngineContext& ctx, const BindingRows& frontier, const PathPattern& edge,
                        const Descriptor* desc) {
    if (edge.is<PathPattern::EdgeRight>())
        return expand_directed(ctx, frontier, desc, true, 0);
    if (edge.is<PathPattern::EdgeLeft>())
        return expand_directed(ctx, frontier, desc, false, 0);
    if (edge.is<PathPattern::EdgeUndirected>())
        return expand_undirected(ctx, frontier, desc, 0);
    // Any direction is the union of three expansions, appended in a fixed order: outgoing,
    // incoming, undirected.
    BindingRows rows = expand_directed(ctx, frontier, desc, true, 0);
    rows_append(rows, expand_directed(ctx, frontier, desc, false, 0));
    rows_append(rows, expand_undirected(ctx, frontier, desc, 0));
    return rows;
}

}  // namespace

std::optional<BindingRows> expand_seeded_repeat(EngineContext& ctx, const BindingRows& left,
                                                const PathPattern& inner, uint64_t lb,
                                                std::optional<uint64_t> ub, uint64_t limit) {
    if (seeded_repeat_disabled() || !ub || !is_single_edge(inner))
        return std::nullopt;
    if (*ub < lb)
        return BindingRows{};
    // The edge variable is taken off a clone so that a hop does not bind it to one single edge;
    // the loop below binds it to the group of all edges walked.
    PathPattern anonymous = inner.clone();
    std::optional<std::string> var;
    if (Descriptor* d = anonymous.descriptor()) {
        var = std::move(d->var);
        d->var.reset();
    }
    // An existing binding would be mistaken for the edges of earlier laps, or overwritten, so such
    // rows are left to the join.
    if (var && std::any_of(left.begin(), left.end(),
                           [&](const BindingRow& r) { return r.env.element(*var) != nullptr; }))
        return std::nullopt;
    const Descriptor* desc = anonymous.descriptor();
    BindingRows out;
    const auto full = [&] { return limit != 0 && out.size() >= limit; };
    if (lb == 0) {
        const NameSet vars = inner.element_variables();
        // Zero laps leave the left row as it is, apart from the inner variables it lacks.
        for (const BindingRow& r : left) {
            BindingRow copy = r;
            copy.env.bind_missing_as_empty_group(vars);
            out.push_back(std::move(copy));
        }
        if (full()) {
            cut(out, limit);
            return out;
        }
    }
    BindingRows frontier;
    const BindingRows* from = &left;
    for (uint64_t lap = 1; lap <= *ub; ++lap) {
        // `from` is the left input on lap 1 and the previous lap afterwards, so each row keeps the
        // left path and bindings it grew from.
        BindingRows next = expand_once(ctx, *from, anonymous, desc);
        if (var) {
            for (BindingRow& r : next) {
                // The group is rebuilt as the old items plus the edge just walked: after edges e1
                // and e2, a hop over e3 binds [e1, e2, e3]. On lap 1 there is no old group and the
                // list starts empty.
                ElementBinding::Group group;
                if (const ElementBinding* old = r.env.element(*var))
                    if (const auto* g = old->get_if<ElementBinding::Group>())
                        group.items = g->items;
                if (const ElementBinding* e = last_edge_binding(r.last_path()))
                    group.items.push_back(*e);
                r.env.bind_element(*var, std::move(group));
            }
        }
        // Laps below lb are not returned but still serve as the next frontier. Rows are copied to
        // `out` because `next` is moved into `frontier` afterwards.
        if (lap >= lb) {
            out.insert(out.end(), next.begin(), next.end());
            if (full()) {
                cut(out, limit);
                return out;
            }
        }
        // Leaving at lap == ub also keeps the counter from wrapping when ub is the largest 64-bit
        // value.
        if (next.empty() || lap == *ub)
            break;
        frontier = std::move(next);
        from = &frontier;
    }
    return out;
}

std::optional<BindingRows> repeat_from_seeds(EngineContext& ctx, const BindingRows& left,
                                             const PathPattern& inner, uint64_t lb, bool has_ub) {
    if (seeded_repeat_disabled() || has_ub)
        return std::nullopt;
    // Left rows that end at the same node share one seed, so the search from it runs once and the
    // join spreads its rows over them.
    IdSet seeds;
    for (const BindingRow& r : left)
        if (!r.paths.empty())
            if (const NodeId* n = end_node(r.paths.back()))
                seeds.insert(*n);
    // Limit 0 is passed because the limit applies to joined rows; cutting the search result could
    // remove rows that the join needs.
    if (const auto* s = std::get_if<RepeatSearch::Shortest>(&ctx.repeat_search.v))
        return repeat_shortest_first(ctx, inner, lb, s->count, s->groups, 0, &seeds);
    if (const auto* r = std::get_if<RepeatSearch::Restricted>(&ctx.repeat_search.v))
        return repeat_restricted(ctx, inner, lb, r->mode, 0, &seeds);
    return std::nullopt;
}

BindingRows join_repeat_step(EngineContext& ctx, const BindingRows& left, const PathPattern& right,
                             uint64_t limit) {
    const auto& r = std::get<PathPattern::Repeat>(right.v);
    // Tried from the most to the least confined form. The first already yields joined rows, while
    // the other two yield repetition rows that still need the hash join, which is where the limit
    // is applied.
    if (auto rows = expand_seeded_repeat(ctx, left, *r.pattern, r.lb, r.ub, limit))
        return std::move(*rows);
    if (auto rows = repeat_from_seeds(ctx, left, *r.pattern, r.lb, r.ub.has_value()))
        return hash_join_rows(left, *rows, limit);
    return hash_join_rows(left, eval_pattern(ctx, right, 0), limit);
}

}  // namespace mirelo
