/*
 * Checks query-level typing by comparing the messages a checker leaves with expected texts. Most
 * tests hand `run`, from the fixture, a table whose rows pair a query with its expected errors and
 * warnings, some rows adding flags. Where text cannot express the input, or a second pass matters,
 * a test parses the query, elaborates it, calls `check_query` and then reads the messages off the
 * checker itself. The constants and helpers at the top hold the longer message wordings. The last
 * test calls support routines with no checker.
 */
#include "typing/checker/checker.h"

#include <gtest/gtest.h>

#include "checker_fixture.h"

namespace mirelo {
namespace {

using namespace analysis_fixture;

// Tail of the message only; `selective` puts the variable names in front of it, so the text starts
// in mid-sentence.
const std::string kSelective =
    "with the rest of the query. ISO §16.6 SR 7 requires a selective pattern to be evaluable in "
    "isolation: only its boundary (endpoint) variables may join other patterns. Rename the "
    "interior variable(s), or restructure so the shared variable is an endpoint.";
// `names` lands between one pair of backticks, so a caller with several names supplies the inner
// ones: "e`, `m" comes out as `e`, `m` in the message.
std::string selective(const char* names) {
    return std::string("Selective path pattern (a SHORTEST/ANY pattern) shares interior "
                       "variable(s) `") + names + "` " + kSelective;
}
const std::string kMixed =
    "RETURN mixes aggregate and non-aggregate items but no GROUP BY clause is present. Add "
    "`GROUP BY <variable or expression>` after the RETURN list, e.g. `RETURN p.name, COUNT(*) "
    "GROUP BY p`.";
std::string not_determined(const char* item) {
    return std::string("RETURN item `") + item +
           "` is not functionally determined by the GROUP BY keys; a non-aggregate projection "
           "must match a grouping key or depend only on grouped binding variables.";
}
// `key` is the sort key as the checker prints it, which is not always the query's text: an alias
// of the first RETURN item is printed as #0.
std::string not_comparable(const char* key, const char* type) {
    return std::string("ORDER BY sort key `") + key + "` has type " + type +
           " which is not a comparable value type per ISO §22.14 Conformance Rule 1; expected a "
           "scalar (Int, Float, Bool, Str) — quaxel does not implement Feature GA04 'Universal "
           "comparison'.";
}
const std::string kMixedOrder =
    "ORDER BY mixes RETURN-alias references and free expressions; either use only aliases (each "
    "sort target with `AS <name>` in RETURN) or only free expressions over the binding table.";
const std::string kNoPerson =
    "node pattern (:Robot) does not match any node type in the active schema (label not in schema)";

// The fourth value of a row, where given, is the "certainly empty" outcome that the comments below
// speak of. In the last row p is first a path and then a node pattern, which is what the
// reconciling fails on.
TEST(CheckerQuery, MatchClausesAndCertainlyEmpty) {
    run({
        {"MATCH (a) MATCH (b) RETURN a", {}, {}},
        {"MATCH (a:Person) OPTIONAL MATCH (a)-[e:KNOWS]->(b) RETURN a, b", {}, {}},
        // A pattern no node type admits: a warning and certainly empty, not an error.
        {"MATCH (x:Robot) RETURN x", {}, {kNoPerson}, true},
        // A leading OPTIONAL MATCH that cannot match still counts.
        {"OPTIONAL MATCH (x:Robot) RETURN x", {}, {kNoPerson}, true},
        // A later OPTIONAL MATCH that cannot match leaves its variables null-only.
        {"MATCH (a:Person) OPTIONAL MATCH (x:Robot) RETURN a", {}, {kNoPerson}, false},
        // A later MATCH whose variables cannot be bound empties the query through their types.
        {"MATCH (a:Person) OPTIONAL MATCH (b) MATCH (x:Robot) RETURN a", {}, {kNoPerson}, true},
        // The same warning from two patterns is listed once.
        {"MATCH (x:Robot), (y:Robot) RETURN x", {}, {kNoPerson}, true},
        // Later statements reconcile with the earlier ones; a failure keeps the earlier ones.
        {"MATCH (a:Person) OPTIONAL MATCH (b) MATCH p = (a)-[]->(c) MATCH (p) RETURN 1",
         {"Concatenation of contexts failed: Cannot reconcile types for variable p: path and "
          "⸨(Person & *) {age:int,name:str,score:float}⸩ + ⸨(City & *) {name:str}⸩"},
         {}},
    });
}

// A variable is refused only when it is interior to the selective pattern and also declared by
// another one. In the first row m is both; in the third the shared a and b are endpoints, so
// nothing is reported. Several names come in sorted order, e before m.
TEST(CheckerQuery, SelectivePatternsAreEvaluableInIsolation) {
    run({
        {"MATCH ANY SHORTEST (a)-[e]->(m)-[f]->(b) MATCH (m)-[g]->(c) RETURN a",
         {selective("m")},
         {}},
        {"MATCH ANY SHORTEST (a)-[e]->(m)-[f]->(b) MATCH (m)-[e]->(c) RETURN a",
         {selective("e`, `m")},
         {}},
        {"MATCH ANY SHORTEST (a)-[e]->(m)-[f]->(b) MATCH (a)-[g]->(b) RETURN a", {}, {}},
        // ALL, with or without a path mode, is not selective.
        {"MATCH ALL (a)-[e]->(m)-[f]->(b) MATCH (m)-[g]->(c) RETURN a", {}, {}},
        {"MATCH TRAIL (a)-[e]->(m)-[f]->(b) MATCH (m)-[g]->(c) RETURN a", {}, {}},
        // Reading an interior variable elsewhere is not a declaration.
        {"MATCH ANY SHORTEST (a)-[e]->(m)-[f]->(b) MATCH (c) RETURN c.name = m.name", {}, {}},
        // An anonymous endpoint is still the boundary: the named node inside is interior.
        {"MATCH ANY SHORTEST ()-->(m)-->() MATCH (m)-->(c) RETURN c", {selective("m")}, {}},
        {"MATCH ANY SHORTEST (m)-->()-->() MATCH (m)-->(c) RETURN c", {}, {}},
        {"MATCH ANY SHORTEST ()-->()-->(m) MATCH (m)-->(c) RETURN c", {}, {}},
    });
}

// The row with `z.v TO 'x'` expects two errors: an unbound variable does not stop the check of the
// target vector. A count of 0 is legal and only warned about.
TEST(CheckerQuery, Nearest) {
    run({
        {"MATCH (a) NEAREST 0 a.v TO [1.0, 2.0] RETURN a", {}, {"NEAREST 0 always produces an empty result"}, false, false},
        {"MATCH (a) NEAREST 3 z.v TO 'x' RETURN a",
         {"NEAREST refers to `z`, which is not bound by the pattern",
          "NEAREST ... TO expects a vector (a list of numbers), got str"},
         {}, false, false},
        {"MATCH (a)-[e]->(b) NEAREST 3 e.v TO [1.0] RETURN a",
         {"NEAREST expects `e` to be a node variable, but it is ⸨*⸩-[*]->⸨*⸩"},
         {}, false, false},
        {"MATCH (a) NEAREST 3 a.v TO [1.0, 2.0] AS a RETURN a",
         {"NEAREST ... AS a would shadow `a`, which the pattern already binds"},
         {}, false, false},
        {"MATCH (a) NEAREST 3 a.v TO [1.0, 2.0] AS d RETURN a, d ORDER BY d", {}, {}, false, false},
    });
}

// Grouping by p determines p.name but not q.name, and even the literal 1 has to match a key.
// Because e is bound under {1,3} it is a group variable, so SUM(e.since) needs no GROUP BY while
// COUNT(*) beside a plain item does.
TEST(CheckerQuery, ReturnAndGroupBy) {
    run({
        {"MATCH (p)-[e]->(q) RETURN p.name, COUNT(*)", {kMixed}, {}},
        {"MATCH (p)-[e]->(q) RETURN p.name, COUNT(*) GROUP BY p", {}, {}},
        {"MATCH (p)-[e]->(q) RETURN q.name, COUNT(*) GROUP BY p", {not_determined("q.name")}, {}},
        {"MATCH (p)-[e]->(q) RETURN 1, COUNT(*) GROUP BY p", {not_determined("1")}, {}},
        {"MATCH (p)-[e]->(q) RETURN p.name, COUNT(*) GROUP BY p.name", {}, {}},
        // Aggregating over a group variable is horizontal.
        {"MATCH (a)-[e]->{1,3}(b) RETURN a, SUM(e.since)", {}, {}},
        {"MATCH (a)-[e]->{1,3}(b) RETURN a, COUNT(*)", {kMixed}, {}},
        // Aggregates inside subqueries are not the query's own.
        {"MATCH (a) RETURN a, VALUE { MATCH (b) RETURN COUNT(*) }", {}, {}},
    });
}

// An alias is resolved to its column before the type check, hence #0 for x in the third row, while
// a free expression is reported by its own text.
TEST(CheckerQuery, OrderBy) {
    run({
        {"MATCH (n) RETURN n ORDER BY n", {not_comparable("n", "node")}, {}},
        {"MATCH (n) RETURN n.name AS x ORDER BY x", {}, {}},
        {"MATCH (n) RETURN [1] AS x ORDER BY x", {not_comparable("#0", "[*]")}, {}},
        {"MATCH (n) RETURN n ORDER BY {a: 1}", {not_comparable("{a: 1}", "{a int}")}, {}},
        {"MATCH (a)-[e]->{1,3}(b) RETURN a ORDER BY e", {not_comparable("e", "group<*>")}, {}},
        {"MATCH (n) RETURN n.name AS x ORDER BY x, n.age", {kMixedOrder}, {}},
    });
}

TEST(CheckerQuery, OrderByColumnReferences) {
    // Column keys the parser does not produce from text, set on a parsed query.
    auto with_keys = [](const char* text, std::vector<SortKey> keys) {
        // EXPECT_TRUE is used because a fatal ASSERT needs a function returning void, and this
        // lambda returns the errors.
        auto q = parse_query(text);
        EXPECT_TRUE(q.ok()) << text;
        Query e = elaborate_query(std::move(q).value());
        // Starts an empty list in place of whatever the text gave, so the keys passed in are the
        // only ones checked.
        e.order_by.emplace();
        for (SortKey& k : keys) e.order_by->push_back({std::move(k), SortDir::Asc, std::nullopt});
        Checker checker(declared_schema());
        checker.check_query(e);
        return checker.errors;
    };
    // Column numbers count from 0, so with two items only #0 and #1 exist.
    EXPECT_EQ(with_keys("MATCH (n) RETURN n.name, n.age", {SortKey{SortKey::Column{3}}}),
              Texts{"ORDER BY column reference #3 is out of bounds for the RETURN clause (only 2 "
                    "item(s) projected)"});
    // Without a RETURN there are no columns, and even #0 is out of bounds.
    EXPECT_EQ(with_keys("MATCH (n)", {SortKey{SortKey::Column{0}}}),
              Texts{"ORDER BY column reference #0 is out of bounds for the RETURN clause (only 0 "
                    "item(s) projected)"});
    // A field missing from a record gives type ⊥ and just the comparability error. The next case
    // reads a field of a str, which adds an error of its own ahead of that one.
    EXPECT_EQ(with_keys("MATCH (n) RETURN {a: n.name} AS r",
                        {SortKey{SortKey::ColumnField{0, {"b"}}}}),
              Texts{not_comparable("#0.b", "⊥")});
    EXPECT_EQ(with_keys("MATCH (n) RETURN n.name AS r", {SortKey{SortKey::ColumnField{0, {"b"}}}}),
              (Texts{"ORDER BY field `.b` accesses a non-record type str",
                     not_comparable("#0.b", "⊥")}));
    // A bare node is no valid sort key, as the first row of the OrderBy test shows; the cast makes
    // this one acceptable.
    EXPECT_EQ(with_keys("MATCH (n) RETURN n AS r", {SortKey{SortKey::ColumnCast{0, SimpleType::Z{}}}}),
              Texts{});
    // A field of a *-typed column is accepted.
    auto q = parse_query("MATCH (n) RETURN n.x AS r");
    ASSERT_TRUE(q.ok());
    Query e = elaborate_query(std::move(q).value());
    e.order_by.emplace();
    e.order_by->push_back({SortKey{SortKey::ColumnField{0, {"a", "b"}}}, SortDir::Asc, std::nullopt});
    // `with_keys` fixes the declared schema, so this case, which needs the permissive one, is
    // built by hand.
    Checker checker(Schema::permissive());
    checker.check_query(e);
    EXPECT_EQ(checker.errors, Texts{});
}

TEST(CheckerQuery, RerunStartsFromNoMessages) {
    auto q = parse_query("MATCH (x:Robot) RETURN y");
    ASSERT_TRUE(q.ok());
    Query e = elaborate_query(std::move(q).value());
    Checker checker(declared_schema());
    // The first result is ignored on purpose. Were the messages kept between runs, the comparisons
    // below would find each text twice.
    checker.check_query(e);
    CheckResult second = checker.check_query(e);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(checker.errors, Texts{"Variable y not found in context"});
    EXPECT_EQ(checker.warnings, Texts{kNoPerson});
}

TEST(CheckerSupport, Routines) {
    // Only bare variables count as names: n.x adds nothing, and the second b disappears in the
    // set.
    std::vector<Expr> keys{Expr::var("b"), Expr::attr("n", "x"), Expr::var("a"), Expr::var("b")};
    EXPECT_EQ(group_by_variable_names(keys), (std::set<std::string>{"a", "b"}));
    Texts w{"A", "B", "A", "C", "B"};
    dedup_warnings(w);
    EXPECT_EQ(w, (Texts{"A", "B", "C"}));
    // Counts of declarations, in one pattern and in the whole query. A name is shared when its
    // total exceeds its local count: m has 1 of 2 and is shared, x has 1 of 1 and is not. The
    // endpoints a and b are left out unless they are given as nullopt.
    std::map<std::string, uint64_t> local{{"a", 1}, {"m", 1}, {"b", 1}, {"x", 1}};
    std::map<std::string, uint64_t> all{{"a", 2}, {"m", 2}, {"b", 2}, {"x", 1}};
    EXPECT_EQ(shared_interior_variables(local, "a", "b", all), Texts{"m"});
    EXPECT_EQ(shared_interior_variables(local, std::nullopt, std::nullopt, all),
              (Texts{"a", "b", "m"}));
}

}  // namespace
}  // namespace mirelo
