/*
 * Scores a query against the rows of a store, either for a given list of ids or for every row, and
 * wraps the outcome as a sorted list or a stream. Both scoring helpers gather row pointers in
 * blocks of up to 256 and pass them to batch_distances, leaving the entries unranked. The list
 * functions sort at once, while the exhaustive streams rank as they are pulled. With a graph at
 * hand and asked for, the stream openers start an HnswSearch instead and score no full list.
 */
#include "vector/store.h"

#include <algorithm>

#include "store/vector_sidecar.h"
#include "vector/hnsw.h"

namespace mirelo {

namespace {

// The norm is read only under Cosine, so the other metrics skip computing it.
float query_norm(const VectorStore& store, std::span<const float> query) {
    return store.metric == VectorMetric::Cosine ? vector_norm(query) : 0.0f;
}

// Rows are scored in blocks, so the pointer and norm scratch stays small.
constexpr size_t kBlock = 256;

}  // namespace

namespace {

// Scores without ranking; the streams rank lazily, the list operations sort.
std::vector<Neighbour> score_ids_unranked(const VectorStore& store, std::span<const float> query,
                                          std::span<const NodeId> ids);
std::vector<Neighbour> score_all_unranked(const VectorStore& store, std::span<const float> query);

}  // namespace

std::vector<Neighbour> score_ids(const VectorStore& store, std::span<const float> query,
                                 std::span<const NodeId> ids) {
    std::vector<Neighbour> out = score_ids_unranked(store, query, ids);
    sort_neighbours(out);
    return out;
}

std::vector<Neighbour> global_sorted(const VectorStore& store, std::span<const float> query) {
    std::vector<Neighbour> out = score_all_unranked(store, query);
    sort_neighbours(out);
    return out;
}

namespace {

std::vector<Neighbour> score_ids_unranked(const VectorStore& store, std::span<const float> query,
                                          std::span<const NodeId> ids) {
    std::vector<Neighbour> out;
    if (query.size() != store.dim)
        return out;
    const float qn = query_norm(store, query);
    const bool cosine = store.metric == VectorMetric::Cosine;
    out.reserve(ids.size());
    const float* rows[kBlock];
    float norms[kBlock];
    float dist[kBlock];
    size_t filled = 0;
    // The pending rows are always the last `filled` entries of out. With 300 matching ids, the
    // first flush writes distances 0 to 255 and the last one 256 to 299.
    const auto flush = [&] {
        batch_distances(store.metric, query, qn, store.dim, rows, cosine ? norms : nullptr, filled,
                        dist);
        for (size_t i = 0; i < filled; ++i)
            out[out.size() - filled + i].distance = dist[i];
        filled = 0;
    };
    for (const NodeId id : ids) {
        // The binary search relies on store.ids being ascending; an id without a row is skipped
        // and takes no slot in the block.
        const auto it = std::lower_bound(store.ids.begin(), store.ids.end(), id);
        if (it == store.ids.end() || *it != id)
            continue;
        const size_t r = static_cast<size_t>(it - store.ids.begin());
        // The distance is a placeholder until flush; out and the block must grow together, or
        // flush would write to the wrong entries.
        out.push_back(Neighbour{id, 0.0f});
        rows[filled] = store.data.data() + r * store.dim;
        norms[filled] = store.norm_of(r);
        if (++filled == kBlock)
            flush();
    }
    // Scores the partly filled last block; with nothing pending, batch_distances returns at once.
    flush();
    return out;
}

// Has no length check of its own: batch_distances compares only the components that query and rows
// share.
std::vector<Neighbour> score_all_unranked(const VectorStore& store, std::span<const float> query) {
    const float qn = query_norm(store, query);
    const size_t n = store.row_count();
    std::vector<Neighbour> out(n);
    const float* rows[kBlock];
    float dist[kBlock];
    const float* norms = store.norms.empty() ? nullptr : store.norms.data();
    for (size_t start = 0; start < n; start += kBlock) {
        // The last block may be short: 600 rows go as 256, 256 and 88.
        const size_t count = std::min(kBlock, n - start);
        for (size_t i = 0; i < count; ++i)
            rows[i] = store.data.data() + (start + i) * store.dim;
        // The norms are offset by start so that norm i belongs to rows[i] within the block.
        batch_distances(store.metric, query, qn, store.dim, rows, norms ? norms + start : nullptr,
                        count, dist);
        for (size_t i = 0; i < count; ++i)
            out[start + i] = Neighbour{store.ids[start + i], dist[i]};
    }
    return out;
}

}  // namespace

std::unique_ptr<NeighbourStream> local_sorted_stream(const VectorStore& store,
                                                     std::span<const float> query,
                                                     std::span<const NodeId> ids) {
    if (query.size() != store.dim)
        return std::make_unique<NoNeighbours>();
    // All distances are computed before this returns, so the stream keeps neither the query nor
    // the ids.
    return std::make_unique<SortedNeighbours>(
        SortedNeighbours::ranking_lazily(score_ids_unranked(store, query, ids)));
}

std::unique_ptr<NeighbourStream> nearest_stream_owned(const VectorStore& store,
                                                      std::vector<float> query, bool use_hnsw) {
    if (query.size() != store.dim)
        return std::make_unique<NoNeighbours>();
    // The search takes over the query vector, since it scores new rows on later pulls.
    if (use_hnsw && store.hnsw)
        return HnswSearch::start(store, *store.hnsw, std::move(query), kDefaultHnswBeam);
    return std::make_unique<SortedNeighbours>(
        SortedNeighbours::ranking_lazily(score_all_unranked(store, query)));
}

std::unique_ptr<NeighbourStream> nearest_stream(const VectorStore& store,
                                                std::span<const float> query, bool use_hnsw) {
    if (query.size() != store.dim)
        return std::make_unique<NoNeighbours>();
    // The span may not outlive this call, but the search reads the query on every expansion, so it
    // gets its own copy.
    if (use_hnsw && store.hnsw)
        return HnswSearch::start(store, *store.hnsw, std::vector<float>(query.begin(), query.end()),
                                 kDefaultHnswBeam);
    return std::make_unique<SortedNeighbours>(
        SortedNeighbours::ranking_lazily(score_all_unranked(store, query)));
}

}  // namespace mirelo
