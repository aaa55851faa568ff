// Graphs for the triple index tests: a database file written from a list of edges and opened as a
// store (removed when the test ends), a seeded random edge list, the quads a store's live edges
// should give, and a scoped environment variable.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "model/graph.h"
#include "runtime/ltj/triple_index.h"
#include "store/io.h"
#include "store/lazy.h"

namespace mirelo::ltj_test {

struct TestEdge {
    NodeId source = 0;
    NodeId target = 0;
    bool directed = true;
    std::vector<std::string> labels;
};

inline LabelType label_set(const std::vector<std::string>& names) {
    if (names.empty())
        return LabelType::Star{};
    return LabelType::from_labels(std::span<const std::string>(names));
}

class GraphFile {
  public:
    GraphFile(uint32_t node_count, const std::vector<TestEdge>& edges) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = fmt::format("mirelo_ltj_{}_{}_{}.db", ::getpid(),
                                       info->test_suite_name(), info->name());
        std::replace(name.begin(), name.end(), '/', '_');  // parameterised tests
        path_ = (std::filesystem::path(::testing::TempDir()) / name).string();
        std::error_code ec;
        std::filesystem::remove(path_, ec);
        std::vector<std::string> node_ids, edge_ids;
        std::vector<LabelType> node_labels(node_count, LabelType::label("N")), edge_labels;
        std::vector<PropertyMap> node_props(node_count), edge_props(edges.size());
        std::vector<NodeId> src, dst;
        std::vector<bool> directed;
        for (uint32_t i = 0; i < node_count; ++i)
            node_ids.push_back(fmt::format("n{}", i));
        for (size_t i = 0; i < edges.size(); ++i) {
            edge_ids.push_back(fmt::format("e{}", i));
            edge_labels.push_back(label_set(edges[i].labels));
            src.push_back(edges[i].source);
            dst.push_back(edges[i].target);
            directed.push_back(edges[i].directed);
        }
        auto graph = MemoryGraphStore::from_parts(
            std::move(node_ids), std::move(node_labels), std::move(node_props), std::move(edge_ids),
            std::move(edge_labels), std::move(edge_props), std::move(src), std::move(dst),
            std::move(directed));
        if (auto w = write_graph_file(graph, path_); !w)
            throw std::runtime_error(w.error().message);
        auto opened = LazyGraphStore::open(path_);
        if (!opened)
            throw std::runtime_error(opened.error().message);
        store_ = std::move(opened).value();
    }
    ~GraphFile() {
        store_.reset();
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    LazyGraphStore& operator*() { return *store_; }
    LazyGraphStore* operator->() const { return store_.get(); }

  private:
    std::string path_;
    std::unique_ptr<LazyGraphStore> store_;
};

// Dense random edges over few nodes, so that prefixes share values: self-loops, parallel edges,
// undirected edges and edges with zero to two labels (a repeated label now and then).
inline TestEdge random_edge(std::mt19937& rng, uint32_t node_count) {
    static const char* const kLabels[] = {"A", "B", "C", "D"};
    TestEdge e;
    e.source = rng() % node_count;
    e.target = rng() % 8 == 0 ? e.source : rng() % node_count;
    e.directed = rng() % 4 != 0;
    const unsigned n = rng() % 5 == 0 ? 0 : rng() % 3 == 0 ? 2 : 1;
    for (unsigned i = 0; i < n; ++i)
        e.labels.emplace_back(kLabels[rng() % 4]);
    return e;
}

inline std::vector<TestEdge> random_edges(std::mt19937& rng, uint32_t node_count,
                                          uint32_t edge_count) {
    std::vector<TestEdge> edges;
    for (uint32_t i = 0; i < edge_count; ++i)
        edges.push_back(random_edge(rng, node_count));
    return edges;
}

// The quads the store's live edges give, written independently of the build: one per distinct
// label (the empty text for none) and direction, label ids from `index`; a label it does not
// know gets no quad.
inline std::vector<Quad> expected_quads(const LazyGraphStore& store, const TripleIndex& index,
                                        bool anydir) {
    std::vector<Quad> out;
    auto add = [&](EdgeId e, bool directed) {
        const NodeId s = store.edge_source(e), t = store.edge_target(e);
        std::vector<std::string> names = store.edge_labels(e).conjunct_labels();
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        if (names.empty())
            names.emplace_back();
        for (const std::string& name : names) {
            const auto l = index.label_id(name);
            if (!l)
                continue;
            out.push_back({s, *l, t, e});
            if (directed ? anydir : s != t)
                out.push_back({t, *l, s, e});
        }
    };
    for (EdgeId e : store.directed_edge_ids())
        add(e, true);
    for (EdgeId e : store.undirected_edge_ids())
        add(e, false);
    sort_quads(out);
    return out;
}

// Sets (or with no value unsets) an environment variable for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = ::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace mirelo::ltj_test
