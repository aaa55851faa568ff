// The whole-file save: graph, catalog and declared index definitions through a temporary file.
#include "store/save.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "file_size_limit.h"
#include "pager/pager.h"
#include "store/catalog_io.h"
#include "store/io.h"
#include "store/secondary_index_io.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory, named after the process id and the test, with the database at
// g.db inside it. Since nothing else lives there, files() can list the whole directory and show up
// any temporary file a save leaves behind.
class SaveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("mirelo_save_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier run that had the same process id would add stray names to
        // files().
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        db_ = (dir_ / "g.db").string();
        graph_ = MemoryGraphStore::from_json_str(
                     R"({"nodes": [{"id": "a", "labels": ["A"], "props": {"k": 1}}], "edges": []})")
                     .value();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Uses EXPECT rather than ASSERT because ASSERT returns without a value, which does not
    // compile in a function that returns a catalog.
    static GraphTypeCatalog sample_catalog() {
        GraphTypeCatalog cat;
        EXPECT_TRUE(cat.create_graph_type(
                           "t", {VariableType::node(DescriptorType{LabelType::label("A"), {}})}, {})
                        .ok());
        EXPECT_TRUE(cat.set_active("t").ok());
        return cat;
    }
    // One automatic and one declared index over the same label and property. The two differ in
    // kind as well, so the test can tell which of them was stored.
    static std::vector<IndexInfo> sample_indexes() {
        return {IndexInfo{"A_k_auto_hash", "A", "k", 1, IndexKind::Hash, true},
                IndexInfo{"by_k", "A", "k", 1, IndexKind::BTree, false}};
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_))
            out.push_back(e.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted before they are compared
        // with a list.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_;
    std::string db_;
    MemoryGraphStore graph_;
};

TEST_F(SaveTest, ReplacesTheFileWithGraphCatalogAndDeclaredIndexes) {
    // The file starts out holding an empty graph, so the node count of 1 read back below can come
    // only from the save.
    ASSERT_TRUE(write_graph_file(
                    MemoryGraphStore::from_json_str(R"({"nodes": [], "edges": []})").value(), db_)
                    .ok());
    ASSERT_TRUE(save_database(graph_, sample_catalog(), sample_indexes(), db_).ok());
    EXPECT_EQ(files(), (std::vector<std::string>{"g.db"}));

    Pager pager = Pager::open(db_, 16).value();
    EXPECT_EQ(pager.header().node_count, 1u);
    EXPECT_FALSE(pager.header().active_graph_type.has_value());  // the catalog carries it
    auto cat = load_catalog(pager, pager.header().catalog_root);
    ASSERT_TRUE(cat.ok());
    EXPECT_EQ(catalog_to_json(*cat), catalog_to_json(sample_catalog()));
    auto specs = load_index_specs(pager, pager.header().index_specs_root);
    ASSERT_TRUE(specs.ok());
    // Just by_k comes back, since the automatic index is not stored. The last field is the stored
    // kind code, 1 for BTree.
    EXPECT_EQ(*specs, (std::vector<PersistedSpec>{{"by_k", "A", "k", 1}}));

    // A second save right after the first succeeds as well.
    ASSERT_TRUE(save_database(graph_, GraphTypeCatalog{}, {}, db_).ok());
    Pager again = Pager::open(db_, 16).value();
    // A root of 0 means that no definitions are stored. The earlier save had stored one, so this
    // also shows that old definitions are not carried over.
    EXPECT_EQ(again.header().index_specs_root, 0u);
}

TEST_F(SaveTest, AStaleTemporaryFileFromACrashDoesNotBlockTheSave) {
    ASSERT_TRUE(write_graph_file(graph_, db_).ok());
    // The save builds its new file at the database path plus ".tmp". A plain file already there is
    // replaced, unlike the links and the directory in the next test.
    std::ofstream(db_ + ".tmp") << "left by a crash";
    ASSERT_TRUE(save_database(graph_, sample_catalog(), {}, db_).ok());
    EXPECT_EQ(files(), (std::vector<std::string>{"g.db"}));
    // write_graph_file was given no catalog, so a nonzero root shows that the saved file took the
    // place of the old one.
    EXPECT_NE(Pager::open(db_, 16).value().header().catalog_root, 0u);
}

// The save must refuse when the temporary path holds a link or a directory. It must leave the
// obstacle, the link's target and the database as they were, and name the path in its error.
TEST_F(SaveTest, SomethingElseAtTheTemporaryPathIsRefusedByName) {
    ASSERT_TRUE(write_graph_file(graph_, db_).ok());
    const std::string before = read_whole_file(db_).value();
    const std::string tmp = db_ + ".tmp";
    const std::string target = (dir_ / "elsewhere").string();
    std::ofstream(target) << "not ours";
    // These are functions rather than ready-made files because all three use the same path: each
    // is set up, tested and removed before the next one.
    const std::vector<std::function<void()>> obstacles = {
        [&] { fs::create_symlink(target, tmp); },            // a link to a file
        [&] { fs::create_symlink(dir_ / "nothing", tmp); },  // a dangling link
        [&] { fs::create_directory(tmp); },
    };
    for (size_t i = 0; i < obstacles.size(); ++i) {
        obstacles[i]();
        auto failed = save_database(graph_, GraphTypeCatalog{}, {}, db_);
        ASSERT_FALSE(failed.ok()) << i;
        EXPECT_EQ(failed.error().kind, IoErrorKind::AlreadyExists) << i;
        EXPECT_NE(failed.error().message.find(tmp + ": "), std::string::npos)
            << failed.error().message;
        // symlink_status looks at the link itself. Following it would report the dangling link as
        // missing even though it is still there.
        EXPECT_TRUE(fs::exists(fs::symlink_status(tmp))) << i;
        EXPECT_EQ(read_whole_file(db_).value(), before) << i;
        EXPECT_EQ(read_whole_file(target).value(), "not ours") << i;
        // Removes the link and not its target, so "elsewhere" remains for the next round.
        fs::remove(tmp);
    }
}

// Makes the save fail at three stages, namely writing the catalog, writing the graph and the final
// rename. After each one the directory must hold no temporary file.
TEST_F(SaveTest, AFailedSaveRemovesItsTemporaryFileAndKeepsTheDatabase) {
    ASSERT_TRUE(write_graph_file(graph_, db_).ok());
    const std::string before = read_whole_file(db_).value();

    // The catalog cannot be written: the file may grow no further than the graph needs, so the
    // graph file is complete by then.
    std::vector<std::string> names;
    for (int i = 0; i < 600; ++i)
        names.push_back("L" + std::to_string(i));
    GraphTypeCatalog deep;
    ASSERT_TRUE(
        deep.create_graph_type(
                "deep", {VariableType::node(DescriptorType{LabelType::from_labels(names), {}})}, {})
            .ok());
    // The limit is the size of the file with the graph alone, so the 600-label catalog is what
    // goes over it. The lambda gives its verdict as a return value and prints the reason to
    // stderr.
    EXPECT_TRUE(file_size_limit::run(before.size(), [&] {
        auto failed = save_database(graph_, deep, {}, db_);
        if (failed.ok()) {
            fprintf(stderr, "the save succeeded\n");
            return false;
        }
        fprintf(stderr, "the save failed: %s\n", failed.error().message.c_str());

        return files() == std::vector<std::string>{"g.db"} &&
               read_whole_file(db_).value() == before;
    }));
    // Without the limit the same catalog saves (two levels per label cost no stack).
    ASSERT_TRUE(save_database(graph_, deep, {}, db_).ok());

    // The graph itself cannot be written.
    auto dated =
        MemoryGraphStore::from_json_str(R"({"nodes": [{"id": "a", "labels": ["A"]}], "edges": []})")
            .value();
    // JSON has no date type, so the date is put straight into the properties of node 0.
    dated.node_props.mutable_at(0).emplace("d", Value(Value::Date{3}));
    auto failed = save_database(dated, GraphTypeCatalog{}, {}, db_);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "temporal values cannot be stored as properties yet");
    EXPECT_EQ(files(), (std::vector<std::string>{"g.db"}));

    // The rename fails: the target is a directory.
    const std::string target = (dir_ / "sub").string();
    // A file cannot be renamed over a directory, so this save gets as far as its last step before
    // failing.
    fs::create_directories(target + "/x");
    failed = save_database(graph_, GraphTypeCatalog{}, {}, target);
    ASSERT_FALSE(failed.ok());
    // The listing has no "sub.tmp", so the finished temporary file was removed after the rename
    // failed.
    EXPECT_EQ(files(), (std::vector<std::string>{"g.db", "sub"}));

    // Nothing is left in the way of the next save.
    ASSERT_TRUE(save_database(graph_, GraphTypeCatalog{}, {}, db_).ok());
}

TEST_F(SaveTest, RemovingTheTripleIndexSidecar) {
    // A missing sidecar counts as success, so callers need not check for it first.
    EXPECT_TRUE(remove_ltj_sidecar(db_).ok());  // none there
    std::ofstream(db_ + ".ltj") << "x";
    EXPECT_TRUE(remove_ltj_sidecar(db_).ok());
    EXPECT_FALSE(path_exists(db_ + ".ltj"));
    // A directory with something in it at the sidecar's path has to be reported as a failure.
    fs::create_directories(db_ + ".ltj/inner");
    EXPECT_FALSE(remove_ltj_sidecar(db_).ok());
}

}  // namespace
}  // namespace mirelo
