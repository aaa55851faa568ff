/*
 * Checks a graph overlay that keeps new nodes and edges, deletions and overrides above a stored
 * graph whose ids end at two bases. New edges take ids counted up from the edge base and are filed
 * by direction in three adjacency maps, while a reset clears this state and moves both bases
 * together. Property and label overrides are tested on their own: changes are gathered first and
 * then applied to a stored map or list, which yields the merged result.
 */
#include "model/overlay.h"

#include <gtest/gtest.h>

namespace mirelo {
namespace {

using Ids = std::vector<EdgeId>;

// Turns a missing entry into an empty list, so tests can ask about nodes without edges. The map is
// const, so the lookup cannot create an entry.
Ids list_of(const IdMap<std::vector<EdgeId>>& adjacency, NodeId node) {
    auto it = adjacency.find(node);
    return it == adjacency.end() ? Ids{} : it->second;
}

EdgeId add(GraphOverlay& o, NodeId src, NodeId dst, bool directed) {
    return o.add_edge(src, dst, directed, LabelType::label("R"), PropertyMap{});
}

TEST(GraphOverlay, NewOverlayIsEmptyWithZeroBases) {
    GraphOverlay o;
    EXPECT_EQ(o.node_id_base, 0u);
    EXPECT_EQ(o.edge_id_base, 0u);
    EXPECT_EQ(o.next_node_id(), 0u);
    // Node 0 has not been added at this point, yet the edge is accepted: add_edge does not require
    // its endpoints to be in the overlay.
    EXPECT_EQ(add(o, 0, 0, true), 0u);
}

TEST(GraphOverlay, EdgeIdsContinueFromTheBaseAndAdjacencyFollowsDirection) {
    auto o = GraphOverlay::with_id_bases(10, 20);
    EXPECT_EQ(o.next_node_id(), 10u);
    // Membership is decided by the base alone, so id 10 counts as an overlay node before any node
    // has been added.
    EXPECT_TRUE(o.is_overlay_node(10));
    EXPECT_FALSE(o.is_overlay_node(9));

    EXPECT_EQ(add(o, 1, 2, true), 20u);
    EXPECT_EQ(add(o, 1, 2, true), 21u);
    EXPECT_EQ(add(o, 3, 3, true), 22u);   // directed self-loop
    EXPECT_EQ(add(o, 3, 3, false), 23u);  // undirected self-loop
    EXPECT_EQ(add(o, 4, 5, false), 24u);

    // Parallel edges between the same two nodes stay separate, in the order they were added.
    EXPECT_EQ(list_of(o.out_adjacency, 1), (Ids{20, 21}));
    EXPECT_EQ(list_of(o.in_adjacency, 2), (Ids{20, 21}));
    EXPECT_EQ(list_of(o.out_adjacency, 3), (Ids{22}));
    EXPECT_EQ(list_of(o.in_adjacency, 3), (Ids{22}));
    // An undirected edge is listed under both ends, as 24 is under 4 and 5. A self-loop has one
    // end only and must appear once, or a walk from node 3 would meet edge 23 twice.
    EXPECT_EQ(list_of(o.undirected_adjacency, 3), (Ids{23}));
    EXPECT_EQ(list_of(o.undirected_adjacency, 4), (Ids{24}));
    EXPECT_EQ(list_of(o.undirected_adjacency, 5), (Ids{24}));
    EXPECT_TRUE(list_of(o.out_adjacency, 4).empty());
    EXPECT_TRUE(list_of(o.in_adjacency, 1).empty());

    // Edges are stored by id minus the base, so edge 24 with base 20 is at index 4.
    const OverlayEdge& e = o.edges[24 - 20];
    EXPECT_EQ(e.src, 4u);
    EXPECT_EQ(e.dst, 5u);
    EXPECT_FALSE(e.directed);
    EXPECT_TRUE(o.node_change_log.empty());  // edges are not logged
}

TEST(GraphOverlay, ResetDiscardsEverythingAndMovesTheBases) {
    auto o = GraphOverlay::with_id_bases(3, 4);
    // Puts something into every container, so a reset that forgets one of them is caught. With a
    // node base of 3, the node pushed here has id 3, the id written to the change log.
    o.nodes.push_back(OverlayNode{LabelType::label("A"), PropertyMap{}});
    o.node_change_log.push_back(3);
    add(o, 0, 3, true);
    add(o, 0, 1, false);
    o.deleted_nodes.insert(1);
    o.deleted_edges.insert(2);
    o.node_property_overrides[0].replaced = true;
    o.edge_property_overrides[0].replaced = true;
    o.node_label_overrides[0].add("X");
    o.edge_label_overrides[0].add("Y");

    o.reset(12, 25);
    EXPECT_TRUE(o.nodes.empty() && o.edges.empty() && o.node_change_log.empty());
    EXPECT_TRUE(o.deleted_nodes.empty() && o.deleted_edges.empty());
    EXPECT_TRUE(o.node_property_overrides.empty() && o.edge_property_overrides.empty());
    EXPECT_TRUE(o.node_label_overrides.empty() && o.edge_label_overrides.empty());
    EXPECT_TRUE(o.out_adjacency.empty() && o.in_adjacency.empty() &&
                o.undirected_adjacency.empty());
    // Id 11 was above the old base of 3 and is below the new one of 12, so it now counts as a
    // stored node.
    EXPECT_FALSE(o.is_overlay_node(11));
    EXPECT_EQ(o.next_node_id(), 12u);
    EXPECT_EQ(add(o, 0, 1, true), 25u);
}

TEST(GraphOverlay, AddingPastTheIdSpaceIsAFault) {
    auto o = GraphOverlay::with_id_bases(0, UINT32_MAX);
    EXPECT_EQ(add(o, 0, 1, true), UINT32_MAX);
    // UINT32_MAX itself is still a usable edge id. The next id is held in 64 bits, where it
    // becomes 2^32; in 32 bits it would wrap to 0 and the following add would reuse an id instead
    // of throwing.
    EXPECT_EQ(o.next_edge_id(), uint64_t{UINT32_MAX} + 1);
    EXPECT_THROW(add(o, 0, 1, true), InternalFault);
    // The check comes before the edge is stored, so the failed add leaves the count at one.
    EXPECT_EQ(o.edges.size(), 1u);
}

Value int_value(int64_t x) {
    return Value(Value::Int{x});
}

// Property maps hash with a key of their own, so two maps are compared through an ordered copy.
std::map<std::string, Value> sorted(const PropertyMap& m) {
    return {m.begin(), m.end()};
}

using Changes = std::vector<std::pair<std::string, std::optional<Value>>>;

// An empty optional stands for removing the name, while an optional that holds a null Value sets
// the property to null. If a name is listed twice, the later change wins.
PropertyOverride make_override(const Changes& changes, bool replaced) {
    PropertyOverride o;
    for (const auto& [name, change] : changes)
        o.changes.insert_or_assign(name, change);
    o.replaced = replaced;
    return o;
}

TEST(PropertyOverride, AppliesOverTheStoredMap) {
    const PropertyMap stored{{"a", int_value(1)}, {"b", int_value(2)}};
    struct Case {
        const char* name;
        Changes changes;
        bool replaced;
        std::map<std::string, Value> expected;
    };
    // The override starts from the stored map, or from an empty one when replaced is set, and then
    // applies the changes. With replaced set, removing b has nothing to act on and setting c
    // leaves only c.
    const std::vector<Case> cases = {
        {"empty override keeps the stored map", {}, false, sorted(stored)},
        {"replaced without changes empties", {}, true, {}},
        {"set overwrites and adds",
         {{"a", int_value(10)}, {"c", int_value(3)}},
         false,
         {{"a", int_value(10)}, {"b", int_value(2)}, {"c", int_value(3)}}},
        {"removal marker deletes; removing a missing name is harmless",
         {{"a", std::nullopt}, {"zz", std::nullopt}},
         false,
         {{"b", int_value(2)}}},
        {"replaced then changes apply to the empty map",
         {{"b", std::nullopt}, {"c", int_value(3)}},
         true,
         {{"c", int_value(3)}}},
        {"a null value is a property, not a removal",
         {{"a", Value()}},
         false,
         {{"a", Value()}, {"b", int_value(2)}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sorted(make_override(c.changes, c.replaced).apply(stored)), c.expected) << c.name;
    }
}

TEST(LabelOverride, AddAndRemoveUndoEachOther) {
    // After the first three calls A has left the removed set and joined B in the added one. C goes
    // through remove, add and remove, and ends only in the removed set: a name is never in both.
    LabelOverride o;
    o.add("B");
    o.remove("A");
    o.add("A");  // takes A back out of the removed set
    o.remove("C");
    o.add("C");
    o.remove("C");
    EXPECT_EQ(o.added, (std::set<std::string, std::less<>>{"A", "B"}));
    EXPECT_EQ(o.removed, (std::set<std::string, std::less<>>{"C"}));

    // From A, C, D the removed C is dropped. A is in the added set but already present, so it is
    // not repeated, and B is appended, giving A, D, B.
    const std::vector<std::string> stored{"A", "C", "D"};
    // Stored names without the removed ones, then added names not yet present.
    EXPECT_EQ(o.apply(std::span<const std::string>(stored)),
              (std::vector<std::string>{"A", "D", "B"}));
    // Both copies of C are dropped, and the added names follow in the set's sorted order.
    const std::vector<std::string_view> views{"C", "C"};
    EXPECT_EQ(o.apply(std::span<const std::string_view>(views)),
              (std::vector<std::string>{"A", "B"}));
}

}  // namespace
}  // namespace mirelo
