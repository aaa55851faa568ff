// Element types, the G2000 checks of inserted elements and VALIDATE, over a store's reads.
#include "store/conformance.h"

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

// The record is closed, so a node with a property that is not listed in fields does not conform.
VariableType node_t(std::initializer_list<std::string_view> ls, TypeMap fields = {}) {
    return VariableType::node(DescriptorType{labels(ls), PropertyType::closed(std::move(fields))});
}

// For a directed edge, left is the source and right the target. Both endpoints are full node
// types, so an edge type also constrains the labels and properties of the nodes it joins.
VariableType edge_t(bool directed, std::initializer_list<std::string_view> ls, VariableType left,
                    VariableType right, TypeMap fields = {}) {
    DescriptorType desc{labels(ls), PropertyType::closed(std::move(fields))};
    if (directed)
        return VariableType::EdgeDirectional{std::move(desc), std::move(left), std::move(right)};
    return VariableType::EdgeNonDirectional{std::move(desc), std::move(left), std::move(right)};
}

using store_test::StoreFile;

// In a fmt pattern {{ and }} stand for literal braces, so {{{}}} prints the argument in braces:
// "Person" becomes {Person}. As these pointers are not compile-time constants, each use has to go
// through fmt::runtime.
const char* kNodeMessage =
    "G2000 graph type violation: inserted node with labels {{{}}} does not match any node type in "
    "the active "
    "GRAPH TYPE";
const char* kEdgeMessage =
    "G2000 graph type violation: inserted edge with labels {{{}}} does not match any edge type in "
    "the active "
    "GRAPH TYPE";

TEST(Conformance, InsertedNodesAgainstTheNodeTypes) {
    // Labels are compared as a whole set: Admin occurs only together with Person, so Admin alone
    // is refused, and so is Admin,Person,X. The type without labels accepts only nodes without
    // labels. Tag takes a list mixing integers and floats, and the element type given for Empty
    // must admit an empty list.
    const SchemaRef schema = Schema::create(
        {node_t({"Person"}, {{"name", kStr}}), node_t({"Admin", "Person"}, {{"name", kStr}}),
         node_t({}, {{"free", kInt}}),
         node_t({"Tag"},
                {{"vals", SimpleType::list(SimpleType::make_union(kInt, SimpleType::F{}))}}),
         node_t({"Empty"}, {{"vals", SimpleType::list(SimpleType::Star{})}})},
        {});
    struct Case {
        LabelType labels;
        PropertyMap props;
        const char* refused_labels;  // null: conforms
    };
    const std::vector<Case> cases = {
        {labels({"Person"}), props({{"name", vs("x")}}), nullptr},
        {labels({"Person"}), {}, "Person"},                        // a required property missing
        {labels({"Person"}), props({{"name", vi(1)}}), "Person"},  // wrong type
        {labels({"Person"}), props({{"name", vs("x")}, {"age", vi(3)}}),
         "Person"},  // closed record
        {labels({"Person"}), props({{"name", Value()}}),
         "Person"},  // null is the empty type, not str
        {labels({"Person", "Admin"}), props({{"name", vs("x")}}), nullptr},  // labels sorted first
        {labels({"Admin", "Person", "X"}), props({{"name", vs("x")}}), "Admin,Person,X"},
        {labels({"Admin"}), props({{"name", vs("x")}}), "Admin"},
        {labels({}), props({{"free", vi(1)}}), nullptr},
        {labels({}), props({{"a", vi(1)}}), ""},
        {labels({"Tag"}), props({{"vals", vl({vi(1), vf(2.5)})}}), nullptr},
        {labels({"Empty"}), props({{"vals", vl({})}}), nullptr},
    };
    for (const Case& c : cases) {
        // Names the labels and the property count of the current row in a failure message, since
        // the rows share the same checks.
        SCOPED_TRACE(c.labels.fmt() + " " + std::to_string(c.props.size()));
        auto refused = check_inserted_node(c.labels, c.props, *schema);
        // nullopt means that the node conforms; otherwise the full message is compared, with the
        // labels sorted and joined by commas without spaces.
        if (c.refused_labels == nullptr) {
            EXPECT_EQ(refused, std::nullopt);
        } else {
            EXPECT_EQ(refused, fmt::format(fmt::runtime(kNodeMessage), c.refused_labels));
        }
    }
    // A graph type without node types refuses even a node with no labels and no properties, and
    // the label list in the message is then empty.
    EXPECT_EQ(check_inserted_node(labels({}), {}, *Schema::create({}, {})),
              fmt::format(fmt::runtime(kNodeMessage), ""));
}

// Nodes 0 Person{name}, 1 Person{name}, 2 City{}; edges 0: 0->1 KNOWS, 1: 0->2 KNOWS,
// 2: 0~1 KNOWS, 3: 1->0 LIKES{w: 1}.
const char* kEdges = R"({
  "nodes": [
    {"id": "a", "labels": ["Person"], "props": {"name": "a"}},
    {"id": "b", "labels": ["Person"], "props": {"name": "b"}},
    {"id": "c", "labels": ["City"]}
  ],
  "edges": [
    {"id": "e0", "labels": ["KNOWS"], "endpoints": ["a", "b"], "directionality": "->"},
    {"id": "e1", "labels": ["KNOWS"], "endpoints": ["a", "c"], "directionality": "->"},
    {"id": "e2", "labels": ["KNOWS"], "endpoints": ["a", "b"], "directionality": "~~"},
    {"id": "e3", "labels": ["LIKES"], "endpoints": ["b", "a"], "directionality": "->", "props": {"w": 1}}
  ]})";

TEST(Conformance, EdgesAreCheckedWithTheirEndpoints) {
    StoreFile s(kEdges);
    const VariableType person = node_t({"Person"}, {{"name", kStr}});
    // City is a declared node type, yet no edge type ends in it. That is why edge 1 (0->2) is
    // refused below although both of its endpoints are valid nodes.
    const SchemaRef schema = Schema::create(
        {person, node_t({"City"})}, {edge_t(true, {"KNOWS"}, person, person),
                                     edge_t(true, {"LIKES"}, person, person, {{"w", kInt}})});
    EXPECT_EQ(check_inserted_edge(*s, 0, *schema), std::nullopt);
    EXPECT_EQ(check_inserted_edge(*s, 1, *schema),
              fmt::format(fmt::runtime(kEdgeMessage), "KNOWS"));  // target
    EXPECT_EQ(check_inserted_edge(*s, 2, *schema),
              fmt::format(fmt::runtime(kEdgeMessage), "KNOWS"));  // direction
    EXPECT_EQ(check_inserted_edge(*s, 3, *schema), std::nullopt);

    // The current state of the endpoints decides: a changed source no longer fits.
    s->set_node_property(1, "name", vi(7));
    // Node 1 is the source of edge 3, and its name is now an integer where the endpoint type wants
    // a string.
    EXPECT_TRUE(check_inserted_edge(*s, 3, *schema).has_value());
    // With the name restored the endpoints fit again, so the next refusal comes from the new edge
    // itself: its label set has an extra X and the property w is missing.
    s->set_node_property(1, "name", vs("b"));
    const EdgeId e = s->insert_edge(1, 0, true, labels({"LIKES", "X"}), {}).value();
    EXPECT_EQ(check_inserted_edge(*s, e, *schema),
              fmt::format(fmt::runtime(kEdgeMessage), "LIKES,X"));
    // Edge 0 conformed above; without any edge types the same edge is refused.
    EXPECT_EQ(check_inserted_edge(*s, 0, *Schema::create({person}, {})),
              fmt::format(fmt::runtime(kEdgeMessage), "KNOWS"));
}

TEST(Conformance, ElementTypesAreStableAcrossLabelOrder) {
    StoreFile s(kEdges);
    // Added in the order Big, Alpha to a node that already has City; the type expected below lists
    // them as Alpha, Big, City, whatever the insertion order.
    s->add_node_label(2, "Big");
    s->add_node_label(2, "Alpha");
    const VariableType a = edge_type_of(*s, 1);
    EXPECT_EQ(a, edge_t(true, {"KNOWS"}, node_t({"Person"}, {{"name", kStr}}),
                        node_t({"Alpha", "Big", "City"})));
    // For an edge type the map holds the edge's own properties, not those of its endpoints; a
    // scalar type yields an empty map.
    EXPECT_EQ(property_map_of_type(edge_type_of(*s, 3)), (TypeMap{{"w", kInt}}));
    EXPECT_EQ(property_map_of_type(VariableType::scalar(kInt)), TypeMap{});
}

TEST(Validate, EmptyStoreAndEmptySchemas) {
    StoreFile empty(R"({"nodes": [], "edges": []})");
    ValidationReport r = validate_graph_type(*empty, *Schema::create({}, {}));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.nodes_checked + r.edges_checked + r.node_violations + r.edge_violations, 0u);
    EXPECT_TRUE(r.samples.empty());

    StoreFile s(kEdges);
    // An empty graph type allows nothing, so all 3 nodes and all 4 edges count as violations.
    r = validate_graph_type(*s, *Schema::create({}, {}));
    EXPECT_EQ(r.nodes_checked, 3u);
    EXPECT_EQ(r.edges_checked, 4u);
    EXPECT_EQ(r.node_violations, 3u);
    EXPECT_EQ(r.edge_violations, 4u);
}

TEST(Validate, CountsAllViolationsAndKeepsSixteenSamplesPerKind) {
    // 20 unlabelled nodes {i: int}, then 3 directed and 1 undirected edges; an undirected edge
    // with a lower id than a directed one is reported after it.
    std::string nodes, edges;
    // The label "_" loads as no label at all, which is why the samples below have an empty label
    // list. The comma goes before each entry except the first, to keep the JSON valid.
    for (int i = 0; i < 20; ++i)
        nodes += fmt::format("{}{{\"id\": \"n{}\", \"labels\": [\"_\"], \"props\": {{\"i\": {}}}}}",
                             i ? "," : "", i, i);
    // Edge ids follow the order in this text: u is 0, d1 is 1, d2 is 2 and ok is 3.
    edges = R"({"id": "u", "labels": ["U"], "endpoints": ["n0", "n1"], "directionality": "~~"},
               {"id": "d1", "labels": ["D"], "endpoints": ["n0", "n1"], "directionality": "->"},
               {"id": "d2", "labels": ["D"], "endpoints": ["n1", "n2"], "directionality": "->", "props": {"w": 1.5}},
               {"id": "ok", "labels": ["OK"], "endpoints": ["n1", "n2"], "directionality": "->"})";
    StoreFile s(fmt::format(R"({{"nodes": [{}], "edges": [{}]}})", nodes, edges));
    const VariableType any_node = node_t({}, {{"i", kInt}});
    // Node 19 has no edges, so all 4 edges survive. With the Fine node inserted next, 20 - 1 + 1 =
    // 20 nodes are checked, and the 19 unlabelled ones violate.
    s->detach_delete_node(19);  // deleted elements are not examined
    (void)s->insert_node(labels({"Fine"}), {}).value();
    // The OK edge conforms although its endpoint nodes are violations themselves: an edge is
    // compared with the endpoint types in its edge type, not with the schema's node types.
    const SchemaRef schema =
        Schema::create({node_t({"Fine"})}, {edge_t(true, {"OK"}, any_node, any_node)});
    const ValidationReport r = validate_graph_type(*s, *schema);
    EXPECT_EQ(r.nodes_checked, 20u);
    EXPECT_EQ(r.node_violations, 19u);
    EXPECT_EQ(r.edges_checked, 4u);
    EXPECT_EQ(r.edge_violations, 3u);
    EXPECT_FALSE(r.ok());
    // 16 of the 19 node violations are kept, followed by all 3 edge violations: 16 + 3 = 19. The
    // counters above are not capped.
    ASSERT_EQ(r.samples.size(), 19u);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(r.samples[i].kind, ViolationKind::Node);
        EXPECT_EQ(r.samples[i].id, i);
    }
    EXPECT_EQ(r.samples[0], (ViolationSample{{}, TypeMap{{"i", kInt}}, 0, ViolationKind::Node}));
    // Directed edges 1 and 2 come first, then the undirected edge 0. Each sample holds the types
    // of the properties, not their values, so w: 1.5 appears as a float type.
    EXPECT_EQ(r.samples[16], (ViolationSample{{"D"}, TypeMap{}, 1, ViolationKind::Edge}));
    EXPECT_EQ(r.samples[17],
              (ViolationSample{{"D"}, TypeMap{{"w", SimpleType::F{}}}, 2, ViolationKind::Edge}));
    EXPECT_EQ(r.samples[18], (ViolationSample{{"U"}, TypeMap{}, 0, ViolationKind::Edge}));
}

TEST(Validate, SampleListIsCappedPerKind) {
    ValidationReport r;
    for (uint32_t i = 0; i < 20; ++i)
        r.push_sample(ViolationSample{{}, {}, i, ViolationKind::Edge});
    // 20 edge samples fill the edge quota of 16, but a node sample is still accepted: 16 + 1 = 17,
    // with the node last.
    r.push_sample(ViolationSample{{}, {}, 99, ViolationKind::Node});
    ASSERT_EQ(r.samples.size(), 17u);
    EXPECT_EQ(r.samples.back().id, 99u);
}

}  // namespace
}  // namespace mirelo
