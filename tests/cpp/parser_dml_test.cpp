// Data-manipulation statements: the four operations with their items, the RETURN and LIMIT
// after them, and the restrictions on INSERT patterns.
#include <gtest/gtest.h>

#include <string>

#include "parser/grammar.h"
#include "parser/parser.h"

namespace mirelo {
namespace {

// Tries the alternatives of the operation in turn. The last branch uses std::get, which throws if
// the variant holds something else, so a new kind of operation needs a branch of its own here.
std::string op_text(const DmOp& op) {
    std::string out;
    // Writes the head and then n items, the first after a space and the later ones after a comma,
    // as in "INSERT (a: *), (b: *)". The item parameter is auto because each caller passes a
    // lambda of a different type.
    auto list = [&out](const char* head, size_t n, auto item) {
        out += head;
        for (size_t i = 0; i < n; ++i)
            out += (i ? ", " : " ") + item(i);
    };
    if (const auto* ins = std::get_if<DmOp::Insert>(&op.v)) {
        list("INSERT", ins->patterns.size(), [&](size_t i) { return ins->patterns[i].fmt(); });
    } else if (const auto* del = std::get_if<DmOp::Delete>(&op.v)) {
        // The detach flag is the one difference in the output, so NODETACH DELETE and a plain
        // DELETE read the same.
        list(del->detach ? "DETACH DELETE" : "DELETE", del->targets.size(),
             [&](size_t i) { return del->targets[i].fmt(); });
    } else if (const auto* set = std::get_if<DmOp::Set>(&op.v)) {
        list("SET", set->items.size(), [&](size_t i) -> std::string {
            const auto& v = set->items[i].v;
            if (const auto* p = std::get_if<SetItem::Property>(&v))
                return p->var + "." + p->prop + " = " + p->value.fmt();
            if (const auto* l = std::get_if<SetItem::Label>(&v))
                return l->var + ":" + l->label;
            // Property and Label are ruled out above, so std::get must find the remaining
            // alternative or throw.
            const auto& all = std::get<SetItem::AllProperties>(v);
            // Fields are joined as they come, with duplicates kept: {a: 1, a: 2} prints both, and
            // an empty record prints "{}".
            return all.var + " = {" +
                   fmt::format("{}", fmt::join(record_expr_field_texts(all.props), ", ")) + "}";
        });
    } else {
        const auto& rem = std::get<DmOp::Remove>(op.v);
        list("REMOVE", rem.items.size(), [&](size_t i) -> std::string {
            const auto& v = rem.items[i].v;
            if (const auto* p = std::get_if<RemoveItem::Property>(&v))
                return p->var + "." + p->prop;
            const auto& l = std::get<RemoveItem::Label>(v);
            return l.var + ":" + l.label;
        });
    }
    return out;
}

// A compact text of every field of a data-manipulation statement.
std::string parsed(const std::string& text) {
    auto s = parse_statement(text);
    if (!s.ok())
        return "error: " + s.error();
    // A text can parse and still be another kind of statement, for which get_if returns null. The
    // fixed message then makes the row fail with a readable difference.
    const auto* dm = s->get_if<Statement::Dm>();
    if (!dm)
        return "not a data-manipulation statement";
    const DmStatement& d = dm->statement;
    std::string out;
    // One keyword is written per MATCH clause, not per pattern: "MATCH (a), (b)" is a single entry
    // whose pattern prints with its comma. The trailing space separates the clauses from the
    // operation.
    for (const auto& m : d.matches)
        out += (m.is_optional() ? "OPTIONAL MATCH " : "MATCH ") + m.pattern.fmt() + " ";
    out += op_text(d.op);
    if (d.returns) {
        out += " RETURN";
        for (size_t i = 0; i < d.returns->size(); ++i) {
            out += (i ? ", " : " ") + (*d.returns)[i].expr.fmt();
            if ((*d.returns)[i].alias)
                out += " AS " + *(*d.returns)[i].alias;
        }
    }
    // This tests whether a limit is present, not its value, so LIMIT 0 is still printed.
    if (d.limit)
        out += fmt::format(" LIMIT {}", *d.limit);
    return out;
}

// Success yields the word "parsed", so a text that is wrongly accepted shows up as a mismatch
// against the expected message.
std::string statement_error(const std::string& text) {
    auto s = parse_statement(text);
    return s.ok() ? "parsed" : s.error();
}

// The unnamed namespace keeps this type apart from the struct of the same name in
// parser_calls_test.cpp.
struct Case {
    const char* text;
    const char* expected;
};

TEST(ParserDml, Operations) {
    // Pattern text shows the shape of a property record but not its values: {name: 'x'} prints as
    // {*}, and only the typed field y appears by name in {y:int,*}. These rows therefore do not
    // check the inserted values. ":Label" and "IS Label" give the same item, and a closing
    // semicolon is accepted.
    const Case cases[] = {
        {"INSERT (a:Person {name: 'x'})-[:KNOWS]->(b:Person)",
         "INSERT (a: Person {*}) -[KNOWS {*}]-> (b: Person {*})"},
        {"INSERT (a), (b)", "INSERT (a: *), (b: *)"},
        {"INSERT (a)~[:R]~(b)<-[:S]-(c)", "INSERT (a: *) ~[R {*}]~ (b: *) <-[S {*}]- (c: *)"},
        {"INSERT (a)-->(b)", "INSERT (a: *) -[*]-> (b: *)"},
        // Labels and property specifications inside an element pattern are not judged here.
        {"INSERT (a:A|!B {x: 1, y :: INT})", "INSERT (a: (A | !(B)) {y:int,*})"},
        {"MATCH (a), (b) INSERT (a)-[:R]->(b)",
         "MATCH (a: *), (b: *) INSERT (a: *) -[R {*}]-> (b: *)"},
        {"MATCH (n) SET n.age = n.age + 1, n:Adult",
         "MATCH (n: *) SET n.age = (n.age + 1), n:Adult"},
        {"SET n IS Person", "SET n:Person"},
        {"SET n = {}", "SET n = {}"},
        {"SET n = {a: 1, a: 2}", "SET n = {a: 1, a: 2}"},
        {"REMOVE n.p, n:L, n IS M", "REMOVE n.p, n:L, n:M"},
        {"MATCH (n) DETACH DELETE n", "MATCH (n: *) DETACH DELETE n"},
        {"MATCH (n) NODETACH DELETE n", "MATCH (n: *) DELETE n"},
        {"OPTIONAL MATCH (n) DELETE n, n.x", "OPTIONAL MATCH (n: *) DELETE n, n.x"},
        {"MATCH (n) SET n.x = 1 RETURN n.x AS x LIMIT 5",
         "MATCH (n: *) SET n.x = 1 RETURN n.x AS x LIMIT 5"},
        {"MATCH (n) SET n.x = 1 RETURN DISTINCT n.x", "MATCH (n: *) SET n.x = 1 RETURN n.x"},
        {"INSERT (a) LIMIT 0;", "INSERT (a: *) LIMIT 0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

// Compares whole statements, because the text from parsed has no place for DISTINCT and could not
// reveal a difference there. Equality here means that later stages cannot tell whether DISTINCT or
// NODETACH was written.
TEST(ParserDml, DetachFlagAndDistinctLeaveNoTrace) {
    auto plain = parse_statement("MATCH (n) DELETE n");
    auto nodetach = parse_statement("MATCH (n) NODETACH DELETE n");
    ASSERT_TRUE(plain.ok() && nodetach.ok());
    EXPECT_TRUE(*plain == *nodetach);
    auto distinct = parse_statement("MATCH (n) SET n.x = 1 RETURN DISTINCT n.x");
    auto all = parse_statement("MATCH (n) SET n.x = 1 RETURN n.x");
    ASSERT_TRUE(distinct.ok() && all.ok());
    EXPECT_TRUE(*distinct == *all);
}

// Most of these texts are well-formed patterns that are refused afterwards by the insert check. It
// judges a node before its children and the left side before the right, so "-->*" is reported
// ahead of the any-direction edge that follows it. The last two rows fail earlier, in the grammar
// itself.
TEST(ParserDml, InsertRestrictions) {
    // Several rows share these two messages. The quantifiers *, +, {1,2} and {2,} all count as
    // repetition, while ? has a message of its own.
    const char* any_direction =
        "INSERT patterns cannot use any-direction edges (-[]-); pick a direction (\u00a716.5)";
    const char* repetition = "INSERT patterns cannot use {n,m} repetition (\u00a716.5)";
    const Case cases[] = {
        {"INSERT (a)-[:R]-(b)", any_direction},
        {"INSERT (a)-(b)", any_direction},
        // The leftmost violation of a concatenation is reported.
        {"INSERT (a)-[:R]-(b)-[:S]-(c)", any_direction},
        {"INSERT (a)-->(b)-->*(c)-[:S]-(d)", repetition},
        {"INSERT (a)-->+(b)", repetition},
        {"INSERT (a)-->{1,2}(b)", repetition},
        {"INSERT (a)-->{2,}(b)", repetition},
        {"INSERT (a)-->?(b)", "INSERT patterns cannot use ? optional (\u00a716.5)"},
        // The alternation is the outermost node, above the any-direction edge.
        {"INSERT (a)-[:R]-(b) | (c)", "INSERT patterns cannot use | union (\u00a716.5)"},
        {"INSERT ((a) WHERE a.x = 1)", "INSERT patterns cannot have WHERE filters (\u00a716.5)"},
        // A WHERE inside an element pattern gives the same tree, and the same refusal.
        {"INSERT (a WHERE a.x = 1)", "INSERT patterns cannot have WHERE filters (\u00a716.5)"},
        {"INSERT (a)-->((b)-->(c) WHERE b.x = 1)",
         "INSERT patterns cannot have WHERE filters (\u00a716.5)"},
        // Each pattern is checked as soon as it is read, before a later malformed one.
        {"INSERT (a)-(b), (", any_direction},
        {"INSERT (a), (b)-(c)", any_direction},
        // Prefixes and path variables are not part of an insert pattern's grammar.
        {"INSERT p = (a)", "expected path pattern, got Name(\"p\")"},
        {"INSERT TRAIL (a)", "expected path pattern, got Name(\"TRAIL\")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(statement_error(c.text), c.expected) << c.text;
}

// Trees that no insert text can produce still meet their own restriction.
TEST(ParserDml, InsertCheckOnBuiltTrees) {
    // A MATCH accepts the path variable, the prefix and the comma that INSERT does not read into
    // one tree, so a query supplies the nodes. The comma becomes a Join with "p = TRAIL (a)" on
    // the left and "(b)" on the right.
    auto q = parse_query("MATCH p = TRAIL (a), (b)");
    ASSERT_TRUE(q.ok()) << q.error();
    const auto& join = std::get<PathPattern::Join>(q->matches[0].pattern.v);
    // The whole pattern goes in first: the Join is refused before the named path below it is
    // considered. Each later call starts one layer further in, so each wrapper meets its own
    // message.
    auto joined = check_insert_syntax(q->matches[0].pattern);
    ASSERT_FALSE(joined.ok());
    EXPECT_EQ(
        joined.error(),
        "INSERT path patterns inside one statement use comma at the top level only (\u00a713.2)");
    // The left side binds p and also contains TRAIL; the variable is the outer node, so its
    // message wins.
    auto named = check_insert_syntax(*join.left);
    ASSERT_FALSE(named.ok());
    EXPECT_EQ(named.error(),
              "INSERT patterns cannot bind a path variable (`p = ...`) (\u00a716.5)");
    // Stepping inside the Named node removes the variable and leaves the prefix as the outermost
    // node.
    auto selected = check_insert_syntax(*std::get<PathPattern::Named>(join.left->v).pattern);
    ASSERT_FALSE(selected.ok());
    EXPECT_EQ(selected.error(),
              "INSERT patterns cannot carry a path pattern prefix "
              "(WALK/TRAIL/SIMPLE/ACYCLIC/ALL/ANY/SHORTEST) "
              "(\u00a716.5)");
    // The plain node (b) passes, which shows that the refusals above come from the wrappers and
    // not from how the tree was obtained.
    EXPECT_TRUE(check_insert_syntax(*join.right).ok());
}

// Positions in "unexpected token" messages count tokens from zero, not characters. In "(a) DELETE
// a" the tokens before DELETE are "(", "a" and ")", so it stands at 3, though its character offset
// is 4. ORDER BY counts as one token.
TEST(ParserDml, Messages) {
    // DELETE needs a preceding MATCH, whereas SET and REMOVE parse without one. Messages that
    // start with "SET:" or "REMOVE:" concern the target, its property name or its label; missing
    // punctuation gives the general "expected" form. After a variable, IS introduces a label, so
    // "SET n IS NULL" is refused for its label name and not read as a null test.
    const Case cases[] = {
        {"DELETE n", "Delete requires a preceding MATCH clause (\u00a713.5)"},
        {"DETACH DELETE n", "Detach requires a preceding MATCH clause (\u00a713.5)"},
        // Without its MATCH keyword a statement is a query.
        {"(a) DELETE a", "unexpected token Delete at position 3"},
        {"MATCH (n) DETACH n", "expected Delete, got Name(\"n\")"},
        {"MATCH (n) NODETACH SET n.x = 1", "expected Delete, got Set"},
        {"SET n", "SET: expected '=', '.<prop> = value', ':Label', or 'IS Label' after 'n'"},
        {"SET 1.x = 2",
         "SET: expected variable name, got Number(1) (Feature GD04 'simple expression support' is "
         "not enabled in "
         "this MVP)"},
        {"REMOVE (n).x",
         "REMOVE: expected variable name, got LParen (Feature GD04 'simple expression support' is "
         "not enabled in "
         "this MVP)"},
        {"SET n = {1: 2}", "expected property name, got Number(1)"},
        {"SET n = {a 2}", "expected Colon, got Number(2)"},
        {"SET n = {a: 1", "expected RBrace, got Eof"},
        {"SET n = a", "expected LBrace, got Name(\"a\")"},
        {"SET n.1 = 2", "SET: expected property name after '.', got Number(1)"},
        {"SET n.x 2", "expected Eq, got Number(2)"},
        {"SET n:1", "SET: expected label name, got Number(1)"},
        {"SET n IS NULL", "SET: expected label name, got Null"},
        {"SET n:A:B", "unexpected token Colon at position 4"},
        {"REMOVE n", "REMOVE: expected '.<prop>', ':Label', or 'IS Label' after 'n'"},
        {"REMOVE n = {}", "REMOVE: expected '.<prop>', ':Label', or 'IS Label' after 'n'"},
        {"REMOVE n.'x'", "REMOVE: expected property name after '.', got StringLit(\"x\")"},
        {"REMOVE n IS 5", "REMOVE: expected label name, got Number(5)"},
        // One operation per statement; the clause order of queries does not continue here.
        {"MATCH (n) SET n.x = 1 REMOVE n.y", "unexpected token Remove at position 10"},
        {"MATCH (n) DELETE n ORDER BY n", "unexpected token OrderBy at position 6"},
        {"MATCH (n) SET n.x = 1 LIMIT -1",
         "LIMIT requires a non-negative integer: expected number, got Minus"},
    };
    // Messages are compared in full, so a change of wording in the parser has to be matched in
    // this table.
    for (const auto& c : cases)
        EXPECT_EQ(statement_error(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace mirelo
