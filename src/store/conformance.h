// Whether graph data fits a graph type: the exact element type of one node or edge, the G2000
// checks of inserted and changed elements, and VALIDATE over every live element. Everything
// reads the store through its read operations (base plus overlay) and changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/value.h"
#include "model/label_type.h"
#include "typing/simple_type.h"
#include "typing/variable_type.h"

namespace mirelo {

class LazyGraphStore;

enum class ViolationKind : uint8_t { Node, Edge };

// One element that fits no entry of the schema.
struct ViolationSample {
    std::vector<std::string> labels;  // sorted bytewise
    TypeMap props;                    // the types of the element's own properties
    uint32_t id = 0;
    ViolationKind kind = ViolationKind::Node;

    bool operator==(const ViolationSample&) const = default;
};

struct ValidationReport {
    // In the order found; at most kMaxSamplesPerKind of each kind.
    std::vector<ViolationSample> samples;
    uint32_t nodes_checked = 0;
    uint32_t edges_checked = 0;
    uint32_t node_violations = 0;
    uint32_t edge_violations = 0;

    static constexpr size_t kMaxSamplesPerKind = 16;

    // Appends unless the report already holds the maximum of the sample's kind.
    void push_sample(ViolationSample sample);
    bool ok() const { return node_violations == 0 && edge_violations == 0; }
};

// Property name to the type of its value (data_type_of_value: null is Null), ascending by name.
TypeMap property_types_of(const PropertyMap& props);
// The label set of a Label or And chain: names sorted bytewise, a repeated name once.
std::vector<std::string> sorted_label_names(const LabelType& labels);
// Labels sorted (Star for none) and a closed record of exactly the given properties.
DescriptorType node_type_of(const LabelType& labels, TypeMap props);
// The edge with its own labels and properties and both endpoints' current node types.
VariableType edge_type_of(const LazyGraphStore& store, EdgeId id);
// Some entry is equivalent to the element type (conformance both ways); entries in order. A
// property the element lacks counts as null where the entry's closed record admits null for it
// (so every element fits the DEFAULT entry of its group), and an unlabelled element (or
// endpoint) fits no entry whose label expression needs a label.
bool conforms_to_any(const VariableType& element, const std::vector<VariableType>& entries);
// The property types of a node or edge type's own descriptor; empty for other forms.
TypeMap property_map_of_type(const VariableType& element);

// The G2000 message when the node would fit no node type of the schema.
std::optional<std::string> check_inserted_node(const LabelType& labels, const PropertyMap& props,
                                               const Schema& schema);
// The same for an edge already in the store; its endpoints take part in the decision.
std::optional<std::string> check_inserted_edge(const LazyGraphStore& store, EdgeId id, const Schema& schema);

// Every live node, then every live directed and undirected edge, against the schema.
ValidationReport validate_graph_type(const LazyGraphStore& store, const Schema& schema);

}  // namespace mirelo
