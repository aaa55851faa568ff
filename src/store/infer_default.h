// Inference of the reserved DEFAULT graph type from the data: one node entry per distinct label
// set, one edge entry per (edge labels, source labels, target labels, direction), each with a
// closed record typed by the union of the values seen. Pure over the store's reads; no state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "typing/simple_type.h"
#include "typing/variable_type.h"

namespace mirelo {

class LazyGraphStore;
struct MemoryGraphStore;

// What one group of elements carried.
struct PropertyTally {
    TypeMap types;                                        // union of the types seen per property
    std::map<std::string, uint64_t, std::less<>> counts;  // elements carrying each property
    uint64_t elements = 0;

    // Each distinct member type is kept once (SimpleType::unite_distinct), so the tally grows
    // with the shapes of the group, not with its size.
    void absorb(TypeMap element_props);
    // One property of an element being absorbed (the element itself is counted apart).
    void absorb_property(const std::string& name, SimpleType type);
    // Closed record: a property some members lack also admits null. Values are typed by
    // data_type_of_value, so a property that held only nulls is typed null, not the empty type.
    PropertyType record() const;
};

// Sorted label names; vectors of strings compare name by name, a prefix first.
using NodeGroupKey = std::vector<std::string>;
struct EdgeGroupKey {
    std::vector<std::string> labels;
    std::vector<std::string> source_labels;
    std::vector<std::string> target_labels;
    bool directed = false;

    auto operator<=>(const EdgeGroupKey&) const = default;
};

using NodeGroups = std::map<NodeGroupKey, PropertyTally>;
using EdgeGroups = std::map<EdgeGroupKey, PropertyTally>;

VariableType inferred_node_type(const NodeGroupKey& key, const PropertyTally& tally);
// An endpoint whose label set has a node group gets that group's entry, else an open node type.
VariableType inferred_edge_type(const EdgeGroupKey& key, const PropertyTally& tally,
                                const NodeGroups& nodes);

// The DEFAULT schema of the store's current graph (base plus overlay).
SchemaRef infer_default_graph_type(const LazyGraphStore& store);
// The same type the store written from `graph` by the whole-file writer infers, without reading
// it back: an import infers DEFAULT while the graph is still in memory.
SchemaRef infer_default_graph_type(const MemoryGraphStore& graph);

}  // namespace mirelo
