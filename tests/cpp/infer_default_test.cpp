// DEFAULT inference over a store: groups, their keys' order, property records and endpoints.
#include "store/infer_default.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "model/graph.h"
#include "store/io.h"
#include "store/lazy.h"
#include "store_file_fixture.h"
#include "store_test_support.h"

namespace mirelo {
namespace {

using namespace store_test;

const SimpleType kStr = SimpleType::S{};
const SimpleType kInt = SimpleType::Z{};
const SimpleType kFloat = SimpleType::F{};
// Stands both for a null value that is present and for a property that some element of the group
// lacks, so the two cases look the same in an inferred record.
const SimpleType kNull = SimpleType::Null{};
// Arguments go in the order the inference meets the types, with the null for missing properties
// last.
SimpleType u(SimpleType a, SimpleType b) {
    return SimpleType::make_union(std::move(a), std::move(b));
}

// The record is closed even with no fields: a group without properties is expected to allow none,
// which differs from the open form below.
VariableType node_t(std::initializer_list<std::string_view> ls, TypeMap fields = {}) {
    return VariableType::node(DescriptorType{labels(ls), PropertyType::closed(std::move(fields))});
}
VariableType open_node(std::initializer_list<std::string_view> ls) {
    return VariableType::node(DescriptorType{labels(ls), PropertyType::open({})});
}
// For a directed edge, left is the source and right the target; an undirected edge keeps the order
// in which its endpoints are given.
VariableType edge_t(bool directed, std::initializer_list<std::string_view> ls, VariableType left,
                    VariableType right, TypeMap fields = {}) {
    DescriptorType desc{labels(ls), PropertyType::closed(std::move(fields))};
    if (directed)
        return VariableType::EdgeDirectional{std::move(desc), std::move(left), std::move(right)};
    return VariableType::EdgeNonDirectional{std::move(desc), std::move(left), std::move(right)};
}

using store_test::StoreFile;

TEST(InferDefault, EmptyStoreHasNoEntries) {
    StoreFile s(R"({"nodes": [], "edges": []})");
    EXPECT_EQ(*infer_default_graph_type(*s), *Schema::create({}, {}));
}

// Ten nodes fall into six groups. The label "_" counts as no label, and ["B", "A"] and ["A", "B"]
// share one group. A property that only part of a group has gains null: age is on p1 but not on
// p0, so it becomes Int or Null, while name is on both and stays a string.
TEST(InferDefault, NodeGroupsInKeyOrderWithUnitedPropertyTypes) {
    StoreFile s(R"({"nodes": [
        {"id": "p0", "labels": ["Person"], "props": {"name": "a"}},
        {"id": "p1", "labels": ["Person"], "props": {"name": "b", "age": 3}},
        {"id": "ab", "labels": ["B", "A"], "props": {"x": 1}},
        {"id": "ba", "labels": ["A", "B"], "props": {"x": 2.5}},
        {"id": "free", "labels": ["_"]},
        {"id": "a", "labels": ["A"]},
        {"id": "n0", "labels": ["N"], "props": {"list": [1, 2.5]}},
        {"id": "n1", "labels": ["N"], "props": {"list": []}},
        {"id": "m0", "labels": ["M"], "props": {"deep": [null]}},
        {"id": "m1", "labels": ["M"]}
      ], "edges": []})");
    // Stored records never hold a null property; the overlay does.
    s->set_node_property(6, "gone", Value());
    // Ids follow the order in the JSON, so 6 and 7 are n0 and n1, and 8 is m0.
    s->set_node_property(7, "gone", Value());
    // Only m0 gets this one; m1 lacks it, and null united with the null for a missing property is
    // still plain null.
    s->set_node_property(8, "maybe", Value());
    const SchemaRef inferred = infer_default_graph_type(*s);
    const std::vector<VariableType> expected = {
        node_t({}),
        node_t({"A"}),
        node_t({"A", "B"}, {{"x", u(kInt, kFloat)}}),  // the type seen first on the left
        node_t({"M"}, {{"deep", u(SimpleType::list(kNull), kNull)}, {"maybe", kNull}}),
        // only nulls seen: null, never the empty type (the label must not read as impossible)
        node_t({"N"}, {{"gone", kNull},
                       {"list", u(SimpleType::list(u(kInt, kFloat)),
                                  SimpleType::list(SimpleType::Star{}))}}),
        node_t({"Person"}, {{"age", u(kInt, kNull)}, {"name", kStr}}),
    };
    // Comparing vectors checks the order of the entries as well as their contents.
    EXPECT_EQ(inferred->nodes, expected);
    EXPECT_TRUE(inferred->edges.empty());
    // Entries without any fields, such as the unlabelled one, must pass too: the check concerns a
    // record no element could satisfy, not one that lists no properties.
    for (const VariableType& entry : inferred->nodes)
        EXPECT_FALSE(entry.descriptor()->props.is_empty()) << entry.fmt();
}

TEST(InferDefault, EdgeGroupsCarryTheirEndpointsNodeEntries) {
    // e0 and e2 form one group, and w is on e0 alone, hence Int or Null. e1 joins the same two
    // people but is undirected, so it stays a group of its own.
    StoreFile s(R"({"nodes": [
        {"id": "a", "labels": ["Person"], "props": {"name": "a"}},
        {"id": "b", "labels": ["Person"], "props": {"name": "b"}},
        {"id": "c", "labels": ["City"]}
      ], "edges": [
        {"id": "e0", "labels": ["KNOWS"], "endpoints": ["a", "b"], "directionality": "->", "props": {"w": 1}},
        {"id": "e1", "labels": ["KNOWS"], "endpoints": ["b", "a"], "directionality": "~~"},
        {"id": "e2", "labels": ["KNOWS"], "endpoints": ["a", "b"], "directionality": "->"},
        {"id": "e3", "labels": ["IN"], "endpoints": ["a", "c"], "directionality": "->"}
      ]})");
    const VariableType city = node_t({"City"});
    const VariableType person = node_t({"Person"}, {{"name", kStr}});
    const SchemaRef inferred = infer_default_graph_type(*s);
    // City comes first by label although the Person nodes are stored earlier.
    EXPECT_EQ(inferred->nodes, (std::vector<VariableType>{city, person}));
    EXPECT_EQ(inferred->edges, (std::vector<VariableType>{
                                   edge_t(true, {"IN"}, person, city),
                                   edge_t(false, {"KNOWS"}, person, person),  // undirected first
                                   edge_t(true, {"KNOWS"}, person, person, {{"w", u(kInt, kNull)}}),
                               }));

    // Overlay changes count, deleted elements do not; an endpoint group that no live node has any
    // longer gets an open node type.
    const NodeId x = s->insert_node(labels({"Person", "Extra"}), {}).value();
    (void)s->insert_edge(x, 2, true, labels({"IN"}), {}).value();
    // Node 2 was the only City, so that group gives way to City with Town, and both IN edges must
    // now point to the new entry.
    s->add_node_label(2, "Town");
    // Edge 1 is the only undirected KNOWS, so its whole group goes. Two IN groups, split by source
    // labels, and the directed KNOWS remain.
    s->delete_edge(1);
    const SchemaRef changed = infer_default_graph_type(*s);
    const VariableType town = node_t({"City", "Town"});
    EXPECT_EQ(changed->nodes,
              (std::vector<VariableType>{town, node_t({"Extra", "Person"}), person}));
    EXPECT_EQ(changed->edges[0], edge_t(true, {"IN"}, node_t({"Extra", "Person"}), town));
    EXPECT_EQ(changed->edges[1], edge_t(true, {"IN"}, person, town));
    EXPECT_EQ(changed->edges.size(), 3u);

    s->detach_delete_node(2);
    s->discard_overlay();
    // Node 0 now holds an integer and node 1 still a string; node 0 is read first, so Int stands
    // on the left.
    s->set_node_property(0, "name", vi(1));
    EXPECT_EQ(infer_default_graph_type(*s)->nodes[1],
              node_t({"Person"}, {{"name", u(kInt, kStr)}}));

    // A node group that exists only among endpoints' labels cannot happen for live edges, but an
    // endpoint group missing from the node map gives the open form.
    NodeGroups nodes;
    // The key holds edge labels, left labels, right labels and direction. With an empty node map
    // even the unlabelled endpoint is open, while the empty tally still gives the edge a closed
    // record.
    EXPECT_EQ(inferred_edge_type(EdgeGroupKey{{"R"}, {"Gone"}, {}, true}, PropertyTally{}, nodes),
              edge_t(true, {"R"}, open_node({"Gone"}), open_node({})));
}

TEST(InferDefault, TallyAndKeyOrder) {
    PropertyTally t;
    t.absorb({{"a", kInt}});
    // A value of the empty type still counts as present: a reaches 3 of 3 elements and gets no
    // null, whereas b reaches 2 of 3 and does.
    t.absorb({{"a", SimpleType::Zero{}}, {"b", kStr}});
    t.absorb({{"a", kInt}, {"b", kFloat}});
    EXPECT_EQ(t.elements, 3u);
    EXPECT_EQ(t.counts.at("a"), 3u);
    EXPECT_EQ(t.types.at("a"), kInt);  // the empty type is absorbed
    EXPECT_EQ(t.record(), PropertyType::closed({{"a", kInt}, {"b", u(u(kStr, kFloat), kNull)}}));

    // Label lists compare element by element: the empty list comes first, a prefix precedes its
    // extension, and upper case precedes lower case.
    EXPECT_LT((NodeGroupKey{}), (NodeGroupKey{"A"}));
    EXPECT_LT((NodeGroupKey{"A"}), (NodeGroupKey{"A", "B"}));
    EXPECT_LT((NodeGroupKey{"B"}), (NodeGroupKey{"a"}));
    // Direction only breaks ties, with undirected first. In the next check the edge label decides,
    // although the left labels and the direction would both order the keys the other way.
    EXPECT_LT((EdgeGroupKey{{"R"}, {}, {}, false}), (EdgeGroupKey{{"R"}, {}, {}, true}));
    EXPECT_LT((EdgeGroupKey{{"R"}, {"Z"}, {}, true}), (EdgeGroupKey{{"S"}, {}, {}, false}));
}

}  // namespace
}  // namespace mirelo
