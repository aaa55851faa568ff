// The pull interface every NEAREST arm consumes: (node, distance) pairs, nearest first, with a
// count of the work done so far. Streams over a store borrow it (and its graph) for their
// lifetime; the consumer owns the stream and stops pulling when it has enough.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vector/distance.h"

namespace mirelo {

class NeighbourStream {
  public:
    virtual ~NeighbourStream() = default;
    // The next pair, or none once the stream is exhausted (and on every later pull).
    virtual std::optional<Neighbour> next_neighbour() = 0;
    // Rows scored (sorted streams) or rows expanded at layer 0 (HNSW); pairs given out do not
    // count.
    virtual uint64_t expanded() const = 0;
};

class NoNeighbours final : public NeighbourStream {
  public:
    std::optional<Neighbour> next_neighbour() override { return std::nullopt; }
    uint64_t expanded() const override { return 0; }
};

// A list scored up front and given out in exactly ascending (distance, node id) order.
class SortedNeighbours final : public NeighbourStream {
  public:
    // requires: entries sorted ascending by (distance in the total order, node id)
    explicit SortedNeighbours(std::vector<Neighbour> entries)
        : entries_(std::move(entries)), scored_(entries_.size()), sorted_end_(entries_.size()) {}

    // Entries in any order, ranked as the pulls reach them: a consumer that stops after a few
    // pulls pays for a selection, not a full sort. Gives out exactly what the sorted list would.
    static SortedNeighbours ranking_lazily(std::vector<Neighbour> entries) {
        SortedNeighbours s(std::move(entries));
        s.sorted_end_ = 0;
        return s;
    }

    std::optional<Neighbour> next_neighbour() override {
        if (cursor_ >= entries_.size())
            return std::nullopt;
        if (cursor_ == sorted_end_)
            rank_more();
        return entries_[cursor_++];
    }
    uint64_t expanded() const override { return scored_; }
    uint64_t cursor() const { return cursor_; }

  private:
    // Moves the next smallest entries, a chunk that doubles each time, into sorted place.
    void rank_more();

    std::vector<Neighbour> entries_;
    uint64_t cursor_ = 0;
    uint64_t scored_ = 0;
    size_t sorted_end_ = 0;  // entries_[0, sorted_end_) are ranked
};

}  // namespace mirelo
