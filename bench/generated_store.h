// The generated database the store benchmarks read: about one million nodes (Person, City or
// Person:Admin, each with an integer id and score) and four million random edges (KNOWS, one in
// ten undirected), from a seeded generator, written once per process and deleted at exit.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
        std::string p = (std::filesystem::temp_directory_path() /
                         ("mirelo_store_bench_" + std::to_string(::getpid()) + ".db"))
                            .string();
        ::unlink(p.c_str());
        std::mt19937_64 rng(42);
        const LabelType kinds[] = {LabelType::label("Person"), LabelType::label("City"),
                                   LabelType::from_labels({"Person", "Admin"})};
        GraphBuilder b;
        b.reserve(kNodes, kEdges);
        for (uint32_t i = 0; i < kNodes; ++i) {
            LabelType labels = kinds[rng() % 3];
            PropertyMap props;
            props.emplace("id", Value(Value::Int{int64_t(i)}));
            props.emplace("score", Value(Value::Int{int64_t(rng() % 1000)}));
            b.add_node("n" + std::to_string(i), std::move(labels), std::move(props));
        }
        for (uint32_t e = 0; e < kEdges; ++e) {
            const auto src = NodeId(rng() % kNodes);
            const auto dst = NodeId(rng() % kNodes);
            const bool directed = rng() % 10 != 0;
            b.add_edge("e" + std::to_string(e), src, dst, directed, LabelType::label("KNOWS"), {});
        }
        MemoryGraphStore g = std::move(b).finish();
        auto w = write_graph_file(g, p);
        if (!w.ok()) {
            std::fprintf(stderr, "cannot write the benchmark database: %s\n",
                         w.error().message.c_str());
            std::abort();
        }
        return p;
    }();
    // Registered once the path exists, so the handler runs before the path is destroyed.
    static const int cleanup = std::atexit([] { ::unlink(path.c_str()); });
    (void)cleanup;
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
