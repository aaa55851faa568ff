#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/graph.h"
#include "store/io.h"
#include "store/lazy.h"
#include "store_test_support.h"

namespace mirelo {
namespace {

using namespace store_test;

using Ids = std::vector<uint32_t>;

std::string temp_db(const std::string& name) { return store_test::temp_path("lazy_read", name); }

// Base graph:
//   n0 :Person {name a, age 30}     n1 :Person:Admin {name b, tags [1, 2], rec {x: 1}}
//   n2 (no label)                   n3 :City {name c}          n4 :Person {age 30.5}
//   e0 n0-[:KNOWS {since 2000}]->n1  e1 n1-[:LIVES_IN]->n3  e2 n2~[:NEAR]~n3
//   e3 n3~[:NEAR]~n3 (self-loop)     e4 n0-[:KNOWS]->n0     e5 n4~[:KNOWS]~n0
MemoryGraphStore fixture_graph() {
    Value::Record rec;
    rec.fields.emplace("x", vi(1));
    return MemoryGraphStore::from_parts(
        {"p0", "p1", "anon", "city", "p4"},
        {labels({"Person"}), labels({"Person", "Admin"}), labels({}), labels({"City"}), labels({"Person"})},
        {props({{"name", vs("a")}, {"age", vi(30)}}),
         props({{"name", vs("b")}, {"tags", Value(Value::List{{vi(1), vi(2)}})}, {"rec", Value(rec)}}), props({}),
         props({{"name", vs("c")}}), props({{"age", vf(30.5)}})},
        {"k01", "l13", "n23", "n33", "k00", "k40"},
        {labels({"KNOWS"}), labels({"LIVES_IN"}), labels({"NEAR"}), labels({"NEAR"}), labels({"KNOWS"}),
         labels({"KNOWS"})},
        {props({{"since", vi(2000)}}), props({}), props({}), props({}), props({}), props({})},
        {0, 1, 2, 3, 0, 4}, {1, 3, 3, 3, 0, 0}, {true, true, false, false, true, false});
}

class LazyReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("MIRELO_DISABLE_AUTO_INDEXES", "", 1);
        graph = fixture_graph();
        path = temp_db("read.db");
        ASSERT_TRUE(write_graph_file(graph, path).ok());
        auto opened = LazyGraphStore::open(path);
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        store = std::move(opened).value();
    }
    void TearDown() override { ::unsetenv("MIRELO_DISABLE_AUTO_INDEXES"); }

    // Adds an overlay node as the mutation operations would; returns its id.
    NodeId add_node(LabelType l, PropertyMap p) {
        auto ov = store->overlay.borrow_mut();
        ov->nodes.push_back(OverlayNode{std::move(l), std::move(p)});
        return ov->node_id_base + NodeId(ov->nodes.size() - 1);
    }
    EdgeId add_edge(NodeId s, NodeId t, bool directed, LabelType l) {
        return store->overlay.borrow_mut()->add_edge(s, t, directed, std::move(l), {});
    }

    // The single-value reads and the visitors answer what the map- and list-building reads
    // answer, for every element (deleted ones included) and for names stored, overlay-only
    // and unknown.
    void expect_row_reads_agree() const {
        const std::vector<std::string_view> keys{"name", "age", "tags", "rec", "since", "k", "never", "Person"};
        const std::vector<std::string_view> label_names{"Person", "Admin", "City", "Robot", "KNOWS", "NEAR",
                                                        "LIVES_IN", "name", "Nobody"};
        auto text = [](const std::optional<Value>& v) { return v ? v->debug_text() : std::string("absent"); };
        const auto ov = store->overlay.borrow();
        const uint32_t nodes = ov->node_id_base + uint32_t(ov->nodes.size());
        const uint32_t edges = ov->edge_id_base + uint32_t(ov->edges.size());
        std::vector<std::string_view> names;
        for (NodeId n = 0; n < nodes; ++n) {
            const PropertyMap props = store->node_properties(n);
            for (std::string_view key : keys) {
                auto it = props.find(key);
                EXPECT_EQ(text(store->node_property(n, key)),
                          text(it == props.end() ? std::nullopt : std::optional<Value>(it->second)))
                    << n << " " << key;
            }
            const LabelType labels = store->node_labels(n);
            store->node_label_names(n, names);
            EXPECT_EQ(names, labels.conjunct_label_refs()) << n;
            for (std::string_view l : label_names) {
                const auto listed = labels.conjunct_label_refs();
                EXPECT_EQ(store->node_has_label(n, l), std::find(listed.begin(), listed.end(), l) != listed.end())
                    << n << " " << l;
            }
            Ids out, in, und;
            EXPECT_TRUE(store->for_each_out_edge(n, [&](EdgeId e) { out.push_back(e); }));
            store->for_each_in_edge(n, [&](EdgeId e) { in.push_back(e); });
            store->for_each_undirected_edge(n, [&](EdgeId e) { und.push_back(e); });
            EXPECT_EQ(out, store->out_edges(n));
            EXPECT_EQ(in, store->in_edges(n));
            EXPECT_EQ(und, store->undirected_edges(n));
        }
        for (EdgeId e = 0; e < edges; ++e) {
            const PropertyMap props = store->edge_properties(e);
            for (std::string_view key : keys) {
                auto it = props.find(key);
                EXPECT_EQ(text(store->edge_property(e, key)),
                          text(it == props.end() ? std::nullopt : std::optional<Value>(it->second)))
                    << e << " " << key;
            }
            const LabelType labels = store->edge_labels(e);
            store->edge_label_names(e, names);
            EXPECT_EQ(names, labels.conjunct_label_refs()) << e;
            for (std::string_view l : label_names) {
                const auto listed = labels.conjunct_label_refs();
                EXPECT_EQ(store->edge_has_label(e, l), std::find(listed.begin(), listed.end(), l) != listed.end())
                    << e << " " << l;
            }
        }
        using Scan = LazyGraphStore::LabelScan;
        for (std::string_view l : label_names) {
            Ids seen;
            const Scan scan = store->for_each_node_with_label(l, [&](NodeId n) { seen.push_back(n); });
            const auto listed = store->node_ids_with_label(l);
            EXPECT_EQ(scan == Scan::NoList, !listed) << l;
            EXPECT_EQ(seen, listed.value_or(Ids{})) << l;
            // The scan stops at the first false.
            if (seen.size() > 1) {
                size_t calls = 0;
                EXPECT_EQ(store->for_each_node_with_label(l, [&](NodeId) { return ++calls < 1; }), Scan::Stopped);
                EXPECT_EQ(calls, 1u);
            }
        }
    }

    MemoryGraphStore graph;
    std::string path;
    std::unique_ptr<LazyGraphStore> store;
};

TEST_F(LazyReadTest, StoredReadsMatchTheWrittenGraph) {
    ASSERT_EQ(store->node_count, graph.node_count());
    ASSERT_EQ(store->edge_count, graph.edge_count());
    for (NodeId n = 0; n < store->node_count; ++n) {
        EXPECT_EQ(store->node_labels(n), graph.node_labels[n]) << n;
        EXPECT_EQ(sorted(store->node_properties(n)), sorted(graph.node_props[n])) << n;
        EXPECT_EQ(store->node_external_id(n), graph.node_ids[n]);
        EXPECT_EQ(store->out_edges(n), Ids(graph.out_edges[n].begin(), graph.out_edges[n].end())) << n;
        EXPECT_EQ(store->in_edges(n), Ids(graph.in_edges[n].begin(), graph.in_edges[n].end())) << n;
        EXPECT_EQ(store->undirected_edges(n),
                  Ids(graph.undirected_edges[n].begin(), graph.undirected_edges[n].end()))
            << n;
    }
    for (EdgeId e = 0; e < store->edge_count; ++e) {
        EXPECT_EQ(store->edge_labels(e), graph.edge_labels[e]);
        EXPECT_EQ(sorted(store->edge_properties(e)), sorted(graph.edge_props[e]));
        EXPECT_EQ(store->edge_source(e), graph.edge_src[e]);
        EXPECT_EQ(store->edge_target(e), graph.edge_dst[e]);
        EXPECT_EQ(store->edge_is_directed(e), graph.edge_directed[e]);
        EXPECT_EQ(store->edge_external_id(e), graph.edge_ids[e]);
    }
    EXPECT_EQ(store->node_ids(), (Ids{0, 1, 2, 3, 4}));
    EXPECT_EQ(store->directed_edge_ids(), (Ids{0, 1, 4}));
    EXPECT_EQ(store->undirected_edge_ids(), (Ids{2, 3, 5}));
    // The stored self-loop is listed twice under its node.
    EXPECT_EQ(store->undirected_edges(3), (Ids{2, 3, 3}));
    EXPECT_EQ(store->node_labels(1), LabelType::make_and(LabelType::label("Person"), LabelType::label("Admin")));
    EXPECT_TRUE(store->node_labels(2).is<LabelType::Star>());

    EXPECT_EQ(store->node_ids_with_label("Person"), (Ids{0, 1, 4}));
    EXPECT_EQ(store->node_ids_with_label("Nobody"), std::nullopt);
    EXPECT_EQ(store->directed_edge_ids_with_label("KNOWS"), (Ids{0, 4}));
    EXPECT_EQ(store->undirected_edge_ids_with_label("KNOWS"), Ids{5});
    // A base label whose edges all have the other direction is a present empty list.
    EXPECT_EQ(store->directed_edge_ids_with_label("NEAR"), Ids{});
    EXPECT_EQ(store->undirected_edge_ids_with_label("LIVES_IN"), Ids{});

    EXPECT_TRUE(store->edge_binding(0).is<ElementBinding::Edge>());
    ASSERT_TRUE(store->edge_binding(2).is<ElementBinding::UndirectedEdge>());
    EXPECT_EQ(store->edge_binding(2).get_if<ElementBinding::UndirectedEdge>()->id, 2u);

    // An external-id string outside the table is damage.
    EXPECT_THROW(store->external_id_string(1000000), CorruptData);

    expect_row_reads_agree();
    EXPECT_EQ(store->string_id("Person"), store->string_id("Person"));
    EXPECT_EQ(store->string_id("no such text"), std::nullopt);
    ASSERT_TRUE(store->string_id("KNOWS"));
    EXPECT_EQ(store->strings.get(*store->string_id("KNOWS")), "KNOWS");
    size_t calls = 0;
    EXPECT_FALSE(store->for_each_undirected_edge(3, [&](EdgeId) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2u);
}

TEST_F(LazyReadTest, OverridesAndOverlayElementsChangeTheAnswers) {
    const NodeId a = add_node(labels({"Person", "Robot"}), props({{"name", vs("z")}}));
    const NodeId b = add_node(labels({"City"}), props({}));
    const EdgeId ea = add_edge(a, 0, true, labels({"KNOWS"}));
    const EdgeId eb = add_edge(b, b, false, labels({"NEAR"}));
    {
        auto ov = store->overlay.borrow_mut();
        // n0: age changed, name removed; n1: every property replaced by one.
        PropertyOverride o0;
        o0.changes.emplace("age", vi(31));
        o0.changes.emplace("name", std::nullopt);
        o0.changes.emplace("never", std::nullopt);
        ov->node_property_overrides.emplace(0, o0);
        PropertyOverride o1;
        o1.replaced = true;
        o1.changes.emplace("k", vs("v"));
        ov->node_property_overrides.emplace(1, o1);
        // n1 loses Person; n3 gains Person; n4 gains Person again (already carries it).
        LabelOverride l1;
        l1.remove("Person");
        ov->node_label_overrides.emplace(1, l1);
        LabelOverride l3;
        l3.add("Person");
        ov->node_label_overrides.emplace(3, l3);
        LabelOverride l4;
        l4.add("Person");
        ov->node_label_overrides.emplace(4, l4);
        // n2 gets a label and is deleted; so is overlay node b; base edge e0 too.
        LabelOverride l2;
        l2.add("Person");
        ov->node_label_overrides.emplace(2, l2);
        ov->deleted_nodes.insert(2);
        ov->deleted_nodes.insert(b);
        ov->deleted_edges.insert(0);
        // e1 gains KNOWS, e2 loses NEAR.
        LabelOverride le1;
        le1.add("KNOWS");
        ov->edge_label_overrides.emplace(1, le1);
        LabelOverride le2;
        le2.remove("NEAR");
        ov->edge_label_overrides.emplace(2, le2);
    }

    EXPECT_EQ(sorted(store->node_properties(0)), sorted(props({{"age", vi(31)}})));
    EXPECT_EQ(sorted(store->node_properties(1)), sorted(props({{"k", vs("v")}})));
    EXPECT_EQ(sorted(store->node_properties(a)), sorted(props({{"name", vs("z")}})));
    EXPECT_EQ(store->node_labels(1), labels({"Admin"}));
    EXPECT_EQ(store->node_labels(3), labels({"City", "Person"}));
    EXPECT_EQ(store->node_labels(4), labels({"Person"}));
    EXPECT_EQ(store->node_labels(a), labels({"Person", "Robot"}));
    // A deleted node still answers its last state and its stored external id.
    EXPECT_EQ(store->node_labels(2), labels({"Person"}));
    EXPECT_EQ(store->node_external_id(2), "anon");
    EXPECT_EQ(store->node_external_id(a), "auto-n-5");
    EXPECT_EQ(store->edge_external_id(ea), "auto-e-6");
    EXPECT_EQ(store->edge_external_id(0), "k01");

    EXPECT_EQ(store->node_ids(), (Ids{0, 1, 3, 4, a}));
    EXPECT_EQ(store->directed_edge_ids(), (Ids{1, 4, ea}));
    EXPECT_EQ(store->undirected_edge_ids(), (Ids{2, 3, 5, eb}));

    auto person = store->node_ids_with_label("Person");
    ASSERT_TRUE(person);
    // Base order first (n1 dropped), then override additions (n3), then overlay nodes.
    EXPECT_EQ(*person, (Ids{0, 4, 3, a}));
    EXPECT_EQ(store->node_ids_with_label("Robot"), Ids{a});
    EXPECT_EQ(store->node_ids_with_label("Nobody"), std::nullopt);
    // A deleted overlay node is left out.
    EXPECT_EQ(store->node_ids_with_label("City"), Ids{3});
    EXPECT_EQ(store->directed_edge_ids_with_label("KNOWS"), (Ids{4, 1, ea}));
    EXPECT_EQ(store->undirected_edge_ids_with_label("NEAR"), (Ids{3, eb}));
    EXPECT_EQ(store->undirected_edge_ids_with_label("LIVES_IN"), Ids{});

    // Deleted edges leave adjacency; overlay edges follow the base ones; a deleted node keeps
    // its live edges; an overlay self-loop is listed once.
    EXPECT_EQ(store->out_edges(0), Ids{4});
    EXPECT_EQ(store->in_edges(0), (Ids{4, ea}));
    EXPECT_EQ(store->out_edges(a), Ids{ea});
    EXPECT_EQ(store->undirected_edges(b), Ids{eb});
    EXPECT_EQ(store->undirected_edges(2), Ids{2});
    EXPECT_EQ(store->edge_source(ea), a);
    EXPECT_FALSE(store->edge_is_directed(eb));

    EXPECT_EQ(retain_ids_with_label(store->node_ids(), *store, "Person"), (Ids{0, 3, 4, a}));

    // Reads nest inside a held shared borrow of the overlay.
    auto held = store->overlay.borrow();
    EXPECT_EQ(store->node_ids().size(), 5u);
    expect_row_reads_agree();
}

TEST_F(LazyReadTest, ALabelOnlyAnOverlayNodeCarriesIsListed) {
    EXPECT_EQ(store->node_ids_with_label("Robot"), std::nullopt);
    const NodeId a = add_node(labels({"Robot"}), {});
    EXPECT_EQ(store->node_ids_with_label("Robot"), Ids{a});
    store->overlay.borrow_mut()->deleted_nodes.insert(0);
    store->overlay.borrow_mut()->deleted_nodes.insert(1);
    store->overlay.borrow_mut()->deleted_nodes.insert(4);
    // Every base node of the label deleted: a present empty list.
    EXPECT_EQ(store->node_ids_with_label("Person"), Ids{});
    expect_row_reads_agree();
}

TEST(LazyRead, ARepeatedStoredLabelListsItsElementOnce) {
    const std::string path = temp_db("repeated.db");
    auto graph = MemoryGraphStore::from_json_str(
        R"({"nodes": [{"id": "a", "labels": ["A", "A"], "props": {"k": 1}}, {"id": "b", "labels": ["A"], "props": {"k": 2}}],
            "edges": [{"id": "e", "labels": ["R", "R"], "endpoints": ["a", "b"], "directionality": "->", "props": {}}]})");
    ASSERT_TRUE(graph.ok());
    for (bool scanned : {false, true}) {
        SCOPED_TRACE(scanned ? "label lists from a page scan" : "label lists from the file");
        ASSERT_TRUE(write_graph_file(*graph, path).ok());
        if (scanned) {
            Pager pager = Pager::open(path, 16).value();
            pager.header().node_label_index_root = pager.header().edge_label_index_root = 0;
            pager.header().node_locators_root = 0;
            ASSERT_TRUE(pager.write_header().ok());
        }
        auto store = LazyGraphStore::open(path).value();
        EXPECT_EQ(store->node_ids_with_label("A"), (Ids{0, 1}));
        EXPECT_EQ(store->directed_edge_ids_with_label("R"), Ids{0});
        // A declared index files each node once.
        auto declared = create_index(*store->secondary_indexes_mut(), *store, "by_k", "A", "k", IndexKind::BTree);
        ASSERT_TRUE(declared.ok()) << declared.error();
        EXPECT_EQ(declared->entries, 2u);
        EXPECT_EQ(store->index_lookup_eq("A", "k", vi(1)), Ids{0});
        EXPECT_EQ(store->index_ordered_node_ids("A", "k", true), (Ids{0, 1}));
        store.reset();
        ::unlink(path.c_str());
    }
}

TEST(RemoveLabelName, DropsEveryOccurrence) {
    std::vector<std::string> names{"A", "B", "A", "C"};
    remove_label_name(names, "A");
    EXPECT_EQ(names, (std::vector<std::string>{"B", "C"}));
    remove_label_name(names, "Z");
    EXPECT_EQ(names, (std::vector<std::string>{"B", "C"}));
}

TEST(BuildCsrLists, StableCountingSort) {
    const std::vector<U32Pair> pairs{{2, 7}, {0, 3}, {2, 1}, {0, 9}};
    CsrAdjacency csr = build_csr_lists(4, pairs);
    EXPECT_EQ(csr.offsets, (Ids{0, 2, 2, 4, 4}));
    EXPECT_EQ(csr.entries, (Ids{3, 9, 7, 1}));
    EXPECT_TRUE(csr.edges_of(4).empty());
    EXPECT_EQ(build_csr_lists(0, {}).offsets, Ids{0});
}

}  // namespace
}  // namespace mirelo
