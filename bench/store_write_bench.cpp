// Writing through the store: 100,000 nodes and 400,000 edges inserted by the mutation operations
// into a store opened on an empty database (inserts per second), then saved (save time, which
// includes materialising base plus overlay and the switch to the saved file).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "store/lazy.h"

namespace mirelo {
namespace {

// Builds a random graph through the store's insert calls and times either the inserts or the save
// that follows. Both benchmarks start each iteration from deleted files and a newly opened store,
// and reseed the generator, so every iteration writes the same graph. Setup and normal teardown
// run with the timer paused.
constexpr uint32_t kNodes = 100'000;
constexpr uint32_t kEdges = 400'000;

std::string bench_path() {
    return "/tmp/mirelo_store_write_bench_" + std::to_string(::getpid()) + ".db";
}

void remove_files(const std::string& path) {
    // The empty suffix is the database itself. Results of unlink are ignored, since the files may
    // not exist yet.
    for (const char* suffix : {"", ".tmp", ".ltj"})
        ::unlink((path + suffix).c_str());
}

std::unique_ptr<LazyGraphStore> fresh_store(const std::string& path) {
    remove_files(path);
    auto opened = LazyGraphStore::open_or_create(path);
    if (!opened.ok()) {
        std::fprintf(stderr, "cannot open the benchmark database: %s\n",
                     opened.error().message.c_str());
        std::abort();
    }
    return std::move(opened).value();
}

// Expects an empty store: edge endpoints are drawn as numbers below kNodes, which presumes that
// the nodes just inserted received ids 0 to kNodes - 1.
void insert_all(LazyGraphStore& store, std::mt19937_64& rng) {
    const LabelType person = LabelType::label("Person");
    const LabelType knows = LabelType::label("KNOWS");
    for (uint32_t i = 0; i < kNodes; ++i) {
        PropertyMap props;
        props.emplace("id", Value(Value::Int{int64_t(i)}));
        props.emplace("name", Value(Value::Str{"p" + std::to_string(i)}));
        benchmark::DoNotOptimize(store.insert_node(person, std::move(props)).value());
    }
    for (uint32_t e = 0; e < kEdges; ++e) {
        PropertyMap props;
        props.emplace("w", Value(Value::Int{int64_t(rng() % 100)}));
        // Endpoints are drawn independently, so self-loops and parallel edges can occur. The flag
        // passed below is false for about one edge in ten.
        const NodeId s = NodeId(rng() % kNodes), t = NodeId(rng() % kNodes);
        benchmark::DoNotOptimize(
            store.insert_edge(s, t, rng() % 10 != 0, knows, std::move(props)).value());
    }
}

void BM_InsertNodesAndEdges(benchmark::State& state) {
    const std::string path = bench_path();
    for (auto _ : state) {
        state.PauseTiming();
        auto store = fresh_store(path);
        std::mt19937_64 rng(7);
        state.ResumeTiming();
        insert_all(*store, rng);
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    remove_files(path);
    // Nodes and edges count alike: 100,000 + 400,000 = 500,000 items per iteration.
    state.SetItemsProcessed(int64_t(state.iterations()) * (kNodes + kEdges));
}
BENCHMARK(BM_InsertNodesAndEdges)->Unit(benchmark::kMillisecond);

void BM_SaveInsertedGraph(benchmark::State& state) {
    const std::string path = bench_path();
    for (auto _ : state) {
        state.PauseTiming();
        auto store = fresh_store(path);
        std::mt19937_64 rng(7);
        insert_all(*store, rng);
        state.ResumeTiming();
        auto saved = store->save(path);
        if (!saved.ok()) {
            // After a failed save the break goes straight to the file cleanup; the store is
            // destroyed on leaving the loop body.
            state.SkipWithError(saved.error().message.c_str());
            break;
        }
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    remove_files(path);
    state.SetItemsProcessed(int64_t(state.iterations()) * (kNodes + kEdges));
}
// The count is fixed because each iteration repeats the whole untimed insertion before its save.
BENCHMARK(BM_SaveInsertedGraph)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace mirelo
