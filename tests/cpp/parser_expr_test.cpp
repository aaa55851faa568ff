/*
 * Runs short texts through tokenize and Parser and compares the printed result with an expected
 * string. expr_text reads one expression and item_text a RETURN list; both turn a tokenizer error,
 * a parser error or an unread token into part of the returned string, so one table can hold
 * successes and failures side by side. parse_ok hands back the tree itself, for checks on node and
 * value kinds. The last test builds its input in loops and holds the parser to its two limits,
 * kMaxParseDepth for nesting and kMaxParseLinks for chains.
 */
#include <string>

#include <gtest/gtest.h>

#include "parser/lexer.h"
#include "parser/parser.h"

namespace mirelo {
namespace {

// Parses one whole expression; the text form, or "error: " and the message, or the token
// the expression left unread.
std::string expr_text(const std::string& text) {
    auto tokens = tokenize(text);
    if (!tokens.ok())
        return "error: " + tokens.error();
    // The token list is moved into the parser, so tokens must not be read after this line.
    Parser p(std::move(tokens).value());
    auto e = p.parse_expr();
    if (!e.ok())
        return "error: " + e.error();
    // parse_expr succeeds as soon as it has a complete expression and leaves the rest unread.
    // Without this check "foo(1)" would pass as plain "foo"; with it the result is "left: LParen".
    if (!p.at(TokenKind::Eof))
        return "left: " + p.current().debug();
    return e->fmt();
}

// Prints the items joined by " | ", each with its alias if it has one, so "a, b AS c" becomes "a |
// b AS c".
std::string item_text(const std::string& text) {
    auto tokens = tokenize(text);
    if (!tokens.ok())
        return "error: " + tokens.error();
    Parser p(std::move(tokens).value());
    auto items = p.parse_return_items();
    if (!items.ok())
        return "error: " + items.error();
    std::string out;
    for (const ReturnItem& item : *items) {
        if (!out.empty())
            out += " | ";
        out += item.expr.fmt();
        if (item.alias)
            out += " AS " + *item.alias;
    }
    // A leftover token is appended here instead of replacing the result as in expr_text, so a case
    // shows both what was read and where reading stopped: "x IN [1, 2]" gives "x left: In".
    if (!p.at(TokenKind::Eof))
        out += " left: " + p.current().debug();
    return out;
}

// For texts that are known to tokenize and parse. It does not look for unread tokens. The check is
// EXPECT_TRUE because the fatal ASSERT macros of gtest need a function that returns void.
Expr parse_ok(const std::string& text) {
    Parser p(tokenize(text).value());
    auto e = p.parse_expr();
    EXPECT_TRUE(e.ok()) << text << ": " << (e.ok() ? "" : e.error());
    return std::move(e).value();
}

struct Case {
    const char* text;
    const char* expected;
};

TEST(ParserExpr, PrecedenceAndAssociativity) {
    // Binary operators print with their own parentheses and NOT and minus without, so the place of
    // the parentheses shows the tree. "(not a = b)" is a comparison whose left side is "not a",
    // while "not (a = b)" negates the whole comparison. In the same way "(- 2 * 3)" is a product
    // whose left side is "- 2".
    const Case cases[] = {
        // AND and OR share one level, left to right.
        {"a OR b AND c", "((a or b) and c)"},
        {"a AND b OR c", "((a and b) or c)"},
        {"a and b and c", "((a and b) and c)"},
        // NOT binds tighter than every binary operator.
        {"NOT a = b", "(not a = b)"},
        {"NOT a AND b", "(not a and b)"},
        {"NOT (a = b)", "not (a = b)"},
        {"-2 * 3", "(- 2 * 3)"},
        {"- -x", "- - x"},
        {"1 - 2 - 3", "((1 - 2) - 3)"},
        {"1 + 2 * 3", "(1 + (2 * 3))"},
        {"(1 + 2) * 3", "((1 + 2) * 3)"},
        {"a / b * c", "((a / b) * c)"},
        {"a < b < c", "((a < b) < c)"},
        {"a = b = c", "((a = b) = c)"},
        {"a + 1 > b * 2 AND c <> d", "(((a + 1) > (b * 2)) and (c != d))"},
        {"a <= b OR a >= b OR a != b", "(((a <= b) or (a >= b)) or (a != b))"},
        {"x IN [1, 2]", "(x in [1, 2])"},
        {"x AS int", "(x as int)"},
        {"((((x))))", "x"},
    };
    // expr_text returns a std::string, so this compares contents and not the addresses of the
    // literals.
    for (const Case& c : cases)
        EXPECT_EQ(expr_text(c.text), c.expected) << c.text;
}

TEST(ParserExpr, TypeTestsAndNullTests) {
    // IS, TYPED or nothing at all before a type gives the same TYPED node. A null test can be
    // followed by an operator of the comparison level, as in "x IS NULL = true", but not by a
    // tighter one: in "x IS NULL + 1" the parser stops at the plus.
    const Case cases[] = {
        {"x IS NULL", "(x IS NULL)"},
        {"x IS NOT NULL", "(x IS NOT NULL)"},
        {"x is null is null", "((x IS NULL) IS NULL)"},
        {"x IS INT", "(x TYPED int)"},
        {"x TYPED INT", "(x TYPED int)"},
        {"x INT", "(x TYPED int)"},
        {"x STRING", "(x TYPED str)"},
        {"x [int]", "(x TYPED [int])"},
        {"x {a INT}", "(x TYPED {a int})"},
        {"x IS NOT INT", "(x TYPED not int)"},
        {"x IS NULL = true", "((x IS NULL) = true)"},
        {"x IS TYPED INT", "error: expected expression, got Typed"},
        {"x IS NULL + 1", "left: Plus"},
        {"x * *", "(x * *)"},
        {"* INT", "(* TYPED int)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(expr_text(c.text), c.expected) << c.text;
}

TEST(ParserExpr, Primaries) {
    // Constant records sort their fields by name and keep the last of a repeated field, so "{a: 1,
    // a: 2}" is "{a: 2}". Once one field is not constant, written order and repeats stay. A minus
    // is folded inside a list but not inside a record, which is why "{a: -1}" prints as a RECORD
    // expression. A list with IN is a comprehension only if a pipe follows; without it the element
    // counts as non-constant.
    const Case cases[] = {
        {"42", "42"},
        {"1.5", "1.5"},
        {"'hi'", "\"hi\""},
        {"true", "true"},
        {"null", "NULL"},
        {"n.age", "n.age"},
        {"a.b.c", "a.b.c"},
        {"int", "int"},
        {"*", "*"},
        {"ANY", "*"},
        // A word that is no keyword here is a variable, before a parenthesis too.
        {"count", "count"},
        {"CASE", "CASE"},
        {"foo(1)", "left: LParen"},
        {"(a).b", "left: Dot"},
        // Lists: constants (negative literals folded), types, comprehensions.
        {"[]", "[]"},
        {"[ ]", "[]"},
        {"[1, -2.5]", "[1, -2.5]"},
        {"[- -1, -0.0]", "[1, -0.0]"},
        {"[-9223372036854775807 - 1]",
         "error: non-constant list literal elements are not supported yet"},
        {"[[1], [2]]", "[[1], [2]]"},
        {"['a', null, true]", "[\"a\", NULL, true]"},
        {"[int]", "[int]"},
        {"[[str]]", "[[str]]"},
        {"[{a INT}]", "[{a int}]"},
        {"[x]", "error: non-constant list literal elements are not supported yet"},
        {"[x IN xs]", "error: non-constant list literal elements are not supported yet"},
        {"[-'a']", "error: non-constant list literal elements are not supported yet"},
        {"[1,]", "error: expected expression, got RBracket"},
        {"[1 2]", "error: expected RBracket, got Number(2)"},
        {"[x IN xs | x * 2]", "[x IN xs | (x * 2)]"},
        {"[v IN xs WHERE v > 1 | v * 2]", "[v IN xs WHERE (v > 1) | (v * 2)]"},
        {"[x IN xs WHERE x > 1]", "error: expected Pipe, got RBracket"},
        {"[x IN [1, 2] | x] ", "[x IN [1, 2] | x]"},
        // Records: constants when every field is constant, else expressions; or record types.
        {"{}", "{}"},
        {"{a: 1}", "{a: 1}"},
        {"{a: 1, a: 2}", "{a: 2}"},
        {"{b: 1, a: 'x'}", "{a: \"x\", b: 1}"},
        {"{a: x}", "RECORD { a: x }"},
        {"{a: -1}", "RECORD { a: - 1 }"},
        {"{a: n.x, a: 2}", "RECORD { a: n.x, a: 2 }"},
        {"RECORD {a: x, b: 2}", "RECORD { a: x, b: 2 }"},
        {"{a INT}", "{a int}"},
        {"{a :: INT, b TYPED STRING, c IS [float]}", "{a int, b str, c [float]}"},
        {"{a INT, a BOOL}", "{a bool}"},
        {"{a {}}", "{a {}}"},
        {"{a: 1,}", "error: expected field name, got RBrace"},
        {"{1: 2}", "error: expected field name, got Number(1)"},
        {"{a DATE}", "error: expected type (int/float/bool/str/*/[T]/{k T}), got Name(\"DATE\")"},
        {"{a: 1", "error: expected RBrace, got Eof"},
        {"(1 + 2", "error: expected RParen, got Eof"},
        {"n.5", "error: expected attribute name after '.', got Number(5)"},
        {"a.b.'c'", "error: expected field name after '.', got StringLit(\"c\")"},
        {")", "error: expected expression, got RParen"},
        {"", "error: expected expression, got Eof"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(expr_text(c.text), c.expected) << c.text;
}

TEST(ParserExpr, ConstantsKeepTheirValueKinds) {
    Expr list = parse_ok("[1, -2.5, 'x']");
    // items refers into the tree owned by list, so the parsed expression needs a named variable
    // that outlives it.
    const auto& items = list.get_if<Expr::Const>()->value.get<Value::List>().items;
    // Fatal, because the next lines index up to 2.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_TRUE(items[0].is<Value::Int>());
    EXPECT_TRUE(items[1].is<Value::Float>());
    EXPECT_TRUE(items[2].is<Value::Str>());
    // A minus before a number outside a list stays an operator.
    EXPECT_TRUE(parse_ok("-1").is<Expr::Unop>());
    // An attribute chain: field accesses over one attribute lookup.
    Expr chain = parse_ok("a.b.c");
    // "a.b.c" reads from the outside in: the field c over a base that is the lookup "a.b".
    const auto* outer = chain.get_if<Expr::FieldAccess>();
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(outer->field, "c");
    EXPECT_TRUE(outer->base->is<Expr::AttrLookup>());
    // The type of a type test is itself an expression, the right operand of a Binop. The temporary
    // tree lives until the end of the full expression, so the pointer stays valid here.
    EXPECT_TRUE(parse_ok("x IS INT").get_if<Expr::Binop>()->right->is<Expr::Type>());
}

TEST(ParserExpr, ReturnItems) {
    // An alias is taken only if a name follows AS. In "n AS 5" the parser leaves AS itself unread,
    // not the number after it.
    const Case cases[] = {
        {"n.age AS age", "n.age AS age"},
        {"a, b AS c, count(*)", "a | b AS c | COUNT(*)"},
        {"a AND b OR c AS flag", "((a and b) or c) AS flag"},
        // IN and AS are no operators at the top of an item.
        {"x IN [1, 2]", "x left: In"},
        {"(x IN [1, 2])", "(x in [1, 2])"},
        {"n AS 5", "n left: As"},
        {"x IS NULL AS gone", "(x IS NULL) AS gone"},
        {"x INT AS t", "(x TYPED int) AS t"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(item_text(c.text), c.expected) << c.text;
}

TEST(ParserExpr, DeepNestingIsRefusedNotOverflowed) {
    const std::string too_deep_message = "error: statement nests too deeply (more than " +
                                         std::to_string(kMaxParseDepth) + " levels)";
    // One way to nest: open is repeated before inner and close after it. Prefix operators have an
    // empty close.
    struct Nest {
        const char* open;
        const char* inner;
        const char* close;
    };
    const Nest nests[] = {
        {"(", "1", ")"},    {"[", "1", "]"},    {"- ", "1", ""},   {"NOT ", "x", ""},
        {"{a: ", "x", "}"}, {"abs(", "1", ")"}, {"[", "int", "]"},
    };
    for (const Nest& n : nests) {
        // With "(" , "1" and ")" a depth of 2 gives "((1))".
        auto nested = [&](int depth) {
            std::string s;
            for (int i = 0; i < depth; ++i)
                s += n.open;
            s += n.inner;
            for (int i = 0; i < depth; ++i)
                s += n.close;
            return s;
        };
        // 20000 has to stay above kMaxParseDepth for this to test the refusal.
        EXPECT_EQ(expr_text(nested(20000)), too_deep_message) << n.open;
        // A quarter of the limit must parse in every form. Only the first six characters are
        // compared, since the printed tree differs from form to form.
        EXPECT_NE(expr_text(nested(kMaxParseDepth / 4)).substr(0, 6), "error:") << n.open;
    }
    // Right below the limit the parser still succeeds (and its stack holds).
    {
        std::string s;
        // Parentheses leave no node in the tree, so the result is a bare "1" however many there
        // are.
        for (int i = 0; i < kMaxParseDepth - 1; ++i)
            s += "(";
        s += "1";
        for (int i = 0; i < kMaxParseDepth - 1; ++i)
            s += ")";
        EXPECT_EQ(expr_text(s), "1");
    }
    // Long chains fold into deep trees too, and are bounded the same way.
    std::string chain = "1";
    // Adds 20000 plus signs without any nesting in the text, so the link limit answers here with
    // its own message, not the depth limit.
    for (int i = 0; i < 20000; ++i)
        chain += " + 1";
    EXPECT_EQ(expr_text(chain),
              "error: statement chains too many operators or pattern elements (more than " +
                  std::to_string(kMaxParseLinks) + " links)");
    std::string ands = "a = 1";
    // Each piece adds one OR and one comparison, so n pieces make n ORs over n + 1 comparisons,
    // and that must still parse.
    for (int i = 0; i < kMaxParseLinks / 2; ++i)
        ands += " OR a = 1";
    EXPECT_NE(expr_text(ands).substr(0, 6), "error:");
}

}  // namespace
}  // namespace mirelo
