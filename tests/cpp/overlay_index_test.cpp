/*
 * Drives an OverlayIndex through filing, refiling, removing and resetting nodes, then compares its
 * lookups and its public maps with what they should hold. The fixture sends each node through
 * reindex_node with a set of indexed pairs and a base boundary of 10, so one call both files the
 * node's keyed values and, for ids below 10, marks the id as shadowed. Equality, range and ordered
 * reads then work from the keys filed under a pair. Ids under one key stand in filing order, so
 * the sequence of file calls in a test is part of its expectation.
 */
#include "store/overlay_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_test_support.h"

namespace mirelo {
namespace {

using namespace store_test;

using Ids = std::vector<NodeId>;

IndexPairSet pairs(std::initializer_list<IndexPair> ps) {
    IndexPairSet s;
    for (const auto& p : ps)
        s.insert(p);
    return s;
}

constexpr NodeId kBase = 10;  // ids below are base nodes

// Each test gets a fresh index and its own copy of the indexed pairs, which it may change before
// filing.
class OverlayIndexTest : public ::testing::Test {
  protected:
    void file(NodeId id, std::vector<std::string> labels, PropertyMap p) {
        idx.reindex_node(indexed, kBase, id, labels, p);
    }
    OverlayIndex idx;
    IndexPairSet indexed = pairs({{"Person", "age"}, {"Person", "name"}});
};

TEST_F(OverlayIndexTest, FilesOnlyIndexedPairsWithKeyedValues) {
    // Node 11 has two labels and three properties but gets only two triples: zip is in no indexed
    // pair, and neither is anything under City.
    file(11, {"Person", "City"}, props({{"age", vi(30)}, {"name", vs("a")}, {"zip", vi(30)}}));
    // Both properties are in indexed pairs, but neither a null nor a list gives a key, so nothing
    // is filed for node 12.
    file(12, {"Person"}, props({{"age", Value()}, {"name", Value(Value::List{{vi(1)}})}}));
    file(13, {"City"}, props({{"age", vi(30)}}));

    EXPECT_EQ(idx.lookup_eq("Person", "age", vi(30)), Ids{11});
    // 30.0 and 30 are one key.
    EXPECT_EQ(idx.lookup_eq("Person", "age", vf(30.0)), Ids{11});
    EXPECT_EQ(idx.lookup_eq("Person", "name", vs("a")), Ids{11});
    EXPECT_TRUE(idx.lookup_eq("Person", "zip", vi(30)).empty());
    EXPECT_TRUE(idx.lookup_eq("City", "age", vi(30)).empty());
    // A probe value without a key finds nothing.
    EXPECT_TRUE(idx.lookup_eq("Person", "age", Value()).empty());
    // A node with no keyed value under an indexed pair has no record; 11 has two triples.
    EXPECT_FALSE(idx.node_entries.contains(12));
    EXPECT_FALSE(idx.node_entries.contains(13));
    EXPECT_EQ(idx.node_entries.at(11).size(), 2u);
    // Overlay ids are never shadowed.
    EXPECT_TRUE(idx.shadowed.empty());
}

TEST_F(OverlayIndexTest, RefilingMovesNodeToEndAndToItsNewKey) {
    file(11, {"Person"}, props({{"age", vi(5)}}));
    file(12, {"Person"}, props({{"age", vi(5)}}));
    EXPECT_EQ(idx.lookup_eq("Person", "age", vi(5)), (Ids{11, 12}));
    // The value has not changed, yet the node is taken out and appended again, which turns {11,
    // 12} into {12, 11}.
    file(11, {"Person"}, props({{"age", vi(5)}}));
    EXPECT_EQ(idx.lookup_eq("Person", "age", vi(5)), (Ids{12, 11}));

    // A new value moves the node; the key left without ids leaves the ordered map.
    file(11, {"Person"}, props({{"age", vi(6)}}));
    file(12, {"Person"}, props({{"age", vi(6)}}));
    EXPECT_TRUE(idx.lookup_eq("Person", "age", vi(5)).empty());
    EXPECT_EQ(idx.lookup_eq("Person", "age", vi(6)), (Ids{11, 12}));
    // An empty lookup could also come from a key left behind with an empty id list, so the map
    // itself is inspected.
    EXPECT_EQ(idx.entries.at(IndexPair("Person", "age")).count(IndexKey::of_int(5)), 0u);
}

TEST_F(OverlayIndexTest, BaseNodesAreShadowedAndStayShadowedWhenRemoved) {
    // Ids 3 and 4 lie below the boundary of 10. Node 4 has no labels or properties and files
    // nothing, but reindexing it is enough to shadow it.
    file(3, {"Person"}, props({{"age", vi(40)}}));
    file(4, {}, props({}));
    EXPECT_EQ(idx.lookup_eq("Person", "age", vi(40)), Ids{3});
    idx.remove_node(3);
    EXPECT_TRUE(idx.lookup_eq("Person", "age", vi(40)).empty());
    EXPECT_FALSE(idx.node_entries.contains(3));
    EXPECT_TRUE(idx.shadowed.contains(3));
    EXPECT_TRUE(idx.shadowed.contains(4));
    // The pair's record outlives its last key.
    EXPECT_TRUE(idx.entries.contains(IndexPair("Person", "age")));
    // Removing a node that was never filed changes nothing.
    idx.remove_node(99);
    EXPECT_EQ(idx.shadowed.size(), 2u);
}

TEST_F(OverlayIndexTest, NothingIsFiledWithoutIndexedPairs) {
    // Shadowing does not depend on the indexed pairs: with none left, node 2 gets no entry and is
    // still marked.
    indexed.clear();
    file(2, {"Person"}, props({{"age", vi(1)}}));
    EXPECT_TRUE(idx.entries.empty());
    EXPECT_TRUE(idx.node_entries.empty());
    EXPECT_TRUE(idx.shadowed.contains(2));
}

TEST_F(OverlayIndexTest, DuplicateLabelFilesOnce) {
    // Going through the labels without dropping the repeat would list id 11 twice under the same
    // key.
    file(11, {"Person", "Person"}, props({{"age", vi(1)}}));
    EXPECT_EQ(idx.lookup_eq("Person", "age", vi(1)), Ids{11});
}

TEST_F(OverlayIndexTest, RangesAndOrderedEntriesFollowKeyOrder) {
    // In key order the values are -2, 1.5, 3 and then "x": numbers go by value whether integer or
    // float, and strings follow them. Nodes 11 and 14 share key 3 and keep their filing order.
    file(11, {"Person"}, props({{"age", vi(3)}}));
    file(12, {"Person"}, props({{"age", vf(1.5)}}));
    file(13, {"Person"}, props({{"age", vs("x")}}));
    file(14, {"Person"}, props({{"age", vi(3)}}));
    file(15, {"Person"}, props({{"age", vi(-2)}}));

    using B = KeyBound;
    const auto k = [](int64_t i) { return IndexKey::of_int(i); };
    // Bounds of 1 and 3 give 12, 11, 14 when included, but only 12, at 1.5, when excluded. Equal
    // excluded bounds and a lower bound above the upper one both describe an empty range, and must
    // give no ids rather than walk the map from a start that lies after its end.
    struct Case {
        B lo, hi;
        Ids want;
    } cases[] = {
        {B::unbounded(), B::unbounded(), {15, 12, 11, 14, 13}},
        {B::included(k(1)), B::included(k(3)), {12, 11, 14}},
        {B::excluded(k(1)), B::excluded(k(3)), {12}},
        {B::included(k(3)), B::included(k(3)), {11, 14}},
        {B::excluded(k(3)), B::excluded(k(3)), {}},
        {B::included(k(5)), B::included(k(1)), {}},
        {B::excluded(IndexKey::of_float(1.5)), B::unbounded(), {11, 14, 13}},
        {B::unbounded(), B::excluded(IndexKey::of_str("x")), {15, 12, 11, 14}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(idx.lookup_range("Person", "age", c.lo, c.hi), c.want);
    // The pair is indexed but no node has been filed under it, so the lookup must cope with a pair
    // that has no record.
    EXPECT_TRUE(idx.lookup_range("Person", "name", B::unbounded(), B::unbounded()).empty());

    auto ordered = idx.ordered_entries("Person", "age");
    // Entries are grouped by key: five nodes give four entries, because 11 and 14 share one.
    ASSERT_EQ(ordered.size(), 4u);
    EXPECT_EQ(ordered[0], std::make_pair(k(-2), Ids{15}));
    EXPECT_EQ(ordered[1], std::make_pair(IndexKey::of_float(1.5), Ids{12}));
    EXPECT_EQ(ordered[2], std::make_pair(k(3), (Ids{11, 14})));
    EXPECT_EQ(ordered[3], std::make_pair(IndexKey::of_str("x"), Ids{13}));
    EXPECT_TRUE(idx.ordered_entries("Nobody", "age").empty());
}

TEST_F(OverlayIndexTest, ResetEmptiesEverything) {
    file(2, {"Person"}, props({{"age", vi(1)}}));
    // The counters are set by hand to nonzero values, since filing alone need not move them. They
    // add up to 15, and one sum is checked after the reset: a counter left as it was would keep it
    // above zero.
    idx.synced_log_len = 4;
    idx.synced_node_count = 1;
    idx.synced_deleted_count = 2;
    idx.synced_property_override_count = 3;
    idx.synced_label_override_count = 5;
    idx.reset();
    EXPECT_TRUE(idx.entries.empty());
    EXPECT_TRUE(idx.node_entries.empty());
    EXPECT_TRUE(idx.shadowed.empty());
    EXPECT_EQ(idx.synced_log_len + idx.synced_node_count + idx.synced_deleted_count +
                  idx.synced_property_override_count + idx.synced_label_override_count,
              0u);
}

}  // namespace
}  // namespace mirelo
