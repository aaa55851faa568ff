/*
 * Checks how select_paths filters rows by path mode and then picks among them by search prefix,
 * and how path_satisfies_mode judges single paths. Rows are built by hand with known endpoints and
 * lengths, and each carries its name as the variable of its environment. The names helper reads
 * those variables back, so an expected result is a short list of names that shows both which rows
 * survive and in what order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/path_select.h"

namespace mirelo {
namespace {

// A row whose one path runs from node `from` over `edges` edges (ids from `first_edge`, the
// path's nodes 100, 101, ... between) to node `to`; the env names the row for the checks.
BindingRow row(NodeId from, NodeId to, uint32_t edges, EdgeId first_edge, const std::string& name) {
    // For row(1, 5, 3, 0, "a") the path is node 1, edge 0, node 100, edge 1, node 101, edge 2,
    // node 5. With zero edges the loop does not run, and the path is the node from alone, whatever
    // to says.
    BindingPath path{ElementBinding::Node{from}};
    for (uint32_t i = 0; i < edges; ++i) {
        path.emplace_back(ElementBinding::Edge{first_edge + i});
        // Only the last step lands on to; earlier steps use 100 + i, which stays clear of the
        // small endpoint ids used in these tests.
        path.emplace_back(ElementBinding::Node{i + 1 == edges ? to : 100 + i});
    }
    return BindingRow(std::move(path),
                      BindingEnv::single(std::string_view(name), ElementBinding::Null{}));
}

// Takes the first variable of each row's environment, so a row must have at least one.
std::vector<std::string> names(const BindingRows& rows) {
    std::vector<std::string> out;
    for (const BindingRow& r : rows)
        out.push_back(r.env.elements().front().name);
    return out;
}

PathPrefix prefix(PathMode mode, SearchPrefix::Variant search) {
    return PathPrefix{mode, SearchPrefix{search}};
}

TEST(PathSelectTest, SearchesSelectPerEndpointPairAndKeepInputOrder) {
    struct Case {
        PathPrefix prefix;
        BindingRows rows;
        std::vector<std::string> kept;
    };
    // Any{2} keeps the first two rows of pair (1, 5) and, counted separately, d of pair (2, 5).
    // ShortestPaths{1} has a tie at two edges between b and c, and the earlier one wins.
    // ShortestGroups{2} counts distinct lengths, not rows: lengths 1 and 2 are kept, so both c and
    // d stay, in input order. A count of zero keeps nothing.
    const std::vector<Case> cases = {
        {prefix(PathMode::Walk, SearchPrefix::Any{2}),
         {row(1, 5, 1, 0, "a"), row(1, 5, 1, 1, "b"), row(1, 5, 1, 2, "c"), row(2, 5, 1, 3, "d")},
         {"a", "b", "d"}},
        {prefix(PathMode::Walk, SearchPrefix::ShortestPaths{1}),
         {row(1, 5, 3, 0, "a"), row(1, 5, 2, 10, "b"), row(1, 5, 2, 20, "c")},
         {"b"}},
        {prefix(PathMode::Walk, SearchPrefix::ShortestGroups{2}),
         {row(1, 5, 1, 0, "a"), row(1, 5, 3, 10, "b"), row(1, 5, 2, 20, "c"), row(1, 5, 2, 30, "d"),
          row(1, 5, 4, 40, "e")},
         {"a", "c", "d"}},
        {prefix(PathMode::Walk, SearchPrefix::ShortestPaths{0}),
         {row(1, 5, 1, 0, "a"), row(2, 5, 1, 1, "b")},
         {}},
        {prefix(PathMode::Walk, SearchPrefix::All{}), {row(1, 1, 2, 0, "a")}, {"a"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(select_paths(c.rows, c.prefix)), c.kept) << c.prefix.fmt();
}

TEST(PathSelectTest, PathModesFilterRepeatedElements) {
    using N = ElementBinding::Node;
    using E = ElementBinding::Edge;
    // Each path isolates one rule. edge_twice repeats edge 7, which Trail refuses and Walk allows.
    // closed repeats only node 1, at its two ends, which Simple allows and Acyclic does not.
    // inner_repeat has distinct edges but visits node 2 twice on the way, so Simple refuses it
    // because of the nodes.
    const BindingPath edge_twice{N{1}, E{7}, N{2}, E{7}, N{1}};
    const BindingPath closed{N{1}, E{7}, N{2}, E{8}, N{1}};
    const BindingPath inner_repeat{N{1}, E{7}, N{2}, E{8}, N{2}, E{9}, N{3}};
    const BindingPath open{N{1}, E{7}, N{2}};
    EXPECT_FALSE(path_satisfies_mode(edge_twice, PathMode::Trail));
    EXPECT_TRUE(path_satisfies_mode(closed, PathMode::Trail));
    EXPECT_TRUE(path_satisfies_mode(closed, PathMode::Simple));
    EXPECT_FALSE(path_satisfies_mode(closed, PathMode::Acyclic));
    EXPECT_FALSE(path_satisfies_mode(inner_repeat, PathMode::Simple));
    EXPECT_TRUE(path_satisfies_mode(open, PathMode::Acyclic));
    EXPECT_TRUE(path_satisfies_mode(edge_twice, PathMode::Walk));

    BindingRows rows;
    rows.emplace_back(edge_twice,
                      BindingEnv::single(std::string_view("a"), ElementBinding::Null{}));
    rows.emplace_back(closed, BindingEnv::single(std::string_view("b"), ElementBinding::Null{}));
    // The mode applies even when the search is All: a is dropped for its repeated edge although
    // nothing limits the number of rows.
    EXPECT_EQ(names(select_paths(rows, prefix(PathMode::Trail, SearchPrefix::All{}))),
              std::vector<std::string>{"b"});
}

// A row of two paths costs the edges of both; its pair is the first path's start and the last
// path's end. A path ending in an edge has no end and groups with the others of that start.
TEST(PathSelectTest, PairsAndCostsSpanAllPathsOfARow) {
    BindingRow two = row(1, 2, 1, 0, "two");
    two.paths.push_back(
        BindingPath{ElementBinding::Node{2}, ElementBinding::Edge{5}, ElementBinding::Node{5}});
    // The longer row comes first, so input order alone would choose it. It costs 3 edges, while
    // two costs 1 + 1 = 2 and spans the same pair (1, 5).
    BindingRows rows{row(1, 5, 3, 10, "long"), std::move(two)};
    EXPECT_EQ(names(select_paths(rows, prefix(PathMode::Walk, SearchPrefix::ShortestPaths{1}))),
              std::vector<std::string>{"two"});
    BindingRow dangling(BindingPath{ElementBinding::Node{1}, ElementBinding::Edge{3}},
                        BindingEnv::single(std::string_view("x"), ElementBinding::Null{}));
    BindingRows open{std::move(dangling), row(1, 4, 1, 0, "y"), row(1, 4, 1, 1, "z")};
    // x forms a group of its own and y is the first of pair (1, 4), so z is the one dropped. The
    // parentheses around the expected vector keep the macro from splitting it at the comma.
    EXPECT_EQ(names(select_paths(open, prefix(PathMode::Walk, SearchPrefix::Any{1}))),
              (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace mirelo
