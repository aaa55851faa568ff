/*
 * Walks a layered neighbour graph to give out rows near a query one pull at a time. start() scores
 * the entry row, moves greedily down to layer 0 and seeds two min-heaps with the row it reached.
 * Each expand() then pops rows from candidates_, scores their unseen layer-0 neighbours through
 * score(), and puts each new row in both heaps; the answer comes from results_. The store and
 * graph are held by reference, so both must outlive the search.
 */
#include "vector/hnsw.h"

#include <algorithm>

#include "vector/distance.h"

namespace mirelo {

namespace {

// Distance 1.0f has the order key 0xbf800000, so row 5 packs to 0xbf80000000000005; equal
// distances rank by the smaller row.
uint64_t pack(float distance, uint32_t row) {
    return (uint64_t(total_order_key(distance)) << 32) | row;
}
uint32_t row_of(uint64_t key) {
    return static_cast<uint32_t>(key);
}
float distance_of(uint64_t key) {
    return from_total_order_key(static_cast<uint32_t>(key >> 32));
}

}  // namespace

HnswSearch::HnswSearch(const VectorStore& store, const HnswGraph& graph, std::vector<float> query,
                       uint32_t beam)
    : store_(store), graph_(graph), query_(std::move(query)), beam_(beam == 0 ? 1 : beam) {}

void HnswSearch::score(const std::vector<uint32_t>& rows) {
    pointers_.resize(rows.size());
    dist_.resize(rows.size());
    const bool cosine = store_.metric == VectorMetric::Cosine;
    if (cosine)
        norms_.resize(rows.size());
    // Graph neighbours lie anywhere in the store: every cache line of every row is requested
    // before the first is needed, so the misses overlap instead of queueing row by row.
    for (size_t i = 0; i < rows.size(); ++i) {
        const float* p = store_.data.data() + size_t(rows[i]) * store_.dim;
        pointers_[i] = p;
        // Sixteen floats fill 64 bytes, the usual cache line, so one prefetch per step is enough.
        for (size_t f = 0; f < store_.dim; f += 16)
            __builtin_prefetch(p + f);
        if (cosine)
            norms_[i] = store_.norm_of(rows[i]);
    }
    batch_distances(store_.metric, query_, query_norm_, store_.dim, pointers_.data(),
                    cosine ? norms_.data() : nullptr, rows.size(), dist_.data());
}

std::unique_ptr<HnswSearch> HnswSearch::start(const VectorStore& store, const HnswGraph& graph,
                                              std::vector<float> query, uint32_t beam) {
    std::unique_ptr<HnswSearch> s(new HnswSearch(store, graph, std::move(query), beam));
    const size_t rows = store.row_count();
    // Must precede the first score(), which reads query_norm_.
    if (store.metric == VectorMetric::Cosine)
        s->query_norm_ = vector_norm(s->query_);
    s->scored_.assign(rows, 0);
    s->expanded_rows_.assign(rows, 0);
    // Both heaps stay empty here, so every pull gives nullopt.
    if (rows == 0)
        return s;

    uint32_t cur = graph.entry < rows ? graph.entry : 0;
    s->batch_.assign(1, cur);
    s->score(s->batch_);
    float d = s->dist_[0];

    const uint32_t top = graph.top_layer;
    // Greedy descent through the upper layers; each pass walks cur's list as it stood when the
    // pass began, and the pass repeats while it found something strictly nearer.
    for (uint32_t layer = top; layer >= 1; --layer) {
        for (bool improved = true; improved;) {
            improved = false;
            // A row with layer_count 2 has lists at layers 0 and 1 only; without a list here the
            // descent drops a layer from the same row.
            if (cur >= graph.row_count() || graph.layer_count(cur) <= layer)
                break;
            s->batch_.clear();
            for (const uint32_t g : graph.neighbours_at(cur, layer))
                if (g < rows)
                    s->batch_.push_back(g);
            s->score(s->batch_);
            for (size_t i = 0; i < s->batch_.size(); ++i) {
                // The strict comparison makes d fall with every move, so ties cannot keep the loop
                // running.
                if (d > s->dist_[i]) {
                    cur = s->batch_[i];
                    d = s->dist_[i];
                    improved = true;
                }
            }
        }
    }
    // Only the final row is marked: rows scored on the way down can still be reached and given out
    // at layer 0.
    s->scored_[cur] = 1;
    s->candidates_.push_back(pack(d, cur));
    s->results_.push_back(pack(d, cur));
    return s;
}

std::optional<Neighbour> HnswSearch::expand() {
    const size_t rows = scored_.size();
    // With a beam of 64, the first pull expands up to 64 rows and the next raises the limit to 65.
    while (expanded_ < beam_ + emitted_) {
        if (candidates_.empty())
            break;
        std::pop_heap(candidates_.begin(), candidates_.end(), Greater{});
        const uint32_t row = row_of(candidates_.back());
        candidates_.pop_back();
        if (expanded_rows_[row])
            continue;
        expanded_rows_[row] = 1;
        ++expanded_;
        if (row >= graph_.row_count() || graph_.layer_count(row) == 0)
            continue;
        batch_.clear();
        for (const uint32_t g : graph_.neighbours_at(row, 0)) {
            if (g >= rows || scored_[g])
                continue;
            // Marking before scoring keeps a row listed twice, or by two expanded rows, from
            // entering the heaps again.
            scored_[g] = 1;
            batch_.push_back(g);
        }
        score(batch_);
        for (size_t i = 0; i < batch_.size(); ++i) {
            const uint64_t key = pack(dist_[i], batch_[i]);
            results_.push_back(key);
            std::push_heap(results_.begin(), results_.end(), Greater{});
            candidates_.push_back(key);
            std::push_heap(candidates_.begin(), candidates_.end(), Greater{});
        }
    }
    // Once candidates_ runs dry, the rows left in results_ still drain one per pull.
    if (results_.empty())
        return std::nullopt;
    std::pop_heap(results_.begin(), results_.end(), Greater{});
    const uint64_t best = results_.back();
    results_.pop_back();
    ++emitted_;
    return Neighbour{store_.ids[row_of(best)], distance_of(best)};
}

}  // namespace mirelo
