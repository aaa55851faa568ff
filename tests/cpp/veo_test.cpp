// Variable elimination orders: the static sort, the two reorderings, and the adaptive order's
// choices, restores and re-entries as a join's recursion drives them. Without cursors every
// count is unknown, so the records' estimates decide.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "runtime/ltj/veo.h"
#include "triple_index_fixture.h"

namespace mirelo {
namespace {

using Order = std::vector<uint8_t>;
constexpr uint8_t w = 0, x = 1, y = 2, z = 3;

const VeoCounting kNoCursors{};

TEST(Veo, StaticOrderPutsDeferredRecordsLastAndKeepsTies) {
    const std::vector<VeoRecord> records{{5, w, false}, {1, x, true}, {9, y, true}, {3, z, false}};
    // x is lonely, but an estimate of 1 is not deferred.
    EXPECT_EQ(static_veo_order(records), (Order{x, z, w, y}));
    const std::vector<VeoRecord> ties{{4, w, false}, {4, x, false}, {4, y, true}, {4, z, true}};
    EXPECT_EQ(static_veo_order(ties), (Order{w, x, y, z}));
    EXPECT_EQ(static_veo_order({}), Order{});
}

TEST(Veo, ReorderingsMoveTheKey) {
    const Order abc{0, 1, 2};
    EXPECT_EQ(reorder_veo(abc, 0, 5), (Order{1, 2, 0}));
    EXPECT_EQ(reorder_veo(abc, 2, 0), (Order{2, 0, 1}));
    EXPECT_EQ(reorder_veo(abc, 1, 1), abc);
    EXPECT_EQ(reorder_veo(abc, 7, 0), std::nullopt);
    EXPECT_EQ(reorder_veo(Order{}, 0, 0), std::nullopt);

    const uint8_t k = 0, xx = 1, a = 2;
    const Order kxa{k, xx, a};
    EXPECT_EQ(reorder_veo_around(kxa, k, 0, a), (Order{a, k, xx}));
    EXPECT_EQ(reorder_veo_around(kxa, k, 1, xx), (Order{xx, k, a}));
    EXPECT_EQ(reorder_veo_around(kxa, k, 9, xx), (Order{xx, a, k}));
    EXPECT_EQ(reorder_veo_around(kxa, k, 0, k), std::nullopt);
    EXPECT_EQ(reorder_veo_around(kxa, 5, 0, a), std::nullopt);
    EXPECT_EQ(reorder_veo_around(Order{k}, k, 0, k), std::nullopt);
}

TEST(Veo, FixedOrdersAnswerByLevel) {
    SimpleVeo veo({2, 0, 1});
    EXPECT_EQ(veo.len(), 3u);
    EXPECT_EQ(veo.choose(0), 2);
    EXPECT_EQ(veo.var_at(2), 1);
    EXPECT_FALSE(veo.is_adaptive());
    EXPECT_THROW(veo.var_at(3), InternalFault);
}

// Drives an order like the join: choose every level, binding and unbinding once per level.
Order walk(Veo& veo) {
    Order out;
    for (size_t l = 0; l < veo.len(); ++l) {
        out.push_back(veo.choose(l));
        veo.on_bind(kNoCursors);
    }
    for (size_t l = veo.len(); l-- > 0;) {
        veo.on_unbind();
        veo.retract();
    }
    return out;
}

TEST(Veo, AdaptiveOrderPicksSmallestEstimateThenInitialThenFrontierOrder) {
    const std::vector<VeoRecord> records{{7, w, false}, {3, x, false}, {3, y, false}, {9, z, true}};
    const std::vector<std::vector<uint8_t>> neighbours{{x}, {w, y}, {x}, {}};
    AdaptiveVeo veo = AdaptiveVeo::create(records, neighbours, 4, false, 0, 0, kNoCursors);
    EXPECT_TRUE(veo.is_adaptive());
    ASSERT_EQ(veo.groups().size(), 3u);
    EXPECT_EQ(veo.tail(), Order{z});
    EXPECT_EQ(veo.groups()[1].neighbours, (Order{w, y}));
    // x and y tie on both estimates: x is earlier in the frontier.
    EXPECT_EQ(walk(veo), (Order{x, y, w, z}));
    // Every group is back in the frontier; each retract re-entered its group at the end.
    EXPECT_EQ(veo.frontier(), (std::vector<uint32_t>{0, 2, 1}));
    // y now stands before x in the frontier and wins the tie.
    EXPECT_EQ(walk(veo), (Order{y, x, w, z}));
}

TEST(Veo, CountsLowerEstimatesAndTiesGoToTheSmallerInitialEstimate) {
    // Two quads carry label R, one carries S.
    ltj_test::GraphFile g(3, {{0, 1, true, {"R"}}, {1, 2, true, {"R"}}, {2, 0, true, {"S"}}});
    const TripleIndex index = TripleIndex::build(*g, false);
    std::vector<TripleCursor> cursors{
        TripleCursor::open({std::nullopt, index.label_id("R"), std::nullopt}, index)};
    const std::vector<std::vector<uint32_t>> occurrences{{0}, {}};
    const std::vector<std::vector<uint8_t>> positions{{0}, {}};
    const VeoCounting counting{cursors, occurrences, positions};
    EXPECT_EQ(min_candidate_count(counting, w), 2u);
    EXPECT_EQ(min_candidate_count(counting, x), kUnknownCount);
    // w: working estimate min(2, 10) = 2, initial 10; x: 2 and 2. x wins the tie.
    const std::vector<VeoRecord> records{{10, w, false}, {2, x, false}};
    AdaptiveVeo veo = AdaptiveVeo::create(records, {}, 2, false, 0, 0, counting);
    EXPECT_EQ(veo.groups()[0].estimate, 2u);
    EXPECT_EQ(veo.choose(0), x);
}

TEST(Veo, PinnedGroupWaitsForItsAnchor) {
    // w is the key, waiting for anchor y; w has the smallest estimate.
    const std::vector<VeoRecord> records{{1, w, false}, {5, x, false}, {8, y, false}};
    AdaptiveVeo veo = AdaptiveVeo::create(records, {}, 3, true, w, y, kNoCursors);
    EXPECT_EQ(veo.choose(0), x);
    veo.on_bind(kNoCursors);
    // Only w and y are left; w is skipped while y is unchosen, y is picked.
    EXPECT_EQ(veo.choose(1), y);
    veo.on_bind(kNoCursors);
    EXPECT_EQ(veo.choose(2), w);

    // A lone waiting group is picked anyway when it is the last one walked.
    const std::vector<VeoRecord> lone{{1, w, false}};
    AdaptiveVeo v2 = AdaptiveVeo::create(lone, {}, 3, true, w, y, kNoCursors);
    EXPECT_EQ(v2.choose(0), w);
    // An anchor without a group does not hold the key back.
    const std::vector<VeoRecord> key_first{{1, w, false}, {5, x, false}, {8, y, true}};
    AdaptiveVeo v3 = AdaptiveVeo::create(key_first, {}, 3, true, w, y, kNoCursors);
    EXPECT_EQ(v3.choose(0), w);
}

TEST(Veo, AllDeferredRunsAsAPureTail) {
    const std::vector<VeoRecord> records{{9, w, true}, {4, x, true}};
    AdaptiveVeo veo = AdaptiveVeo::create(records, {}, 2, false, 0, 0, kNoCursors);
    EXPECT_TRUE(veo.groups().empty());
    // on_bind and on_unbind do nothing (no group level exists, nothing to fault on).
    EXPECT_EQ(walk(veo), (Order{x, w}));
    EXPECT_EQ(veo.var_at(0), 0);
}

TEST(Veo, ForcePlacesAVariableAndRetractUndoesIt) {
    const std::vector<VeoRecord> records{{1, w, false}, {2, x, false}};
    AdaptiveVeo veo = AdaptiveVeo::create(records, {}, 2, false, 0, 0, kNoCursors);
    veo.force(x);
    EXPECT_EQ(veo.var_at(0), x);
    EXPECT_EQ(veo.choose(1), w);
    veo.retract();
    veo.retract();
    EXPECT_EQ(veo.frontier(), (std::vector<uint32_t>{0, 1}));
    EXPECT_THROW(veo.on_unbind(), InternalFault);  // one version per down
}

}  // namespace
}  // namespace mirelo
