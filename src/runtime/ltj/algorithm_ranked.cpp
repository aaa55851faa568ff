/*
 * Runs the join with a vector search attached, binding one variable's values in the order a
 * distance ranking yields them. Without memo mode, leapfrog_run descends the levels and
 * leapfrog_vector_level ranks its candidates in place, recursing below each. In memo mode that
 * level only records, per candidate, the slots bound above it; leapfrog_run_ranked then walks the
 * ranking and replays those prefixes before descending. Both routes share one InLtjSearch, whose
 * current id and distance must be set before each descent and whose best k supplies the cut-off.
 */
#include "runtime/ltj/algorithm_ranked.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/budget.h"
#include "store/vector_store.h"
#include "vector/store.h"

namespace mirelo {

namespace {

// Binds `value` to `var` in every cursor it occurs in, appending each (cursor, column) to
// `downs` so the caller can take them back in reverse order.
void bind_cursors(LtjRun& run, uint8_t var, uint32_t value,
                  std::vector<std::pair<uint32_t, uint8_t>>& downs) {
    const auto& occ = run.occurrences[var];
    const auto& pos = run.positions[var];
    for (size_t i = 0; i < occ.size(); ++i) {
        run.down(occ[i], pos[i], value);
        downs.emplace_back(occ[i], pos[i]);
    }
}

// A replay collects the moves of several variables in one list, so a cursor can be in it more than
// once; its last column has to come up first. Clearing keeps the capacity for the next candidate.
void unbind_cursors(LtjRun& run, std::vector<std::pair<uint32_t, uint8_t>>& downs) {
    for (size_t i = downs.size(); i-- > 0;)
        run.up(downs[i].first, downs[i].second);
    downs.clear();
}

// True once the candidate lies beyond the k-th best by more than the tolerance.
bool beyond_limit(const InLtjSearch& search, float distance) {
    const float w = search.limit_distance();
    // The infinite limits never cut, neither the positive one while fewer than k are held nor the
    // negative one for k = 0. With tau 0.1 and a k-th best of 2.0 the bound is about 2.2: 2.1 is
    // still tried, 2.3 is not.
    return std::isfinite(w) && (search.tau + 1.0f) * w < distance;
}

// Candidate i of the ranking: the scored list when local, else the buffered stream.
std::optional<Neighbour> candidate_at(InLtjSearch& search, const std::vector<Neighbour>& ranked,
                                      size_t i) {
    if (!search.local)
        return search.stream.get(i);
    return i < ranked.size() ? std::optional<Neighbour>(ranked[i]) : std::nullopt;
}

}  // namespace

BufferedNeighbours::BufferedNeighbours(std::unique_ptr<NeighbourStream> source)
    : source_(std::move(source)) {}

std::optional<Neighbour> BufferedNeighbours::get(size_t p) {
    // Pulls from the source only up to position p, so a later walk that starts again at 0 rereads
    // the buffer. Once the source has ended it is not asked again.
    while (p >= buffer_.size() && !exhausted) {
        const std::optional<Neighbour> n = source_->next_neighbour();
        if (!n) {
            exhausted = true;
            break;
        }
        // Counts drops against the previous arrival and leaves the order as it came: 1.0, 3.0, 2.0
        // adds one.
        if (!buffer_.empty() && n->distance < buffer_.back().distance)
            ++out_of_order;
        buffer_.push_back(*n);
        ++pulled;
    }
    if (p >= buffer_.size())
        return std::nullopt;
    ++served;
    return buffer_[p];
}

std::span<const LtjSlot> MemoEntry::prefix(size_t t) const {
    // The prefixes lie end to end and ends[t] is one past the last slot of prefix t. Two prefixes
    // of two slots give ends 2 and 4, so prefix 1 starts at 2 with length 2.
    const size_t start = t == 0 ? 0 : ends[t - 1];
    return std::span<const LtjSlot>(prefixes).subspan(start, ends[t] - start);
}

InLtjSearch::InLtjSearch(BufferedNeighbours stream_, TopK topk_, float tau_, bool local_,
                         const VectorStore& store_, std::span<const float> query_, bool memo_mode_)
    : stream(std::move(stream_)),
      topk(std::move(topk_)),
      store(&store_),
      query(query_),
      tau(tau_),
      local(local_),
      memo_mode(memo_mode_) {}

uint64_t InLtjSearch::nn_expanded() const {
    return expanded_done + stream.source().expanded();
}

bool InLtjSearch::switch_anchor(NodeId anchor) {
    // The same anchor again keeps its query, stream and best k. An empty query is the remembered
    // answer that this anchor has no vector.
    if (current_anchor == static_cast<int64_t>(anchor))
        return !anchor_query.empty();
    current_anchor = anchor;
    const std::optional<std::span<const float>> row = store->vector_of(anchor);
    if (!row) {
        anchor_query.clear();
        return false;
    }
    anchor_query.assign(row->begin(), row->end());
    // Distances to different query vectors do not compare, so the best k starts afresh for the new
    // anchor.
    topk.clear();
    if (local)
        return true;
    // The counts have to be added to the totals before the assignment below replaces the stream
    // that holds them.
    expanded_done += stream.source().expanded();
    served_done += stream.served;
    pulled_done += stream.pulled;
    stream = BufferedNeighbours(nearest_stream_owned(*store, anchor_query, use_hnsw));
    return true;
}

size_t InLtjSearch::anchor_group(NodeId anchor) {
    // Groups are numbered in the order their anchors are first seen. Callers get an index because
    // a growing vector may move the groups.
    const auto [it, fresh] = anchor_index.try_emplace(anchor, anchor_groups.size());
    if (fresh)
        anchor_groups.push_back(AnchorGroup{anchor, {}});
    return it->second;
}

float InLtjSearch::limit_distance() const {
    if (topk.k() == 0)
        return -std::numeric_limits<float>::infinity();
    if (topk.len() < topk.k())
        return std::numeric_limits<float>::infinity();
    return *topk.top_distance();
}

// False comes back only when the budget runs out or a deeper level stops the join. Running out of
// candidates or passing the cut-off ends just this level, so the levels above go on to their next
// binding.
bool leapfrog_vector_level(LtjRun& run, const LazyGraphStore& store, size_t level,
                           std::vector<LtjSlot>& slots, std::vector<LtjTuple>& out, uint64_t limit,
                           InLtjSearch& search, Budget& budget) {
    const uint8_t var = *run.vector_var;
    ++search.ltj_visits;
    LtjMemo* memo = search.memo_mode ? &search.memo : nullptr;
    if (search.anchored) {
        std::optional<NodeId> anchor;
        // Only slots above this level are searched, since the ones from here on may still hold
        // values of an earlier branch.
        for (size_t i = 0; i < level && i < slots.size(); ++i)
            if (slots[i].var == search.anchor_var) {
                anchor = slots[i].value;
                break;
            }
        if (!anchor)
            return true;
        // Recording needs no distances, so the switch to the anchor's vector waits until
        // leapfrog_run takes up its group.
        if (search.memo_mode)
            memo = &search.anchor_groups[search.anchor_group(*anchor)].memo;
        else if (!search.switch_anchor(*anchor))
            return true;
    }
    const std::vector<uint32_t> values = collect_level_values(run, var);
    search.candidates += values.size();

    if (memo) {
        for (uint32_t x : values) {
            slots[level] = LtjSlot{var, x};
            if (!run.check_level_filters(store, level, slots))
                continue;
            MemoEntry& entry = (*memo)[x];
            // The candidate is the key and is left out of the prefix. A value reached under two
            // outer bindings becomes one entry with two prefixes, which the ranked walk takes up
            // once.
            entry.prefixes.insert(entry.prefixes.end(), slots.begin(),
                                  slots.begin() + static_cast<std::ptrdiff_t>(level));
            entry.ends.push_back(entry.prefixes.size());
            ++entry.count;
        }
        return true;
    }

    std::vector<Neighbour> ranked;
    if (search.local)
        ranked =
            score_ids(*search.store, search.anchored ? search.anchor_query : search.query, values);
    // The stream walks every candidate of the attribute: once each value of the level has been
    // taken, nothing further can be bound, so the walk ends there (values are distinct).
    size_t remaining = values.size();
    std::vector<std::pair<uint32_t, uint8_t>> downs;
    for (size_t i = 0; remaining > 0; ++i) {
        if (budget.tick())
            return false;
        const std::optional<Neighbour> n = candidate_at(search, ranked, i);
        if (!n)
            return true;
        ++search.nn_pops;
        // Ending the level here, not just skipping the candidate, relies on later ones being no
        // nearer.
        if (beyond_limit(search, n->distance))
            return true;
        if (!search.local && !std::binary_search(values.begin(), values.end(), n->node))
            continue;
        // Counted before the filters, because a rejected value is used up as well.
        --remaining;
        slots[level] = LtjSlot{var, n->node};
        if (!run.check_level_filters(store, level, slots))
            continue;
        search.cur_id = n->node;
        search.cur_dist = n->distance;
        bind_cursors(run, var, n->node, downs);
        // The order is told after the cursors have moved, as its counts are read from them.
        run.veo->on_bind(run.counting());
        ++run.visits;
        const bool r = leapfrog_level(run, store, level + 1, slots, out, limit, &search, budget);
        run.veo->on_unbind();
        unbind_cursors(run, downs);
        if (!r)
            return false;
    }
    return true;
}

std::vector<LtjTuple> leapfrog_run(LtjRun& run, const LazyGraphStore& store, InLtjSearch& search,
                                   Budget& budget) {
    std::vector<LtjSlot> slots = run.initial_slots();
    std::vector<LtjTuple> out;
    if (!search.memo_mode) {
        leapfrog_level(run, store, 0, slots, out, 0, &search, budget);
        return out;
    }
    if (!run.vector_var)
        return out;
    const uint8_t var = *run.vector_var;
    // The recording pass binds nothing below the vector level, so it emits nothing.
    leapfrog_level(run, store, 0, slots, out, 0, &search, budget);
    out.clear();
    if (!search.anchored) {
        leapfrog_run_ranked(run, store, var, slots, out, search, budget);
        return out;
    }
    const size_t groups = search.anchor_groups.size();
    for (size_t i = 0; i < groups; ++i) {
        if (budget.tick())
            break;
        // leapfrog_run_ranked reads search.memo, so each group's record is moved there in turn. An
        // anchor without a vector yields no rows and its record is dropped.
        search.memo = std::move(search.anchor_groups[i].memo);
        search.anchor_groups[i].memo = LtjMemo{};
        if (search.switch_anchor(search.anchor_groups[i].anchor))
            leapfrog_run_ranked(run, store, var, slots, out, search, budget);
        else
            search.memo.clear();
    }
    return out;
}

// Prefixes are replayed from level 0, so no cursor may be down and no variable bound on entry.
void leapfrog_run_ranked(LtjRun& run, const LazyGraphStore& store, uint8_t var,
                         std::vector<LtjSlot>& slots, std::vector<LtjTuple>& out,
                         InLtjSearch& search, Budget& budget) {
    if (search.memo.empty())
        return;
    std::vector<Neighbour> ranked;
    if (search.local) {
        std::vector<NodeId> keys;
        keys.reserve(search.memo.size());
        for (const auto& entry : search.memo)
            keys.push_back(entry.first);
        ranked =
            score_ids(*search.store, search.anchored ? search.anchor_query : search.query, keys);
    }
    std::vector<std::pair<uint32_t, uint8_t>> downs;
    for (size_t p = 0;; ++p) {
        if (budget.tick())
            break;
        const std::optional<Neighbour> n = candidate_at(search, ranked, p);
        if (!n)
            break;
        ++search.nn_pops;
        if (beyond_limit(search, n->distance))
            break;
        const auto it = search.memo.find(n->node);
        if (it == search.memo.end())
            continue;
        // Taking the entry out first means a node the ranking repeats is not replayed, and an
        // empty memo shows that every recorded value is done.
        const MemoEntry entry = std::move(it->second);
        search.memo.erase(it);
        search.cur_id = n->node;
        search.cur_dist = n->distance;
        for (size_t t = 0; t < entry.count; ++t) {
            const std::span<const LtjSlot> prefix = entry.prefix(t);
            const size_t len = prefix.size();
            // The levels replayed here are not enumerated, so none may keep the note that its
            // label was the only one of its pair from the recording pass.
            if (run.sole.size() <= len)
                run.sole.resize(len + 1, 0);
            for (size_t j = 0; j <= len; ++j)
                run.sole[j] = 0;
            // Each forced variable needs its own retract below. A prefix of two slots puts the
            // candidate in slots[2], descends at level 3 and takes back three.
            for (size_t j = 0; j < len; ++j) {
                slots[j] = prefix[j];
                run.veo->force(prefix[j].var);
                bind_cursors(run, prefix[j].var, prefix[j].value, downs);
            }
            slots[len] = LtjSlot{var, n->node};
            run.veo->force(var);
            bind_cursors(run, var, n->node, downs);
            ++search.resumes;
            leapfrog_level(run, store, len + 1, slots, out, 0, &search, budget);
            unbind_cursors(run, downs);
            for (size_t j = 0; j <= len; ++j)
                run.veo->retract();
        }
        // With zero tolerance a full best k ends the walk even before a tie, which beyond_limit
        // would let through. The test follows the replay of all the candidate's prefixes.
        if (search.cuts) {
            if (search.tau == 0.0f && search.topk.k() > 0 && search.topk.len() >= search.topk.k())
                break;
            if (search.memo.empty())
                break;
        }
    }
    search.memo.clear();
}

}  // namespace mirelo
