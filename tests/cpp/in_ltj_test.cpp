// The vector-ranked leapfrog join on a small graph with hand-made neighbour streams: the vector
// level's order and stop rule, the Memo recording and replay, the buffered stream and anchors.
#include "runtime/ltj/algorithm_ranked.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pattern_fixture.h"
#include "runtime/engine.h"
#include "runtime/vsearch/nearest.h"
#include "store/vector_sidecar.h"
#include "store/vector_store.h"
#include "store_test_support.h"
#include "triple_index_fixture.h"

namespace mirelo {
namespace {

using namespace pattern_test;
using ltj_test::ScopedEnv;
using store_test::labels;
using store_test::props;
using Texts = std::vector<std::string>;

// x0..x3 :X (ids 0..3), t0 t1 :T (ids 4, 5); x0 has both tags, x1 and x3 have t0, x2 has t1.
MemoryGraphStore tag_graph() {
    return MemoryGraphStore::from_parts(
        {"x0", "x1", "x2", "x3", "t0", "t1"},
        {labels({"X"}), labels({"X"}), labels({"X"}), labels({"X"}), labels({"T"}), labels({"T"})},
        {props({}), props({}), props({}), props({}), props({}), props({})},
        {"e0", "e1", "e2", "e3", "e4"},
        {labels({"HAS"}), labels({"HAS"}), labels({"HAS"}), labels({"HAS"}), labels({"HAS"})},
        {props({}), props({}), props({}), props({}), props({})}, {0, 0, 1, 2, 3}, {4, 5, 4, 5, 4},
        {true, true, true, true, true});
}

// Gives the list as it stands, in any order.
class ListStream final : public NeighbourStream {
  public:
    explicit ListStream(std::vector<Neighbour> list) : list_(std::move(list)) {}
    std::optional<Neighbour> next_neighbour() override {
        if (next_ >= list_.size())
            return std::nullopt;
        return list_[next_++];
    }
    uint64_t expanded() const override { return next_; }

  private:
    std::vector<Neighbour> list_;
    size_t next_ = 0;
};

// x2 nearest, then x1, x3, x0.
const std::vector<Neighbour> kRanking = {{2, 1.0f}, {1, 1.4f}, {3, 1.6f}, {0, 2.0f}};

// x1 = [1], x2 = [2], x3 = [4]; x0 has no vector.
VectorStore line_vectors() {
    VectorSidecar s;
    s.name = "emb";
    s.metric = VectorMetric::SquaredL2;
    s.dim = 1;
    s.ids = {1, 2, 3};
    s.data = {1.0f, 2.0f, 4.0f};
    return VectorStore::from_sidecar(std::move(s));
}

class InLtjTest : public ::testing::Test {
  protected:
    InLtjTest()
        : no_auto("MIRELO_DISABLE_AUTO_INDEXES", ""),
          file(tag_graph(), "in_ltj_test"),
          ctx(file.store()),
          vectors(line_vectors()) {}

    InLtjSearch search(std::vector<Neighbour> stream, uint32_t k, float tau, bool memo) {
        return InLtjSearch(BufferedNeighbours(std::make_unique<ListStream>(std::move(stream))),
                           TopK(k, false), tau, false, vectors, {}, memo);
    }

    // The join's tuples as "x:t@distance" (with the anchor in front when there is one).
    Texts run(InLtjSearch& s, const std::string& query, std::optional<uint64_t> level = {},
              std::optional<std::string> anchor = {}) {
        LtjVectorArm arm{level, "x", &s, {}, anchor};
        const auto rows = ltj_run_pattern(file.store(), compile_pattern(query), *ctx.triple_index(),
                                          nullptr, 0, {}, &arm, ctx.budget);
        if (!rows)
            return {"declined"};
        EXPECT_EQ(arm.scores.size(), rows->size());
        Texts out;
        for (size_t i = 0; i < rows->size(); ++i) {
            const BindingRow& row = (*rows)[i];
            std::string text = anchor ? fmt::format("a{} ", *bound_node_id(row, *anchor)) : "";
            text += fmt::format("x{}:t{}@{}", *bound_node_id(row, "x"),
                                *bound_node_id(row, "t") - 4, arm.scores[i].value_or(-1.0f));
            out.push_back(std::move(text));
        }
        return out;
    }

    ScopedEnv no_auto;
    GraphFile file;
    EngineContext ctx;
    VectorStore vectors;
};

// The vector variable bound first: its candidates in stream order, the level ending at the first
// candidate beyond the k-th best times 1 + tau; with k = 0 nothing stops it and nothing is held.
TEST_F(InLtjTest, InterleaveBindsInDistanceOrderAndStopsBeyondTheKthBest) {
    const struct {
        uint32_t k;
        float tau;
        Texts rows;
        uint64_t pops;
    } cases[] = {
        {1, 0.0f, {"x2:t1@1"}, 2},
        // 1.4 is within 1.5 x 1.0 and explored (it does not displace 1.0); 1.6 is not.
        {1, 0.5f, {"x2:t1@1", "x1:t0@1.4"}, 3},
        {0, 0.0f, {"x2:t1@1", "x1:t0@1.4", "x3:t0@1.6", "x0:t0@2", "x0:t1@2"}, 4},
        {2, 0.0f, {"x2:t1@1", "x1:t0@1.4"}, 3},
    };
    for (const auto& c : cases) {
        InLtjSearch s = search(kRanking, c.k, c.tau, false);
        EXPECT_EQ(run(s, "MATCH (x:X)-[:HAS]->(t:T)", 0), c.rows) << c.k << " " << c.tau;
        EXPECT_EQ(s.nn_pops, c.pops) << c.k << " " << c.tau;
        EXPECT_EQ(s.ltj_visits, 1u);
        EXPECT_EQ(s.topk.len(), c.k);
    }
}

// Bound after t, the level is visited once per tag: each visit replays the buffered stream from
// its start, skipping (but counting) candidates that are not values under that tag.
TEST_F(InLtjTest, InterleaveReplaysTheBufferedStreamUnderEachPrefix) {
    ScopedEnv simple("MIRELO_VEO", "simple");
    InLtjSearch s = search(kRanking, 0, 0.0f, false);
    EXPECT_EQ(run(s, "MATCH (t:T)<-[:HAS]-(x:X)"),
              (Texts{"x1:t0@1.4", "x3:t0@1.6", "x0:t0@2", "x2:t1@1", "x0:t1@2"}));
    EXPECT_EQ(s.ltj_visits, 2u);
    EXPECT_EQ(s.candidates, 5u);
    EXPECT_EQ(s.nn_pops, 8u);
    EXPECT_EQ(s.replays(), 8u);
    EXPECT_EQ(s.extends(), 4u);
    EXPECT_EQ(s.nn_expanded(), 4u);
}

TEST_F(InLtjTest, OutOfOrderStreamIsServedInPulledOrder) {
    InLtjSearch s = search({{1, 1.4f}, {2, 1.0f}, {3, 1.6f}}, 0, 0.0f, false);
    EXPECT_EQ(run(s, "MATCH (x:X)-[:HAS]->(t:T)", 0), (Texts{"x1:t0@1.4", "x2:t1@1", "x3:t0@1.6"}));
    EXPECT_EQ(s.stream.out_of_order, 1u);
    EXPECT_TRUE(s.stream.exhausted);
    EXPECT_FALSE(s.stream.get(3));
}

// Memo records x's prefixes (the tag) first and replays them candidate by candidate: both
// prefixes of x0 one after the other. The cuts stop once k are held; without them the distance
// rule stops one candidate later.
TEST_F(InLtjTest, MemoReplaysRecordedPrefixesInDistanceOrder) {
    ScopedEnv simple("MIRELO_VEO", "simple");
    const struct {
        uint32_t k;
        bool cuts;
        Texts rows;
        uint64_t pops;
    } cases[] = {
        {0, true, {"x2:t1@1", "x1:t0@1.4", "x3:t0@1.6", "x0:t0@2", "x0:t1@2"}, 4},
        {2, true, {"x2:t1@1", "x1:t0@1.4"}, 2},
        {2, false, {"x2:t1@1", "x1:t0@1.4"}, 3},
    };
    for (const auto& c : cases) {
        InLtjSearch s = search(kRanking, c.k, 0.0f, true);
        s.cuts = c.cuts;
        EXPECT_EQ(run(s, "MATCH (t:T)<-[:HAS]-(x:X)"), c.rows) << c.k << " " << c.cuts;
        EXPECT_EQ(s.nn_pops, c.pops) << c.k << " " << c.cuts;
        EXPECT_EQ(s.resumes, c.rows.size()) << c.k << " " << c.cuts;
        EXPECT_EQ(s.ltj_visits, 2u);
        EXPECT_EQ(s.candidates, 5u);
        EXPECT_TRUE(s.memo.empty());
    }
}

// Each anchor's own vector is its query: the nearest x to every anchor is the anchor itself.
// Anchor x0 has no vector and gives nothing, under both tags it comes with.
TEST_F(InLtjTest, AnchorsRankByTheirOwnVector) {
    ScopedEnv simple("MIRELO_VEO", "simple");
    for (bool memo : {false, true})
        for (bool local : {false, true}) {
            InLtjSearch s(BufferedNeighbours(std::make_unique<NoNeighbours>()), TopK(1, false),
                          0.0f, local, vectors, {}, memo);
            Texts got = run(s, "MATCH (a:X)-[:HAS]->(t:T)<-[:HAS]-(x:X)", std::nullopt, "a");
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, (Texts{"a1 x1:t0@0", "a2 x2:t1@0", "a3 x3:t0@0"}))
                << memo << " " << local;
            EXPECT_EQ(s.anchor_groups.size(), memo ? 4u : 0u);
        }
}

TEST_F(InLtjTest, VectorOrAnchorThatIsNoFreeVariableDeclines) {
    InLtjSearch s = search(kRanking, 1, 0.0f, false);
    EXPECT_EQ(run(s, "MATCH (y:X)-[:HAS]->(t:T)"), Texts{"declined"});
    EXPECT_EQ(run(s, "MATCH (x:X)-[:HAS]->(t:T)", std::nullopt, "b"), Texts{"declined"});
    EXPECT_EQ(run(s, "MATCH (x:X)-[:HAS]->(t:T)", std::nullopt, "x"), Texts{"declined"});
}

}  // namespace
}  // namespace mirelo
