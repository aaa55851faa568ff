#include "runtime/ltj/algorithm.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "runtime/budget.h"
#include "runtime/ltj/algorithm_ranked.h"
#include "runtime/scan.h"
#include "store/lazy.h"

namespace mirelo {

namespace {

// The value of the variable among the slots of levels 0 .. level and the pinned slots.
std::optional<uint32_t> slot_value(const LtjRun& run, std::span<const LtjSlot> slots, uint8_t var,
                                   size_t level) {
    const size_t levels = run.veo->len();
    for (size_t i = 0; i <= level && i < levels && i < slots.size(); ++i)
        if (slots[i].var == var)
            return slots[i].value;
    for (const auto& [v, node] : run.pinned)
        if (v == var)
            return node;
    return std::nullopt;
}

bool node_labels_satisfy(const LazyGraphStore& store, NodeId node, const LabelType& expr) {
    const LabelType labels = store.node_labels(node);
    const std::vector<std::string_view> names = labels.conjunct_label_refs();
    return labels_satisfy(names, expr);
}

bool edge_labels_satisfy(const LazyGraphStore& store, EdgeId edge, const LabelType& expr) {
    const LabelType labels = store.edge_labels(edge);
    const std::vector<std::string_view> names = labels.conjunct_label_refs();
    return labels_satisfy(names, expr);
}

// Binds the candidate, descends, recurses and undoes it; false stops the join.
bool descend(LtjRun& run, const LazyGraphStore& store, size_t level, std::vector<LtjSlot>& slots,
             std::vector<LtjTuple>& out, uint64_t limit, InLtjSearch* search, Budget& budget,
             std::span<const uint32_t> occ, std::span<const uint8_t> pos, uint32_t v) {
    for (size_t i = 0; i < occ.size(); ++i)
        run.down(occ[i], pos[i], v);
    run.veo->on_bind(run.counting());
    ++run.visits;
    const bool r = leapfrog_level(run, store, level + 1, slots, out, limit, search, budget);
    run.veo->on_unbind();
    for (size_t i = occ.size(); i-- > 0;)
        run.up(occ[i], pos[i]);
    return r;
}

// A level whose narrowest cursor holds at most this many values decodes it instead of seeking:
// the decode and a merge cost less than the seeks of a leapfrog over few values, and the bound
// keeps the work within a constant factor of the smallest range.
constexpr uint64_t kDecodeLimit = 256;
// How many candidates ahead a level fetches the memory its large cursors will read.
constexpr size_t kPrefetchAhead = 4;
// The largest member bitmap of a reused decoded list, in words (32 KB): building it costs about
// as much as a few merges of the longest decoded lists.
constexpr uint64_t kMemberBitsWords = 4096;

// The values of a level when its narrowest cursor is small: that cursor's values intersected
// with those of the other small cursors (decoded and merged). The large cursors are left in
// `large` (positions in occ) for the caller to test by seeks, value by value, right before it
// binds: the seek's position then serves the down. False when every cursor is large: the
// leapfrog runs then.
bool small_candidates(LtjRun& run, std::span<const uint32_t> occ, std::span<const uint8_t> pos,
                      std::vector<uint32_t>& values, std::vector<size_t>& large) {
    large.clear();
    size_t best = 0;
    uint64_t best_size = UINT64_MAX;
    for (size_t i = 0; i < occ.size(); ++i) {
        const uint64_t size = run.cursors[occ[i]].range_size(pos[i]);
        if (size > kDecodeLimit)
            large.push_back(i);
        if (size < best_size) {
            best = i;
            best_size = size;
        }
    }
    if (best_size > kDecodeLimit)
        return false;
    // The first merge reads the narrowest cursor's decoded values in place; they are copied
    // only when nothing is merged into them, or when a cursor of the same atom decodes another
    // column over them (a variable twice in one atom).
    const LtjRun::Decoded* first = &run.decode(occ[best], pos[best]);
    for (size_t i = 0; i < occ.size() && !(first ? first->values.empty() : values.empty()); ++i) {
        if (i == best || std::find(large.begin(), large.end(), i) != large.end())
            continue;
        if (first && occ[i] == occ[best]) {
            values.assign(first->values.begin(), first->values.end());
            first = nullptr;
        }
        const LtjRun::Decoded& other = run.decode(occ[i], pos[i]);
        // Both are ascending; the result keeps the order. Filters and the merge write behind
        // their reads, so the list read may be `values` itself.
        const auto filter = [&](const std::vector<uint32_t>& from, const LtjRun::Decoded& by) {
            values.resize(from.size());
            size_t kept = 0;
            for (uint32_t x : from) {
                values[kept] = x;
                kept += by.contains(x);
            }
            values.resize(kept);
        };
        if (other.has_bits) {
            filter(first ? first->values : values, other);
        } else if (first && first->has_bits) {
            filter(other.values, *first);
        } else {
            const std::vector<uint32_t>& from = first ? first->values : values;
            if (first)
                values.resize(std::min(from.size(), other.values.size()));
            // Branch-free merge: the two lists interleave at random, so a branch per step would
            // mostly be mispredicted.
            size_t kept = 0, a = 0, b = 0;
            const size_t na = from.size(), nb = other.values.size();
            while (a < na && b < nb) {
                const uint32_t x = from[a], y = other.values[b];
                values[kept] = x;
                kept += x == y;
                a += x <= y;
                b += y <= x;
            }
            values.resize(kept);
        }
        first = nullptr;
    }
    if (first)
        values.assign(first->values.begin(), first->values.end());
    return true;
}

// Every combination of the atoms' edge ids, the first list varying fastest; false once the
// limit is reached. A search attached gets its candidate offered once the combinations are out.
bool emit(LtjRun& run, const LazyGraphStore& store, std::span<const LtjSlot> slots,
          std::vector<LtjTuple>& out, uint64_t limit, InLtjSearch* search) {
    std::vector<std::vector<EdgeId>> lists;
    lists.reserve(run.cursors.size());
    for (size_t i = 0; i < run.cursors.size(); ++i) {
        std::vector<EdgeId> ids = run.cursors[i].edge_ids();
        retain_by_direction(store, ids, run.direction_modes[i]);
        const LtjEdgeLabelFilter& f = run.edge_filters[i];
        if (const auto* all = std::get_if<LtjEdgeLabelFilter::All>(&f.v)) {
            retain_by_label_expr(store, ids, all->label);
        } else if (const auto* expr = std::get_if<LtjEdgeLabelFilter::Expr>(&f.v)) {
            const auto slot = std::find_if(slots.begin(), slots.end(),
                                           [&](const LtjSlot& s) { return s.var == expr->var; });
            // Any label, and the atom's (source, target) pair carries this one label only: no
            // edge there has a smaller label, so every edge id stays without reading labels.
            const size_t at = static_cast<size_t>(slot - slots.begin());
            const bool any = expr->label.is<LabelType::Star>() || expr->label.is<LabelType::Top>();
            if (slot != slots.end() && !(any && at < run.sole.size() && run.sole[at]))
                std::erase_if(ids, [&](EdgeId e) {
                    return !edge_label_filter_matches(run, store, expr->label, e, slot->value);
                });
        }
        if (const auto& record = run.edge_records[i]) {
            const ElementTest test(&*record);
            std::erase_if(ids, [&](EdgeId e) { return !test.edge(store, e); });
        }
        if (ids.empty())
            return true;
        lists.push_back(std::move(ids));
    }
    uint64_t total = 1;
    for (const auto& l : lists)
        total *= l.size();
    for (uint64_t t = 0; t < total; ++t) {
        LtjTuple tuple;
        tuple.slots.assign(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(run.nslots));
        tuple.edge_ids.reserve(lists.size());
        uint64_t rest = t;
        for (const auto& l : lists) {
            tuple.edge_ids.push_back(l[rest % l.size()]);
            rest /= l.size();
        }
        if (search)
            tuple.score = search->cur_dist;
        out.push_back(std::move(tuple));
        if (limit != 0 && out.size() >= limit)
            return false;
    }
    if (search)
        search->topk.offer(search->cur_id, search->cur_dist);
    return true;
}

}  // namespace

void LtjRun::down(uint32_t cursor, uint8_t column, uint32_t value) {
    if (states.size() < cursors.size())
        states.resize(cursors.size());
    CursorState& s = states[cursor];
    if (size_t{s.depth} + 1 >= s.ids.size())
        throw InternalFault("a join cursor went down more than three times");
    cursors[cursor].down(column, value);
    s.ids[++s.depth] = ++next_state;
}

void LtjRun::up(uint32_t cursor, uint8_t column) {
    cursors[cursor].up(column);
    CursorState& s = states[cursor];
    if (s.depth > 0)
        --s.depth;
}

const LtjRun::Decoded& LtjRun::decode(uint32_t cursor, uint8_t column) {
    if (states.size() < cursors.size())
        states.resize(cursors.size());
    if (decoded.size() < cursors.size())
        decoded.resize(cursors.size());
    const CursorState& s = states[cursor];
    Decoded& d = decoded[cursor];
    const uint64_t state = s.ids[s.depth];
    if (d.state != state || d.column != column) {
        cursors[cursor].distinct_into(column, d.values);
        d.state = state;
        d.column = column;
        d.hits = 0;
        d.has_bits = false;
        return d;
    }
    // The second reuse shows a list that stays while another level walks its candidates: worth
    // its bits when they span at most kMemberBitsWords words.
    if (++d.hits == 2 && !d.values.empty() &&
        (d.values.back() - d.values.front()) / 64 < kMemberBitsWords) {
        d.bits.assign((d.values.back() - d.values.front()) / 64 + 1, 0);
        for (uint32_t v : d.values) {
            const uint32_t i = v - d.values.front();
            d.bits[i / 64] |= uint64_t{1} << (i % 64);
        }
        d.has_bits = true;
    }
    return d;
}

std::vector<LtjSlot> LtjRun::initial_slots() const {
    std::vector<LtjSlot> slots(nslots);
    const size_t levels = veo->len();
    for (size_t i = 0; i < pinned.size(); ++i)
        if (levels + i < nslots)
            slots[levels + i] = LtjSlot{pinned[i].first, pinned[i].second};
    return slots;
}

bool LtjRun::is_bound(uint8_t var, size_t level, std::span<const LtjSlot> slots) const {
    for (size_t i = 0; i <= level && i < slots.size(); ++i)
        if (slots[i].var == var)
            return true;
    for (const auto& p : pinned)
        if (p.first == var)
            return true;
    return false;
}

bool LtjRun::check_level_filters(const LazyGraphStore& store, size_t level,
                                 std::span<const LtjSlot> slots) const {
    if (veo->is_adaptive()) {
        const uint8_t d = slots[level].var;
        for (const LtjVarFilter& f : var_filters) {
            if (f.vars.empty()) {
                if (level != 0)
                    continue;
            } else {
                if (std::find(f.vars.begin(), f.vars.end(), d) == f.vars.end())
                    continue;
                bool all = true;
                for (uint8_t v : f.vars)
                    all = all && is_bound(v, level, slots);
                if (!all)
                    continue;
            }
            if (!node_filter_matches(*this, store, f.filter, slots, level))
                return false;
        }
        return true;
    }
    if (level >= level_filters.size())
        return true;
    for (const LtjNodeFilter& f : level_filters[level])
        if (!node_filter_matches(*this, store, f, slots, level))
            return false;
    return true;
}

std::vector<LtjTuple> leapfrog_collect(LtjRun& run, const LazyGraphStore& store, uint64_t limit,
                                       Budget& budget) {
    std::vector<LtjSlot> slots = run.initial_slots();
    std::vector<LtjTuple> out;
    leapfrog_level(run, store, 0, slots, out, limit, nullptr, budget);
    return out;
}

bool leapfrog_level(LtjRun& run, const LazyGraphStore& store, size_t level,
                    std::vector<LtjSlot>& slots, std::vector<LtjTuple>& out, uint64_t limit,
                    InLtjSearch* search, Budget& budget) {
    if (limit != 0 && out.size() >= limit)
        return false;
    if (budget.tick())
        return false;
    if (level >= run.veo->len())
        return emit(run, store, slots, out, limit, search);
    const uint8_t var = run.veo->choose(level);
    if (var >= run.occurrences.size())
        throw InternalFault(fmt::format("join variable {} has no occurrence list", var));
    const std::span<const uint32_t> occ = run.occurrences[var];
    const std::span<const uint8_t> pos = run.positions[var];
    if (run.scratch.size() <= level)
        run.scratch.resize(std::max(level, run.veo->len()) + 1);
    std::vector<uint32_t>& values = run.scratch[level].values;
    std::vector<size_t>& large = run.scratch[level].large;
    bool go_on = true;
    if (run.sole.size() <= level)
        run.sole.resize(level + 1, 0);
    run.sole[level] = 0;
    if (search && run.vector_var == var) {
        go_on = leapfrog_vector_level(run, store, level, slots, out, limit, *search, budget);
    } else if (occ.size() == 1 && run.cursors[occ[0]].has_two_bound()) {
        run.cursors[occ[0]].distinct_into(pos[0], values);
        run.sole[level] = values.size() == 1 && pos[0] == 1;
        for (uint32_t v : values) {
            slots[level] = LtjSlot{var, v};
            if (!run.check_level_filters(store, level, slots))
                continue;
            if (!descend(run, store, level, slots, out, limit, search, budget, occ, pos, v)) {
                go_on = false;
                break;
            }
        }
    } else if (small_candidates(run, occ, pos, values, large)) {
        uint32_t floor = 0;
        for (size_t i : large) {
            for (size_t j = 0; j < values.size() && j < 2 * kPrefetchAhead; ++j)
                run.cursors[occ[i]].prefetch(pos[i], values[j], false);
            for (size_t j = 0; j < values.size() && j < kPrefetchAhead; ++j)
                run.cursors[occ[i]].prefetch(pos[i], values[j], true);
        }
        for (size_t j = 0; j < values.size(); ++j) {
            const uint32_t v = values[j];
            // The large cursors are about to be seeked and bound on candidates further on: have
            // their memory on the way, first where the children are recorded, then the children.
            for (size_t i : large) {
                if (j + 2 * kPrefetchAhead < values.size())
                    run.cursors[occ[i]].prefetch(pos[i], values[j + 2 * kPrefetchAhead], false);
                if (j + kPrefetchAhead < values.size())
                    run.cursors[occ[i]].prefetch(pos[i], values[j + kPrefetchAhead], true);
            }
            if (v < floor)
                continue;
            bool all = true;
            for (size_t i : large) {
                const std::optional<uint32_t> t = run.cursors[occ[i]].seek(pos[i], v);
                if (!t) {
                    all = false;
                    floor = UINT32_MAX;
                    break;
                }
                if (*t != v) {
                    all = false;
                    floor = *t;
                    break;
                }
            }
            if (floor == UINT32_MAX && !all)
                break;
            if (!all)
                continue;
            slots[level] = LtjSlot{var, v};
            if (!run.check_level_filters(store, level, slots))
                continue;
            if (!descend(run, store, level, slots, out, limit, search, budget, occ, pos, v)) {
                go_on = false;
                break;
            }
        }
    } else {
        std::optional<uint32_t> v = leapfrog_seek(run, var, false, 0);
        while (v) {
            slots[level] = LtjSlot{var, *v};
            if (run.check_level_filters(store, level, slots) &&
                !descend(run, store, level, slots, out, limit, search, budget, occ, pos, *v)) {
                go_on = false;
                break;
            }
            if (*v == UINT32_MAX)
                break;
            v = leapfrog_seek(run, var, true, *v + 1);
        }
    }
    run.veo->retract();
    return go_on;
}

std::optional<uint32_t> leapfrog_seek(const LtjRun& run, uint8_t var, bool resume, uint32_t from) {
    const uint32_t start = resume ? from : 0;
    const auto& occ = run.occurrences[var];
    const auto& pos = run.positions[var];
    if (occ.empty())
        return std::nullopt;
    std::optional<uint32_t> v = run.cursors[occ[0]].seek(pos[0], start);
    if (occ.size() == 1 || !v)
        return v;
    size_t agree = 1;
    size_t i = 1;
    for (;;) {
        const std::optional<uint32_t> t = run.cursors[occ[i]].seek(pos[i], *v);
        if (!t)
            return std::nullopt;
        agree = *t == *v ? agree + 1 : 1;
        if (agree >= occ.size())
            return t;
        i = (i + 1) % occ.size();
        v = t;
    }
}

std::vector<uint32_t> collect_level_values(const LtjRun& run, uint8_t var) {
    const auto& occ = run.occurrences[var];
    if (occ.size() == 1 && run.cursors[occ[0]].has_two_bound())
        return run.cursors[occ[0]].distinct(run.positions[var][0]);
    std::vector<uint32_t> out;
    std::optional<uint32_t> v = leapfrog_seek(run, var, false, 0);
    while (v) {
        out.push_back(*v);
        if (*v == UINT32_MAX)
            break;
        v = leapfrog_seek(run, var, true, *v + 1);
    }
    return out;
}

bool node_filter_matches(const LtjRun& run, const LazyGraphStore& store,
                         const LtjNodeFilter& filter, std::span<const LtjSlot> slots,
                         size_t level) {
    const std::optional<uint32_t> node = slot_value(run, slots, filter.var(), level);
    if (!node)
        return true;
    return std::visit(
        [&](const auto& f) -> bool {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, LtjNodeFilter::Label>) {
                return node_labels_satisfy(store, *node, LabelType::label(f.label));
            } else if constexpr (std::is_same_v<T, LtjNodeFilter::LabelExpr>) {
                return node_labels_satisfy(store, *node, f.label);
            } else if constexpr (std::is_same_v<T, LtjNodeFilter::Property>) {
                const PropertyMap props = store.node_properties(*node);
                const auto it = props.find(f.name);
                return it != props.end() && compare_values(it->second, f.op, f.value);
            } else if constexpr (std::is_same_v<T, LtjNodeFilter::IdSet>) {
                return f.ids && std::binary_search(f.ids->begin(), f.ids->end(), *node);
            } else {
                return ElementTest(&f.record).node(store, *node);
            }
        },
        filter.v);
}

bool edge_label_filter_matches(const LtjRun& run, const LazyGraphStore& store,
                               const LabelType& expr, EdgeId edge, uint32_t label_id) {
    const LabelType labels = store.edge_labels(edge);
    const std::vector<std::string_view> names = labels.conjunct_label_refs();
    if (!labels_satisfy(names, expr))
        return false;
    const auto id_of = [&](std::string_view name) -> std::optional<uint32_t> {
        if (run.labels == nullptr)
            return std::nullopt;
        const auto it = run.labels->find(name);
        return it == run.labels->end() ? std::nullopt : std::optional<uint32_t>(it->second);
    };
    if (names.empty()) {
        const auto empty = id_of("");
        return !empty || *empty == label_id;
    }
    std::optional<uint32_t> smallest;
    for (std::string_view name : names)
        if (const auto id = id_of(name))
            smallest = smallest ? std::min(*smallest, *id) : *id;
    return !smallest || *smallest == label_id;
}

void retain_by_direction(const LazyGraphStore& store, std::vector<EdgeId>& ids,
                         LtjDirectionMode mode) {
    if (mode == LtjDirectionMode::All)
        return;
    const bool directed = mode == LtjDirectionMode::DirectedOnly;
    std::erase_if(ids, [&](EdgeId e) { return store.edge_is_directed(e) != directed; });
}

void retain_by_label_expr(const LazyGraphStore& store, std::vector<EdgeId>& ids,
                          const LabelType& expr) {
    std::erase_if(ids, [&](EdgeId e) { return !edge_labels_satisfy(store, e, expr); });
}

}  // namespace mirelo
