// The pattern interpreter on the shared generated graph (100,000 nodes, 2,400,000 random directed
// edges): two-hop path counts from one node and over all nodes, and a filtered one-hop scan.
// Rows are counted as the interpreter streams them, as a count(*) over the match would. The
// start node of the one-node count is found through the automatic index on Person.id.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_graph.h"
#include "optimizer/compile.h"
#include "runtime/engine.h"
#include "runtime/pattern.h"
#include "store/lazy.h"

namespace mirelo {
namespace {

LazyGraphStore& bench_store() {
    static const std::unique_ptr<LazyGraphStore> store = [] {
        auto opened = LazyGraphStore::open(bench::bench_graph_file());
        if (!opened) {
            std::fprintf(stderr, "cannot open the benchmark database: %s\n",
                         opened.error().message.c_str());
            std::abort();
        }
        return std::move(opened).value();
    }();
    return *store;
}

PathPattern pattern_of(const std::string& text) {
    auto compiled = compile_query(Schema::permissive(), text);
    if (!compiled) {
        std::fprintf(stderr, "%s\n", compiled.error().fmt().c_str());
        std::abort();
    }
    return compiled->query.joined_pattern();
}

void run_count(benchmark::State& state, const std::string& text) {
    LazyGraphStore& store = bench_store();
    const PathPattern pattern = pattern_of(text);
    uint64_t rows = 0;
    for (auto _ : state) {
        EngineContext ctx(store);
        rows = count_pattern_rows(ctx, pattern, 0);
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_TwoHopFromOneNode(benchmark::State& state) {
    run_count(state, "MATCH (a:Person WHERE a.id = 4242)-[]->()-[]->(c)");
}
BENCHMARK(BM_TwoHopFromOneNode)->Unit(benchmark::kMillisecond);

void BM_TwoHopAllNodes(benchmark::State& state) {
    run_count(state, "MATCH (a)-[]->(b)-[]->(c)");
}
BENCHMARK(BM_TwoHopAllNodes)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FilteredOneHop(benchmark::State& state) {
    run_count(state, "MATCH (a:Admin)-[e:LIKES]->(b) WHERE e.weight < 10");
}
BENCHMARK(BM_FilteredOneHop)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same one-hop scan with the rows built, as a query returning them would.
void BM_FilteredOneHopRows(benchmark::State& state) {
    LazyGraphStore& store = bench_store();
    const PathPattern pattern = pattern_of("MATCH (a:Admin)-[e:LIKES]->(b) WHERE e.weight < 10");
    size_t rows = 0;
    for (auto _ : state) {
        EngineContext ctx(store);
        rows = eval_pattern(ctx, pattern, 0).size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FilteredOneHopRows)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace mirelo
