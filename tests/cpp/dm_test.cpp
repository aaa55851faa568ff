// The data-manipulation executor's statement undo (the store's journal) and the upkeep of a
// connection's cached triple index after a statement.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "env_guard.h"
#include "parser/grammar.h"
#include "runtime/dm.h"
#include "runtime/ltj/triple_index.h"
#include "store/lazy.h"
#include "store_file_fixture.h"
#include "store_test_support.h"

namespace mirelo {
namespace {

using store_test::labels;
using store_test::props;
using store_test::sorted;
using store_test::StoreFile;
using store_test::vi;
using store_test::vs;

constexpr const char* kGraph = R"({"nodes": [
  {"id": "a", "labels": ["P"], "props": {"n": 1}},
  {"id": "b", "labels": ["P"], "props": {"n": 2}},
  {"id": "c", "labels": ["Q"], "props": {"n": 3}},
  {"id": "d", "labels": ["Q"], "props": {"n": 4}}],
 "edges": [
  {"id": "ab", "labels": ["R"], "props": {"w": 1}, "endpoints": ["a", "b"], "directionality": "->"},
  {"id": "bc", "labels": ["U"], "endpoints": ["b", "c"], "directionality": "~~"},
  {"id": "cc", "labels": ["L"], "endpoints": ["c", "c"], "directionality": "->"}]})";

std::string props_text(const PropertyMap& m) {
    std::string out;
    for (const auto& [k, v] : sorted(m))
        out += k + "=" + v + ",";
    return out;
}

std::string ids_text(const std::vector<uint32_t>& ids) {
    return fmt::format("[{}]", fmt::join(ids, ","));
}

// Everything the store's reads show, and the sizes of the overlay's maps (so that an entry the
// undo should have taken out and left empty is noticed too).
std::string snapshot(const LazyGraphStore& s) {
    std::string out;
    for (NodeId n : s.node_ids()) {
        out += fmt::format("n{} {} {} out{} in{} un{}\n", n, s.node_labels(n).fmt(),
                           props_text(s.node_properties(n)), ids_text(s.out_edges(n)),
                           ids_text(s.in_edges(n)), ids_text(s.undirected_edges(n)));
    }
    std::vector<EdgeId> edges = s.directed_edge_ids();
    for (EdgeId e : s.undirected_edge_ids())
        edges.push_back(e);
    for (EdgeId e : edges) {
        out += fmt::format("e{} {}->{} {} {} {}\n", e, s.edge_source(e), s.edge_target(e),
                           s.edge_is_directed(e), s.edge_labels(e).fmt(),
                           props_text(s.edge_properties(e)));
    }
    auto ov = s.overlay.borrow();
    out += fmt::format("sizes {} {} {} {} {} {} {} {} {} {} {} log {}\n", ov->nodes.size(),
                       ov->edges.size(), ov->deleted_nodes.size(), ov->deleted_edges.size(),
                       ov->node_property_overrides.size(), ov->edge_property_overrides.size(),
                       ov->node_label_overrides.size(), ov->edge_label_overrides.size(),
                       ov->out_adjacency.size(), ov->in_adjacency.size(),
                       ov->undirected_adjacency.size(), ov->node_change_log.size());
    return out;
}

Result<DmCounts, std::string> run(LazyGraphStore& s, std::string_view text) {
    auto parsed = parse_statement(text);
    if (!parsed)
        return Err{parsed.error()};
    const auto* dm = parsed->get_if<Statement::Dm>();
    if (!dm)
        return Err{std::string("not a data-manipulation statement")};
    return execute_dm(s, dm->statement, nullptr, nullptr);
}

// Changes of an earlier statement: an overlay node with an edge to a stored node, and overrides
// on stored elements, so the failing statement meets both kinds of elements with prior state.
void earlier_changes(LazyGraphStore& s) {
    ASSERT_TRUE(run(s, "MATCH (a:P) WHERE a.n = 1 INSERT (a)-[:R {w: 5}]->(x:X {n: 10})").ok());
    ASSERT_TRUE(run(s, "MATCH (b:P) WHERE b.n = 2 SET b.m = 20, b:Seen").ok());
}

TEST(StatementUndo, TakesBackEveryKindOfChangeAndKeepsEarlierStatements) {
    StoreFile s(kGraph);
    earlier_changes(*s);
    const std::string before = snapshot(*s);
    const NodeId x = 4;  // the earlier statement's node
    const EdgeId xr = 3;

    s->begin_statement();
    const NodeId y = s->insert_node(labels({"Y"}), props({{"k", vi(1)}})).value();
    ASSERT_TRUE(s->insert_edge(y, y, false, labels({"Self"}), {}).ok());
    ASSERT_TRUE(s->insert_edge(x, 0, true, labels({"Back"}), {}).ok());
    ASSERT_TRUE(s->insert_edge(2, y, false, {}, {}).ok());
    s->set_node_property(0, "n", vi(100));                   // stored, no prior override
    s->set_node_property(1, "m", vi(21));                    // stored, prior override
    s->replace_node_properties(x, props({{"z", vs("z")}}));  // overlay node
    s->set_node_property(y, "k", vi(2));                     // created in this statement
    s->remove_node_property(2, "n");
    s->add_node_label(0, "New");
    s->remove_node_label(1, "Seen");
    s->add_edge_label(0, "Heavy");
    s->set_edge_property(xr, "w", vi(6));
    s->remove_edge_label(xr, "R");
    s->delete_edge(0);
    s->delete_edge(0);  // twice: the second changes nothing
    s->detach_delete_node(2);
    ASSERT_FALSE(s->delete_node(3));
    ASSERT_NE(snapshot(*s), before);
    s->undo_statement();

    EXPECT_EQ(snapshot(*s), before);
    // The ids the statement handed out are handed out again.
    EXPECT_EQ(s->insert_node(labels({"Z"}), {}).value(), y);
}

TEST(StatementUndo, FailingStatementOfTheExecutorTakesBackItsEarlierRows) {
    StoreFile s(kGraph);
    earlier_changes(*s);
    const std::string before = snapshot(*s);
    // The first row deletes an edge and creates a node; the second row's DELETE fails.
    auto failed = run(*s, "MATCH (n) DELETE n");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(snapshot(*s), before);
    auto also = run(*s, "MATCH (p:P) INSERT (p)-[:T]->(q:T), (p:Bad)");
    ASSERT_FALSE(also.ok());
    EXPECT_EQ(snapshot(*s), before);
    // A later statement runs normally over the kept changes.
    auto counts = run(*s, "MATCH (x:X) SET x.n = 11");
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts->nodes_modified, 1u);
}

class StatementUndoIndex : public testing::Test {
  protected:
    void SetUp() override {
        // n identifies the P nodes, so the open may have indexed it already.
        if (!s->index_lookup_eq("P", "n", vi(1))) {
            auto made =
                create_index(*s->secondary_indexes_mut(), *s, "pn", "P", "n", IndexKind::Hash);
            ASSERT_TRUE(made.ok()) << made.error();
        }
        s->set_node_property(0, "n", vi(5));  // an earlier statement's change
    }
    std::vector<NodeId> lookup(int64_t v) {
        auto ids = s->index_lookup_eq("P", "n", vi(v));
        EXPECT_TRUE(ids.has_value());
        std::vector<NodeId> out = ids.value_or(std::vector<NodeId>{});
        std::sort(out.begin(), out.end());
        return out;
    }
    EnvGuard overlay_index{"MIRELO_DISABLE_OVERLAY_INDEX", nullptr};
    StoreFile s{kGraph};
};

TEST_F(StatementUndoIndex, LookupsAfterAnUndoAnswerTheKeptState) {
    EXPECT_EQ(lookup(5), std::vector<NodeId>{0});
    // Undone before any lookup filed the statement's changes.
    s->begin_statement();
    s->set_node_property(0, "n", vi(9));
    s->undo_statement();
    EXPECT_EQ(lookup(9), std::vector<NodeId>{});
    EXPECT_EQ(lookup(5), std::vector<NodeId>{0});
    // Undone after a lookup inside the statement filed them.
    s->begin_statement();
    s->set_node_property(0, "n", vi(7));
    s->set_node_property(1, "n", vi(7));
    const NodeId made = s->insert_node(labels({"P"}), props({{"n", vi(7)}})).value();
    EXPECT_EQ(lookup(7), (std::vector<NodeId>{0, 1, made}));
    s->undo_statement();
    EXPECT_EQ(lookup(7), std::vector<NodeId>{});
    EXPECT_EQ(lookup(5), std::vector<NodeId>{0});
    EXPECT_EQ(lookup(2), std::vector<NodeId>{1});
}

TEST(TripleIndexCache, FollowsEveryStatementOutcome) {
    EnvGuard delta{"MIRELO_DISABLE_LTJ_DELTA", nullptr};
    StoreFile s(kGraph);
    BorrowCell<std::shared_ptr<const TripleIndex>> cell;
    *cell.borrow_mut() = std::make_shared<const TripleIndex>(TripleIndex::build(*s, false));
    const TripleIndex* first = cell.borrow()->get();

    ASSERT_TRUE(run(*s, "MATCH (a:P) WHERE a.n = 1 INSERT (a)-[:R]->(x:X)").ok());
    refresh_triple_index_cache(cell, *s, true);
    const TripleIndex* extended = cell.borrow()->get();
    ASSERT_NE(extended, nullptr);
    EXPECT_NE(extended, first);
    EXPECT_EQ((*cell.borrow())->delta().quads[0].size(), 1u);

    refresh_triple_index_cache(cell, *s, false);
    EXPECT_EQ(*cell.borrow(), nullptr);
    refresh_triple_index_cache(cell, *s, true);  // an empty cell stays empty
    EXPECT_EQ(*cell.borrow(), nullptr);

    EnvGuard off{"MIRELO_DISABLE_LTJ_DELTA", "1"};
    *cell.borrow_mut() = std::make_shared<const TripleIndex>(TripleIndex::build(*s, false));
    refresh_triple_index_cache(cell, *s, true);
    EXPECT_EQ(*cell.borrow(), nullptr);
}

}  // namespace
}  // namespace mirelo
