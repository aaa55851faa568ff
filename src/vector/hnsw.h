// Incremental best-first search over the HNSW graph of a vector attribute. The search descends
// the upper layers greedily once, then each pull expands layer-0 rows until at least beam plus
// the number given out so far have been expanded, and gives out the nearest row scored yet.
// Every row is scored at most once and given out at most once; the output is ascending among
// the rows known at each pull, so approximately ascending overall.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "store/vector_sidecar.h"
#include "store/vector_store.h"
#include "vector/neighbour_stream.h"

namespace mirelo {

class HnswSearch final : public NeighbourStream {
  public:
    // A search positioned at the layer-0 entry. A beam of 0 counts as 1.
    static std::unique_ptr<HnswSearch> start(const VectorStore& store, const HnswGraph& graph,
                                             std::vector<float> query, uint32_t beam);

    std::optional<Neighbour> next_neighbour() override { return expand(); }
    uint64_t expanded() const override { return expanded_; }
    std::optional<Neighbour> expand();

  private:
    HnswSearch(const VectorStore& store, const HnswGraph& graph, std::vector<float> query,
               uint32_t beam);
    // Distances from the query to `rows`, written to dist_.
    void score(const std::vector<uint32_t>& rows);

    // Heap entries pack (distance in the total order, row) into one key, smallest first.
    using Key = uint64_t;
    struct Greater {
        bool operator()(Key a, Key b) const { return a > b; }
    };

    const VectorStore& store_;
    const HnswGraph& graph_;
    std::vector<float> query_;
    float query_norm_ = 0.0f;
    std::vector<Key> candidates_;
    std::vector<Key> results_;
    std::vector<uint8_t> scored_;
    std::vector<uint8_t> expanded_rows_;
    uint64_t expanded_ = 0;
    uint64_t emitted_ = 0;
    uint32_t beam_ = 1;
    // Scratch of one expansion.
    std::vector<uint32_t> batch_;
    std::vector<const float*> pointers_;
    std::vector<float> norms_;
    std::vector<float> dist_;
};

}  // namespace mirelo
