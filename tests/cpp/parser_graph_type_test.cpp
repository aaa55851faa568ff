// CREATE GRAPH TYPE bodies: node and edge types, edge orientation, label expressions, closed
// property lists of schema types, and the messages of the smaller grammar.
#include <gtest/gtest.h>

#include <string>

#include "parser/grammar.h"

namespace mirelo {
namespace {

// The elements of "CREATE GRAPH TYPE g AS <body>", each as "node T" or "edge T".
std::string body_text(const std::string& body) {
    // The fixed head lets the cases hold just the part in braces.
    auto s = parse_statement("CREATE GRAPH TYPE g AS " + body);
    if (!s.ok())
        return "error: " + s.error();
    // Points into s, which therefore has to live until the loop below is done.
    const auto* create = s->get_if<Statement::CreateGraphType>();
    if (!create)
        return "not CREATE GRAPH TYPE";
    std::string out;
    for (const auto& element : create->elements) {
        if (!out.empty())
            out += ", ";
        // get_if gives null when the element holds another alternative. The else branch then uses
        // std::get, which throws if that is not an Edge, so a further kind of element would fail
        // the test loudly.
        if (const auto* node = std::get_if<GraphTypeElement::Node>(&element.v)) {
            out += "node " + node->type.fmt();
        } else {
            out += "edge " + std::get<GraphTypeElement::Edge>(element.v).type.fmt();
        }
    }
    // An empty element list gives an empty string, which is what the case "{ }" expects.
    return out;
}

struct Case {
    const char* body;
    const char* expected;
};

TEST(ParserGraphType, Elements) {
    // A label without a property list prints "{*}" and a written empty list prints "{}", so the
    // two stay apart. Without either, the node type is just "*". Properties print sorted by name:
    // "name STRING, age INT" comes out with age first. An undirected edge ends in "]-" where a
    // directed one ends in "]->".
    const Case cases[] = {
        {"{ }", ""},
        {"{ () }", "node \u2e28*\u2e29"},
        {"{(:A)}", "node \u2e28A {*}\u2e29"},
        {"{(:A {})}", "node \u2e28A {}\u2e29"},
        {"{({})}", "node \u2e28* {}\u2e29"},
        {"{(:Person {name STRING, age INT})}", "node \u2e28Person {age:int,name:str}\u2e29"},
        {"{(:A), (:B)}", "node \u2e28A {*}\u2e29, node \u2e28B {*}\u2e29"},
        {"{(:A|B), (:A&B), (:!A), (:*), (:ANY)}",
         "node \u2e28(A | B) {*}\u2e29, node \u2e28(A & B) {*}\u2e29, node \u2e28!(A) {*}\u2e29, "
         "node \u2e28*\u2e29, "
         "node \u2e28*\u2e29"},
        // Directed edges keep the source on the left whatever the arrow's direction.
        {"{(:A)-[:R {w INT}]->(:B)}", "edge \u2e28A {*}\u2e29-[R {w:int}]->\u2e28B {*}\u2e29"},
        {"{(:A)<-[:R]-(:B)}", "edge \u2e28B {*}\u2e29-[R {*}]->\u2e28A {*}\u2e29"},
        {"{(:A)~[:R]~(:B)}", "edge \u2e28A {*}\u2e29-[R {*}]-\u2e28B {*}\u2e29"},
        {"{(:A)-[]->(:B)}", "edge \u2e28A {*}\u2e29-[*]->\u2e28B {*}\u2e29"},
        // Endpoint node types stay inside their edge element.
        {"{(:A), (:A)-[:R]->(:A)}",
         "node \u2e28A {*}\u2e29, edge \u2e28A {*}\u2e29-[R {*}]->\u2e28A {*}\u2e29"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(body_text(c.body), c.expected) << c.body;
}

TEST(ParserGraphType, SchemaTypes) {
    // Spellings such as INT and INTEGER, or LIST<T> and [T], give the same type. A property prints
    // as "x:int" and a field of a nested record as "a int". In both places a repeated name keeps
    // the last type, so "x INT, x STRING" is "x:str". The case LIST<LIST<FLOAT>> checks that two
    // closing angle brackets in a row close two lists.
    const Case cases[] = {
        {"{({x INT | STRING})}", "node \u2e28* {x:int | str}\u2e29"},
        {"{({x INT | STRING | BOOL})}", "node \u2e28* {x:int | str | bool}\u2e29"},
        {"{({x LIST<INT|STRING>, y [INT|STRING]})}",
         "node \u2e28* {x:[int | str],y:[int | str]}\u2e29"},
        {"{({x LIST<LIST<FLOAT>>})}", "node \u2e28* {x:[[float]]}\u2e29"},
        {"{({x {a INT, b :: STRING, c TYPED BOOL, d IS ANY}})}",
         "node \u2e28* {x:{a int, b str, c bool, d *}}\u2e29"},
        {"{({x {}})}", "node \u2e28* {x:{}}\u2e29"},
        {"{({x INT, x STRING})}", "node \u2e28* {x:str}\u2e29"},
        {"{({x {a INT, a BOOL}})}", "node \u2e28* {x:{a bool}}\u2e29"},
        {"{({a int, b INTEGER, c BOOLEAN, d str, e *, f float})}",
         "node \u2e28* {a:int,b:int,c:bool,d:str,e:*,f:float}\u2e29"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(body_text(c.body), c.expected) << c.body;
}

// Unions are folded to the left.
TEST(ParserGraphType, UnionFoldsLeft) {
    // Three members are needed here, since a union of two looks the same whichever way it folds.
    auto s = parse_statement("CREATE GRAPH TYPE g AS {({x INT | STRING | BOOL})}");
    ASSERT_TRUE(s.ok()) << s.error();
    // node is a reference into s, so s must stay in scope for the rest of the test.
    const auto& node =
        std::get<GraphTypeElement::Node>(s->get_if<Statement::CreateGraphType>()->elements[0].v);
    // Null unless the property list is closed, hence the fatal check before it is used.
    const auto* props = node.type.descriptor()->props.get_if<PropertyType::Closed>();
    ASSERT_NE(props, nullptr);
    const auto* top = props->fields.at("x").get_if<SimpleType::Union>();
    ASSERT_NE(top, nullptr);
    // The inner union sits on the first side, which tells (INT | STRING) | BOOL from INT | (STRING
    // | BOOL).
    EXPECT_TRUE(top->first->is<SimpleType::Union>());
    EXPECT_TRUE(top->second->is<SimpleType::B>());
}

TEST(ParserGraphType, Messages) {
    // Shared start of the messages below; each string adds the token that was found instead of a
    // type.
    const char* schema_type =
        "expected schema type (INT/FLOAT/BOOL/STRING/ANY/LIST<T>/[T]/{...}), got ";
    // Case stores bare pointers, and the table takes them with c_str(). These strings must
    // therefore be named variables that outlive the table and stay unchanged.
    const std::string date = std::string(schema_type) + "Name(\"DATE\")";
    const std::string null = std::string(schema_type) + "Null";
    const std::string double_colon = std::string(schema_type) + "DoubleColon";
    const std::string typed = std::string(schema_type) + "Typed";
    const std::string rbrace = std::string(schema_type) + "RBrace";
    // The closing forms of an edge bracket are single tokens: "]->" is RBDashGt, "]-" is RBDash
    // and "]~" is RBTilde, so the messages name them whole. The form "-[...]-" is read to its end
    // and then refused with its own message. Variables, WHERE and chains of two edges, all known
    // from path patterns, are errors in a graph type.
    const Case cases[] = {
        {"{(:A)-[:R]-(:B)}",
         "schema edge body must be `-[...]->` (right) or `~[...]~` (undirected); got `-[...]-`"},
        {"{(:A)-[:R]~(:B)}", "expected `]->` or `]-` to close edge bracket, got RBTilde"},
        {"{(:A)-[e:R]->(:B)}", "expected `]->` or `]-` to close edge bracket, got Name(\"e\")"},
        {"{(:A)<-[:R]->(:B)}", "expected RBDash, got RBDashGt"},
        {"{(:A)~[:R]-(:B)}", "expected RBTilde, got RBDash"},
        {"{(:A)-->(:B)}", "expected RBrace, got RightArrow"},
        {"{(:A)-[:R]->(:B)-[:S]->(:C)}", "expected RBrace, got DashLB"},
        {"{(a:A)}", "expected RParen, got Name(\"a\")"},
        {"{(:A WHERE true)}", "expected RParen, got Where"},
        {"{(:A),}", "expected LParen, got RBrace"},
        {"{(:A) (:B)}", "expected RBrace, got LParen"},
        {"(:A)", "expected LBrace, got LParen"},
        {"{(:A)", "expected RBrace, got Eof"},
        {"{(:)}", "expected label, got RParen"},
        {"{(:A&)}", "expected label, got RParen"},
        {"{(:!!A)}", "expected label, got Bang"},
        {"{(:(A|B)}", "expected RParen, got RBrace"},
        {"{({x DATE})}", date.c_str()},
        {"{({x NULL})}", null.c_str()},
        {"{({x :: INT})}", double_colon.c_str()},
        {"{({x TYPED INT})}", typed.c_str()},
        {"{({x})}", rbrace.c_str()},
        {"{({x LIST[INT]})}", "expected Lt, got LBracket"},
        {"{({x LIST<INT]})}", "expected Gt, got RBracket"},
        {"{({x [INT>})}", "expected RBracket, got Gt"},
        {"{({x INT,})}", "expected property name, got RBrace"},
        {"{({x INT y INT})}", "expected RBrace, got Name(\"y\")"},
        {"{({'x' INT})}", "expected property name, got StringLit(\"x\")"},
        {"{({x {1 INT}})}", "expected field name, got Number(1)"},
        {"{({x {a INT})}", "expected RBrace, got RParen"},
    };
    // The table leaves out the "error: " that body_text puts in front, so it is added here.
    for (const auto& c : cases)
        EXPECT_EQ(body_text(c.body), std::string("error: ") + c.expected) << c.body;
}

}  // namespace
}  // namespace mirelo
