// Exhaustive scoring over one vector attribute and the operations that open a neighbour
// stream on it. The attribute record itself lives with the store (it is loaded at open); these
// are its search operations, written as free functions over it.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "store/vector_store.h"
#include "vector/distance.h"
#include "vector/neighbour_stream.h"

namespace mirelo {

// The beam every stream over an HNSW graph is opened with.
inline constexpr uint32_t kDefaultHnswBeam = 64;

// (id, distance) for each given id that has a row (repeats kept), sorted by (distance, id);
// empty when the query's length is not the attribute's dimension.
std::vector<Neighbour> score_ids(const VectorStore& store, std::span<const float> query,
                                 std::span<const NodeId> ids);
// (id, distance) for every row, sorted; a query of another length compares the common prefix.
std::vector<Neighbour> global_sorted(const VectorStore& store, std::span<const float> query);

// Exhaustive over the given candidates; NoNeighbours for a query of the wrong length.
std::unique_ptr<NeighbourStream> local_sorted_stream(const VectorStore& store,
                                                     std::span<const float> query,
                                                     std::span<const NodeId> ids);
// HNSW when asked for and the attribute has a graph, else exhaustive over every row;
// NoNeighbours for a query of the wrong length. The stream borrows the store.
std::unique_ptr<NeighbourStream> nearest_stream(const VectorStore& store,
                                                std::span<const float> query, bool use_hnsw);
// nearest_stream keeping the caller's query vector instead of a copy.
std::unique_ptr<NeighbourStream> nearest_stream_owned(const VectorStore& store,
                                                      std::vector<float> query, bool use_hnsw);

}  // namespace mirelo
