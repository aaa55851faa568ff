#include "elaborate/hoist.h"

#include <gtest/gtest.h>

#include "analysis_fixture.h"

namespace mirelo {
namespace {

std::string hoisted(std::string_view text) {
    auto q = parse_query(text);
    EXPECT_TRUE(q.ok()) << text << ": " << (q.ok() ? "" : q.error());
    if (!q.ok())
        return "";
    return analysis_fixture::matches_text(hoist_match_statements(std::move(q).value()));
}

struct Case {
    const char* query;
    const char* expected;
};

TEST(Hoist, ConditionsSitWhereTheirVariablesAreBound) {
    const Case cases[] = {
        // Ready around the whole pattern.
        {"MATCH (a)-[e]->(b) WHERE a.x = 1 RETURN a",
         "MATCH (a: *) -[e: *]-> (b: *) WHERE (a.x = 1)"},
        // Reads the earlier statement: merged into a join with the condition on top.
        {"MATCH (a) MATCH (b) WHERE b.x = a.x RETURN a", "MATCH (a: *), (b: *) WHERE (b.x = a.x)"},
        // Ready on its own statement: no merge.
        {"MATCH (a) MATCH (b) WHERE b.x = 1 RETURN a",
         "MATCH (a: *); MATCH (b: *) WHERE (b.x = 1)"},
        // An OPTIONAL statement never merges.
        {"MATCH (a) OPTIONAL MATCH (b) WHERE b.x = a.x RETURN a",
         "MATCH (a: *); OPTIONAL (b: *) WHERE (b.x = a.x)"},
        // Path variables count as bound.
        {"MATCH (a) MATCH p = (b)-[]->(c) WHERE a.x = b.x RETURN a",
         "MATCH (a: *), p = (b: *) -[*]-> (c: *) WHERE (a.x = b.x)"},
        {"MATCH (a) MATCH p = (b)-[]->(c) WHERE p IS NOT NULL RETURN a",
         "MATCH (a: *); MATCH p = (b: *) -[*]-> (c: *) WHERE (p IS NOT NULL)"},
        // A condition never leaves a quantifier; inside it wraps the inner pattern.
        {"MATCH (a) MATCH ((x)-[r]->(y) WHERE r.w > a.w){1,3} RETURN a",
         "MATCH (a: *); MATCH ((x: *) -[r: *]-> (y: *) WHERE (r.w > a.w)){1,3}"},
        // Cascading merge: second and third first, then the first.
        {"MATCH (a) MATCH (b) MATCH (c) WHERE c.x = a.x RETURN a",
         "MATCH (a: *), (b: *), (c: *) WHERE (c.x = a.x)"},
        // A SHORTEST statement is never merged into.
        {"MATCH ANY SHORTEST (a)-[]->+(b) MATCH (c) WHERE c.x = a.x RETURN a",
         "MATCH SHORTEST 1 PATHS (a: *) (-[*]->){1,} (b: *); MATCH (c: *) WHERE (c.x = a.x)"},
        // An element's WHERE moves down to the level that binds it, mixed conditions split.
        {"MATCH (a)-[e]->(b) WHERE a.x = 1 AND e.w = b.w RETURN a",
         "MATCH (a: *) -[e: *]-> (b: *) WHERE ((a.x = 1) and (e.w = b.w))"},
        {"MATCH (a WHERE b.y = 2)-[e]->(b) RETURN a",
         "MATCH (a: *) -[e: *]-> (b: *) WHERE (b.y = 2)"},
        // Union branches are barriers.
        {"MATCH (a) MATCH ((b WHERE b.x = a.x) | (c)) RETURN a",
         "MATCH (a: *); MATCH ((b: *) WHERE (b.x = a.x) | (c: *))"},
        // A variable bound nowhere ends on top after merging as far as possible.
        {"MATCH (a) MATCH (b) WHERE z.x = 1 RETURN a", "MATCH (a: *), (b: *) WHERE (z.x = 1)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hoisted(c.query), c.expected) << c.query;
}

PathPattern node(std::string var) {
    Descriptor d;
    d.var = std::move(var);
    return PathPattern::Node{std::move(d)};
}

TEST(Hoist, ApplyReadyFiltersKeepsOrderOfBothLists) {
    PathPattern p = PathPattern::concat(node("a"), node("b"));
    std::vector<Expr> pending;
    pending.push_back(Expr::var("c"));
    pending.push_back(Expr::var("b"));
    pending.push_back(Expr::var("d"));
    pending.push_back(Expr::var("a"));
    auto [out, rest] = apply_ready_filters(std::move(p), std::move(pending));
    EXPECT_EQ(out.fmt(), "(a: *) (b: *) WHERE b WHERE a");
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].fmt(), "c");
    EXPECT_EQ(rest[1].fmt(), "d");
}

}  // namespace
}  // namespace mirelo
