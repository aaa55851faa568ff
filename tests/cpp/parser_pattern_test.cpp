// Path patterns and label expressions: the tree each written form gives (through its text
// form), the node-pattern retry, prefixes, quantifiers, property specifications, and the
// messages with their tokens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parser/grammar.h"

namespace mirelo {
namespace {

// The text form of the pattern of the single MATCH clause of "MATCH <pattern>".
std::string pattern_text(const std::string& pattern) {
    // The cases hold just the pattern; the keyword is added here.
    auto q = parse_query("MATCH " + pattern);
    if (!q.ok())
        return "error: " + q.error();
    // Only the first clause is printed below, so a pattern text that gave several clauses must not
    // pass unnoticed.
    if (q->matches.size() != 1)
        return "error: not one clause";
    return q->matches[0].pattern.fmt();
}

// Takes a whole statement, so a token left over after the pattern is reported too. Success returns
// "parsed", so a case that should fail but does not shows up as a readable mismatch.
std::string statement_error(const std::string& text) {
    auto s = parse_statement(text);
    if (s.ok())
        return "parsed";
    return s.error();
}

struct Case {
    const char* text;
    const char* expected;
};

TEST(ParserPattern, ElementsAndArrows) {
    // An element without a label prints "*" after its variable, and the short, bracketless and
    // bracketed arrows of one direction print alike. A WHERE inside an element is printed after
    // it. Alternation binds looser than concatenation: "(a)-->(b)|(c)" is the path from a to b, or
    // c. In "(a)--(b)" the comment swallows the second node, which leaves a pattern of one node.
    const Case cases[] = {
        {"(a)-->(b)", "(a: *) -[*]-> (b: *)"},
        {"(a)->(b)", "(a: *) -[*]-> (b: *)"},
        {"(a)-[]->(b)", "(a: *) -[*]-> (b: *)"},
        {"(a)<--(b)", "(a: *) <-[*]- (b: *)"},
        {"(a)<-(b)", "(a: *) <-[*]- (b: *)"},
        {"(a)<-[]-(b)", "(a: *) <-[*]- (b: *)"},
        {"(a)-(b)", "(a: *) -[*]- (b: *)"},
        {"(a)-[]-(b)", "(a: *) -[*]- (b: *)"},
        {"(a)~(b)", "(a: *) ~[*]~ (b: *)"},
        {"(a)~[]~(b)", "(a: *) ~[*]~ (b: *)"},
        {"(a)~~(b)", "(a: *) ~[*]~ ~[*]~ (b: *)"},
        // Two minus signs start a comment.
        {"(a)--(b)", "(a: *)"},
        {"()", "(*)"},
        {"(a)-[e:R]->(b)<-[f]-(c)~[g]~(d)",
         "(a: *) -[e: R {*}]-> (b: *) <-[f: *]- (c: *) ~[g: *]~ (d: *)"},
        {"(a)-[e WHERE e.w > 1]->(b)", "(a: *) -[e: *]-> WHERE (e.w > 1) (b: *)"},
        {"(a)|(b)|(c)", "(((a: *) | (b: *)) | (c: *))"},
        {"(a)-->(b)|(c)", "((a: *) -[*]-> (b: *) | (c: *))"},
        {"(a), (b), (c) WHERE a.x = b.x", "(a: *), (b: *), (c: *) WHERE (a.x = b.x)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pattern_text(c.text), c.expected) << c.text;
}

// A parenthesis opens a node pattern when its inside reads as one, else a sub-pattern.
TEST(ParserPattern, NodeOrSubPattern) {
    // A sub-pattern around a single element adds nothing to the text, so "(((a)))" prints like
    // "(a)". The value filter in "({x: 1})" does not show either, because the text form leaves
    // filters out; ValueFiltersStayInTheDescriptor checks them on the tree.
    const Case cases[] = {
        {"((a)-[e]->(b))", "(a: *) -[e: *]-> (b: *)"},
        {"((a)-[e]->(b) WHERE a.x = 1){2,3}", "((a: *) -[e: *]-> (b: *) WHERE (a.x = 1)){2,3}"},
        {"(a WHERE a.x = 1)", "(a: *) WHERE (a.x = 1)"},
        {"(a:A WHERE a.x = 1)", "(a: A {*}) WHERE (a.x = 1)"},
        {"(())", "(*)"},
        {"(((a)))", "(a: *)"},
        {"((a) WHERE a.x = 1)", "(a: *) WHERE (a.x = 1)"},
        {"((a)|(b))", "((a: *) | (b: *))"},
        {"(:A {x: 1})", "(A {*})"},
        {"({x: 1})", "(*)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pattern_text(c.text), c.expected) << c.text;
}

TEST(ParserPattern, Quantifiers) {
    // A single number sets both bounds, so {2} prints as {2,2}. Star and plus become {0,} and
    // {1,}, with no upper bound. The question mark keeps a form of its own and is not turned into
    // {0,1}.
    const Case cases[] = {
        {"(a)-[e]->{2}(b)", "(a: *) (-[e: *]->){2,2} (b: *)"},
        {"(a)-[e]->{2,}(b)", "(a: *) (-[e: *]->){2,} (b: *)"},
        {"(a)-[e]->{2,5}(b)", "(a: *) (-[e: *]->){2,5} (b: *)"},
        // Bounds are kept as written.
        {"(a)-[e]->{3,2}(b)", "(a: *) (-[e: *]->){3,2} (b: *)"},
        {"(a)-[e]->{0}(b)", "(a: *) (-[e: *]->){0,0} (b: *)"},
        {"(a)-->*(b)", "(a: *) (-[*]->){0,} (b: *)"},
        {"(a)-->+(b)", "(a: *) (-[*]->){1,} (b: *)"},
        {"(a)-->?(b)", "(a: *) (-[*]->)? (b: *)"},
        {"(a)?", "((a: *))?"},
        // The quantifier applies to the filtered primary.
        {"(a)-[e WHERE e.w > 1]->{1,2}(b)", "(a: *) (-[e: *]-> WHERE (e.w > 1)){1,2} (b: *)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pattern_text(c.text), c.expected) << c.text;
}

TEST(ParserPattern, Prefixes) {
    // ALL and WALK are the defaults and vanish from the text. A missing count is 1, so ANY prints
    // as "ANY 1". ANY SHORTEST becomes SHORTEST 1 PATHS, and ALL SHORTEST becomes SHORTEST 1
    // GROUPS. The words are accepted in either case. PATH or PATHS before GROUPS is read and
    // dropped, which is why "SHORTEST 2 PATHS GROUPS" equals "SHORTEST 2 GROUPS".
    const Case cases[] = {
        {"ANY (a)", "ANY 1 (a: *)"},
        {"any (a)", "ANY 1 (a: *)"},
        {"ANY 3 (a)", "ANY 3 (a: *)"},
        {"ANY 2 TRAIL PATHS (a)", "ANY 2 TRAIL (a: *)"},
        {"ALL (a)", "(a: *)"},
        {"WALK (a)", "(a: *)"},
        {"ALL WALK PATHS (a)", "(a: *)"},
        {"TRAIL (a)", "TRAIL (a: *)"},
        {"ALL acyclic PATH (a)", "ACYCLIC (a: *)"},
        {"SIMPLE PATHS (a)", "SIMPLE (a: *)"},
        {"ANY SHORTEST (a)", "SHORTEST 1 PATHS (a: *)"},
        {"ANY SHORTEST TRAIL PATH (a)", "SHORTEST 1 TRAIL PATHS (a: *)"},
        {"ALL SHORTEST (a)", "SHORTEST 1 GROUPS (a: *)"},
        {"ALL SHORTEST SIMPLE (a)", "SHORTEST 1 SIMPLE GROUPS (a: *)"},
        {"SHORTEST GROUP (a)", "SHORTEST 1 GROUPS (a: *)"},
        {"shortest 3 groups (a)", "SHORTEST 3 GROUPS (a: *)"},
        {"SHORTEST 2 (a)", "SHORTEST 2 PATHS (a: *)"},
        {"SHORTEST 2 ACYCLIC PATHS (a)", "SHORTEST 2 ACYCLIC PATHS (a: *)"},
        {"SHORTEST 2 PATHS GROUPS (a)", "SHORTEST 2 GROUPS (a: *)"},
        // The path variable ends up outside the prefix.
        {"p = SHORTEST 2 GROUP (a)-->(b)", "p = SHORTEST 2 GROUPS (a: *) -[*]-> (b: *)"},
        {"p = (a)-->(b)", "p = (a: *) -[*]-> (b: *)"},
        {"p = WALK (a)", "p = (a: *)"},
        // Mode words are names elsewhere.
        {"(trail)-[walk]->(shortest)", "(trail: *) -[walk: *]-> (shortest: *)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pattern_text(c.text), c.expected) << c.text;
}

TEST(ParserPattern, LabelExpressions) {
    // From tightest to loosest the operators are !, & and |, so "A|B&C" groups B and C first. The
    // wildcard word is matched by case here: ANY means any label, but "any" is an ordinary label
    // with that name, unlike the path prefix, where both work.
    const Case cases[] = {
        {"(a:A|B&C)", "(a: (A | (B & C)) {*})"},
        {"(a:A&B&C)", "(a: ((A & B) & C) {*})"},
        {"(a:A|B|C)", "(a: ((A | B) | C) {*})"},
        {"(a:(A|B)&!C)", "(a: ((A | B) & !(C)) {*})"},
        {"(a:!(A&B))", "(a: !((A & B)) {*})"},
        {"(a:*)", "(a: *)"},
        {"(a:ANY)", "(a: *)"},
        {"(a:any)", "(a: any {*})"},
        {"(:A)-[:R|S]->(:B)", "(A {*}) -[(R | S) {*}]-> (B {*})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pattern_text(c.text), c.expected) << c.text;
}

TEST(ParserPattern, PropertySpecifications) {
    // Single braces leave the property type open, shown by the trailing "*"; double braces close
    // it. So "(a {})" says nothing and prints like "(a)", while "(a {{}})" allows no properties.
    // Names are sorted, a repeated name keeps its last type, and an entry with a value, such as
    // "y: 2", does not appear.
    const Case cases[] = {
        {"(a {x :: INT, x :: STRING})", "(a: * {x:str,*})"},
        {"(a {age INT, ok TYPED BOOL, f IS FLOAT})", "(a: * {age:int,f:float,ok:bool,*})"},
        {"(a {xs [INT], r {k STRING}, v ANY, w *})", "(a: * {r:{k str},v:*,w:*,xs:[int],*})"},
        {"(a {{}})", "(a: * {})"},
        {"(a {})", "(a: *)"},
        {"(a:A {{x :: INT}})", "(a: A {x:int})"},
        {"(a:A {x :: INT, y: 2})", "(a: A {x:int,*})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pattern_text(c.text), c.expected) << c.text;
}

// Concatenations and comma-separated patterns fold to the left.
TEST(ParserPattern, ChainsFoldLeft) {
    auto q = parse_query("MATCH (a)-[e]->(b), (c), (d)");
    ASSERT_TRUE(q.ok()) << q.error();
    // The whole tree is Join(Join(path, c), d), where path is Concat(Concat(a, e), b). The walk
    // goes down the left side, and std::get throws if a node on the way is of another kind.
    const auto& outer = std::get<PathPattern::Join>(q->matches[0].pattern.v);
    EXPECT_EQ(outer.right->fmt(), "(d: *)");
    const auto& inner = std::get<PathPattern::Join>(outer.left->v);
    EXPECT_EQ(inner.right->fmt(), "(c: *)");
    const auto& concat = std::get<PathPattern::Concat>(inner.left->v);
    EXPECT_EQ(concat.right->fmt(), "(b: *)");
    // The innermost Concat holds the node a on its left and the edge on its right.
    EXPECT_EQ(std::get<PathPattern::Concat>(concat.left->v).left->fmt(), "(a: *)");
}

// The inside of a node pattern keeps its value filters in written order, repeats included,
// and the parser fills no value predicates.
TEST(ParserPattern, ValueFiltersStayInTheDescriptor) {
    // x is given twice with a typed y in between, so a map keyed by name or a sorted list would
    // show up as a wrong count or order.
    auto q = parse_query("MATCH (a:A {x: 1, y :: INT, x: b.z})");
    ASSERT_TRUE(q.ok()) << q.error();
    // Null if the pattern has no descriptor; otherwise it points into q.
    const auto* desc = q->matches[0].pattern.descriptor();
    ASSERT_NE(desc, nullptr);
    // Fatal, because the next lines read entries 0 and 1. The typed entry y is not counted among
    // the filters.
    ASSERT_EQ(desc->value_filters.size(), 2u);
    EXPECT_EQ(desc->value_filters[0].first, "x");
    EXPECT_EQ(desc->value_filters[0].second.fmt(), "1");
    EXPECT_EQ(desc->value_filters[1].first, "x");
    EXPECT_EQ(desc->value_filters[1].second.fmt(), "b.z");
    EXPECT_TRUE(desc->value_preds.empty());
    // Only y reaches the property type. The filters on x add no type, and the final "*" shows that
    // the type stays open.
    EXPECT_EQ(desc->dtype.props.fmt(), "{y:int,*}");
}

TEST(ParserPattern, Messages) {
    // Positions after "unexpected token" count tokens from zero: in "MATCH (a)-->**(b)" the tokens
    // are MATCH, (, a, ), the arrow and the first star, so the second star is number 6. The
    // position of an unexpected character counts characters instead: the percent sign in "MATCH
    // (a:%)" is at offset 9. A mistake inside a node pattern may be reported at its first token,
    // because the second reading as a sub-pattern starts there again.
    const Case cases[] = {
        {"MATCH (a)<-[e]->(b)", "expected RBDash, got RBDashGt"},
        {"MATCH (a)-[e]~(b)", "expected ]-> or ]-, got RBTilde"},
        {"MATCH ()-[e f]->()", "expected ]-> or ]-, got Name(\"f\")"},
        {"MATCH ()~[e]-()", "expected RBTilde, got RBDash"},
        {"MATCH ()-[e]>()", "expected ]-> or ]-, got RBracket"},
        {"MATCH (a)-[e]->(", "expected path pattern, got Eof"},
        {"MATCH (a) | ", "expected path pattern, got Eof"},
        {"MATCH ", "expected path pattern, got Eof"},
        {"MATCH SHORTEST 0 (a)", "path search count must be a positive integer, got 0"},
        {"MATCH ANY 0 (a)", "path search count must be a positive integer, got 0"},
        {"MATCH SHORTEST (a)",
         "SHORTEST requires a positive path count (e.g. `SHORTEST 1`) or the GROUP / GROUPS "
         "keyword"},
        {"MATCH SHORTEST TRAIL PATHS (a)",
         "SHORTEST requires a positive path count (e.g. `SHORTEST 1`) or the GROUP / GROUPS "
         "keyword"},
        // The parts of a prefix come in a fixed order.
        {"MATCH SHORTEST 2 GROUP PATHS (a)", "expected path pattern, got Name(\"PATHS\")"},
        {"MATCH ANY SHORTEST 2 (a)", "expected path pattern, got Number(2)"},
        {"MATCH TRAIL 2 (a)", "expected path pattern, got Number(2)"},
        {"MATCH p = q = (a)", "expected path pattern, got Name(\"q\")"},
        {"MATCH (a)-->{,3}(b)", "expected number, got Comma"},
        {"MATCH (a)-->{}(b)", "expected number, got RBrace"},
        {"MATCH (a)-->{1,x}(b)", "expected RBrace, got Name(\"x\")"},
        {"MATCH (a)-->{1 2}(b)", "expected RBrace, got Number(2)"},
        // A second quantifier is left to the statement end.
        {"MATCH (a)-->**(b)", "unexpected token Star at position 6"},
        {"MATCH (a)-->{2,3}?(b)", "unexpected token Question at position 10"},
        {"MATCH ()-[:!!A]->()", "expected label, got Bang"},
        {"MATCH ()-[:A|]->()", "expected label, got RBDashGt"},
        {"MATCH ()-[:(A|B]->()", "expected RParen, got RBDashGt"},
        {"MATCH (a:%)", "unexpected character: '%' at position 9"},
        // A failed node pattern is re-read as a sub-pattern, whose message is reported.
        {"MATCH (a b)", "expected path pattern, got Name(\"a\")"},
        {"MATCH (a {x: 1,})", "expected path pattern, got Name(\"a\")"},
        {"MATCH (:A {x: 1,})", "expected path pattern, got Colon"},
        {"MATCH (a IS A)", "expected path pattern, got Name(\"a\")"},
        {"MATCH ((a)", "expected RParen, got Eof"},
        {"MATCH ((a) WHERE)", "expected expression, got RParen"},
        // In an edge the filler's own message is reported.
        {"MATCH ()-[e {x: 1,}]->()", "expected attribute name, got RBrace"},
        {"MATCH ()-[{5: 1}]->()", "expected attribute name, got Number(5)"},
        {"MATCH ()-[{x DATE}]->()",
         "expected '::', 'TYPED', type, or ':' after record key, got Name(\"DATE\")"},
        {"MATCH ()-[{x :: DATE}]->()",
         "expected type (int/float/bool/str/*/[T]/{k T}), got Name(\"DATE\")"},
        {"MATCH ()-[{x}]->()", "expected '::', 'TYPED', type, or ':' after record key, got RBrace"},
        {"MATCH ()-[{x INT]->()", "expected RBrace, got RBDashGt"},
        {"MATCH ()-[{{x INT}]->()", "expected RBrace, got RBDashGt"},
        {"MATCH ()-[e WHERE]->()", "expected expression, got RBDashGt"},
    };
    // The expected texts carry no "error: " prefix, since statement_error returns the bare
    // message.
    for (const auto& c : cases)
        EXPECT_EQ(statement_error(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace mirelo
