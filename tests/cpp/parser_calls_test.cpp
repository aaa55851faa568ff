/*
 * Checks how the expression parser reads built-in calls, casts, CASE, aggregates and subqueries.
 * Each table row gives a source text and the string expected from expr_text, which holds either
 * the formatted tree or a prefixed message, so one comparison covers success and failure alike.
 * Where the formatted text hides part of the tree, parse_ok hands over the tree itself and the
 * test inspects its nodes.
 */
#include <string>

#include <gtest/gtest.h>

#include "parser/grammar.h"
#include "parser/lexer.h"
#include "parser/parser.h"

namespace mirelo {
namespace {

// The "error: " and "left: " prefixes keep the three outcomes apart in one string. A lexer error
// returns first, because the token list can be moved into the parser only once it is known to
// exist.
std::string expr_text(const std::string& text) {
    auto tokens = tokenize(text);
    if (!tokens.ok())
        return "error: " + tokens.error();
    Parser p(std::move(tokens).value());
    auto e = p.parse_expr();
    if (!e.ok())
        return "error: " + e.error();
    // parse_expr succeeds as soon as it has a complete expression, even with tokens remaining. For
    // "vectors(n)" it yields the variable and stops at the parenthesis; without this check the row
    // would produce "vectors" and hide the unread rest.
    if (!p.at(TokenKind::Eof))
        return "left: " + p.current().debug();
    return e->fmt();
}

// For texts that must lex and parse: the token result is unwrapped unchecked, and tokens after the
// expression are not looked at. EXPECT_TRUE is used because the fatal ASSERT_ macros do not
// compile in a function that returns a value.
Expr parse_ok(const std::string& text) {
    Parser p(tokenize(text).value());
    auto e = p.parse_expr();
    EXPECT_TRUE(e.ok()) << text << ": " << (e.ok() ? "" : e.error());
    return std::move(e).value();
}

// Both pointers refer to string literals. EXPECT_EQ still compares contents, since its other
// operand is a std::string.
struct Case {
    const char* text;
    const char* expected;
};

// Names match in any letter case and print in one canonical spelling, so "ceiling" becomes CEIL
// and "power" becomes POW. Wrong argument counts surface in two ways: POW, LOG and ABS read the
// list and then report its size, while NODES, DATE, MOD and FLOOR fail at the first token that
// does not fit their fixed shape.
TEST(ParserCalls, BuiltinFunctionsByName) {
    // Binary operators print inside parentheses, so the expected text also pins down grouping:
    // "MOD(a + 1, 2) = 0" must come back as "(MOD((a + 1), 2) = 0)".
    const Case cases[] = {
        {"Sqrt(x)", "SQRT(x)"},
        {"SQRT(x)", "SQRT(x)"},
        {"sqrt(x)", "SQRT(x)"},
        {"ceiling(x)", "CEIL(x)"},
        {"power(2, 10)", "POW(2, 10)"},
        {"Log(x, 2)", "LOG(x, 2)"},
        {"ln(e) + abs(-1)", "(LN(e) + ABS(- 1))"},
        {"round(sin(x) * cos(y))", "ROUND((SIN(x) * COS(y)))"},
        {"nodes(p)", "NODES(p)"},
        {"Path_Length(p)", "PATH_LENGTH(p)"},
        {"cardinality(xs)", "CARDINALITY(xs)"},
        {"date()", "DATE()"},
        {"date('2024-01-05')", "DATE(\"2024-01-05\")"},
        {"LOCAL_DATETIME(s)", "LOCAL_DATETIME(s)"},
        {"vector(n, 'emb')", "VECTOR(n, \"emb\")"},
        {"mod(a, b)", "MOD(a, b)"},
        {"MOD(a + 1, 2) = 0", "(MOD((a + 1), 2) = 0)"},
        {"floor(x / 2)", "FLOOR((x / 2))"},
        // Errors: argument counts, missing parentheses and commas.
        {"power(2)", "error: POW takes 2 arguments, got 1"},
        {"log(x)", "error: LOG takes 2 arguments, got 1"},
        {"abs(1, 2)", "error: ABS takes 1 argument, got 2"},
        {"abs()", "error: expected expression, got RParen"},
        {"nodes(p, q)", "error: expected RParen, got Comma"},
        {"date(a, b)", "error: expected RParen, got Comma"},
        {"VECTOR(n)", "error: VECTOR expects two arguments: VECTOR(<node id>, '<attribute>')"},
        {"VECTOR(n, 'a', 'b')", "error: expected RParen, got Comma"},
        {"mod(a)", "error: expected Comma, got RParen"},
        {"floor(a, b)", "error: expected RParen, got Comma"},
        // A name that is no built-in stays a variable; "mod" without "(" is one too.
        {"vectors(n)", "left: LParen"},
        {"mod", "mod"},
    };
    // A failed EXPECT_EQ does not leave the loop, so one run reports each bad row, named by its
    // source text.
    for (const Case& c : cases)
        EXPECT_EQ(expr_text(c.text), c.expected) << c.text;
}

// DURATION leaves no call in the printed tree: each field becomes its value times the unit's
// length in milliseconds, and the products are summed from the left. {days: 2, hours: 1} gives 2 *
// 86400000 + 1 * 3600000. Unit names may be singular or plural and in any case; MONTHS is reported
// as 'months' because the name is lowercased before lookup.
TEST(ParserCalls, CastCoalesceDuration) {
    // The CAST operand takes in "+" and IS NULL but stops before AND and IN, hence "expected As,
    // got And". Its target is first read as a general type and then restricted, so "*" and "[int]"
    // get the target message and not a syntax error.
    const Case cases[] = {
        {"CAST(x AS INTEGER)", "CAST(x AS int)"},
        {"cast(n.v + 1 AS FLOAT)", "CAST((n.v + 1) AS float)"},
        {"CAST(x IS NULL AS INT)", "CAST((x IS NULL) AS int)"},
        {"CAST(x AS STRING)", "error: CAST target must be INTEGER or FLOAT, got str"},
        {"CAST(x AS BOOL)", "error: CAST target must be INTEGER or FLOAT, got bool"},
        {"CAST(x AS *)", "error: CAST target must be INTEGER or FLOAT, got *"},
        {"CAST(x AS [int])", "error: CAST target must be INTEGER or FLOAT, got [int]"},
        {"CAST(a AND b AS INT)", "error: expected As, got And"},
        {"CAST(x IN xs AS INT)", "error: expected As, got In"},
        {"CAST(x AS INT", "error: expected RParen, got Eof"},
        {"COALESCE(a, b, c)", "COALESCE(a, b, c)"},
        {"coalesce(n.x, 0) + 1", "(COALESCE(n.x, 0) + 1)"},
        {"COALESCE(a)", "error: COALESCE requires at least two arguments per ISO \u00a720.7"},
        {"COALESCE(a", "error: expected RParen, got Eof"},
        {"DURATION({days: 2, hours: 1})", "((2 * 86400000) + (1 * 3600000))"},
        {"duration({Weeks: 1})", "(1 * 604800000)"},
        {"DURATION({millis: n.x, second: 3, minutes: 1})",
         "(((n.x * 1) + (3 * 1000)) + (1 * 60000))"},
        {"DURATION({ms: 5})",
         "error: unsupported DURATION unit 'ms' (use "
         "weeks/days/hours/minutes/seconds/milliseconds)"},
        {"DURATION({MONTHS: 5})",
         "error: unsupported DURATION unit 'months' (use "
         "weeks/days/hours/minutes/seconds/milliseconds)"},
        {"DURATION({})", "error: expected duration unit name, got RBrace"},
        {"DURATION({days: 1,})", "error: expected duration unit name, got RBrace"},
        {"DURATION({'days': 1})", "error: expected duration unit name, got StringLit(\"days\")"},
        {"DURATION(days: 1)", "error: expected LBrace, got Name(\"days\")"},
        {"DURATION({days 1})", "error: expected Colon, got Number(1)"},
        {"DURATION({days: 1}", "error: expected RParen, got Eof"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(expr_text(c.text), c.expected) << c.text;

    // The cast target is a written type in the second argument.
    Expr cast = parse_ok("CAST(x AS FLOAT)");
    // get_if gives null for another node kind, so the pointer and then the argument count are
    // asserted before args[1] is read.
    const auto* call = cast.get_if<Expr::Call>();
    ASSERT_NE(call, nullptr);
    ASSERT_EQ(call->args.size(), 2u);
    EXPECT_EQ(call->args[1], Expr::type(SimpleType::F{}));
}

// An END closes the innermost open CASE, so the nested row needs two. ELSE is optional, but END is
// required with or without it.
TEST(ParserCalls, CaseExpressions) {
    const Case cases[] = {
        {"case when a then 1 end", "CASE WHEN a THEN 1 END"},
        {"CASE WHEN a THEN 1 WHEN b THEN 2 ELSE 3 END",
         "CASE WHEN a THEN 1 WHEN b THEN 2 ELSE 3 END"},
        {"Case When x > 1 Then 'big' Else 'small' End",
         "CASE WHEN (x > 1) THEN \"big\" ELSE \"small\" END"},
        {"CASE WHEN a THEN CASE WHEN b THEN 1 END END",
         "CASE WHEN a THEN CASE WHEN b THEN 1 END END"},
        {"CASE WHEN a THEN 1", "error: expected END, got Eof"},
        {"CASE WHEN a 1 END", "error: expected THEN, got Number(1)"},
        {"CASE WHEN a THEN 1 ELSE 2", "error: expected END, got Eof"},
        // Only the searched form exists: CASE before anything but WHEN is a variable.
        {"CASE x WHEN 1 THEN 2 END", "left: Name(\"x\")"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(expr_text(c.text), c.expected) << c.text;
}

// ALL is the default and vanishes from the text, while DISTINCT stays. collect and array_agg are
// other spellings of COLLECT_LIST. A star is a whole argument by itself, so "* + 1" fails at the
// plus.
TEST(ParserCalls, Aggregates) {
    const Case cases[] = {
        {"COUNT(*)", "COUNT(*)"},
        {"count ( * )", "COUNT(*)"},
        {"count(distinct n)", "COUNT(DISTINCT n)"},
        {"sum(ALL x)", "SUM(x)"},
        {"avg(n.age) / max(n.age)", "(AVG(n.age) / MAX(n.age))"},
        {"min(DISTINCT x + 1)", "MIN(DISTINCT (x + 1))"},
        {"collect(x)", "COLLECT_LIST(x)"},
        {"array_agg(x)", "COLLECT_LIST(x)"},
        {"COLLECT_LIST(DISTINCT x)", "COLLECT_LIST(DISTINCT x)"},
        {"SUM(*)", "SUM(*)"},
        {"COUNT(DISTINCT *)", "COUNT(DISTINCT *)"},
        {"count(* + 1)", "error: expected RParen, got Plus"},
        {"count()", "error: expected expression, got RParen"},
        {"sum(x", "error: expected RParen, got Eof"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(expr_text(c.text), c.expected) << c.text;

    // COUNT(*) and SUM(*) print alike but differ in the tree: the first has its own alternative,
    // the second is an ordinary aggregate over an argument.
    Expr star = parse_ok("COUNT(*)");
    EXPECT_TRUE(
        std::holds_alternative<Aggregate::CountStar>(star.get_if<Expr::Agg>()->aggregate.v));
    Expr sum_star = parse_ok("SUM(*)");
    const auto& general =
        std::get<Aggregate::GeneralSet>(sum_star.get_if<Expr::Agg>()->aggregate.v);
    EXPECT_EQ(general.kind, AggregateKind::Sum);
    // The star in SUM(*) is held as a type expression, the argument form that code walking a
    // GeneralSet has to expect.
    EXPECT_TRUE(general.expr->is<Expr::Type>());
}

// A body may start with a bare pattern or with MATCH, and both print without the first keyword.
// The text of a VALUE body shows just its pattern and drops RETURN, ORDER BY and LIMIT, which is
// why the tree is inspected after the table.
TEST(ParserCalls, SubqueryBodies) {
    const Case cases[] = {
        {"EXISTS { (a)-[]->(b) }", "EXISTS { (a: *) -[*]-> (b: *) }"},
        {"EXISTS { MATCH (a) OPTIONAL MATCH (b) MATCH (c) }",
         "EXISTS { (a: *) OPTIONAL MATCH (b: *) MATCH (c: *) }"},
        {"EXISTS { OPTIONAL MATCH (a) }", "EXISTS { OPTIONAL MATCH (a: *) }"},
        {"NOT EXISTS { MATCH (a)-->(b) WHERE b.x = 1 }",
         "NOT EXISTS { (a: *) -[*]-> (b: *) WHERE (b.x = 1) }"},
        {"NOT EXISTS { (a) } AND x", "(NOT EXISTS { (a: *) } and x)"},
        {"EXISTS { MATCH (a) RETURN a }", "error: EXISTS body cannot contain RETURN"},
        {"EXISTS { MATCH (a) GROUP BY a }", "error: EXISTS body cannot contain GROUP BY"},
        {"EXISTS { MATCH (a) ORDER BY a }", "error: EXISTS body cannot contain ORDER BY"},
        {"EXISTS { MATCH (a) LIMIT 1 }", "error: EXISTS body cannot contain LIMIT"},
        {"EXISTS { OPTIONAL (a) }", "error: expected Match, got LParen"},
        {"EXISTS { MATCH (a) NEAREST 1 a.e TO [1] }",
         "error: expected RBrace, got Name(\"NEAREST\")"},
        {"EXISTS (a)", "error: expected LBrace, got LParen"},
        {"VALUE { MATCH (n) RETURN count(*) }", "VALUE { (n: *) }"},
        {"VALUE { (n)-->(m) RETURN m.x AS v ORDER BY v DESC LIMIT 1 }",
         "VALUE { (n: *) -[*]-> (m: *) }"},
        {"VALUE { MATCH (n) RETURN n, m }",
         "error: VALUE subquery must project exactly one item, got 2"},
        {"VALUE { MATCH (n) }", "error: VALUE subquery body requires a RETURN clause"},
        {"VALUE { MATCH (n) NEAREST 1 n.e TO [1] RETURN n }",
         "error: VALUE subquery body requires a RETURN clause"},
        {"VALUE { MATCH (n) RETURN DISTINCT n }", "error: VALUE subquery body cannot use DISTINCT"},
        {"VALUE { MATCH (n) GROUP BY n RETURN n }",
         "error: VALUE subquery body cannot contain GROUP BY"},
        {"VALUE { MATCH (n) RETURN n GROUP BY n }",
         "error: VALUE subquery body cannot contain GROUP BY"},
        {"VALUE { MATCH (n) RETURN n", "error: expected RBrace, got Eof"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(expr_text(c.text), c.expected) << c.text;

    // The VALUE body keeps its one item, its ORDER BY (resolved against the item) and LIMIT.
    Expr v = parse_ok("VALUE { MATCH (n) RETURN n.x AS v ORDER BY v LIMIT 2 }");
    const Query& body = *v.get_if<Expr::ValueSubquery>()->body;
    ASSERT_TRUE(body.returns.has_value());
    EXPECT_EQ(body.returns->size(), 1u);
    EXPECT_EQ(body.limit, std::optional<uint32_t>(2));
    ASSERT_TRUE(body.order_by.has_value());
    // v is the alias of the first RETURN item, so the sort key becomes that item's zero-based
    // position, "#0", and not the variable v.
    EXPECT_EQ(body.order_by->front().key.fmt(), "#0");
    EXPECT_FALSE(body.distinct);
    // The EXISTS body holds only its clauses.
    Expr e = parse_ok("EXISTS { MATCH (a) MATCH (b) }");
    const Query& exists = *e.get_if<Expr::Exists>()->body;
    // Two MATCH clauses stay two entries and are not merged into one pattern.
    EXPECT_EQ(exists.matches.size(), 2u);
    EXPECT_FALSE(exists.returns || exists.order_by || exists.limit || exists.group_by ||
                 exists.nearest);
}

}  // namespace
}  // namespace mirelo
