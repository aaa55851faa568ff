/*
 * Computes the order in which a leapfrog join binds its variables, either as a list worked out
 * once or as state that grows level by level. The list functions sort records by estimate or move
 * a variable to a wanted level. The adaptive order splits the variables into groups, picked from a
 * frontier mainly by lowest estimate, and a tail whose sequence is fixed at creation. Its decided
 * variables, chosen groups and saved estimates are stacks, which stay in step only if a value is
 * unbound before its level is retracted.
 */
#include "runtime/ltj/veo.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/result.h"

namespace mirelo {

uint8_t SimpleVeo::var_at(size_t level) const {
    if (level >= order_.size())
        throw InternalFault(
            fmt::format("variable order level {} past its {} levels", level, order_.size()));
    return order_[level];
}

uint64_t min_candidate_count(const VeoCounting& counting, uint8_t var) {
    if (var >= counting.occurrences.size())
        return kUnknownCount;
    const auto& occ = counting.occurrences[var];
    // Parallel to `occ`: entry i is the variable's column in the cursor that `occ[i]` names.
    // Counts of 40, 7 and 12 give 7.
    const auto& pos = counting.positions[var];
    uint64_t best = kUnknownCount;
    for (size_t i = 0; i < occ.size(); ++i)
        best = std::min(best, counting.cursors[occ[i]].count(pos[i]));
    return best;
}

std::vector<uint8_t> static_veo_order(std::span<const VeoRecord> records) {
    std::vector<VeoRecord> sorted(records.begin(), records.end());
    // Example: variable 0 lonely with estimate 5, variable 1 not lonely with 9, variable 2 lonely
    // with 1. Only variable 0 is deferred, so the order is 2, 1, 0.
    std::stable_sort(sorted.begin(), sorted.end(), [](const VeoRecord& a, const VeoRecord& b) {
        if (a.deferred() != b.deferred())
            return !a.deferred();
        return a.estimate < b.estimate;
    });
    std::vector<uint8_t> out;
    out.reserve(sorted.size());
    for (const VeoRecord& r : sorted)
        out.push_back(r.var);
    return out;
}

std::optional<std::vector<uint8_t>> reorder_veo(std::span<const uint8_t> base, uint8_t var,
                                                size_t level) {
    const auto it = std::find(base.begin(), base.end(), var);
    if (base.empty() || it == base.end())
        return std::nullopt;
    std::vector<uint8_t> out(base.begin(), base.end());
    out.erase(out.begin() + (it - base.begin()));
    // The empty base has already returned, so the subtraction cannot wrap. Moving 3 to level 1 in
    // [3, 1, 2] leaves [1, 2] and then gives [1, 3, 2].
    const size_t at = std::min(level, base.size() - 1);
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), var);
    return out;
}

std::optional<std::vector<uint8_t>> reorder_veo_around(std::span<const uint8_t> base, uint8_t key,
                                                       size_t level, uint8_t anchor) {
    const auto has = [&](uint8_t v) {
        return std::find(base.begin(), base.end(), v) != base.end();
    };
    if (!has(anchor) || !has(key) || base.size() == 1 || key == anchor)
        return std::nullopt;
    std::vector<uint8_t> out;
    for (uint8_t v : base)
        if (v != key)
            out.push_back(v);
    // Measured after the key is removed, since a key standing ahead of the anchor would shift it
    // by one.
    const size_t anchor_at =
        static_cast<size_t>(std::find(out.begin(), out.end(), anchor) - out.begin());
    // With base [0, 1, 2, 3], key 3, anchor 0 and level 1, the anchor already stands earlier,
    // giving [0, 3, 1, 2].
    if (anchor_at < level) {
        const size_t at = std::min(level, out.size());
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), key);
        return out;
    }
    // With the same base, key 0, anchor 3 and level 1, [1, 2, 3] loses its anchor and becomes [1,
    // 3, 0, 2]; the key lands one past the level.
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(anchor_at));
    const size_t at = std::min(level, out.size());
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), anchor);
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at + 1), key);
    return out;
}

AdaptiveVeo AdaptiveVeo::create(std::span<const VeoRecord> records,
                                std::span<const std::vector<uint8_t>> neighbours, size_t var_count,
                                bool pinned, uint8_t key, uint8_t anchor,
                                const VeoCounting& counting) {
    AdaptiveVeo veo;
    veo.slots_.assign(var_count, kNoGroup);
    struct TailEntry {
        uint64_t estimate;
        uint8_t var;
        uint64_t initial;
    };
    std::vector<TailEntry> tail;
    for (const VeoRecord& r : records) {
        // The cursors' current count can only tighten the record's estimate; the original is kept
        // apart to break ties.
        const uint64_t working = std::min(min_candidate_count(counting, r.var), r.estimate);
        // A deferred key gets no group, so pinning has no effect on it.
        if (r.deferred()) {
            tail.push_back({working, r.var, r.estimate});
            continue;
        }
        Group g;
        g.estimate = working;
        g.initial_estimate = r.estimate;
        g.pinned = pinned && r.var == key;
        g.anchor = anchor;
        g.var = r.var;
        if (r.var < veo.slots_.size())
            veo.slots_[r.var] = static_cast<uint32_t>(veo.groups_.size());
        veo.groups_.push_back(std::move(g));
    }
    // A second pass, because dropping neighbours without a group needs every slot filled first.
    for (Group& g : veo.groups_) {
        if (g.var >= neighbours.size())
            continue;
        for (uint8_t n : neighbours[g.var])
            if (n < var_count && n != g.var && veo.slots_[n] != kNoGroup)
                g.neighbours.push_back(n);
        std::sort(g.neighbours.begin(), g.neighbours.end());
        // Without duplicates, on_bind saves a group's estimate at most once per version, so
        // restoring does not depend on order.
        g.neighbours.erase(std::unique(g.neighbours.begin(), g.neighbours.end()),
                           g.neighbours.end());
    }
    std::stable_sort(tail.begin(), tail.end(), [](const TailEntry& a, const TailEntry& b) {
        if (a.estimate != b.estimate)
            return a.estimate < b.estimate;
        return a.initial < b.initial;
    });
    for (const TailEntry& t : tail)
        veo.tail_.push_back(t.var);
    for (uint32_t i = 0; i < veo.groups_.size(); ++i)
        veo.frontier_.push_back(i);
    return veo;
}

// An undecided level answers 0, which is also a valid variable number, so the result means
// something only below the decided depth.
uint8_t AdaptiveVeo::var_at(size_t level) const {
    return level < decided_.size() ? decided_[level] : 0;
}

// Returns a position in the frontier, not a group index. Equal estimates fall back to the initial
// ones, then to the earlier position.
uint32_t AdaptiveVeo::pick_from_frontier() const {
    std::optional<size_t> best;
    for (size_t i = 0; i < frontier_.size(); ++i) {
        const Group& g = groups_[frontier_[i]];
        if (g.pinned) {
            const uint32_t a = group_of(g.anchor);
            // A pinned group is passed over while its anchor's group is unchosen; an anchor
            // without a group does not hold it back. If nothing else is eligible, position 0 is
            // returned.
            if (a != kNoGroup && !groups_[a].chosen) {
                if (i + 1 == frontier_.size())
                    return best ? *best : 0;
                continue;
            }
        }
        if (!best) {
            best = i;
            continue;
        }
        const Group& b = groups_[frontier_[*best]];
        if (g.estimate < b.estimate ||
            (g.estimate == b.estimate && g.initial_estimate < b.initial_estimate))
            best = i;
    }
    return best ? static_cast<uint32_t>(*best) : 0;
}

// The level argument is ignored: the depth comes from the decided variables, so each call advances
// by one.
uint8_t AdaptiveVeo::choose(size_t) {
    uint8_t var;
    if (decided_.size() < groups_.size()) {
        if (frontier_.empty())
            throw InternalFault("adaptive variable order: a group level without a frontier");
        const uint32_t at = pick_from_frontier();
        const uint32_t g = frontier_[at];
        frontier_.erase(frontier_.begin() + at);
        groups_[g].chosen = true;
        history_.push_back(g);
        var = groups_[g].var;
    } else {
        // The tail starts once every group level is decided: with 3 groups and 4 variables
        // decided, the next is tail entry 1.
        const size_t t = decided_.size() - groups_.size();
        if (t >= tail_.size())
            throw InternalFault("adaptive variable order: a level past the order");
        var = tail_[t];
    }
    decided_.push_back(var);
    return var;
}

void AdaptiveVeo::on_bind(const VeoCounting& counting) {
    // The current level is already counted here, so with 3 groups a size of 3 is still the last
    // group level and 4 is the first tail level. Tail levels save no version.
    if (decided_.size() > groups_.size())
        return;
    if (history_.empty())
        throw InternalFault("a non-lonely level is bound");
    const Group& bound = groups_[history_.back()];
    std::vector<std::pair<uint32_t, uint64_t>> saved;
    // With one group left in the frontier no estimate can change the next choice.
    if (frontier_.size() <= 1) {
        // Even an empty version is pushed, because on_unbind pops one for every bind at a group
        // level.
        versions_.push_back(std::move(saved));
        return;
    }
    for (uint8_t n : bound.neighbours) {
        const uint32_t gi = group_of(n);
        Group& g = groups_[gi];
        if (g.chosen)
            continue;
        const uint64_t m = min_candidate_count(counting, n);
        // Estimates only go down while values are bound, and the old one is saved first so that
        // on_unbind can put it back.
        if (m < g.estimate) {
            saved.emplace_back(gi, g.estimate);
            g.estimate = m;
        }
    }
    versions_.push_back(std::move(saved));
}

void AdaptiveVeo::on_unbind() {
    // The same depth test as in on_bind, so it must run before retract: retracting the first tail
    // level beforehand would make this pop a version belonging to the last group.
    if (decided_.size() > groups_.size())
        return;
    if (versions_.empty())
        throw InternalFault("one version per down");
    for (const auto& [g, estimate] : versions_.back())
        groups_[g].estimate = estimate;
    versions_.pop_back();
}

void AdaptiveVeo::retract() {
    if (decided_.empty())
        throw InternalFault("adaptive variable order: retract without a decided level");
    decided_.pop_back();
    // Tested after the pop: a smaller size means the level removed was a group level, while a tail
    // level has no group to give back.
    if (decided_.size() < groups_.size()) {
        if (history_.empty())
            throw InternalFault("a non-lonely level is bound");
        const uint32_t g = history_.back();
        history_.pop_back();
        groups_[g].chosen = false;
        // The group rejoins at the back, so the frontier regains its members but not necessarily
        // their order, which can matter for full ties.
        frontier_.push_back(g);
    }
}

void AdaptiveVeo::force(uint8_t var) {
    decided_.push_back(var);
    const uint32_t g = group_of(var);
    if (g == kNoGroup)
        return;
    // A group still in the frontier is taken out and recorded just as choose does, so on_bind and
    // retract treat both alike.
    const auto it = std::find(frontier_.begin(), frontier_.end(), g);
    if (it == frontier_.end())
        return;
    frontier_.erase(it);
    groups_[g].chosen = true;
    history_.push_back(g);
}

}  // namespace mirelo
