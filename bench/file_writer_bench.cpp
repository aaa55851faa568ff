// Writing a generated graph of about one million nodes and four million edges as a new
// database file: elements written per second and file bytes per edge.
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "store/io.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;

// Builds a seeded graph in memory and times writing it out as a file. Labels are dealt out in turn
// by index, while property values and endpoints are random, so the same sizes give the same graph
// on every run. Generation, removal of the previous file and the size query stay outside the
// measured time.
MemoryGraphStore generate(uint32_t nodes, uint32_t edges) {
    std::mt19937 rng(7);
    const std::vector<std::string> node_labels = {"Person", "City", "Company", "Tag"};
    const std::vector<std::string> edge_labels = {"KNOWS", "LIVES_IN", "WORKS_AT", "HAS_TAG"};
    GraphBuilder b;
    b.reserve(nodes, edges);
    for (uint32_t i = 0; i < nodes; ++i) {
        PropertyMap p;
        p.emplace("age", Value(Value::Int{int64_t(rng() % 100)}));
        p.emplace("name", Value(Value::Str{"name" + std::to_string(rng() % 50000)}));
        b.add_node("n" + std::to_string(i), LabelType::label(node_labels[i % node_labels.size()]),
                   std::move(p));
    }
    for (uint32_t j = 0; j < edges; ++j) {
        PropertyMap p;
        // Edge labels also repeat every four, so exactly the KNOWS edges carry "since", with
        // values from 1990 to 2019.
        if (j % 4 == 0)
            p.emplace("since", Value(Value::Int{int64_t(1990 + rng() % 30)}));
        const auto src = NodeId(rng() % nodes);
        const auto dst = NodeId(rng() % nodes);
        // Every tenth edge is undirected.
        b.add_edge("e" + std::to_string(j), src, dst, j % 10 != 0,
                   LabelType::label(edge_labels[j % edge_labels.size()]), std::move(p));
    }
    return std::move(b).finish();
}

void BM_WriteGraphFile(benchmark::State& state) {
    const auto nodes = uint32_t(state.range(0)), edges = uint32_t(state.range(1));
    const MemoryGraphStore g = generate(nodes, edges);
    const fs::path path =
        fs::temp_directory_path() / ("mirelo_bench_" + std::to_string(::getpid()) + ".db");
    std::uintmax_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each write must start with no file at the path; remove does nothing if there is none.
        fs::remove(path);
        state.ResumeTiming();
        if (!write_graph_file(g, path.string()).ok()) {
            state.SkipWithError("write failed");
            break;
        }
        state.PauseTiming();
        bytes = fs::file_size(path);
        state.ResumeTiming();
    }
    fs::remove(path);
    // Nodes and edges count alike: 1,000,000 + 4,000,000 = 5,000,000 items per write. The sum is
    // widened to 64 bits first.
    state.SetItemsProcessed(int64_t(state.iterations()) * (int64_t(nodes) + edges));
    // The whole file, nodes included, divided by the edges alone.
    state.counters["bytes_per_edge"] = double(bytes) / double(edges);
    state.counters["file_MB"] = double(bytes) / 1e6;
}

BENCHMARK(BM_WriteGraphFile)
    ->Args({1'000'000, 4'000'000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace mirelo
