/*
 * Turns a parsed sidecar into a read-only vector table and answers lookups by node: ids is
 * searched by bisection, and the position found there picks a slice of the flat data array.
 */
#include "store/vector_store.h"

#include <algorithm>

#include <cmath>

#include <fmt/format.h>

#include "store/vector_sidecar.h"

namespace mirelo {

float vector_norm(std::span<const float> v) {
    float sum = 0.0f;
    for (const float x : v)
        sum += x * x;
    return std::sqrt(sum);
}

VectorStore VectorStore::from_sidecar(VectorSidecar sidecar) {
    VectorStore out;
    out.name = std::move(sidecar.name);
    out.ids = std::move(sidecar.ids);
    out.data = std::move(sidecar.data);
    if (sidecar.hnsw)
        out.hnsw = std::make_shared<const HnswGraph>(std::move(*sidecar.hnsw));
    out.dim = sidecar.dim;
    out.fingerprint = sidecar.fingerprint;
    out.metric = sidecar.metric;
    // row(r) slices data by dim, so both must be in place before the norms are computed.
    if (out.metric == VectorMetric::Cosine) {
        out.norms.resize(out.ids.size());
        for (size_t r = 0; r < out.ids.size(); ++r)
            out.norms[r] = vector_norm(out.row(r));
    }
    return out;
}

std::optional<std::span<const float>> VectorStore::vector_of(NodeId node) const {
    auto it = std::lower_bound(ids.begin(), ids.end(), node);
    if (it == ids.end() || *it != node)
        return std::nullopt;
    // With ids 3, 7, 9 and dim 2, node 7 gives row 1, the two floats from index 2. The span points
    // into data, so it must not outlive the store's buffer.
    size_t row = static_cast<size_t>(it - ids.begin());
    return std::span<const float>(data).subspan(row * dim, dim);
}

Status<std::string> VectorStore::check_dim(std::span<const float> query) const {
    if (query.size() == dim)
        return {};
    return Err{fmt::format("vector attribute `{}` has dimension {}, query vector has {}", name, dim,
                           query.size())};
}

}  // namespace mirelo
