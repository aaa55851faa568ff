// Save through the store: base plus overlay renumbered into a new file that replaces the old one,
// read back by a fresh open and by the saving store itself.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file_io.h"
#include "model/graph.h"
#include "pager/pager.h"
#include "store/io.h"
#include "store/lazy.h"
#include "store/secondary_index_io.h"
#include "store_test_support.h"

namespace mirelo {
namespace {

using namespace store_test;

namespace fs = std::filesystem;
using Ids = std::vector<uint32_t>;

// Sorts the rendered "key: value" items so the text does not depend on the iteration order of the
// map; expected strings must therefore list keys in sorted order, age before name.
std::string props_text(const PropertyMap& p) {
    std::vector<std::string> items;
    for (const auto& [k, v] : p)
        items.push_back(fmt::format("{}: {}", k, v.to_string()));
    std::sort(items.begin(), items.end());
    // An element without properties adds no text at all, not "{}". In the format string the
    // doubled braces print literal ones around the joined items.
    return items.empty() ? "" : fmt::format("{{{}}}", fmt::join(items, ", "));
}

// Labels keep the order conjunct_labels() gives them and are not sorted, so a label order that
// changes in a save would show up as a difference.
std::string labels_text(const LabelType& l) {
    std::string out;
    for (const auto& name : l.conjunct_labels())
        out += ":" + name;
    return out;
}

// Every read of every live element, with external ids, adjacency and label scans.
std::string view(const LazyGraphStore& s) {
    std::vector<std::string> parts;
    for (NodeId n : s.node_ids()) {
        // An empty id list leaves the bare word, as in "out in und2". An undirected self-loop is
        // listed twice at its node, which is why d shows "und3,3".
        parts.push_back(fmt::format("n{}[{}]{}{} out{} in{} und{}", n, s.node_external_id(n),
                                    labels_text(s.node_labels(n)), props_text(s.node_properties(n)),
                                    fmt::join(s.out_edges(n), ","), fmt::join(s.in_edges(n), ","),
                                    fmt::join(s.undirected_edges(n), ",")));
    }
    for (EdgeId e : s.directed_edge_ids())
        parts.push_back(fmt::format(
            "e{}[{}]({}->{}){}{}", e, s.edge_external_id(e), s.edge_source(e), s.edge_target(e),
            labels_text(s.edge_labels(e)), props_text(s.edge_properties(e))));
    for (EdgeId e : s.undirected_edge_ids())
        parts.push_back(fmt::format(
            "e{}[{}]({}~{}){}{}", e, s.edge_external_id(e), s.edge_source(e), s.edge_target(e),
            labels_text(s.edge_labels(e)), props_text(s.edge_properties(e))));
    // A scan that returns no value prints "-", while one that returns an empty list prints
    // nothing. "KNOWS:-/0,1/" thus means no node list, directed edges 0 and 1, and an undirected
    // list that exists but is empty.
    for (const char* label : {"Person", "City", "KNOWS", "NEAR"}) {
        auto n = s.node_ids_with_label(label);
        auto d = s.directed_edge_ids_with_label(label);
        auto u = s.undirected_edge_ids_with_label(label);
        parts.push_back(fmt::format("{}:{}/{}/{}", label,
                                    n ? fmt::format("{}", fmt::join(*n, ",")) : "-",
                                    d ? fmt::format("{}", fmt::join(*d, ",")) : "-",
                                    u ? fmt::format("{}", fmt::join(*u, ",")) : "-"));
    }
    return fmt::format("{}", fmt::join(parts, "\n"));
}

// Nodes 0 a Person, 1 b Person, 2 c City, 3 d Person; edges 0: a~c NEAR (undirected, lowest
// id), 1: a->b KNOWS, 2: b->d KNOWS, 3: d~d NEAR (undirected self-loop).
const char* kGraph = R"({
  "nodes": [
    {"id": "a", "labels": ["Person"], "props": {"name": "a", "age": 1}},
    {"id": "b", "labels": ["Person"], "props": {"name": "b", "age": 2}},
    {"id": "c", "labels": ["City"], "props": {"pop": 10}},
    {"id": "d", "labels": ["Person"], "props": {"name": "d", "age": 2}}
  ],
  "edges": [
    {"id": "ac", "labels": ["NEAR"], "endpoints": ["a", "c"], "directionality": "~~"},
    {"id": "ab", "labels": ["KNOWS"], "endpoints": ["a", "b"], "directionality": "->", "props": {"w": 1}},
    {"id": "bd", "labels": ["KNOWS"], "endpoints": ["b", "d"], "directionality": "->"},
    {"id": "dd", "labels": ["NEAR"], "endpoints": ["d", "d"], "directionality": "~~"}
  ]})";

// Gives each test its own file holding kGraph and a store already open on it. Tests change the
// store, save to the same path, and call open() for a second, independent reading of the file.
class SaveStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time from sharing a
        // file.
        path = (fs::path(::testing::TempDir()) /
                fmt::format("mirelo_lazy_save_{}_{}.db", ::getpid(),
                            ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                   .string();
        // Files left behind by an aborted run could carry the same name, so they are removed
        // before the graph is written.
        cleanup();
        ASSERT_TRUE(write_graph_file(MemoryGraphStore::from_json_str(kGraph).value(), path).ok());
        store = open();
    }
    void TearDown() override {
        // The store is destroyed first so that it no longer uses the file when cleanup deletes it.
        store.reset();
        cleanup();
    }
    // A failed open is recorded as a test failure with its message and yields null.
    std::unique_ptr<LazyGraphStore> open() const {
        auto opened = LazyGraphStore::open(path);
        EXPECT_TRUE(opened.ok()) << opened.error().message;
        return opened.ok() ? std::move(opened).value() : nullptr;
    }
    // Node b goes (with both KNOWS edges), a gains Admin, d and ac change, e and a->d are new,
    // and an edge to a deleted node is left out of the saved file.
    void s_changes() {
        store->detach_delete_node(1);
        store->add_node_label(0, "Admin");
        store->set_node_property(3, "age", vi(3));
        // Ids are still those of the opened file here: edge 0 is ac, which becomes edge 1 only
        // when the save renumbers.
        store->set_edge_property(0, "since", vi(2));
        // New ids continue after the base ids 0 to 3; the deletion of node 1 does not free its
        // number for reuse.
        ASSERT_EQ(store->insert_node(labels({"Person"}), props({{"name", vs("e")}})).value(), 4u);
        ASSERT_EQ(store->insert_edge(0, 3, true, labels({"KNOWS"}), {}).value(), 4u);
        // An edge whose target is deleted (the store refuses to insert one, so it is put into the
        // overlay directly, as a damaged overlay would hold it) is left out of the file.
        const NodeId gone = store->insert_node(labels({"Person"}), {}).value();
        ASSERT_FALSE(store->delete_node(gone).has_value());
        // The refused insert uses up no edge id, so the direct add that follows gets 5, right
        // after the 4 of a->d.
        ASSERT_FALSE(store->insert_edge(0, gone, true, labels({"KNOWS"}), {}).ok());
        ASSERT_EQ(store->overlay.borrow_mut()->add_edge(0, gone, true, labels({"KNOWS"}), {}), 5u);
    }
    // Removes the graph file, its temporary file and its sidecar. The error_code overload keeps a
    // file that does not exist from throwing.
    void cleanup() {
        std::error_code ec;
        for (const char* suffix : {"", ".tmp", ".ltj"})
            fs::remove(path + suffix, ec);
    }

    std::string path;
    std::unique_ptr<LazyGraphStore> store;
};

// The save writes directed edges before undirected ones, each group in its old order: ab goes from
// 1 to 0, bd from 2 to 1, ac from 0 to 2, and dd stays 3. The adjacency lists and label scans must
// use the new numbers too.
TEST_F(SaveStore, UnchangedGraphKeepsNodeIdsAndPutsDirectedEdgesFirst) {
    ASSERT_TRUE(store->save(path).ok());
    const std::string expected =
        "n0[a]:Person{age: 1, name: \"a\"} out0 in und2\n"
        "n1[b]:Person{age: 2, name: \"b\"} out1 in0 und\n"
        "n2[c]:City{pop: 10} out in und2\n"
        "n3[d]:Person{age: 2, name: \"d\"} out in1 und3,3\n"
        "e0[ab](0->1):KNOWS{w: 1}\n"
        "e1[bd](1->3):KNOWS\n"
        "e2[ac](0~2):NEAR\n"
        "e3[dd](3~3):NEAR\n"
        "Person:0,1,3/-/-\n"
        "City:2/-/-\n"
        "KNOWS:-/0,1/\n"
        "NEAR:-//2,3";
    EXPECT_EQ(view(*open()), expected);
    EXPECT_EQ(view(*store), expected);
}

TEST_F(SaveStore, ChangesAreSavedRenumberedAndTheStoreReadsTheNewFile) {
    s_changes();
    const std::string before = view(*store);
    (void)store->node_property(0, "name");  // the name map of the old file is built
    ASSERT_TRUE(store->save(path).ok());
    // Surviving nodes close the gap left by b: 0 stays 0, 2 becomes 1, 3 becomes 2 and 4 becomes
    // 3. Edges become 4 to 0, 0 to 1 and 3 to 2. The automatic external ids keep the number from
    // before the save, so node 3 is still called auto-n-4.
    const std::string expected =
        "n0[a]:Person:Admin{age: 1, name: \"a\"} out0 in und1\n"
        "n1[c]:City{pop: 10} out in und1\n"
        "n2[d]:Person{age: 3, name: \"d\"} out in0 und2,2\n"
        "n3[auto-n-4]:Person{name: \"e\"} out in und\n"
        "e0[auto-e-4](0->2):KNOWS\n"
        "e1[ac](0~1):NEAR{since: 2}\n"
        "e2[dd](2~2):NEAR\n"
        "Person:0,2,3/-/-\n"
        "City:1/-/-\n"
        "KNOWS:-/0/\n"
        "NEAR:-//1,2";
    // Makes sure the save really had to renumber; otherwise the saving store could match without
    // having switched to the new file.
    ASSERT_NE(before, expected);
    std::unique_ptr<LazyGraphStore> fresh = open();
    EXPECT_EQ(view(*fresh), expected);
    EXPECT_EQ(view(*store), expected);
    // Single-property reads follow the new file's string ids.
    for (NodeId n : store->node_ids()) {
        // Checks the single-property read against the full map for absent keys as well: n1 has pop
        // but neither name nor age, and both ways of reading must agree on that.
        const PropertyMap all = store->node_properties(n);
        for (const char* key : {"name", "age", "pop"}) {
            auto it = all.find(key);
            auto one = store->node_property(n, key);
            ASSERT_EQ(one.has_value(), it != all.end()) << n << key;
            if (one) {
                EXPECT_EQ(one->to_string(), it->second.to_string()) << n << key;
            }
        }
    }
    // Four base nodes less b plus e make 4; the edges left are a->d, ac and dd.
    EXPECT_EQ(store->node_count, 4u);
    EXPECT_EQ(store->edge_count, 3u);
    EXPECT_EQ(store->file_identity, fresh->file_identity);
    // After the save the changes belong to the base file, so keeping them in the overlay as well
    // would apply them twice.
    EXPECT_TRUE(store->overlay.borrow()->nodes.empty());

    // A failed statement after the save discards only what came after it.
    (void)store->insert_node(labels({"Temp"}), {}).value();
    store->set_node_property(0, "age", vi(9));
    store->discard_overlay();
    EXPECT_EQ(view(*store), expected);
    // Discarding also takes back the id given to the Temp node: the next insert gets 4 again, the
    // first number after the saved nodes 0 to 3.
    EXPECT_EQ(store->insert_node(labels({}), {}).value(), 4u);
}

TEST_F(SaveStore, CatalogWritesAfterASaveReachTheSavedFile) {
    ASSERT_TRUE(store->catalog_mut()->create_graph_type("before", {}, {}).ok());
    ASSERT_TRUE(store->save(path).ok());
    // This type is created after the save and no second save follows, so persist_catalog has to
    // write to the file that replaced the old one.
    ASSERT_TRUE(store->catalog_mut()->create_graph_type("after", {}, {}).ok());
    ASSERT_TRUE(store->catalog_mut()->set_active("after").ok());
    ASSERT_TRUE(store->persist_catalog().ok());
    std::unique_ptr<LazyGraphStore> fresh = open();
    auto cat = fresh->catalog();
    EXPECT_TRUE(cat->types.contains("before"));
    EXPECT_TRUE(cat->types.contains("after"));
    EXPECT_TRUE(cat->types.contains("DEFAULT"));  // inferred before the save
    EXPECT_EQ(cat->active, std::string("after"));
}

TEST_F(SaveStore, DeclaredIndexesAndTheSidecar) {
    {
        // The inner block ends the life of this mutable handle before save runs.
        auto reg = store->secondary_indexes_mut();
        ASSERT_TRUE(create_index(*reg, *store, "by_age", "Person", "age", IndexKind::BTree).ok());
    }
    // The temporary stream is closed at the end of the statement, so the sidecar is complete on
    // disk before the save.
    std::ofstream(path + ".ltj") << "stale";
    ASSERT_TRUE(store->save(path).ok());
    EXPECT_FALSE(path_exists(path + ".ltj"));
    ASSERT_TRUE(store->save(path).ok());  // no sidecar to delete this time

    // Reads the specs through a separate pager, so the check rests on what the file holds and not
    // on the registry in memory.
    Pager pager = Pager::open(path, 16).value();
    auto specs = load_index_specs(pager, pager.header().index_specs_root);
    ASSERT_TRUE(specs.ok());
    EXPECT_EQ(*specs, (std::vector<PersistedSpec>{{"by_age", "Person", "age", 1}}));
    // The switched store answers from indexes rebuilt over the saved file.
    EXPECT_EQ(store->index_lookup_eq("Person", "age", vi(2)), (Ids{1, 3}));
    // No index was declared on name, yet the lookup still has to answer; only by_age appears among
    // the persisted specs.
    EXPECT_EQ(store->index_lookup_eq("Person", "name", vs("d")), (Ids{3}));
}

TEST_F(SaveStore, AFailedSaveChangesNothing) {
    (void)store->insert_node(labels({"New"}), props({{"when", Value(Value::Date{1})}})).value();
    const std::string before = view(*store);
    // The whole file is kept for a byte comparison, which would also catch a partial write that
    // leaves the graph readable.
    const std::string file_before = read_whole_file(path).value();
    // The Date value in the overlay makes this save fail. The pending node must stay visible in
    // the store afterwards.
    auto failed = store->save(path);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(view(*store), before);
    EXPECT_EQ(read_whole_file(path).value(), file_before);
    EXPECT_FALSE(path_exists(path + ".tmp"));
    // node_count covers the nodes of the base file, so the inserted node, still only in the
    // overlay, is not included.
    EXPECT_EQ(store->node_count, 4u);
}

}  // namespace
}  // namespace mirelo
