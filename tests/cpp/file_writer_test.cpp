/*
 * Checks the graph file writer by reading its output back through the pager and the record, string
 * table and adjacency decoders. Small graphs pin exact page numbers, ids and bytes; generated ones
 * are compared element by element with the in-memory store they came from, or by a checksum of the
 * whole file. Most inputs begin as a GraphSpec, which build() turns into a MemoryGraphStore before
 * writing. The generators draw from fixed seeds, and the recorded checksums depend on the order of
 * those draws. The last tests cover refusals: an existing path, values or records that cannot be
 * stored, and inconsistent graphs, none of which may leave a new file behind.
 */
#include "store/io.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pager/page.h"
#include "pager/pager.h"
#include "store/disk_index.h"
#include "store/record.h"
#include "store/string_table.h"
#include "store/write_database.h"
#include "store_test_support.h"

namespace mirelo {
namespace {

using namespace store_test;

namespace fs = std::filesystem;

class FileWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp edits the template in place, which is why the path is first copied into a
        // mutable string.
        std::string tmpl = (fs::temp_directory_path() / "mirelo_writer_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    // Recursive, since one test also creates an input folder below the directory.
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name = "db") const { return (dir_ / name).string(); }

    fs::path dir_;
};

// A graph written down element by element. A node's position in the nodes vector is its id, and
// the edges' src and dst refer to those positions, so inserting a node in the middle changes what
// the later edges mean.
struct GraphSpec {
    struct Node {
        std::string id;
        LabelType labels;
        PropertyMap props;
    };
    struct Edge {
        std::string id;
        LabelType labels;
        PropertyMap props;
        NodeId src, dst;
        bool directed;
    };
    std::vector<Node> nodes;
    std::vector<Edge> edges;

    // Splits the elements into the parallel columns that from_parts takes, where entry i of each
    // node column belongs to node i and likewise for edges. It copies from the spec, so a spec can
    // be built more than once.
    MemoryGraphStore build() const {
        std::vector<std::string> node_ids, edge_ids;
        std::vector<LabelType> node_labels, edge_labels;
        std::vector<PropertyMap> node_props, edge_props;
        std::vector<NodeId> src, dst;
        std::vector<bool> directed;
        for (const Node& n : nodes) {
            node_ids.push_back(n.id);
            node_labels.push_back(n.labels);
            node_props.push_back(n.props);
        }
        for (const Edge& e : edges) {
            edge_ids.push_back(e.id);
            edge_labels.push_back(e.labels);
            edge_props.push_back(e.props);
            src.push_back(e.src);
            dst.push_back(e.dst);
            directed.push_back(e.directed);
        }
        return MemoryGraphStore::from_parts(std::move(node_ids), std::move(node_labels),
                                            std::move(node_props), std::move(edge_ids),
                                            std::move(edge_labels), std::move(edge_props),
                                            std::move(src), std::move(dst), std::move(directed));
    }
};

// Follows a page chain from its root and returns the 32-bit numbers in it; most layout checks
// below go through this.
std::vector<uint32_t> u32s(Pager& pager, uint32_t root) {
    return read_u32_chain(pager, root).value();
}

TEST_F(FileWriterTest, EmptyGraphIsSixteenPages) {
    ASSERT_TRUE(write_graph_file(GraphSpec{}.build(), path()).ok());
    // One header page plus pages 1 to 15. Even an empty graph gets its string tables, indexes,
    // adjacency lists and locator chains, so a reader finds a valid root for each.
    EXPECT_EQ(fs::file_size(path()), 16u * 4096);
    auto opened = Pager::open(path(), 2000);
    ASSERT_TRUE(opened.ok());
    Pager& pager = *opened;
    const FileHeader& h = pager.header();
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.page_count, 16u);
    EXPECT_EQ(h.node_count, 0u);
    EXPECT_EQ(h.edge_count, 0u);
    EXPECT_EQ(h.free_list_head, 0u);
    EXPECT_EQ(h.node_label_index_root, 3u);
    EXPECT_EQ(h.edge_label_index_root, 4u);
    EXPECT_EQ(h.csr_root, 11u);
    EXPECT_EQ(h.string_table_root, 12u);
    EXPECT_EQ(h.name_table_root, 13u);
    EXPECT_EQ(h.node_locators_root, 14u);
    EXPECT_EQ(h.edge_topology_root, 15u);
    // A root of 0 stands for an absent structure; page 0 is the header, so no chain can start
    // there.
    EXPECT_EQ(h.legacy_adjacency_root, 0u);
    EXPECT_EQ(h.catalog_root, 0u);
    EXPECT_EQ(h.index_specs_root, 0u);
    EXPECT_FALSE(h.active_graph_type.has_value());
    // An odd identity can never be zero.
    EXPECT_EQ(h.file_identity % 2, 1u);

    // The first byte of a page tells its kind: 5 for the main string table's page, 10 for the name
    // table's, and 4 for the number chains that fill the remaining pages.
    EXPECT_EQ(pager.read_page(1).value()[0], 5);
    EXPECT_EQ(pager.read_page(2).value()[0], 10);
    for (uint32_t n = 3; n <= 15; ++n)
        EXPECT_EQ(pager.read_page(n).value()[0], 4) << n;
    // The adjacency root is itself a chain holding six roots, alternating between an offsets chain
    // and the edges chain it indexes.
    EXPECT_EQ(u32s(pager, 11), (std::vector<uint32_t>{5, 6, 7, 8, 9, 10}));
    // An offsets list has one entry more than there are nodes, so with no nodes it still holds a
    // single 0.
    for (uint32_t offsets : {5u, 7u, 9u})
        EXPECT_EQ(u32s(pager, offsets), (std::vector<uint32_t>{0}));
    // An empty list keeps its page; the 16-bit count at byte 2 is what says it has no entries.
    for (uint32_t edges : {3u, 4u, 6u, 8u, 10u, 14u, 15u}) {
        EXPECT_EQ(load_u16(pager.read_page(edges).value().data() + 2), 0) << edges;
    }
    // The table roots do not hold strings themselves but list the pages that do: page 1 for the
    // main strings, page 2 for the external ids.
    EXPECT_EQ(u32s(pager, 12), (std::vector<uint32_t>{1}));
    EXPECT_EQ(u32s(pager, 13), (std::vector<uint32_t>{2}));
}

TEST_F(FileWriterTest, SmallGraphLayout) {
    GraphSpec spec;
    // The nodes cover one label with an integer, nothing at all, and two labels with a string. The
    // edges add an undirected self-loop, a directed self-loop and an external id already used by a
    // node.
    spec.nodes = {
        {"n0", labels({"A"}), props({{"x", Value(Value::Int{1})}})},
        {"n1", labels({}), {}},
        {"n2", labels({"A", "B"}), props({{"s", Value(Value::Str{"hi"})}})},
    };
    spec.edges = {
        {"e0", labels({"R"}), {}, 0, 1, true},
        {"e1", labels({}), props({{"gone", Value()}}), 1, 1, false},  // undirected self-loop
        {"n0", labels({"R"}), {}, 2, 2, true},  // directed self-loop, reused id
    };
    ASSERT_TRUE(write_graph_file(spec.build(), path()).ok());
    Pager pager = Pager::open(path(), 2000).value();
    const FileHeader h = pager.header();
    // The 16 pages of an empty graph, plus one page of node records, one of edge records, and
    // three id lists: nodes under A, nodes under B, edges under R.
    EXPECT_EQ(h.page_count, 21u);
    EXPECT_EQ(h.node_count, 3u);
    EXPECT_EQ(h.edge_count, 3u);

    // Ids follow first appearance: node strings, then edge strings; the null property is absent.
    auto strings = StringTable::load(u32s(pager, h.string_table_root), pager).value();
    // Labels of an element come before its properties, and a string value gets an id right after
    // its key. So A is 0, x is 1, B is 2, s is 3, hi is 4 and R is 5; the ids in the checks below
    // are these.
    EXPECT_EQ(strings.strings(), (std::vector<std::string>{"A", "x", "B", "s", "hi", "R"}));
    auto names = StringTable::load(u32s(pager, h.name_table_root), pager).value();
    // Six elements but five names, since the last edge reuses n0. External ids live in their own
    // table and are numbered separately from labels and keys.
    EXPECT_EQ(names.strings(), (std::vector<std::string>{"n0", "n1", "n2", "e0", "e1"}));

    // Node records share page 3, edge records page 4.
    auto locs = read_record_locators(pager, h.node_locators_root, 3).value();
    // A locator is a page and a slot, and its position in the list is the node id.
    EXPECT_EQ(locs, (std::vector<RecordLocator>{{3, 0}, {3, 1}, {3, 2}}));
    Page nodes = pager.read_page(3).value();
    EXPECT_EQ(nodes[0], 1);
    auto cell0 = record_cell(nodes, 0).value();
    const std::vector<uint8_t> n0 = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1,
                                     0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(cell0.begin(), cell0.end()), n0);
    // The first cell ends exactly at the end of the page: its 25 bytes start at 4096 - 25 = 4071,
    // although two more cells share the page.
    EXPECT_EQ(load_u16(nodes.data() + 8), 4096 - n0.size());
    auto cell1 = record_cell(nodes, 1).value();
    EXPECT_EQ(std::vector<uint8_t>(cell1.begin(), cell1.end()),
              (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
    // Labels 0 and 2 are A and B; the property pairs key 3 (s) with string 4 (hi), so the record
    // holds ids and no text.
    auto rec2 = decode_node_record(record_cell(nodes, 2).value()).value();
    EXPECT_EQ(rec2.ext_id, 2u);
    EXPECT_EQ(rec2.labels, (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(rec2.props, (PropertyPairs{{3, PropertyValue{PropertyValue::Str{4}}}}));

    // The topology chain repeats endpoints and direction next to each locator, so edges can be
    // walked without decoding their records.
    auto topo = read_edge_topology(pager, h.edge_topology_root, 3).value();
    EXPECT_EQ(topo.locators, (std::vector<RecordLocator>{{4, 0}, {4, 1}, {4, 2}}));
    EXPECT_EQ(topo.sources, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(topo.targets, (std::vector<uint32_t>{1, 1, 2}));
    EXPECT_EQ(topo.directed, (std::vector<bool>{true, false, true}));
    Page edges = pager.read_page(4).value();
    EXPECT_EQ(edges[0], 2);
    auto e0 = record_cell(edges, 0).value();
    EXPECT_EQ(
        std::vector<uint8_t>(e0.begin(), e0.end()),
        (std::vector<uint8_t>{3, 0, 0, 0, 1, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
    auto e1 = decode_edge_record(record_cell(edges, 1).value()).value();
    EXPECT_EQ(e1.ext_id, 4u);
    EXPECT_TRUE(e1.props.empty());
    EXPECT_FALSE(e1.directed);
    // The stored flag is the inverse of the decoded field: a last byte of 1 comes back as directed
    // == false. Reversing either side alone would flip every edge.
    EXPECT_EQ(record_cell(edges, 1)->back(), 1);  // the record stores "undirected"
    auto e2 = decode_edge_record(record_cell(edges, 2).value()).value();
    EXPECT_EQ(e2.ext_id, 0u);  // the repeated external id keeps its first id
    EXPECT_TRUE(e2.directed);

    auto node_labels = read_pair_chain(pager, h.node_label_index_root).value();
    // The index is a chain of pairs, label id and root of that label's id list. Collecting them in
    // a map leaves the order of the pairs out of the comparison.
    std::map<uint32_t, std::vector<uint32_t>> by_label;
    for (auto [label, root] : node_labels)
        by_label[label] = u32s(pager, root);
    EXPECT_EQ(by_label, (std::map<uint32_t, std::vector<uint32_t>>{{0, {0, 2}}, {2, {2}}}));
    auto edge_labels = read_pair_chain(pager, h.edge_label_index_root).value();
    // Only R appears, because the middle edge has no label and so belongs to no list.
    ASSERT_EQ(edge_labels.size(), 1u);
    EXPECT_EQ(edge_labels[0].first, 5u);
    EXPECT_EQ(u32s(pager, edge_labels[0].second), (std::vector<uint32_t>{0, 2}));

    // The edges of node v are the slice from offsets[v] up to offsets[v + 1]. For outgoing edges,
    // 0, 1, 1, 2 gives node 0 edge 0, node 1 nothing and node 2 edge 2.
    auto csr = read_csr_adjacency(pager, h.csr_root).value();
    EXPECT_EQ(csr.out_offsets, (std::vector<uint32_t>{0, 1, 1, 2}));
    EXPECT_EQ(csr.out_edges, (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(csr.in_offsets, (std::vector<uint32_t>{0, 0, 1, 2}));
    EXPECT_EQ(csr.in_edges, (std::vector<uint32_t>{0, 2}));
    // The undirected self-loop is listed twice at its node, once per end, so node 1 owns the slice
    // 0 to 2 with edge 1 in both places. The directed self-loop appears once among the outgoing
    // and once among the incoming edges.
    EXPECT_EQ(csr.undirected_offsets, (std::vector<uint32_t>{0, 0, 2, 2}));
    EXPECT_EQ(csr.undirected_edges, (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(u32s(pager, h.string_table_root), (std::vector<uint32_t>{1}));
    EXPECT_EQ(u32s(pager, h.name_table_root), (std::vector<uint32_t>{2}));
}

// Turns a stored value back into a runtime value through the main string table.
Value to_value(const PropertyValue& pv, const StringTable& strings) {
    using PV = PropertyValue;
    // Strings and record field names are stored as ids and looked up in the table, which must
    // therefore be the one from the same file; ids are dereferenced without a check. Lists and
    // records recurse, and an alternative not named here becomes a null value.
    return std::visit(
        [&](const auto& x) -> Value {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, PV::Int>)
                return Value(Value::Int{x.value});
            else if constexpr (std::is_same_v<T, PV::Str>)
                return Value(Value::Str{std::string(*strings.get(x.id))});
            else if constexpr (std::is_same_v<T, PV::Bool>)
                return Value(Value::Bool{x.value});
            else if constexpr (std::is_same_v<T, PV::Float>)
                return Value(Value::Float{x.value});
            else if constexpr (std::is_same_v<T, PV::List>) {
                Value::List l;
                for (const PV& item : x.items)
                    l.items.push_back(to_value(item, strings));
                return Value(std::move(l));
            } else if constexpr (std::is_same_v<T, PV::Record>) {
                Value::Record r;
                for (const auto& [name, field] : x.fields)
                    r.fields.emplace(*strings.get(name), to_value(field, strings));
                return Value(std::move(r));
            } else {
                return Value();
            }
        },
        pv.data);
}

// A seeded graph with every kind of stored value, long strings and repeated external ids.
GraphSpec generated_graph(uint32_t nodes, uint32_t edges) {
    // The fixed seed makes the draws repeatable. Adding, removing or moving a pick call shifts the
    // draws after it and with them the recorded checksum of this graph.
    std::mt19937 rng(20240521);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    const std::vector<std::string_view> label_names = {"Person", "City", "Tag", "Company"};
    // Each label is taken with a chance of one in three, independently, so elements with several
    // labels and with none both occur. No choice gives the default LabelType instead of one built
    // from an empty span.
    auto some_labels = [&] {
        std::vector<std::string_view> chosen;
        for (std::string_view l : label_names) {
            if (pick(3) == 0)
                chosen.push_back(l);
        }
        return chosen.empty() ? LabelType()
                              : LabelType::from_labels(std::span<const std::string_view>(chosen));
    };
    // Case 7 falls to the default and gives a null property, which the writer has to drop. The
    // null inside the list of case 4 is different: it is an element and must survive.
    auto some_value = [&](uint32_t i) -> Value {
        switch (pick(8)) {
            case 0:
                // The generator yields 0 to 2^32 - 1; subtracting 2^31 spreads the integers over
                // negative and positive values.
                return Value(Value::Int{int64_t(rng()) - (int64_t(1) << 31)});
            case 1:
                return Value(Value::Float{double(rng()) / 7.0});
            case 2:
                return Value(Value::Str{"s" + std::to_string(pick(500))});
            case 3:
                return Value(Value::Bool{pick(2) == 0});
            case 4:
                return Value(Value::List{{Value(Value::Int{i}), Value(), Value(Value::Str{"li"})}});
            case 5: {
                // Negative zero and an empty list are edge cases of the encoding, nested here
                // inside a record.
                Value::Record r;
                r.fields.emplace("k" + std::to_string(pick(5)), Value(Value::Float{-0.0}));
                r.fields.emplace("b", Value(Value::List{}));
                return Value(std::move(r));
            }
            case 6:
                // Lengths run from 1000 to 3999, so a few such strings in one record outgrow a
                // 4096-byte page together.
                return Value(Value::Str{std::string(1000 + pick(3000), char('a' + pick(26)))});
            default:
                return Value();
        }
    };
    auto some_props = [&](uint32_t i) {
        PropertyMap m;
        // Up to three properties. Names come from only ten, and emplace ignores a name already
        // present, so the map can end up smaller than the count.
        const uint32_t count = pick(4);
        for (uint32_t p = 0; p < count; ++p)
            m.emplace("p" + std::to_string(pick(10)), some_value(i));
        return m;
    };
    GraphSpec spec;
    for (uint32_t i = 0; i < nodes; ++i)
        spec.nodes.push_back({"node" + std::to_string(i), some_labels(), some_props(i)});
    // One node carries a string long enough for overflow pages.
    spec.nodes[7].props.insert_or_assign("essay", Value(Value::Str{std::string(9000, 'q')}));
    // Ids are drawn with repetition, so some edges share an external id. Endpoints are drawn
    // independently, so self-loops can occur, and about three quarters of the edges are directed.
    // The braces fix the order in which these draws happen.
    for (uint32_t j = 0; j < edges; ++j) {
        spec.edges.push_back({"edge" + std::to_string(pick(edges)), some_labels(), some_props(j),
                              pick(nodes), pick(nodes), pick(4) != 0});
    }
    return spec;
}

// The external-id string id of every stored record, nodes first, then edges.
std::vector<uint32_t> stored_external_ids(Pager& pager) {
    const FileHeader h = pager.header();
    const auto node_locators = read_record_locators(pager, h.node_locators_root, h.node_count);
    const auto topology = read_edge_topology(pager, h.edge_topology_root, h.edge_count);
    // EXPECT and not ASSERT, as a fatal assertion can only be used where the function returns
    // void. The check below therefore repeats the condition and returns an empty list.
    EXPECT_TRUE(node_locators.ok() && topology.ok());
    std::vector<uint32_t> ext_ids;
    if (!node_locators.ok() || !topology.ok())
        return ext_ids;
    // Locators are in node id order, so the result lines up with the order in which the spec lists
    // its elements.
    for (RecordLocator loc : *node_locators) {
        const auto p = pager.read_page(loc.page);
        EXPECT_TRUE(p.ok());
        ext_ids.push_back(decode_node_record(record_cell(*p, loc.slot).value()).value().ext_id);
    }
    for (RecordLocator loc : topology->locators) {
        const auto p = pager.read_page(loc.page);
        EXPECT_TRUE(p.ok());
        ext_ids.push_back(decode_edge_record(record_cell(*p, loc.slot).value()).value().ext_id);
    }
    return ext_ids;
}

// Nodes and edges share the name table: a repeated external id, among nodes, among edges or
// across both, takes the id of its first appearance, and ids follow first appearances.
TEST_F(FileWriterTest, RepeatedExternalIdsShareTheirFirstId) {
    // Thirteen elements share six names. The nodes take ids 0, 1, 0, 2, 3, 3; among the edges only
    // c and d are new and get 4 and 5, while the others go back to ids first given to nodes.
    GraphSpec spec;
    for (const char* id : {"a", "b", "a", "", "long external id 1", "long external id 1"})
        spec.nodes.push_back({id, labels({"N"}), {}});
    for (const char* id : {"b", "c", "c", "", "a", "d", "long external id 1"})
        spec.edges.push_back({id, labels({"E"}), {}, 0, 1, true});
    ASSERT_TRUE(write_graph_file(spec.build(), path()).ok());
    Pager pager = Pager::open(path(), 2000).value();
    const auto names = StringTable::load(u32s(pager, pager.header().name_table_root), pager);
    EXPECT_EQ(names.value().strings(),
              (std::vector<std::string>{"a", "b", "", "long external id 1", "c", "d"}));
    EXPECT_EQ(stored_external_ids(pager),
              (std::vector<uint32_t>{0, 1, 0, 2, 3, 3, 1, 4, 4, 2, 0, 5, 3}));
}

// Ids repeated hundreds of times, among thousands of distinct ones, against a map of first
// appearances, across nodes and edges.
TEST_F(FileWriterTest, ManyRepeatsOfFewExternalIds) {
    GraphSpec spec;
    std::vector<std::string> order;  // every id, nodes then edges
    // Ten of the 500 nodes, numbers 7, 57 and so on up to 457, are called hub; the others get a
    // name of their own.
    for (uint32_t i = 0; i < 500; ++i)
        order.push_back(i % 50 == 7 ? "hub" : "n" + std::to_string(i));
    // The first matching test wins, so j = 35 is a hub and not a spoke. The n names mostly repeat
    // a node's id, but n7 does not, since node 7 is a hub: it first appears on edge 1507.
    for (uint32_t j = 0; j < 4000; ++j) {
        order.push_back(j % 5 == 0    ? "hub"
                        : j % 7 == 0  ? "spoke" + std::to_string(j % 3)
                        : j % 11 == 0 ? "n" + std::to_string(j % 500)
                                      : "e" + std::to_string(j));
    }
    for (uint32_t i = 0; i < 500; ++i)
        spec.nodes.push_back({order[i], labels({"N"}), {}});
    // Edge ids start at position 500 of the shared list, after the node ids.
    for (uint32_t j = 0; j < 4000; ++j)
        spec.edges.push_back({order[500 + j], labels({"E"}), {}, j % 500, (j * 7) % 500, true});
    std::map<std::string, uint32_t> first;
    std::vector<std::string> expected_names;
    std::vector<uint32_t> expected_ids;
    for (const std::string& id : order) {
        // The size is read before the insertion, so a new id gets the next free number and a known
        // one keeps its own. Nodes 0 to 6 take 0 to 6, the first hub 7; node 57 is a hub again, so
        // n58 gets 57 and not 58.
        auto [it, added] = first.try_emplace(id, uint32_t(first.size()));
        if (added)
            expected_names.push_back(id);
        expected_ids.push_back(it->second);
    }
    ASSERT_TRUE(write_graph_file(spec.build(), path()).ok());
    Pager pager = Pager::open(path(), 2000).value();
    const auto names = StringTable::load(u32s(pager, pager.header().name_table_root), pager);
    EXPECT_EQ(names.value().strings(), expected_names);
    EXPECT_EQ(stored_external_ids(pager), expected_ids);
}

TEST_F(FileWriterTest, GeneratedGraphReadsBackWhole) {
    // The store is kept after writing, because it is the reference for every comparison that
    // follows.
    const GraphSpec spec = generated_graph(1500, 4000);
    const MemoryGraphStore g = spec.build();
    ASSERT_TRUE(write_graph_file(g, path()).ok());
    Pager pager = Pager::open(path(), 2000).value();
    const FileHeader h = pager.header();
    ASSERT_EQ(h.node_count, g.node_count());
    ASSERT_EQ(h.edge_count, g.edge_count());
    auto strings = StringTable::load(u32s(pager, h.string_table_root), pager).value();
    auto names = StringTable::load(u32s(pager, h.name_table_root), pager).value();

    // Shared by nodes and edges for the parts their records have in common. A fatal assertion in
    // here leaves only the lambda, so the loop around it goes on to the next element.
    auto check_common = [&](const NodeRecord& rec, std::string_view ext, const LabelType& label_set,
                            const PropertyMap& expected) {
        // The external id is resolved in the name table, while labels and property keys use the
        // main one; mixing the two would yield unrelated strings.
        EXPECT_EQ(names.get(rec.ext_id), ext);
        std::vector<std::string> got;
        for (uint32_t l : rec.labels)
            got.emplace_back(*strings.get(l));
        EXPECT_EQ(got, label_set.conjunct_labels());
        // Null properties are not stored, so only the others are counted. Equal counts plus a
        // matching expected entry for each stored key rule out both lost and invented properties.
        std::size_t stored = 0;
        for (const auto& [name, value] : expected)
            stored += value.is_null() ? 0 : 1;
        ASSERT_EQ(rec.props.size(), stored);
        // Looked up by name, since the order of stored properties follows the map's iteration
        // order and means nothing.
        for (const auto& [key, value] : rec.props) {
            auto it = expected.find(*strings.get(key));
            ASSERT_NE(it, expected.end());
            EXPECT_TRUE(to_value(value, strings).key_eq(it->second)) << it->first;
        }
    };
    auto locs = read_record_locators(pager, h.node_locators_root, h.node_count).value();
    ASSERT_EQ(locs.size(), g.node_count());
    for (uint32_t i = 0; i < g.node_count(); ++i) {
        // The locator leads to a page, whose first byte must say node records (1, or 2 for edges
        // below), and the slot then picks the cell.
        Page p = pager.read_page(locs[i].page).value();
        ASSERT_EQ(p[0], 1);
        auto rec = decode_node_record(record_cell(p, locs[i].slot).value()).value();
        check_common(rec, g.node_ids[i], g.node_labels[i], g.node_props[i]);
    }
    auto topo = read_edge_topology(pager, h.edge_topology_root, h.edge_count).value();
    ASSERT_EQ(topo.locators.size(), g.edge_count());
    // Endpoints and direction are stored twice, here in the topology and again in each edge
    // record. Both copies are compared with the store, so they cannot drift apart unnoticed.
    EXPECT_EQ(topo.sources, g.edge_src);
    EXPECT_EQ(topo.targets, g.edge_dst);
    EXPECT_EQ(topo.directed, g.edge_directed);
    for (uint32_t j = 0; j < g.edge_count(); ++j) {
        Page p = pager.read_page(topo.locators[j].page).value();
        ASSERT_EQ(p[0], 2);
        auto rec = decode_edge_record(record_cell(p, topo.locators[j].slot).value()).value();
        check_common(rec, g.edge_ids[j], g.edge_labels[j], g.edge_props[j]);
        EXPECT_EQ(rec.src, g.edge_src[j]);
        EXPECT_EQ(rec.dst, g.edge_dst[j]);
        EXPECT_EQ(rec.directed, bool(g.edge_directed[j]));
    }

    // Replaces label ids by their names, so the comparison does not depend on how the string table
    // numbered them.
    auto label_map = [&](uint32_t root) {
        std::map<std::string, std::vector<uint32_t>> out;
        const std::vector<U32Pair> pairs = read_pair_chain(pager, root).value();
        for (auto [label, ids_root] : pairs)
            out[std::string(*strings.get(label))] = u32s(pager, ids_root);
        return out;
    };
    // Filled in ascending id order, which makes the order of ids in each stored list part of the
    // check.
    std::map<std::string, std::vector<uint32_t>> node_expected, edge_expected;
    for (uint32_t i = 0; i < g.node_count(); ++i) {
        for (const std::string& l : g.node_labels[i].conjunct_labels())
            node_expected[l].push_back(i);
    }
    for (uint32_t j = 0; j < g.edge_count(); ++j) {
        for (const std::string& l : g.edge_labels[j].conjunct_labels())
            edge_expected[l].push_back(j);
    }
    EXPECT_EQ(label_map(h.node_label_index_root), node_expected);
    EXPECT_EQ(label_map(h.edge_label_index_root), edge_expected);

    auto csr = read_csr_adjacency(pager, h.csr_root).value();
    // Slices the flat edge list by its offsets and compares each slice with that node's list in
    // the store, order included. The size check comes first because the loop reads offsets[v + 1],
    // up to index node_count.
    auto lists = [&](const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& ids,
                     const AdjacencyLists& want) {
        ASSERT_EQ(offsets.size(), g.node_count() + 1);
        for (uint32_t v = 0; v < g.node_count(); ++v) {
            std::vector<uint32_t> got(ids.begin() + offsets[v], ids.begin() + offsets[v + 1]);
            std::vector<uint32_t> expected(want[v].begin(), want[v].end());
            ASSERT_EQ(got, expected) << "node " << v;
        }
    };
    lists(csr.out_offsets, csr.out_edges, g.out_edges);
    lists(csr.in_offsets, csr.in_edges, g.in_edges);
    lists(csr.undirected_offsets, csr.undirected_edges, g.undirected_edges);
}

// The bytes of a file, summarised by 64-bit FNV-1a. The file identity is drawn fresh for every
// file, so it counts as zeros.
uint64_t file_checksum(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Blanks the identity only if the file is long enough to contain it, so a truncated file still
    // yields a checksum and never a write past the buffer.
    if (bytes.size() >= header_layout::kFileIdentity + 8) {
        std::fill_n(bytes.begin() + header_layout::kFileIdentity, 8, '\0');
    }
    uint64_t h = 0xcbf29ce484222325ull;
    // Reading as unsigned char matters: a signed byte above 127 would be sign-extended and change
    // the upper bits of the hash. The multiplication wraps modulo 2^64, as the hash intends.
    for (unsigned char c : bytes)
        h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// Property maps hash with a key drawn per process, so the order of two or more properties (and
// of the strings they intern) differs between runs; one property per element keeps a file's
// bytes the same in every process. The kept property is the one with the least name.
GraphSpec one_property_each(GraphSpec spec) {
    // Walks the whole map for the smallest name, because the first entry in iteration order can
    // differ from run to run. Maps with fewer than two entries are already independent of the
    // order.
    auto trim = [](PropertyMap& m) {
        if (m.size() < 2)
            return;
        auto least = m.begin();
        for (auto it = m.begin(); it != m.end(); ++it)
            least = it->first < least->first ? it : least;
        PropertyMap kept;
        kept.insert(*least);
        m = std::move(kept);
    };
    for (auto& n : spec.nodes)
        trim(n.props);
    for (auto& e : spec.edges)
        trim(e.props);
    // Node 7 ends up with exactly the long string, so the file always contains a value that does
    // not fit in one page.
    spec.nodes[7].props = props({{"essay", vs(std::string(9000, 'q'))}});
    return spec;
}

// A seeded import document: labelled nodes and edges of both directionalities, each with one
// property of some JSON kind, endpoints named by external id.
std::string generated_json(uint32_t nodes, uint32_t edges) {
    std::mt19937 rng(77);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    const char* label_names[] = {"Person", "City", "Tag"};
    // Raw JSON fragments, pasted into the text without added quotes, so a string brings its own.
    // The last number has 21 digits, beyond the 64-bit integer range.
    const char* values[] = {"1",
                            "-2.5e3",
                            R"("t\u00e9")",
                            "true",
                            "null",
                            R"([1, "x", null, [false]])",
                            R"({"k": -0.0, "e": {"f": 7}})",
                            "123456789012345678901"};
    std::string t = R"({"nodes": [)";
    for (uint32_t i = 0; i < nodes; ++i) {
        // Doubled braces come out as single ones. About two thirds of the properties are plain
        // integers below 1000, the rest one of the fragments above, null included. The names v0,
        // v1 and so on are what the edge endpoints refer to.
        t += fmt::format(R"({}{{"id": "v{}", "labels": ["{}"], "props": {{"p{}": {}}}}})",
                         i ? ", " : "", i, label_names[pick(3)], pick(4),
                         pick(3) ? std::to_string(pick(1000)) : values[pick(8)]);
    }
    t += R"(], "edges": [)";
    for (uint32_t j = 0; j < edges; ++j) {
        // The object is left open here so that the optional properties can follow; the closing
        // brace is added after them. Edge ids are drawn and may repeat, whereas node ids are
        // unique.
        t += fmt::format(
            R"({}{{"id": "e{}", "labels": ["{}"], "endpoints": ["v{}", "v{}"], "directionality": "{}")",
            j ? ", " : "", pick(edges), j % 3 ? "KNOWS" : "LIKES", pick(nodes), pick(nodes),
            pick(4) ? "->" : "~~");
        if (pick(2) == 0)
            t += fmt::format(R"(, "props": {{"w": {}}})", values[pick(8)]);
        t += "}";
    }
    return t + "]}";
}

// A seeded CSV folder: two node files and one edge file between them, one property column each.
void write_generated_csv(const fs::path& dir, uint32_t nodes, uint32_t edges) {
    fs::create_directories(dir);
    std::mt19937 rng(78);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    // The temporary stream is destroyed, and the file closed, at the end of this statement.
    std::ofstream(dir / "varavev_import_config.json") << R"({"files": [
        {"path": "Person.csv", "columns": {"id": "STRING", "score": "DOUBLE"}},
        {"path": "City.csv", "columns": {"id": "STRING", "tags": "STRING"}},
        {"path": "Person_Visits_City.csv", "columns": {"src_id": "STRING", "dst_id": "STRING", "times": "INT64"}}]})";
    // These streams flush and close when the function returns; only then is the folder complete
    // enough to import.
    std::ofstream people(dir / "Person.csv"), cities(dir / "City.csv"),
        visits(dir / "Person_Visits_City.csv");
    people << "id,score\n";
    for (uint32_t i = 0; i < nodes; ++i)
        people << "p" << i << "," << pick(1000) / 4.0 << "\n";
    cities << "id,tags\n";
    // The tags field is quoted because it contains commas, and a doubled quote stands for one
    // quote. A drawn 3 gives the single value [3, "a, b"].
    for (uint32_t i = 0; i < nodes / 4; ++i)
        cities << "c" << i << ",\"[" << pick(9) << ", \"\"a, b\"\"]\"\n";
    visits << "src_id,dst_id,times\n";
    // Cities are numbered below nodes / 4, so at least four nodes are needed or the remainder
    // would divide by zero. With 1200 nodes there are 300 cities, and every edge points at a row
    // that exists.
    for (uint32_t j = 0; j < edges; ++j)
        visits << "p" << pick(nodes) << ",c" << pick(nodes / 4) << "," << pick(7) << "\n";
}

// The file format is fixed: the same seeded graphs, imported and written, give the very bytes
// recorded when the writer and importers were last changed on purpose. A mismatch means some
// byte of the format (or the order the importers hand elements over) moved.
TEST_F(FileWriterTest, SeededGraphsWriteTheRecordedBytes) {
    // One graph per way into the store: assembled from parts, imported from JSON and imported from
    // CSV. Only the first is trimmed to one property per element; the other two generators already
    // give at most one.
    ASSERT_TRUE(
        write_database(one_property_each(generated_graph(1500, 4000)).build(), path("parts")).ok());
    auto from_json = MemoryGraphStore::from_json_str(generated_json(1000, 3000));
    ASSERT_TRUE(from_json.ok()) << from_json.error().to_string();
    ASSERT_TRUE(write_database(*from_json, path("json")).ok());
    write_generated_csv(dir_ / "csv_in", 1200, 3000);
    auto from_csv = MemoryGraphStore::from_csv_dir((dir_ / "csv_in").string());
    ASSERT_TRUE(from_csv.ok()) << from_csv.error().message;
    auto csv_written = write_database(*from_csv, path("csv"));
    ASSERT_TRUE(csv_written.ok()) << csv_written.error().to_string();
    // These values also depend on the generators above: a change to a seed, a size or a draw
    // alters them even when the format stays the same.
    EXPECT_EQ(file_checksum(path("parts")), 9772129506322696959u);
    EXPECT_EQ(file_checksum(path("json")), 17721459792113792070u);
    EXPECT_EQ(file_checksum(path("csv")), 6879978892892011611u);
}

TEST_F(FileWriterTest, RefusesAnExistingPathAndLeavesTheFileAlone) {
    { std::ofstream(path()) << "keep me"; }
    // The stream above was confined to its own block, so its text is on disk before the writer is
    // called.
    auto r = write_graph_file(GraphSpec{}.build(), path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoErrorKind::AlreadyExists);
    std::ifstream in(path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "keep me");
}

TEST_F(FileWriterTest, FailedWriteRemovesThePartialFile) {
    // A graph that cannot be stored, with the exact error expected; the name doubles as the file
    // name, which gives each case its own path.
    struct Case {
        const char* name;
        GraphSpec spec;
        IoErrorKind kind;
        std::string message;
    };
    // 1100 labels on one node take 4400 bytes as 32-bit ids alone, more than a 4096-byte page, and
    // a record cell must fit in one page.
    std::vector<std::string> many(1100);
    for (std::size_t i = 0; i < many.size(); ++i)
        many[i] = "L" + std::to_string(i);
    GraphSpec temporal, too_big, reference;
    // The first node is storable and the second is not, so the error arises only after part of the
    // graph has been accepted.
    temporal.nodes = {{"a", labels({"A"}), {}},
                      {"b", labels({}), props({{"when", Value(Value::Date{3})}})}};
    too_big.nodes = {{"a", LabelType::from_labels(std::span<const std::string>(many)), {}}};
    reference.nodes = {{"a", labels({}), {}}};
    // Here the value that cannot be stored sits on an edge, so the failure is reached through the
    // edge properties.
    reference.edges = {{"e", labels({}), props({{"to", Value(Value::Node{0})}}), 0, 0, true}};
    const std::vector<Case> cases = {
        {"date", temporal, IoErrorKind::InvalidData,
         "temporal values cannot be stored as properties yet"},
        {"huge record", too_big, IoErrorKind::Other, "cell too large for page"},
        {"node reference", reference, IoErrorKind::InvalidData,
         "node / edge reference values cannot be stored as properties"},
    };
    for (const Case& c : cases) {
        auto r = write_graph_file(c.spec.build(), path(c.name));
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
        // A leftover would do more than waste space: the writer refuses existing paths, so it
        // would block the retry that follows.
        EXPECT_FALSE(fs::exists(path(c.name))) << c.name;
        // The path is free again for the next attempt.
        EXPECT_TRUE(write_graph_file(GraphSpec{}.build(), path(c.name)).ok()) << c.name;
    }
}

TEST_F(FileWriterTest, MalformedGraphIsRefusedBeforeAnyFileExists) {
    // The fields are filled directly, without from_parts, to get a store whose parts contradict
    // each other. The edge points at node 1 although only node 0 exists.
    MemoryGraphStore bad_endpoint;
    bad_endpoint.node_ids = {"a"};
    bad_endpoint.node_labels.resize(1);
    bad_endpoint.node_props.resize(1);
    bad_endpoint.edge_ids = {"e"};
    bad_endpoint.edge_labels.resize(1);
    bad_endpoint.edge_props.resize(1);
    bad_endpoint.edge_src = {0};
    bad_endpoint.edge_dst = {1};
    bad_endpoint.edge_directed = {true};
    // Two node ids but a single label entry: the parallel columns disagree in length, so reading
    // the labels of node 1 would run past the end.
    MemoryGraphStore short_list;
    short_list.node_ids = {"a", "b"};
    short_list.node_labels.resize(1);
    short_list.node_props.resize(2);
    // Both graphs use the same path, so a file left by the first would also turn the second error
    // into AlreadyExists. The kind is InvalidInput, unlike the InvalidData given for values that
    // cannot be stored.
    for (const MemoryGraphStore* g : {&bad_endpoint, &short_list}) {
        auto r = write_graph_file(*g, path());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
        EXPECT_FALSE(fs::exists(path()));
    }
}

}  // namespace
}  // namespace mirelo
