// Distances between vectors under the three metrics, and the total order that ranks them.
// Every sum runs in one f32 accumulator in index order, so a batch of distances is bit-for-bit
// the distance of a plain loop: the batched kernels gain their speed by working on several rows
// at once, never by reordering the additions of one row.
#pragma once

#include <cstdint>
#include <span>

#include "model/element_binding.h"
#include "store/vector_store.h"

namespace mirelo {

// One ranked candidate: a node and its distance to the query.
struct Neighbour {
    NodeId node = 0;
    float distance = 0.0f;
    bool operator==(const Neighbour&) const = default;
};

// A key whose unsigned order is the IEEE 754 total order of the floats: negative NaN first,
// then -inf .. -0, +0 .. +inf, positive NaN last.
inline uint32_t total_order_key(float f) {
    uint32_t bits;
    __builtin_memcpy(&bits, &f, 4);
    return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}
inline float from_total_order_key(uint32_t key) {
    const uint32_t bits = (key & 0x80000000u) ? key & 0x7fffffffu : ~key;
    float f;
    __builtin_memcpy(&f, &bits, 4);
    return f;
}
inline bool total_less(float a, float b) {
    return total_order_key(a) < total_order_key(b);
}

// The distance between a and b over their first min(|a|, |b|) components; the norms count only
// under Cosine (where a zero norm gives exactly 1). Smaller is nearer.
float vector_distance(VectorMetric metric, std::span<const float> a, float norm_a,
                      std::span<const float> b, float norm_b);

// out[i] = vector_distance(metric, query, query_norm, rows[i][0 .. n), row_norms[i]) where n =
// min(|query|, dim); row_norms may be null when the metric is not Cosine.
// requires: every rows[i] holds at least dim floats
void batch_distances(VectorMetric metric, std::span<const float> query, float query_norm,
                     uint32_t dim, const float* const* rows, const float* row_norms, size_t count,
                     float* out);

// The ranking key: (distance in the total order, node id) as one integer. Equal keys are equal
// entries, so every correct sort by it gives the one stable order.
inline uint64_t neighbour_key(const Neighbour& n) {
    return (uint64_t(total_order_key(n.distance)) << 32) | n.node;
}

// Sorts ascending by (distance in the total order, node id).
void sort_neighbours(std::span<Neighbour> list);

}  // namespace mirelo
