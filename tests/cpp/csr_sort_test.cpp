#include "base/csr_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

namespace mirelo {
namespace {

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

template <class Offset>
void expect_sorted_like_reference(size_t node_count, const Pairs& pairs,
                                  CsrSortScratch* scratch = nullptr) {
    std::vector<Offset> offsets;
    std::vector<uint32_t> values;
    if (scratch != nullptr) {
        csr_sort(node_count, for_each_pair(pairs), offsets, values, *scratch);
    } else {
        csr_sort(node_count, for_each_pair(pairs), offsets, values);
    }

    Pairs reference = pairs;
    std::stable_sort(reference.begin(), reference.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    ASSERT_EQ(offsets.size(), node_count + 1);
    ASSERT_EQ(values.size(), pairs.size());
    EXPECT_EQ(offsets.front(), 0u);
    size_t at = 0;
    for (size_t v = 0; v < node_count; ++v) {
        ASSERT_EQ(offsets[v], at) << "node " << v;
        while (at < reference.size() && reference[at].first == v) {
            ASSERT_EQ(values[at], reference[at].second) << "node " << v << " entry " << at;
            ++at;
        }
    }
    EXPECT_EQ(offsets[node_count], pairs.size());
}

// Node counts on both sides of the direct/staged switch, with partial last blocks, nodes without
// pairs, one node holding everything, and values repeated within a node (a self-loop's two ends).
TEST(CsrSort, GroupsStablyByNodeAtEverySize) {
    struct Case {
        size_t nodes;
        size_t pairs;
        uint32_t hot_nodes;  // 0: endpoints uniform over all nodes
    };
    const Case cases[] = {
        {0, 0, 0},
        {1, 0, 0},
        {1, 5, 0},
        {7, 100, 0},
        {32768, 200000, 0},
        {32769, 200000, 0},
        {32769, 3, 0},
        {100003, 0, 0},
        {100003, 500000, 0},
        {250000, 400000, 1},
        {250000, 400000, 17},
        {1u << 20, 300000, 0},
        // More nodes than 256 blocks of 2^16: blocks of 2^16 nodes each.
        {(1u << 24) + 5, 200000, 0},
        {(1u << 24) + 5, 5000, 3},
    };
    std::mt19937 random(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nodes << " nodes, " << c.pairs << " pairs");
        Pairs pairs;
        const uint32_t spread = c.hot_nodes ? c.hot_nodes : static_cast<uint32_t>(c.nodes);
        for (size_t k = 0; k < c.pairs; ++k) {
            const uint32_t v = static_cast<uint32_t>(c.nodes - 1 - random() % spread);
            const auto value = static_cast<uint32_t>(random() % (c.pairs / 2 + 1));
            pairs.emplace_back(v, value);
        }
        expect_sorted_like_reference<uint32_t>(c.nodes, pairs);
        expect_sorted_like_reference<uint64_t>(c.nodes, pairs);
    }
}

// One scratch through sorts that need more of it, then less, then more again: what an earlier
// sort left in it must not leak into a later one.
TEST(CsrSort, SharedScratchServesSortsOfAnySize) {
    struct Case {
        size_t nodes;
        size_t pairs;
        uint32_t hot_nodes;
    };
    const Case cases[] = {{100000, 300000, 0}, {50000, 1000, 0},   {200000, 900000, 0},
                          {40000, 200000, 1},  {300000, 50000, 0}, {20000, 5000, 0},
                          {100000, 700000, 2}};
    std::mt19937 random(11);
    CsrSortScratch scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nodes << " nodes, " << c.pairs << " pairs");
        Pairs pairs;
        const uint32_t spread = c.hot_nodes ? c.hot_nodes : static_cast<uint32_t>(c.nodes);
        for (size_t k = 0; k < c.pairs; ++k)
            pairs.emplace_back(static_cast<uint32_t>(random() % spread), static_cast<uint32_t>(k));
        expect_sorted_like_reference<uint64_t>(c.nodes, pairs, &scratch);
    }
}

TEST(CsrSort, NodeOutsideTheGraphIsAnInternalFault) {
    for (const size_t nodes : {size_t{10}, size_t{40000}}) {
        const Pairs pairs = {{0, 1}, {static_cast<uint32_t>(nodes), 2}};
        EXPECT_THROW(expect_sorted_like_reference<uint64_t>(nodes, pairs), InternalFault) << nodes;
    }
}

}  // namespace
}  // namespace mirelo
