// The breadth-first SHORTEST answer against the general search, and both against a breadth-first
// search and brute-force walkers written here, over small fixtures and seeded random graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "env_guard.h"
#include "pattern_fixture.h"
#include "runtime/engine.h"
#include "runtime/pattern.h"
#include "small_graph.h"

namespace mirelo {
namespace {

using namespace pattern_test;
using small_graph::build;
using small_graph::EdgeSpec;
using Texts = std::vector<std::string>;

Texts sorted(Texts t) {
    std::sort(t.begin(), t.end());
    return t;
}

class ShortestTest : public ::testing::Test {
  protected:
    void open(uint32_t n, const std::vector<EdgeSpec>& edges) {
        ctx.reset();
        file = std::make_unique<GraphFile>(build(n, edges), "shortest_test");
        ctx = std::make_unique<EngineContext>(file->store());
    }
    Texts run(const std::string& query, uint64_t limit = 0) {
        return rows_text(eval_pattern(*ctx, compile_pattern(query), limit));
    }
    // The rows with the breadth-first answer and with the general search, which must agree as
    // multisets, seeded and unseeded.
    Texts run_all_ways(const std::string& query) {
        const Texts bfs = run(query);
        EnvGuard no_bfs("MIRELO_DISABLE_SHORTEST_BFS", "");
        const Texts general = run(query);
        EXPECT_EQ(sorted(general), sorted(bfs)) << query;
        EnvGuard no_seeds("MIRELO_DISABLE_SEEDED_REPEAT", "");
        EXPECT_EQ(sorted(run(query)), sorted(bfs)) << query << " unseeded";
        return bfs;
    }

    std::unique_ptr<GraphFile> file;
    std::unique_ptr<EngineContext> ctx;
};

TEST_F(ShortestTest, AnyAndAllShortestBetweenTwoNodes) {
    // Two routes n0 -> n3 of two edges, the first through the first-discovered n1.
    open(5, {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {3, 4}});
    EXPECT_EQ(run_all_ways("MATCH ANY SHORTEST (a WHERE a.k = 0)-[]->{1,}(b WHERE b.k = 3)"),
              (Texts{"n0 e0 n1 e2 n3 | a=n0 b=n3"}));
    EXPECT_EQ(run_all_ways("MATCH ALL SHORTEST (a WHERE a.k = 0)-[]->{1,}(b WHERE b.k = 3)"),
              (Texts{"n0 e0 n1 e2 n3 | a=n0 b=n3", "n0 e1 n2 e3 n3 | a=n0 b=n3"}));
    // Driven backward from the smaller side; paths still run left to right.
    EXPECT_EQ(run_all_ways("MATCH ANY SHORTEST (a)-[]->{1,}(b WHERE b.k = 4)"),
              (Texts{"n0 e0 n1 e2 n3 e4 n4 | a=n0 b=n4", "n1 e2 n3 e4 n4 | a=n1 b=n4",
                     "n2 e3 n3 e4 n4 | a=n2 b=n4", "n3 e4 n4 | a=n3 b=n4"}));
    EXPECT_EQ(run_all_ways("MATCH ANY SHORTEST (a WHERE a.k = 4)<-[]-{1,}(b WHERE b.k = 0)"),
              (Texts{"n4 e4 n3 e2 n1 e0 n0 | a=n4 b=n0"}));
    // Lower bound 0: the zero-length path first; an upper bound cuts the levels.
    EXPECT_EQ(run_all_ways("MATCH ANY SHORTEST (a WHERE a.k = 0)-[]->{0,2}(b)"),
              (Texts{"n0 | a=n0 b=n0", "n0 e0 n1 | a=n0 b=n1", "n0 e1 n2 | a=n0 b=n2",
                     "n0 e0 n1 e2 n3 | a=n0 b=n3"}));
    EXPECT_EQ(run("MATCH ANY SHORTEST (a WHERE a.k = 0)-[]->{0,2}(b)", 2).size(), 2u);
    // A node both endpoints accept under lower bound 1 over directed edges: the general search.
    EXPECT_EQ(run_all_ways("MATCH ANY SHORTEST (a WHERE a.k = 0)-[]->{1,}(b WHERE b.k < 2)"),
              (Texts{"n0 e0 n1 | a=n0 b=n1"}));
    // Not the breadth-first shape: an edge variable, SHORTEST 2, any direction.
    EXPECT_EQ(run_all_ways("MATCH ANY SHORTEST (a WHERE a.k = 0)-[e]->{1,}(b WHERE b.k = 3)"),
              (Texts{"n0 e0 n1 e2 n3 | a=n0 b=n3 e=[e0 e2]"}));
    EXPECT_EQ(run("MATCH SHORTEST 2 PATHS (a WHERE a.k = 0)-[]-{1,}(b WHERE b.k = 3)").size(), 2u);
}

TEST_F(ShortestTest, UndirectedCyclesUnderLowerBoundOne) {
    // n1 has a self-loop (e1); n0 only the edge e0 to n1.
    open(2, {{0, 1, false}, {1, 1, false}});
    EXPECT_EQ(run_all_ways("MATCH ALL SHORTEST (a WHERE a.k = 1)~[]~{1,}(b WHERE b.k = 1)"),
              (Texts{"n1 u1 n1 | a=n1 b=n1"}));
    EXPECT_EQ(run_all_ways("MATCH ANY SHORTEST (a WHERE a.k = 0)~[]~{1,}(b WHERE b.k = 0)"),
              (Texts{"n0 u0 n1 u0 n0 | a=n0 b=n0"}));
    EXPECT_EQ(run("MATCH ANY SHORTEST (a WHERE a.k = 0)~[]~{1,1}(b WHERE b.k = 0)"), Texts{});
    EXPECT_EQ(run_all_ways("MATCH ANY SHORTEST (a WHERE a.k = 0)~[]~{1,}(b WHERE b.k = 1)"),
              (Texts{"n0 u0 n1 | a=n0 b=n1"}));
    // Two parallel edges: every closed walk of two edges is a shortest one.
    open(2, {{0, 1, false}, {1, 0, false}});
    EXPECT_EQ(run_all_ways("MATCH ALL SHORTEST (a WHERE a.k = 0)~[]~{1,}(b WHERE b.k = 0)"),
              (Texts{"n0 u0 n1 u0 n0 | a=n0 b=n0", "n0 u0 n1 u1 n0 | a=n0 b=n0",
                     "n0 u1 n1 u0 n0 | a=n0 b=n0", "n0 u1 n1 u1 n0 | a=n0 b=n0"}));
}

// Edges inserted or deleted since the file was opened take part in both searches.
TEST_F(ShortestTest, OverlayEdgesReachTheSearch) {
    open(4, {{0, 1}, {1, 2}, {2, 3}});
    auto added = file->store().insert_edge(0, 3, true, LabelType::from_labels({"R"}), {});
    ASSERT_TRUE(added);
    EXPECT_EQ(run_all_ways("MATCH ANY SHORTEST (a WHERE a.k = 0)-[]->{1,}(b WHERE b.k = 3)"),
              (Texts{"n0 e3 n3 | a=n0 b=n3"}));
    EXPECT_EQ(run_all_ways("MATCH ANY SHORTEST (a WHERE a.k = 3)<-[]-{1,}(b WHERE b.k = 0)"),
              (Texts{"n3 e3 n0 | a=n3 b=n0"}));
    file->store().delete_edge(1);
    EXPECT_EQ(run_all_ways("MATCH ALL SHORTEST (a WHERE a.k = 1)-[]->{1,}(b WHERE b.k = 3)"),
              Texts{});
}

// Rebuilding a path after the search holds no frame per element and copies no path per node.
TEST_F(ShortestTest, AllShortestAlongAMillionNodeChain) {
    const uint32_t n = 1000000;
    std::vector<std::string> node_ids(n), edge_ids(n - 1);
    std::vector<LabelType> node_labels(n, LabelType::Star{}), edge_labels(n - 1, LabelType::Star{});
    std::vector<NodeId> src(n - 1), dst(n - 1);
    for (uint32_t i = 0; i < n; ++i)
        node_ids[i] = fmt::format("n{}", i);
    for (uint32_t i = 0; i + 1 < n; ++i) {
        edge_ids[i] = fmt::format("e{}", i);
        src[i] = i;
        dst[i] = i + 1;
    }
    node_labels.front() = LabelType::from_labels({"Start"});
    node_labels.back() = LabelType::from_labels({"End"});
    ctx.reset();
    file = std::make_unique<GraphFile>(
        MemoryGraphStore::from_parts(node_ids, node_labels, std::vector<PropertyMap>(n), edge_ids,
                                     edge_labels, std::vector<PropertyMap>(n - 1), src, dst,
                                     std::vector<bool>(n - 1, true)),
        "shortest_chain");
    ctx = std::make_unique<EngineContext>(file->store());
    for (const char* q : {"MATCH ALL SHORTEST (a:Start)-[]->{1,}(b:End)",
                          "MATCH ANY SHORTEST (a:Start)-[]->*(b:End)"}) {
        const BindingRows rows = eval_pattern(*ctx, compile_pattern(q), 0);
        ASSERT_EQ(rows.size(), 1u) << q;
        EXPECT_EQ(rows[0].paths[0].size(), 2u * n - 1) << q;
    }
}

// ---- random graphs ----

struct RandomGraph {
    uint32_t n = 0;
    std::vector<EdgeSpec> edges;
};

RandomGraph random_graph(std::mt19937& rng, bool directed) {
    RandomGraph g;
    g.n = 2 + rng() % 6;
    const uint32_t m = rng() % 9;  // few enough that every trail can be listed
    for (uint32_t i = 0; i < m; ++i)
        g.edges.push_back({NodeId(rng() % g.n), NodeId(rng() % g.n), directed});
    return g;
}

// Steps from a node: (edge, next node), each edge in every direction the pattern allows; an
// undirected self-loop once.
std::vector<std::vector<std::pair<uint32_t, uint32_t>>> steps_of(const RandomGraph& g) {
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> out(g.n);
    for (uint32_t i = 0; i < g.edges.size(); ++i) {
        const EdgeSpec& e = g.edges[i];
        out[e.src].emplace_back(i, e.dst);
        if (!e.directed && e.src != e.dst)
            out[e.dst].emplace_back(i, e.src);
    }
    return out;
}

// Per (start, end): shortest length and number of shortest walks of at least one edge... or of
// zero edges from a node to itself when `lb` is 0.
std::map<std::pair<uint32_t, uint32_t>, std::pair<uint32_t, uint64_t>> bfs_table(
    const RandomGraph& g, uint32_t lb) {
    const auto steps = steps_of(g);
    std::map<std::pair<uint32_t, uint32_t>, std::pair<uint32_t, uint64_t>> out;
    for (uint32_t s = 0; s < g.n; ++s) {
        // Walk counts by length, up to n laps (a shortest walk is never longer).
        std::vector<uint64_t> count(g.n, 0);
        count[s] = 1;
        if (lb == 0)
            out[{s, s}] = {0, 1};
        for (uint32_t len = 1; len <= g.n; ++len) {
            std::vector<uint64_t> next(g.n, 0);
            for (uint32_t v = 0; v < g.n; ++v)
                for (auto [e, w] : steps[v])
                    next[w] += count[v];
            count = next;
            for (uint32_t t = 0; t < g.n; ++t)
                if (count[t] > 0 && !out.contains({s, t}))
                    out[{s, t}] = {len, count[t]};
        }
    }
    return out;
}

// Every path from `s` of 1 to `max_len` edges that keeps the mode, as "n0 e1 n2" texts.
void walk(const RandomGraph& g, const std::vector<std::vector<std::pair<uint32_t, uint32_t>>>& st,
          PathMode mode, size_t max_len, std::vector<uint32_t>& nodes, std::vector<uint32_t>& edges,
          Texts& out) {
    if (edges.size() == max_len)
        return;
    const bool directed = g.edges.empty() || g.edges[0].directed;
    for (auto [e, w] : st[nodes.back()]) {
        if (mode == PathMode::Trail && std::count(edges.begin(), edges.end(), e) > 0)
            continue;
        if (mode != PathMode::Trail && mode != PathMode::Walk) {
            const bool closes = mode == PathMode::Simple && w == nodes.front();
            const bool seen = std::count(nodes.begin(), nodes.end(), w) > 0;
            if (seen && !closes)
                continue;
        }
        nodes.push_back(w);
        edges.push_back(e);
        std::string text = fmt::format("n{}", nodes[0]);
        for (size_t i = 0; i < edges.size(); ++i)
            text += fmt::format(" {}{} n{}", directed ? "e" : "u", edges[i], nodes[i + 1]);
        out.push_back(text + " |");
        // A closed simple path ends there.
        if (!(mode == PathMode::Simple && w == nodes.front()))
            walk(g, st, mode, max_len, nodes, edges, out);
        nodes.pop_back();
        edges.pop_back();
    }
}

std::pair<uint32_t, uint32_t> ends_of(const std::string& row) {
    const size_t bar = row.find(" |");
    const std::string path = row.substr(0, bar);
    const size_t last = path.rfind('n');
    return {uint32_t(std::stoul(path.substr(1))), uint32_t(std::stoul(path.substr(last + 1)))};
}

size_t edge_count(const std::string& row) {
    const std::string path = row.substr(0, row.find(" |"));
    return std::count(path.begin(), path.end(), ' ') / 2;
}

TEST_F(ShortestTest, RandomGraphsAgreeWithBreadthFirstSearchAndWalkers) {
    std::mt19937 rng(20261226);
    for (int round = 0; round < 100; ++round) {
        const bool directed = round % 3 != 0;
        const RandomGraph g = random_graph(rng, directed);
        open(g.n, g.edges);
        const std::string arrow_l = directed ? "-[]->" : "~[]~";
        const uint32_t s = rng() % g.n;
        for (uint32_t lb : {0u, 1u}) {
            const auto table = bfs_table(g, lb);
            const std::string body =
                fmt::format("(a WHERE a.k = {})", s) + arrow_l + fmt::format("{{{},}}(b)", lb);
            const Texts any = run_all_ways("MATCH ANY SHORTEST " + body);
            const Texts all = run_all_ways("MATCH ALL SHORTEST " + body);
            std::map<std::pair<uint32_t, uint32_t>, uint64_t> any_seen, all_seen;
            for (const std::string& r : any) {
                const auto pair = ends_of(r);
                ASSERT_TRUE(table.contains(pair)) << r;
                EXPECT_EQ(edge_count(r), table.at(pair).first) << r;
                ++any_seen[pair];
            }
            for (const std::string& r : all) {
                const auto pair = ends_of(r);
                ASSERT_TRUE(table.contains(pair)) << r;
                EXPECT_EQ(edge_count(r), table.at(pair).first) << r;
                ++all_seen[pair];
            }
            for (const auto& [pair, lc] : table) {
                if (pair.first != s)
                    continue;
                EXPECT_EQ(any_seen[pair], 1u) << "round " << round << " " << pair.second;
                EXPECT_EQ(all_seen[pair], lc.second) << "round " << round << " " << pair.second;
            }
            EXPECT_EQ(any_seen.size(), all_seen.size());
        }
        // One target: the search from both ends gives exactly the rows, in order, of the search
        // towards many targets, and the general search agrees as a multiset.
        for (const char* arrow : {"-[]->", "<-[]-", "~[]~"}) {
            if ((arrow[0] == '~') == directed)
                continue;
            const std::string bound = rng() % 2 == 0 ? "" : std::to_string(1 + rng() % 3);
            for (const char* search : {"ANY", "ALL"}) {
                const std::string head = fmt::format(
                    "MATCH {} SHORTEST (a WHERE a.k = {}){}{{1,{}}}", search, s, arrow, bound);
                // Every other node as the far end: the search towards many targets.
                const Texts every = run(head + fmt::format("(b WHERE b.k <> {})", s));
                for (int pick = 0; pick < 2; ++pick) {
                    const uint32_t t = rng() % g.n;
                    if (t == s)
                        continue;
                    Texts expected;
                    for (const std::string& r : every)
                        if (ends_of(r).second == t)
                            expected.push_back(r);
                    EXPECT_EQ(run_all_ways(head + fmt::format("(b WHERE b.k = {})", t)), expected)
                        << head << " to " << t;
                }
            }
        }
        // Path modes against the walker, from one start and from every node.
        const auto st = steps_of(g);
        for (PathMode mode : {PathMode::Trail, PathMode::Simple, PathMode::Acyclic}) {
            Texts expected;
            std::vector<uint32_t> nodes{s}, edges;
            walk(g, st, mode, g.edges.size() + 1, nodes, edges, expected);
            const std::string q =
                fmt::format("MATCH {} (a WHERE a.k = {})", path_mode_text(mode), s) + arrow_l +
                "{1,}(b)";
            Texts got;
            for (std::string r : run(q))
                got.push_back(r.substr(0, r.find(" |")) + " |");
            EXPECT_EQ(sorted(got), sorted(expected)) << q;
            EnvGuard no_seeds("MIRELO_DISABLE_SEEDED_REPEAT", "");
            Texts unseeded;
            for (std::string r : run(q))
                unseeded.push_back(r.substr(0, r.find(" |")) + " |");
            EXPECT_EQ(sorted(unseeded), sorted(got)) << q;
        }
        // Bounded walks with a group variable, seeded and unseeded.
        {
            Texts expected;
            std::vector<uint32_t> nodes{s}, edges;
            walk(g, st, PathMode::Walk, 3, nodes, edges, expected);
            const std::string q = fmt::format("MATCH (a WHERE a.k = {})", s) +
                                  (directed ? "-[e]->" : "~[e]~") + "{1,3}(b)";
            const auto paths = [&] {
                Texts out;
                for (std::string r : run(q))
                    out.push_back(r.substr(0, r.find(" |")) + " |");
                return sorted(out);
            };
            const Texts seeded = paths();
            EXPECT_EQ(seeded, sorted(expected)) << q;
            EnvGuard no_seeds("MIRELO_DISABLE_SEEDED_REPEAT", "");
            EXPECT_EQ(paths(), seeded) << q << " unseeded";
        }
    }
}

}  // namespace
}  // namespace mirelo
