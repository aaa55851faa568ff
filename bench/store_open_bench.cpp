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

#include "generated_store.h"

namespace mirelo {
namespace {

using bench::database_path;
using bench::kNodes;
using bench::open_store;

// Measures what it costs to open the generated database and then to read it. The open benchmark
// opens and drops a store in each iteration, while the read benchmarks open one store before their
// loop and time only the reads. The variable that turns automatic indexes off is process-wide, so
// each benchmark that sets it clears it again before the next one runs.
double resident_mib() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        // The first two fields of statm are total and resident size in pages; a failed parse or a
        // file that cannot be opened yields 0 rather than an error.
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_Open(benchmark::State& state) {
    const bool auto_indexes = state.range(0) != 0;
    // Called only for its effect: the path is settled before the loop, so that preparing the file
    // on first use is not charged to the first timed open.
    database_path();
    if (!auto_indexes)
        ::setenv("MIRELO_DISABLE_AUTO_INDEXES", "", 1);
    double after = 0;
    for (auto _ : state) {
        auto store = open_store();
        // Memory is read while the store is still alive, and both the reading and the teardown
        // stay outside the timed open.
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
    // The fixed seed gives every run the same sequence of nodes.
    std::mt19937 rng(7);
    int64_t reached = 0;
    for (auto _ : state) {
        const NodeId n = NodeId(rng() % kNodes);
        for (EdgeId e : store->out_edges(n))
            reached += store->edge_target(e);
        for (EdgeId e : store->in_edges(n))
            reached += store->edge_source(e);
        for (EdgeId e : store->undirected_edges(n))
            reached += store->edge_target(e);
    }
    // The sum of endpoint ids has no meaning of its own; it keeps the reads from being optimized
    // away.
    benchmark::DoNotOptimize(reached);
}
BENCHMARK(BM_NeighbourhoodReads);

void BM_LabelScan(benchmark::State& state) {
    ::setenv("MIRELO_DISABLE_AUTO_INDEXES", "", 1);
    auto store = open_store();
    ::unsetenv("MIRELO_DISABLE_AUTO_INDEXES");
    for (auto _ : state)
        benchmark::DoNotOptimize(store->node_ids_with_label("Person"));
}
BENCHMARK(BM_LabelScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirelo
