// Damage the open does not look for (record cells, string ids) met by a later read: the store
// opens, and the read throws CorruptData naming the file, never an internal fault.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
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

struct Cell {
    uint64_t offset = 0;  // of the cell in the file
    uint64_t slot_offset = 0;
};

// Node a :A {s: "x"} and edge a-[:R {w: "y"}]->a; the cells of node 0 and edge 0.
std::pair<Cell, Cell> write_fixture(const std::string& path) {
    auto graph = MemoryGraphStore::from_json_str(
        R"({"nodes": [{"id": "a", "labels": ["A"], "props": {"s": "x"}}],
            "edges": [{"id": "r", "labels": ["R"], "endpoints": ["a", "a"], "directionality": "->",
                       "props": {"w": "y"}}]})");
    EXPECT_TRUE(graph.ok());
    EXPECT_TRUE(write_graph_file(*graph, path).ok());
    auto store = LazyGraphStore::open(path).value();
    const auto cell_of = [&](RecordLocator loc) {
        Page page = store->pager.borrow_mut()->read_page(loc.page).value();
        const uint64_t slot = record_layout::kSlots + record_layout::kSlotWidth * loc.slot;
        return Cell{uint64_t{loc.page} * kPageSize + load_u16(page.data() + slot),
                    uint64_t{loc.page} * kPageSize + slot};
    };
    return {cell_of(store->node_locators[0]), cell_of(store->edge_locators[0])};
}

void patch(const std::string& path, uint64_t offset, std::vector<uint8_t> bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> u32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

TEST(StoreDamage, AReadOfDamagedDataAfterOpenThrowsCorruptData) {
    // Record layout: u32 external id, u16 label count, u32 labels, u16 property count, then
    // (u32 key, u8 tag, payload) per property; an edge record continues the same way.
    struct Case {
        std::string name;
        bool edge_cell;
        uint64_t at;  // from the cell start (or the slot entry when `slot`)
        std::vector<uint8_t> bytes;
        bool slot;
        std::function<void(const LazyGraphStore&)> read;
    };
    const std::vector<Case> cases = {
        {"external id", false, 0, u32(0xFFFFFF00), false,
         [](const LazyGraphStore& s) { s.node_external_id(0); }},
        {"label id", false, 6, u32(0xFFFFFF00), false,
         [](const LazyGraphStore& s) { s.node_labels(0); }},
        {"property key", false, 12, u32(0xFFFFFF00), false,
         [](const LazyGraphStore& s) { s.node_properties(0); }},
        {"string value", false, 17, u32(0xFFFFFF00), false,
         [](const LazyGraphStore& s) { s.node_properties(0); }},
        {"value tag",
         false,
         16,
         {0x7F},
         false,
         [](const LazyGraphStore& s) { s.node_properties(0); }},
        {"property count",
         false,
         10,
         {0xFF, 0xFF},
         false,
         [](const LazyGraphStore& s) { s.node_labels(0); }},
        {"slot offset",
         false,
         0,
         {3, 0},
         true,
         [](const LazyGraphStore& s) { s.node_properties(0); }},
        {"edge label", true, 6, u32(0xFFFFFF00), false,
         [](const LazyGraphStore& s) { s.edge_labels(0); }},
        {"edge value", true, 17, u32(0xFFFFFF00), false,
         [](const LazyGraphStore& s) { s.edge_properties(0); }},
    };
    // The automatic index build reads every node record at open and would find the damage first.
    ::setenv("MIRELO_DISABLE_AUTO_INDEXES", "1", 1);
    for (const Case& c : cases) {
        const std::string path = temp_path("store_damage", "g.db");
        const auto [node, edge] = write_fixture(path);
        const Cell& cell = c.edge_cell ? edge : node;
        patch(path, (c.slot ? cell.slot_offset : cell.offset) + c.at, c.bytes);
        auto opened = LazyGraphStore::open(path);
        ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().message;
        try {
            c.read(**opened);
            ADD_FAILURE() << c.name << ": the read succeeded";
        } catch (const CorruptData& e) {
            EXPECT_EQ(e.path(), path) << c.name;
            EXPECT_EQ(std::string(e.what()).rfind("database file " + path + " is damaged: ", 0), 0u)
                << e.what();
            EXPECT_FALSE(e.detail().empty()) << c.name;
        }
        // Undamaged parts still read.
        if (c.edge_cell)
            EXPECT_EQ(sorted((*opened)->node_properties(0)), sorted(props({{"s", vs("x")}})))
                << c.name;
        else
            EXPECT_EQ((*opened)->edge_source(0), 0u) << c.name;
    }
    ::unsetenv("MIRELO_DISABLE_AUTO_INDEXES");
}

TEST(StoreDamage, TheAutomaticIndexBuildRefusesAStringIdOutsideTheTable) {
    const std::string path = temp_path("store_damage", "g.db");
    const Cell node = write_fixture(path).first;
    const size_t strings = LazyGraphStore::open(path).value()->strings.size();
    patch(path, node.offset + 17, u32(0xFFFFFF00));
    auto opened = LazyGraphStore::open(path);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message,
              fmt::format("string id 4294967040 is not in the string table ({} strings)", strings));
}

}  // namespace
}  // namespace mirelo
