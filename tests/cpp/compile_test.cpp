#include "frontend/compile.h"

#include <gtest/gtest.h>

#include "analysis_fixture.h"
#include "optimizer/optimize.h"
#include "parser/grammar.h"

namespace mirelo {
namespace {

using analysis_fixture::matches_text;

SchemaRef people() {
    return analysis_fixture::schema_of(
        "CREATE GRAPH TYPE g AS { (:Person {name STRING, score FLOAT}), (:City {name STRING}), "
        "(:Person {name STRING, score FLOAT})-[:LIVES_IN]->(:City {name STRING}) }");
}

struct Case {
    const char* query;
    const char* matches;  // the optimized match statements
};

TEST(Compile, OptimizedShapes) {
    const Case cases[] = {
        {"MATCH (a) MATCH (b) RETURN a, b", "MATCH (a: *), (b: *)"},
        {"MATCH (a) OPTIONAL MATCH (a)-[e]->(b) WHERE b.name = 'x' RETURN b",
         "MATCH (a: *); OPTIONAL (a: *) -[e: *]-> (b: *)"},
        {"MATCH ANY SHORTEST (a)-[]->{1,2}(b) WHERE a.name = 'x' RETURN a",
         "MATCH SHORTEST 1 PATHS ((a: *) -[*]-> (b: *) | (a: *) -[*]-> () -[*]-> (b: *))"},
        // The EXISTS body cannot match under the graph type: folded to false, NOT EXISTS to true.
        {"MATCH (a) WHERE EXISTS { MATCH (x:L) } RETURN a", "MATCH (a: *) WHERE false"},
        {"MATCH (a) WHERE NOT EXISTS { MATCH (x:L) } RETURN a", "MATCH (a: *) WHERE true"},
        // A body reading an outer variable is not checked alone, so never folded.
        {"MATCH (a) WHERE EXISTS { MATCH (x:L) WHERE x.name = a.name } RETURN a",
         "MATCH (a: *) WHERE EXISTS { (x: L {*}) WHERE (x.name = a.name) }"},
        // A body that repeats an outer variable is checked as if it were new.
        {"MATCH (a:City) WHERE EXISTS { MATCH (a)-[:LIVES_IN]->(c:City) } RETURN a",
         "MATCH (a: City {*}) WHERE EXISTS { (a: *) -[LIVES_IN {*}]-> (c: City {*}) }"},
    };
    for (const Case& c : cases) {
        auto r = compile_query(people(), c.query);
        ASSERT_TRUE(r.ok()) << c.query << ": " << r.error().fmt();
        EXPECT_EQ(matches_text(r->query), c.matches) << c.query;
    }
}

TEST(Compile, PushedDownPredicatesReachTheJoinedPattern) {
    auto r = compile_query(Schema::permissive(), "MATCH (a) MATCH (b) WHERE b.x = 1 RETURN a");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->query.matches.size(), 1u);
    const auto* join = r->query.matches[0].pattern.get_if<PathPattern::Join>();
    ASSERT_NE(join, nullptr);
    ASSERT_NE(join->right->descriptor(), nullptr);
    EXPECT_EQ(join->right->descriptor()->value_preds.size(), 1u);
}

TEST(Compile, OrderByColumnsBecomeLookupsOnlyWhenEveryKeyQualifies) {
    auto keys = [](const char* text) {
        auto r = compile_query(Schema::permissive(), text);
        EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().fmt());
        std::string out;
        if (r.ok() && r->query.order_by) {
            for (const SortSpec& s : *r->query.order_by) {
                if (!out.empty()) out += ", ";
                out += std::holds_alternative<SortKey::Expr>(s.key.v) ? "expr " : "column ";
                out += s.key.fmt();
            }
        }
        return out;
    };
    EXPECT_EQ(keys("MATCH (n) RETURN n.name AS x ORDER BY x DESC"), "expr n.name");
    EXPECT_EQ(keys("MATCH (n) RETURN n.name AS x, n.a + 1 AS y ORDER BY x, y"), "column #0, column #1");
    EXPECT_EQ(keys("MATCH (n) RETURN n.name AS x, COUNT(*) AS c GROUP BY n ORDER BY x"), "column #0");
}

TEST(Compile, FailuresAndFindings) {
    auto err = compile_query(Schema::permissive(), "MATCH (a RETURN a");
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(std::holds_alternative<CompileError::Parse>(err.error().v));
    EXPECT_EQ(err.error().fmt().rfind("Parse error: ", 0), 0u);

    auto two = compile_query(people(), "MATCH (x:Robot) RETURN y, z");
    ASSERT_FALSE(two.ok());
    EXPECT_EQ(two.error().fmt(),
              "Type error: Variable y not found in context; Variable z not found in context");

    auto empty = compile_query(people(), "MATCH (x:Robot) RETURN x");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->certainly_empty);
    EXPECT_EQ(empty->warnings,
              std::vector<std::string>{"node pattern (:Robot) does not match any node type in the "
                                       "active schema (label not in schema)"});

    // A float property compared with an integer keeps its rows.
    auto score = compile_query(people(), "MATCH (n:Person) WHERE n.score > 50 RETURN n");
    ASSERT_TRUE(score.ok());
    EXPECT_FALSE(score->certainly_empty);
    EXPECT_TRUE(score->warnings.empty());
}

// The binding parses once and hands the query on: the same result as compiling the text.
TEST(Compile, ParsedStatementCompilesLikeItsText) {
    for (const char* text : {"MATCH (a) MATCH (b) WHERE b.x = 1 RETURN a",
                             "MATCH (x:Robot) RETURN x", "MATCH (x:Robot) RETURN y, z"}) {
        auto statement = parse_statement(text);
        ASSERT_TRUE(statement.ok()) << text;
        auto* q = std::get_if<Statement::Query>(&statement->v);
        ASSERT_NE(q, nullptr) << text;
        auto parsed = compile_parsed_query(people(), std::move(q->query));
        auto direct = compile_query(people(), text);
        ASSERT_EQ(parsed.ok(), direct.ok()) << text;
        if (!direct.ok()) {
            EXPECT_EQ(parsed.error().fmt(), direct.error().fmt());
            continue;
        }
        EXPECT_EQ(parsed->query, direct->query) << text;
        EXPECT_EQ(parsed->warnings, direct->warnings) << text;
        EXPECT_EQ(parsed->certainly_empty, direct->certainly_empty) << text;
    }
}

}  // namespace
}  // namespace mirelo
