// The generated database the store benchmarks read: about one million nodes (Person, City or
// Person:Admin, each with an integer id and score) and four million random edges (KNOWS, one in
// ten undirected), from a seeded generator, written once per process and deleted at exit.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "model/graph.h"
#include "store/io.h"
#include "store/lazy.h"

namespace mirelo::bench {

inline constexpr uint32_t kNodes = 1'000'000;
inline constexpr uint32_t kEdges = 4'000'000;

inline const std::string& database_path() {
    static const std::string path = [] {
        std::string p = "/tmp/mirelo_store_bench_" + std::to_string(::getpid()) + ".db";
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
            std::move(edge_labels), std::move(edge_props), std::move(src), std::move(dst),
            std::move(directed));
        auto w = write_graph_file(g, p);
        if (!w.ok()) {
            std::fprintf(stderr, "cannot write the benchmark database: %s\n",
                         w.error().message.c_str());
            std::abort();
        }
        std::atexit([] { ::unlink(database_path().c_str()); });
        return p;
    }();
    return path;
}

inline std::unique_ptr<LazyGraphStore> open_store() {
    auto r = LazyGraphStore::open(database_path());
    if (!r.ok()) {
        std::fprintf(stderr, "open failed: %s\n", r.error().message.c_str());
        std::abort();
    }
    return std::move(r).value();
}

}  // namespace mirelo::bench
