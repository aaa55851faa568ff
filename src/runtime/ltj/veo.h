// The variable elimination order of one leapfrog join: which variable is bound at each level.
// The simple and reordered orders are fixed before the join starts; the adaptive order decides
// level by level from the cursors' counts and re-estimates the unchosen neighbours of each bound
// variable, restoring them from a stack on the way back. The join calls choose (or force) once
// per level, on_bind / on_unbind around each value and retract once the level is exhausted, so
// the adaptive state follows its recursion exactly. Variables are u8 numbers dense from 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/ltj/iterator.h"

namespace mirelo {

// The per-variable input of an order: the expected number of candidates (kUnknownCount when
// not known) and whether the variable occurs in at most one atom.
struct VeoRecord {
    uint64_t estimate = kUnknownCount;
    uint8_t var = 0;
    bool lonely = false;

    // A lonely variable is bound last unless it is pinned-like (an estimate of exactly 1).
    bool deferred() const { return lonely && estimate != 1; }
};

// What the adaptive order counts with: the join's cursors (one per atom) and, per variable, the
// atoms it occurs in and its column in each of them.
struct VeoCounting {
    std::span<const TripleCursor> cursors;
    std::span<const std::vector<uint32_t>> occurrences;
    std::span<const std::vector<uint8_t>> positions;
};

class Veo {
  public:
    virtual ~Veo() = default;
    virtual uint8_t var_at(size_t level) const = 0;
    virtual size_t len() const = 0;
    // The variable of the next level; records the decision.
    virtual uint8_t choose(size_t level) = 0;
    // After the chosen variable got a value (the cursors already went down).
    virtual void on_bind(const VeoCounting& counting) = 0;
    // Before that value is taken back.
    virtual void on_unbind() = 0;
    // Undoes the last choose or force.
    virtual void retract() = 0;
    // Places the variable at the next level.
    virtual void force(uint8_t var) = 0;
    virtual bool is_adaptive() const = 0;
};

class SimpleVeo : public Veo {
  public:
    explicit SimpleVeo(std::vector<uint8_t> order) : order_(std::move(order)) {}
    // requires: level < len() (an internal fault otherwise)
    uint8_t var_at(size_t level) const override;
    size_t len() const override { return order_.size(); }
    uint8_t choose(size_t level) override { return var_at(level); }
    void on_bind(const VeoCounting&) override {}
    void on_unbind() override {}
    void retract() override {}
    void force(uint8_t) override {}
    bool is_adaptive() const override { return false; }
    const std::vector<uint8_t>& order() const { return order_; }

  private:
    std::vector<uint8_t> order_;
};

// A static order in which one variable was moved to a configured level.
class ReorderedVeo : public SimpleVeo {
  public:
    using SimpleVeo::SimpleVeo;
};

// The smallest count the variable's atoms give for its column, compared as unsigned numbers;
// kUnknownCount when it occurs in no atom.
uint64_t min_candidate_count(const VeoCounting& counting, uint8_t var);

// Non-deferred records first, then by estimate, stably; their variables.
std::vector<uint8_t> static_veo_order(std::span<const VeoRecord> records);

// The order with `var` moved to position min(level, length - 1); none when the order is empty
// or lacks the variable.
std::optional<std::vector<uint8_t>> reorder_veo(std::span<const uint8_t> base, uint8_t var,
                                                size_t level);
// The key placed at `level` next to the anchor: when the anchor (with the key removed) stands
// before the level, the key goes to min(level, remaining length); otherwise the anchor moves to
// the level and the key follows it. None when either is missing, the base holds one variable,
// or key and anchor are the same.
std::optional<std::vector<uint8_t>> reorder_veo_around(std::span<const uint8_t> base, uint8_t key,
                                                       size_t level, uint8_t anchor);

class AdaptiveVeo : public Veo {
  public:
    struct Group {
        std::vector<uint8_t> neighbours;  // sorted, each with a group of its own
        uint64_t estimate = kUnknownCount;
        uint64_t initial_estimate = kUnknownCount;
        bool pinned = false;  // waits for the anchor's group to be chosen
        uint8_t anchor = 0;
        bool chosen = false;
        uint8_t var = 0;
    };

    // `neighbours[v]`: the variables sharing an atom with v (entries out of range, v itself and
    // variables without a group are dropped). `pinned` marks the group of `key` as waiting for
    // the group of `anchor`.
    static AdaptiveVeo create(std::span<const VeoRecord> records,
                              std::span<const std::vector<uint8_t>> neighbours, size_t var_count,
                              bool pinned, uint8_t key, uint8_t anchor,
                              const VeoCounting& counting);

    uint8_t var_at(size_t level) const override;
    size_t len() const override { return groups_.size() + tail_.size(); }
    uint8_t choose(size_t level) override;
    void on_bind(const VeoCounting& counting) override;
    void on_unbind() override;
    void retract() override;
    void force(uint8_t var) override;
    bool is_adaptive() const override { return true; }

    const std::vector<Group>& groups() const { return groups_; }
    const std::vector<uint8_t>& tail() const { return tail_; }
    const std::vector<uint32_t>& frontier() const { return frontier_; }

  private:
    static constexpr uint32_t kNoGroup = UINT32_MAX;

    std::vector<Group> groups_;
    std::vector<uint32_t> slots_;  // per variable: its group, or kNoGroup
    std::vector<uint8_t> tail_;
    std::vector<uint32_t> frontier_;
    std::vector<uint32_t> history_;
    std::vector<std::vector<std::pair<uint32_t, uint64_t>>> versions_;
    std::vector<uint8_t> decided_;

    uint32_t group_of(uint8_t var) const { return var < slots_.size() ? slots_[var] : kNoGroup; }
    uint32_t pick_from_frontier() const;
};

}  // namespace mirelo
