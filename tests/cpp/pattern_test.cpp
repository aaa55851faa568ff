#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pattern_fixture.h"
#include "runtime/engine.h"
#include "runtime/join.h"
#include "runtime/ltj/algorithm.h"
#include "runtime/path_select.h"
#include "runtime/pattern.h"
#include "runtime/scan.h"
#include "store_test_support.h"

namespace mirelo {
namespace {

using namespace pattern_test;
using store_test::labels;
using store_test::props;
using store_test::vi;
using store_test::vs;
using Texts = std::vector<std::string>;

// n0 :Person {name a, age 30}   n1 :Person:Admin {name b, age 40}   n2 (no label) {age 50}
// n3 :City {name c}             n4 :Person {age 20}
// e0 n0-[:KNOWS {w 1}]->n1   e1 n0-[:KNOWS {w 2}]->n1 (parallel)   e2 n1-[:LIVES_IN]->n3
// e3 n2~[:NEAR]~n3           e4 n3~[:NEAR]~n3 (undirected self-loop)
// e5 n0-[:KNOWS]->n0 (directed self-loop)   e6 n4-[]->n2 (no label)   e7 n2-[:KNOWS {w 0}]->n0
MemoryGraphStore fixture_graph() {
    return MemoryGraphStore::from_parts(
        {"p0", "p1", "anon", "city", "p4"},
        {labels({"Person"}), labels({"Person", "Admin"}), labels({}), labels({"City"}),
         labels({"Person"})},
        {props({{"name", vs("a")}, {"age", vi(30)}}), props({{"name", vs("b")}, {"age", vi(40)}}),
         props({{"age", vi(50)}}), props({{"name", vs("c")}}), props({{"age", vi(20)}})},
        {"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7"},
        {labels({"KNOWS"}), labels({"KNOWS"}), labels({"LIVES_IN"}), labels({"NEAR"}),
         labels({"NEAR"}), labels({"KNOWS"}), labels({}), labels({"KNOWS"})},
        {props({{"w", vi(1)}}), props({{"w", vi(2)}}), props({}), props({}), props({}), props({}),
         props({}), props({{"w", vi(0)}})},
        {0, 0, 1, 2, 3, 0, 4, 2}, {1, 1, 3, 3, 3, 0, 2, 0},
        {true, true, true, false, false, true, true, true});
}

class PatternTest : public ::testing::Test {
  protected:
    PatternTest() : file(fixture_graph(), "pattern_test"), ctx(file.store()) {}

    Texts run(const std::string& query, uint64_t limit = 0) {
        return rows_text(eval_pattern(ctx, compile_pattern(query), limit));
    }
    Texts run(const PathPattern& pattern, uint64_t limit = 0) {
        return rows_text(eval_pattern(ctx, pattern, limit));
    }

    GraphFile file;
    EngineContext ctx;
};

TEST_F(PatternTest, NodeScansTestEveryCandidateAndUnlabelledNodesSatisfyNoLabel) {
    struct Case {
        std::string query;
        Texts rows;
    };
    const std::vector<Case> cases = {
        {"MATCH (n:Person)", {"n0 | n=n0", "n1 | n=n1", "n4 | n=n4"}},
        {"MATCH (n:Person&Admin)", {"n1 | n=n1"}},
        // A disjunction gives no label list: every node is a candidate, and n2 (no labels) fails.
        {"MATCH (n:Person|City)", {"n0 | n=n0", "n1 | n=n1", "n3 | n=n3", "n4 | n=n4"}},
        {"MATCH (n:Missing)", {}},
        {"MATCH (n:!Missing)", {"n0 | n=n0", "n1 | n=n1", "n2 | n=n2", "n3 | n=n3", "n4 | n=n4"}},
        {"MATCH (n:!Person)", {"n2 | n=n2", "n3 | n=n3"}},
        {"MATCH (n)", {"n0 | n=n0", "n1 | n=n1", "n2 | n=n2", "n3 | n=n3", "n4 | n=n4"}},
        {"MATCH ()", {"n0 |", "n1 |", "n2 |", "n3 |", "n4 |"}},
        // Pushed-down predicates: an index may supply the candidates; each is still tested.
        {"MATCH (n:Person WHERE n.age = 40)", {"n1 | n=n1"}},
        {"MATCH (n:Person WHERE n.age = '40')", {}},
        {"MATCH (n WHERE n.name <> 'a')", {"n1 | n=n1", "n3 | n=n3"}},
        {"MATCH (n:Person WHERE n.age >= 30.0)", {"n0 | n=n0", "n1 | n=n1"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.query), c.rows) << c.query;
    EXPECT_EQ(run("MATCH (n:Person)", 2), (Texts{"n0 | n=n0", "n1 | n=n1"}));
}

TEST_F(PatternTest, EdgeScansGiveEachTraversalAndAnUndirectedSelfLoopOnce) {
    struct Case {
        std::string query;
        Texts rows;
    };
    const std::vector<Case> cases = {
        {"MATCH -[e:LIVES_IN]->", {"n1 e2 n3 | e=e2"}},
        {"MATCH <-[e:LIVES_IN]-", {"n3 e2 n1 | e=e2"}},
        {"MATCH ~[e]~", {"n2 u3 n3 | e=u3", "n3 u3 n2 | e=u3", "n3 u4 n3 | e=u4"}},
        // Directed rows rightward, then leftward, then the undirected ones; a directed self-loop
        // is traversed in both orientations.
        {"MATCH -[e:KNOWS WHERE e.w >= 1]-",
         {"n0 e0 n1 | e=e0", "n0 e1 n1 | e=e1", "n1 e0 n0 | e=e0", "n1 e1 n0 | e=e1"}},
        {"MATCH -[e:NEAR]-", {"n2 u3 n3 | e=u3", "n3 u3 n2 | e=u3", "n3 u4 n3 | e=u4"}},
        // The unlabelled edge e6 satisfies no label test.
        {"MATCH -[e:KNOWS|LIVES_IN]->",
         {"n0 e0 n1 | e=e0", "n0 e1 n1 | e=e1", "n1 e2 n3 | e=e2", "n0 e5 n0 | e=e5",
          "n2 e7 n0 | e=e7"}},
        {"MATCH -[e:!KNOWS]->", {"n1 e2 n3 | e=e2", "n4 e6 n2 | e=e6"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.query), c.rows) << c.query;
    // Edge scans take no limit: the caller cuts.
    EXPECT_EQ(run("MATCH -[e]->", 1).size(), 6u);
}

TEST_F(PatternTest, ExpansionFollowsLeftRowsThenAdjacencyOrder) {
    LtjDeclineScope step_by_step;  // the join, tried first otherwise, orders rows its own way
    EXPECT_EQ(run("MATCH (a:Person)-[e]->(b)"),
              (Texts{"n0 e0 n1 | a=n0 b=n1 e=e0", "n0 e1 n1 | a=n0 b=n1 e=e1",
                     "n0 e5 n0 | a=n0 b=n0 e=e5", "n1 e2 n3 | a=n1 b=n3 e=e2",
                     "n4 e6 n2 | a=n4 b=n2 e=e6"}));
    EXPECT_EQ(run("MATCH (a:City)<-[e]-(b)"), (Texts{"n3 e2 n1 | a=n3 b=n1 e=e2"}));
    // The undirected self-loop e4 is listed twice under n3 in the stored adjacency; one row.
    EXPECT_EQ(run("MATCH (a:City)~[e]~(b)"),
              (Texts{"n3 u3 n2 | a=n3 b=n2 e=u3", "n3 u4 n3 | a=n3 b=n3 e=u4"}));
    // Any direction: every outgoing expansion, then every incoming one, then the undirected.
    EXPECT_EQ(run("MATCH (a WHERE a.age >= 40)-[e]-(b)"),
              (Texts{"n1 e2 n3 | a=n1 b=n3 e=e2", "n2 e7 n0 | a=n2 b=n0 e=e7",
                     "n1 e0 n0 | a=n1 b=n0 e=e0", "n1 e1 n0 | a=n1 b=n0 e=e1",
                     "n2 e6 n4 | a=n2 b=n4 e=e6", "n2 u3 n3 | a=n2 b=n3 e=u3"}));
    // A limit the outgoing expansions fill.
    EXPECT_EQ(run("MATCH (a WHERE a.age >= 40)-[e]-(b)", 2),
              (Texts{"n1 e2 n3 | a=n1 b=n3 e=e2", "n2 e7 n0 | a=n2 b=n0 e=e7"}));
    // The unlabelled edge e6 satisfies no edge label during expansion either.
    EXPECT_EQ(run("MATCH (a:Person)-[e:KNOWS|LIVES_IN]->(b WHERE b.age >= 20)"),
              (Texts{"n0 e0 n1 | a=n0 b=n1 e=e0", "n0 e1 n1 | a=n0 b=n1 e=e1",
                     "n0 e5 n0 | a=n0 b=n0 e=e5"}));
    // The end node pattern tests the reached node; the unlabelled n2 is not a Person.
    EXPECT_EQ(run("MATCH (a)-[e]->(b:Person)"),
              (Texts{"n0 e0 n1 | a=n0 b=n1 e=e0", "n0 e1 n1 | a=n0 b=n1 e=e1",
                     "n0 e5 n0 | a=n0 b=n0 e=e5", "n2 e7 n0 | a=n2 b=n0 e=e7"}));
}

TEST_F(PatternTest, RepeatedVariablesOnlyAcceptTheBoundElement) {
    LtjDeclineScope step_by_step;  // the join, tried first otherwise, orders rows its own way
    EXPECT_EQ(run("MATCH (a)-[e]->(a)"), (Texts{"n0 e5 n0 | a=n0 e=e5"}));
    EXPECT_EQ(run("MATCH (a)-[e]->(b)-[e]->(c)"), (Texts{"n0 e5 n0 e5 n0 | a=n0 b=n0 c=n0 e=e5"}));
    EXPECT_EQ(
        run("MATCH (a)-[e]->(b)<-[e]-(c)"),
        (Texts{"n0 e0 n1 e0 n0 | a=n0 b=n1 c=n0 e=e0", "n0 e1 n1 e1 n0 | a=n0 b=n1 c=n0 e=e1",
               "n0 e5 n0 e5 n0 | a=n0 b=n0 c=n0 e=e5", "n1 e2 n3 e2 n1 | a=n1 b=n3 c=n1 e=e2",
               "n2 e7 n0 e7 n2 | a=n2 b=n0 c=n2 e=e7", "n4 e6 n2 e6 n4 | a=n4 b=n2 c=n4 e=e6"}));
}

TEST_F(PatternTest, FiltersDropRowsWhoseConditionIsNotTrue) {
    // e.w / 0 fails for every row with a weight and is null for the others: nothing survives.
    EXPECT_EQ(run("MATCH (a)-[e]->(b) WHERE e.w / 0 > 1"), Texts{});
    EXPECT_EQ(run("MATCH (a)-[e]->(b) WHERE e.w > a.age / 30"),
              (Texts{"n0 e1 n1 | a=n0 b=n1 e=e1"}));
    // A WHERE on the edge that reads the left node, evaluated on the extended rows.
    EXPECT_EQ(run("MATCH (a:Person)-[e WHERE e.w + a.age = 31]->(b)"),
              (Texts{"n0 e0 n1 | a=n0 b=n1 e=e0"}));
    EXPECT_EQ(run("MATCH (a)-[e]->(b) WHERE b.age IS NULL", 1),
              (Texts{"n1 e2 n3 | a=n1 b=n3 e=e2"}));
}

TEST_F(PatternTest, UnionBindsTheOtherBranchVariablesToNull) {
    LtjDeclineScope step_by_step;  // the join, tried first otherwise, orders rows its own way
    EXPECT_EQ(run("MATCH (a:City) | (b:Admin)"), (Texts{"n3 | a=n3 b=null", "n1 | a=null b=n1"}));
    EXPECT_EQ(run("MATCH (a:Person) | (b:Admin)", 2),
              (Texts{"n0 | a=n0 b=null", "n1 | a=n1 b=null"}));
    // A union on the right of a concatenation is joined on its start node.
    EXPECT_EQ(run("MATCH (a:Admin)-[e]->((b:City) | (b:Person))"),
              (Texts{"n1 e2 n3 | a=n1 b=n3 e=e2"}));
    // Built by hand: the optimizer would lift this union above the concatenation.
    const PathPattern joined =
        PathPattern::concat(compile_pattern("MATCH (x:Person)-[e:KNOWS]->(y)"),
                            compile_pattern("MATCH (a:Admin) | (b:Person)"));
    EXPECT_EQ(
        run(joined),
        (Texts{"n0 e0 n1 | a=n1 b=null e=e0 x=n0 y=n1", "n0 e0 n1 | a=null b=n1 e=e0 x=n0 y=n1",
               "n0 e1 n1 | a=n1 b=null e=e1 x=n0 y=n1", "n0 e1 n1 | a=null b=n1 e=e1 x=n0 y=n1",
               "n0 e5 n0 | a=null b=n0 e=e5 x=n0 y=n0"}));
    EXPECT_EQ(run(joined, 2).size(), 2u);
}

TEST_F(PatternTest, QuestionedNamedAndSelectedPatterns) {
    LtjDeclineScope step_by_step;  // the join, tried first otherwise, orders rows its own way
    PathPattern edge = compile_pattern("MATCH (a:Admin)-[e]->(b)");
    EXPECT_EQ(run(PathPattern::Questioned{edge}),
              (Texts{"n0 |", "n1 |", "n2 |", "n3 |", "n4 |", "n1 e2 n3 | a=n1 b=n3 e=e2"}));
    EXPECT_EQ(run(PathPattern::Questioned{edge}, 6).size(), 6u);
    EXPECT_EQ(run(PathPattern::Questioned{edge}, 5).size(), 5u);
    EXPECT_EQ(run("MATCH p = (a:Person)-[e:KNOWS]->(b:Admin)"),
              (Texts{"n0 e0 n1 | a=n0 b=n1 e=e0 p=<n0 e0 n1>",
                     "n0 e1 n1 | a=n0 b=n1 e=e1 p=<n0 e1 n1>"}));
    // TRAIL drops the walk around the directed self-loop twice.
    const Texts all = run("MATCH (a)-[e]->(b)-[f]->(c:Person&!Admin)");
    const Texts trail = run("MATCH TRAIL (a)-[e]->(b)-[f]->(c:Person&!Admin)");
    EXPECT_TRUE(std::find(all.begin(), all.end(), "n0 e5 n0 e5 n0 | a=n0 b=n0 c=n0 e=e5 f=e5") !=
                all.end());
    EXPECT_TRUE(std::find(trail.begin(), trail.end(),
                          "n0 e5 n0 e5 n0 | a=n0 b=n0 c=n0 e=e5 f=e5") == trail.end());
    EXPECT_EQ(trail.size() + 1, all.size());
    EXPECT_EQ(run("MATCH ANY 1 (a:Person)-[e:KNOWS]->(b)"),
              (Texts{"n0 e0 n1 | a=n0 b=n1 e=e0", "n0 e5 n0 | a=n0 b=n0 e=e5"}));
}

TEST_F(PatternTest, CommaJoinsShareVariablesOrMultiply) {
    EXPECT_EQ(run("MATCH (a:City), (b:Admin)"), (Texts{"n3 ; n1 | a=n3 b=n1"}));
    EXPECT_EQ(run("MATCH (a:Admin)-[e]->(b), (b)~[f]~(c)"),
              (Texts{"n1 e2 n3 ; n3 u3 n2 | a=n1 b=n3 c=n2 e=e2 f=u3",
                     "n1 e2 n3 ; n3 u4 n3 | a=n1 b=n3 c=n3 e=e2 f=u4"}));
    // Two shared variables: the first matches, the second must agree too.
    EXPECT_EQ(run("MATCH (a)-[e]->(b), (b)<-[e]-(a:Admin)"),
              (Texts{"n1 e2 n3 ; n3 e2 n1 | a=n1 b=n3 e=e2"}));
    EXPECT_EQ(run("MATCH (a:Person), (b:Person)", 4).size(), 4u);
}

TEST_F(PatternTest, ClauseJoinsKeyOnTheFirstSharedElement) {
    const BindingRows left = eval_pattern(ctx, compile_pattern("MATCH (a:Person)-[e]->(b)"), 0);
    const BindingRows right = eval_pattern(ctx, compile_pattern("MATCH (b)-[f:NEAR]-(c)"), 0);
    EXPECT_EQ(rows_text(join_rows(left, right, 0)),
              (Texts{"n1 e2 n3 ; n3 u3 n2 | a=n1 b=n3 c=n2 e=e2 f=u3",
                     "n1 e2 n3 ; n3 u4 n3 | a=n1 b=n3 c=n3 e=e2 f=u4",
                     "n4 e6 n2 ; n2 u3 n3 | a=n4 b=n2 c=n3 e=e6 f=u3"}));
    EXPECT_EQ(join_rows(left, right, 1).size(), 1u);
    EXPECT_EQ(join_rows(left, {}, 0).size(), 0u);
    const BindingRows cities = eval_pattern(ctx, compile_pattern("MATCH (c:City)"), 0);
    EXPECT_EQ(join_rows(left, cities, 0).size(), left.size());  // nothing shared: the product
}

TEST_F(PatternTest, StandaloneStepsMatchTheConcatenation) {
    const BindingRows people = eval_pattern(ctx, compile_pattern("MATCH (a:Person)"), 0);
    EXPECT_EQ(rows_text(expand_directed(ctx, people, nullptr, true, 0)),
              (Texts{"n0 e0 n1 | a=n0", "n0 e1 n1 | a=n0", "n0 e5 n0 | a=n0", "n1 e2 n3 | a=n1",
                     "n4 e6 n2 | a=n4"}));
    EXPECT_EQ(expand_directed(ctx, people, nullptr, false, 2).size(), 2u);
    const BindingRows city = eval_pattern(ctx, compile_pattern("MATCH (c:City)"), 0);
    EXPECT_EQ(rows_text(expand_undirected(ctx, city, nullptr, 0)),
              (Texts{"n3 u3 n2 | c=n3", "n3 u4 n3 | c=n3"}));
    Descriptor admin;
    admin.var = "a";
    admin.dtype.label = LabelType::label("Admin");
    EXPECT_EQ(rows_text(match_end_node(ctx, people, &admin, 0)), (Texts{"n1 | a=n1"}));
    const PathPattern node = compile_pattern("MATCH (a)");
    EXPECT_FALSE(expand_filtered(ctx, people, node, Expr::Const{Value(Value::Bool{true})}, 0));
    const BindingRows lives = eval_pattern(ctx, compile_pattern("MATCH (x)-[f:LIVES_IN]->(y)"), 0);
    EXPECT_EQ(rows_text(hash_join_rows(people, lives, 0)),
              (Texts{"n1 e2 n3 | a=n1 f=e2 x=n1 y=n3"}));
    // Rows whose last path is empty never join.
    BindingRows empty_path(1);
    empty_path[0].paths.emplace_back();
    EXPECT_TRUE(hash_join_rows(people, empty_path, 0).empty());
    EXPECT_TRUE(hash_join_rows(empty_path, people, 0).empty());
}

TEST_F(PatternTest, OverlayChangesReachExpansionAndScans) {
    LazyGraphStore& store = file.store();
    const NodeId n5 = store.insert_node(labels({"Person"}), props({})).value();
    const EdgeId loop = store.insert_edge(n5, n5, false, labels({"NEAR"}), props({})).value();
    const EdgeId e = store.insert_edge(3, n5, true, labels({}), props({})).value();
    store.delete_edge(2);
    EXPECT_EQ(run("MATCH (a:City)-[e]->(b)"),
              (Texts{fmt::format("n3 e{} n{} | a=n3 b=n{} e=e{}", e, n5, n5, e)}));
    EXPECT_EQ(run("MATCH (a:Admin)-[e]->(b)"), Texts{});
    EXPECT_EQ(run("MATCH (a:Person)~[e]~(b)"),
              (Texts{fmt::format("n{} u{} n{} | a=n{} b=n{} e=u{}", n5, loop, n5, n5, n5, loop)}));
    EXPECT_EQ(run("MATCH ~[e]~(b:Person)").size(), 1u);
}

// An element test answers from element reads first and from label membership sets after many
// tests; both must agree with the element's current labels, overlay label changes included.
TEST_F(PatternTest, ElementTestsAgreeBeforeAndAfterTheirMembershipSets) {
    LazyGraphStore& store = file.store();
    store.add_node_label(0, "City");
    store.remove_node_label(4, "Person");
    store.add_edge_label(6, "KNOWS");
    const NodeId n5 = store.insert_node(labels({"Admin"}), props({})).value();
    (void)n5;
    for (const char* label :
         {"Person|City", "!Person", "Missing", "Person&Admin", "!Missing", "KNOWS", "!NEAR"}) {
        const PathPattern p = compile_pattern(fmt::format("MATCH (n:{})", label));
        const ElementTest test(p.descriptor());
        const Descriptor* desc = p.descriptor();
        for (int round = 0; round < 600; ++round) {
            for (NodeId n : store.node_ids()) {
                const LabelType labels = store.node_labels(n);  // the names below view into it
                const std::vector<std::string_view> names = labels.conjunct_label_refs();
                ASSERT_EQ(test.node(store, n), labels_satisfy(names, desc->dtype.label))
                    << label << " n" << n;
            }
            for (EdgeId e : {0u, 2u, 3u, 4u, 6u}) {
                const LabelType labels = store.edge_labels(e);
                const std::vector<std::string_view> names = labels.conjunct_label_refs();
                ASSERT_EQ(test.edge(store, e), labels_satisfy(names, desc->dtype.label))
                    << label << " e" << e;
            }
        }
    }
    EXPECT_FALSE(labels_satisfy({}, LabelType::label("A")));
    EXPECT_TRUE(labels_satisfy({}, LabelType::make_neg(LabelType::label("A"))));
}

// An unbounded repetition outside any path search is a broken invariant (the analyser refuses
// it); a selected pattern's path search is restored on the way out, also after a fault.
TEST_F(PatternTest, UnboundedRepetitionWithoutSearchIsAFaultAndSearchesAreRestored) {
    PathPattern unbounded = PathPattern::Repeat{compile_pattern("MATCH (a)-[e]->(b)"), 1, {}};
    try {
        eval_pattern(ctx, unbounded, 0);
        ADD_FAILURE() << "no fault";
    } catch (const InternalFault& fault) {
        EXPECT_NE(std::string(fault.what()).find("check_unbounded_repetition"), std::string::npos)
            << fault.what();
    }
    EXPECT_FALSE(run("MATCH TRAIL (a)-[e]->{1,}(b)").empty());
    EXPECT_TRUE(std::holds_alternative<RepeatSearch::None>(ctx.repeat_search.v));
}

TEST_F(PatternTest, StreamingAndCountingAgreeWithTheRowLists) {
    for (const std::string q :
         {"MATCH (a)-[e]-(b)-[f]->(c)", "MATCH (a)-[e]->(b)-[f]-(c) WHERE a.age > 20",
          "MATCH (a:Person)-[]->()-[]->()", "MATCH (a)~[e]~(b)"}) {
        const PathPattern p = compile_pattern(q);
        for (uint64_t limit : {0, 1, 3}) {
            const BindingRows rows = eval_pattern(ctx, p, limit);
            EXPECT_EQ(count_pattern_rows(ctx, p, limit), rows.size()) << q;
            BindingRows streamed;
            for_each_pattern_row(ctx, p, limit, [&](BindingRow&& r) {
                streamed.push_back(std::move(r));
                return true;
            });
            EXPECT_EQ(rows_text(streamed), rows_text(rows)) << q << " limit " << limit;
        }
    }
}

// A directed edge scan ticks the budget once per candidate and ends with the rows it has once
// the budget stops it; with a raised stop flag that is on the 4097th tick.
TEST(PatternBudgetTest, DirectedScanStopsWithItsRowsWhenTheBudgetRunsOut) {
    const uint32_t n = 100, m = 5000;
    std::vector<std::string> node_ids, edge_ids;
    for (uint32_t i = 0; i < n; ++i)
        node_ids.push_back(fmt::format("n{}", i));
    std::vector<NodeId> src, dst;
    for (uint32_t e = 0; e < m; ++e) {
        edge_ids.push_back(fmt::format("e{}", e));
        src.push_back(e % n);
        dst.push_back((e * 7) % n);
    }
    GraphFile file(MemoryGraphStore::from_parts(
                       node_ids, std::vector<LabelType>(n), std::vector<PropertyMap>(n), edge_ids,
                       std::vector<LabelType>(m), std::vector<PropertyMap>(m), src, dst,
                       std::vector<bool>(m, true)),
                   "pattern_budget");
    EngineContext ctx(file.store());
    const PathPattern edges = compile_pattern("MATCH -[e]->");
    EXPECT_EQ(eval_pattern(ctx, edges, 0).size(), m);
    *ctx.budget.cancel.borrow_mut() = std::make_shared<std::atomic<uint8_t>>(1);
    ctx.budget.start(std::nullopt);
    EXPECT_EQ(eval_pattern(ctx, edges, 0).size(), Budget::kCheckInterval);
}

TEST(PatternTreeTest, EdgeAndNodeQueries) {
    EXPECT_FALSE(contains_edge(compile_pattern("MATCH (a), (b)")));
    EXPECT_TRUE(contains_edge(compile_pattern("MATCH (a), (b)-[]->(c)")));
    EXPECT_TRUE(contains_edge(compile_pattern("MATCH (a) | ~[]~")));
    EXPECT_NE(as_node_pattern(compile_pattern("MATCH (a:P WHERE a.x > a.y)")), nullptr);
    EXPECT_EQ(as_node_pattern(compile_pattern("MATCH (a)-[]->(b)")), nullptr);
}

}  // namespace
}  // namespace mirelo
