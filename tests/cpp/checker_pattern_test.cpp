/*
 * Checks whole queries and compares their errors, warnings and certainly-empty finding with the
 * expected ones. Most tests are tables handed to run, which parses, elaborates and checks each row
 * with a fresh Checker, under the declared schema unless the row's last field is false. Where a
 * table cannot express the case, a test builds its own Checker, to use a schema without types or
 * to look into the resulting environment. In the rows, a pattern that is malformed or mixes kinds
 * of variable is an error, while one that merely finds no match in the schema is a warning or just
 * sets the flag.
 */
#include "typing/checker/checker.h"

#include <gtest/gtest.h>

#include "checker_fixture.h"

namespace mirelo {
namespace {

using namespace analysis_fixture;

// Expected when a repetition has no upper bound and neither a SHORTEST prefix nor a restrictive
// mode covers it. ANY 2 does not count as such a prefix, so its row expects this text too.
const std::string kUnbounded =
    "Unbounded repetition (`*`, `+`, `{n,}`) is only supported under a SHORTEST-family path "
    "search prefix (`ANY SHORTEST`, `ALL SHORTEST`, `SHORTEST n [PATHS]`, `SHORTEST n GROUPS`) or "
    "a restrictive path mode (`ACYCLIC`, `SIMPLE`, `TRAIL`). Bounded repetition `{n,m}` works "
    "without any prefix.";
// Tied to the SHORTEST prefix: the same {2,} under ALL TRAIL draws no message.
const std::string kShortestFrom2 =
    "SHORTEST over unbounded repetition supports `*` and `+` only; `{n,}` with n >= 2 needs a "
    "restrictive path mode (`ACYCLIC` / `SIMPLE` / `TRAIL`) instead.";
// Takes precedence over kEmptyInner: the + row with an optional edge is unbounded and can also
// match a single node, yet only this text is expected.
const std::string kLowerBound =
    "Repetition with a lower bound of 1 or more requires an inner pattern that traverses at least "
    "one edge; an inner that matches only the empty path can never complete a lap, so the "
    "repetition matches nothing in any graph.";
// Left for a lower bound of 0, as in ((a))*, where the lower-bound rule does not apply.
const std::string kEmptyInner =
    "Unbounded repetition (`*`, `+`, `{n,}`) requires an inner pattern of length > 0; an inner "
    "that can match the empty path makes the repetition non-terminating.";

// One mismatch can set off a chain of warnings, expected in this order. For {name: 1} the node
// pattern fails, p becomes ⊥, the comparison made from the property map is then undefined, and the
// filter built on it is not boolean. In the since row the edge has no name in the query, so the
// chain speaks of a generated one.
TEST(CheckerPattern, ElementsAgainstTheSchema) {
    run({
        {"MATCH (x:Robot) RETURN x",
         {},
         {"node pattern (:Robot) does not match any node type in the active schema (label not in "
          "schema)"},
         true},
        {"MATCH (p:Person {name: 1}) RETURN p",
         {},
         {"node pattern (:Person {name:int | float,*}) does not match the schema — properties "
          "differ (schema expects {age:int,name:str,score:float})",
          "Variable p is bound to empty type", "Binop Eq between types ⊥ and int is not defined",
          "Filter expression has type ⊥, which is not a boolean"},
         true},
        {"MATCH (a)-[:KNOWS]->(b) RETURN a", {}, {}},
        {"MATCH (c:City)<-[:LIVES_IN]-(a) RETURN a", {}, {}},
        {"MATCH ()~[:KNOWS]~() RETURN 1",
         {},
         {"edge pattern ~[:KNOWS]~ does not match any edge type (no schema edges with this "
          "directionality)"},
         true},
        {"MATCH ()-[:KNOWS]-() RETURN 1", {}, {}},
        {"MATCH ()-[:LIKES]->() RETURN 1",
         {},
         {"edge pattern -[:LIKES]-> does not match any edge type (label not in schema)"},
         true},
        // The edge fits the schema, the junction with its source does not.
        {"MATCH (:City)-[:KNOWS]->() RETURN 1", {}, {}, true},
        {"MATCH ()<-[:KNOWS {since: 'x'}]-() RETURN 1",
         {},
         {"edge pattern <-[:KNOWS {since:str,*}]- does not match the schema — properties differ "
          "(schema expects {since:int})",
          "Variable _quaxel_elab_0 is bound to empty type",
          "Binop Eq between types ⊥ and str is not defined",
          "Filter expression has type ⊥, which is not a boolean"},
         true},
        // An unlabelled node matches every node type; under no node types it matches nothing.
        {"MATCH (n) RETURN n.name", {}, {}},
    });
    Schema none;
    // A schema with no node or edge types; run offers only the declared and the permissive one, so
    // this case is written out by hand.
    Checker checker(Schema::create({}, {}));
    auto q = parse_query("MATCH () RETURN 1");
    ASSERT_TRUE(q.ok());
    // This call fills checker.warnings, so it has to come before the comparison below.
    EXPECT_TRUE(checker.check_query(*q).certainly_empty);
    EXPECT_EQ(checker.warnings,
              Texts{"node pattern (:*) does not match any node type in the active schema (label "
                    "not in schema)"});
}

// A variable used twice must satisfy both uses. A node and an edge have nothing in common, which
// is an error even under the permissive schema; Person and City are both nodes, so their clash is
// a warning plus the flag. In the last row a has no earlier clause to come from: it is typed ⊥,
// and the comparison and the filter fail after it.
TEST(CheckerPattern, CombiningSubPatterns) {
    run({
        // A node reused as an edge: the meet is exactly ⊥.
        {"MATCH (a)-[a]->(b) RETURN 1",
         {"Concatenation of contexts failed: Cannot reconcile types for variable a: ⸨*⸩ and "
          "⸨*⸩-[*]->⸨*⸩"},
         {},
         false,
         false},
        // The meet is a node type no schema type admits.
        {"MATCH (a:Person), (a:City) RETURN a",
         {},
         {"variable a cannot be both (:Person) and (:City) under the active schema"},
         true},
        // Alternatives merge: no concatenation error.
        {"MATCH (a)-[]->(b) | (a)-[e]->(b) RETURN a", {}, {}, false, false},
        {"MATCH p = (a)-[e]->(b) RETURN p", {}, {}},
        {"MATCH (n) WHERE 1 RETURN n",
         {},
         {"Filter expression has type int, which is not a boolean"},
         true},
        // A WHERE inside an OPTIONAL MATCH reads earlier clauses through the scope.
        {"MATCH (a) OPTIONAL MATCH (b) WHERE b.name = a.name RETURN a", {}, {}},
        {"OPTIONAL MATCH (b) WHERE b.name = a.name RETURN b",
         {"Variable a not found in context"},
         {"Binop Eq between types str and ⊥ is not defined",
          "Filter expression has type ⊥, which is not a boolean"},
         true},
    });
}

// Here + means {1,}, * means {0,} and ? means {0,1}. A single-node inner is accepted for {0,3},
// which is bounded and allows zero laps, but not for {1,3}, which demands one. The flag stays
// false throughout, also in the rows with errors.
TEST(CheckerPattern, Repetitions) {
    run({
        {"MATCH (a)-[]->+(b) RETURN a", {kUnbounded}, {}},
        {"MATCH ANY SHORTEST (a)-[]->+(b) RETURN a", {}, {}},
        {"MATCH SHORTEST 2 PATHS (a)-[]->{2,}(b) RETURN a", {kShortestFrom2}, {}},
        {"MATCH ALL TRAIL (a)-[]->{2,}(b) RETURN a", {}, {}},
        {"MATCH ANY 2 (a)-[]->*(b) RETURN a", {kUnbounded}, {}},
        {"MATCH (a)-[]->{1,5}(b) RETURN a", {}, {}},
        // Inner patterns that can match a single node.
        {"MATCH ((a)){1,3} RETURN 1", {kLowerBound}, {}},
        {"MATCH ANY SHORTEST ((a)-[]->?(b))+ RETURN 1", {kLowerBound}, {}},
        {"MATCH ANY SHORTEST ((a))* RETURN 1", {kEmptyInner}, {}},
        {"MATCH ((a)){0,3} RETURN 1", {}, {}},
    });
}

TEST(CheckerPattern, GroupVariables) {
    // Uses EXPECT_TRUE because ASSERT_TRUE returns without a value, which a lambda that returns an
    // environment cannot do.
    auto env_of = [](const char* text) {
        auto q = parse_query(text);
        EXPECT_TRUE(q.ok()) << text;
        Checker checker(Schema::permissive());
        return checker.check_query(elaborate_query(std::move(q).value())).env;
    };
    TypeEnvironment env = env_of("MATCH (a)-[e]->{1,3}(b) RETURN a");
    ASSERT_NE(env.get("e"), nullptr);
    // Reached through env, so g is read before env is assigned again below.
    const auto* g = env.get("e")->get_if<VariableType::Group>();
    ASSERT_NE(g, nullptr);
    // The minimum is the lower bound of the quantifier, 1 from {1,3}.
    EXPECT_EQ(g->min_count, 1u);
    env = env_of("MATCH (((x)-[e]->(y)){1,2})? RETURN 1");
    const auto* outer = env.get("e")->get_if<VariableType::Group>();
    ASSERT_NE(outer, nullptr);
    // Nested repetitions nest their groups, the outermost first: the 0 comes from the ?, and the
    // group inside it belongs to {1,2}.
    EXPECT_EQ(outer->min_count, 0u);
    EXPECT_TRUE(outer->inner->is<VariableType::Group>());
    env = env_of("MATCH p = (a)-[e]->(b) RETURN p");
    EXPECT_TRUE(env.get("p")->is<VariableType::Path>());
}

// Errors found in a body end up in the list of the enclosing query. In the (a)-[a]->(b) row the
// expected text gives the node a as Person + City although the outer a is a Person, so the clash
// is reported with the types of the body's own pattern. In the last row the VALUE body stands for
// its returned b.age, which compares with 3 without a message.
TEST(CheckerPattern, ExistsBodies) {
    run({
        // The body sees the enclosing variables and its own.
        {"MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:KNOWS]->(b) WHERE b.age > a.age } RETURN a",
         {},
         {}},
        {"MATCH (a:Person) WHERE EXISTS { MATCH (a)-[a]->(b) } RETURN a",
         {"Concatenation of contexts failed: Cannot reconcile types for variable a: ⸨(Person & *) "
          "{age:int,name:str,score:float}⸩ + ⸨(City & *) {name:str}⸩ and ⸨(Person & *) "
          "{age:int,name:str,score:float}⸩-[(KNOWS & *) {since:int}]->⸨(Person & *) "
          "{age:int,name:str,score:float}⸩ + ⸨(Person & *) {age:int,name:str,score:float}⸩-[("
          "LIVES_IN & *) {*}]->⸨(City & *) {name:str}⸩"},
         {}},
        {"MATCH (a) WHERE VALUE { MATCH (b) RETURN b.age } > 3 RETURN a", {}, {}},
    });
}

}  // namespace
}  // namespace mirelo
