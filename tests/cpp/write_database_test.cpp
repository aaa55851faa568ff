#include "store/write_database.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "pager/pager.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;

class WriteDatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "mirelo_write_db_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name = "db") const { return (dir_ / name).string(); }

    static MemoryGraphStore graph(const std::string& node_props) {
        auto g = MemoryGraphStore::from_json_str(
            R"({"nodes": [{"id": "a", "labels": ["P"], "props": )" + node_props +
            R"(}, {"id": "b", "labels": ["P"]}],
                "edges": [{"id": "e", "labels": ["K"], "endpoints": ["a", "b"], "directionality": "->"}]})");
        if (!g)
            throw std::runtime_error(g.error().to_string());
        return std::move(*g);
    }
    static void write_text(const std::string& p, const std::string& text) {
        std::ofstream(p) << text;
    }
    static std::string read_text(const std::string& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
};

TEST_F(WriteDatabaseTest, WritesAnOpenableFileAndReplacesWhatWasThere) {
    const MemoryGraphStore g = graph(R"({"n": 1})");
    for (int round = 0; round < 2; ++round) {  // the second round replaces the first file
        ASSERT_TRUE(write_database(g, path()).ok()) << round;
        auto pager = Pager::open(path(), 16);
        ASSERT_TRUE(pager.ok()) << pager.error().message;
        EXPECT_EQ(pager->header().node_count, 2u);
        EXPECT_EQ(pager->header().edge_count, 1u);
        EXPECT_FALSE(fs::exists(path() + ".tmp"));
    }
    EXPECT_EQ(g.node_count(), 2u);  // the graph is only read
}

TEST_F(WriteDatabaseTest, FailureIsIoAndLeavesTheOldFileAndNoTemporary) {
    write_text(path(), "old content");
    // A temporal property cannot be stored, so the writer fails after creating its file.
    MemoryGraphStore g = graph("{}");
    g.node_props.mutable_at(0).insert_or_assign("d", Value(Value::Date{3}));
    auto result = write_database(g, path());
    ASSERT_FALSE(result.ok());
    ASSERT_TRUE(std::holds_alternative<GraphLoadError::Io>(result.error().error));
    EXPECT_EQ(result.error().to_string(),
              "I/O error: temporal values cannot be stored as properties yet");
    EXPECT_EQ(read_text(path()), "old content");
    EXPECT_FALSE(fs::exists(path() + ".tmp"));

    auto missing_dir = write_database(graph("{}"), path("absent/db"));
    ASSERT_FALSE(missing_dir.ok());
    EXPECT_TRUE(std::holds_alternative<GraphLoadError::Io>(missing_dir.error().error));
}

TEST_F(WriteDatabaseTest, AnImportAfterACrashReplacesTheStaleTemporaryFile) {
    write_text(path() + ".tmp", "half a database");
    ASSERT_TRUE(write_database(graph(R"({"n": 1})"), path()).ok());
    EXPECT_EQ(Pager::open(path(), 16).value().header().node_count, 2u);
    EXPECT_FALSE(fs::exists(path() + ".tmp"));

    // A directory there is not a leftover: refused, named, and left in place.
    fs::create_directory(path() + ".tmp");
    auto refused = write_database(graph("{}"), path());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().to_string().find(path() + ".tmp: "), std::string::npos)
        << refused.error().to_string();
    EXPECT_TRUE(fs::is_directory(path() + ".tmp"));
    EXPECT_EQ(Pager::open(path(), 16).value().header().node_count, 2u);
}

}  // namespace
}  // namespace mirelo
