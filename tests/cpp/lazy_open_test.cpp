#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "model/graph.h"
#include "store/catalog_io.h"
#include "store/csr_check.h"
#include "store/io.h"
#include "store/lazy.h"
#include "store_test_support.h"

namespace mirelo {
namespace {

using namespace store_test;

using Ids = std::vector<uint32_t>;

std::string temp_path(const std::string& name) {
    return store_test::temp_path("lazy_open", name);
}

// Sets a variable for one scope; nullptr removes it.
class EnvGuard {
  public:
    EnvGuard(const char* name, const char* value) : name_(name) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvGuard() { ::unsetenv(name_); }

  private:
    const char* name_;
};

//   n0 :Person {name a}  n1 :Person {name b}  n2 :City  n3 (no label)
//   e0 n0->n1 :KNOWS   e1 n1->n2   e2 n2~n3 :NEAR   e3 n3~n3 :NEAR   e4 n0->n0 :KNOWS
MemoryGraphStore fixture_graph() {
    return MemoryGraphStore::from_parts(
        {"a", "b", "c", "d"},
        {labels({"Person"}), labels({"Person"}), labels({"City"}), labels({})},
        {props({{"name", vs("a")}}), props({{"name", vs("b")}}), props({{"pop", vi(7)}}),
         props({})},
        {"e0", "e1", "e2", "e3", "e4"},
        {labels({"KNOWS"}), labels({}), labels({"NEAR"}), labels({"NEAR"}), labels({"KNOWS"})},
        {props({}), props({}), props({}), props({}), props({})}, {0, 1, 2, 3, 0}, {1, 2, 3, 3, 0},
        {true, true, false, false, true});
}

std::string write_fixture(const std::string& name) {
    std::string path = temp_path(name);
    auto w = write_graph_file(fixture_graph(), path);
    EXPECT_TRUE(w.ok()) << w.error().message;
    return path;
}

std::unique_ptr<LazyGraphStore> open_ok(const std::string& path) {
    auto r = LazyGraphStore::open(path);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? std::move(r).value() : nullptr;
}

void edit_header(const std::string& path, const std::function<void(FileHeader&)>& edit) {
    auto pg = Pager::open(path, 16);
    ASSERT_TRUE(pg.ok());
    edit(pg->header());
    ASSERT_TRUE(pg->write_header().ok());
}

void edit_page(const std::string& path, uint32_t n, const std::function<void(Page&)>& edit) {
    auto pg = Pager::open(path, 16);
    ASSERT_TRUE(pg.ok());
    auto page = pg->read_page(n);
    ASSERT_TRUE(page.ok());
    edit(*page);
    ASSERT_TRUE(pg->write_page(n, *page).ok());
}

FileHeader header_of(const std::string& path) {
    auto pg = Pager::open(path, 16);
    EXPECT_TRUE(pg.ok());
    return pg->header();
}

// Every read of a store over the fixture, as it should answer with an empty overlay.
void expect_fixture_reads(const LazyGraphStore& s) {
    const MemoryGraphStore g = fixture_graph();
    ASSERT_EQ(s.node_count, g.node_count());
    ASSERT_EQ(s.edge_count, g.edge_count());
    for (NodeId n = 0; n < s.node_count; ++n) {
        EXPECT_EQ(s.node_labels(n), g.node_labels[n]);
        EXPECT_EQ(sorted(s.node_properties(n)), sorted(g.node_props[n]));
        EXPECT_EQ(s.node_external_id(n), g.node_ids[n]);
        EXPECT_EQ(s.out_edges(n), Ids(g.out_edges[n].begin(), g.out_edges[n].end()));
        EXPECT_EQ(s.in_edges(n), Ids(g.in_edges[n].begin(), g.in_edges[n].end()));
        EXPECT_EQ(s.undirected_edges(n),
                  Ids(g.undirected_edges[n].begin(), g.undirected_edges[n].end()));
    }
    for (EdgeId e = 0; e < s.edge_count; ++e) {
        EXPECT_EQ(s.edge_source(e), g.edge_src[e]);
        EXPECT_EQ(s.edge_target(e), g.edge_dst[e]);
        EXPECT_EQ(s.edge_is_directed(e), g.edge_directed[e]);
        EXPECT_EQ(s.edge_labels(e), g.edge_labels[e]);
        EXPECT_EQ(s.edge_external_id(e), g.edge_ids[e]);
    }
    EXPECT_EQ(s.undirected_edges(3), (Ids{2, 3, 3}));
    EXPECT_EQ(s.node_ids_with_label("Person"), (Ids{0, 1}));
    EXPECT_EQ(s.directed_edge_ids_with_label("KNOWS"), (Ids{0, 4}));
    EXPECT_EQ(s.undirected_edge_ids_with_label("NEAR"), (Ids{2, 3}));
}

TEST(LazyOpen, MissingPathCreatesAnEmptyDatabase) {
    const std::string path = temp_path("new.db");
    auto r = LazyGraphStore::open_or_create(path);
    ASSERT_TRUE(r.ok()) << r.error().message;
    const LazyGraphStore& s = **r;
    EXPECT_EQ(s.node_count, 0u);
    EXPECT_EQ(s.edge_count, 0u);
    EXPECT_TRUE(s.vector_stores.empty());
    EXPECT_TRUE(s.node_label_index.empty());
    EXPECT_TRUE(s.edge_label_index.empty());
    for (const CsrAdjacency* csr : {&s.out_adjacency, &s.in_adjacency, &s.undirected_adjacency}) {
        EXPECT_EQ(csr->offsets, Ids{0});
        EXPECT_TRUE(csr->entries.empty());
    }
    EXPECT_TRUE(s.node_ids().empty());
    {
        auto catalog = s.catalog_cell.borrow();
        EXPECT_EQ(catalog->active, std::optional<std::string>("DEFAULT"));
        EXPECT_TRUE(catalog->default_pending);
        EXPECT_TRUE(catalog->types.empty());
    }
    EXPECT_TRUE(s.registry_cell.borrow()->infos.empty());
    EXPECT_TRUE(is_regular_file(path));
}

TEST(LazyOpen, FilesThatExistAreNeverReplaced) {
    const std::string empty = temp_path("empty.db");
    std::ofstream(empty).close();
    auto r = LazyGraphStore::open_or_create(empty);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(*file_size(empty), 0u);

    const std::string junk = temp_path("junk.db");
    std::ofstream(junk) << std::string(4096, 'x');
    auto j = LazyGraphStore::open_or_create(junk);
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error().message, "not a GQL database file (bad magic)");
}

TEST(LazyOpen, OverlayStartsEmptyWithTheBaseCountsAsIdBases) {
    auto s = open_ok(write_fixture("bases.db"));
    ASSERT_TRUE(s);
    auto ov = s->overlay.borrow();
    EXPECT_EQ(ov->node_id_base, 4u);
    EXPECT_EQ(ov->edge_id_base, 5u);
    EXPECT_TRUE(ov->nodes.empty());
    EXPECT_EQ(s->file_identity, header_of(s->path).file_identity);
}

TEST(LazyOpen, TraceLinesFollowTheSwitch) {
    const std::string path = write_fixture("trace.db");
    const std::regex expected[] = {
        std::regex(R"(  pager open:           \d+\.\d{3}s)"),
        std::regex(R"(  string table load:    \d+\.\d{3}s)"),
        std::regex(R"(  topology \+ indexes:   \d+\.\d{3}s  \(4 nodes, 5 edges\))"),
        std::regex(R"(  catalog load:         \d+\.\d{3}s)"),
        std::regex(R"(  secondary index auto-build: \d+\.\d{3}s  \(\d+ indexes\))"),
        std::regex(R"(  secondary index DDL replay:  \d+\.\d{3}s  \(\d+ indexes total\))"),
    };
    {
        EnvGuard trace("MIRELO_TRACE_OPEN", "");
        ::testing::internal::CaptureStderr();
        auto s = open_ok(path);
        std::istringstream out(::testing::internal::GetCapturedStderr());
        std::vector<std::string> lines;
        for (std::string line; std::getline(out, line);)
            lines.push_back(line);
        ASSERT_EQ(lines.size(), 6u);  // no vector line without sidecars
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(lines[i], expected[i])) << lines[i];
    }
    {
        EnvGuard trace("MIRELO_TRACE_OPEN", "\xff");
        ::testing::internal::CaptureStderr();
        auto s = open_ok(path);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
}

TEST(LazyOpen, IndexSwitchesGovernTheBuildAndItsListing) {
    const std::string path = write_fixture("switches.db");
    {
        EnvGuard debug("MIRELO_DEBUG_INDEXES", "");
        ::testing::internal::CaptureStderr();
        auto s = open_ok(path);
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Only (Person, name) and (City, pop) identify their nodes: two kinds each.
        EXPECT_EQ(s->registry_cell.borrow()->infos.size(), 4u);
        EXPECT_EQ(err.rfind("auto-built 4 secondary indexes:\n", 0), 0u) << err;
        EXPECT_NE(err.find("  Person_name_auto_btree on (:Person {name}) — 2 entries\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("  City_pop_auto_hash on (:City {pop}) — 1 entries\n"),
                  std::string::npos)
            << err;
    }
    {
        EnvGuard debug("MIRELO_DEBUG_INDEXES", "");
        EnvGuard off("MIRELO_DISABLE_AUTO_INDEXES", "");
        EnvGuard trace("MIRELO_TRACE_OPEN", "");
        ::testing::internal::CaptureStderr();
        auto s = open_ok(path);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(s->registry_cell.borrow()->infos.empty());
        EXPECT_EQ(err.find("auto-built"), std::string::npos);
        EXPECT_NE(err.find("s  (0 indexes)\n"), std::string::npos) << err;
    }
    {
        EnvGuard vectors("MIRELO_DISABLE_VECTORS", "");
        EXPECT_FALSE(open_ok(path)->vectors_enabled);
    }
    EXPECT_TRUE(open_ok(path)->vectors_enabled);
}

TEST(LazyOpen, StoredActiveGraphTypeIsKept) {
    struct Case {
        std::optional<std::string> active;
        bool with_default_type;
        std::string want_active;
        bool want_pending;
    } cases[] = {
        {"Whatever", false, "Whatever", false},
        {std::nullopt, false, "DEFAULT", true},
        {std::nullopt, true, "DEFAULT", false},
    };
    for (const Case& c : cases) {
        const std::string path = write_fixture("catalog.db");
        {
            auto pg = Pager::open(path, 16);
            ASSERT_TRUE(pg.ok());
            GraphTypeCatalog catalog;
            catalog.active = c.active;
            if (c.with_default_type) {
                ASSERT_TRUE(catalog.create_graph_type("Other", {}, {}).ok());
                catalog.types.emplace("DEFAULT", catalog.types.at("Other"));
            }
            ASSERT_TRUE(write_catalog(*pg, catalog, 0).ok());
        }
        auto s = open_ok(path);
        auto catalog = s->catalog_cell.borrow();
        EXPECT_EQ(catalog->active, std::optional(c.want_active));
        EXPECT_EQ(catalog->default_pending, c.want_pending);
    }
}

TEST(LazyOpen, MissingTopologyIsRebuiltAndWrittenBackOnce) {
    struct Case {
        const char* name;
        std::function<void(FileHeader&)> strip;
    } cases[] = {
        {"every chain",
         [](FileHeader& h) {
             h.string_table_root = h.node_label_index_root = h.edge_label_index_root = 0;
             h.node_locators_root = h.edge_topology_root = h.csr_root = 0;
         }},
        {"locators only", [](FileHeader& h) { h.node_locators_root = 0; }},
        {"string page list only", [](FileHeader& h) { h.string_table_root = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_fixture("rebuild.db");
        const FileHeader written = header_of(path);
        edit_header(path, c.strip);
        const FileHeader stripped = header_of(path);

        auto first = open_ok(path);
        ASSERT_TRUE(first);
        expect_fixture_reads(*first);
        const FileHeader after = header_of(path);
        const auto roots = [](const FileHeader& h) {
            return std::vector<uint32_t>{h.string_table_root,     h.node_label_index_root,
                                         h.edge_label_index_root, h.node_locators_root,
                                         h.edge_topology_root,    h.csr_root};
        };
        for (size_t i = 0; i < roots(after).size(); ++i) {
            EXPECT_NE(roots(after)[i], 0u) << i;
            // Only what was missing is written: a chain the file had keeps its pages.
            if (roots(stripped)[i] != 0) {
                EXPECT_EQ(roots(after)[i], roots(stripped)[i]) << i;
            }
        }
        EXPECT_GT(after.page_count, written.page_count);
        // The store's own pager wrote the chains, so its header is the file's.
        EXPECT_EQ(first->pager.borrow()->header(), after);

        // A catalog write through the store's pager lands on fresh pages, not on the chains.
        {
            GraphTypeCatalog catalog;
            ASSERT_TRUE(catalog.create_graph_type("T", {}, {}).ok());
            catalog.active = "T";
            auto pg = first->pager.borrow_mut();
            ASSERT_TRUE(write_catalog(*pg, catalog, 0).ok());
        }
        const std::vector<RecordLocator> locators = first->node_locators;
        const std::vector<RecordLocator> edge_locators = first->edge_locators;
        const CsrAdjacency undirected = first->undirected_adjacency;
        first.reset();

        // The second open takes the stored chains and finds the same base.
        const uint32_t pages = header_of(path).page_count;
        auto second = open_ok(path);
        ASSERT_TRUE(second);
        expect_fixture_reads(*second);
        EXPECT_EQ(second->node_locators, locators);
        EXPECT_EQ(second->edge_locators, edge_locators);
        EXPECT_EQ(second->undirected_adjacency, undirected);
        EXPECT_EQ(header_of(path).page_count, pages);
        EXPECT_EQ(second->catalog_cell.borrow()->active, std::optional<std::string>("T"));
    }
}

TEST(LazyOpen, LegacyAdjacencyIsUsedWithoutCsrAndUnknownKindsSkipped) {
    const std::string path = write_fixture("legacy.db");
    {
        // One triple chain per node, from the fixture's adjacency, plus an entry of kind 7.
        auto pg = Pager::open(path, 16);
        ASSERT_TRUE(pg.ok());
        const MemoryGraphStore g = fixture_graph();
        std::vector<U32Pair> heads;
        for (NodeId n = 0; n < g.node_count(); ++n) {
            std::vector<std::pair<EdgeId, uint8_t>> list;
            for (EdgeId e : g.out_edges[n])
                list.emplace_back(e, 0);
            for (EdgeId e : g.in_edges[n])
                list.emplace_back(e, 1);
            for (EdgeId e : g.undirected_edges[n])
                list.emplace_back(e, 2);
            list.emplace_back(1, 7);
            auto page_no = pg->allocate_page();
            ASSERT_TRUE(page_no.ok());
            Page page{};
            page[0] = uint8_t(PageType::LabelIndex);
            store_u16(page.data() + 2, uint16_t(list.size()));
            for (size_t i = 0; i < list.size(); ++i) {
                uint8_t* at = page.data() + 8 + 9 * i;
                store_u32(at, list[i].first);
                store_u32(at + 4, 0);
                at[8] = list[i].second;
            }
            ASSERT_TRUE(pg->write_page(*page_no, page).ok());
            heads.emplace_back(n, *page_no);
        }
        auto root = write_pair_chain(*pg, heads);
        ASSERT_TRUE(root.ok());
        pg->header().legacy_adjacency_root = *root;
        pg->header().csr_root = 0;
        ASSERT_TRUE(pg->write_header().ok());
    }
    auto s = open_ok(path);
    ASSERT_TRUE(s);
    expect_fixture_reads(*s);
    // Without any adjacency chain every table is empty.
    edit_header(path, [](FileHeader& h) { h.legacy_adjacency_root = 0; });
    auto bare = open_ok(path);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->out_adjacency, CsrAdjacency::empty(4));
    EXPECT_EQ(bare->undirected_adjacency, CsrAdjacency::empty(4));
}

// The first entry of the chain rooted at `root` starts at byte 8 of its page.
constexpr size_t kFirstEntry = 8;

TEST(LazyOpen, DamagedStructuresFailTheOpenWithInvalidData) {
    struct Case {
        const char* name;
        std::function<void(const std::string&, const FileHeader&)> damage;
    } cases[] = {
        {"edge endpoint past the nodes",
         [](const std::string& p, const FileHeader& h) {
             edit_page(p, h.edge_topology_root,
                       [](Page& pg) { store_u32(pg.data() + kFirstEntry + 6, 99); });
         }},
        {"locator outside the file",
         [](const std::string& p, const FileHeader& h) {
             edit_page(p, h.node_locators_root,
                       [](Page& pg) { store_u32(pg.data() + kFirstEntry, 999999); });
         }},
        {"label list id past the nodes",
         [](const std::string& p, const FileHeader& h) {
             auto pg = Pager::open(p, 16);
             const uint32_t list_root =
                 load_u32(pg->read_page(h.node_label_index_root)->data() + kFirstEntry + 4);
             edit_page(p, list_root, [](Page& page) { store_u32(page.data() + kFirstEntry, 77); });
         }},
        {"label outside the string table",
         [](const std::string& p, const FileHeader& h) {
             edit_page(p, h.node_label_index_root,
                       [](Page& pg) { store_u32(pg.data() + kFirstEntry, 9999); });
         }},
        {"CSR offsets decrease",
         [](const std::string& p, const FileHeader& h) {
             auto pg = Pager::open(p, 16);
             const uint32_t out_offsets = load_u32(pg->read_page(h.csr_root)->data() + kFirstEntry);
             edit_page(p, out_offsets,
                       [](Page& page) { store_u32(page.data() + kFirstEntry + 4, 1000); });
         }},
        {"CSR entry past the edges",
         [](const std::string& p, const FileHeader& h) {
             auto pg = Pager::open(p, 16);
             const uint32_t out_entries =
                 load_u32(pg->read_page(h.csr_root)->data() + kFirstEntry + 4);
             edit_page(p, out_entries,
                       [](Page& page) { store_u32(page.data() + kFirstEntry, 1000); });
         }},
        {"CSR lists an undirected edge as outgoing",
         [](const std::string& p, const FileHeader& h) {
             auto pg = Pager::open(p, 16);
             const uint32_t out_entries =
                 load_u32(pg->read_page(h.csr_root)->data() + kFirstEntry + 4);
             edit_page(p, out_entries, [](Page& page) { store_u32(page.data() + kFirstEntry, 2); });
         }},
        {"scanned edge record past the nodes",
         [](const std::string& p, const FileHeader&) {
             RecordLocator loc;
             {
                 EnvGuard off("MIRELO_DISABLE_AUTO_INDEXES", "");
                 auto s = LazyGraphStore::open(p);
                 loc = (*s)->edge_locators[0];
             }
             edit_page(p, loc.page, [&](Page& page) {
                 auto cell = record_cell(page, loc.slot);
                 auto rec = decode_edge_record(*cell);
                 const size_t at = size_t(cell->data() - page.data()) + rec->end;
                 store_u32(page.data() + at, 50);
             });
             edit_header(p, [](FileHeader& h) { h.node_locators_root = 0; });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_fixture("damaged.db");
        c.damage(path, header_of(path));
        auto r = LazyGraphStore::open(path);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData) << r.error().message;
    }
}

// Sets entry `index` of the u32 chain rooted at `root`.
void edit_chain_entry(const std::string& path, uint32_t root, size_t index, uint32_t value) {
    uint32_t page = root;
    while (page != 0) {
        auto pg = Pager::open(path, 16);
        ASSERT_TRUE(pg.ok());
        const Page bytes = *pg->read_page(page);
        const size_t count = load_u16(bytes.data() + chain_layout::kCount);
        if (index < count) {
            edit_page(path, page, [&](Page& p) {
                store_u32(p.data() + chain_layout::kEntries + 4 * index, value);
            });
            return;
        }
        index -= count;
        page = load_u32(bytes.data() + chain_layout::kNext);
    }
    FAIL() << "the chain is shorter than the index";
}

TEST(LazyOpen, GroupedAdjacencyCheckAgreesWithTheWalkInNodeOrder) {
    // Random tables over 200,000 edges (four edge ranges), whole or with one entry replaced.
    std::mt19937 rng(3);
    constexpr uint32_t kNodes = 500, kEdges = 200000;
    std::vector<uint32_t> src(kEdges);
    for (uint32_t& s : src)
        s = rng() % kNodes;
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (uint32_t e = 0; e < kEdges; ++e)
        pairs.emplace_back(src[e], e);
    const CsrAdjacency whole = build_csr_lists(kNodes, pairs);
    const auto fits = [&](NodeId n, EdgeId e) { return src[e] == n; };
    for (int round = 0; round < 20; ++round) {
        CsrAdjacency csr = whole;
        if (round > 0) {
            const size_t at = rng() % csr.entries.size();
            csr.entries[at] = round % 5 == 0 ? kEdges + round : uint32_t(rng() % kEdges);
        }
        const bool walked = csr_entries_fit(csr, kNodes, kEdges, fits, UINT32_MAX);
        EXPECT_EQ(csr_entries_fit(csr, kNodes, kEdges, fits, 0), walked) << round;
        if (round == 0) {
            EXPECT_TRUE(walked);
        }
    }
}

TEST(LazyOpen, AdjacencyCheckOverManyEdgeRangesNamesTheFirstBadEntryInNodeOrder) {
    // However the check is run, its message names the first bad entry in node order.
    constexpr uint32_t kNodes = 300, kEdges = 140000;
    GraphBuilder b;
    for (uint32_t i = 0; i < kNodes; ++i)
        b.add_node("n" + std::to_string(i), labels({}), {});
    for (uint32_t e = 0; e < kEdges; ++e)
        b.add_edge("e" + std::to_string(e), (e * 7) % kNodes, (e * 13 + 1) % kNodes, e % 9 != 0,
                   labels({}), {});
    const std::string path = temp_path("many_ranges.db");
    ASSERT_TRUE(write_graph_file(std::move(b).finish(), path).ok());
    CsrAdjacency out;
    {
        EnvGuard off("MIRELO_DISABLE_AUTO_INDEXES", "");
        auto s = open_ok(path);
        ASSERT_TRUE(s);
        out = s->out_adjacency;
        for (NodeId n = 0; n < kNodes; ++n) {
            for (EdgeId e : s->out_adjacency.edges_of(n))
                ASSERT_TRUE(s->edge_directed[e] && s->edge_src[e] == n);
        }
    }
    // Node 5's last edge lies in the top range and node 200's first in the lowest one; both are
    // replaced by edge 0, an undirected edge of node 0.
    const size_t early = out.offsets[6] - 1, late = out.offsets[200];
    ASSERT_GE(out.entries[early], 1u << 16);
    ASSERT_LT(out.entries[late], 1u << 16);
    const FileHeader h = header_of(path);
    uint32_t out_entries = 0;
    {
        auto pg = Pager::open(path, 16);
        out_entries = load_u32(pg->read_page(h.csr_root)->data() + chain_layout::kEntries + 4);
    }
    edit_chain_entry(path, out_entries, late, 0);
    edit_chain_entry(path, out_entries, early, 0);
    auto r = LazyGraphStore::open(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    EXPECT_NE(r.error().message.find(
                  "out adjacency lists edge 0 under node 5, which it does not touch that way"),
              std::string::npos)
        << r.error().message;
}

TEST(LazyOpen, DamagedRecordIsRefusedByTheIndexBuildAndIsCorruptDataOnRead) {
    const std::string path = write_fixture("record.db");
    RecordLocator loc;
    {
        EnvGuard off("MIRELO_DISABLE_AUTO_INDEXES", "");
        loc = open_ok(path)->node_locators[0];
    }
    // A label count that runs past the cell.
    edit_page(path, loc.page, [&](Page& page) {
        auto cell = record_cell(page, loc.slot);
        store_u16(page.data() + size_t(cell->data() - page.data()) + 4, 0xFFFF);
    });
    auto r = LazyGraphStore::open(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);

    EnvGuard off("MIRELO_DISABLE_AUTO_INDEXES", "");
    auto s = open_ok(path);
    ASSERT_TRUE(s);
    EXPECT_THROW(s->node_labels(0), CorruptData);
    EXPECT_EQ(s->node_labels(1), labels({"Person"}));
}

}  // namespace
}  // namespace mirelo
