/*
 * Checks writing a graph to a database file and later installing the DEFAULT graph type into it,
 * on real files in a temporary folder. The fixture gives each test its own folder and a tiny
 * two-node graph, while two seeded generators produce larger JSON and CSV imports. Tests write a
 * file, reopen it through the pager or the lazy store, and compare counts, bytes or error text. A
 * recurring check is that the ".tmp" sibling of the target is gone afterwards, whether the write
 * succeeded or failed.
 */
#include "store/write_database.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "file_size_limit.h"
#include "pager/pager.h"
#include "store/infer_default.h"
#include "store/lazy.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;

// googletest builds a new fixture object for each test, so no test sees files left by another.
class WriteDatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the template must be a mutable
        // string that ends in them.
        std::string tmpl = (fs::temp_directory_path() / "mirelo_write_db_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    // This runs even when SetUp failed; dir_ is then still empty and remove_all finds nothing to
    // delete.
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name = "db") const { return (dir_ / name).string(); }

    // node_props is spliced in unescaped as the props of node a, so it must be a complete JSON
    // object such as {"n": 1}. Node b has no props. Tests rely on the result having two nodes and
    // one edge.
    static MemoryGraphStore graph(const std::string& node_props) {
        auto g = MemoryGraphStore::from_json_str(
            R"({"nodes": [{"id": "a", "labels": ["P"], "props": )" + node_props +
            R"(}, {"id": "b", "labels": ["P"]}],
                "edges": [{"id": "e", "labels": ["K"], "endpoints": ["a", "b"], "directionality": "->"}]})");
        // The ASSERT macros return void and cannot be used in a function that returns a graph, so
        // a bad document is reported by throwing.
        if (!g)
            throw std::runtime_error(g.error().to_string());
        return std::move(*g);
    }
    static void write_text(const std::string& p, const std::string& text) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the caller goes on.
        std::ofstream(p) << text;
    }
    static std::string read_text(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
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
    // The value is put straight into the built graph, so loading succeeds and the failure comes
    // from the writer.
    g.node_props.mutable_at(0).insert_or_assign("d", Value(Value::Date{3}));
    auto result = write_database(g, path());
    ASSERT_FALSE(result.ok());
    ASSERT_TRUE(std::holds_alternative<GraphLoadError::Io>(result.error().error));
    // The whole text is compared, so changing either the prefix or the writer's message breaks
    // this test.
    EXPECT_EQ(result.error().to_string(),
              "I/O error: temporal values cannot be stored as properties yet");
    EXPECT_EQ(read_text(path()), "old content");
    EXPECT_FALSE(fs::exists(path() + ".tmp"));

    // The parent folder does not exist, so this write cannot create a file, yet it must report the
    // same Io kind.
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

// A seeded import document: nodes with one to three labels and up to three properties of mixed
// kinds, edges of three labels in both directionalities, some with properties.
std::string seeded_json(uint32_t nodes, uint32_t edges) {
    // The fixed seed makes the picks repeat from run to run, so a failure can be reproduced.
    std::mt19937 rng(91);
    // Gives a value from 0 to n - 1, so n must not be zero.
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    const char* names[] = {"Person", "City", "Tag", "Admin"};
    // Each entry is raw JSON text pasted in as a value. The last is an integer too large for 64
    // bits, and others cover an escape, negative zero and nesting.
    const char* values[] = {"7",
                            "-2.5e3",
                            R"("x\u00e9")",
                            "true",
                            "null",
                            R"([1, "x", [false]])",
                            R"({"k": -0.0, "e": {"f": 7}})",
                            "123456789012345678901"};
    std::string t = R"({"nodes": [)";
    for (uint32_t i = 0; i < nodes; ++i) {
        std::string labels = fmt::format(R"("{}")", names[pick(4)]);
        // pick(3) adds zero to two labels to the first one. Draws are independent, so a node may
        // list the same label twice.
        for (uint32_t extra = pick(3); extra > 0; --extra)
            labels += fmt::format(R"(, "{}")", names[pick(4)]);
        // k counts down, so a pick of 3 writes p3, p2 and p1: keys never repeat within a node. The
        // separator is left out only while props is still empty.
        std::string props;
        for (uint32_t k = pick(4); k > 0; --k)
            props += fmt::format(R"({}"p{}": {})", props.empty() ? "" : ", ", k, values[pick(8)]);
        // Doubled braces are literal ones. With i = 1 the text starts with a comma and then {"id":
        // "v1", and the run of closing braces ends first props, then the node.
        t += fmt::format(R"({}{{"id": "v{}", "labels": [{}], "props": {{{}}}}})", i ? ", " : "", i,
                         labels, props);
    }
    t += R"(], "edges": [)";
    for (uint32_t j = 0; j < edges; ++j) {
        // The edge object is left open here so that props can follow; the brace appended at the
        // end of the loop body closes it. Both endpoints are drawn freely, so self-loops and
        // parallel edges can occur, and about one edge in four gets "~~".
        t += fmt::format(
            R"({}{{"id": "e{}", "labels": ["{}"], "endpoints": ["v{}", "v{}"], "directionality": "{}")",
            j ? ", " : "", j, names[pick(3)], pick(nodes), pick(nodes), pick(4) ? "->" : "~~");
        if (pick(2) == 0)
            t += fmt::format(R"(, "props": {{"w": {}, "z": {}}})", values[pick(8)], pick(50));
        t += "}";
    }
    return t + "]}";
}

// A seeded CSV folder: people, some of them also employees (two label sets), cities, and two
// edge files with properties.
void write_seeded_csv(const fs::path& dir, uint32_t nodes, uint32_t edges) {
    fs::create_directories(dir);
    std::mt19937 rng(92);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    std::ofstream(dir / "varavev_import_config.json") << R"({"files": [
        {"path": "Person.csv", "columns": {"id": "STRING", "score": "DOUBLE", "name": "STRING"}},
        {"path": "Employee.csv", "columns": {"id": "STRING", "since": "INT64"}},
        {"path": "City.csv", "columns": {"id": "STRING", "tags": "STRING"}},
        {"path": "Person_Visits_City.csv", "columns": {"src_id": "STRING", "dst_id": "STRING", "times": "INT64"}},
        {"path": "knows.csv", "label": "KNOWS", "columns": {"src_id": "STRING", "dst_id": "STRING"}}]})";
    // These streams stay open until the function returns, and their destructors flush them, so the
    // folder is complete only after the call.
    std::ofstream people(dir / "Person.csv"), staff(dir / "Employee.csv"), cities(dir / "City.csv"),
        visits(dir / "Person_Visits_City.csv"), knows(dir / "knows.csv");
    people << "id,score,name\n";
    staff << "id,since\n";
    for (uint32_t i = 0; i < nodes; ++i) {
        // Scores are multiples of 0.25 up to 249.75, short enough for the stream's default
        // precision to print exactly.
        people << "p" << i << "," << pick(1000) / 4.0 << ",n" << pick(100) << "\n";
        if (pick(3) == 0)
            staff << "p" << i << "," << 1990 + pick(30) << "\n";
    }
    cities << "id,tags\n";
    // The field is quoted with its inner quotes doubled, so a pick of 5 reads back as [5, "a, b"]
    // and the commas inside do not split the column.
    for (uint32_t i = 0; i < nodes / 4; ++i)
        cities << "c" << i << ",\"[" << pick(9) << ", \"\"a, b\"\"]\"\n";
    visits << "src_id,dst_id,times\n";
    knows << "src_id,dst_id\n";
    for (uint32_t j = 0; j < edges; ++j) {
        // City ids run from 0 to nodes / 4 - 1, so nodes must be at least 4 whenever edges are
        // written; otherwise pick would divide by zero.
        visits << "p" << pick(nodes) << ",c" << pick(nodes / 4) << "," << pick(7) << "\n";
        knows << "p" << pick(nodes) << ",p" << pick(nodes) << "\n";
    }
}

// An import installs DEFAULT without opening the whole store: the file it leaves must be the
// very file that writing, a full open, installing DEFAULT and persisting the catalog leave.
TEST_F(WriteDatabaseTest, InstallingDefaultLeavesTheBytesOfAFullReopen) {
    write_seeded_csv(dir_ / "csv_in", 1500, 2000);
    auto from_json = MemoryGraphStore::from_json_str(seeded_json(2000, 5000));
    ASSERT_TRUE(from_json.ok()) << from_json.error().to_string();
    auto from_csv = MemoryGraphStore::from_csv_dir((dir_ / "csv_in").string());
    ASSERT_TRUE(from_csv.ok()) << from_csv.error().message;
    const MemoryGraphStore empty = GraphBuilder().finish();
    const std::pair<const char*, const MemoryGraphStore*> graphs[] = {
        {"json", &*from_json}, {"csv", &*from_csv}, {"empty", &empty}};
    for (const auto& [name, g] : graphs) {
        const std::string full = path(std::string(name) + "_full");
        const std::string narrow = path(std::string(name) + "_narrow");
        ASSERT_TRUE(write_database(*g, full).ok()) << name;
        // Taken before any catalog is stored, as the baseline for the growth check below.
        const auto written_size = fs::file_size(full);
        // One written file for both, so even the file identity is shared.
        fs::copy_file(full, narrow);

        auto opened = LazyGraphStore::open(full);
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        (*opened)->catalog_mut()->install_default(infer_default_graph_type(*g));
        ASSERT_TRUE((*opened)->persist_catalog().ok()) << name;
        // Drops the opened store before the file's bytes are read for comparison.
        opened->reset();

        auto installed = install_imported_default(*g, narrow);
        ASSERT_TRUE(installed.ok()) << name << ": " << installed.error().message;
        const std::string bytes = read_text(full);
        // Without this check, two files that both stayed as first written would also compare
        // equal.
        EXPECT_GT(bytes.size(), written_size) << name;  // the catalog took pages
        // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary files.
        EXPECT_TRUE(bytes == read_text(narrow)) << name;

        // Equal bytes alone do not show that the result is usable, so the file is opened again and
        // DEFAULT must be both present and active.
        auto reopened = LazyGraphStore::open(narrow);
        ASSERT_TRUE(reopened.ok()) << reopened.error().message;
        EXPECT_EQ((*reopened)->catalog()->active, std::optional<std::string>("DEFAULT")) << name;
        EXPECT_TRUE((*reopened)->catalog()->types.contains("DEFAULT")) << name;
    }
}

TEST_F(WriteDatabaseTest, InstallingDefaultNamesTheStepThatFailed) {
    const MemoryGraphStore g = graph(R"({"n": 1})");
    auto missing = install_imported_default(g, path("absent"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().step, InstallDefaultError::Step::Reopen);
    EXPECT_FALSE(missing.error().message.empty());

    // This file exists, unlike the one above, but its content is not a database, so the same step
    // fails with a different message.
    write_text(path("junk"), std::string(8192, 'x'));
    auto junk = install_imported_default(g, path("junk"));
    ASSERT_FALSE(junk.ok());
    EXPECT_EQ(junk.error().step, InstallDefaultError::Step::Reopen);
    EXPECT_EQ(junk.error().message, "not a GQL database file (bad magic)");

    // A file that may not grow takes no catalog pages.
    ASSERT_TRUE(write_database(g, path()).ok());
    // The limit equals the current size, so the written database still fits but any added page
    // does not.
    const auto size = fs::file_size(path());
    EXPECT_TRUE(file_size_limit::run(size, [&] {
        auto full = install_imported_default(g, path());
        // The success test comes first, so error() is read only when there is an error. The
        // callback reports its verdict through its return value, which the outer EXPECT_TRUE
        // checks.
        if (full.ok() || full.error().step != InstallDefaultError::Step::PersistCatalog) {
            fprintf(stderr, "the catalog write did not fail as persisting\n");
            return false;
        }
        return !full.error().message.empty();
    }));
    EXPECT_EQ(fs::file_size(path()), size);
    // The same install succeeds once the limit no longer applies, which shows that the failed
    // attempt left the database usable.
    EXPECT_TRUE(install_imported_default(g, path()).ok());
}

}  // namespace
}  // namespace mirelo
