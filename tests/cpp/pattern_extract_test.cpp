// Extraction of the join form: atoms, variable numbering, pins, edge label filters, segments and
// the refused shapes, shown as short texts.
#include "runtime/ltj/pattern_extract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "pattern_fixture.h"
#include "triple_index_fixture.h"

namespace mirelo {
namespace {

// Fixture that turns each extraction into one line of text, so a test compares a whole pattern
// with a single string. The constructor builds the index over a small graph of three nodes; text()
// compiles a query, hands it to extract_ltj_pattern with that index and renders the result, using
// term() for each position of an atom. The graph's label counts matter: the expected choice
// between A and B depends on them.
class PatternExtract : public ::testing::Test {
  protected:
    // Label ids by first occurrence: R 0, A 1, B 2. A carries three quads, B one.
    PatternExtract()
        : file(3, {{0, 1, true, {"R"}},
                   {0, 1, true, {"A"}},
                   {1, 2, true, {"A"}},
                   {2, 0, true, {"A"}},
                   {1, 1, true, {"B"}}}),
          index(TripleIndex::build(*file, false)) {}

    // A variable is an index into p.names. A constant has no type of its own here, so the caller
    // passes label = true for the middle position of an atom and false for its two ends.
    std::string term(const LtjPattern& p, const LtjTerm& t, bool label) const {
        if (t.is_var())
            return p.names[t.var];
        // kNoLabelId has to be tested before the subscript, since it stands for a label the graph
        // lacks and has no entry in label_names().
        if (label)
            return t.value == kNoLabelId ? "none" : index.label_names()[t.value];
        return fmt::format("#{}", t.value);
    }

    // "atoms | names | pins | edges | segments".
    std::string text(const std::string& query) const {
        // compile_pattern throws when a query does not compile, so a "refused" text can only come
        // from the extractor.
        auto r = extract_ltj_pattern(pattern_test::compile_pattern(query), index);
        if (!r)
            return r.error().message.empty() ? "refused" : "refused: " + r.error().message;
        const LtjPattern& p = *r;
        std::string out;
        for (const LtjAtom& a : p.atoms)
            out += fmt::format("({} {} {})", term(p, a.source, false), term(p, a.label, true),
                               term(p, a.target, false));
        // Names print in variable number order. The number in a generated name is a separate
        // count: in "a _ltj_0 _ltj_1 b _ltj_2", _ltj_1 is variable 2 and b is variable 3.
        out += " |";
        for (const std::string& n : p.names)
            out += " " + n;
        // One node can carry several pins: (a:Person {age: 30}) gives a label pin, a record pin
        // and a property pin, in that order.
        out += " |";
        for (const LtjPin& pin : p.pins) {
            const std::string v = p.names[pin.filter.var()];
            if (const auto* l = std::get_if<LtjNodeFilter::Label>(&pin.filter.v))
                out += fmt::format(" {}:{}", v, l->label);
            else if (const auto* e = std::get_if<LtjNodeFilter::LabelExpr>(&pin.filter.v))
                out += fmt::format(" {}:{}", v, e->label.fmt());
            else if (const auto* q = std::get_if<LtjNodeFilter::Property>(&pin.filter.v))
                out += fmt::format(" {}.{} {} {}", v, q->name, binop_name(q->op),
                                   q->value.debug_text());
            else if (const auto* rec = std::get_if<LtjNodeFilter::Record>(&pin.filter.v))
                out += fmt::format(" {}{}", v, rec->record.dtype.props.fmt());
        }
        // The direction's integer value indexes dirs, so the table must keep the order of the
        // enum. The arrow shows the direction as written, while source and target are already
        // turned round: (a)<-[e:R]-(b) prints "e<-b>a".
        out += " |";
        static const char* const dirs[] = {"->", "<-", "~", "-"};
        for (const LtjEdge& e : p.edges) {
            out += fmt::format(" {}{}{}>{}", e.name.value_or(""), dirs[int(e.direction)],
                               p.names[e.source], p.names[e.target]);
            // An edge whose atom already tests its label in full, such as [:R], has neither kind
            // of filter and prints nothing here.
            if (const auto* all = std::get_if<LtjEdgeLabelFilter::All>(&e.label_filter.v))
                out += " all " + all->label.fmt();
            else if (const auto* x = std::get_if<LtjEdgeLabelFilter::Expr>(&e.label_filter.v))
                out += fmt::format(" expr {} on {}", x->label.fmt(), p.names[x->var]);
        }
        // Start and end delimit a half-open range of edges. In "(a)-[:R]->(b), (b)" the first
        // operand covers edge 0 as 0-1, and the lone node has the empty range 1-1 plus its name. A
        // pattern without a comma join lists no segments.
        out += " |";
        for (const LtjSegment& s : p.segments)
            out += fmt::format(" {}-{}{}", s.start, s.end,
                               s.lone_node ? " node " + p.names[*s.lone_node] : "");
        return out;
    }

    // Must stay declared before index: members are initialised in declaration order, and index is
    // built from *file.
    ltj_test::GraphFile file;
    TripleIndex index;
};

TEST_F(PatternExtract, ChainsGiveOneAtomPerEdge) {
    struct Case {
        const char* query;
        const char* form;
    };
    // A single label becomes the atom's constant, while a missing label or a disjunction needs a
    // label variable with an expression filter. For Nope&A the constant is A although Nope is not
    // in the graph; the "all" filter keeps the whole conjunction, so Nope is still tested.
    const Case cases[] = {
        {"MATCH (a)-[:R]->(b)", "(a R b) | a b | | ->a>b |"},
        {"MATCH (a)<-[e:R]-(b)", "(b R a) | a b | | e<-b>a |"},
        {"MATCH (a)-[e]->(b)", "(a _ltj_0 b) | a b _ltj_0 | | e->a>b expr * on _ltj_0 |"},
        {"MATCH (a)-[]->(b)", "(a _ltj_0 b) | a b _ltj_0 | | ->a>b expr * on _ltj_0 |"},
        // The rarer of two conjunct labels is the constant (B has one quad, A three).
        {"MATCH (a)-[:A&B]->(b)", "(a B b) | a b | | ->a>b all (A & B) |"},
        {"MATCH (a)-[:A|B]->(b)", "(a _ltj_0 b) | a b _ltj_0 | | ->a>b expr (A | B) on _ltj_0 |"},
        {"MATCH (a)-[:Nope]->(b)", "(a none b) | a b | | ->a>b |"},
        {"MATCH (a)-[:Nope&A]->(b)", "(a A b) | a b | | ->a>b all (Nope & A) |"},
        // The node after an edge is numbered before the edge's label variable.
        {"MATCH (a)-[]->-[]->(b)",
         "(a _ltj_1 _ltj_0)(_ltj_0 _ltj_2 b) | a _ltj_0 _ltj_1 b _ltj_2 | | ->a>_ltj_0 expr * on "
         "_ltj_1 ->_ltj_0>b expr * on _ltj_2 |"},
        {"MATCH (a)~[:R]~(b)-[:R]-(c)", "(a R b)(b R c) | a b c | | ~a>b -b>c |"},
        {"MATCH (a:Person {age: 30})-[:R]->(a)",
         "(a R a) | a | a:Person a{age:int | float,*} a.age Eq Int(30) | ->a>a |"},
        {"MATCH (a:A|B)-[:R]->(b:!A)", "(a R b) | a b | a:(A | B) b:!(A) | ->a>b |"},
        // Comma joins: one segment per operand; a lone node operand gives its node's path.
        {"MATCH (a), (a)-[:R]->(b)", "(a R b) | a b | | ->a>b | 0-0 node a 0-1"},
        {"MATCH (a)-[:R]->(b), (b)-[:A]->(c)", "(a R b)(b A c) | a b c | | ->a>b ->b>c | 0-1 1-2"},
        {"MATCH (a)-[:R]->(b), (b)", "(a R b) | a b | | ->a>b | 0-1 1-1 node b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(c.query), c.form) << c.query;
}

// The exact text "refused" also checks that the error message is empty, unlike the variable limit
// below, which must explain itself.
TEST_F(PatternExtract, RefusesWhatTheJoinCannotTest) {
    const char* const refused[] = {
        "MATCH (a)",                            // no edge
        "MATCH (a)-[e:R WHERE e.w = 5]->(b)",   // edge value predicate
        "MATCH (a)-[:R]->(b) WHERE a.x < b.y",  // a condition over two variables
        "MATCH (a)-[:R]->(b) | (a)-[:A]->(b)",  // union
        "MATCH (a)-[:R]->{1,3}(b)",             // repetition
        "MATCH p = (a)-[:R]->(b)",              // path variable
        "MATCH ANY SHORTEST (a)-[:R]->(b)",     // selector
        "MATCH (a)-[e:R]->(b)-[e:R]->(c)",      // one edge name twice
    };
    for (const char* q : refused)
        EXPECT_EQ(text(q), "refused") << q;
    // A filter anywhere refuses the whole tree; the interpreter applies it.
    const PathPattern inner = pattern_test::compile_pattern("MATCH (a)-[:R]->(b) WHERE a.x < b.y");
    // The right operand is a plain edge that could be extracted alone, so the refusal comes from
    // the filter inside the left one.
    const PathPattern joined =
        PathPattern::join(inner, pattern_test::compile_pattern("MATCH (b)-[:R]->(c)"));
    EXPECT_FALSE(extract_ltj_pattern(joined, index));
}

// A chain of k edges has k + 1 named nodes, and its constant label R adds no variable. So 255
// edges use n0 to n255, exactly 256 variables, and one more edge goes over the limit.
TEST_F(PatternExtract, RefusesMoreThan256VariablesWithAMessage) {
    const auto chain = [](int edges) {
        std::string q = "MATCH (n0)";
        for (int i = 1; i <= edges; ++i)
            q += fmt::format("-[:R]->(n{})", i);
        return q;
    };
    // 256 named nodes fit exactly.
    EXPECT_NE(text(chain(255)).substr(0, 7), "refused");
    EXPECT_EQ(text(chain(256)),
              "refused: the pattern needs more than 256 join variables (named and unnamed nodes "
              "and edge label variables together); the leapfrog join takes at most 256");
}

// The any-direction edge sits in the second comma operand, so the predicate has to look through
// the join and not just at its first part.
TEST_F(PatternExtract, AnyDirectionPredicate) {
    EXPECT_TRUE(pattern_has_any_direction_edge(
        pattern_test::compile_pattern("MATCH (a)-[:R]->(b), (b)-[]-(c)")));
    // Rightward, leftward and undirected edges each have a fixed direction, so a chain mixing all
    // three still does not count.
    EXPECT_FALSE(pattern_has_any_direction_edge(
        pattern_test::compile_pattern("MATCH (a)-[:R]->(b)<-[]-(c)~[]~(d)")));
    {
        // The inner block destroys this override before the next one for the same variable is
        // created, so the two never overlap.
        ltj_test::ScopedEnv off("MIRELO_DISABLE_ANYDIR_LTJ", "");
        EXPECT_TRUE(anydir_ltj_disabled());
    }
    // The answer must change within one process, so anydir_ltj_disabled() cannot keep the result
    // of its first call.
    ltj_test::ScopedEnv absent("MIRELO_DISABLE_ANYDIR_LTJ", std::nullopt);
    EXPECT_FALSE(anydir_ltj_disabled());
}

}  // namespace
}  // namespace mirelo
