// The generated graph the query benchmarks share: a fixed-seed random graph written once per run
// as a database file and removed at exit. Nodes carry one of three label sets and two integer
// properties; edges are directed, labelled KNOWS or LIKES, with an integer weight.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "model/graph.h"
#include "runtime/ltj/persist.h"
#include "store/io.h"

namespace mirelo::bench {

struct BenchGraphSpec {
    uint32_t nodes = 100'000;
    uint32_t edges = 2'400'000;
    uint64_t seed = 17;
};

// Node n: label Person (two thirds) or City, every tenth node also Admin; properties "id" = n
// and "score" in [0, 1000). Edge e: endpoints uniform over the nodes (self-loops and parallel
// edges occur), label KNOWS (three quarters) or LIKES, property "weight" in [0, 100).
inline MemoryGraphStore make_bench_graph(const BenchGraphSpec& spec) {
    std::mt19937_64 rng(spec.seed);
    std::vector<std::string> node_ids(spec.nodes), edge_ids(spec.edges);
    std::vector<LabelType> node_labels(spec.nodes), edge_labels(spec.edges);
    std::vector<PropertyMap> node_props(spec.nodes), edge_props(spec.edges);
    for (uint32_t i = 0; i < spec.nodes; ++i) {
        node_ids[i] = "n" + std::to_string(i);
        const char* kind = rng() % 3 == 0 ? "City" : "Person";
        node_labels[i] =
            i % 10 == 0 ? LabelType::from_labels({kind, "Admin"}) : LabelType::label(kind);
        node_props[i].emplace("id", Value(Value::Int{int64_t{i}}));
        node_props[i].emplace("score", Value(Value::Int{int64_t(rng() % 1000)}));
    }
    std::vector<NodeId> src(spec.edges), dst(spec.edges);
    std::vector<bool> directed(spec.edges, true);
    for (uint32_t e = 0; e < spec.edges; ++e) {
        edge_ids[e] = "e" + std::to_string(e);
        src[e] = NodeId(rng() % spec.nodes);
        dst[e] = NodeId(rng() % spec.nodes);
        edge_labels[e] = LabelType::label(rng() % 4 == 0 ? "LIKES" : "KNOWS");
        edge_props[e].emplace("weight", Value(Value::Int{int64_t(rng() % 100)}));
    }
    return MemoryGraphStore::from_parts(std::move(node_ids), std::move(node_labels),
                                        std::move(node_props), std::move(edge_ids),
                                        std::move(edge_labels), std::move(edge_props),
                                        std::move(src), std::move(dst), std::move(directed));
}

// The database file of the default spec, written on first call (under $TMPDIR or /tmp, named by
// the process id) and removed, with the triple index file a query writes beside it, when the
// process exits.
inline const std::string& bench_graph_file() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string p = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                        "/mirelo_bench_graph_" + std::to_string(::getpid()) + ".db";
        ::unlink(p.c_str());
        if (auto w = write_graph_file(make_bench_graph(BenchGraphSpec{}), p); !w.ok()) {
            std::fprintf(stderr, "cannot write the benchmark database: %s\n",
                         w.error().message.c_str());
            std::abort();
        }
        return p;
    }();
    // Registered once the path exists, so the handler runs before the path is destroyed.
    static const int cleanup = std::atexit([] {
        ::unlink(path.c_str());
        ::unlink(ltj_sidecar_path(path).c_str());
    });
    (void)cleanup;
    return path;
}

}  // namespace mirelo::bench
