/*
 * Feeds query text to compile_query and checks what comes back: the optimized match patterns, the
 * sort keys, the errors, the warnings and the certainly_empty flag. Queries are compiled either
 * against a graph type or against the permissive schema, and a result is read only after ok() has
 * been tested, since a failed compile carries an error instead of a query. Later tests go for
 * size: a path with 2^40 possible node sequences, and statements grown to the parser's limit and
 * then compiled on a small stack. The last test requires compiling a ready-parsed query to agree
 * with compiling its text.
 */
#include "frontend/compile.h"

#include <gtest/gtest.h>

#include "analysis_fixture.h"
#include "optimizer/optimize.h"
#include "parser/grammar.h"
#include "small_stack.h"

namespace mirelo {
namespace {

using analysis_fixture::matches_text;

// The labels declared here decide what the tests below expect: only Person and City exist, so a
// pattern with :L or :Robot can match nothing, and LIVES_IN runs only from Person to City.
// Declaring one of those labels would change the folded conditions and the warnings.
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
    // Some expected texts have no WHERE although the query has one: a filter on a single variable,
    // such as a.name = 'x', moves onto that variable's pattern, and the rendering does not print
    // it there. The {1,2} row shows a bounded repetition spelled out as a union of a one-edge and
    // a two-edge path.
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
        // ASSERT rather than EXPECT, because the next line reads r->query, which a failed compile
        // does not have. The first failing row therefore ends the whole test.
        ASSERT_TRUE(r.ok()) << c.query << ": " << r.error().fmt();
        EXPECT_EQ(matches_text(r->query), c.matches) << c.query;
    }
}

TEST(Compile, PushedDownPredicatesReachTheJoinedPattern) {
    auto r = compile_query(Schema::permissive(), "MATCH (a) MATCH (b) WHERE b.x = 1 RETURN a");
    ASSERT_TRUE(r.ok());
    // Both MATCH clauses must have become a single Join with b on its right side, and b.x = 1 must
    // sit on that side's own descriptor. The checks go from the outside in, each one guarding the
    // index or pointer that the next line uses.
    ASSERT_EQ(r->query.matches.size(), 1u);
    const auto* join = r->query.matches[0].pattern.get_if<PathPattern::Join>();
    ASSERT_NE(join, nullptr);
    ASSERT_NE(join->right->descriptor(), nullptr);
    EXPECT_EQ(join->right->descriptor()->value_preds.size(), 1u);
}

TEST(Compile, OrderByColumnsBecomeLookupsOnlyWhenEveryKeyQualifies) {
    // Renders each sort key as "expr ..." or "column ...", separated by commas. Only the key is
    // printed, so DESC leaves no trace in the result. gtest's ASSERT macros need a function
    // returning void, so EXPECT is used here and a second r.ok() test keeps a failed compile from
    // being read.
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
    // x stands for the plain property n.name and is the only key, so it turns into that lookup.
    EXPECT_EQ(keys("MATCH (n) RETURN n.name AS x ORDER BY x DESC"), "expr n.name");
    // y is n.a + 1, which is no plain property and stays a column; x alone would qualify but stays
    // a column with it.
    EXPECT_EQ(keys("MATCH (n) RETURN n.name AS x, n.a + 1 AS y ORDER BY x, y"), "column #0, column #1");
    // With GROUP BY even a lone n.name key remains a column.
    EXPECT_EQ(keys("MATCH (n) RETURN n.name AS x, COUNT(*) AS c GROUP BY n ORDER BY x"), "column #0");
}

TEST(Compile, FailuresAndFindings) {
    auto err = compile_query(Schema::permissive(), "MATCH (a RETURN a");
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(std::holds_alternative<CompileError::Parse>(err.error().v));
    // rfind with start position 0 can match only at the beginning, so this is a prefix test that
    // leaves the parser's own wording open.
    EXPECT_EQ(err.error().fmt().rfind("Parse error: ", 0), 0u);

    // Both unbound variables must appear in one message, so checking may not stop at the first.
    auto two = compile_query(people(), "MATCH (x:Robot) RETURN y, z");
    ASSERT_FALSE(two.ok());
    EXPECT_EQ(two.error().fmt(),
              "Type error: Variable y not found in context; Variable z not found in context");

    // An undeclared label is no error: the query compiles, is marked as certainly empty and
    // carries one warning that says why.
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

    // Inline filters inside an aggregate's argument are elaborated like any other.
    for (const char* text : {"MATCH (n) RETURN count(VALUE { MATCH (m {k: 1}) RETURN m })",
                             "MATCH (n) RETURN sum(VALUE { MATCH ({k: 2})-[]->(m) RETURN 1 })"}) {
        auto agg = compile_query(Schema::permissive(), text);
        EXPECT_TRUE(agg.ok()) << text << ": " << (agg.ok() ? "" : agg.error().fmt());
    }
}

TEST(Compile, LongPathsAgainstAGraphTypeKeepTheirFindings) {
    // 2^40 node sequences: the path type is widened, the findings are those of a short path.
    SchemaRef schema = analysis_fixture::crossed_schema();
    // The steps below edit this text by position: they cut its last nine characters to attach
    // another final node and RETURN, or its first nine to attach another start. A change to the
    // text long_path_query builds must keep those cuts valid.
    const std::string path = analysis_fixture::long_path_query(40);
    auto ok = compile_query(schema, path);
    ASSERT_TRUE(ok.ok()) << ok.error().fmt();
    EXPECT_FALSE(ok->certainly_empty);
    EXPECT_TRUE(ok->warnings.empty());
    // The last junction still narrows to the schema: an {a INT} node meets only A.
    auto narrowed = compile_query(schema, path.substr(0, path.size() - 9) + "(z {a: 1}) RETURN z");
    ASSERT_TRUE(narrowed.ok()) << narrowed.error().fmt();
    EXPECT_FALSE(narrowed->certainly_empty);
    // Widening must not hide a contradiction at the end of the path: no match can finish in a C
    // node, so the query still compiles but is known to be empty.
    auto empty = compile_query(schema, path.substr(0, path.size() - 9) + "(z:C) RETURN z");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->certainly_empty);
    auto repeated = compile_query(schema, "MATCH (a:A)-[]->{1,2}(b)" + path.substr(9));
    ASSERT_TRUE(repeated.ok()) << repeated.error().fmt();
    EXPECT_FALSE(repeated->certainly_empty);
}

// One statement shape: `head`, n times `open`, `core`, n times `close`, `tail`.
struct Shape {
    const char* name;
    std::string head, open, core, close, tail;
    // The default lets a row leave the schema out; among the shapes below only "path, declared"
    // sets one.
    SchemaRef schema = Schema::permissive();

    // For n = 2 the "sum" shape gives "MATCH (a) RETURN 1 + a.x + a.x", and "parentheses" gives
    // "MATCH (a) RETURN ((a.x))".
    std::string text(int n) const {
        std::string t = head;
        for (int i = 0; i < n; ++i) t += open;
        t += core;
        for (int i = 0; i < n; ++i) t += close;
        return t + tail;
    }
    // The largest n the parser accepts.
    int largest() const {
        // Doubling finds a bracket in which text(lo) parses and text(hi) does not. It ends only
        // because the parser has a limit, and text(0) is taken to parse without being tried.
        int lo = 0, hi = 1;
        while (parse_query(text(hi)).ok()) lo = hi, hi *= 2;
        // Bisection keeps that bracket until the ends are neighbours. With a limit of 100,
        // doubling stops at lo = 64 and hi = 128; then 96 parses, 112 and 104 fail, 100 parses,
        // 102 and 101 fail, and 100 is returned. This relies on every size below the limit being
        // accepted.
        while (hi - lo > 1) {
            int mid = (lo + hi) / 2;
            (parse_query(text(mid)).ok() ? lo : hi) = mid;
        }
        return lo;
    }
};

TEST(Compile, LargestAcceptedStatementsCompileOnASmallStack) {
    const Shape shapes[] = {
        {"sum", "MATCH (a) RETURN 1", " + a.x", "", "", ""},
        {"and", "MATCH (a) WHERE a.x = 1", " AND a.y = 2", "", "", " RETURN a"},
        {"or", "MATCH (a) WHERE a.x = 1", " OR a.y = 2", "", "", " RETURN a"},
        {"residual and", "MATCH (a)-[]->(b) WHERE a.x = b.x", " AND a.y = b.y", "", "", " RETURN a"},
        {"union", "MATCH (a)", " | (a)", "", "", " RETURN a"},
        {"union in concat", "MATCH (x)-[]->((a)", " | (a)", "", "", ") RETURN x"},
        {"path", "MATCH (a)", "-[]->()", "", "", " RETURN a"},
        {"path, declared", "MATCH (a)", "-[]->()", "", "", " RETURN a",
         analysis_fixture::crossed_schema()},
        {"path of filters", "MATCH (a)", "-[]->(b WHERE b.x = a.x)", "", "", " RETURN a"},
        {"join", "MATCH (a)", ", (a)-[]->(b)", "", "", " RETURN a"},
        {"statements", "MATCH (a)", " MATCH (a)-[]->(b) WHERE b.x = a.x", "", "", " RETURN a"},
        {"optional statements", "MATCH (a)", " OPTIONAL MATCH (a)-[]->(b)", "", "", " RETURN a"},
        {"parentheses", "MATCH (a) RETURN ", "(", "a.x", ")", ""},
        {"lists", "MATCH (a) RETURN ", "[", "1", "]", ""},
        {"negations", "MATCH (a) WHERE ", "NOT ", "a.x", "", " RETURN a"},
        {"cases", "MATCH (a) RETURN ", "CASE WHEN a.x THEN ", "1", " END", ""},
        {"exists", "MATCH (a) WHERE ", "EXISTS { MATCH (a)-[]->(b) WHERE ", "true", " }", " RETURN a"},
        {"subpatterns", "MATCH ", "(", "(a)-[]->(b)", ")", " RETURN a"},
        {"quantifiers", "MATCH (x)", "(()-[]->", "()", "){1,2}", " RETURN x"},
        {"optional parts", "MATCH (x)", "(()-[]->", "()", ")?", " RETURN x"},
    };
    for (const Shape& shape : shapes) {
        const int n = shape.largest();
        // A misspelled shape would fail to parse at n = 1 and yield 0, which would leave the small
        // stack untested; this bound catches that.
        ASSERT_GT(n, 8) << shape.name;
        const std::string text = shape.text(n);
        // Set after compile_query comes back, so it shows that the call ran to its end. The
        // compile result itself is not examined, because the subject here is stack depth.
        bool returned = false;
        small_stack::run([&] {
            auto r = compile_query(shape.schema, text);
            returned = true;
        });
        EXPECT_TRUE(returned) << shape.name << " at " << n;
    }
}

// The binding parses once and hands the query on: the same result as compiling the text.
TEST(Compile, ParsedStatementCompilesLikeItsText) {
    // One statement that compiles, one that is certainly empty and one that fails, so query,
    // warnings, flag and error text are all compared.
    for (const char* text : {"MATCH (a) MATCH (b) WHERE b.x = 1 RETURN a",
                             "MATCH (x:Robot) RETURN x", "MATCH (x:Robot) RETURN y, z"}) {
        auto statement = parse_statement(text);
        ASSERT_TRUE(statement.ok()) << text;
        auto* q = std::get_if<Statement::Query>(&statement->v);
        ASSERT_NE(q, nullptr) << text;
        // The query is moved out of the statement, so neither q nor statement may be read for it
        // afterwards.
        auto parsed = compile_parsed_query(people(), std::move(q->query));
        auto direct = compile_query(people(), text);
        // Both sides must agree on success before the branch, since testing direct alone then
        // decides how parsed is read too.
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
