/*
 * Feeds statement texts to the parser and compares what comes back, as one string, with tables of
 * expected texts. The helper statement() turns a result into either its debug form or its error
 * message, so accepted and refused inputs use the same table layout. Other checks look at the
 * parsed objects directly: equality, cloning, kind numbers, and agreement between parse_statement
 * and parse_query on the same query text. The tests share no state and can run in any order.
 */
#include <string>

#include <gtest/gtest.h>

#include "parser/grammar.h"

namespace mirelo {
namespace {

// Folds both outcomes into one string. The "error: " prefix marks a failed parse, so the expected
// text of a table row alone says whether the input must be accepted or refused.
std::string statement(const std::string& text) {
    auto r = parse_statement(text);
    // This test has to come before the r-> below, which reads the parsed statement and needs a
    // successful result.
    if (!r.ok())
        return "error: " + r.error();
    return r->debug();
}

// One input with the exact string statement() must return for it. Comparing against a std::string
// makes EXPECT_EQ compare characters, not pointers.
struct Case {
    const char* text;
    const char* expected;
};

TEST(ParserStatements, CatalogAndIndexStatements) {
    // One trailing semicolon is optional and leaves no trace in the result. Only upper-case
    // DEFAULT sets is_default: "default" in lower case is an ordinary name with is_default false.
    // An index without a kind is Hash; BTREE may come from the prefix, from USING, or from both
    // when they agree.
    const Case cases[] = {
        {"SHOW INDEXES", "ShowIndexes"},
        {"SHOW INDEXES;", "ShowIndexes"},
        {"SHOW GRAPH TYPES", "ShowGraphTypes"},
        {"SHOW CURRENT GRAPH TYPE", "ShowCurrentGraphType"},
        {"SHOW GRAPH TYPE g", "ShowGraphType { name: \"g\" }"},
        {"SHOW GRAPH TYPE DEFAULT", "ShowGraphType { name: \"DEFAULT\" }"},
        {"VALIDATE GRAPH TYPE DEFAULT", "ValidateGraphType { name: \"DEFAULT\" }"},
        {"VALIDATE GRAPH TYPE social", "ValidateGraphType { name: \"social\" }"},
        {"USE GRAPH TYPE DEFAULT", "UseGraphType { name: \"DEFAULT\", is_default: true }"},
        {"USE GRAPH TYPE default", "UseGraphType { name: \"default\", is_default: false }"},
        {"USE GRAPH TYPE g;", "UseGraphType { name: \"g\", is_default: false }"},
        {"DROP GRAPH TYPE default", "DropGraphType { name: \"default\" }"},
        {"DROP INDEX by_name", "DropIndex { name: \"by_name\" }"},
        {"CREATE INDEX ON :L(p)",
         "CreateIndex { name: None, label: \"L\", prop: \"p\", kind: Hash }"},
        {"CREATE INDEX i ON :L(p)",
         "CreateIndex { name: Some(\"i\"), label: \"L\", prop: \"p\", kind: Hash }"},
        {"CREATE BTREE INDEX i ON :L(p) USING BTREE",
         "CreateIndex { name: Some(\"i\"), label: \"L\", prop: \"p\", kind: BTree }"},
        {"CREATE INDEX ON :L(p) USING BTREE",
         "CreateIndex { name: None, label: \"L\", prop: \"p\", kind: BTree }"},
        {"CREATE HASH INDEX ON :Person(name)",
         "CreateIndex { name: None, label: \"Person\", prop: \"name\", kind: Hash }"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed text tells which row
    // failed.
    for (const Case& c : cases)
        EXPECT_EQ(statement(c.text), c.expected) << c.text;
}

// The reserved name is treated differently by statement: CREATE GRAPH TYPE refuses it in any of
// the three spellings tried here, while DROP GRAPH TYPE refuses DEFAULT but accepts default, as
// the table of accepted statements shows.
TEST(ParserStatements, Refusals) {
    // Parser positions count tokens from zero: in "SHOW INDEXES ;;" the tokens are SHOW 0, INDEXES
    // 1, and the semicolons 2 and 3, so the second semicolon is reported at 3. The lexer error in
    // the last row counts characters instead: in "SHOW $" the dollar sign is at offset 5. Keywords
    // are case-sensitive, so btree after USING arrives as a Name token.
    const Case cases[] = {
        {"SHOW INDEXES ;;", "error: unexpected token Semicolon at position 3"},
        {"SHOW INDEXES SHOW INDEXES", "error: unexpected token Show at position 2"},
        {"SHOW", "error: expected Graph, got Eof"},
        {"SHOW INDEX", "error: expected Graph, got Index"},
        {"SHOW GRAPH INDEXES", "error: expected TypeKw, got Indexes"},
        {"SHOW CURRENT GRAPH TYPE g", "error: unexpected token Name(\"g\") at position 4"},
        {"SHOW GRAPH TYPE 5", "error: expected graph type name, got Number(5)"},
        {"CREATE HASH INDEX i ON :L(p) USING BTREE",
         "error: conflicting index kinds: prefix says one, USING says another"},
        {"CREATE BTREE INDEX i ON :L(p) USING HASH",
         "error: conflicting index kinds: prefix says one, USING says another"},
        {"CREATE INDEX i ON L(p)", "error: expected Colon, got Name(\"L\")"},
        {"CREATE INDEX 5 ON :L(p)", "error: expected On, got Number(5)"},
        {"CREATE INDEX i ON :L(p) USING btree",
         "error: expected HASH or BTREE after USING, got Name(\"btree\")"},
        {"CREATE INDEX i ON :5(p)", "error: expected label name, got Number(5)"},
        {"CREATE INDEX i ON :L('p')", "error: expected property name, got StringLit(\"p\")"},
        {"CREATE INDEX i ON :L(p", "error: expected RParen, got Eof"},
        {"CREATE TABLE t",
         "error: after CREATE, expected GRAPH or INDEX (with optional HASH/BTREE), got "
         "Name(\"TABLE\")"},
        {"CREATE HASH GRAPH", "error: expected Index, got Graph"},
        {"CREATE GRAPH TYPE Default AS {}", "error: DEFAULT is a reserved graph type name"},
        {"CREATE GRAPH TYPE default AS {}", "error: DEFAULT is a reserved graph type name"},
        {"CREATE GRAPH TYPE DEFAULT AS {}", "error: DEFAULT is a reserved graph type name"},
        {"CREATE GRAPH TYPE g {}", "error: expected As, got LBrace"},
        {"CREATE GRAPH TYPE 'g' AS {}", "error: expected graph type name, got StringLit(\"g\")"},
        {"CREATE GRAPH g", "error: expected TypeKw, got Name(\"g\")"},
        {"DROP GRAPH TYPE DEFAULT",
         "error: DEFAULT is a reserved graph type and cannot be dropped"},
        {"DROP INDEX 'i'", "error: expected index name, got StringLit(\"i\")"},
        {"DROP TABLE t", "error: after DROP, expected GRAPH or INDEX, got Name(\"TABLE\")"},
        {"USE g", "error: expected Graph, got Name(\"g\")"},
        {"USE GRAPH g", "error: expected TypeKw, got Name(\"g\")"},
        {"VALIDATE GRAPH TYPE", "error: expected graph type name, got Eof"},
        {"DELETE n", "error: Delete requires a preceding MATCH clause (\u00a713.5)"},
        {"DETACH DELETE n", "error: Detach requires a preceding MATCH clause (\u00a713.5)"},
        {"NODETACH DELETE n", "error: NoDetach requires a preceding MATCH clause (\u00a713.5)"},
        // Lexer messages pass through unchanged.
        {"SHOW $", "error: unexpected character: '$' at position 5"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(statement(c.text), c.expected) << c.text;
}

// Equality follows the parsed content and not the wording: a leaves the index kind to the default
// and b spells out HASH twice, yet they compare equal. c differs from a in the index name alone,
// which is enough to make them unequal.
TEST(ParserStatements, ParsedStatementsCopyAndCompareStructurally) {
    auto a = parse_statement("CREATE INDEX i ON :L(p)");
    auto b = parse_statement("CREATE HASH INDEX i ON :L(p) USING HASH");
    auto c = parse_statement("CREATE INDEX j ON :L(p)");
    // Stops the test here if a parse failed, because the lines below dereference all three
    // results.
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_EQ(*a, *b);
    EXPECT_FALSE(*a == *c);
    Statement copy = a->clone();
    EXPECT_EQ(copy, *a);
    // These kind numbers are fixed by value, so renumbering the statement kinds fails here even if
    // parsing still works.
    EXPECT_EQ(copy.kind(), 9u);
    EXPECT_EQ(parse_statement("SHOW INDEXES")->kind(), 11u);
    EXPECT_EQ(parse_statement("USE GRAPH TYPE g")->kind(), 3u);
}

TEST(ParserStatements, QueriesAndTheMatchArm) {
    // Text that starts with no known statement keyword is read as a query, so empty input, a lone
    // comment and lower-case "show" all end in the path pattern error. After the one permitted
    // semicolon the input must end: in the fifth row that semicolon is token 6 and the second
    // MATCH is token 7.
    const Case cases[] = {
        {"", "error: expected path pattern, got Eof"},
        {"-- comment", "error: expected path pattern, got Eof"},
        {"show indexes", "error: expected path pattern, got Name(\"show\")"},
        {"(a) DELETE a", "error: unexpected token Delete at position 3"},
        {"MATCH (a) RETURN a; MATCH (b)", "error: unexpected token Match at position 7"},
        {"OPTIONAL (n) RETURN n", "error: expected Match, got LParen"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(statement(c.text), c.expected) << c.text;

    auto dm = parse_statement("MATCH (n) DELETE n");
    ASSERT_TRUE(dm.ok()) << dm.error();
    // A MATCH with DELETE and a bare INSERT must report the same kind, although a DELETE without
    // MATCH is refused in the table of refusals.
    EXPECT_EQ(dm->kind(), 1u);
    auto insert = parse_statement("INSERT (a)");
    ASSERT_TRUE(insert.ok()) << insert.error();
    EXPECT_EQ(insert->kind(), 1u);

    // parse_query reads the same Query that parse_statement finds in a query statement.
    for (const char* text :
         {"MATCH (a)-[e]->(b) WHERE a.x = 1 RETURN a, count(*) AS c ORDER BY c DESC LIMIT 3;",
          "(n) RETURN n", "OPTIONAL MATCH (a) MATCH (b) RETURN DISTINCT a.k"}) {
        auto s = parse_statement(text);
        auto q = parse_query(text);
        ASSERT_TRUE(s.ok() && q.ok()) << text;
        ASSERT_TRUE(s->is<Statement::Query>()) << text;
        // The query inside the statement is compared by value with the one parse_query returns.
        // The first text ends in a semicolon, so both entry points have to accept it.
        EXPECT_EQ(s->get_if<Statement::Query>()->query, *q) << text;
    }
    // error() is read directly here, so the expected text lacks the prefix that statement() adds.
    EXPECT_EQ(parse_query("MATCH (a) RETURN a;;").error(),
              "unexpected token Semicolon at position 7");
    EXPECT_EQ(parse_query("SHOW INDEXES").error(), "expected path pattern, got Show");
}

}  // namespace
}  // namespace mirelo
