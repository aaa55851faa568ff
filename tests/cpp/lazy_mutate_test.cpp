// Mutations through the store, index lookups over base plus overlay, and the overlay summaries.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "model/graph.h"
#include "store/io.h"
#include "store/lazy.h"
#include "store_test_support.h"

namespace mirelo {
namespace {

using namespace store_test;

namespace fs = std::filesystem;
using Ids = std::vector<uint32_t>;

// A database file written from a JSON graph and opened as a store; removed afterwards.
// The JSON importer wants labels on every node; "_" stands for none in these fixtures.
void unlabel_placeholders(MemoryGraphStore& graph) {
    // Compares the whole label type, so a node with "_" beside another label would keep both. This
    // has to run before the graph is written, or the placeholder would reach the file as a real
    // label.
    for (size_t i = 0; i < graph.node_labels.size(); ++i)
        if (graph.node_labels[i] == LabelType::label("_"))
            graph.node_labels.mutable_at(i) = LabelType::Star{};
}

class StoreFile {
  public:
    // Failures are thrown because the ASSERT macros return from the enclosing function and cannot
    // be used in a constructor.
    explicit StoreFile(const std::string& json) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The path is fixed for a given test, so two StoreFile objects must not be alive at once
        // within one test: the second would remove the first one's file.
        path_ =
            (fs::path(::testing::TempDir()) / fmt::format("mirelo_mutate_{}_{}_{}.db", ::getpid(),
                                                          info->test_suite_name(), info->name()))
                .string();
        cleanup();
        auto graph = MemoryGraphStore::from_json_str(json);
        if (!graph)
            throw std::runtime_error(graph.error().to_string());
        unlabel_placeholders(*graph);
        auto written = write_graph_file(*graph, path_);
        if (!written)
            throw std::runtime_error(written.error().message);
        auto opened = LazyGraphStore::open(path_);
        if (!opened)
            throw std::runtime_error(opened.error().message);
        store_ = std::move(opened).value();
    }
    // Closes the store before removing the files it was opened from.
    ~StoreFile() {
        store_.reset();
        cleanup();
    }
    LazyGraphStore& operator*() { return *store_; }
    // Const, yet it hands out a mutable store. The const helpers of IndexLookup rely on this to
    // run lookups.
    LazyGraphStore* operator->() const { return store_.get(); }

  private:
    void cleanup() {
        std::error_code ec;
        // The empty suffix is the database itself; the other two are names beside it. Files that
        // do not exist are skipped without an error, since the error code is ignored.
        for (const char* suffix : {"", ".tmp", ".ltj"})
            fs::remove(path_ + suffix, ec);
    }
    std::string path_;
    std::unique_ptr<LazyGraphStore> store_;
};

// Nodes 0 Person{name a, age 30}, 1 Person:Admin{name b, age 30}, 2 unlabelled; edges
// 0: 0->1 KNOWS{since 2020}, 1: 1~2 LINK.
const char* kSmall = R"({
  "nodes": [
    {"id": "a", "labels": ["Person"], "props": {"name": "a", "age": 30}},
    {"id": "b", "labels": ["Person", "Admin"], "props": {"name": "b", "age": 30}},
    {"id": "c", "labels": ["_"]}
  ],
  "edges": [
    {"id": "x", "labels": ["KNOWS"], "endpoints": ["a", "b"], "directionality": "->", "props": {"since": 2020}},
    {"id": "y", "labels": ["LINK"], "endpoints": ["b", "c"], "directionality": "~~"}
  ]})";

// Items are sorted by their text so the result does not depend on the map's order. An empty map
// gives an empty string, not "{}", which is why node 2 prints as plain "n2".
std::string props_text(const PropertyMap& p) {
    std::vector<std::string> items;
    for (const auto& [k, v] : p)
        items.push_back(fmt::format("{}: {}", k, v.to_string()));
    std::sort(items.begin(), items.end());
    return items.empty() ? "" : fmt::format("{{{}}}", fmt::join(items, ", "));
}

std::string labels_text(const LabelType& l) {
    std::string out;
    for (const auto& name : l.conjunct_labels())
        out += ":" + name;
    return out;
}

// Every live element as the reads see it: nodes, then directed edges, then undirected edges.
std::string view(const LazyGraphStore& s) {
    // Directed edges are listed before undirected ones whatever their ids, so an inserted directed
    // edge e2 prints ahead of the stored undirected e1.
    std::vector<std::string> parts;
    for (NodeId n : s.node_ids())
        parts.push_back(fmt::format("n{}{}{}", n, labels_text(s.node_labels(n)),
                                    props_text(s.node_properties(n))));
    for (EdgeId e : s.directed_edge_ids())
        parts.push_back(fmt::format("e{}({}->{}){}{}", e, s.edge_source(e), s.edge_target(e),
                                    labels_text(s.edge_labels(e)),
                                    props_text(s.edge_properties(e))));
    for (EdgeId e : s.undirected_edge_ids())
        parts.push_back(fmt::format("e{}({}~{}){}{}", e, s.edge_source(e), s.edge_target(e),
                                    labels_text(s.edge_labels(e)),
                                    props_text(s.edge_properties(e))));
    return fmt::format("{}", fmt::join(parts, " "));
}

// The untouched fixture as view prints it; cases whose calls must have no effect compare against
// this same text.
constexpr const char* kSmallView =
    "n0:Person{age: 30, name: \"a\"} n1:Person:Admin{age: 30, name: \"b\"} n2 "
    "e0(0->1):KNOWS{since: 2020} e1(1~2):LINK";

// One row of the table: apply changes a freshly opened store and expected is the text view must
// then give. apply may also hold checks of its own.
struct MutationCase {
    const char* name;
    std::function<void(LazyGraphStore&)> apply;
    const char* expected;
};

TEST(Mutations, SequencesReadBackThroughBaseAndOverlay) {
    const std::vector<MutationCase> cases = {
        {"nothing", [](LazyGraphStore&) {}, kSmallView},
        {"insert node and edge after the base ids",
         [](LazyGraphStore& s) {
             // Stored nodes are 0 to 2 and stored edges 0 and 1, so the first inserted node is 3
             // and the new edges are 2 and 3. Edge 3 joins a stored node to an inserted one.
             NodeId n = s.insert_node(labels({"X"}), props({{"k", vi(1)}})).value();
             (void)s.insert_edge(n, 0, true, labels({"R"}), {}).value();
             (void)s.insert_edge(2, n, false, labels({}), {}).value();
         },
         "n0:Person{age: 30, name: \"a\"} n1:Person:Admin{age: 30, name: \"b\"} n2 n3:X{k: 1} "
         "e0(0->1):KNOWS{since: 2020} e2(3->0):R e1(1~2):LINK e3(2~3)"},
        {"set then remove a stored property reads as absent",
         [](LazyGraphStore& s) {
             // The removal has to hide the stored 30 as well as the new 5. Merely dropping the
             // override would let 30 show through again.
             s.set_node_property(0, "age", vi(5));
             s.remove_node_property(0, "age");
         },
         "n0:Person{name: \"a\"} n1:Person:Admin{age: 30, name: \"b\"} n2 e0(0->1):KNOWS{since: "
         "2020} "
         "e1(1~2):LINK"},
        {"remove then set reads the set value; a null set stays present",
         [](LazyGraphStore& s) {
             // The later set has to cancel the earlier removal, so age reads as 31.
             s.remove_node_property(0, "age");
             s.set_node_property(0, "age", vi(31));
             // A null is a value like others here: name stays in the map and prints as NULL,
             // whereas a removed name would not print.
             s.set_node_property(1, "name", Value());
         },
         "n0:Person{age: 31, name: \"a\"} n1:Person:Admin{age: 30, name: NULL} n2 "
         "e0(0->1):KNOWS{since: 2020} "
         "e1(1~2):LINK"},
        {"replace, then remove a name only the stored map had",
         [](LazyGraphStore& s) {
             s.set_node_property(0, "old", vi(1));
             // Replacing hides the stored name and age along with the earlier "old". Removing
             // "name" then finds nothing to take, and "w" joins the replacement, which leaves {w:
             // 2, z: 1}.
             s.replace_node_properties(0, props({{"z", vi(1)}}));
             s.remove_node_property(0, "name");
             s.set_node_property(0, "w", vi(2));
             s.remove_node_property(1, "never_there");
         },
         "n0:Person{w: 2, z: 1} n1:Person:Admin{age: 30, name: \"b\"} n2 e0(0->1):KNOWS{since: "
         "2020} "
         "e1(1~2):LINK"},
        {"stored labels: remove then add keeps the stored order, a carried label once, a new one "
         "last",
         [](LazyGraphStore& s) {
             // Person goes back to its stored place before Admin instead of to the end, because
             // the removal is undone and no new label is added.
             s.remove_node_label(1, "Person");
             s.add_node_label(1, "Person");
             s.add_node_label(0, "Person");
             s.add_node_label(2, "New");
             s.add_node_label(0, "Z");
             // Node 0 has Person from the file and Z from the overlay at this point; taking the
             // stored one away leaves just ":Z".
             s.remove_node_label(0, "Person");
         },
         "n0:Z{age: 30, name: \"a\"} n1:Person:Admin{age: 30, name: \"b\"} n2:New "
         "e0(0->1):KNOWS{since: 2020} "
         "e1(1~2):LINK"},
        {"overlay node labels are edited in place",
         [](LazyGraphStore& s) {
             // These nodes get ids 3, 4 and 5 and have no stored state beneath them. Adding A, B
             // and A again to the first gives ":A:B", so a repeated label is neither doubled nor
             // moved.
             NodeId a = s.insert_node(labels({}), {}).value();
             s.add_node_label(a, "A");
             s.add_node_label(a, "B");
             s.add_node_label(a, "A");
             NodeId b = s.insert_node(labels({"C"}), props({{"p", vi(1)}})).value();
             // Removing the one label leaves the node unlabelled but alive; with p gone and q set
             // it prints as "n4{q: 2}".
             s.remove_node_label(b, "C");
             s.set_node_property(b, "q", vi(2));
             s.remove_node_property(b, "p");
             s.remove_node_property(b, "absent");
             NodeId c = s.insert_node(labels({"D"}), props({{"p", vi(1)}})).value();
             s.replace_node_properties(c, props({{"r", vi(3)}}));
         },
         "n0:Person{age: 30, name: \"a\"} n1:Person:Admin{age: 30, name: \"b\"} n2 n3:A:B n4{q: 2} "
         "n5:D{r: 3} "
         "e0(0->1):KNOWS{since: 2020} e1(1~2):LINK"},
        {"edge changes: stored edges overridden, overlay edges edited",
         [](LazyGraphStore& s) {
             // Edge 0 keeps its endpoints while its value and label change, and edge 1 gains a
             // label behind the stored one. The new self-loop is edge 2 and takes the same kinds
             // of edit.
             s.set_edge_property(0, "since", vi(2021));
             s.remove_edge_label(0, "KNOWS");
             s.add_edge_label(1, "EXTRA");
             s.replace_edge_properties(1, props({{"w", vf(0.5)}}));
             EdgeId e = s.insert_edge(0, 0, true, labels({"SELF"}), props({{"k", vi(1)}})).value();
             s.add_edge_label(e, "MORE");
             s.remove_edge_property(e, "k");
             s.set_edge_property(e, "j", vs("t"));
         },
         "n0:Person{age: 30, name: \"a\"} n1:Person:Admin{age: 30, name: \"b\"} n2 e0(0->1){since: "
         "2021} "
         "e2(0->0):SELF:MORE{j: \"t\"} e1(1~2):LINK:EXTRA{w: 0.5}"},
        {"detach delete takes the node's live edges with it",
         [](LazyGraphStore& s) { s.detach_delete_node(1); }, "n0:Person{age: 30, name: \"a\"} n2"},
        {"plain delete succeeds once the incident edges are gone",
         [](LazyGraphStore& s) {
             s.delete_edge(0);
             // Deleting an edge twice has no further effect. Edge 0 was the sole edge at node 0,
             // so the plain delete that follows returns no refusal.
             s.delete_edge(0);
             EXPECT_FALSE(s.delete_node(0).has_value());
         },
         "n1:Person:Admin{age: 30, name: \"b\"} n2 e1(1~2):LINK"},
        {"ids past the overlay's end name nothing and change nothing",
         [](LazyGraphStore& s) {
             // With an empty overlay the first unused ids are 3 for nodes and 2 for edges. Writing
             // to them must not create elements or leave values for a later insert to pick up.
             s.set_node_property(3, "x", vi(1));
             s.add_node_label(3, "X");
             s.replace_node_properties(4, props({{"x", vi(1)}}));
             s.set_edge_property(2, "x", vi(1));
             s.add_edge_label(2, "X");
         },
         kSmallView},
        {"a mutation of a deleted element stays invisible",
         [](LazyGraphStore& s) {
             NodeId n = s.insert_node(labels({"T"}), {}).value();
             s.detach_delete_node(n);
             // Writing to a deleted element must not bring it back, whether it came from the
             // overlay, like this node, or from the file, like edge 1 below.
             s.set_node_property(n, "x", vi(1));
             s.delete_edge(1);
             s.add_edge_label(1, "X");
         },
         "n0:Person{age: 30, name: \"a\"} n1:Person:Admin{age: 30, name: \"b\"} n2 "
         "e0(0->1):KNOWS{since: 2020}"},
        {"discard restores the base and hands out the first overlay ids again",
         [](LazyGraphStore& s) {
             (void)s.insert_node(labels({"Gone"}), {}).value();
             // Mixes the kinds of change a discard has to undo: an inserted node, a property,
             // labels on a node and an edge, and a deleted node with its edges.
             s.set_node_property(0, "age", vi(99));
             s.add_node_label(0, "Q");
             s.detach_delete_node(1);
             s.add_edge_label(1, "E");
             s.discard_overlay();
             // Id 3 belonged to the discarded "Gone" node and is given out again, since numbering
             // restarts right after the stored ids.
             EXPECT_EQ(s.insert_node(labels({"Back"}), {}).value(), 3u);
         },
         "n0:Person{age: 30, name: \"a\"} n1:Person:Admin{age: 30, name: \"b\"} n2 n3:Back "
         "e0(0->1):KNOWS{since: 2020} e1(1~2):LINK"},
    };
    for (const MutationCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new file and store for each case, destroyed at the end of the round, so no case sees
        // the changes of the one before.
        StoreFile s(kSmall);
        c.apply(*s);
        EXPECT_EQ(view(*s), c.expected);
    }
}

TEST(Mutations, ElementReadsAnswerDeletedElementsWithTheirLastState) {
    StoreFile s(kSmall);
    s->set_node_property(1, "age", vi(40));
    // Takes edges 0 and 1 along with the node. Reads by id still answer afterwards, combining the
    // changed age 40 with the stored name, while the id lists used by view leave these elements
    // out.
    s->detach_delete_node(1);
    EXPECT_EQ(props_text(s->node_properties(1)), "{age: 40, name: \"b\"}");
    EXPECT_EQ(labels_text(s->node_labels(1)), ":Person:Admin");
    EXPECT_EQ(s->edge_source(0), 0u);
    EXPECT_EQ(s->node_external_id(1), "b");
    EXPECT_EQ(s->edge_external_id(1), "y");
}

TEST(Mutations, NodeExistsAndTheChangeLog) {
    StoreFile s(kSmall);
    const NodeId n = s->insert_node(labels({}), {}).value();
    EXPECT_EQ(n, 3u);
    EXPECT_TRUE(s->node_exists(0));
    EXPECT_TRUE(s->node_exists(n));
    EXPECT_FALSE(s->node_exists(n + 1));
    s->delete_edge(0);  // edges log nothing
    s->set_edge_property(1, "k", vi(1));
    s->set_node_property(7, "k", vi(1));  // logged although it names nothing
    s->remove_node_label(0, "Person");
    // Node 2 still has the live edge 1, so the returned optional holds a refusal.
    EXPECT_TRUE(s->delete_node(2).has_value());  // refused: nothing logged
    s->detach_delete_node(2);
    EXPECT_FALSE(s->node_exists(2));
    // The log keeps the order of the calls: the insert of 3, the write to 7, the label change on
    // 0, the delete of 2. Node 2 is there once, from the detach delete and not from the refused
    // attempt.
    EXPECT_EQ(s->overlay.borrow()->node_change_log, (Ids{3, 7, 0, 2}));
    s->discard_overlay();
    EXPECT_TRUE(s->node_exists(2));
    EXPECT_FALSE(s->node_exists(3));
    EXPECT_TRUE(s->overlay.borrow()->node_change_log.empty());
}

TEST(Mutations, EdgesNeedLiveEndpoints) {
    StoreFile s(kSmall);
    auto missing = s->insert_edge(0, 9, true, labels({}), {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "cannot insert an edge: node 9 does not exist");
    // A deleted endpoint is refused with the same message as an id that never existed, though node
    // 2 can still be read by id.
    s->detach_delete_node(2);
    auto deleted = s->insert_edge(2, 0, false, labels({}), {});
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error(), "cannot insert an edge: node 2 does not exist");
    EXPECT_TRUE(s->overlay.borrow()->edges.empty());
}

TEST(Mutations, PlainDeleteIsRefusedWithTheLiveIncidentEdges) {
    StoreFile s(kSmall);
    // Node 1: stored edge 0 incoming, stored undirected edge 1; plus a directed self-loop.
    const EdgeId loop = s->insert_edge(1, 1, true, labels({}), {}).value();
    auto refusal = s->delete_node(1);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->node, 1u);
    // out (the loop), in (edge 0, the loop), undirected (edge 1), as the reads report them
    EXPECT_EQ(refusal->edges, (Ids{loop, 0, loop, 1}));
    EXPECT_TRUE(s->node_exists(1));
    // A refusal must come before any change: the node stays live and nothing is logged.
    EXPECT_TRUE(s->overlay.borrow()->node_change_log.empty());
}

TEST(Mutations, SelfLoopsAreListedOnceInTheOverlayAdjacency) {
    StoreFile s(kSmall);
    const EdgeId u = s->insert_edge(2, 2, false, labels({}), {}).value();
    const EdgeId d = s->insert_edge(2, 2, true, labels({}), {}).value();
    // Both ends of the loop are node 2, yet it is listed once, behind the stored edge 1. Adding it
    // once per endpoint would give it twice.
    EXPECT_EQ(s->undirected_edges(2), (Ids{1, u}));
    EXPECT_EQ(s->out_edges(2), (Ids{d}));
    EXPECT_EQ(s->in_edges(2), (Ids{d}));
    // The stored edge 1 joins nodes 1 and 2, so deleting node 2 has to take it out of node 1's
    // list as well.
    s->detach_delete_node(2);
    EXPECT_TRUE(s->undirected_edges(1).empty());
}

TEST(Mutations, InsertsStopBeforeTheIdSpaceRunsOut) {
    StoreFile s(R"({"nodes": [], "edges": []})");
    // An empty graph lets the overlay be replaced by one whose ids start near the top, leaving
    // room for two nodes and one edge without billions of inserts.
    const uint32_t max = std::numeric_limits<uint32_t>::max();
    *s->overlay.borrow_mut() = GraphOverlay::with_id_bases(max - 2, max - 1);
    EXPECT_EQ(s->insert_node(labels({}), {}).value(), max - 2);
    EXPECT_EQ(s->insert_node(labels({}), {}).value(), max - 1);
    // The value 4294967295 itself is not given out. Ids 0 to 4294967294 make 4294967295 ids, which
    // is the count in the message.
    auto refused = s->insert_node(labels({}), {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(
        refused.error(),
        "cannot insert a node: 4294967295 node ids are in use, the most 32-bit ids can number");
    // The refused insert must not leave a node behind in the overlay.
    EXPECT_EQ(s->overlay.borrow()->nodes.size(), 2u);
    EXPECT_EQ(s->insert_edge(max - 2, max - 1, true, labels({}), {}).value(), max - 1);
    auto edge = s->insert_edge(max - 2, max - 1, true, labels({}), {});
    ASSERT_FALSE(edge.ok());
    EXPECT_EQ(
        edge.error(),
        "cannot insert an edge: 4294967295 edge ids are in use, the most 32-bit ids can number");
}

TEST(Mutations, LabelEditsOfLabelTypes) {
    EXPECT_EQ(label_type_add_label(labels({}), "A"), labels({"A"}));
    EXPECT_EQ(label_type_add_label(labels({"A"}), "B"), labels({"A", "B"}));
    EXPECT_EQ(label_type_add_label(labels({"A", "B"}), "A"), labels({"A", "B"}));
    EXPECT_EQ(label_type_remove_label(labels({"A"}), "A"), labels({}));
    // Removal takes out each copy of the label, not just the first: A, B, A becomes B.
    EXPECT_EQ(label_type_remove_label(labels({"A", "B", "A"}), "A"), labels({"B"}));
    // Label names are compared with case, so removing "a" leaves "A" in place.
    EXPECT_EQ(label_type_remove_label(labels({"A"}), "a"), labels({"A"}));
}

// ---- index lookups ----

// Person nodes 0..3 with ages 30, 30, 31 and 40 (not unique: no automatic index on age),
// node 4 a City; a BTREE index on (Person, age) is declared by the fixture.
const char* kPeople = R"({
  "nodes": [
    {"id": "p0", "labels": ["Person"], "props": {"age": 30}},
    {"id": "p1", "labels": ["Person"], "props": {"age": 30}},
    {"id": "p2", "labels": ["Person"], "props": {"age": 31}},
    {"id": "p3", "labels": ["Person"], "props": {"age": 40}},
    {"id": "c0", "labels": ["City"], "props": {"age": 30}}
  ],
  "edges": []})";

class IndexLookup : public ::testing::Test {
  protected:
    IndexLookup() : s(kPeople) { index("Person", "age", IndexKind::BTree); }
    // The index name is built from label and property, for example "Person_age", the name a test
    // passes to drop_index.
    void index(std::string_view label, std::string_view prop, IndexKind kind) {
        auto reg = s->secondary_indexes_mut();
        ASSERT_TRUE(
            create_index(*reg, *s, fmt::format("{}_{}", label, prop), label, prop, kind).ok());
    }
    // No value means that the index cannot answer and the caller must find the nodes some other
    // way; an empty list is a real answer, meaning that no node matches.
    std::optional<Ids> eq(const Value& v, std::string_view prop = "age") const {
        return s->index_lookup_eq("Person", prop, v);
    }
    std::optional<Ids> ordered(bool asc) const {
        return s->index_ordered_node_ids("Person", "age", asc);
    }
    // A shadowed node is a stored one whose entries in the stored index no longer count, because
    // the overlay index speaks for it.
    bool shadowed(NodeId n) const { return s->overlay_index.borrow()->shadowed.contains(n); }
    StoreFile s;
};

TEST_F(IndexLookup, StoredAnswersWithoutChanges) {
    EXPECT_EQ(eq(vi(30)), (Ids{0, 1}));
    // Numbers are matched by value across types, so the float 30.0 finds the integer 30. Node 4
    // also has age 30 but is a City and stays out.
    EXPECT_EQ(eq(vf(30.0)), (Ids{0, 1}));
    EXPECT_EQ(eq(vi(99)), Ids{});
    EXPECT_EQ(s->index_lookup_eq("Person", "name", vi(1)), std::nullopt);
    // The property has an index, but a list is not a value it can look up, so the answer is
    // missing, not empty.
    EXPECT_EQ(eq(Value(Value::List{})), std::nullopt);
    EXPECT_EQ(ordered(true), (Ids{0, 1, 2, 3}));
    // Descending order turns the keys round, not the nodes within a stored key: 40, 31, then nodes
    // 0 and 1 under 30 in their ascending order.
    EXPECT_EQ(ordered(false), (Ids{3, 2, 0, 1}));
}

TEST_F(IndexLookup, ChangedNodesAreAnsweredUnderTheirCurrentValues) {
    const NodeId n = s->insert_node(labels({"Person"}), props({{"age", vi(30)}})).value();
    EXPECT_EQ(eq(vi(30)), (Ids{0, 1, n}));
    EXPECT_EQ(eq(vf(30.0)), (Ids{0, 1, n}));

    s->set_node_property(0, "age", vi(31));
    EXPECT_EQ(eq(vi(30)), (Ids{1, n}));
    // Node 0 now comes from the overlay index and follows the stored match 2 despite its smaller
    // id. Without the shadowing it would also still be listed under 30.
    EXPECT_EQ(eq(vi(31)), (Ids{2, 0}));
    EXPECT_TRUE(shadowed(0));

    s->remove_node_label(1, "Person");  // loses the label: listed nowhere
    s->detach_delete_node(3);           // deleted stored node
    const NodeId m = s->insert_node(labels({"Person"}), props({{"age", vi(40)}})).value();
    s->detach_delete_node(m);  // deleted overlay node
    EXPECT_EQ(eq(vi(30)), (Ids{n}));
    EXPECT_EQ(eq(vi(40)), Ids{});
    EXPECT_TRUE(shadowed(1));
    EXPECT_TRUE(shadowed(3));
    // Node m never had a stored entry, so there is nothing to hide; dropping it from the overlay
    // index is enough.
    EXPECT_FALSE(shadowed(m));
    EXPECT_EQ(ordered(true), (Ids{n, 2, 0}));
    EXPECT_EQ(ordered(false), (Ids{0, 2, n}));
}

TEST_F(IndexLookup, RefilingMovesANodeBehindOthersUnderItsKey) {
    const NodeId a = s->insert_node(labels({"Person"}), props({{"age", vi(50)}})).value();
    const NodeId b = s->insert_node(labels({"Person"}), props({{"age", vi(50)}})).value();
    EXPECT_EQ(eq(vi(50)), (Ids{a, b}));
    s->set_node_property(a, "age", vi(50));
    s->set_node_property(a, "age", vi(50));  // changed twice between lookups: listed once
    // Writing the same value again still counts as a change: a is taken out and filed anew behind
    // b.
    EXPECT_EQ(eq(vi(50)), (Ids{b, a}));
}

TEST_F(IndexLookup, OrderedEntriesMergeStoredBeforeOverlayUnderOneKey) {
    const NodeId n = s->insert_node(labels({"Person"}), props({{"age", vi(31)}})).value();
    const NodeId low = s->insert_node(labels({"Person"}), props({{"age", vi(1)}})).value();
    EXPECT_EQ(ordered(true), (Ids{low, 0, 1, 2, n, 3}));
    // Under the key 31 the stored node 2 precedes the inserted n when ascending, and n comes first
    // when descending. The two sources swap places, while stored nodes 0 and 1 keep their order.
    EXPECT_EQ(ordered(false), (Ids{3, n, 2, 0, 1, low}));
    // A stored key whose nodes were all deleted leaves nothing behind.
    s->detach_delete_node(3);
    EXPECT_EQ(ordered(true), (Ids{low, 0, 1, 2, n}));
}

TEST_F(IndexLookup, RangeLookups) {
    const NodeId n = s->insert_node(labels({"Person"}), props({{"age", vf(30.5)}})).value();
    const auto range = [&](ValueBound lo, ValueBound hi) {
        return s->index_lookup_range("Person", "age", std::move(lo), std::move(hi));
    };
    // Range results are not sorted by key: 30.5 lies between 30 and 31, yet n comes after the
    // stored matches 0, 1 and 2.
    EXPECT_EQ(range(ValueBound::included(vi(30)), ValueBound::excluded(vi(40))), (Ids{0, 1, 2, n}));
    EXPECT_EQ(range(ValueBound::excluded(vi(30)), ValueBound::unbounded()), (Ids{2, 3, n}));
    // A lower bound above the upper one is an answerable question with no matches, unlike the list
    // bound and the unindexed label below.
    EXPECT_EQ(range(ValueBound::included(vi(40)), ValueBound::included(vi(30))), Ids{});
    EXPECT_EQ(range(ValueBound::included(Value(Value::List{})), ValueBound::unbounded()),
              std::nullopt);
    EXPECT_EQ(
        s->index_lookup_range("Nobody", "age", ValueBound::unbounded(), ValueBound::unbounded()),
        std::nullopt);
}

TEST_F(IndexLookup, WithoutAnyIndexChangedStoredNodesAreStillShadowed) {
    s->secondary_indexes_mut()->drop_index("Person_age");
    s->set_node_property(2, "age", vi(1));
    // Syncing succeeds with no index to file under. Node 2 is shadowed and entries stays empty, so
    // shadowing does not depend on an index covering the node.
    EXPECT_TRUE(s->sync_overlay_index());
    EXPECT_TRUE(shadowed(2));
    EXPECT_TRUE(s->overlay_index.borrow()->entries.empty());
}

TEST_F(IndexLookup, DiscardEmptiesTheOverlayIndex) {
    const NodeId n = s->insert_node(labels({"Person"}), props({{"age", vi(30)}})).value();
    s->set_node_property(0, "age", vi(77));
    // This lookup brings the overlay index up to date, so the discard below has filed entries and
    // a shadowed node to clear.
    EXPECT_EQ(eq(vi(30)), (Ids{1, n}));
    s->discard_overlay();
    EXPECT_TRUE(s->overlay_index.borrow()->entries.empty());
    EXPECT_TRUE(s->overlay_index.borrow()->shadowed.empty());
    EXPECT_EQ(eq(vi(30)), (Ids{0, 1}));
    EXPECT_EQ(eq(vi(77)), Ids{});
    // As many node changes as before the discard: still answered exactly.
    const NodeId m = s->insert_node(labels({"Person"}), props({{"age", vi(31)}})).value();
    // The change log is two entries long again, as it was before the discard. An index that
    // remembered only how far it had read would take these changes for ones already filed and miss
    // them.
    s->set_node_property(1, "age", vi(31));
    EXPECT_EQ(m, n);
    EXPECT_EQ(eq(vi(30)), (Ids{0}));
    // The stored match 2 first, then the changed nodes in the order they were filed: m, then 1.
    EXPECT_EQ(eq(vi(31)), (Ids{2, m, 1}));
}

TEST_F(IndexLookup, AnIndexCreatedWhileTheOverlayHoldsChangesAnswersExactly) {
    const NodeId n = s->insert_node(labels({"Person"}), props({{"score", vi(5)}})).value();
    s->set_node_property(0, "score", vi(5));
    s->set_node_property(1, "score", vi(6));
    EXPECT_TRUE(s->sync_overlay_index());  // nodes filed before the index exists
    index("Person", "score", IndexKind::Hash);
    // No stored node has a score, so these matches exist through the overlay alone. They come in
    // the order of change, n before 0, not by id.
    EXPECT_EQ(s->index_lookup_eq("Person", "score", vi(5)), (Ids{n, 0}));
    s->set_node_property(n, "score", vi(6));
    EXPECT_EQ(s->index_lookup_eq("Person", "score", vi(5)), (Ids{0}));
    // Node n moved from 5 to 6 after node 1 had been filed there, so it stands behind it.
    EXPECT_EQ(s->index_lookup_eq("Person", "score", vi(6)), (Ids{1, n}));

    // The index was built from values that a discard takes back.
    s->discard_overlay();
    EXPECT_EQ(s->index_lookup_eq("Person", "score", vi(5)), Ids{});
    EXPECT_EQ(s->index_lookup_eq("Person", "score", vi(6)), Ids{});
    // Node m gets the id n had. The score 5 that the index once recorded for that id must not be
    // answered for the new node.
    const NodeId m = s->insert_node(labels({"Person"}), props({{"score", vi(9)}})).value();
    EXPECT_EQ(s->index_lookup_eq("Person", "score", vi(5)), Ids{});
    EXPECT_EQ(s->index_lookup_eq("Person", "score", vi(9)), (Ids{m}));
    s->set_node_property(2, "score", vi(5));
    EXPECT_EQ(s->index_lookup_eq("Person", "score", vi(5)), (Ids{2}));
}

TEST_F(IndexLookup, OverlayIndexSwitch) {
    // Sets the switch for one scope. The destructor unsets it, so the setting does not leak into
    // later rounds or tests.
    struct Env {
        explicit Env(const char* v) { ::setenv("MIRELO_DISABLE_OVERLAY_INDEX", v, 1); }
        ~Env() { ::unsetenv("MIRELO_DISABLE_OVERLAY_INDEX"); }
    };
    {
        Env off("1");
        // Even with the overlay index switched off this succeeds while no node has changed, since
        // the stored index is still exact. The edge inserted next does not alter that.
        EXPECT_TRUE(s->sync_overlay_index());
        (void)s->insert_edge(0, 1, true, labels({}), {}).value();
        EXPECT_TRUE(s->sync_overlay_index());
        EXPECT_EQ(eq(vi(30)), (Ids{0, 1}));
        s->set_node_property(0, "age", vi(1));
        // One node change is enough to make the stored answers stale. With nothing filed in the
        // overlay, lookups then give no answer instead of a wrong one.
        EXPECT_FALSE(s->sync_overlay_index());
        EXPECT_EQ(eq(vi(30)), std::nullopt);
        EXPECT_TRUE(s->overlay_index.borrow()->shadowed.empty());
    }
    // Just the exact text "1" switches the index off; an empty value, "0", "1 " with its trailing
    // space and "true" all leave it on.
    for (const char* on : {"", "0", "1 ", "true"}) {
        Env env(on);
        EXPECT_TRUE(s->sync_overlay_index()) << on;
        // Once on again, the index catches up with the change made while it was off: node 0 now
        // has age 1, so node 1 alone is left under 30.
        EXPECT_EQ(eq(vi(30)), (Ids{1})) << on;
    }
}

// ---- overlay summaries ----

TEST(OverlaySummaries, EdgeDeltaAndStoredBaseViews) {
    StoreFile s(kSmall);
    auto delta = s->overlay_edge_delta();
    ASSERT_TRUE(delta.has_value());
    EXPECT_TRUE(delta->added.empty());
    EXPECT_TRUE(delta->deleted.empty());
    // One past the highest edge id in use: the stored edges are 0 and 1, so the end is 2 while
    // nothing has been inserted.
    EXPECT_EQ(delta->edge_id_end, 2u);
    ASSERT_TRUE(s->persisted_graph_counters().has_value());
    EXPECT_EQ(s->persisted_graph_counters()->node_count, 3u);
    EXPECT_EQ(s->persisted_graph_counters()->edge_count, 2u);
    EXPECT_FALSE(s->persisted_ltj_bytes().has_value());

    // Property changes and node label changes keep the stored base's identity.
    s->set_node_property(0, "x", vi(1));
    s->set_edge_property(0, "x", vi(1));
    s->add_node_label(0, "L");
    EXPECT_TRUE(s->persisted_graph_counters().has_value());

    const EdgeId a = s->insert_edge(0, 1, true, labels({}), {}).value();
    const EdgeId b = s->insert_edge(0, 1, false, labels({}), {}).value();
    const EdgeId c = s->insert_edge(0, 2, false, labels({}), {}).value();
    s->delete_edge(b);
    // The stored counts describe the file alone, so they are withheld once edges have been
    // inserted or deleted.
    EXPECT_FALSE(s->persisted_graph_counters().has_value());
    delta = s->overlay_edge_delta();
    ASSERT_TRUE(delta.has_value());
    // Each pair holds an edge id and whether the edge is directed. Edge b was inserted and then
    // deleted, so it is missing here and shows up under deleted instead.
    EXPECT_EQ(delta->added, (std::vector<std::pair<EdgeId, bool>>{{a, true}, {c, false}}));
    EXPECT_TRUE(delta->deleted.contains(b));
    // Ids 2, 3 and 4 were handed out, and the deleted b still counts: the end is 5.
    EXPECT_EQ(delta->edge_id_end, 5u);

    s->add_edge_label(0, "X");
    // The delta lists added and deleted ids but no labels, so once a stored edge is relabelled no
    // delta is given at all.
    EXPECT_FALSE(s->overlay_edge_delta().has_value());
    s->discard_overlay();
    EXPECT_TRUE(s->persisted_graph_counters().has_value());
    EXPECT_TRUE(s->overlay_edge_delta().has_value());

    (void)s->insert_node(labels({}), {}).value();
    // A single inserted node is enough to withhold the counts, even with no edge changed.
    EXPECT_FALSE(s->persisted_graph_counters().has_value());
    EXPECT_EQ(s->vector_store("v"), nullptr);
}

}  // namespace
}  // namespace mirelo
