/*
 * Parses query text, elaborates it and compares the printed result with the expected pattern.
 * Inline property entries such as {k: 1} turn into WHERE filters on the element's variable, and an
 * anonymous element first gets a fresh numbered name. The later tests cover the places where that
 * rewrite must also reach or start afresh, namely subquery bodies and aggregate arguments, then
 * the resolution of GROUP BY keys. The last one calls the filter helpers directly on hand-built
 * expressions.
 */
#include "elaborate/elaborate.h"

#include <gtest/gtest.h>

#include "analysis_fixture.h"

namespace mirelo {
namespace {

// A parse error is recorded as a non-fatal failure and an empty Query is returned, so a caller
// that indexes into the result must assert its shape first.
Query parsed(std::string_view text) {
    auto q = parse_query(text);
    EXPECT_TRUE(q.ok()) << text << ": " << (q.ok() ? "" : q.error());
    return q.ok() ? std::move(q).value() : Query{};
}

using analysis_fixture::matches_text;

struct Case {
    const char* query;
    // Text of the MATCH clauses only; the RETURN part isn't printed.
    const char* expected;
};

TEST(Elaborate, InlineFiltersBecomeWhereFiltersOnFreshOrExistingVariables) {
    // Two orders meet in the first case: the filter tests name before age, as written, while the
    // record type lists age before name. An integer constant refines its key to int | float, not
    // to int alone.
    const Case cases[] = {
        // Entries become a left-nested AND in written order; constants refine the record type.
        {"MATCH (n:Person {name: 'Ann', age: 30}) RETURN n",
         "MATCH (n: Person {age:int | float,name:str,*}) WHERE ((n.name = \"Ann\") and (n.age = 30))"},
        // Anonymous elements are numbered left node, edge, right node.
        {"MATCH ({x: 1})-[{w: 2}]->({y: 3}) RETURN 1",
         "MATCH (_quaxel_elab_0: * {x:int | float,*}) WHERE (_quaxel_elab_0.x = 1) "
         "-[_quaxel_elab_1: * {w:int | float,*}]-> WHERE (_quaxel_elab_1.w = 2) "
         "(_quaxel_elab_2: * {y:int | float,*}) WHERE (_quaxel_elab_2.y = 3)"},
        // A name the query already declares is skipped.
        {"MATCH (_quaxel_elab_0)-[]->({k: true}) RETURN 1",
         "MATCH (_quaxel_elab_0: *) -[*]-> (_quaxel_elab_1: * {k:bool,*}) WHERE "
         "(_quaxel_elab_1.k = true)"},
        // The counter runs across statements.
        {"MATCH ({k: 'a'}) OPTIONAL MATCH ({k: 'b'}) RETURN 1",
         "MATCH (_quaxel_elab_0: * {k:str,*}) WHERE (_quaxel_elab_0.k = \"a\"); OPTIONAL "
         "(_quaxel_elab_1: * {k:str,*}) WHERE (_quaxel_elab_1.k = \"b\")"},
        // Non-constant and null entries still filter but leave the record type alone.
        {"MATCH (n)-[]->(m {k: n.x + 1, j: null}) RETURN 1",
         "MATCH (n: *) -[*]-> (m: *) WHERE ((m.k = (n.x + 1)) and (m.j = NULL))"},
        // Elements without entries get no variable.
        {"MATCH ()-[]->(:L) RETURN 1", "MATCH (*) -[*]-> (L {*})"},
        // The element's own filter sits inside the written WHERE.
        {"MATCH (n {a: 1} WHERE n.b > 2) RETURN n",
         "MATCH (n: * {a:int | float,*}) WHERE (n.a = 1) WHERE (n.b > 2)"},
        // Elements inside a repetition keep their filters inside it.
        {"MATCH (a)-[e {w: 1}]->{1,2}(b) RETURN a",
         "MATCH (a: *) (-[e: * {w:int | float,*}]-> WHERE (e.w = 1)){1,2} (b: *)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matches_text(elaborate_query(parsed(c.query))), c.expected) << c.query;
    }
}

TEST(Elaborate, SubqueryBodiesGetTheirOwnCounter) {
    Query q = elaborate_query(parsed(
        "MATCH ({k: 1}) WHERE EXISTS { MATCH ({k: 2}) } RETURN 1"));
    ASSERT_EQ(q.matches.size(), 1u);
    // The written WHERE is the outermost filter: its condition is the EXISTS, and the pattern it
    // wraps already carries the filter made from {k: 1}.
    const auto* outer = q.matches[0].pattern.get_if<PathPattern::Filter>();
    ASSERT_NE(outer, nullptr);
    const auto* exists = outer->condition.get_if<Expr::Exists>();
    ASSERT_NE(exists, nullptr);
    // Both levels use _quaxel_elab_0. The constants 2 and 1 tell which filter came from the body
    // and which from the outer pattern.
    EXPECT_EQ(matches_text(*exists->body),
              "MATCH (_quaxel_elab_0: * {k:int | float,*}) WHERE (_quaxel_elab_0.k = 2)");
    EXPECT_EQ(outer->pattern->fmt(),
              "(_quaxel_elab_0: * {k:int | float,*}) WHERE (_quaxel_elab_0.k = 1)");
}

TEST(Elaborate, AggregateArgumentsAreElaboratedLikeEveryExpression) {
    Query q = elaborate_query(parsed(
        "MATCH (n) RETURN count(VALUE { MATCH (m {k: 1}) RETURN m }), sum(n.x) AS s"));
    ASSERT_TRUE(q.returns);
    const auto* agg = (*q.returns)[0].expr.get_if<Expr::Agg>();
    ASSERT_NE(agg, nullptr);
    // The VALUE subquery sits two levels down, inside the aggregate inside the return item, so a
    // rewrite that stopped at the aggregate would leave {k: 1} unelaborated.
    const auto& set = std::get<Aggregate::GeneralSet>(agg->aggregate.v);
    const auto* value = set.expr->get_if<Expr::ValueSubquery>();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(matches_text(*value->body), "MATCH (m: * {k:int | float,*}) WHERE (m.k = 1)");
    EXPECT_EQ((*q.returns)[1].expr.fmt(), "SUM(n.x)");
}

TEST(Elaborate, GroupByKeysNamingReturnAliasesResolve) {
    // The three keys cover three cases: a plain alias, an alias of an aggregate, whose value
    // exists only once the groups are formed, and a name that is both an alias and a pattern
    // variable.
    Query q = elaborate_query(parsed(
        "MATCH (n)-[]->(m) RETURN n.age AS a, count(*) AS c, m.x AS n GROUP BY a, c, n"));
    ASSERT_TRUE(q.group_by);
    ASSERT_EQ(q.group_by->size(), 3u);
    EXPECT_EQ((*q.group_by)[0].fmt(), "n.age");  // the alias's expression
    EXPECT_EQ((*q.group_by)[1].fmt(), "c");      // an aggregate item stays a name
    EXPECT_EQ((*q.group_by)[2].fmt(), "n");      // the pattern variable wins over the alias
}

TEST(Elaborate, FilterRoutines) {
    // Three entries are needed to see the nesting: a and b are joined first, then c is added on
    // the right.
    EXPECT_EQ(elaborate_filters("v", {{"a", Expr::constant(Value::Int{1})},
                                      {"b", Expr::constant(Value::Int{2})},
                                      {"c", Expr::constant(Value::Int{3})}})
                  .fmt(),
              "(((v.a = 1) and (v.b = 2)) and (v.c = 3))");
    // With no entries there is no condition to build, so callers must check for that before
    // calling.
    EXPECT_THROW(elaborate_filters("v", {}), InternalFault);

    std::vector<Expr> conds;
    // Mentions b, which isn't in the bound set {a} passed below, so this condition can't be tested
    // yet and lands in rest.
    conds.push_back(Expr::binop(BinOp::Eq, Expr::attr("a", "x"), Expr::var("b")));
    // A condition without variables needs no binding and counts as covered.
    conds.push_back(Expr::constant(Value::Bool{true}));
    conds.push_back(Expr::binop(BinOp::Gt, Expr::attr("a", "x"), Expr::constant(Value::Int{1})));
    // The list is moved in and split in two; the covered part keeps its order, with true still
    // ahead of a.x > 1.
    auto [covered, rest] = partition_by_bound_variables(std::move(conds), {"a"});
    ASSERT_EQ(covered.size(), 2u);
    EXPECT_EQ(covered[0].fmt(), "true");
    EXPECT_EQ(covered[1].fmt(), "(a.x > 1)");
    ASSERT_EQ(rest.size(), 1u);

    std::vector<Expr> two;
    two.push_back(Expr::var("c1"));
    two.push_back(Expr::var("c2"));
    // The first condition becomes the innermost filter, so c1 applies to the node and c2 to the
    // result.
    EXPECT_EQ(wrap_in_filters(std::move(two), PathPattern(PathPattern::Node{})).fmt(),
              "() WHERE c1 WHERE c2");
}

}  // namespace
}  // namespace mirelo
