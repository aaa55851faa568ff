/*
 * Checks how index definitions are stored, first as JSON text and then as a chain of pages in a
 * database file. The text test turns specs into JSON and back and fixes the exact error messages.
 * The page test hands the root returned by one write to the next, so that the old chain can be
 * freed, and reads the result back through a second pager.
 */
#include "store/secondary_index_io.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

namespace mirelo {
namespace {

namespace fs = std::filesystem;

TEST(IndexSpecsJsonTest, WritesDeclaredDefinitionsAndReadsForms) {
    // The quote inside the second name must be escaped on writing and restored on reading.
    std::vector<PersistedSpec> specs = {{"p_email", "Person", "email", 1}, {"t\"q", "T", "x", 0}};
    std::string text = index_specs_to_json(specs);
    EXPECT_EQ(
        text,
        R"([{"name":"p_email","label":"Person","prop":"email","kind":1},{"name":"t\"q","label":"T","prop":"x","kind":0}])");
    EXPECT_EQ(index_specs_from_json(text).value(), specs);

    struct Case {
        const char* text;
        const char* outcome;
    } cases[] = {
        {R"( [{"kind":7,"prop":"p","x":[1],"label":"L","name":"n"},["a","b","c",0]] )",
         R"([{"name":"n","label":"L","prop":"p","kind":7},{"name":"a","label":"b","prop":"c","kind":0}])"},
        {R"([])", "[]"},
        {R"({})", "invalid type: map, expected a sequence at line 1 column 1"},
        {R"([{"name":"n","label":"L","prop":"p"}])", "missing field `kind` at line 1 column 36"},
        {R"([{"label":"L"}])", "missing field `name` at line 1 column 14"},
        {R"([{"name":"n","name":"m"}])", "duplicate field `name` at line 1 column 19"},
        {R"([["a","b"]])",
         "invalid length 2, expected struct PersistedSpec with 4 elements at line 1 column 10"},
        {R"([["a","b","c",256]])", "invalid value: integer `256`, expected u8 at line 1 column 17"},
        {R"([["a","b","c",0,1]])", "trailing characters at line 1 column 17"},
        {R"([5])", "invalid type: integer `5`, expected struct PersistedSpec at line 1 column 2"},
        {R"([] [])", "trailing characters at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto r = index_specs_from_json(c.text);
        // Success and failure both end up as one string, so a single column can hold either
        // outcome. Writing the parsed specs back puts the fields in a fixed order and drops
        // unknown ones such as "x" in the first case.
        std::string got = r.ok() ? index_specs_to_json(*r) : r.error();
        EXPECT_EQ(got, c.outcome) << c.text;
    }
}

TEST(IndexSpecsChainTest, OnlyDeclaredIndexesReachTheFile) {
    fs::path dir = fs::temp_directory_path() / ("mirelo_index_specs_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        // The inner block closes both pagers before the directory is removed.
        Pager pager = std::move(Pager::create((dir / "db").string(), 2000)).value();
        // Two declared indexes share the name by_name on different labels. Both must be stored, so
        // a name alone does not identify a definition.
        std::vector<IndexInfo> infos = {
            {"Person_age_auto_btree", "Person", "age", 3, IndexKind::BTree, true},
            {"by_name", "Person", "name", 2, IndexKind::Hash, false},
            {"by_name", "City", "name", 0, IndexKind::BTree, false},
        };
        // With just an automatic index there is nothing to store, and the returned root is 0.
        EXPECT_EQ(write_index_specs(pager, {infos[0]}, 0).value(), 0u);
        EXPECT_EQ(pager.header().page_count, 1u);  // nothing written

        uint32_t root = write_index_specs(pager, infos, 0).value();
        EXPECT_EQ(pager.header().index_specs_root, root);
        // A second pager reads from the file, so the check does not depend on pages cached by the
        // writer.
        Pager reader = std::move(Pager::open((dir / "db").string(), 10)).value();
        auto specs = load_index_specs(reader, reader.header().index_specs_root);
        ASSERT_TRUE(specs.ok());
        // Hash is stored as 0 and BTree as 1, in the order of the input with the automatic entry
        // left out.
        EXPECT_EQ(*specs, (std::vector<PersistedSpec>{{"by_name", "Person", "name", 0},
                                                      {"by_name", "City", "name", 1}}));
        // A code with no kind of its own reads as BTree. The JSON reader lets such a code through,
        // as the 7 in the test above shows.
        EXPECT_EQ(index_kind_from_code(7), IndexKind::BTree);

        // Dropping every declared index removes the chain and frees its page.
        EXPECT_EQ(write_index_specs(pager, {infos[0]}, root).value(), 0u);
        EXPECT_EQ(pager.header().index_specs_root, 0u);
        EXPECT_EQ(pager.header().free_list_head, root);
        // Root 0 loads as an empty list, not as an error.
        EXPECT_TRUE(load_index_specs(pager, 0).value().empty());

        Page bad{};
        // The first byte of a page gives its type, and 8 is the Catalog type named in the message
        // below.
        bad[0] = 8;
        uint32_t n = pager.allocate_page().value();
        ASSERT_TRUE(pager.write_page(n, bad).ok());
        EXPECT_EQ(load_index_specs(pager, n).error().message,
                  fmt::format(
                      "secondary-index root page {} has type Catalog, expected SecondaryIndex", n));
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace mirelo
