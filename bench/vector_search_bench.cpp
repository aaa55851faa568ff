// Vector search: the exhaustive scan against the single-core read bandwidth of the same bytes,
// and HNSW queries per second with their recall@10. The HNSW benchmarks read the data set that
// bench/hnsw_compare.py writes into MIRELO_VEC_BENCH_DIR (raw f32 rows, queries and the true
// top-10); without it they generate a clustered set of the same shape themselves. The graph is
// built once (M 16, ef_construction 100) and cached there as a sidecar, read back through the
// sidecar reader.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "../tests/cpp/vector_sidecar_writer.h"
#include "raw_file.h"
#include "store/vector_sidecar.h"
#include "vector/hnsw.h"
#include "vector/store.h"

namespace mirelo {
namespace {

constexpr uint32_t kDim = 128;
constexpr size_t kRows = 100000;
constexpr size_t kQueries = 1000;
constexpr uint32_t kM = 16;
constexpr uint32_t kEfConstruction = 100;

// Empty when the file is missing: the benchmark then generates its own vectors.
template <class T>
std::vector<T> read_raw(const std::string& path) {
    return bench::read_raw<T>(path).value_or(std::vector<T>{});
}

struct DataSet {
    VectorStore store;
    std::vector<float> queries;
    std::vector<uint32_t> truth;  // 10 node ids per query
};

const DataSet& data_set() {
    static const DataSet set = [] {
        DataSet d;
        const char* dir_env = std::getenv("MIRELO_VEC_BENCH_DIR");
        const std::string dir = dir_env ? dir_env : "";
        std::vector<float> data =
            dir.empty() ? std::vector<float>{} : read_raw<float>(dir + "/data.f32");
        if (!data.empty()) {
            d.queries = read_raw<float>(dir + "/queries.f32");
            d.truth = read_raw<uint32_t>(dir + "/truth.u32");
        } else {
            std::vector<float> all =
                sidecar_test::clustered_vectors(kRows + kQueries, kDim, 100, 42);
            data.assign(all.begin(), all.begin() + kRows * kDim);
            d.queries.assign(all.begin() + kRows * kDim, all.end());
        }
        const size_t rows = data.size() / kDim;
        const std::string cached = dir.empty() ? "" : dir + "/g.db.vec.emb";
        Result<VectorSidecar> read = cached.empty()
                                         ? Result<VectorSidecar>(Err{IoError::other("no cache")})
                                         : read_vector_sidecar(cached);
        if (!read.ok()) {
            sidecar_test::SidecarSpec spec;
            spec.dim = kDim;
            for (size_t i = 0; i < rows; ++i)
                spec.ids.push_back(static_cast<uint32_t>(i));
            spec.data = data;
            spec.hnsw = sidecar_test::HnswBuilder(data, kDim, VectorMetric::SquaredL2, kM,
                                                  kEfConstruction, 7)
                            .build();
            const std::vector<uint8_t> bytes = sidecar_test::encode_sidecar(spec);
            if (!cached.empty())
                sidecar_test::write_bytes(cached, bytes);
            read = parse_vector_sidecar(bytes);
        }
        d.store = VectorStore::from_sidecar(std::move(read).value());
        if (d.truth.empty()) {
            for (size_t q = 0; q < d.queries.size() / kDim; ++q) {
                const std::vector<Neighbour> exact = global_sorted(
                    d.store, std::span<const float>(d.queries).subspan(q * kDim, kDim));
                for (size_t i = 0; i < 10; ++i)
                    d.truth.push_back(exact[i].node);
            }
        }
        return d;
    }();
    return set;
}

void BM_HnswQuery(benchmark::State& state) {
    const DataSet& d = data_set();
    const uint32_t beam = static_cast<uint32_t>(state.range(0));
    const size_t queries = d.queries.size() / kDim;
    size_t hits = 0, asked = 0;
    for (auto _ : state) {
        for (size_t q = 0; q < queries; ++q) {
            std::vector<float> query(d.queries.begin() + q * kDim,
                                     d.queries.begin() + (q + 1) * kDim);
            std::unique_ptr<HnswSearch> s =
                HnswSearch::start(d.store, *d.store.hnsw, std::move(query), beam);
            std::set<uint32_t> truth(d.truth.begin() + q * 10, d.truth.begin() + (q + 1) * 10);
            for (int i = 0; i < 10; ++i) {
                std::optional<Neighbour> n = s->next_neighbour();
                if (!n)
                    break;
                hits += truth.count(n->node);
            }
            asked += 10;
        }
    }
    state.counters["qps"] =
        benchmark::Counter(double(queries) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["recall10"] = double(hits) / double(asked);
}
BENCHMARK(BM_HnswQuery)
    ->Arg(10)
    ->Arg(16)
    ->Arg(24)
    ->Arg(32)
    ->Arg(48)
    ->Arg(64)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond);

// The exhaustive stream: every row scored and the list sorted.
void BM_GlobalSorted(benchmark::State& state) {
    const DataSet& d = data_set();
    const std::span<const float> q = std::span<const float>(d.queries).subspan(0, kDim);
    for (auto _ : state)
        benchmark::DoNotOptimize(global_sorted(d.store, q));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.store.data.size() * 4));
}
BENCHMARK(BM_GlobalSorted)->Unit(benchmark::kMillisecond);

// What an exhaustive NEAREST pays: every row scored, then ten pulls from the lazily ranked stream.
void BM_ExhaustiveStreamTop10(benchmark::State& state) {
    const DataSet& d = data_set();
    const std::span<const float> q = std::span<const float>(d.queries).subspan(0, kDim);
    for (auto _ : state) {
        std::unique_ptr<NeighbourStream> s = nearest_stream(d.store, q, false);
        for (int i = 0; i < 10; ++i)
            benchmark::DoNotOptimize(s->next_neighbour());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.store.data.size() * 4));
}
BENCHMARK(BM_ExhaustiveStreamTop10)->Unit(benchmark::kMillisecond);

// Scoring alone, without the sort.
void BM_ScanScores(benchmark::State& state) {
    const DataSet& d = data_set();
    const std::span<const float> q = std::span<const float>(d.queries).subspan(0, kDim);
    const size_t rows = d.store.row_count();
    std::vector<const float*> ptrs(rows);
    for (size_t r = 0; r < rows; ++r)
        ptrs[r] = d.store.data.data() + r * kDim;
    std::vector<float> out(rows);
    for (auto _ : state) {
        batch_distances(VectorMetric::SquaredL2, q, 0.0f, kDim, ptrs.data(), nullptr, rows,
                        out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.store.data.size() * 4));
}
BENCHMARK(BM_ScanScores)->Unit(benchmark::kMillisecond);

// The machine's single-core read bandwidth over the same bytes: a sum of 64-bit words, the
// cheapest loop that touches every byte.
void BM_ReadBandwidth(benchmark::State& state) {
    const DataSet& d = data_set();
    const auto* words = reinterpret_cast<const uint64_t*>(d.store.data.data());
    const size_t n = d.store.data.size() / 2;
    for (auto _ : state) {
        uint64_t a = 0, b = 0, c = 0, e = 0;
        for (size_t i = 0; i + 4 <= n; i += 4) {
            a += words[i];
            b += words[i + 1];
            c += words[i + 2];
            e += words[i + 3];
        }
        benchmark::DoNotOptimize(a + b + c + e);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n * 8));
}
BENCHMARK(BM_ReadBandwidth)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirelo
