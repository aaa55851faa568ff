// The vector-ranked leapfrog join: a NEAREST search drives the join at the level of its vector
// variable. Interleave binds that level's candidates in ascending distance during one join and
// ends the level once the next candidate cannot beat the current k-th best; Memo first records,
// per candidate, the binding prefixes it occurs under, then replays them candidate by candidate
// in distance order. The search state belongs to the caller (the in-join NEAREST arms) and lives
// for one evaluation; the neighbour stream is pulled once and buffered, so revisiting the level
// under another prefix replays what was pulled. One thread; the vector store is only read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "runtime/ltj/algorithm.h"
#include "runtime/vsearch/best_k.h"
#include "vector/neighbour_stream.h"

namespace mirelo {

struct VectorStore;

// A neighbour stream with a replay buffer: position p is pulled once and served every time.
class BufferedNeighbours {
  public:
    explicit BufferedNeighbours(std::unique_ptr<NeighbourStream> source);

    // The neighbour at position p, pulling from the source as far as needed; none past its end.
    std::optional<Neighbour> get(size_t p);
    const NeighbourStream& source() const { return *source_; }

    uint64_t out_of_order = 0;  // pulls nearer than the neighbour buffered before them
    uint64_t served = 0;
    uint64_t pulled = 0;
    bool exhausted = false;

  private:
    std::vector<Neighbour> buffer_;
    std::unique_ptr<NeighbourStream> source_;
};

// The binding prefixes (slots of the levels before the vector level) a candidate was recorded
// under, flat; prefix t is prefixes[ends[t - 1], ends[t]).
struct MemoEntry {
    std::vector<LtjSlot> prefixes;
    std::vector<size_t> ends;
    uint64_t count = 0;

    // requires: t < count
    std::span<const LtjSlot> prefix(size_t t) const;
};

using LtjMemo = boost::unordered_flat_map<NodeId, MemoEntry>;

// The memo recorded under one anchor value.
struct AnchorGroup {
    NodeId anchor = 0;
    LtjMemo memo;
};

struct InLtjSearch {
    // anchor_query empty, no current anchor, counters 0, not anchored, cuts on.
    InLtjSearch(BufferedNeighbours stream, TopK topk, float tau, bool local,
                const VectorStore& store, std::span<const float> query, bool memo_mode);

    BufferedNeighbours stream;
    std::vector<float> anchor_query;
    TopK topk;
    std::vector<AnchorGroup> anchor_groups;  // in order of first appearance
    const VectorStore* store;
    std::span<const float> query;
    LtjMemo memo;
    boost::unordered_flat_map<NodeId, size_t> anchor_index;
    uint64_t ltj_visits = 0;
    uint64_t candidates = 0;
    uint64_t nn_pops = 0;
    uint64_t expanded_done = 0;  // of streams already replaced
    uint64_t served_done = 0;
    uint64_t pulled_done = 0;
    uint64_t resumes = 0;
    int64_t current_anchor = -1;
    float tau = 0.0f;
    NodeId cur_id = 0;  // the candidate being explored
    float cur_dist = 0.0f;
    bool anchored = false;
    uint8_t anchor_var = 0;
    bool local = false;  // score the level's values instead of pulling a stream
    bool use_hnsw = false;
    bool cuts = true;
    bool memo_mode = false;

    uint64_t nn_expanded() const;
    uint64_t replays() const { return stream.served + served_done; }
    uint64_t extends() const { return stream.pulled + pulled_done; }
    // Makes the anchor node's vector the query (emptying the best k and, unless local, opening a
    // stream on it); false when the node has no vector. The same anchor again changes nothing.
    bool switch_anchor(NodeId anchor);
    // The index of the anchor's group, appended when new.
    size_t anchor_group(NodeId anchor);
    // The stop threshold: -inf for k = 0, +inf while fewer than k are held, else the k-th best.
    float limit_distance() const;
};

// The level of the vector variable inside leapfrog_level, which retracts the order afterwards;
// false stops the join.
bool leapfrog_vector_level(LtjRun& run, const LazyGraphStore& store, size_t level,
                           std::vector<LtjSlot>& slots, std::vector<LtjTuple>& out, uint64_t limit,
                           InLtjSearch& search, Budget& budget);

// The whole join driven by the search (no row limit). Memo: the recording pass, then the replay
// per anchor group in order of appearance (or once without an anchor).
// requires: run.vector_var is set
std::vector<LtjTuple> leapfrog_run(LtjRun& run, const LazyGraphStore& store, InLtjSearch& search,
                                   Budget& budget);
// Replays the search's memo candidate by candidate in distance order, then clears it.
void leapfrog_run_ranked(LtjRun& run, const LazyGraphStore& store, uint8_t var,
                         std::vector<LtjSlot>& slots, std::vector<LtjTuple>& out,
                         InLtjSearch& search, Budget& budget);

}  // namespace mirelo
