// One vector attribute loaded at open: a fixed-dimension vector for each of a set of nodes, the
// metric it was built for and, optionally, an HNSW graph over its rows. Built once from a sidecar
// and read-only afterwards; the store hands it out by attribute name. Distances and searches
// over it live with vector search, above the store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "model/element_binding.h"

namespace mirelo {

enum class VectorMetric : uint8_t { SquaredL2 = 0, Cosine = 1, NegativeDot = 2 };

// The neighbour graph and the parsed file; defined with the sidecar reader.
struct HnswGraph;
struct VectorSidecar;

// The Euclidean length of a vector, summed in f32 in index order; 0 for an empty vector.
float vector_norm(std::span<const float> v);

struct VectorStore {
    std::string name;
    std::vector<NodeId> ids;   // strictly ascending; row i belongs to ids[i]
    std::vector<float> data;   // rows x dim, row after row
    std::vector<float> norms;  // one per row under Cosine, else empty
    std::shared_ptr<const HnswGraph> hnsw;
    uint32_t dim = 0;
    uint64_t fingerprint = 0;
    VectorMetric metric = VectorMetric::SquaredL2;

    // Takes over the sidecar's fields; computes the row norms under Cosine.
    static VectorStore from_sidecar(VectorSidecar sidecar);

    size_t row_count() const { return ids.size(); }
    // requires: row < row_count()
    std::span<const float> row(size_t r) const {
        return std::span<const float>(data).subspan(r * dim, dim);
    }
    // The stored norm of a row, 0 when the metric keeps none.
    float norm_of(size_t r) const { return norms.empty() ? 0.0f : norms[r]; }

    // The node's row, or none when the node has no vector.
    std::optional<std::span<const float>> vector_of(NodeId node) const;
    // Fails with the dimension message when the query's length is not dim.
    Status<std::string> check_dim(std::span<const float> query) const;
};

}  // namespace mirelo
