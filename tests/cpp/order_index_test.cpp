// The index-ordered ORDER BY walk, driven by a pinned run that answers from the interpreter's
// rows: key order, the early stop, ties under several keys, the merge of a label union, and the
// declines. The pinned join itself is the leapfrog join's to test.
#include "runtime/order_index.h"

#include <gtest/gtest.h>

#include <map>

#include "executor_fixture.h"
#include "runtime/order.h"
#include "runtime/pattern.h"
#include "runtime/store_access.h"

namespace mirelo {
namespace {

using store_test::StoreFile;

// Persons p0..p7 with ages (ties at 25 and 30), each knowing one or two others except p5; A and B
// nodes for label unions (ab carries both); q1 lacks its age.
constexpr const char* kGraph = R"({"nodes": [
    {"id": "p0", "labels": ["Person"], "props": {"name": "Ann", "age": 30}},
    {"id": "p1", "labels": ["Person"], "props": {"name": "Bob", "age": 25}},
    {"id": "p2", "labels": ["Person"], "props": {"name": "Cid", "age": 30}},
    {"id": "p3", "labels": ["Person"], "props": {"name": "Dee", "age": 41}},
    {"id": "p4", "labels": ["Person"], "props": {"name": "Eve", "age": 25}},
    {"id": "p5", "labels": ["Person"], "props": {"name": "Fay", "age": 19}},
    {"id": "p6", "labels": ["Person"], "props": {"name": "Gus", "age": 33}},
    {"id": "p7", "labels": ["Person"], "props": {"name": "Hal", "age": 25}},
    {"id": "a1", "labels": ["A"], "props": {"age": 5}},
    {"id": "a2", "labels": ["A"], "props": {"age": 7}},
    {"id": "b1", "labels": ["B"], "props": {"age": 5}},
    {"id": "ab", "labels": ["A", "B"], "props": {"age": 6}},
    {"id": "q0", "labels": ["Q"], "props": {"age": 1}},
    {"id": "q1", "labels": ["Q"], "props": {}}
  ], "edges": [
    {"id": "k0", "labels": ["KNOWS"], "endpoints": ["p0", "p1"], "directionality": "->"},
    {"id": "k1", "labels": ["KNOWS"], "endpoints": ["p0", "p2"], "directionality": "->"},
    {"id": "k2", "labels": ["KNOWS"], "endpoints": ["p1", "p3"], "directionality": "->"},
    {"id": "k3", "labels": ["KNOWS"], "endpoints": ["p2", "p0"], "directionality": "->"},
    {"id": "k4", "labels": ["KNOWS"], "endpoints": ["p3", "p4"], "directionality": "->"},
    {"id": "k5", "labels": ["KNOWS"], "endpoints": ["p4", "p5"], "directionality": "->"},
    {"id": "k6", "labels": ["KNOWS"], "endpoints": ["p4", "p6"], "directionality": "->"},
    {"id": "k7", "labels": ["KNOWS"], "endpoints": ["p6", "p7"], "directionality": "->"},
    {"id": "k8", "labels": ["KNOWS"], "endpoints": ["p7", "p0"], "directionality": "->"},
    {"id": "r0", "labels": ["R"], "endpoints": ["a1", "p0"], "directionality": "->"},
    {"id": "r1", "labels": ["R"], "endpoints": ["a2", "p1"], "directionality": "->"},
    {"id": "r2", "labels": ["R"], "endpoints": ["b1", "p2"], "directionality": "->"},
    {"id": "r3", "labels": ["R"], "endpoints": ["ab", "p3"], "directionality": "->"},
    {"id": "r4", "labels": ["R"], "endpoints": ["q0", "p3"], "directionality": "->"},
    {"id": "r5", "labels": ["R"], "endpoints": ["q1", "p4"], "directionality": "->"}
  ]})";

class OrderIndex : public ::testing::Test {
  protected:
    OrderIndex() : s_(kGraph) {
        for (const char* label : {"Person", "A", "B", "Q"}) {
            if (s_->index_ordered_node_ids(label, "age", true))
                continue;  // made automatically
            auto made = create_index(*s_->secondary_indexes_mut(), *s_, std::string("age_") + label,
                                     label, "age", IndexKind::BTree);
            EXPECT_TRUE(made) << made.error();
        }
    }

    struct Walk {
        std::optional<BindingRows> rows;
        std::vector<NodeId> pinned;  // the nodes the walk ran the pattern for, in order
    };

    // The walk with a pinned run that picks the interpreter's rows of the node.
    Walk walk(const std::string& text, uint64_t limit) {
        auto compiled = compile_query(s_->active_graph_type(), text);
        EXPECT_TRUE(compiled) << text;
        const Query& q = compiled->query;
        EngineContext ctx(*s_);
        const BindingRows all = eval_pattern(ctx, q.joined_pattern(), 0);
        const std::string var =
            std::get<SortKey::Expr>(q.order_by->front().key.v).expr.get_if<Expr::AttrLookup>()->var;
        Walk w;
        w.rows = index_ordered_rows(ctx, q, limit, [&](NodeId n) -> std::optional<BindingRows> {
            w.pinned.push_back(n);
            BindingRows rows;
            for (const BindingRow& r : all)
                if (r.env.element(var)->to_value() == Value(Value::Node{n}))
                    rows.push_back(r);
            return rows;
        });
        return w;
    }

    // The rows the general path gives: every match row sorted by all keys, cut to the limit.
    std::string sorted(const std::string& text, uint64_t limit) {
        auto compiled = compile_query(s_->active_graph_type(), text);
        const Query& q = compiled->query;
        EngineContext ctx(*s_);
        BindingRows rows =
            sort_bindings(ctx, eval_pattern(ctx, q.joined_pattern(), 0), *q.order_by, limit);
        if (limit && rows.size() > limit)
            rows.resize(limit);
        return executor_test::result_text(QueryResult::bindings(std::move(rows)));
    }

    std::string text_of(const BindingRows& rows) {
        return executor_test::result_text(QueryResult::bindings(rows));
    }
    NodeId id(const char* external) {
        for (NodeId n : s_->node_ids())
            if (s_->node_external_id(n) == external)
                return n;
        throw std::runtime_error("no such node");
    }

    StoreFile s_;
};

// Keys that order every row, so the walk must give exactly the sort's rows.
TEST_F(OrderIndex, GivesTheSortsRowsUnderEveryLimit) {
    for (const char* text : {
             "MATCH (n:Person)-[:KNOWS]->(m) RETURN n ORDER BY n.age, m.name",
             "MATCH (n:Person)-[:KNOWS]->(m) RETURN n ORDER BY n.age DESC, m.name DESC",
             "MATCH (n:Person)-[:KNOWS]->(m) RETURN n ORDER BY n.age DESC, m.age, m.name",
             "MATCH (n:A|B)-[:R]->(m) RETURN n ORDER BY n.age, m.name",
             "MATCH (n:A|B)-[:R]->(m) RETURN n ORDER BY n.age DESC, m.name",
         }) {
        for (uint64_t limit = 0; limit <= 12; ++limit) {
            Walk w = walk(text, limit);
            ASSERT_TRUE(w.rows) << text;
            EXPECT_EQ(text_of(*w.rows), sorted(text, limit)) << text << " LIMIT " << limit;
        }
    }
}

TEST_F(OrderIndex, OneKeyStopsAtTheLimitWithoutSorting) {
    const char* text = "MATCH (n:Person)-[:KNOWS]->(m) RETURN n ORDER BY n.age";
    // Ages ascending: Fay 19 (no edge), then the 25s in index order, Bob first with one row.
    Walk w = walk(text, 2);
    ASSERT_TRUE(w.rows);
    ASSERT_EQ(w.rows->size(), 2u);
    EXPECT_EQ(w.pinned.front(), id("p5"));
    EXPECT_LE(w.pinned.size(), 4u);
    std::vector<std::string> ages;
    for (const BindingRow& r : *w.rows)
        ages.push_back(
            node_property(*s_, r.env.element("n")->get_if<ElementBinding::Node>()->id, "age")
                .to_string());
    EXPECT_EQ(ages, (std::vector<std::string>{"25", "25"}));
    // Without a limit every node is pinned once.
    EXPECT_EQ(walk(text, 0).pinned.size(), 8u);
}

TEST_F(OrderIndex, SeveralKeysJoinTheTiesOfTheLastKeyTaken) {
    // The second row's key is 25; every 25 is joined, then 30 ends the walk.
    Walk w = walk("MATCH (n:Person)-[:KNOWS]->(m) RETURN n ORDER BY n.age, m.name", 2);
    ASSERT_TRUE(w.rows);
    EXPECT_EQ(w.pinned.size(), 4u);  // Fay, the three 25s, and nothing past them
}

TEST_F(OrderIndex, LabelUnionMergesByKeyAndVisitsEachNodeOnce) {
    Walk w = walk("MATCH (n:A|B)-[:R]->(m) RETURN n ORDER BY n.age", 0);
    ASSERT_TRUE(w.rows);
    // a1 and b1 tie at 5: the A walk first; ab (both labels) once.
    EXPECT_EQ(w.pinned, (std::vector<NodeId>{id("a1"), id("b1"), id("ab"), id("a2")}));
}

TEST_F(OrderIndex, DeclinesAndTracesItsReasons) {
    ::setenv("MIRELO_DEBUG_INDEXES", "", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(walk("MATCH (n:A|Person)-[:R|KNOWS]->(m) RETURN n ORDER BY n.name", 0).rows);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "btree-ltj-real: or-merge over labels [\"A\", \"Person\"] on attr name\n"
              "btree-ltj-real:   A no btree on (label, attr) — fallback\n");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(walk("MATCH (n:A|Q)-[:R]->(m) RETURN n ORDER BY n.age", 0).rows);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "btree-ltj-real: or-merge over labels [\"A\", \"Q\"] on attr age\n"
              "btree-ltj-real:   A ids=3 label_total=3\n"
              "btree-ltj-real:   Q ids=1 label_total=2\n");
    ::unsetenv("MIRELO_DEBUG_INDEXES");
    // One node lacks the key, so the index does not cover its label; no ordered index on height;
    // a label test that is neither a conjunction nor a disjunction.
    for (const char* text : {
             "MATCH (n:Q)-[:R]->(m) RETURN n ORDER BY n.age",
             "MATCH (n:Person)-[:KNOWS]->(m) RETURN n ORDER BY n.height",
             "MATCH (n:!Q)-[:R]->(m) RETURN n ORDER BY n.age",
         })
        EXPECT_FALSE(walk(text, 0).rows) << text;
}

// Through the executor and the leapfrog join: the same rows as the forced sort.
TEST_F(OrderIndex, QueriesThroughTheJoinAgreeWithTheSort) {
    for (const char* text : {
             "MATCH (n:Person)-[:KNOWS]->(m) RETURN n.name, m.name ORDER BY n.age, m.name",
             "MATCH (n:Person)-[:KNOWS]->(m) RETURN n.name, m.name ORDER BY n.age DESC, m.name",
             "MATCH (n:Person)-[:KNOWS]->(m:Person) WHERE m.age > 20 RETURN n.name, m.name "
             "ORDER BY n.age, m.name",
             "MATCH (n:A|B)-[:R]->(m) RETURN n.age, m.name ORDER BY n.age, m.name",
             "MATCH (n:Person)-[:KNOWS]->(m) RETURN n.age ORDER BY n.age",
         }) {
        for (const char* limit : {"", " LIMIT 1", " LIMIT 3", " LIMIT 20"}) {
            const std::string q = std::string(text) + limit;
            const std::string walked = executor_test::run_query_text(*s_, q);
            ::setenv("MIRELO_ORDERBY_FORCE", "topk", 1);
            const std::string sorted_rows = executor_test::run_query_text(*s_, q);
            ::unsetenv("MIRELO_ORDERBY_FORCE");
            EXPECT_EQ(walked, sorted_rows) << q;
        }
    }
    // The pinned join answers the plain pattern (so the walk, not the fallback, served it).
    auto compiled =
        compile_query(s_->active_graph_type(), "MATCH (n:Person)-[:KNOWS]->(m) RETURN n");
    EngineContext ctx(*s_);
    auto pinned = run_pattern_ltj_at_node(ctx, compiled->query.joined_pattern(), "n", id("p0"));
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->size(), 2u);
    // The path was taken: the label union traces its merge.
    ::setenv("MIRELO_DEBUG_INDEXES", "", 1);
    ::testing::internal::CaptureStderr();
    executor_test::run_query_text(*s_,
                                  "MATCH (n:A|B)-[:R]->(m) RETURN n.age ORDER BY n.age LIMIT 2");
    const std::string trace = ::testing::internal::GetCapturedStderr();
    ::unsetenv("MIRELO_DEBUG_INDEXES");
    EXPECT_NE(trace.find("btree-ltj-real: or-merge over labels [\"A\", \"B\"] on attr age\n"),
              std::string::npos)
        << trace;
}

TEST(OrderIndexCursors, PickTheFirstKeyPresentBeforeAbsentTiesToTheEarlier) {
    auto cursor = [](std::optional<int64_t> key, bool live = true) {
        IndexCursor c{"L", {1}, std::nullopt, live ? 0u : 1u};
        if (key)
            c.key = Value(Value::Int{*key});
        return c;
    };
    struct Case {
        std::vector<IndexCursor> cursors;
        bool ascending;
        std::optional<size_t> best;
    };
    const std::vector<Case> cases = {
        {{}, true, std::nullopt},
        {{cursor(1, false), cursor(2, false)}, true, std::nullopt},
        {{cursor(3), cursor(2), cursor(2)}, true, 1},
        {{cursor(3), cursor(2), cursor(4)}, false, 2},
        {{cursor(std::nullopt), cursor(9)}, true, 1},
        {{cursor(9), cursor(std::nullopt)}, false, 0},
        {{cursor(1, false), cursor(std::nullopt), cursor(std::nullopt)}, true, 1},
        {{cursor(5), cursor(5)}, false, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(pick_best_cursor(cases[i].cursors, cases[i].ascending), cases[i].best) << i;
}

}  // namespace
}  // namespace mirelo
