// The NEAREST best-k buffers: admission, eviction, ties and the final ranking.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/vsearch/best_k.h"

namespace mirelo {
namespace {

// A move-only row shows that the buffers never copy.
using Row = std::unique_ptr<std::string>;
Row row(const char* s) {
    return std::make_unique<std::string>(s);
}
// An initializer list gives out const elements, which a move-only Row could not be moved out of,
// so the callers list names and the rows are made here.
std::vector<Row> rows(std::initializer_list<const char*> names) {
    std::vector<Row> out;
    for (const char* n : names)
        out.push_back(row(n));
    return out;
}

// Ranking consumes the state, so a test has to read its counters before calling this. The rows
// come back as text because two unique_ptrs compare by address and not by what they hold.
std::vector<std::pair<float, std::string>> ranked(NearestState<Row>&& s) {
    std::vector<std::pair<float, std::string>> out;
    for (auto& [d, r] : std::move(s).into_ranked())
        out.emplace_back(d, *r);
    return out;
}
using Ranked = std::vector<std::pair<float, std::string>>;

// With k = 2 the nodes 7 and 1 fill the state, and node 4 at 1.0 pushes out node 7 at 3.0, the one
// eviction. buffered() counts rows taken in over time, not rows still held: 1 for "far", 3 for
// node 1 and 1 for "b" give 5, though 4 are ranked.
TEST(NearestState, DistinctVarKeepsEveryRowOfTheKeptNodes) {
    NearestState<Row> s(2, NearestMode::DistinctVar);
    s.offer_node(7, 3.0f, rows({"far"}));
    s.offer_node(1, 0.5f, rows({"a1", "a2", "a3"}));
    s.offer_node(4, 1.0f, rows({"b"}));
    s.offer_node(1, 0.1f, rows({"again"}));  // held already: the first offer counts
    s.offer_node(9, 2.0f, {});               // no rows: nothing
    EXPECT_EQ(s.evicted(), 1u);
    EXPECT_EQ(s.buffered(), 5u);
    EXPECT_EQ(s.node_distance(1), 0.5f);
    EXPECT_EQ(ranked(std::move(s)),
              (Ranked{{0.5f, "a1"}, {0.5f, "a2"}, {0.5f, "a3"}, {1.0f, "b"}}));
}

TEST(NearestState, EqualDistancesKeepTheEarlierOffer) {
    NearestState<Row> nodes(1, NearestMode::DistinctVar);
    nodes.offer_node(5, 1.0f, rows({"first"}));
    // The tie is settled by the order of the offers and not by the node id: 2 is below 5 and still
    // loses.
    nodes.offer_node(2, 1.0f, rows({"second"}));
    EXPECT_EQ(ranked(std::move(nodes)), (Ranked{{1.0f, "first"}}));

    NearestState<Row> r(2, NearestMode::Rows);
    r.offer_row(1.0f, row("x"));
    r.offer_row(1.0f, row("y"));
    // A full buffer turns away a row that merely equals its worst. That does not count as an
    // eviction, so evicted() is 1 at the end, for "y" alone.
    r.offer_row(1.0f, row("z"));
    r.offer_row(0.5f, row("w"));  // evicts the latest of the equal worst
    EXPECT_EQ(r.evicted(), 1u);
    EXPECT_EQ(ranked(std::move(r)), (Ranked{{0.5f, "w"}, {1.0f, "x"}}));
}

TEST(NearestState, RowsModeCountsRowsAndZeroKeepsNothing) {
    NearestState<Row> r(2, NearestMode::Rows);
    // Three equal rows compete for two slots here, so "a3" is refused; in DistinctVar mode the
    // rows of one node share a slot.
    for (const char* name : {"a1", "a2", "a3"})
        r.offer_row(0.5f, row(name));
    r.offer_row(1.0f, row("b"));
    EXPECT_EQ(ranked(std::move(r)), (Ranked{{0.5f, "a1"}, {0.5f, "a2"}}));

    NearestState<Row> zero(0, NearestMode::Rows);
    zero.offer_row(0.0f, row("x"));
    EXPECT_TRUE(ranked(std::move(zero)).empty());
    NearestState<Row> zero_nodes(0, NearestMode::DistinctVar);
    zero_nodes.offer_node(1, 0.0f, rows({"x"}));
    EXPECT_TRUE(ranked(std::move(zero_nodes)).empty());
}

TEST(NearestState, NanRanksByItsSignInTheTotalOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    NearestState<Row> r(30, NearestMode::Rows);  // past the short sort
    r.offer_row(nan, row("+nan"));
    for (int i = 0; i < 25; ++i)
        r.offer_row(float(i), row("num"));
    // Negating a NaN flips its sign bit, which puts it before the numbers, so out[1] is the
    // smallest number, 0.0. The 27 offers stay below k = 30 and nothing is evicted.
    r.offer_row(-nan, row("-nan"));
    const Ranked out = ranked(std::move(r));
    ASSERT_EQ(out.size(), 27u);
    EXPECT_EQ(out.front().second, "-nan");
    EXPECT_EQ(out.back().second, "+nan");
    EXPECT_EQ(out[1].first, 0.0f);

    NearestState<Row> keep(1, NearestMode::Rows);
    keep.offer_row(5.0f, row("five"));
    keep.offer_row(nan, row("nan"));  // never nearer than a number
    keep.offer_row(-nan, row("-nan"));
    const Ranked kept = ranked(std::move(keep));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].second, "-nan");
}

// With false as second argument an id counts once, at its first offer, even if that offer was
// refused. top_distance() gives the worst distance kept, the one a new offer has to beat.
TEST(TopK, ThresholdAndRepeats) {
    TopK t(2, false);
    EXPECT_EQ(t.top_distance(), std::nullopt);
    t.offer(1, 3.0f);
    t.offer(2, 1.0f);
    EXPECT_EQ(t.top_distance(), 3.0f);
    t.offer(3, 5.0f);  // rejected, and remembered
    t.offer(3, 0.1f);  // ignored: seen already
    EXPECT_EQ(t.top_distance(), 3.0f);
    // Id 4 at 2.0 replaces id 1 at 3.0, which leaves 1.0 and 2.0.
    t.offer(4, 2.0f);
    EXPECT_EQ(t.len(), 2u);
    EXPECT_EQ(t.top_distance(), 2.0f);
    // A second entry for id 2 would push out the 2.0 and bring the top down to 1.0.
    t.offer(2, 0.0f);  // seen
    EXPECT_EQ(t.top_distance(), 2.0f);

    // With true, one id may fill several slots: 3.0 is pushed out by 1.0, and 2.0 is the worst
    // left.
    TopK repeats(2, true);
    repeats.offer(1, 3.0f);
    repeats.offer(1, 2.0f);
    repeats.offer(1, 1.0f);
    EXPECT_EQ(repeats.top_distance(), 2.0f);
    repeats.clear();
    EXPECT_EQ(repeats.len(), 0u);

    TopK none(0, false);
    none.offer(1, 1.0f);
    EXPECT_EQ(none.len(), 0u);
}

}  // namespace
}  // namespace mirelo
