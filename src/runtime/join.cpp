#include "runtime/join.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "runtime/engine.h"
#include "runtime/eval.h"
#include "runtime/ltj/algorithm.h"
#include "runtime/pattern.h"
#include "runtime/repeat.h"
#include "runtime/scan.h"
#include "store/lazy.h"

namespace mirelo {

namespace {

enum class Dir : uint8_t { Out, In, Undirected };

// The live edges of `node` in one direction, stored order then overlay order. The stored lists
// are answered in place when the overlay cannot change them (no deleted edges, no added edges at
// the node); otherwise through the store's read, copied into `buf`.
std::span<const EdgeId> adjacent(const LazyGraphStore& s, NodeId node, Dir d,
                                 std::vector<EdgeId>& buf) {
    {
        auto ov = s.overlay.borrow();
        const CsrAdjacency& csr = d == Dir::Out  ? s.out_adjacency
                                  : d == Dir::In ? s.in_adjacency
                                                 : s.undirected_adjacency;
        const auto& added = d == Dir::Out  ? ov->out_adjacency
                            : d == Dir::In ? ov->in_adjacency
                                           : ov->undirected_adjacency;
        if (ov->deleted_edges.empty() && (added.empty() || !added.contains(node)))
            return csr.edges_of(node);
    }
    buf = d == Dir::Out  ? s.out_edges(node)
          : d == Dir::In ? s.in_edges(node)
                         : s.undirected_edges(node);
    return buf;
}

// The node at the other end of `e`, reached from `node` in direction `d`.
NodeId far_end(const LazyGraphStore& s, EdgeId e, NodeId node, Dir d) {
    if (d == Dir::Out)
        return s.edge_target(e);
    if (d == Dir::In)
        return s.edge_source(e);
    const NodeId src = s.edge_source(e);
    return src == node ? s.edge_target(e) : src;
}

const NodeId* last_node(const BindingPath& path) {
    if (path.empty())
        return nullptr;
    const auto* n = path.back().get_if<ElementBinding::Node>();
    return n != nullptr ? &n->id : nullptr;
}

const NodeId* first_node(const BindingPath& path) {
    if (path.empty())
        return nullptr;
    const auto* n = path.front().get_if<ElementBinding::Node>();
    return n != nullptr ? &n->id : nullptr;
}

using Item = ChainRow::Item;

Item node_item(NodeId n) {
    return Item{n, 0};
}
Item edge_item(EdgeId e, Dir d) {
    return Item{e, static_cast<uint8_t>(d == Dir::Undirected ? 2 : 1)};
}

ElementBinding binding_of(Item it) {
    if (it.kind == 0)
        return ElementBinding::Node{it.id};
    if (it.kind == 1)
        return ElementBinding::Edge{it.id};
    return ElementBinding::UndirectedEdge{it.id};
}

// A path element as an item; paths hold only nodes and edges.
Item item_of(const ElementBinding& b) {
    if (const auto* n = b.get_if<ElementBinding::Node>())
        return Item{n->id, 0};
    if (const auto* e = b.get_if<ElementBinding::Edge>())
        return Item{e->id, 1};
    if (const auto* u = b.get_if<ElementBinding::UndirectedEdge>())
        return Item{u->id, 2};
    throw InternalFault(
        "internal error: entered unreachable code: a path element that is no node or edge");
}

bool same(const ElementBinding& b, Item it) {
    return b.data.index() == it.kind && !b.ne(binding_of(it));
}

enum class StepKind : uint8_t { EndNode, Expand, AnyDirection, HashJoin };

// One right-hand part of a concatenation, prepared once for all left rows.
struct Step {
    StepKind kind = StepKind::EndNode;
    Dir dir = Dir::Out;  // Expand
    ElementTest test{nullptr};
    const std::string* var = nullptr;
    const Expr* condition = nullptr;      // an expansion under a WHERE
    BindingRows right;                    // HashJoin: the right part's rows
    IdMap<std::vector<uint32_t>> starts;  // HashJoin: start node to positions in `right`
};

const std::string* var_name(const Descriptor* desc) {
    return desc != nullptr && desc->var ? &*desc->var : nullptr;
}

Step element_step(StepKind kind, Dir dir, const Descriptor* desc, const Expr* condition) {
    Step s;
    s.kind = kind;
    s.dir = dir;
    s.test = ElementTest(desc);
    s.var = var_name(desc);
    s.condition = condition;
    return s;
}

// The expansion step of a single edge pattern, or none for any other pattern.
std::optional<Step> edge_step(const PathPattern& p, const Expr* condition) {
    const Descriptor* desc = p.descriptor();
    if (p.is<PathPattern::EdgeRight>())
        return element_step(StepKind::Expand, Dir::Out, desc, condition);
    if (p.is<PathPattern::EdgeLeft>())
        return element_step(StepKind::Expand, Dir::In, desc, condition);
    if (p.is<PathPattern::EdgeUndirected>())
        return element_step(StepKind::Expand, Dir::Undirected, desc, condition);
    if (p.is<PathPattern::EdgeAnyDirection>())
        return element_step(StepKind::AnyDirection, Dir::Out, desc, condition);
    return std::nullopt;
}

// Positions of the rows by the start node of their last path, in row order; rows whose last
// path does not start with a node are left out, so they never join.
IdMap<std::vector<uint32_t>> start_index(const BindingRows& rows) {
    IdMap<std::vector<uint32_t>> starts;
    for (uint32_t i = 0; i < rows.size(); ++i) {
        if (rows[i].paths.empty())
            continue;
        if (const NodeId* n = first_node(rows[i].paths.back()))
            starts[*n].push_back(i);
    }
    return starts;
}

Step hash_join_step(BindingRows right) {
    Step s;
    s.kind = StepKind::HashJoin;
    s.right = std::move(right);
    s.starts = start_index(s.right);
    return s;
}

// The step joining a right part on, chosen by its kind.
Step make_step(EngineContext& ctx, const PathPattern& right) {
    if (const auto* node = right.get_if<PathPattern::Node>())
        return element_step(StepKind::EndNode, Dir::Out, node->desc ? &*node->desc : nullptr,
                            nullptr);
    if (auto s = edge_step(right, nullptr))
        return std::move(*s);
    if (const auto* f = right.get_if<PathPattern::Filter>()) {
        if (auto s = edge_step(*f->pattern, &f->condition))
            return std::move(*s);
    }
    return hash_join_step(eval_pattern(ctx, right, 0));
}

}  // namespace

// Produces the rows of one concatenation depth first. Every step extends `row` in place and
// undoes its change before trying the next alternative, so a row is built only when it is
// handed out.
struct ChainRunner {
    EngineContext& ctx;
    const LazyGraphStore& store;
    std::span<Step> steps;
    const Expr* condition;  // applied to rows leaving the last step, when this is the last segment
    const ChainVisitor& visit;
    ChainRow row;
    std::vector<std::vector<EdgeId>> buffers;  // one per step depth
    // Far ends of the stored adjacency lists, entry by entry, per direction: built once this run
    // has traversed enough stored edges that one pass of endpoint reads costs less than the
    // scattered reads it saves (edge ids within a list are in no order of their endpoints).
    struct FarEnds {
        std::vector<NodeId> ends;
        uint64_t lookups = 0;
        bool built = false;
    };
    FarEnds far[3];

    ChainRunner(EngineContext& c, std::span<Step> s, const Expr* cond, const ChainVisitor& v)
        : ctx(c), store(c.store), steps(s), condition(cond), visit(v), buffers(s.size() + 1) {}

    const CsrAdjacency& stored(Dir d) const {
        return d == Dir::Out  ? store.out_adjacency
               : d == Dir::In ? store.in_adjacency
                              : store.undirected_adjacency;
    }

    // The far ends aligned with `edges` when it is a stored list, else null.
    const NodeId* far_ends(Dir d, std::span<const EdgeId> edges) {
        const CsrAdjacency& csr = stored(d);
        if (edges.empty() || edges.data() < csr.entries.data() ||
            edges.data() >= csr.entries.data() + csr.entries.size())
            return nullptr;
        FarEnds& f = far[static_cast<int>(d)];
        if (!f.built) {
            f.lookups += edges.size();
            if (f.lookups < csr.entries.size() / 8 + 1024)
                return nullptr;
            f.ends.resize(csr.entries.size());
            for (NodeId n = 0; n + 1 < csr.offsets.size(); ++n)
                for (uint32_t i = csr.offsets[n]; i < csr.offsets[n + 1]; ++i)
                    f.ends[i] = far_end(store, csr.entries[i], n, d);
            f.built = true;
        }
        return f.ends.data() + (edges.data() - csr.entries.data());
    }

    // Reached nodes are scattered, so the lists of the nodes a few traversals ahead are fetched
    // early, in two stages (offsets first, then the entries they point at), for a following
    // expansion in the same direction.
    void prefetch_lists(Dir d, const NodeId* ends, size_t k, size_t size) const {
        const CsrAdjacency& csr = stored(d);
        const FarEnds& f = far[static_cast<int>(d)];
        if (k + 8 < size && ends[k + 8] + size_t{1} < csr.offsets.size())
            __builtin_prefetch(&csr.offsets[ends[k + 8]]);
        if (k + 4 < size && ends[k + 4] + size_t{1} < csr.offsets.size()) {
            const uint32_t at = csr.offsets[ends[k + 4]];
            if (at < csr.entries.size()) {
                __builtin_prefetch(&csr.entries[at]);
                __builtin_prefetch(&f.ends[at]);
            }
        }
    }

    // The offsets of the first few reached nodes, which the running prefetch does not cover,
    // fetched together so that their misses overlap.
    void prefetch_first_lists(Dir d, const NodeId* ends, size_t size) const {
        const CsrAdjacency& csr = stored(d);
        for (size_t k = 0; k < size && k < 8; ++k)
            if (ends[k] + size_t{1} < csr.offsets.size())
                __builtin_prefetch(&csr.offsets[ends[k]]);
    }

    void reset(const BindingRow* src) {
        row.src_ = src;
        row.ext_.clear();
        row.elements_.clear();
        row.joined_.clear();
        row.values_.clear();
    }

    // The binding of `name` so far: an item of this run, or a full binding (joined or from the
    // source row); both null when unbound.
    struct Found {
        const Item* item = nullptr;
        const ElementBinding* full = nullptr;
        bool bound() const { return item != nullptr || full != nullptr; }
        bool equals(Item x) const {
            return item != nullptr ? item->kind == x.kind && item->id == x.id : same(*full, x);
        }
        bool equals(const ElementBinding& b) const {
            return item != nullptr ? same(b, *item) : !full->ne(b);
        }
    };

    Found element(const std::string& name) const {
        for (auto it = row.elements_.rbegin(); it != row.elements_.rend(); ++it)
            if (*it->first == name)
                return {&it->second, nullptr};
        for (auto it = row.joined_.rbegin(); it != row.joined_.rend(); ++it)
            if (*it->first == name)
                return {nullptr, it->second};
        return {nullptr, row.src_ != nullptr ? row.src_->env.element(name) : nullptr};
    }

    const Value* value(const std::string& name) const {
        for (auto it = row.values_.rbegin(); it != row.values_.rend(); ++it)
            if (*it->first == name)
                return it->second;
        return row.src_ != nullptr ? row.src_->env.value(name) : nullptr;
    }

    const NodeId* junction() const {
        if (!row.ext_.empty())
            return row.ext_.back().kind == 0 ? &row.ext_.back().id : nullptr;
        if (row.src_ == nullptr || row.src_->paths.empty())
            return nullptr;
        return last_node(row.src_->paths.back());
    }

    // Where each step's variable sits in `row.elements_` when every row binds the same names
    // in the same order (a chain from a node scan without hash joins): kPush for a name bound
    // first by that step, kNoVar for an anonymous element, else the slot of the earlier binding.
    // Empty when rows may differ; then names are looked up.
    static constexpr int kPush = -1;
    static constexpr int kNoVar = -2;
    std::vector<int> slots;

    void plan_slots(const std::string* start_var) {
        for (const Step& s : steps)
            if (s.kind == StepKind::HashJoin)
                return;
        std::vector<const std::string*> bound;
        if (start_var != nullptr)
            bound.push_back(start_var);
        for (const Step& s : steps) {
            int slot = s.var == nullptr ? kNoVar : kPush;
            for (size_t i = 0; s.var != nullptr && i < bound.size(); ++i)
                if (*bound[i] == *s.var)
                    slot = static_cast<int>(i);
            if (slot == kPush)
                bound.push_back(s.var);
            slots.push_back(slot);
        }
    }

    // Binds the variable of step `i` (-1: a step outside `steps`) to `b` unless it is already
    // bound: then `b` must equal that binding. Returns whether the row stays, and in `pushed`
    // whether a binding was added.
    bool bind(int i, const std::string* var, Item b, bool& pushed) {
        pushed = false;
        if (var == nullptr)
            return true;
        if (i >= 0 && !slots.empty()) {
            const int slot = slots[static_cast<size_t>(i)];
            if (slot >= 0)
                return row.elements_[static_cast<size_t>(slot)].second.id == b.id &&
                       row.elements_[static_cast<size_t>(slot)].second.kind == b.kind;
        } else if (const Found old = element(*var); old.bound()) {
            return old.equals(b);
        }
        row.elements_.emplace_back(var, b);
        pushed = true;
        return true;
    }

    bool passes(const Expr* cond) {
        if (cond == nullptr)
            return true;
        return eval_condition(ctx, row.build_env(), *cond);
    }

    bool emit() {
        if (!passes(condition))
            return true;
        return visit(row);
    }

    // Runs steps[i..] on the current row; false once the visitor stopped.
    bool descend(size_t i) {
        if (i == steps.size())
            return emit();
        Step& s = steps[i];
        const NodeId* j = junction();
        if (j == nullptr)
            return true;
        const NodeId n = *j;
        switch (s.kind) {
            case StepKind::EndNode: {
                if (!s.test.trivial() && !s.test.node(store, n))
                    return true;
                bool pushed = false;
                if (!bind(static_cast<int>(i), s.var, node_item(n), pushed))
                    return true;
                const bool go_on = descend(i + 1);
                if (pushed)
                    row.elements_.pop_back();
                return go_on;
            }
            case StepKind::Expand:
                return expand(s, s.dir, n, i + 1);
            case StepKind::AnyDirection:
                throw InternalFault(
                    "internal error: entered unreachable code: any-direction step inside a "
                    "segment");
            case StepKind::HashJoin:
                return join(s, n, i + 1);
        }
        return true;
    }

    bool expand(const Step& s, Dir d, NodeId n, size_t next) {
        std::vector<EdgeId>& buf = buffers[next];
        const std::span<const EdgeId> edges = adjacent(store, n, d, buf);
        const NodeId* ends = far_ends(d, edges);
        if (ends != nullptr)
            prefetch_first_lists(d, ends, edges.size());
        for (size_t k = 0; k < edges.size(); ++k) {
            if (ends != nullptr)
                prefetch_lists(d, ends, k, edges.size());
            const EdgeId e = edges[k];
            const NodeId m = ends != nullptr ? ends[k] : far_end(store, e, n, d);
            // An undirected self-loop is listed under its node once per end; it is one path.
            if (d == Dir::Undirected && m == n &&
                std::find(edges.begin(), edges.begin() + k, e) != edges.begin() + k)
                continue;
            if (!s.test.trivial() && !s.test.edge(store, e))
                continue;
            bool pushed = false;
            if (!bind(static_cast<int>(next) - 1, s.var, edge_item(e, d), pushed))
                continue;
            row.ext_.push_back(edge_item(e, d));
            row.ext_.push_back(node_item(m));
            const bool go_on = !passes(s.condition) || descend(next);
            row.ext_.resize(row.ext_.size() - 2);
            if (pushed)
                row.elements_.pop_back();
            if (!go_on)
                return false;
        }
        return true;
    }

    bool join(const Step& s, NodeId n, size_t next) {
        auto found = s.starts.find(n);
        if (found == s.starts.end())
            return true;
        for (uint32_t pos : found->second) {
            const BindingRow& r = s.right[pos];
            const size_t joined_before = row.joined_.size();
            const size_t values_before = row.values_.size();
            bool ok = true;
            for (const auto& entry : r.env.elements()) {
                if (const Found old = element(entry.name); old.bound()) {
                    if (!old.equals(entry.binding))
                        ok = false;
                } else {
                    row.joined_.emplace_back(&entry.name, &entry.binding);
                }
                if (!ok)
                    break;
            }
            for (size_t v = 0; ok && v < r.env.values().size(); ++v) {
                const auto& entry = r.env.values()[v];
                if (const Value* old = value(entry.name)) {
                    if (!old->eq(entry.value))
                        ok = false;
                } else {
                    row.values_.emplace_back(&entry.name, &entry.value);
                }
            }
            bool go_on = true;
            if (ok) {
                const BindingPath& path = r.paths.back();
                const size_t ext_before = row.ext_.size();
                for (size_t k = 1; k < path.size(); ++k)
                    row.ext_.push_back(item_of(path[k]));
                go_on = descend(next);
                row.ext_.resize(ext_before);
            }
            row.joined_.resize(joined_before);
            row.values_.resize(values_before);
            if (!go_on)
                return false;
        }
        return true;
    }

    bool run_rows(const BindingRows& rows) {
        for (const BindingRow& r : rows) {
            reset(&r);
            if (!descend(0))
                return false;
        }
        return true;
    }

    // The zero-length rows of a node scan as the start of the chain.
    bool run_nodes(const PathPattern::Node& start) {
        const Descriptor* desc = start.desc ? &*start.desc : nullptr;
        const ElementTest test(desc);
        const std::string* var = var_name(desc);
        plan_slots(var);
        for (NodeId n : node_candidates(store, desc)) {
            if (!test.node(store, n))
                continue;
            reset(nullptr);
            row.ext_.push_back(node_item(n));
            if (var != nullptr)
                row.elements_.emplace_back(var, node_item(n));
            if (!descend(0))
                return false;
        }
        return true;
    }

    // An any-direction step over rows: every outgoing expansion of every row, then every
    // incoming one, then every undirected one, each continued by steps[0..].
    bool run_any_direction(const Step& s, const BindingRows& rows) {
        for (Dir d : {Dir::Out, Dir::In, Dir::Undirected}) {
            for (const BindingRow& r : rows) {
                reset(&r);
                const NodeId* j = junction();
                if (j != nullptr && !expand(s, d, *j, 0))
                    return false;
            }
        }
        return true;
    }
};

BindingEnv ChainRow::build_env() const {
    BindingEnv env = src_ != nullptr ? src_->env : BindingEnv{};
    for (const auto& [name, b] : elements_)
        env.bind_element(*name, binding_of(b));
    for (const auto& [name, b] : joined_)
        env.bind_element(*name, *b);
    for (const auto& [name, v] : values_)
        env.bind_value(*name, *v);
    return env;
}

BindingRow ChainRow::build() const {
    BindingRow out;
    build_into(out);
    return out;
}

void ChainRow::build_into(BindingRow& out) const {
    BindingPath* last = nullptr;
    if (src_ != nullptr) {
        out.paths = src_->paths;
        if (!out.paths.empty())
            last = &out.paths.back();
        out.env = src_->env;
    } else {
        out.paths.resize(1);
        out.paths[0].clear();
        last = &out.paths[0];
        static const BindingEnv kEmpty;
        out.env = kEmpty;  // a copy keeps the storage, a fresh env would not
    }
    if (last != nullptr)
        for (Item it : ext_)
            last->push_back(binding_of(it));
    for (const auto& [name, b] : elements_)
        out.env.bind_element(*name, binding_of(b));
    for (const auto& [name, b] : joined_)
        out.env.bind_element(*name, *b);
    for (const auto& [name, v] : values_)
        out.env.bind_value(*name, *v);
}

namespace {

// A concatenation taken apart: where its rows start and the steps that continue them.
struct Chain {
    const PathPattern::Node* start_nodes = nullptr;  // a node scan starts the chain
    BindingRows start_rows;                          // otherwise these rows
    std::vector<Step> steps;
};

LtjRequest plain_request(uint64_t limit) {
    return LtjRequest{limit, false, LtjMode::Plain};
}

// Offers the concatenation to the join: none when it declines or may not take it.
std::optional<BindingRows> offer_to_join(EngineContext& ctx, const PathPattern& concat,
                                         uint64_t limit) {
    if (!pattern_has_any_direction_edge(concat))
        return ltj_run_pattern(ctx, concat, plain_request(limit));
    if (!anydir_ltj_disabled())
        return ltj_try_anydir(ctx, concat, limit);
    return std::nullopt;
}

// Walks the left spine: each nested concatenation is offered to the join in turn (the outermost
// with the limit, the inner ones without, since a left side is evaluated whole); the right parts
// below the first one it takes become steps, innermost first.
Chain build_chain(EngineContext& ctx, const PathPattern& concat, uint64_t limit) {
    Chain chain;
    std::vector<const PathPattern*> rights;
    const PathPattern* p = &concat;
    bool started = false;
    while (const auto* c = p->get_if<PathPattern::Concat>()) {
        if (auto rows = offer_to_join(ctx, *p, p == &concat ? limit : 0)) {
            chain.start_rows = std::move(*rows);
            started = true;
            break;
        }
        // A repetition starts from the end nodes of all the rows on its left (lap by lap, or as
        // the seeds of its search), so that part is evaluated whole and its rows start the chain.
        if (c->right->is<PathPattern::Repeat>()) {
            const BindingRows left = eval_pattern(ctx, *c->left, 0);
            chain.start_rows = join_repeat_step(ctx, left, *c->right, p == &concat ? limit : 0);
            started = true;
            break;
        }
        rights.push_back(c->right.get());
        p = c->left.get();
    }
    if (!started) {
        if (const auto* node = p->get_if<PathPattern::Node>())
            chain.start_nodes = node;
        else
            chain.start_rows = eval_pattern(ctx, *p, 0);
    }
    for (auto it = rights.rbegin(); it != rights.rend(); ++it)
        chain.steps.push_back(make_step(ctx, **it));
    return chain;
}

// Runs the chain: segments end at any-direction steps, whose direction-major order needs all
// rows of the segment before them.
bool run_chain(EngineContext& ctx, Chain& chain, const Expr* condition, const ChainVisitor& visit) {
    std::span<Step> steps(chain.steps);
    BindingRows rows;
    const Step* any = nullptr;  // the any-direction step that starts the current segment
    bool first = true;
    for (;;) {
        size_t k = 0;
        while (k < steps.size() && steps[k].kind != StepKind::AnyDirection)
            ++k;
        const bool last = k == steps.size();
        BindingRows collected;
        const ChainVisitor collect = [&](const ChainRow& r) {
            collected.push_back(r.build());
            return true;
        };
        ChainRunner runner(ctx, steps.subspan(0, k), last ? condition : nullptr,
                           last ? visit : collect);
        bool go_on;
        if (first && chain.start_nodes != nullptr)
            go_on = runner.run_nodes(*chain.start_nodes);
        else if (first)
            go_on = runner.run_rows(chain.start_rows);
        else
            go_on = runner.run_any_direction(*any, rows);
        if (last || !go_on)
            return go_on;
        rows = std::move(collected);
        any = &steps[k];
        steps = steps.subspan(k + 1);
        first = false;
    }
}

// Rows of one step over given left rows, for the standalone join steps.
BindingRows run_one_step(EngineContext& ctx, const BindingRows& left, Step step, uint64_t limit) {
    BindingRows out;
    const ChainVisitor collect = [&](const ChainRow& r) {
        out.push_back(r.build());
        return limit == 0 || out.size() < limit;
    };
    if (step.kind == StepKind::AnyDirection) {
        ChainRunner runner(ctx, {}, nullptr, collect);
        runner.run_any_direction(step, left);
        return out;
    }
    std::vector<Step> steps;
    steps.push_back(std::move(step));
    ChainRunner runner(ctx, steps, nullptr, collect);
    runner.run_rows(left);
    return out;
}

}  // namespace

bool stream_concat(EngineContext& ctx, const PathPattern& concat, const Expr* condition,
                   const ChainVisitor& visit) {
    Chain chain = build_chain(ctx, concat, 0);
    return run_chain(ctx, chain, condition, visit);
}

BindingRows eval_concat(EngineContext& ctx, const PathPattern& concat, uint64_t limit) {
    Chain chain = build_chain(ctx, concat, limit);
    if (chain.steps.empty() && chain.start_nodes == nullptr)
        return std::move(chain.start_rows);
    BindingRows out;
    run_chain(ctx, chain, nullptr, [&](const ChainRow& r) {
        out.push_back(r.build());
        return limit == 0 || out.size() < limit;
    });
    return out;
}

BindingRows match_end_node(EngineContext& ctx, const BindingRows& left, const Descriptor* desc,
                           uint64_t limit) {
    return run_one_step(ctx, left, element_step(StepKind::EndNode, Dir::Out, desc, nullptr), limit);
}

BindingRows expand_directed(EngineContext& ctx, const BindingRows& left, const Descriptor* desc,
                            bool outgoing, uint64_t limit) {
    return run_one_step(
        ctx, left, element_step(StepKind::Expand, outgoing ? Dir::Out : Dir::In, desc, nullptr),
        limit);
}

BindingRows expand_undirected(EngineContext& ctx, const BindingRows& left, const Descriptor* desc,
                              uint64_t limit) {
    return run_one_step(ctx, left, element_step(StepKind::Expand, Dir::Undirected, desc, nullptr),
                        limit);
}

std::optional<BindingRows> expand_filtered(EngineContext& ctx, const BindingRows& left,
                                           const PathPattern& sub, const Expr& condition,
                                           uint64_t limit) {
    auto step = edge_step(sub, &condition);
    if (!step)
        return std::nullopt;
    return run_one_step(ctx, left, std::move(*step), limit);
}

BindingRows hash_join_rows(const BindingRows& left, const BindingRows& right, uint64_t limit) {
    const IdMap<std::vector<uint32_t>> starts = start_index(right);
    BindingRows out;
    for (const BindingRow& l : left) {
        if (l.paths.empty())
            continue;
        const NodeId* n = last_node(l.paths.back());
        if (n == nullptr)
            continue;
        auto found = starts.find(*n);
        if (found == starts.end())
            continue;
        for (uint32_t pos : found->second) {
            const BindingRow& r = right[pos];
            if (!BindingEnv::compatible(l.env, r.env))
                continue;
            out.push_back(l.extend_last_path(r.paths.back(), BindingEnv::merged(l.env, r.env)));
            if (limit != 0 && out.size() >= limit)
                return out;
        }
    }
    return out;
}

namespace {

using KeyIndex =
    boost::unordered_flat_map<BindingKey, std::vector<uint32_t>, BindingKeyHash, BindingKeyEqual>;

// Pairs of rows joined on `key` (an element binding both must have), or every pair without a
// key; the first list outer, the second inner in its order.
BindingRows join_on(const BindingRows& first, const BindingRows& second, const std::string* key,
                    uint64_t limit) {
    BindingRows out;
    const auto full = [&] { return limit != 0 && out.size() >= limit; };
    if (key == nullptr) {
        for (const BindingRow& a : first) {
            for (const BindingRow& b : second) {
                out.push_back(BindingRow::join(a, b, BindingEnv::merged(a.env, b.env)));
                if (full())
                    return out;
            }
        }
        return out;
    }
    KeyIndex index;
    for (uint32_t i = 0; i < second.size(); ++i)
        if (const ElementBinding* k = second[i].env.element(*key))
            index[BindingKey{*k}].push_back(i);
    for (const BindingRow& a : first) {
        const ElementBinding* k = a.env.element(*key);
        if (k == nullptr)
            continue;
        auto found = index.find(BindingKey{*k});
        if (found == index.end())
            continue;
        for (uint32_t pos : found->second) {
            const BindingRow& b = second[pos];
            if (!BindingEnv::compatible(a.env, b.env))
                continue;
            out.push_back(BindingRow::join(a, b, BindingEnv::merged(a.env, b.env)));
            if (full())
                return out;
        }
    }
    return out;
}

// The first name (in name order) that both sets hold.
const std::string* first_shared(const NameSet& a, const NameSet& b) {
    const NameSet& small = a.size() <= b.size() ? a : b;
    const NameSet& large = a.size() <= b.size() ? b : a;
    for (const std::string& name : small)
        if (large.contains(name))
            return &name;
    return nullptr;
}

}  // namespace

BindingRows eval_join_ltj(EngineContext& ctx, const PathPattern& join, uint64_t limit) {
    const auto& j = std::get<PathPattern::Join>(join.v);
    const bool anydir = pattern_has_any_direction_edge(join);
    if (!anydir || !anydir_ltj_disabled()) {
        if (auto rows = ltj_run_pattern(ctx, join, LtjRequest{limit, anydir, LtjMode::Plain}))
            return std::move(*rows);
    }
    const BindingRows left = eval_pattern(ctx, *j.left, 0);
    const BindingRows right = eval_pattern(ctx, *j.right, 0);
    const NameSet left_vars = j.left->element_variables();
    const NameSet right_vars = j.right->element_variables();
    return join_on(left, right, first_shared(left_vars, right_vars), limit);
}

BindingRows join_rows(const BindingRows& first, const BindingRows& second, uint64_t limit) {
    const NameSet a = first.empty() ? NameSet{} : first.front().env.bound_names();
    const NameSet b = second.empty() ? NameSet{} : second.front().env.bound_names();
    return join_on(first, second, first_shared(a, b), limit);
}

}  // namespace mirelo
