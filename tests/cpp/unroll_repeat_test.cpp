/*
 * Checks the rewrite that turns bounded repetitions of an anonymous edge into explicit chains of
 * edges. Query text is parsed, the pattern of its first match goes through unroll_repeat, and the
 * result is mostly compared as text. The rewrite has two steps that are also called alone here:
 * expand_bounded_edge_repeats replaces a repetition by a union of chains, then
 * distribute_concat_over_union lifts unions out of concatenations. An environment variable
 * switches the rewrite off, so the fixture clears it around each test.
 */
#include "optimizer/unroll_repeat.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "parser/grammar.h"

namespace mirelo {
namespace {

// A parse failure is recorded and a plain node returned, so the caller can go on without reading a
// missing value.
PathPattern pattern_of(std::string_view text) {
    auto q = parse_query(text);
    EXPECT_TRUE(q.ok()) << text << ": " << (q.ok() ? "" : q.error());
    return q.ok() ? q->matches.at(0).pattern : PathPattern(PathPattern::Node{});
}

std::string unrolled(std::string_view text) {
    return unroll_repeat(pattern_of(text)).fmt();
}

struct Case {
    const char* query;
    const char* expected;
};

class UnrollRepeat : public ::testing::Test {
  protected:
    // The variable belongs to the whole process: a value inherited from the shell, or left by a
    // test that sets it, would otherwise turn the rewrite off here.
    void SetUp() override { unsetenv("MIRELO_DISABLE_REPEAT_UNROLL"); }
    void TearDown() override { unsetenv("MIRELO_DISABLE_REPEAT_UNROLL"); }
};

TEST_F(UnrollRepeat, BoundedAnonymousEdgeRepetitionsBecomeChains) {
    // The range {1,3} becomes chains of one, two and three edges, with an anonymous node between
    // neighbouring edges. The unions nest to the left, so the shortest chain sits deepest, and
    // each alternative repeats the end nodes a and b.
    const Case cases[] = {
        {"MATCH (a)-[]->{2,2}(b) RETURN a", "(a: *) -[*]-> () -[*]-> (b: *)"},
        // A left-nested union of increasing lengths, lifted over the surrounding nodes.
        {"MATCH (a)-[:R]->{1,3}(b) RETURN a",
         "(((a: *) -[R {*}]-> (b: *) | (a: *) -[R {*}]-> () -[R {*}]-> (b: *)) | "
         "(a: *) -[R {*}]-> () -[R {*}]-> () -[R {*}]-> (b: *))"},
        // Zero laps, unbounded and optional quantifiers stay.
        {"MATCH (a)-[]->{0,2}(b) RETURN a", "(a: *) (-[*]->){0,2} (b: *)"},
        {"MATCH (a)-[]->{2,}(b) RETURN a", "(a: *) (-[*]->){2,} (b: *)"},
        {"MATCH (a)-[]->*(b) RETURN a", "(a: *) (-[*]->){0,} (b: *)"},
        {"MATCH (a)-[]->?(b) RETURN a", "(a: *) (-[*]->)? (b: *)"},
        // An edge with a variable is a group variable and stays a repetition.
        {"MATCH (a)-[e]->{1,2}(b) RETURN a", "(a: *) (-[e: *]->){1,2} (b: *)"},
        // A repeated sub-path is not a single edge.
        {"MATCH (a)((x)-[]->(y)){1,2}(b) RETURN a", "(a: *) ((x: *) -[*]-> (y: *)){1,2} (b: *)"},
        // Nothing below a path variable changes.
        {"MATCH p = (a)-[]->{1,2}(b) RETURN a", "p = (a: *) (-[*]->){1,2} (b: *)"},
        // Written unions are lifted out of concatenations too, left alternative first.
        {"MATCH ((a) | (b))-[]->((c) | (d)) RETURN 1",
         "(((a: *) -[*]-> (c: *) | (a: *) -[*]-> (d: *)) | ((b: *) -[*]-> (c: *) | (b: *) -[*]-> "
         "(d: *)))"},
        // ...but not through a join.
        {"MATCH (a), ((b) | (c)) RETURN 1", "(a: *), ((b: *) | (c: *))"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(unrolled(c.query), c.expected) << c.query;
}

TEST_F(UnrollRepeat, ExpansionIsLimitedToEightLengths) {
    // Follows left branches only, which is enough for a left-nested union: n unions in a row hold
    // n + 1 alternatives.
    auto alternatives = [](const PathPattern& p) {
        size_t n = 0;
        const PathPattern* cur = &p;
        while (const auto* u = cur->get_if<PathPattern::Union>()) {
            ++n;
            cur = u->left.get();
        }
        return n + 1;
    };
    EXPECT_EQ(alternatives(unroll_repeat(pattern_of("MATCH ()-[]->{1,8}() RETURN 1"))), 8u);
    // Nine lengths are one too many, and the repetition then stays whole rather than being
    // unrolled in part.
    PathPattern nine = unroll_repeat(pattern_of("MATCH ()-[]->{1,9}() RETURN 1"));
    EXPECT_EQ(nine.fmt(), "(*) (-[*]->){1,9} (*)");
}

// The limit on lengths does not help with {500,500}, which is a single length. It is still
// expanded: 500 edges of six characters each already exceed the 2000 checked below, while the
// repetition itself prints in a few dozen.
TEST_F(UnrollRepeat, GrowthIsBounded) {
    // A long fixed chain beyond the bound stays a repetition instead of being built edge by edge.
    EXPECT_GT(unrolled("MATCH ()-[]->{500,500}() RETURN 1").size(), 2000u);
    EXPECT_EQ(unrolled("MATCH ()-[]->{100000,100000}() RETURN 1"),
              "(*) (-[*]->){100000,100000} (*)");
    // Lifting twelve unrolled repetitions in a row would produce 8^12 alternatives: the unions
    // stay inside the concatenation instead.
    std::string text = "MATCH ()";
    for (int i = 0; i < 12; ++i)
        text += "-[]->{1,8}()";
    text += " RETURN 1";
    PathPattern expanded = expand_bounded_edge_repeats(pattern_of(text));
    // Equality with the expansion alone shows that the lifting step was skipped as a whole.
    EXPECT_EQ(unroll_repeat(pattern_of(text)), expanded);
    // Small products are lifted, and the estimate matches what is built.
    PathPattern small = expand_bounded_edge_repeats(
        pattern_of("MATCH ()-[]->{1,3}()-[]->{2,3}() WHERE true RETURN 1"));
    // Three lengths times two give six lifted alternatives, few enough to build.
    PathPattern lifted = distribute_concat_over_union(small);
    size_t nodes = 0;
    std::vector<const PathPattern*> stack{&lifted};
    // Counts each pattern node of the lifted tree with an explicit stack. The pointers lead into
    // lifted, which must stay alive and unchanged during the walk.
    while (!stack.empty()) {
        const PathPattern* cur = stack.back();
        stack.pop_back();
        ++nodes;
        std::visit(
            [&](const auto& x) {
                // Picks the children by the fields a node type has: two for those with left and
                // right, one for those with pattern, and none for leaves.
                if constexpr (requires { x.left; }) {
                    stack.push_back(x.left.get());
                    stack.push_back(x.right.get());
                } else if constexpr (requires { x.pattern; }) {
                    stack.push_back(x.pattern.get());
                }
            },
            cur->v);
    }
    // The size is computed from the pattern before lifting, so it must equal the count exactly for
    // a growth bound to rest on it.
    EXPECT_EQ(distributed_size(small), nodes);
}

TEST_F(UnrollRepeat, SwitchTurnsTheWholeRewriteOff) {
    // Being set is what counts: "0" disables the rewrite too. The written union of a and b then
    // also stays inside the concatenation.
    for (const char* value : {"", "0"}) {
        setenv("MIRELO_DISABLE_REPEAT_UNROLL", value, 1);
        EXPECT_EQ(unrolled("MATCH ((a) | (b))-[]->{1,2}(c) RETURN 1"),
                  "((a: *) | (b: *)) (-[*]->){1,2} (c: *)");
    }
}

TEST_F(UnrollRepeat, StatementsKeepTheirKindAndOrder) {
    auto q = parse_query("MATCH (a)-[]->{2,2}(b) OPTIONAL MATCH (b) WHERE b.x = 1 RETURN a");
    ASSERT_TRUE(q.ok());
    // The statements are moved out of the query, so q->matches is not read after this.
    std::vector<MatchStatement> out = optimize_match_statements(std::move(q->matches));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].kind, MatchKind::Simple);
    EXPECT_EQ(out[0].pattern.fmt(), "(a: *) -[*]-> () -[*]-> (b: *)");
    EXPECT_EQ(out[1].kind, MatchKind::Optional);
    EXPECT_EQ(out[1].pattern.fmt(), "(b: *)");
    ASSERT_NE(out[1].pattern.descriptor(), nullptr);
    // The condition b.x = 1 is held in the node's descriptor and does not show in the text above,
    // so it needs its own check.
    EXPECT_EQ(out[1].pattern.descriptor()->value_preds.size(), 1u);
}

TEST_F(UnrollRepeat, EdgeChainKeepsTheDescriptorOnEveryCopy) {
    Descriptor d;
    d.dtype.label = LabelType::label("R");
    // This predicate does not appear in the printed chain, so a copy that lost it would still
    // match the text; the parts are compared as patterns further down.
    d.value_preds.push_back({"w", BinOp::Gt, Value::Int{1}});
    PathPattern edge = PathPattern::EdgeRight{d};
    // A chain of one edge is the edge itself, with no concatenation around it.
    EXPECT_EQ(edge_chain(edge, 1), edge);
    EXPECT_EQ(edge_chain(edge, 3).fmt(), "-[R {*}]-> () -[R {*}]-> () -[R {*}]->");
    // Chains nest to the right: two edges give the edge followed by a concatenation of an
    // anonymous node and the second edge.
    PathPattern two = edge_chain(edge, 2);
    const auto* top = two.get_if<PathPattern::Concat>();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(*top->left, edge);
    const auto* rest = top->right->get_if<PathPattern::Concat>();
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(*rest->left, PathPattern(PathPattern::Node{}));
    EXPECT_EQ(*rest->right, edge);
}

}  // namespace
}  // namespace mirelo
