// Query clauses: MATCH and OPTIONAL MATCH, NEAREST, GROUP BY in its two positions, RETURN,
// ORDER BY with its resolution of sort keys to RETURN columns, LIMIT; the fixed clause order;
// both entry points giving the same tree.
#include <gtest/gtest.h>

#include <string>

#include "parser/grammar.h"
#include "parser/parser.h"

namespace mirelo {
namespace {

// Puts a space before the first item and a comma and space before the later ones, so the caller
// writes its keyword without a space at the end.
void append_items(std::string& out, const std::vector<ReturnItem>& items) {
    for (size_t i = 0; i < items.size(); ++i) {
        out += i ? ", " : " ";
        out += items[i].expr.fmt();
        if (items[i].alias) out += " AS " + *items[i].alias;
    }
}

// A compact text of every field of a query, in clause order.
std::string query_text(const Query& q) {
    // The order of output is fixed by this function, not by the source text. A GROUP BY written
    // after RETURN therefore prints before it.
    std::string out;
    for (const auto& m : q.matches) {
        if (!out.empty()) out += " ";
        out += m.is_optional() ? "OPTIONAL MATCH " : "MATCH ";
        out += m.pattern.fmt();
    }
    if (q.nearest) {
        const auto& n = *q.nearest;
        // Only the Rows mode is spelled out; the other mode prints nothing between the count and
        // the variable.
        out += fmt::format(" NEAREST {}{} {}.{} TO {}", n.k, n.mode == NearestMode::Rows ? " ROWS" : "", n.var,
                           n.attr, n.query.fmt());
        if (n.dist_var) out += " AS " + *n.dist_var;
    }
    // Tests whether the clause is present, not whether the list has entries.
    if (q.group_by) {
        out += " GROUP BY";
        for (size_t i = 0; i < q.group_by->size(); ++i) out += (i ? ", " : " ") + (*q.group_by)[i].fmt();
    }
    if (q.returns) {
        // DISTINCT is printed as part of RETURN, so a query without RETURN shows nothing of this
        // flag.
        out += q.distinct ? " RETURN DISTINCT" : " RETURN";
        append_items(out, *q.returns);
    }
    if (q.order_by) {
        out += " ORDER BY";
        for (size_t i = 0; i < q.order_by->size(); ++i) {
            const auto& s = (*q.order_by)[i];
            // The direction is printed even if the query gave none, which makes the default
            // visible: "ORDER BY a.x" becomes "ORDER BY a.x ASC". The placement of nulls is
            // printed only when it was written.
            out += (i ? ", " : " ") + s.key.fmt() + (s.dir == SortDir::Asc ? " ASC" : " DESC");
            if (s.nulls) out += *s.nulls == NullsOrder::First ? " NULLS FIRST" : " NULLS LAST";
        }
    }
    // The optional is tested for presence, so LIMIT 0 is printed and not mistaken for a missing
    // limit.
    if (q.limit) out += fmt::format(" LIMIT {}", *q.limit);
    return out;
}

// Goes through parse_query and marks failures with "error: ", which keeps them apart from any
// query text.
std::string parsed(const std::string& text) {
    auto q = parse_query(text);
    return q.ok() ? query_text(*q) : "error: " + q.error();
}

// Goes through parse_statement and returns the bare message, so the expected strings in the tables
// need no prefix.
std::string statement_error(const std::string& text) {
    auto s = parse_statement(text);
    return s.ok() ? "parsed" : s.error();
}

// Holds std::string members because DeepNestingIsRefused fills it from temporaries built at run
// time; a plain pointer would dangle.
struct Case {
    std::string text;
    std::string expected;
};

TEST(ParserQuery, Clauses) {
    // A bare pattern is a query too, and its text gains the MATCH keyword. 4294967295 is the
    // largest 32-bit unsigned value and must be accepted as a count; 4294967296 is refused in the
    // Messages test. Both positions of GROUP BY give the same text, and a semicolon at the end is
    // dropped.
    const Case cases[] = {
        {"(n)", "MATCH (n: *)"},
        {"(n) RETURN n", "MATCH (n: *) RETURN n"},
        {"MATCH (a), (b) WHERE a.x = b.x", "MATCH (a: *), (b: *) WHERE (a.x = b.x)"},
        {"MATCH (a) MATCH (b)", "MATCH (a: *) MATCH (b: *)"},
        {"OPTIONAL MATCH (a) MATCH (b) OPTIONAL MATCH (c) WHERE c.x RETURN a",
         "OPTIONAL MATCH (a: *) MATCH (b: *) OPTIONAL MATCH (c: *) WHERE c.x RETURN a"},
        {"MATCH (a) NEAREST 5 rows a.emb to [1, 2] AS d RETURN a",
         "MATCH (a: *) NEAREST 5 ROWS a.emb TO [1, 2] AS d RETURN a"},
        {"MATCH (a), (b) NEAREST 3 a.emb TO b.emb RETURN a", "MATCH (a: *), (b: *) NEAREST 3 a.emb TO b.emb RETURN a"},
        {"MATCH (a) NEAREST 0 a.emb TO [1]", "MATCH (a: *) NEAREST 0 a.emb TO [1]"},
        {"MATCH (a) NEAREST 4294967295 a.emb TO v", "MATCH (a: *) NEAREST 4294967295 a.emb TO v"},
        {"MATCH (a) GROUP BY a.x, a.y RETURN a.x, count(*)",
         "MATCH (a: *) GROUP BY a.x, a.y RETURN a.x, COUNT(*)"},
        {"MATCH (a) RETURN a.x GROUP BY a.x", "MATCH (a: *) GROUP BY a.x RETURN a.x"},
        {"MATCH (a) RETURN DISTINCT a.x AS x, a.y", "MATCH (a: *) RETURN DISTINCT a.x AS x, a.y"},
        {"MATCH (a) ORDER BY a.x LIMIT 2", "MATCH (a: *) ORDER BY a.x ASC LIMIT 2"},
        {"MATCH (a) LIMIT 0", "MATCH (a: *) LIMIT 0"},
        {"MATCH (a) RETURN a LIMIT 4294967295;", "MATCH (a: *) RETURN a LIMIT 4294967295"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

// Sort keys become RETURN column references by alias, by an equal aggregate, by a cast of an
// alias, or by an equal expression when the RETURN list aggregates.
TEST(ParserQuery, OrderByResolution) {
    // "#0" stands for the first RETURN item, counted from zero. If two items share an alias, the
    // first one wins. A field path after an alias stays attached, as in "#0.y.z". Matching is on
    // the whole key: "a.x + 1" stays an expression even when a.x is an item. DISTINCT is part of
    // an aggregate, so sum(a.v) skips sum(DISTINCT a.v) and resolves to "#2".
    const Case cases[] = {
        {"MATCH (a) RETURN a.k AS k ORDER BY k", "#0 ASC"},
        {"MATCH (a) RETURN a.k, a.j AS k ORDER BY k DESC", "#1 DESC"},
        {"MATCH (a) RETURN a.x AS k, a.y AS k ORDER BY k", "#0 ASC"},
        {"MATCH (a) RETURN a AS x ORDER BY x.y.z DESC NULLS LAST", "#0.y.z DESC NULLS LAST"},
        // Without an alias an item is not matched by name, and without aggregates not by value.
        {"MATCH (a) RETURN a ORDER BY a", "a ASC"},
        {"MATCH (a) RETURN a.k ORDER BY a.k", "a.k ASC"},
        {"MATCH (a) RETURN a.k, count(*) ORDER BY a.k", "#0 ASC"},
        {"MATCH (a) RETURN a.k, count(*) ORDER BY a.j", "a.j ASC"},
        {"MATCH (a) RETURN a.x, count(*) ORDER BY a.x + 1", "(a.x + 1) ASC"},
        {"MATCH (a) RETURN count(*) AS c, count(*) ORDER BY count(*)", "#0 ASC"},
        {"MATCH (a) RETURN a.k, sum(a.v) ORDER BY sum(a.v) ASCENDING", "#1 ASC"},
        {"MATCH (a) RETURN a.k, sum(DISTINCT a.v), sum(a.v) ORDER BY sum(a.v)", "#2 ASC"},
        {"MATCH (a) RETURN a.v AS v ORDER BY CAST(v AS INTEGER) DESCENDING", "CAST(#0 AS int) DESC"},
        {"MATCH (a) RETURN a.v AS v ORDER BY CAST(a.v AS FLOAT)", "CAST(a.v AS float) ASC"},
        {"MATCH (a) RETURN a.v ORDER BY CAST(w AS FLOAT)", "CAST(w AS float) ASC"},
        {"MATCH (a) RETURN a.x AS x, a.y AS y ORDER BY y NULLS FIRST, x", "#1 ASC NULLS FIRST, #0 ASC"},
        // Without RETURN every key is an expression, aggregates included.
        {"MATCH (a) ORDER BY count(*) DESC", "COUNT(*) DESC"},
        {"MATCH (a) ORDER BY k", "k ASC"},
    };
    for (const auto& c : cases) {
        std::string text = parsed(c.text);
        // If there is no ORDER BY, or parsing failed, the whole text is compared, so the failure
        // output shows the query or the error.
        const auto at = text.find(" ORDER BY ");
        // 10 is the length of " ORDER BY " with both spaces, so the rest starts at the first sort
        // key.
        EXPECT_EQ(at == std::string::npos ? text : text.substr(at + 10), c.expected) << c.text;
    }
}

TEST(ParserQuery, Messages) {
    // Positions count tokens from zero, and ORDER BY and GROUP BY are one token each. In "MATCH
    // (a) RETURN a LIMIT 3 ORDER BY a" the tokens before ORDER BY are numbered 0 to 7, which puts
    // it at 8. A key that starts with an alias ends there apart from its field path, so "ORDER BY
    // k + 1" stops at the plus, though "a.x + 1" is accepted as a key. An aggregate key without an
    // equal RETURN item is an error, but only if there is a RETURN.
    const Case cases[] = {
        {"OPTIONAL (n) RETURN n", "expected Match, got LParen"},
        {"MATCH (a) OPTIONAL (b)", "expected Match, got LParen"},
        {"MATCH (a) NEAREST * a.emb TO [1]", "NEAREST requires a non-negative integer count: expected number, got Star"},
        {"MATCH (a) NEAREST 4294967296 a.e TO [1]", "NEAREST 4294967296 exceeds the supported u32 range"},
        {"MATCH (a) NEAREST 5 a TO [1]", "NEAREST expects `a.<vector attribute>`"},
        {"MATCH (a) NEAREST 5 ROWS 1.x TO [1]", "NEAREST expects a pattern variable after the count, got Number(1)"},
        {"MATCH (a) NEAREST 5 a.3 TO [1]", "NEAREST expects a vector attribute name after `a.`, got Number(3)"},
        {"MATCH (a) NEAREST 5 a.emb [1]", "NEAREST a.emb must be followed by TO <query vector>"},
        {"MATCH (a) NEAREST 5 a.emb TO [1] AS 3", "NEAREST ... AS expects a variable name for the distance, got Number(3)"},
        // The query vector is a restricted comparison: AND is left to the statement end.
        {"MATCH (a) NEAREST 5 a.emb TO v AND w", "unexpected token And at position 11"},
        {"MATCH (a) NEAREST 1 a.e TO [1] NEAREST 1 a.e TO [1]", "unexpected token Name(\"NEAREST\") at position 13"},
        {"MATCH (a) GROUP BY a.x RETURN a.x GROUP BY a.x",
         "GROUP BY appears both before RETURN and inside the RETURN body \u2014 specify it only once (the "
         "canonical position is after the return items per ISO \u00a714.11)"},
        {"MATCH (a) RETURN a LIMIT 3 ORDER BY a", "unexpected token OrderBy at position 8"},
        {"MATCH (a) RETURN a.x LIMIT 2 GROUP BY a.x", "unexpected token GroupBy at position 10"},
        {"MATCH (a) GROUP BY a.x NEAREST 1 a.e TO [1]", "unexpected token Name(\"NEAREST\") at position 8"},
        {"MATCH (a) RETURN a.k AS k ORDER BY k + 1", "unexpected token Plus at position 12"},
        {"MATCH (a) RETURN a AS x ORDER BY x.1", "expected field name after '.', got Number(1)"},
        {"MATCH (a) RETURN a ORDER BY count(*)",
         "ORDER BY COUNT(*) is not in the RETURN list \u2014 direct aggregates in sort keys must also appear as a "
         "RETURN item (alias optional)."},
        {"MATCH (a) RETURN sum(a.v) ORDER BY sum(DISTINCT a.v)",
         "ORDER BY SUM(DISTINCT a.v) is not in the RETURN list \u2014 direct aggregates in sort keys must also "
         "appear as a RETURN item (alias optional)."},
        // An aggregate inside a larger item does not match.
        {"MATCH (a) RETURN 1 + count(*) ORDER BY count(*)",
         "ORDER BY COUNT(*) is not in the RETURN list \u2014 direct aggregates in sort keys must also appear as a "
         "RETURN item (alias optional)."},
        {"MATCH (a) LIMIT 4294967296", "LIMIT 4294967296 exceeds the supported u32 range"},
        {"MATCH (a) LIMIT -1", "LIMIT requires a non-negative integer: expected number, got Minus"},
        {"MATCH (a) LIMIT 1.5", "LIMIT requires a non-negative integer: expected number, got FloatLit(1.5)"},
        {"MATCH (a) RETURN a ORDER BY", "expected expression, got Eof"},
    };
    for (const auto& c : cases) EXPECT_EQ(statement_error(c.text), c.expected) << c.text;
}

TEST(ParserQuery, StatementAndQueryEntriesAgree) {
    // The texts bring in the optional parts, nested queries in EXISTS and VALUE, a bare pattern
    // and a closing semicolon, since both entry points have to treat these alike.
    const char* texts[] = {
        "(n)",
        "MATCH (a:A)-[e:R]->(b) WHERE a.x > 1 RETURN a.x AS x, count(*) GROUP BY a.x ORDER BY x DESC LIMIT 5;",
        "OPTIONAL MATCH (a) MATCH p = ANY SHORTEST (a)-->+(b) RETURN p",
        "MATCH (a) NEAREST 3 ROWS a.emb TO [1.0, 2.0] AS d RETURN a, d ORDER BY d",
        "MATCH (a) WHERE EXISTS { MATCH (a)-->(b) } RETURN VALUE { MATCH (a)-->(c) RETURN count(c) }",
    };
    for (const char* text : texts) {
        auto s = parse_statement(text);
        auto q = parse_query(text);
        // A fatal check inside the loop ends the test at the first text that fails, before its
        // result is used below.
        ASSERT_TRUE(s.ok()) << text << ": " << s.error();
        ASSERT_TRUE(q.ok()) << text << ": " << q.error();
        // parse_statement wraps the query in a Statement, so the inner query has to be taken out
        // before it can be compared.
        const auto* sq = s->get_if<Statement::Query>();
        ASSERT_NE(sq, nullptr) << text;
        // Compares the trees with ==, not their printed forms, because the text form of a pattern
        // leaves out details such as value filters.
        EXPECT_TRUE(sq->query == *q) << text;
    }
}

// The tree, not only its text: NEAREST fields, the absent and present optional parts.
TEST(ParserQuery, FieldsOfTheTree) {
    auto q = parse_query("MATCH (a) NEAREST 7 a.emb TO [1] RETURN a");
    ASSERT_TRUE(q.ok()) << q.error();
    // Fatal, because the following lines read through the optional.
    ASSERT_TRUE(q->nearest.has_value());
    EXPECT_EQ(q->nearest->k, 7u);
    // Without the word ROWS the mode is DistinctVar, which query_text does not print.
    EXPECT_EQ(q->nearest->mode, NearestMode::DistinctVar);
    EXPECT_FALSE(q->nearest->dist_var.has_value());
    EXPECT_FALSE(q->group_by.has_value());
    EXPECT_FALSE(q->order_by.has_value());
    EXPECT_FALSE(q->limit.has_value());
    EXPECT_FALSE(q->distinct);

    auto bare = parse_query("MATCH (a)");
    ASSERT_TRUE(bare.ok());
    // A query without RETURN has no list at all, which differs from having an empty one.
    EXPECT_FALSE(bare->returns.has_value());
}

// Joins n copies of piece; zero copies give an empty string.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Nesting and long left-deep chains are refused with a message, never by exhausting the stack.
TEST(ParserQuery, DeepNestingIsRefused) {
    // The two limits have different messages, so each case also checks which of them stopped the
    // parser.
    const std::string too_deep = fmt::format("statement nests too deeply (more than {} levels)", kMaxParseDepth);
    const std::string too_long = fmt::format(
        "statement chains too many operators or pattern elements (more than {} links)", kMaxParseLinks);
    // Has to stay above both kMaxParseDepth and kMaxParseLinks, or the cases would no longer reach
    // the limits.
    const int n = 20000;
    // The nested cases cover the separate grammars for patterns, labels, types and subqueries. In
    // the second one each copy of "((a)" leaves one parenthesis open, which the run of ")" closes.
    // The chained cases have no nesting in the text, and they include the MATCH clauses
    // themselves, which count as links too.
    const Case cases[] = {
        {"MATCH " + repeat("(", n) + "a" + repeat(")", n), too_deep},
        {"MATCH " + repeat("((a)", n) + repeat(")", n), too_deep},
        {"MATCH ()-[:" + repeat("(", n) + "A" + repeat(")", n) + "]->()", too_deep},
        {"MATCH ()-[{x :: " + repeat("[", n) + "INT" + repeat("]", n) + "}]->()", too_deep},
        {"MATCH (a) WHERE " + repeat("EXISTS { (a) WHERE ", n) + "true" + repeat(" }", n), too_deep},
        {"CREATE GRAPH TYPE g AS {({x " + repeat("LIST<", n) + "INT" + repeat(">", n) + "})}", too_deep},
        {"CREATE GRAPH TYPE g AS {({x " + repeat("{a ", n) + "INT" + repeat("}", n) + "})}", too_deep},
        {"CREATE GRAPH TYPE g AS {(:" + repeat("(", n) + "A" + repeat(")", n) + ")}", too_deep},
        {"MATCH ()-[:" + repeat("A|", n) + "A]->()", too_long},
        {"MATCH ()-[:" + repeat("A&", n) + "A]->()", too_long},
        {"MATCH (a)" + repeat("-(a)", n), too_long},
        {"MATCH (a)" + repeat("|(a)", n), too_long},
        {"MATCH (a)" + repeat(", (a)", n), too_long},
        {repeat("MATCH (a) ", n), too_long},
        {"CREATE GRAPH TYPE g AS {({x " + repeat("INT|", n) + "INT})}", too_long},
    };
    // The texts are tens of thousands of characters long, so the failure message shows just the
    // first 40.
    for (const auto& c : cases) EXPECT_EQ(statement_error(c.text), c.expected) << c.text.substr(0, 40);

    // Ordinary nesting and chains stay well inside the bounds.
    EXPECT_EQ(statement_error("MATCH " + repeat("(", 25) + "(a)-->(b)" + repeat(")", 25) + " RETURN a"), "parsed");
    // Each copy adds an edge and a node, so the path has 601 elements and must still fit within
    // the link limit.
    EXPECT_EQ(statement_error("MATCH (a)" + repeat("-->(a)", 300) + " RETURN a"), "parsed");
    EXPECT_EQ(statement_error(repeat("MATCH (a) ", 300)), "parsed");
}

}  // namespace
}  // namespace mirelo
