// The reads a row-at-a-time engine makes, old and new API side by side over the generated
// 1M-node / 4M-edge file, so one run gives both figures: single-property reads (whole property
// map vs one property by name), label tests (LabelType vs record label ids), a full 1-hop
// expansion from every node (fresh edge vectors vs visitors, with and without a label test on
// the neighbour) and a label scan (copied list vs visitor). Arg 0 = old API, 1 = new API.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "generated_store.h"

namespace mirelo {
namespace {

using bench::kNodes;

LazyGraphStore& store() {
    static const std::unique_ptr<LazyGraphStore> s = [] {
        ::setenv("MIRELO_DISABLE_AUTO_INDEXES", "", 1);
        auto opened = bench::open_store();
        ::unsetenv("MIRELO_DISABLE_AUTO_INDEXES");
        return opened;
    }();
    return *s;
}

bool old_has_label(const LazyGraphStore& s, NodeId n, std::string_view label) {
    for (std::string_view name : s.node_labels(n).conjunct_label_refs())
        if (name == label)
            return true;
    return false;
}

// Nodes in id order (arg 1 = 0) mostly hit the page cache; random ones (arg 1 = 1) mostly miss.
void BM_PropertyRead(benchmark::State& state) {
    const LazyGraphStore& s = store();
    const bool fresh = state.range(0) != 0;
    const bool random = state.range(1) != 0;
    std::mt19937 rng(7);
    NodeId next = 0;
    int64_t sum = 0;
    for (auto _ : state) {
        const NodeId n = random ? NodeId(rng() % kNodes) : next++ % kNodes;
        if (fresh) {
            sum += s.node_property(n, "score")->get<Value::Int>().value;
        } else {
            sum += s.node_properties(n).at("score").get<Value::Int>().value;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PropertyRead)->ArgsProduct({{0, 1}, {0, 1}});

void BM_LabelTest(benchmark::State& state) {
    const LazyGraphStore& s = store();
    const bool fresh = state.range(0) != 0;
    NodeId next = 0;
    int64_t hits = 0;
    for (auto _ : state) {
        const NodeId n = next++ % kNodes;
        hits += fresh ? s.node_has_label(n, "Admin") : old_has_label(s, n, "Admin");
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_LabelTest)->Arg(0)->Arg(1);

// Every node's out and undirected edges with the neighbour's id; arg 1 = 1 also tests the
// neighbour's label, as MATCH (a)-[]->(b:Admin) does.
void BM_ExpandOneHop(benchmark::State& state) {
    const LazyGraphStore& s = store();
    const bool fresh = state.range(0) != 0;
    const bool label = state.range(1) != 0;
    int64_t edges = 0;
    int64_t reached = 0;
    for (auto _ : state) {
        for (NodeId n = 0; n < kNodes; ++n) {
            if (fresh) {
                auto visit = [&](EdgeId e) {
                    const NodeId t = s.edge_target(e);
                    ++edges;
                    if (!label || s.node_has_label(t, "Admin"))
                        reached += t;
                };
                s.for_each_out_edge(n, visit);
                s.for_each_undirected_edge(n, visit);
            } else {
                auto visit = [&](EdgeId e) {
                    const NodeId t = s.edge_target(e);
                    ++edges;
                    if (!label || old_has_label(s, t, "Admin"))
                        reached += t;
                };
                for (EdgeId e : s.out_edges(n))
                    visit(e);
                for (EdgeId e : s.undirected_edges(n))
                    visit(e);
            }
        }
    }
    benchmark::DoNotOptimize(reached);
    state.SetItemsProcessed(edges);
}
BENCHMARK(BM_ExpandOneHop)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_LabelScan(benchmark::State& state) {
    const LazyGraphStore& s = store();
    const bool fresh = state.range(0) != 0;
    int64_t count = 0;
    for (auto _ : state) {
        if (fresh) {
            s.for_each_node_with_label("Person", [&](NodeId n) { count += n & 1; });
        } else {
            const std::optional<std::vector<NodeId>> ids = s.node_ids_with_label("Person");
            for (NodeId n : *ids)
                count += n & 1;
        }
    }
    benchmark::DoNotOptimize(count);
}
BENCHMARK(BM_LabelScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirelo
