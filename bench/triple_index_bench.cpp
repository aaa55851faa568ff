// The triple index over four million generated edges (one million nodes, or a hundred thousand
// for the denser graph; one edge in ten undirected; one label or eight labels of skewed
// frequency; fixed seed): build time and bytes per edge of the compact and the array form, and
// the cursor operations the join uses most.
// Arguments: form (0 compact, 1 array), label count (and node count for the build).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "model/graph.h"
#include "runtime/ltj/iterator.h"
#include "runtime/ltj/triple_index.h"
#include "store/io.h"
#include "store/lazy.h"

namespace mirelo {
namespace {

constexpr uint32_t kNodes = 1'000'000;
constexpr uint32_t kEdges = 4'000'000;
// The quads a build would collect from such a graph, in edge order.
const std::vector<Quad>& generated_quads(uint32_t labels, uint32_t nodes = kNodes) {
    static std::map<std::pair<uint32_t, uint32_t>, std::vector<Quad>> cache;
    auto [it, fresh] = cache.try_emplace(std::pair{labels, nodes});
    if (fresh) {
        std::mt19937_64 rng(42);
        std::vector<Quad>& q = it->second;
        q.reserve(kEdges + kEdges / 8);
        for (uint32_t e = 0; e < kEdges; ++e) {
            const uint32_t s = static_cast<uint32_t>(rng() % nodes);
            const uint32_t t = static_cast<uint32_t>(rng() % nodes);
            // Skewed labels: the first few carry most edges, as in real graphs.
            const uint32_t l =
                static_cast<uint32_t>(std::min<uint64_t>(rng() % 16, rng() % 16) % labels);
            q.push_back({s, l, t, e});
            if (rng() % 10 == 0 && s != t)
                q.push_back({t, l, s, e});
        }
    }
    return it->second;
}

size_t trie_bytes(const CompactTrie& t) {
    return t.bits.words.capacity() * 8 + t.bits.select_samples.capacity() * 4 +
           t.bits.succ0.distance.capacity() * 2 + t.bits.succ0.block.capacity() * 8 +
           t.seq.words.capacity() * 8;
}

size_t repr_bytes(const IndexRepresentation& r) {
    if (const CompactIndex* c = r.compact()) {
        size_t n = c->leaf_offsets.capacity() * 4 + c->leaf_eids.capacity() * 4;
        for (const CompactTrie& t : c->tries)
            n += trie_bytes(t);
        return n;
    }
    size_t n = 0;
    for (const auto& list : *r.arrays())
        n += list.capacity() * sizeof(Quad);
    return n;
}

uint32_t labels_arg(const benchmark::State& state) {
    return static_cast<uint32_t>(state.range(1));
}
IndexRepr repr_arg(const benchmark::State& state) {
    return state.range(0) == 0 ? IndexRepr::Compact : IndexRepr::Array;
}

// One index per form and label count, kept for the process: the array forms are large.
const TripleIndex& index_of(const benchmark::State& state) {
    static std::map<std::pair<IndexRepr, uint32_t>, TripleIndex> cache;
    const auto key = std::pair{repr_arg(state), labels_arg(state)};
    auto it = cache.find(key);
    if (it == cache.end()) {
        std::vector<std::string> names;
        for (uint32_t l = 0; l < key.second; ++l)
            names.push_back("L" + std::to_string(l));
        it = cache
                 .emplace(
                     key,
                     TripleIndex::from_sidecar_parts(
                         IndexRepresentation::build(generated_quads(key.second), key.first), names))
                 .first;
    }
    return it->second;
}

void label(benchmark::State& state) {
    state.SetLabel(
        fmt::format("{}, {} labels", index_repr_text(repr_arg(state)), labels_arg(state)));
}

void BM_Build(benchmark::State& state) {
    const IndexRepr repr = repr_arg(state);
    const uint32_t nodes = static_cast<uint32_t>(state.range(2));
    const std::vector<Quad>& quads = generated_quads(labels_arg(state), nodes);
    size_t bytes = 0;
    for (auto _ : state) {
        IndexRepresentation r = IndexRepresentation::build(quads, repr);
        bytes = repr_bytes(r);
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(
        fmt::format("{}, {} labels, {} nodes", index_repr_text(repr), labels_arg(state), nodes));
    state.counters["quads"] = static_cast<double>(quads.size());
    state.counters["bytes_per_edge"] = static_cast<double>(bytes) / kEdges;
    state.counters["MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Random sources, sampled once so that every form sees the same ones.
const std::vector<Quad>& probes(uint32_t labels) {
    static std::map<uint32_t, std::vector<Quad>> cache;
    auto [it, fresh] = cache.try_emplace(labels);
    if (fresh) {
        std::mt19937_64 rng(7);
        const auto& q = generated_quads(labels);
        for (int i = 0; i < 1 << 16; ++i)
            it->second.push_back(q[rng() % q.size()]);
    }
    return it->second;
}

// Out-neighbours under one label: open with source and label, then the distinct targets.
void BM_Neighbours(benchmark::State& state) {
    const TripleIndex& ix = index_of(state);
    size_t i = 0, values = 0;
    for (auto _ : state) {
        const Quad& p = probes(labels_arg(state))[i++ & 0xFFFF];
        TripleCursor c = TripleCursor::open({p[0], p[1], std::nullopt}, ix);
        const auto out = c.distinct(2);
        values += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    label(state);
    state.counters["values_per_op"] =
        static_cast<double>(values) / static_cast<double>(state.iterations());
}

// A leapfrog intersection: the targets of a's edges that are also sources of edges into b's
// sources, by alternating seeks on two cursors that fix a first column with down.
void BM_LeapfrogSeek(benchmark::State& state) {
    const TripleIndex& ix = index_of(state);
    size_t i = 0;
    uint64_t seeks = 0;
    for (auto _ : state) {
        const Quad& p = probes(labels_arg(state))[i++ & 0xFFFF];
        TripleCursor a = TripleCursor::open({std::nullopt, std::nullopt, std::nullopt}, ix);
        TripleCursor b = TripleCursor::open({std::nullopt, std::nullopt, std::nullopt}, ix);
        a.down(0, p[0]);  // a's targets
        b.down(2, p[2]);  // sources of edges into p's target
        std::optional<uint32_t> v = a.seek(2, 0);
        while (v) {
            const auto w = b.seek(0, *v);
            ++seeks;
            if (!w)
                break;
            if (*w == *v) {
                if (*v == UINT32_MAX)
                    break;
                v = a.seek(2, *v + 1);
            } else {
                v = a.seek(2, *w);
            }
            ++seeks;
        }
        b.up(2);
        a.up(0);
    }
    label(state);
    state.counters["seeks_per_op"] =
        static_cast<double>(seeks) / static_cast<double>(state.iterations());
}

// Planning counts and the edge ids of a fixed triple.
void BM_CountAndEdgeIds(benchmark::State& state) {
    const TripleIndex& ix = index_of(state);
    size_t i = 0;
    uint64_t ids = 0;
    for (auto _ : state) {
        const Quad& p = probes(labels_arg(state))[i++ & 0xFFFF];
        TripleCursor c = TripleCursor::open({std::nullopt, p[1], std::nullopt}, ix);
        benchmark::DoNotOptimize(c.count(0));
        c.down(0, p[0]);
        benchmark::DoNotOptimize(c.count(2));
        c.down(2, p[2]);
        ids += c.edge_ids().size();
    }
    label(state);
    state.counters["ids_per_op"] =
        static_cast<double>(ids) / static_cast<double>(state.iterations());
}

// The whole build at open: every live edge read through the store, then the representation.
// The database (one million nodes, the edges of the generated quads with eight labels) is
// written once per run.
const LazyGraphStore& bench_store() {
    static std::unique_ptr<LazyGraphStore> store = [] {
        const std::string path =
            "/tmp/mirelo_triple_index_bench_" + std::to_string(::getpid()) + ".db";
        ::unlink(path.c_str());
        std::vector<std::string> node_ids(kNodes), edge_ids;
        std::vector<LabelType> node_labels(kNodes, LabelType::label("N")), edge_labels;
        std::vector<PropertyMap> node_props(kNodes);
        std::vector<NodeId> src, dst;
        std::vector<bool> directed;
        for (uint32_t i = 0; i < kNodes; ++i)
            node_ids[i] = "n" + std::to_string(i);
        const auto& quads = generated_quads(8);
        for (size_t i = 0; i < quads.size(); ++i) {
            const Quad& q = quads[i];
            if (edge_ids.size() > q[3])
                continue;  // the reverse quad of an undirected edge
            const bool undirected = i + 1 < quads.size() && quads[i + 1][3] == q[3];
            edge_ids.push_back("e" + std::to_string(q[3]));
            edge_labels.push_back(LabelType::label("L" + std::to_string(q[1])));
            src.push_back(q[0]);
            dst.push_back(q[2]);
            directed.push_back(!undirected);
        }
        std::vector<PropertyMap> edge_props(edge_ids.size());
        MemoryGraphStore g = MemoryGraphStore::from_parts(
            std::move(node_ids), std::move(node_labels), std::move(node_props), std::move(edge_ids),
            std::move(edge_labels), std::move(edge_props), std::move(src), std::move(dst),
            std::move(directed));
        if (auto w = write_graph_file(g, path); !w.ok()) {
            std::fprintf(stderr, "cannot write the benchmark database: %s\n",
                         w.error().message.c_str());
            std::abort();
        }
        ::setenv("MIRELO_DISABLE_AUTO_INDEXES", "", 1);
        auto r = LazyGraphStore::open(path);
        ::unsetenv("MIRELO_DISABLE_AUTO_INDEXES");
        ::unlink(path.c_str());  // the open file stays readable
        if (!r.ok()) {
            std::fprintf(stderr, "open failed: %s\n", r.error().message.c_str());
            std::abort();
        }
        return std::move(r).value();
    }();
    return *store;
}

void BM_BuildFromStore(benchmark::State& state) {
    const LazyGraphStore& store = bench_store();
    ::setenv("MIRELO_LTJ_REPR", std::string(index_repr_text(repr_arg(state))).c_str(), 1);
    for (auto _ : state) {
        TripleIndex ix = TripleIndex::build(store, false);
        benchmark::DoNotOptimize(ix);
    }
    ::unsetenv("MIRELO_LTJ_REPR");
    label(state);
}

// The third argument is the node count: a denser graph shares more trie prefixes.
BENCHMARK(BM_Build)
    ->ArgsProduct({{0, 1}, {1, 8}, {kNodes, kNodes / 10}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildFromStore)
    ->ArgsProduct({{0, 1}, {8}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Neighbours)->ArgsProduct({{0, 1}, {1, 8}});
BENCHMARK(BM_LeapfrogSeek)->ArgsProduct({{0, 1}, {1, 8}});
BENCHMARK(BM_CountAndEdgeIds)->ArgsProduct({{0, 1}, {1, 8}});

}  // namespace
}  // namespace mirelo
