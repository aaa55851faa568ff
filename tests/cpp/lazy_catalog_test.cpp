// The store's catalog: written to the file at once, DEFAULT inferred again when marked or missing.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "file_size_limit.h"
#include "model/graph.h"
#include "pager/pager.h"
#include "store/catalog_io.h"
#include "store/io.h"
#include "store/lazy.h"
#include "store_test_support.h"

namespace mirelo {
namespace {

using namespace store_test;

namespace fs = std::filesystem;

// Builds the expected side of schema comparisons as well as the input of create_graph_type.
// Leaving fields out gives a closed property type over an empty map, not an open one.
VariableType node_t(std::initializer_list<std::string_view> ls, TypeMap fields = {}) {
    return VariableType::node(DescriptorType{labels(ls), PropertyType::closed(std::move(fields))});
}

class CatalogStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run side by side from writing
        // to the same file.
        path_ = (fs::path(::testing::TempDir()) /
                 fmt::format("mirelo_lazy_catalog_{}_{}.db", ::getpid(),
                             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                    .string();
        std::error_code ec;
        // The error_code overload does not throw, so the usual case, where there is no leftover
        // file, passes quietly.
        fs::remove(path_, ec);
        auto graph = MemoryGraphStore::from_json_str(
            R"({"nodes": [{"id": "a", "labels": ["Person"], "props": {"name": "a"}}], "edges": []})");
        ASSERT_TRUE(write_graph_file(*graph, path_).ok());
        reopen();
    }
    void TearDown() override {
        // The store goes before its file, so nothing still has the path open when it is removed.
        store.reset();
        std::error_code ec;
        fs::remove(path_, ec);
    }
    void reopen() {
        store.reset();
        auto opened = LazyGraphStore::open(path_);
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        store = std::move(opened).value();
    }
    // Opens a pager of its own on the path, so the answer comes from the file and not from the
    // header the store holds in memory.
    FileHeader header_on_disk() const { return Pager::open(path_, 4).value().header(); }

    std::string path_;
    std::unique_ptr<LazyGraphStore> store;
};

TEST_F(CatalogStore, DefaultIsInferredOnFirstUseAndAfterEveryMark) {
    EXPECT_TRUE(store->catalog()->default_pending);
    EXPECT_EQ(store->catalog()->active, std::string("DEFAULT"));
    SchemaRef first = store->active_graph_type();
    EXPECT_EQ(first->nodes,
              (std::vector<VariableType>{node_t({"Person"}, {{"name", SimpleType::S{}}})}));
    EXPECT_FALSE(store->catalog()->default_pending);
    EXPECT_EQ(store->active_graph_type(), first);  // not inferred again: the same shared schema

    // A user type is active; a data change marks DEFAULT and the next schema request re-infers it
    // while still answering the user type.
    ASSERT_TRUE(store->catalog_mut()->create_graph_type("social", {node_t({"Person"})}, {}).ok());
    ASSERT_TRUE(store->catalog_mut()->set_active("social").ok());
    // Gives DEFAULT a recorded result, so that the inference below has one to clear: a result for
    // the old DEFAULT says nothing about the new one.
    store->catalog_mut()->record_validation("DEFAULT", ValidationStatus{1, 0, 0, 5});
    (void)store->insert_node(labels({"City"}), {}).value();
    // The test sets the mark by hand. The next active_graph_type call must clear it even though
    // "social", not DEFAULT, is the type it answers.
    store->catalog_mut()->default_pending = true;
    SchemaRef active = store->active_graph_type();
    EXPECT_EQ(active->nodes, (std::vector<VariableType>{node_t({"Person"})}));
    auto cat = store->catalog();
    EXPECT_FALSE(cat->default_pending);
    // Two node types, Person from the file and City from the insert: inference reads the unsaved
    // changes along with the stored nodes.
    EXPECT_EQ(cat->find("DEFAULT")->nodes.size(), 2u);
    EXPECT_FALSE(cat->validation("DEFAULT").has_value());
    EXPECT_EQ(cat->active, std::string("social"));
}

TEST_F(CatalogStore, MissingActiveTypeAnswersThePermissiveSchema) {
    // Assigned directly instead of through set_active, so that active names a type the catalog
    // does not hold.
    store->catalog_mut()->active = "nowhere";
    EXPECT_EQ(*store->active_graph_type(), *Schema::permissive());
    EXPECT_TRUE(store->catalog()->types.contains("DEFAULT"));  // inferred anyway: it was pending
    // Having no active type gives the same permissive answer as naming one that is absent.
    store->catalog_mut()->active.reset();
    EXPECT_EQ(*store->active_graph_type(), *Schema::permissive());
}

TEST_F(CatalogStore, PersistedCatalogReachesTheFileAtOnce) {
    ASSERT_TRUE(store->catalog_mut()->create_graph_type("social", {node_t({"Person"})}, {}).ok());
    ASSERT_TRUE(store->catalog_mut()->set_active("social").ok());
    ASSERT_TRUE(store->persist_catalog().ok());
    const uint32_t first_root = store->catalog_root;
    FileHeader h = header_on_disk();
    EXPECT_EQ(h.catalog_root, first_root);
    EXPECT_EQ(h.active_graph_type, std::string("social"));

    // A rewrite puts the new chain in place and returns the old one's pages to the free list.
    ASSERT_TRUE(store->catalog_mut()->drop_graph_type("social").ok());
    ASSERT_TRUE(store->persist_catalog().ok());
    h = header_on_disk();
    EXPECT_EQ(h.catalog_root, store->catalog_root);
    // The new chain starts on another page, so the old one was still whole while the new one was
    // being written. Its first page then heads the free list, as checked below.
    EXPECT_NE(h.catalog_root, first_root);
    // Dropping the active type also clears the active name, which leaves the header without one.
    EXPECT_FALSE(h.active_graph_type.has_value());
    EXPECT_EQ(h.free_list_head, first_root);

    reopen();
    auto cat = store->catalog();
    EXPECT_FALSE(cat->types.contains("social"));
    EXPECT_EQ(cat->active, std::string("DEFAULT"));  // nothing active in the file: DEFAULT at open
}

TEST_F(CatalogStore, AFailedRewriteLeavesFileAndHeaderAsTheyWere) {
    // A first successful write gives the failed one below a catalog and a header name, "DEFAULT",
    // that must survive it.
    ASSERT_TRUE(store->persist_catalog().ok());
    const uint32_t root = store->catalog_root;
    std::vector<std::string> names;
    for (int i = 0; i < 600; ++i)
        names.push_back("L" + std::to_string(i));
    ASSERT_TRUE(store->catalog_mut()->create_graph_type("deep", {node_t({})}, {}).ok());
    // Replaces the placeholder type registered above by writing to the map directly; its single
    // node type carries the 600 labels L0 to L599.
    store->catalog_mut()->types["deep"] =
        Schema::create({VariableType::node(DescriptorType{LabelType::from_labels(names), {}})}, {});
    ASSERT_TRUE(store->catalog_mut()->set_active("deep").ok());
    // The file may not grow: the new chain cannot be written.
    const auto size = fs::file_size(path_);
    // The limit equals the present size, so a write past the end of the file fails. The lambda
    // reports through its return value and stderr instead of through test macros.
    EXPECT_TRUE(file_size_limit::run(size, [&] {
        auto failed = store->persist_catalog();
        if (failed.ok()) {
            fprintf(stderr, "the rewrite succeeded\n");
            return false;
        }
        // The store's own root and header must be unchanged too, not just the file: the header
        // still says "DEFAULT" although the catalog in memory has "deep" active.
        return store->catalog_root == root &&
               store->pager.borrow_mut()->header().active_graph_type == "DEFAULT";
    }));
    EXPECT_EQ(fs::file_size(path_), size);
    const FileHeader h = header_on_disk();
    EXPECT_EQ(h.catalog_root, root);
    EXPECT_EQ(h.active_graph_type, std::string("DEFAULT"));

    // Allowed to grow, the same catalog is written and reads back.
    ASSERT_TRUE(store->persist_catalog().ok());
    reopen();
    ASSERT_TRUE(store->catalog()->find("deep"));
    EXPECT_EQ(store->catalog()->find("deep")->nodes[0].descriptor()->label,
              LabelType::from_labels(names));
}

TEST_F(CatalogStore, LongActiveNamesAreCutInTheHeaderButKeptInTheCatalog) {
    const std::string name(40, 'n');
    ASSERT_TRUE(store->catalog_mut()->create_graph_type(name, {}, {}).ok());
    ASSERT_TRUE(store->catalog_mut()->set_active(name).ok());
    ASSERT_TRUE(store->persist_catalog().ok());
    // The header keeps 31 of the 40 characters, so after reopening the full name can only come
    // from the catalog itself.
    EXPECT_EQ(header_on_disk().active_graph_type, std::string(31, 'n'));
    reopen();
    EXPECT_EQ(store->catalog()->active, name);
}

}  // namespace
}  // namespace mirelo
