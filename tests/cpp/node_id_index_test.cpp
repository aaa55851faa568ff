/*
 * Checks a NodeIdIndex against a std::unordered_map that is filled alongside it from the same
 * generated ids. Each case is built twice, once with insert_or_assign alone and once by looking an
 * id up first and inserting it only when absent. After a build, the ids in the map and a list of
 * similar texts are looked up, and the map says which node, if any, each must give.
 */
#include "model/node_id_index.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace mirelo {
namespace {

// Looks an id up the way the CSV importer does (with its text) and, for a short id, the way the
// JSON importer does (from its key alone).
NodeId find_both_ways(const NodeIdIndex& index, const std::string& id) {
    const NodeIdIndex::Key key = index.key(id);
    const NodeId with_text = index.find(id, key);
    // A zero word means the key cannot stand in for the text, so the lookup without text is tried
    // only for a nonzero one.
    if (key.word != 0) {
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
        // void.
        EXPECT_EQ(index.find(std::string_view(), key), with_text) << id;
    }
    return with_text;
}

struct Case {
    const char* name;
    // Nodes to add, not distinct ids: "repeats late" adds 5000 nodes under 4000 ids.
    size_t count;
    std::function<std::string(size_t)> id;  // of node i
    bool reserve;
};

// Ids that follow a numbering, and ones that leave it at the first node, early, late and at the
// widest number: every id finds its last node (as insert_or_assign or a first insert leaves it),
// and texts near the numbering find nothing.
TEST(NodeIdIndex, FindsTheLastNodeOfEveryIdWhetherOrNotTheIdsAreNumbered) {
    const auto n = [](size_t i) { return fmt::format("n{}", i); };
    const std::string long_prefix = "an id longer than a slot holds ";
    // The [&] lambdas refer to n and long_prefix, which must outlive this array. "skip at 17"
    // gives n18 to node 17 and again to node 18, so n17 stays absent. In "repeats late" node 4999
    // takes n1, as 4999 % 7 is 1. "widest numbers" goes from 18 to 19 digits at node 2.
    const Case cases[] = {
        {"n0...", 5000, n, false},
        {"n0... reserved", 5000, n, true},
        {"0...", 3000, [](size_t i) { return std::to_string(i); }, false},
        {"1...", 3000, [](size_t i) { return std::to_string(i + 1); }, true},
        {"x007, x008, ...", 300, [](size_t i) { return fmt::format("x00{}", i + 7); }, false},
        {"x007 ... x009, x010", 300, [](size_t i) { return fmt::format("x{:03}", i + 7); }, false},
        {"long ids", 2000, [&](size_t i) { return long_prefix + std::to_string(i); }, false},
        {"no digits first", 100, [&](size_t i) { return i == 0 ? "abc" : n(i); }, false},
        {"empty first", 100, [&](size_t i) { return i == 0 ? "" : n(i); }, false},
        {"other at 1", 3000, [&](size_t i) { return i == 1 ? "other" : n(i); }, false},
        {"repeat at 2", 3000, [&](size_t i) { return i == 2 ? "n0" : n(i); }, false},
        {"skip at 17", 3000, [&](size_t i) { return n(i == 17 ? 18 : i); }, true},
        {"long at 2999", 3000, [&](size_t i) { return i == 2999 ? long_prefix : n(i); }, false},
        {"repeats late", 5000, [&](size_t i) { return i >= 4000 ? n(i % 7) : n(i); }, true},
        {"widest numbers", 4,
         [](size_t i) { return fmt::format("n{}", uint64_t{999'999'999'999'999'998} + i); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool assign : {false, true}) {
            SCOPED_TRACE(assign ? "insert_or_assign" : "insert");
            NodeIdIndex index;
            if (c.reserve)
                index.reserve(c.count);
            std::unordered_map<std::string, NodeId> expected;
            for (size_t i = 0; i < c.count; ++i) {
                const std::string id = c.id(i);
                const auto node = static_cast<NodeId>(i);
                if (assign) {
                    // No lookup happens while this pass builds; the other pass looks up before
                    // each write, so it also tests finds on a partly filled index.
                    index.insert_or_assign(id, index.key(id), node);
                } else if (find_both_ways(index, id) == NodeIdIndex::kNone) {
                    index.insert(id, index.key(id), node);
                } else {
                    // A repeat: the later node takes the id.
                    index.insert_or_assign(id, index.key(id), node);
                    expected[id] = node;
                    continue;
                }
                // operator[] overwrites, so a repeated id keeps its last node here too.
                expected[id] = node;
            }
            for (const auto& [id, node] : expected)
                ASSERT_EQ(find_both_ways(index, id), node) << id;
            // Some of these exist in some cases: "" is node 0 in "empty first", and long_prefix is
            // node 2999 in "long at 2999". Others sit just past the end: with 300 nodes the x00
            // case stops at x00306 and x00307 is tried. "n01" has the numeric value of "n1" but is
            // a different id.
            const std::string near[] = {"",
                                        "n",
                                        "N1",
                                        "n01",
                                        "n-1",
                                        "n+1",
                                        "n 1",
                                        "n1 ",
                                        "n1x",
                                        "nn1",
                                        "x06",
                                        "x0",
                                        "x07",
                                        "-1",
                                        "01",
                                        n(c.count),
                                        n(c.count + 1000),
                                        std::to_string(c.count + 1),
                                        fmt::format("x00{}", c.count + 7),
                                        "n1000000000000000000",
                                        "n99999999999999999999999",
                                        long_prefix,
                                        long_prefix + "x"};
            for (const std::string& id : near) {
                const auto it = expected.find(id);
                ASSERT_EQ(find_both_ways(index, id),
                          it == expected.end() ? NodeIdIndex::kNone : it->second)
                    << "'" << id << "'";
            }
        }
    }
}

}  // namespace
}  // namespace mirelo
