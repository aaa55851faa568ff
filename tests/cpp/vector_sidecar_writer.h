// A test-only producer of vector sidecars: the byte layout the reader expects, an HNSW graph
// builder (layered, with the usual neighbour-selection heuristic) and a seeded generator of
// clustered vectors. Tests and benchmarks write their own sidecars with it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "store/vector_sidecar.h"
#include "store/vector_store.h"
#include "vector/distance.h"

namespace mirelo::sidecar_test {

// The neighbour lists of each row, layer 0 first.
using Layers = std::vector<std::vector<std::vector<uint32_t>>>;

// Graph data in the form encode_sidecar appends after the vectors. HnswBuilder::build overwrites
// all three words with M, 2M and the construction ef, so the defaults matter for hand-made
// sections. layers[r][l] holds row numbers, not ids.
struct HnswSection {
    uint32_t words[3] = {16, 32, 100};
    uint32_t entry = 0;
    Layers layers;
};

// encode_sidecar writes these fields without cross-checking them, so a test can also describe a
// file whose parts disagree. In a consistent one, data holds dim floats per row, in the order of
// ids.
struct SidecarSpec {
    std::string name = "emb";
    std::vector<uint32_t> ids;
    std::vector<float> data;
    uint32_t dim = 0;
    // Replaces the id count in the header but not the ids written: 5 here with three ids claims
    // two rows too many.
    std::optional<uint32_t> rows;  // ids.size() when absent
    uint8_t metric = 0;
    uint8_t flags = 0;  // bit 0 is set by encode when hnsw is present
    uint64_t fingerprint = 0;
    std::optional<HnswSection> hnsw;
};

// Shifting out the low byte first gives little-endian output on any host: 0x01020304 becomes 04 03
// 02 01.
inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Nothing is padded after the name, so later offsets depend on its length. The fingerprint fills
// bytes 24 to 31, the name length 32 to 35, and the name starts at 36; with the default "emb" the
// ids begin at byte 39.
inline std::vector<uint8_t> encode_sidecar(const SidecarSpec& s) {
    std::vector<uint8_t> out = {'M', 'I', 'V', 'E', 'C', '1', 0, 0};
    put_u32(out, 1);
    put_u32(out, s.dim);
    put_u32(out, s.rows.value_or(static_cast<uint32_t>(s.ids.size())));
    out.push_back(s.metric);
    out.push_back(static_cast<uint8_t>(s.flags | (s.hnsw ? 1 : 0)));
    out.push_back(0);
    out.push_back(0);
    put_u64(out, s.fingerprint);
    put_u32(out, static_cast<uint32_t>(s.name.size()));
    out.insert(out.end(), s.name.begin(), s.name.end());
    for (uint32_t id : s.ids)
        put_u32(out, id);
    for (float f : s.data) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        put_u32(out, bits);
    }
    if (s.hnsw) {
        for (uint32_t w : s.hnsw->words)
            put_u32(out, w);
        put_u32(out, s.hnsw->entry);
        put_u32(out, static_cast<uint32_t>(s.hnsw->layers.size()));
        // A count precedes each row's layers and each neighbour list, so lists of varying length
        // can be read back in one forward pass.
        for (const auto& row : s.hnsw->layers) {
            put_u32(out, static_cast<uint32_t>(row.size()));
            for (const auto& list : row) {
                put_u32(out, static_cast<uint32_t>(list.size()));
                for (uint32_t g : list)
                    put_u32(out, g);
            }
        }
    }
    return out;
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// n vectors of dimension dim around `clusters` random centres, seeded.
inline std::vector<float> clustered_vectors(size_t n, uint32_t dim, uint32_t clusters,
                                            uint64_t seed, float spread = 0.35f) {
    // Centres, cluster picks and noise share this one generator, so the order of the draws is part
    // of the result: an extra draw shifts all later values.
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> centres(size_t(clusters) * dim);
    for (float& c : centres)
        c = normal(rng);
    // Both bounds are inclusive. clusters must be at least 1, because 0 - 1 would wrap to the
    // largest uint32_t.
    std::uniform_int_distribution<uint32_t> pick(0, clusters - 1);
    std::vector<float> out(n * dim);
    for (size_t i = 0; i < n; ++i) {
        const float* c = centres.data() + size_t(pick(rng)) * dim;
        for (uint32_t j = 0; j < dim; ++j)
            out[i * dim + j] = c[j] + spread * normal(rng);
    }
    return out;
}

// Builds an HNSW graph over the rows: M links per upper layer, 2M at layer 0.
class HnswBuilder {
  public:
    // Stores a reference to data, so the vector must outlive the builder and keep its contents
    // until build returns.
    HnswBuilder(const std::vector<float>& data, uint32_t dim, VectorMetric metric, uint32_t m,
                uint32_t ef_construction, uint64_t seed)
        : data_(data), dim_(dim), metric_(metric), m_(m), ef_(ef_construction), rng_(seed) {
        rows_ = dim == 0 ? 0 : data.size() / dim;
        if (metric == VectorMetric::Cosine)
            for (size_t r = 0; r < rows_; ++r)
                norms_.push_back(vector_norm(row(r)));
        visited_.assign(rows_, 0);
    }

    // Inserts the rows one by one, each linked to rows already present. The links are moved into
    // the result, and the generator is not reseeded, so a second call on the same builder draws
    // different levels.
    HnswSection build() {
        HnswSection out;
        out.words[0] = m_;
        out.words[1] = 2 * m_;
        out.words[2] = ef_;
        links_.assign(rows_, {});
        // The floor of 2 keeps the logarithm above zero when M is 1.
        const double ml = 1.0 / std::log(double(std::max<uint32_t>(m_, 2)));
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        int top = -1;
        uint32_t entry = 0;
        for (uint32_t i = 0; i < rows_; ++i) {
            // Levels thin out by a factor of M. With M = 16, ml is about 0.36: a draw of 0.90
            // gives 0.83, so level 0, and 0.95 gives 1.08, so level 1. Using 1 - u avoids log(0),
            // since u can be 0 but not 1.
            const int level = static_cast<int>(-std::log(1.0 - uniform(rng_)) * ml);
            links_[i].assign(level + 1, {});
            if (top < 0) {
                top = level;
                entry = i;
                continue;
            }
            // Above the new row's own level nothing is linked; these layers just bring cur closer
            // to it.
            uint32_t cur = entry;
            for (int l = top; l > level; --l)
                cur = greedy(i, cur, l);
            // Layers above the old top hold no other row, so the new row's lists there stay empty
            // for now.
            for (int l = std::min(level, top); l >= 0; --l) {
                std::vector<std::pair<float, uint32_t>> found = search_layer(i, cur, l);
                const uint32_t cap = l == 0 ? 2 * m_ : m_;
                std::vector<uint32_t> chosen = select(i, found, m_);
                links_[i][l] = chosen;
                // Links are made in both directions, but shrink may later drop one of them, so the
                // graph need not stay symmetric. At layer 0 a row picks up to M links itself and
                // can grow to 2M through these back links.
                for (uint32_t n : chosen) {
                    auto& back = links_[n][l];
                    back.push_back(i);
                    if (back.size() > cap)
                        shrink(n, l, cap);
                }
                cur = found.front().second;
            }
            // Raised after linking, because the descent above needs the old entry, which has lists
            // on each layer up to the old top.
            if (level > top) {
                top = level;
                entry = i;
            }
        }
        out.entry = entry;
        out.layers = std::move(links_);
        return out;
    }

  private:
    std::span<const float> row(size_t r) const {
        return std::span<const float>(data_).subspan(r * dim_, dim_);
    }
    float norm(size_t r) const { return norms_.empty() ? 0.0f : norms_[r]; }
    float dist(uint32_t a, uint32_t b) const {
        if (metric_ == VectorMetric::SquaredL2) {
            // Four running sums: the build needs speed, not the search's exact summation order.
            const float* x = data_.data() + size_t(a) * dim_;
            const float* y = data_.data() + size_t(b) * dim_;
            float s[4] = {0, 0, 0, 0};
            uint32_t j = 0;
            for (; j + 4 <= dim_; j += 4)
                for (int k = 0; k < 4; ++k) {
                    const float d = x[j + k] - y[j + k];
                    s[k] += d * d;
                }
            // Leftover coordinates go into the first sum: with dim 10, two blocks of four are
            // summed and the last two land here.
            for (; j < dim_; ++j)
                s[0] += (x[j] - y[j]) * (x[j] - y[j]);
            return (s[0] + s[1]) + (s[2] + s[3]);
        }
        return vector_distance(metric_, row(a), norm(a), row(b), norm(b));
    }
    uint32_t greedy(uint32_t q, uint32_t cur, int l) const {
        float d = dist(q, cur);
        for (bool better = true; better;) {
            better = false;
            // The loop is bound to the list of the row it started from, so changing cur inside
            // does not switch lists. The whole list is scanned, then the nearest row found is
            // expanded in the next pass.
            for (uint32_t n : links_[cur][l]) {
                const float dn = dist(q, n);
                if (dn < d) {
                    d = dn;
                    cur = n;
                    better = true;
                }
            }
        }
        return cur;
    }
    // The ef nearest rows found from `start` at layer l, ascending.
    std::vector<std::pair<float, uint32_t>> search_layer(uint32_t q, uint32_t start, int l) {
        // A new stamp marks all rows unvisited without clearing the array. Incrementing first
        // matters, as visited_ starts at 0.
        ++epoch_;
        using P = std::pair<float, uint32_t>;
        // cand yields the nearest row still to expand, while best keeps its farthest row on top,
        // ready to be evicted.
        std::priority_queue<P, std::vector<P>, std::greater<P>> cand;
        std::priority_queue<P> best;
        const float d0 = dist(q, start);
        cand.emplace(d0, start);
        best.emplace(d0, start);
        visited_[start] = epoch_;
        while (!cand.empty()) {
            const auto [d, c] = cand.top();
            // Once best is full and the nearest open candidate is farther than its worst entry,
            // the search ends.
            if (d > best.top().first && best.size() >= ef_)
                break;
            cand.pop();
            for (uint32_t n : links_[c][l]) {
                if (visited_[n] == epoch_)
                    continue;
                visited_[n] = epoch_;
                const float dn = dist(q, n);
                if (best.size() < ef_ || dn < best.top().first) {
                    cand.emplace(dn, n);
                    best.emplace(dn, n);
                    if (best.size() > ef_)
                        best.pop();
                }
            }
        }
        std::vector<P> out;
        while (!best.empty()) {
            out.push_back(best.top());
            best.pop();
        }
        std::reverse(out.begin(), out.end());
        return out;
    }
    // The heuristic: keep a candidate only when it is nearer to q than to every kept one.
    std::vector<uint32_t> select(uint32_t, const std::vector<std::pair<float, uint32_t>>& sorted,
                                 uint32_t m) const {
        std::vector<uint32_t> kept;
        // Needs ascending distances. For q at 0 and rows at 1, 1.5 and -2 under squared L2, 1 is
        // kept; 1.5 is dropped, being 0.25 from 1 but 2.25 from q; -2 is kept, as 9 is not below
        // 4. Fewer than m rows may result.
        for (const auto& [d, c] : sorted) {
            if (kept.size() >= m)
                break;
            bool good = true;
            for (uint32_t k : kept)
                if (dist(c, k) < d) {
                    good = false;
                    break;
                }
            if (good)
                kept.push_back(c);
        }
        return kept;
    }
    // Distances are not stored with the links, so they are recomputed from n and sorted as select
    // requires. The list can end up well below cap.
    void shrink(uint32_t n, int l, uint32_t cap) {
        std::vector<std::pair<float, uint32_t>> list;
        for (uint32_t x : links_[n][l])
            list.emplace_back(dist(n, x), x);
        std::sort(list.begin(), list.end());
        links_[n][l] = select(n, list, cap);
    }

    const std::vector<float>& data_;
    uint32_t dim_;
    VectorMetric metric_;
    uint32_t m_;
    uint32_t ef_;
    std::mt19937_64 rng_;
    size_t rows_ = 0;
    std::vector<float> norms_;
    Layers links_;
    std::vector<uint32_t> visited_;
    uint32_t epoch_ = 0;
};

}  // namespace mirelo::sidecar_test
