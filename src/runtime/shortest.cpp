#include "runtime/shortest.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/result.h"
#include "model/overlay.h"
#include "runtime/engine.h"
#include "runtime/pattern.h"
#include "runtime/scan.h"
#include "store/lazy.h"

namespace mirelo {

namespace {

// How the repeated edge is followed: 0 source to target, 1 target to source, 2 undirected.
std::optional<int> repeated_edge_direction(const PathPattern& p) {
    if (p.is<PathPattern::EdgeRight>())
        return 0;
    if (p.is<PathPattern::EdgeLeft>())
        return 1;
    if (p.is<PathPattern::EdgeUndirected>())
        return 2;
    return std::nullopt;
}

bool is_unconstrained_endpoint(const PathPattern& p) {
    const auto* node = p.get_if<PathPattern::Node>();
    if (node == nullptr)
        return false;
    if (!node->desc)
        return true;
    const Descriptor& d = *node->desc;
    const auto* open = std::get_if<PropertyType::Open>(&d.dtype.props.v);
    return std::holds_alternative<LabelType::Star>(d.dtype.label.v) && open != nullptr &&
           open->fields.empty() && d.value_filters.empty() && d.value_preds.empty();
}

std::optional<std::string> endpoint_var_name(const PathPattern& p) {
    const PathPattern::Node* node = as_node_pattern(p);
    return node != nullptr && node->desc ? node->desc->var : std::nullopt;
}

// The nodes an endpoint pattern accepts: every node, or the first row ending at each node.
struct EndpointCandidates {
    bool all = false;
    std::optional<std::string> var;  // All: bound to the node in its rows
    std::vector<NodeId> ids;         // in order of first appearance
    IdMap<BindingEnv> envs;

    bool contains(NodeId n) const { return all || envs.contains(n); }
    BindingEnv env_at(NodeId n) const {
        if (all)
            return BindingEnv::single(var, ElementBinding::Node{n});
        return envs.at(n);
    }
};

EndpointCandidates shortest_endpoint_candidates(EngineContext& ctx, const PathPattern& endpoint) {
    EndpointCandidates c;
    if (is_unconstrained_endpoint(endpoint)) {
        c.all = true;
        c.var = endpoint_var_name(endpoint);
        return c;
    }
    for (BindingRow& row : eval_pattern(ctx, endpoint, 0)) {
        if (row.paths.empty() || row.paths.back().empty())
            continue;
        const auto* n = row.paths.back().back().get_if<ElementBinding::Node>();
        if (n == nullptr)
            continue;
        if (c.envs.try_emplace(n->id, std::move(row.env)).second)
            c.ids.push_back(n->id);
    }
    return c;
}

ElementBinding edge_element(EdgeId e, int code) {
    if (code == 2)
        return ElementBinding::UndirectedEdge{e};
    return ElementBinding::Edge{e};
}

// One search's discovered nodes in discovery order (so by depth), with their predecessor lists.
class Bfs {
  public:
    static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

    Bfs(EngineContext& ctx, const Descriptor* edge_desc, int code, bool reversed,
        std::optional<uint64_t> ub, bool groups)
        : store_(ctx.store), test_(edge_desc), code_(code), ub_(ub), groups_(groups) {
        // Forward over code 0 or backward over code 1 follows edges from source to target.
        dir_ = code == 2 ? Dir::Undirected : ((code == 0) != reversed ? Dir::Out : Dir::In);
    }

    // Runs from `start`; with `targets` (the far endpoint's candidates) it stops after the level
    // that reaches the last of them.
    void run(NodeId start, const EndpointCandidates* targets) {
        reset();
        add(start, 0);
        uint64_t remaining = 0;
        if (targets != nullptr) {
            remaining = targets->ids.size() - (targets->contains(start) ? 1 : 0);
            if (remaining == 0)
                return;  // nothing but the start could be a target
        }
        std::vector<uint32_t> frontier{0}, next;
        uint32_t level = 0;
        while (!frontier.empty() && !(ub_ && level >= *ub_)) {
            ++level;
            next.clear();
            for (uint32_t m : frontier) {
                const NodeId from = node_[m];
                const auto visit = [&](EdgeId e, NodeId n) {
                    const auto [it, fresh] = slot_of_.try_emplace(n, uint32_t(node_.size()));
                    if (!fresh) {
                        if (groups_ && depth_[it->second] == level)
                            link(it->second, m, e);
                        return;
                    }
                    add(n, level);
                    link(it->second, m, e);
                    next.push_back(it->second);
                    if (targets != nullptr && targets->contains(n))
                        --remaining;
                };
                neighbours(from, dir_, visit);
            }
            frontier.swap(next);
            if (targets != nullptr && remaining == 0)
                break;
        }
    }

    // The same answer as run(start) for the one target `target`, found by searching from both
    // ends: only the nodes on shortest paths between the two get slots, in the order run() would
    // discover them, with the predecessor lists run() would record. The balls around each end
    // grow level by level, the smaller frontier first, until they meet; at that level every
    // meeting node lies kf from the start and kb from the target, and d = kf + kb. Each node on
    // a shortest path has all its in-neighbours one level nearer the start on shortest paths as
    // well, so the levels are rebuilt from the meeting nodes and then ranked from the start as a
    // full search would rank them.
    void run_pair(NodeId start, NodeId target) {
        reset();
        add(start, 0);
        if (start == target)
            return;
        near_.clear();
        far_.clear();
        near_.emplace(start, 0);
        far_.emplace(target, 0);
        std::vector<NodeId> fn{start}, fb{target}, next, meet;
        uint32_t kf = 0, kb = 0;
        const Dir back = reverse(dir_);
        while (meet.empty()) {
            if (fn.empty() || fb.empty() || (ub_ && uint64_t{kf} + kb >= *ub_))
                return;
            const bool forward = frontier_cost(fn, dir_) <= frontier_cost(fb, back);
            std::vector<NodeId>& frontier = forward ? fn : fb;
            IdMap<uint32_t>& own = forward ? near_ : far_;
            const IdMap<uint32_t>& other = forward ? far_ : near_;
            const uint32_t depth = (forward ? kf : kb) + 1;
            next.clear();
            for (NodeId m : frontier) {
                neighbours(m, forward ? dir_ : back, [&](EdgeId, NodeId n) {
                    if (!own.try_emplace(n, depth).second)
                        return;
                    next.push_back(n);
                    if (other.contains(n))
                        meet.push_back(n);
                });
            }
            frontier.swap(next);
            (forward ? kf : kb) = depth;
        }
        const uint32_t d = kf + kb;
        // Levels of the nodes on shortest paths: nearer the start through the start's ball,
        // nearer the target through the target's.
        std::vector<std::vector<NodeId>> levels(d + 1);
        level_of_.clear();
        levels[kf] = meet;
        for (NodeId n : meet)
            level_of_.emplace(n, kf);
        for (uint32_t i = kf; i > 0; --i) {
            for (size_t j = 0; j < levels[i].size(); ++j) {
                neighbours(levels[i][j], back, [&](EdgeId, NodeId m) {
                    auto it = near_.find(m);
                    if (it != near_.end() && it->second == i - 1 &&
                        level_of_.emplace(m, i - 1).second)
                        levels[i - 1].push_back(m);
                });
            }
        }
        for (uint32_t i = kf; i < d; ++i) {
            for (size_t j = 0; j < levels[i].size(); ++j) {
                neighbours(levels[i][j], dir_, [&](EdgeId, NodeId n) {
                    auto it = far_.find(n);
                    if (it != far_.end() && it->second == d - i - 1 &&
                        level_of_.emplace(n, i + 1).second)
                        levels[i + 1].push_back(n);
                });
            }
        }
        // Rank the levels from the start in discovery order and record the predecessors.
        std::vector<uint32_t> frontier{0}, following;
        for (uint32_t i = 0; i < d; ++i) {
            following.clear();
            for (uint32_t m : frontier) {
                neighbours(node_[m], dir_, [&](EdgeId e, NodeId n) {
                    auto lv = level_of_.find(n);
                    if (lv == level_of_.end() || lv->second != i + 1)
                        return;
                    const auto [it, fresh] = slot_of_.try_emplace(n, uint32_t(node_.size()));
                    if (fresh) {
                        add(n, i + 1);
                        following.push_back(it->second);
                    } else if (!groups_) {
                        return;
                    }
                    link(it->second, m, e);
                });
            }
            frontier.swap(following);
        }
    }

    // Discovered nodes other than the start that `far` accepts, ascending by id.
    std::vector<uint32_t> targets_found(const EndpointCandidates& far) const {
        std::vector<uint32_t> out;
        for (uint32_t s = 1; s < node_.size(); ++s)
            if (far.contains(node_[s]))
                out.push_back(s);
        std::sort(out.begin(), out.end(),
                  [&](uint32_t a, uint32_t b) { return node_[a] < node_[b]; });
        return out;
    }

    NodeId node(uint32_t slot) const { return node_[slot]; }

    // Hands each shortest path from the start to the target at `slot` to `emit`, as elements
    // from the target back to the start; without the groups flag only the path through the first
    // predecessors. At most kMaxShortestPathsPerNode paths per node, in the order of the
    // predecessor lists. Stops when `emit` returns false; returns false then.
    template <class Emit>
    bool paths_to(uint32_t slot, Emit&& emit) {
        if (counts_.empty()) {
            counts_.assign(node_.size(), 0);
            counts_[0] = 1;
            for (uint32_t v = 1; v < node_.size(); ++v)
                for (uint32_t p = first_[v]; p != kNone; p = preds_[p].next)
                    counts_[v] =
                        std::min(counts_[v] + counts_[preds_[p].from], kMaxShortestPathsPerNode);
        }
        struct Frame {
            uint32_t slot;
            uint32_t pred;
            uint64_t produced;
            uint64_t budget;
        };
        std::vector<Frame> frames{{slot, first_[slot], 0, groups_ ? counts_[slot] : 1}};
        std::vector<ElementBinding> back{ElementBinding::Node{node_[slot]}};
        while (!frames.empty()) {
            Frame& f = frames.back();
            uint64_t done = 0;
            if (f.slot == 0) {
                if (!emit(back))
                    return false;
                done = 1;
            } else if (f.pred != kNone && f.produced < f.budget) {
                const Pred pr = preds_[f.pred];
                f.pred = pr.next;
                const uint64_t sub =
                    std::min(groups_ ? counts_[pr.from] : 1, f.budget - f.produced);
                back.push_back(edge_element(pr.edge, code_));
                back.push_back(ElementBinding::Node{node_[pr.from]});
                frames.push_back(Frame{pr.from, first_[pr.from], 0, sub});
                continue;
            } else {
                done = f.produced;
            }
            frames.pop_back();
            if (!frames.empty()) {
                frames.back().produced += done;
                back.resize(back.size() - 2);
            }
        }
        return true;
    }

  private:
    enum class Dir : uint8_t { Out, In, Undirected };
    struct Pred {
        uint32_t from;  // slot of the predecessor
        EdgeId edge;
        uint32_t next;  // next entry of the same list, or kNone
    };

    static Dir reverse(Dir d) {
        return d == Dir::Out ? Dir::In : d == Dir::In ? Dir::Out : Dir::Undirected;
    }

    // Stored edges keep their endpoints for the store's lifetime and overlay edges take ids above
    // them, so a stored edge's ends are read in place: this is the search's innermost read.
    NodeId source(EdgeId e) const {
        return e < store_.edge_src.size() ? store_.edge_src[e] : store_.edge_source(e);
    }
    NodeId target(EdgeId e) const {
        return e < store_.edge_dst.size() ? store_.edge_dst[e] : store_.edge_target(e);
    }

    NodeId far_end(EdgeId e, NodeId from, Dir d) const {
        if (d == Dir::Out)
            return target(e);
        if (d == Dir::In)
            return source(e);
        const NodeId src = source(e);
        return src == from ? target(e) : src;
    }

    // f(edge, next node) for every edge of `from` in direction `d` that passes the edge test,
    // in adjacency order.
    template <class F>
    void neighbours(NodeId from, Dir d, F&& f) const {
        const auto visit = [&](EdgeId e) {
            if (test_.trivial() || test_.edge(store_, e))
                f(e, far_end(e, from, d));
        };
        if (d == Dir::Out)
            store_.for_each_out_edge(from, visit);
        else if (d == Dir::In)
            store_.for_each_in_edge(from, visit);
        else
            store_.for_each_undirected_edge(from, visit);
    }

    // The stored edges a frontier's expansion would read: which end grows next only steers the
    // work, never the answer.
    uint64_t frontier_cost(const std::vector<NodeId>& frontier, Dir d) const {
        const CsrAdjacency& csr = d == Dir::Out  ? store_.out_adjacency
                                  : d == Dir::In ? store_.in_adjacency
                                                 : store_.undirected_adjacency;
        uint64_t cost = frontier.size();
        for (NodeId n : frontier)
            cost += csr.edges_of(n).size();
        return cost;
    }

    void reset() {
        slot_of_.clear();
        node_.clear();
        depth_.clear();
        first_.clear();
        last_.clear();
        preds_.clear();
        counts_.clear();
    }

    void add(NodeId n, uint32_t depth) {
        if (node_.empty())
            slot_of_.emplace(n, 0);
        node_.push_back(n);
        depth_.push_back(depth);
        first_.push_back(kNone);
        last_.push_back(kNone);
    }

    void link(uint32_t slot, uint32_t from, EdgeId e) {
        const uint32_t at = static_cast<uint32_t>(preds_.size());
        preds_.push_back(Pred{from, e, kNone});
        if (last_[slot] == kNone)
            first_[slot] = at;
        else
            preds_[last_[slot]].next = at;
        last_[slot] = at;
    }

    const LazyGraphStore& store_;
    ElementTest test_;
    int code_;
    Dir dir_;
    std::optional<uint64_t> ub_;
    bool groups_;
    IdMap<uint32_t> slot_of_;
    std::vector<NodeId> node_;
    std::vector<uint32_t> depth_;
    std::vector<uint32_t> first_, last_;
    std::vector<Pred> preds_;
    std::vector<uint64_t> counts_;  // capped numbers of shortest paths, filled on first use
    IdMap<uint32_t> near_, far_;    // run_pair: depths from the start and to the target
    IdMap<uint32_t> level_of_;      // run_pair: the level of each node on a shortest path
};

struct Driver {
    EngineContext& ctx;
    const EndpointCandidates& left;
    const EndpointCandidates& right;
    uint64_t limit;
    BindingRows& out;

    bool full() const { return limit != 0 && out.size() >= limit; }

    // Appends the row of a left-to-right path when the endpoint rows agree.
    void emit(BindingPath path, NodeId l, NodeId r) {
        const BindingEnv le = left.env_at(l);
        const BindingEnv re = right.env_at(r);
        if (!BindingEnv::compatible(le, re))
            return;
        out.emplace_back(std::move(path), BindingEnv::merged(le, re));
    }

    // Lower bound 1 over undirected edges at a node both endpoints accept: a self-loop, else
    // out and back over one edge.
    void cycle_undirected(NodeId x, const Descriptor* desc, std::optional<uint64_t> ub,
                          bool groups) {
        const ElementTest test(desc);
        const LazyGraphStore& store = ctx.store;
        std::vector<std::pair<EdgeId, NodeId>> loops, others;
        store.for_each_undirected_edge(x, [&](EdgeId e) {
            if (!test.trivial() && !test.edge(store, e))
                return;
            const NodeId src = store.edge_source(e), tgt = store.edge_target(e);
            if (src == x && tgt == x) {
                // A self-loop is listed under its node once per end; it is one loop.
                const bool listed = std::any_of(loops.begin(), loops.end(),
                                                [&](const auto& l) { return l.first == e; });
                if (!listed)
                    loops.emplace_back(e, x);
            } else {
                others.emplace_back(e, src == x ? tgt : src);
            }
        });
        const auto add = [&](BindingPath path) {
            if (!full())
                emit(std::move(path), x, x);
        };
        if ((ub && *ub == 0) || loops.empty()) {
            if ((ub && *ub <= 1) || others.empty())
                return;
            if (!groups) {
                const auto [e, w] = others.front();
                add(BindingPath{ElementBinding::Node{x}, ElementBinding::UndirectedEdge{e},
                                ElementBinding::Node{w}, ElementBinding::UndirectedEdge{e},
                                ElementBinding::Node{x}});
                return;
            }
            // Every closed walk of two edges is a shortest one: out over e, back over any edge
            // between the two nodes (e itself or a parallel one).
            for (const auto& [e, w] : others) {
                for (const auto& [f, v] : others) {
                    if (v == w)
                        add(BindingPath{ElementBinding::Node{x}, ElementBinding::UndirectedEdge{e},
                                        ElementBinding::Node{w}, ElementBinding::UndirectedEdge{f},
                                        ElementBinding::Node{x}});
                }
            }
            return;
        }
        for (const auto& [e, n] : loops) {
            add(BindingPath{ElementBinding::Node{x}, ElementBinding::UndirectedEdge{e},
                            ElementBinding::Node{x}});
            if (!groups)
                break;
        }
    }
};

}  // namespace

std::optional<BindingRows> shortest_fast_path(EngineContext& ctx,
                                              const PathPattern::Selected& selected,
                                              uint64_t limit) {
    if (env_flag("MIRELO_DISABLE_SHORTEST_BFS") || selected.prefix.mode != PathMode::Walk)
        return std::nullopt;
    bool groups = false;
    if (const auto* p = std::get_if<SearchPrefix::ShortestPaths>(&selected.prefix.search.v)) {
        if (p->count != 1)
            return std::nullopt;
    } else if (const auto* g =
                   std::get_if<SearchPrefix::ShortestGroups>(&selected.prefix.search.v)) {
        if (g->count != 1)
            return std::nullopt;
        groups = true;
    } else {
        return std::nullopt;
    }
    const auto* outer = selected.pattern->get_if<PathPattern::Concat>();
    const auto* inner = outer != nullptr ? outer->left->get_if<PathPattern::Concat>() : nullptr;
    const auto* repeat = inner != nullptr ? inner->right->get_if<PathPattern::Repeat>() : nullptr;
    if (repeat == nullptr || repeat->lb > 1)
        return std::nullopt;
    const std::optional<int> code = repeated_edge_direction(*repeat->pattern);
    const Descriptor* edge_desc = repeat->pattern->descriptor();
    if (!code || (edge_desc != nullptr && edge_desc->var))
        return std::nullopt;
    const PathPattern& a = *inner->left;
    const PathPattern& b = *outer->right;
    if (as_node_pattern(a) == nullptr || as_node_pattern(b) == nullptr)
        return std::nullopt;

    const EndpointCandidates left = shortest_endpoint_candidates(ctx, a);
    const EndpointCandidates right = shortest_endpoint_candidates(ctx, b);
    if (left.all && right.all)
        return std::nullopt;
    BindingRows out;
    Driver driver{ctx, left, right, limit, out};

    std::vector<NodeId> both;
    const EndpointCandidates& listed = left.all ? right : left;
    const EndpointCandidates& other = left.all ? left : right;
    for (NodeId id : listed.ids)
        if (other.contains(id))
            both.push_back(id);
    if (repeat->lb == 0) {
        for (NodeId id : both)
            driver.emit(BindingPath{ElementBinding::Node{id}}, id, id);
    } else if (!both.empty()) {
        if (*code != 2)
            return std::nullopt;
        for (NodeId id : both)
            driver.cycle_undirected(id, edge_desc, repeat->ub, groups);
    }

    // Drive from the side with fewer candidates; an All side is always the far one.
    const bool reversed = left.all || (!right.all && left.ids.size() > right.ids.size());
    const EndpointCandidates& near = reversed ? right : left;
    const EndpointCandidates& far = reversed ? left : right;
    if (near.all)
        throw InternalFault("internal error: entered unreachable code: both-All returned above");
    Bfs bfs(ctx, edge_desc, *code, reversed, repeat->ub, groups);
    BindingPath path;
    for (NodeId s : near.ids) {
        if (driver.full())
            break;
        if (!far.all && far.ids.size() == 1)
            bfs.run_pair(s, far.ids.front());
        else
            bfs.run(s, far.all ? nullptr : &far);
        for (uint32_t t : bfs.targets_found(far)) {
            const NodeId tn = bfs.node(t);
            const bool go_on = bfs.paths_to(t, [&](const std::vector<ElementBinding>& back) {
                // `back` runs from the target to the start.
                if (reversed) {
                    driver.emit(BindingPath(back.begin(), back.end()), tn, s);
                } else {
                    driver.emit(BindingPath(back.rbegin(), back.rend()), s, tn);
                }
                return !driver.full();
            });
            if (!go_on)
                break;
        }
    }
    if (limit != 0 && out.size() > limit)
        out.resize(limit);
    return out;
}

}  // namespace mirelo
