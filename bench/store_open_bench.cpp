// Opening a generated database of about one million nodes and four million edges: open time
// (with and without the automatic index build), resident memory after open, a full node scan
// with property reads, and neighbourhood reads. The file is generated once per run from a
// seeded generator and reused by every benchmark.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "model/graph.h"
#include "store/io.h"
#include "store/lazy.h"

namespace mirelo {
namespace {

constexpr uint32_t kNodes = 1'000'000;
constexpr uint32_t kEdges = 4'000'000;

const std::string& database_path() {
    static const std::string path = [] {
        std::string p = "/tmp/mirelo_store_open_bench_" + std::to_string(::getpid()) + ".db";
        ::unlink(p.c_str());
        std::mt19937_64 rng(42);
        const LabelType kinds[] = {LabelType::label("Person"), LabelType::label("City"),
                                   LabelType::from_labels({"Person", "Admin"})};
        std::vector<std::string> node_ids(kNodes), edge_ids(kEdges);
        std::vector<LabelType> node_labels(kNodes), edge_labels(kEdges, LabelType::label("KNOWS"));
        std::vector<PropertyMap> node_props(kNodes), edge_props(kEdges);
        for (uint32_t i = 0; i < kNodes; ++i) {
            node_ids[i] = "n" + std::to_string(i);
            node_labels[i] = kinds[rng() % 3];
            node_props[i].emplace("id", Value(Value::Int{int64_t(i)}));
            node_props[i].emplace("score", Value(Value::Int{int64_t(rng() % 1000)}));
        }
        std::vector<NodeId> src(kEdges), dst(kEdges);
        std::vector<bool> directed(kEdges);
        for (uint32_t e = 0; e < kEdges; ++e) {
            edge_ids[e] = "e" + std::to_string(e);
            src[e] = NodeId(rng() % kNodes);
            dst[e] = NodeId(rng() % kNodes);
            directed[e] = rng() % 10 != 0;
        }
        MemoryGraphStore g = MemoryGraphStore::from_parts(
            std::move(node_ids), std::move(node_labels), std::move(node_props), std::move(edge_ids),
            std::move(edge_labels), std::move(edge_props), std::move(src), std::move(dst), std::move(directed));
        auto w = write_graph_file(g, p);
        if (!w.ok()) {
            std::fprintf(stderr, "cannot write the benchmark database: %s\n", w.error().message.c_str());
            std::abort();
        }
        std::atexit([] { ::unlink(database_path().c_str()); });
        return p;
    }();
    return path;
}

std::unique_ptr<LazyGraphStore> open_store() {
    auto r = LazyGraphStore::open(database_path());
    if (!r.ok()) {
        std::fprintf(stderr, "open failed: %s\n", r.error().message.c_str());
        std::abort();
    }
    return std::move(r).value();
}

double resident_mib() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_Open(benchmark::State& state) {
    const bool auto_indexes = state.range(0) != 0;
    database_path();
    if (!auto_indexes) ::setenv("MIRELO_DISABLE_AUTO_INDEXES", "", 1);
    double after = 0;
    for (auto _ : state) {
        auto store = open_store();
        state.PauseTiming();
        after = resident_mib();
        benchmark::DoNotOptimize(store);
        store.reset();
        state.ResumeTiming();
    }
    ::unsetenv("MIRELO_DISABLE_AUTO_INDEXES");
    state.counters["resident_MiB_after_open"] = after;
}
BENCHMARK(BM_Open)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FullNodeScan(benchmark::State& state) {
    ::setenv("MIRELO_DISABLE_AUTO_INDEXES", "", 1);
    auto store = open_store();
    ::unsetenv("MIRELO_DISABLE_AUTO_INDEXES");
    for (auto _ : state) {
        int64_t sum = 0;
        for (NodeId n : store->node_ids()) {
            const PropertyMap p = store->node_properties(n);
            sum += p.at("score").get<Value::Int>().value;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kNodes);
}
BENCHMARK(BM_FullNodeScan)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_NeighbourhoodReads(benchmark::State& state) {
    ::setenv("MIRELO_DISABLE_AUTO_INDEXES", "", 1);
    auto store = open_store();
    ::unsetenv("MIRELO_DISABLE_AUTO_INDEXES");
    std::mt19937 rng(7);
    int64_t reached = 0;
    for (auto _ : state) {
        const NodeId n = NodeId(rng() % kNodes);
        for (EdgeId e : store->out_edges(n)) reached += store->edge_target(e);
        for (EdgeId e : store->in_edges(n)) reached += store->edge_source(e);
        for (EdgeId e : store->undirected_edges(n)) reached += store->edge_target(e);
    }
    benchmark::DoNotOptimize(reached);
}
BENCHMARK(BM_NeighbourhoodReads);

void BM_LabelScan(benchmark::State& state) {
    ::setenv("MIRELO_DISABLE_AUTO_INDEXES", "", 1);
    auto store = open_store();
    ::unsetenv("MIRELO_DISABLE_AUTO_INDEXES");
    for (auto _ : state) benchmark::DoNotOptimize(store->node_ids_with_label("Person"));
}
BENCHMARK(BM_LabelScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirelo
