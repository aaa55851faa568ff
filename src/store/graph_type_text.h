// The display text of one graph type (SHOW GRAPH TYPE's "formatted"): a line per node and edge
// type, node types named so edge lines can refer to them. For people only; nothing reads it back.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "typing/variable_type.h"

namespace mirelo {

// Node descriptor text to node type name.
using NodeTypeNames = std::map<std::string, std::string, std::less<>>;

std::string format_schema(const Schema& schema);
NodeTypeNames assign_node_type_names(const Schema& schema);
// "person", "person_employee", "big_city"; none when the label names no conjunct labels.
std::optional<std::string> label_slug(const LabelType& label);
std::string format_schema_entry(const VariableType& entry, const NodeTypeNames* names);
std::string format_edge_endpoint(const VariableType& endpoint, const NodeTypeNames* names);
std::string format_node_descriptor(const DescriptorType& desc);
std::string format_edge_descriptor(const DescriptorType& desc);
std::string format_property_record(const PropertyType& props);
std::string format_record_fields(const TypeMap& fields);
std::string format_label_expr(const LabelType& label);
std::string format_schema_type(const SimpleType& type);
// One "{} {}" text (name, schema type text) per field, in map order.
std::vector<std::string> schema_record_entry_texts(const TypeMap& fields);

}  // namespace mirelo
