// DEFAULT inference and save of a graph with mixed value types: a quarter of the elements are
// nodes of a few label sets, the rest edges, and every property alternates between integers,
// floats, strings, nulls and lists of them. Arguments: nodes, edges. The peak resident size of
// the process is reported as a counter (the fixture is written by a child process); run one
// size per process to read it per size (--benchmark_filter='.*/250000/750000').
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/graph.h"
#include "store/conformance.h"
#include "store/infer_default.h"
#include "store/io.h"
#include "store/lazy.h"

namespace mirelo {
namespace {

std::string bench_path() {
    return "/tmp/mirelo_infer_save_bench_" + std::to_string(::getpid()) + ".db";
}

void remove_files(const std::string& path) {
    for (const char* suffix : {"", ".tmp", ".ltj"})
        ::unlink((path + suffix).c_str());
}

Value mixed(uint64_t i) {
    switch (i % 6) {
        case 0:
            return Value(Value::Int{int64_t(i)});
        case 1:
            return Value(Value::Float{double(i) / 3});
        case 2:
            return Value(Value::Str{"s" + std::to_string(i % 97)});
        case 3:
            return Value();
        case 4:
            return Value(Value::List{{Value(Value::Int{1}), Value(Value::Float{2.5})}});
        default:
            return Value(
                Value::List{{Value(Value::Str{"x"}), Value(), Value(Value::Int{int64_t(i)})}});
    }
}

MemoryGraphStore mixed_graph(uint32_t nodes, uint32_t edges) {
    const std::vector<LabelType> node_sets = {LabelType::label("Person"), LabelType::label("City"),
                                              LabelType::from_labels({"Person", "Admin"}),
                                              LabelType::Star{}};
    const std::vector<LabelType> edge_sets = {LabelType::label("KNOWS"),
                                              LabelType::label("LIVES_IN")};
    std::vector<std::string> node_ids(nodes), edge_ids(edges);
    std::vector<LabelType> node_labels(nodes), edge_labels(edges);
    std::vector<PropertyMap> node_props(nodes), edge_props(edges);
    std::vector<NodeId> src(edges), dst(edges);
    std::vector<bool> directed(edges);
    for (uint32_t i = 0; i < nodes; ++i) {
        node_ids[i] = "n" + std::to_string(i);
        node_labels[i] = node_sets[i % node_sets.size()];
        node_props[i].emplace("v", mixed(i / node_sets.size()));
        if (i % 3 == 0)
            node_props[i].emplace("w", mixed(i / 7));
    }
    uint64_t x = 88172645463325252ULL;
    for (uint32_t j = 0; j < edges; ++j) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        edge_ids[j] = "e" + std::to_string(j);
        edge_labels[j] = edge_sets[j % edge_sets.size()];
        edge_props[j].emplace("since", mixed(j / 2));
        src[j] = uint32_t(x % nodes);
        dst[j] = uint32_t((x >> 32) % nodes);
        directed[j] = j % 5 != 0;
    }
    return MemoryGraphStore::from_parts(std::move(node_ids), std::move(node_labels),
                                        std::move(node_props), std::move(edge_ids),
                                        std::move(edge_labels), std::move(edge_props),
                                        std::move(src), std::move(dst), std::move(directed));
}

std::unique_ptr<LazyGraphStore> open_store(const std::string& path) {
    auto opened = LazyGraphStore::open(path);
    if (!opened.ok()) {
        std::fprintf(stderr, "cannot open the benchmark database: %s\n",
                     opened.error().message.c_str());
        std::abort();
    }
    return std::move(opened).value();
}

// Written by a child process, so that the graph built for writing does not count in this
// process's peak resident size.
void write_fixture(const std::string& path, benchmark::State& state) {
    remove_files(path);
    const pid_t child = ::fork();
    if (child == 0) {
        const MemoryGraphStore graph =
            mixed_graph(uint32_t(state.range(0)), uint32_t(state.range(1)));
        if (auto w = write_graph_file(graph, path); !w.ok()) {
            std::fprintf(stderr, "cannot write the benchmark database: %s\n",
                         w.error().message.c_str());
            std::_Exit(1);
        }
        std::_Exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "writing the benchmark database failed\n");
        std::abort();
    }
}

void report(benchmark::State& state) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = double(usage.ru_maxrss) / 1024.0;
    state.counters["elements"] = double(state.range(0) + state.range(1));
}

void BM_InferDefault(benchmark::State& state) {
    const std::string path = bench_path();
    write_fixture(path, state);
    auto store = open_store(path);
    size_t entries = 0;
    for (auto _ : state) {
        SchemaRef schema = infer_default_graph_type(*store);
        entries = schema->nodes.size() + schema->edges.size();
        benchmark::DoNotOptimize(schema);
    }
    state.counters["entries"] = double(entries);
    report(state);
    store.reset();
    remove_files(path);
}

// Save infers DEFAULT first (it is pending on a fresh open), then writes the whole file.
void BM_InferAndSave(benchmark::State& state) {
    const std::string path = bench_path();
    write_fixture(path, state);
    for (auto _ : state) {
        state.PauseTiming();
        auto store = open_store(path);
        state.ResumeTiming();
        if (auto saved = store->save(path); !saved.ok()) {
            state.SkipWithError(saved.error().message.c_str());
            break;
        }
    }
    report(state);
    remove_files(path);
}

// VALIDATE of DEFAULT: every element against the entries of its kind.
void BM_ValidateDefault(benchmark::State& state) {
    const std::string path = bench_path();
    write_fixture(path, state);
    auto store = open_store(path);
    const SchemaRef schema = infer_default_graph_type(*store);
    uint32_t violations = 0;
    for (auto _ : state) {
        const ValidationReport r = validate_graph_type(*store, *schema);
        violations = r.node_violations + r.edge_violations;
    }
    state.counters["violations"] = double(violations);
    report(state);
    store.reset();
    remove_files(path);
}

BENCHMARK(BM_ValidateDefault)->Args({25'000, 70'000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InferDefault)
    ->Args({25'000, 70'000})
    ->Args({250'000, 750'000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InferAndSave)
    ->Args({25'000, 70'000})
    ->Args({250'000, 750'000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace mirelo

BENCHMARK_MAIN();
