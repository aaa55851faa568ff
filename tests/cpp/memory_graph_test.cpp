#include "model/graph.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

namespace mirelo {
namespace {

using Ids = std::vector<uint32_t>;

Ids ids(std::span<const EdgeId> s) {
    return {s.begin(), s.end()};
}

template <class Index>
Ids listed(const Index& index, const std::string& label) {
    auto it = index.find(label);
    return it == index.end() ? Ids{} : it->second;
}

// Nodes: 0 "a" :A, 1 "b" :A:B:A, 2 "c" unlabelled, 3 "a" :B (reuses node 0's external id).
// Edges: 0 directed 2->2 :R, 1 undirected 2~2 :S, 2 directed 0->1 :R:T, 3 undirected 1~3 :S,
//        4 directed 1->0 :R.
MemoryGraphStore fixture() {
    using L = LabelType;
    return MemoryGraphStore::from_parts(
        {"a", "b", "c", "a"}, {L::label("A"), L::from_labels({"A", "B", "A"}), L(), L::label("B")},
        std::vector<PropertyMap>(4), {"e0", "e1", "e2", "e3", "e4"},
        {L::label("R"), L::label("S"), L::from_labels({"R", "T"}), L::label("S"), L::label("R")},
        std::vector<PropertyMap>(5), {2, 2, 0, 1, 1}, {2, 2, 1, 3, 0},
        {true, false, true, false, true});
}

TEST(MemoryGraphStore, FromPartsDerivesAdjacencyAndIndexes) {
    const MemoryGraphStore g = fixture();
    ASSERT_EQ(g.node_count(), 4u);
    ASSERT_EQ(g.edge_count(), 5u);

    EXPECT_EQ(g.node_id_index.at("a"), 3u);  // the later node of a shared external id
    EXPECT_EQ(g.node_id_index.at("c"), 2u);
    EXPECT_EQ(g.node_id_index.size(), 3u);

    EXPECT_EQ(ids(g.out_edges[2]), (Ids{0}));  // directed self-loop: out and in once each
    EXPECT_EQ(ids(g.in_edges[2]), (Ids{0}));
    EXPECT_EQ(ids(g.undirected_edges[2]), (Ids{1, 1}));  // undirected self-loop twice
    EXPECT_EQ(ids(g.out_edges[1]), (Ids{4}));
    EXPECT_EQ(ids(g.in_edges[1]), (Ids{2}));
    EXPECT_EQ(ids(g.undirected_edges[1]), (Ids{3}));
    EXPECT_EQ(ids(g.undirected_edges[3]), (Ids{3}));
    EXPECT_EQ(ids(g.out_edges[0]), (Ids{2}));
    EXPECT_EQ(ids(g.in_edges[0]), (Ids{4}));
    EXPECT_TRUE(g.out_edges[3].empty() && g.in_edges[3].empty() && g.undirected_edges[0].empty());

    EXPECT_EQ(listed(g.node_label_index, "A"), (Ids{0, 1, 1}));  // A twice in node 1's set
    EXPECT_EQ(listed(g.node_label_index, "B"), (Ids{1, 3}));
    EXPECT_EQ(g.node_label_index.size(), 2u);  // the unlabelled node is in no list
    EXPECT_EQ(listed(g.directed_edge_label_index, "R"), (Ids{0, 2, 4}));
    EXPECT_EQ(listed(g.directed_edge_label_index, "T"), (Ids{2}));
    EXPECT_EQ(listed(g.undirected_edge_label_index, "S"), (Ids{1, 3}));
    EXPECT_TRUE(listed(g.directed_edge_label_index, "S").empty());

    EXPECT_EQ(g.overlay.node_id_base, 4u);
    EXPECT_EQ(g.overlay.edge_id_base, 5u);
    EXPECT_TRUE(g.overlay.nodes.empty() && g.overlay.edges.empty());
}

// Element by element, the builder gives what the column-wise lists give.
TEST(GraphBuilder, BuildsTheSameGraphAsTheColumnWiseLists) {
    const MemoryGraphStore want = fixture();
    GraphBuilder b;
    for (size_t i = 0; i < want.node_count(); ++i) {
        EXPECT_EQ(b.add_node(want.node_ids[i], want.node_labels[i], want.node_props[i]), i);
    }
    EXPECT_EQ(b.node_index().at("a"), 3u);
    for (size_t j = 0; j < want.edge_count(); ++j) {
        EXPECT_EQ(b.add_edge(want.edge_ids[j], want.edge_src[j], want.edge_dst[j],
                             want.edge_directed[j], want.edge_labels[j], want.edge_props[j]),
                  j);
    }
    const MemoryGraphStore g = std::move(b).finish();
    EXPECT_EQ(g.node_ids, want.node_ids);
    EXPECT_EQ(g.node_labels, want.node_labels);
    EXPECT_EQ(g.edge_ids, want.edge_ids);
    EXPECT_EQ(g.edge_labels, want.edge_labels);
    EXPECT_EQ(g.edge_src, want.edge_src);
    EXPECT_EQ(g.edge_dst, want.edge_dst);
    EXPECT_EQ(g.edge_directed, want.edge_directed);
    EXPECT_EQ(g.node_label_index, want.node_label_index);
    EXPECT_EQ(g.directed_edge_label_index, want.directed_edge_label_index);
    EXPECT_EQ(g.undirected_edge_label_index, want.undirected_edge_label_index);
    for (NodeId n = 0; n < want.node_count(); ++n) {
        EXPECT_EQ(ids(g.out_edges[n]), ids(want.out_edges[n]));
        EXPECT_EQ(ids(g.in_edges[n]), ids(want.in_edges[n]));
        EXPECT_EQ(ids(g.undirected_edges[n]), ids(want.undirected_edges[n]));
    }
    EXPECT_EQ(g.overlay.node_id_base, want.overlay.node_id_base);
    EXPECT_EQ(g.overlay.edge_id_base, want.overlay.edge_id_base);

    GraphBuilder dangling;
    dangling.add_node("n", LabelType::label("A"), {});
    dangling.add_edge("e", 0, 1, true, LabelType::label("R"), {});
    EXPECT_THROW(std::move(dangling).finish(), InternalFault);
    EXPECT_EQ(GraphBuilder().finish().node_count(), 0u);
}

// Large enough for the index to be filled in hash order: each shared external id still names
// its last node, whether the lists come whole, node by node, or indexed only at finish (with
// some nodes indexed before).
TEST(MemoryGraphStore, ExternalIdIndexOfManyNodesKeepsTheLastOfEachId) {
    constexpr size_t kNodes = 20000, kDistinct = 7001;
    std::vector<std::string> node_ids;
    for (size_t i = 0; i < kNodes; ++i)
        node_ids.push_back("n" + std::to_string(i * 7919 % kDistinct));
    std::map<std::string, NodeId> want;
    for (size_t i = 0; i < kNodes; ++i)
        want[node_ids[i]] = NodeId(i);
    const auto check = [&](const ExternalIdIndex& index, const char* how) {
        ASSERT_EQ(index.size(), want.size()) << how;
        for (const auto& [id, node] : want)
            ASSERT_EQ(index.at(id), node) << how << " " << id;
    };
    const auto whole =
        MemoryGraphStore::from_parts(node_ids, std::vector<LabelType>(kNodes),
                                     std::vector<PropertyMap>(kNodes), {}, {}, {}, {}, {}, {});
    check(whole.node_id_index, "from_parts");
    for (const bool deferred : {false, true}) {
        GraphBuilder b;
        for (size_t i = 0; i < kNodes; ++i) {
            if (deferred && i == 100)
                b.index_nodes_at_finish();
            b.add_node(node_ids[i], LabelType::label("A"), {});
        }
        if (!deferred)
            check(b.node_index(), "builder");
        else
            EXPECT_THROW(b.node_index(), InternalFault);
        check(std::move(b).finish().node_id_index, deferred ? "at finish" : "builder, finished");
    }
}

TEST(MemoryGraphStore, LabelSetsOtherThanConjunctionsOfLabelsListNothing) {
    using L = LabelType;
    const auto g =
        MemoryGraphStore::from_parts({"x", "y"},
                                     {L::make_or(L::label("A"), L::label("B")),
                                      L::make_and(L::label("C"), L::make_neg(L::label("D")))},
                                     std::vector<PropertyMap>(2), {}, {}, {}, {}, {}, {});
    EXPECT_EQ(g.node_label_index.size(), 1u);
    EXPECT_EQ(listed(g.node_label_index, "C"), (Ids{1}));
}

TEST(MemoryGraphStore, EmptyGraph) {
    const auto g = MemoryGraphStore::from_parts({}, {}, {}, {}, {}, {}, {}, {}, {});
    EXPECT_EQ(g.node_count(), 0u);
    EXPECT_EQ(g.out_edges.size(), 0u);
    EXPECT_TRUE(g.node_id_index.empty() && g.node_label_index.empty());
    EXPECT_EQ(g.overlay.node_id_base, 0u);
    EXPECT_EQ(g.overlay.edge_id_base, 0u);
}

TEST(MemoryGraphStore, InconsistentPartsAreAFault) {
    using L = LabelType;
    auto endpoint_out_of_range = [] {
        return MemoryGraphStore::from_parts({"n"}, {L::label("A")}, std::vector<PropertyMap>(1),
                                            {"e"}, {L::label("R")}, std::vector<PropertyMap>(1),
                                            {0}, {1}, {true});
    };
    auto lengths_differ = [] {
        return MemoryGraphStore::from_parts({"n"}, {}, std::vector<PropertyMap>(1), {}, {}, {}, {},
                                            {}, {});
    };
    EXPECT_THROW(endpoint_out_of_range(), InternalFault);
    EXPECT_THROW(lengths_differ(), InternalFault);
}

TEST(LabelColumn, SharesEqualSetsAndKeepsChangesToOneElement) {
    using L = LabelType;
    const std::vector<std::string_view> ab = {"A", "B"};
    LabelColumn c;
    c.push_back(L::label("A"));
    c.push_names(std::span<const std::string_view>(ab));
    c.push_back(L::from_labels({"A", "B"}));  // the set push_names built
    c.push_names(std::span<const std::string_view>(ab).first(1));
    // A left-nested chain of the same names is another set.
    c.push_back(L::make_and(L::make_and(L::label("A"), L::label("B")), L::label("C")));
    c.push_back(L::make_and(L::label("A"), L::make_and(L::label("B"), L::label("C"))));
    c.push_back(L::make_or(L::label("A"), L::label("B")));
    c.resize(8);
    ASSERT_EQ(c.size(), 8u);
    EXPECT_EQ(c.set_count(), 6u);
    EXPECT_EQ(c.code(0), c.code(3));
    EXPECT_EQ(c.code(1), c.code(2));
    EXPECT_NE(c.code(4), c.code(5));
    EXPECT_EQ(c[2], L::from_labels({"A", "B"}));
    EXPECT_EQ(c[4], L::make_and(L::make_and(L::label("A"), L::label("B")), L::label("C")));
    EXPECT_TRUE(c[7].is<L::Star>());

    // Changing element 0 leaves element 3, which held the same set, as it was; a later element
    // with that set shares the old one, not the changed copy.
    L& own = c.mutable_at(0);
    own = L::make_and(std::move(own), L::label("Z"));
    EXPECT_EQ(c[0], L::from_labels({"A", "Z"}));
    EXPECT_EQ(c[3], L::label("A"));
    c.push_back(L::label("A"));
    EXPECT_EQ(c.code(8), c.code(3));
    EXPECT_EQ(&c.mutable_at(0), &own);  // an element's own set stays its own

    LabelColumn same({L::from_labels({"A", "Z"}), L::from_labels({"A", "B"}),
                      L::from_labels({"A", "B"}), L::label("A"), c[4], c[5], c[6], L(),
                      L::label("A")});
    EXPECT_TRUE(c == same);
    const std::vector<L> listed_in_order(c.begin(), c.end());
    ASSERT_EQ(listed_in_order.size(), c.size());
    EXPECT_EQ(listed_in_order[4], c[4]);
    same.resize(3);
    EXPECT_FALSE(c == same);
    EXPECT_THROW(c.mutable_at(9), InternalFault);
}

// Past 256 sets the codes take more than a byte: elements read as their sets before and after,
// whether the set that needs more comes from an added element, a changed one or a resize.
TEST(LabelColumn, ElementsKeepTheirSetsPast256Sets) {
    using L = LabelType;
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        LabelColumn c;
        std::vector<L> expected;
        c.reserve(600);
        for (int i = 0; i < 255; ++i) {
            expected.push_back(L::label(fmt::format("L{}", i % 200)));
            c.push_back(expected.back());
        }
        // 200 sets so far; 56 more own sets make 256, the next one needs a wider code.
        for (int i = 0; i < 56; ++i) {
            L& own = c.mutable_at(size_t(i));
            own = L::make_and(std::move(own), L::label("Z"));
            expected[size_t(i)] = L::make_and(std::move(expected[size_t(i)]), L::label("Z"));
        }
        if (way == 0) {
            expected.push_back(L::label("new"));
            c.push_back(expected.back());
        } else if (way == 1) {
            L& own = c.mutable_at(100);
            own = L::make_and(std::move(own), L::label("Y"));
            expected[100] = L::make_and(std::move(expected[100]), L::label("Y"));
        } else {
            c.resize(300);  // Star, a new set
            expected.resize(300, L());
        }
        expected.push_back(L::label("L7"));
        c.push_back(expected.back());
        ASSERT_EQ(c.size(), expected.size());
        EXPECT_GT(c.set_count(), 256u);
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(c[i], expected[i]) << i;
        EXPECT_EQ(c.code(c.size() - 1), c.code(207));  // L7, shared
    }
}

TEST(PropertyColumn, ElementsWithoutPropertiesShareTheEmptyMap) {
    PropertyMap one;
    one.emplace("k", Value(Value::Int{1}));
    PropertyColumn c(std::vector<PropertyMap>{{}, one, {}});
    c.resize(4);
    ASSERT_EQ(c.size(), 4u);
    EXPECT_TRUE(c[0].empty() && c[2].empty() && c[3].empty());
    EXPECT_EQ(c[1], one);
    c.mutable_at(2).emplace("j", Value(Value::Bool{true}));
    EXPECT_EQ(c[2].size(), 1u);
    EXPECT_TRUE(c[0].empty() && c[3].empty());
    PropertyMap& kept = c.mutable_at(1);
    for (int i = 0; i < 100; ++i)
        c.push_back(one);
    EXPECT_EQ(&c.mutable_at(1), &kept);  // references survive growth
    EXPECT_FALSE(c == PropertyColumn(std::vector<PropertyMap>(104)));
    size_t with_props = 0;
    for (const PropertyMap& p : c)
        with_props += p.empty() ? 0 : 1;
    EXPECT_EQ(with_props, 102u);
    EXPECT_THROW(c.at(104), InternalFault);
}

// Ends past 4 GiB of text, one element passing several multiples of 2^32 at once and elements
// ending exactly on one, read back as pushed (no test holds that much text itself).
TEST(TextEnds, KeepsEndsPastEveryMultipleOf4GiB) {
    constexpr uint64_t k4G = uint64_t{1} << 32;
    const std::vector<uint64_t> ends = {0,           0,       5,           k4G - 1,
                                        k4G,         k4G,     k4G + 7,     3 * k4G + 1,
                                        3 * k4G + 1, 4 * k4G, 7 * k4G - 1, 7 * k4G + 3};
    TextEnds column;
    for (size_t n = 0; n < ends.size(); ++n) {
        column.push_back(ends[n]);
        for (size_t i = 0; i <= n; ++i)
            ASSERT_EQ(column[i], ends[i]) << i << " of " << n + 1;
    }
    EXPECT_EQ(column.size(), ends.size());
}

TEST(GraphLoadError, Texts) {
    EXPECT_EQ(GraphLoadError::parse("missing 'nodes' array").to_string(),
              "parse error: missing 'nodes' array");
    EXPECT_EQ(GraphLoadError::io(IoError::invalid_data("bad")).to_string(), "I/O error: bad");
}

}  // namespace
}  // namespace mirelo
