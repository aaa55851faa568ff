// Quantified repetition and seeded repetition over small graphs (nodes k = index, edges w =
// index; rows as "n0 e0 n1 | e=[e0]").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env_guard.h"
#include "pattern_fixture.h"
#include "runtime/engine.h"
#include "runtime/pattern.h"
#include "runtime/repeat.h"
#include "small_graph.h"

namespace mirelo {
namespace {

using namespace pattern_test;
using small_graph::build;
using small_graph::EdgeSpec;
using Texts = std::vector<std::string>;

class RepeatTest : public ::testing::Test {
  protected:
    void open(uint32_t n, const std::vector<EdgeSpec>& edges) {
        ctx.reset();
        file = std::make_unique<GraphFile>(build(n, edges), "repeat_test");
        ctx = std::make_unique<EngineContext>(file->store());
    }
    Texts run(const std::string& query, uint64_t limit = 0) {
        return rows_text(eval_pattern(*ctx, compile_pattern(query), limit));
    }
    Texts run(const PathPattern& pattern, uint64_t limit = 0) {
        return rows_text(eval_pattern(*ctx, pattern, limit));
    }
    static PathPattern repeat(const std::string& inner, uint64_t lb, std::optional<uint64_t> ub) {
        return PathPattern::Repeat{compile_pattern("MATCH " + inner), lb, ub};
    }

    std::unique_ptr<GraphFile> file;
    std::unique_ptr<EngineContext> ctx;
};

// Bounded repetition enumerates walks lap by lap: zero-length rows first, then by lap.
TEST_F(RepeatTest, BoundedRepetitionEnumeratesWalksByLap) {
    open(2, {{0, 1}, {1, 0}});  // a two-node cycle
    const std::string edge = "(x)-[e]->(y)";
    EXPECT_EQ(run(repeat(edge, 0, 0)), (Texts{"n0 | e=[] x=[] y=[]", "n1 | e=[] x=[] y=[]"}));
    EXPECT_EQ(run(repeat(edge, 2, 1)), Texts{});
    EXPECT_EQ(run(repeat(edge, 1, 1)),
              (Texts{"n0 e0 n1 | e=[e0] x=[n0] y=[n1]", "n1 e1 n0 | e=[e1] x=[n1] y=[n0]"}));
    const Texts walks = run(repeat(edge, 1, 4));
    ASSERT_EQ(walks.size(), 8u);
    EXPECT_EQ(walks[2], "n0 e0 n1 e1 n0 | e=[e0 e1] x=[n0 n1] y=[n1 n0]");
    EXPECT_EQ(walks[7],
              "n1 e1 n0 e0 n1 e1 n0 e0 n1 | e=[e1 e0 e1 e0] x=[n1 n0 n1 n0] y=[n0 n1 n0 n1]");
    // Rows of lap 1 are neither counted nor returned under a lower bound of 2.
    EXPECT_EQ(run(repeat(edge, 2, 3), 3),
              (Texts{"n0 e0 n1 e1 n0 | e=[e0 e1] x=[n0 n1] y=[n1 n0]",
                     "n1 e1 n0 e0 n1 | e=[e1 e0] x=[n1 n0] y=[n0 n1]",
                     "n0 e0 n1 e1 n0 e0 n1 | e=[e0 e1 e0] x=[n0 n1 n0] y=[n1 n0 n1]"}));
    EXPECT_EQ(run(repeat(edge, 0, 3), 1), (Texts{"n0 | e=[] x=[] y=[]"}));
}

TEST_F(RepeatTest, ShortestFirstAdmitsPerEndpointPair) {
    // n0 reaches n1 by e0 and by e1 e2.
    open(3, {{0, 1}, {0, 2}, {2, 1}});
    const PathPattern edge = PathPattern::EdgeRight{};
    EXPECT_EQ(rows_text(repeat_shortest_first(*ctx, edge, 0, 1, false, 0, nullptr)),
              (Texts{"n0 |", "n1 |", "n2 |", "n0 e0 n1 |", "n0 e1 n2 |", "n2 e2 n1 |"}));
    // SHORTEST 2 PATHS also takes the two-edge route.
    EXPECT_EQ(rows_text(repeat_shortest_first(*ctx, edge, 1, 2, false, 0, nullptr)),
              (Texts{"n0 e0 n1 |", "n0 e1 n2 |", "n2 e2 n1 |", "n0 e1 n2 e2 n1 |"}));

    // GROUPS 2: both one-edge paths and the two-edge path from n0 to n1, not the three-edge one.
    open(5, {{0, 1}, {0, 1}, {0, 2}, {2, 1}, {0, 3}, {3, 4}, {4, 1}});
    const Texts groups = rows_text(repeat_shortest_first(*ctx, edge, 1, 2, true, 0, nullptr));
    Texts pair;
    for (const std::string& r : groups)
        if (r.rfind("n0 ", 0) == 0 && r.find("n1 |") == r.size() - 4)
            pair.push_back(r);
    EXPECT_EQ(pair, (Texts{"n0 e0 n1 |", "n0 e1 n1 |", "n0 e2 n2 e3 n1 |"}));
    EXPECT_EQ(rows_text(repeat_shortest_first(*ctx, edge, 1, 2, true, 2, nullptr)).size(), 2u);
}

TEST_F(RepeatTest, RestrictedSearchKeepsThePathModeDepthFirst) {
    open(3, {{0, 1}, {1, 2}, {2, 0}});  // a directed triangle
    const PathPattern edge = PathPattern::EdgeRight{};
    EXPECT_EQ(rows_text(repeat_restricted(*ctx, edge, 1, PathMode::Trail, 0, nullptr)),
              (Texts{"n0 e0 n1 |", "n1 e1 n2 |", "n2 e2 n0 |", "n2 e2 n0 e0 n1 |",
                     "n2 e2 n0 e0 n1 e1 n2 |", "n1 e1 n2 e2 n0 |", "n1 e1 n2 e2 n0 e0 n1 |",
                     "n0 e0 n1 e1 n2 |", "n0 e0 n1 e1 n2 e2 n0 |"}));
    const Texts simple = rows_text(repeat_restricted(*ctx, edge, 1, PathMode::Simple, 0, nullptr));
    const Texts acyclic =
        rows_text(repeat_restricted(*ctx, edge, 1, PathMode::Acyclic, 0, nullptr));
    EXPECT_EQ(simple.size(), 9u);
    EXPECT_NE(std::find(simple.begin(), simple.end(), "n0 e0 n1 e1 n2 e2 n0 |"), simple.end());
    EXPECT_EQ(acyclic.size(), 6u);
    EXPECT_EQ(std::find(acyclic.begin(), acyclic.end(), "n0 e0 n1 e1 n2 e2 n0 |"), acyclic.end());
    EXPECT_EQ(rows_text(repeat_restricted(*ctx, edge, 1, PathMode::Acyclic, 1, nullptr)),
              (Texts{"n0 e0 n1 |"}));
    // Lower bound 3 keeps only the closed trails, zero-length rows come first under bound 0.
    EXPECT_EQ(
        rows_text(repeat_restricted(*ctx, edge, 3, PathMode::Trail, 0, nullptr)),
        (Texts{"n2 e2 n0 e0 n1 e1 n2 |", "n1 e1 n2 e2 n0 e0 n1 |", "n0 e0 n1 e1 n2 e2 n0 |"}));
    EXPECT_EQ(rows_text(repeat_restricted(*ctx, edge, 0, PathMode::Trail, 0, nullptr)).front(),
              "n0 |");
}

TEST_F(RepeatTest, SeededRepetitionContinuesTheLeftRows) {
    open(4, {{0, 1}, {1, 2}, {3, 0}});
    const Texts seeded = run("MATCH (a WHERE a.k = 0)-[e]->{1,3}(b)");
    EXPECT_EQ(seeded,
              (Texts{"n0 e0 n1 | a=n0 b=n1 e=[e0]", "n0 e0 n1 e1 n2 | a=n0 b=n2 e=[e0 e1]"}));
    EXPECT_EQ(run("MATCH (a WHERE a.k = 0)-[e]->{0,1}(b)"),
              (Texts{"n0 | a=n0 b=n0 e=[]", "n0 e0 n1 | a=n0 b=n1 e=[e0]"}));
    EXPECT_EQ(run("MATCH (a WHERE a.k = 0)-[e]->{3,2}(b)"), Texts{});
    {
        EnvGuard off("MIRELO_DISABLE_SEEDED_REPEAT", "");
        EXPECT_EQ(run("MATCH (a WHERE a.k = 0)-[e]->{1,3}(b)"), seeded);
        EXPECT_FALSE(expand_seeded_repeat(*ctx, {}, PathPattern::EdgeRight{}, 1, 2, 0));
    }
    // A left row already binding the edge variable: the seeded form declines.
    BindingRows left;
    left.emplace_back(BindingPath{ElementBinding::Node{0}},
                      BindingEnv::single("e", ElementBinding::Edge{2}));
    const PathPattern named = compile_pattern("MATCH ()-[e]->()");
    const auto* inner =
        std::get<PathPattern::Concat>(std::get<PathPattern::Concat>(named.v).left->v).right.get();
    EXPECT_FALSE(expand_seeded_repeat(*ctx, left, *inner, 1, 2, 0));
    // Not a single edge: declined.
    EXPECT_FALSE(expand_seeded_repeat(*ctx, left, named, 1, 2, 0));

    // Unbounded searches start only at the left rows' end nodes.
    open(6, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}});
    BindingRows ends;
    for (NodeId n : {1u, 3u, 4u})
        ends.emplace_back(BindingPath{ElementBinding::Node{n}}, BindingEnv{});
    ctx->repeat_search = RepeatSearch{RepeatSearch::Restricted{PathMode::Trail}};
    auto rows = repeat_from_seeds(*ctx, ends, PathPattern::EdgeRight{}, 1, false);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows_text(*rows), (Texts{"n1 e1 n2 |", "n3 e3 n4 |", "n4 e4 n5 |", "n3 e3 n4 e4 n5 |",
                                       "n1 e1 n2 e2 n3 |", "n1 e1 n2 e2 n3 e3 n4 |",
                                       "n1 e1 n2 e2 n3 e3 n4 e4 n5 |"}));
    EXPECT_FALSE(repeat_from_seeds(*ctx, ends, PathPattern::EdgeRight{}, 1, true));
    ctx->repeat_search = RepeatSearch{};
    EXPECT_FALSE(repeat_from_seeds(*ctx, ends, PathPattern::EdgeRight{}, 1, false));
}

// A repetition over a longer inner pattern chains its laps on the junction node; group variables
// hold one entry per lap, and the general join gives the seeded rows.
TEST_F(RepeatTest, GroupVariablesOfAChainedInnerPattern) {
    open(3, {{0, 1}, {1, 2}, {2, 0}});
    const std::string q = "MATCH (s WHERE s.k = 0) ((x)-[e]->(y) WHERE y.k > 0){1,2} (t)";
    const Texts rows = run(q);
    EXPECT_EQ(rows, (Texts{"n0 e0 n1 | e=[e0] s=n0 t=n1 x=[n0] y=[n1]",
                           "n0 e0 n1 e1 n2 | e=[e0 e1] s=n0 t=n2 x=[n0 n1] y=[n1 n2]"}));
    EnvGuard off("MIRELO_DISABLE_SEEDED_REPEAT", "");
    EXPECT_EQ(run(q), rows);
}

// Every search keeps its work off the call stack: a trail as long as the graph ends normally.
TEST_F(RepeatTest, LongTrailsDoNotDependOnTheCallStack) {
    const uint32_t n = 3000;
    std::vector<EdgeSpec> chain;
    for (uint32_t i = 0; i + 1 < n; ++i)
        chain.push_back({i, i + 1});
    open(n, chain);
    const Texts rows = run("MATCH TRAIL (a WHERE a.k = 0)-[]->{1,}(b WHERE b.k = 2999)");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(run("MATCH (a WHERE a.k = 0)-[]->{2999,3000}(b)").size(), 1u);
}

}  // namespace
}  // namespace mirelo
