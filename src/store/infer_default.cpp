#include "store/infer_default.h"

#include <algorithm>

#include "store/conformance.h"
#include "store/lazy.h"

namespace mirelo {

void PropertyTally::absorb(TypeMap element_props) {
    ++elements;
    for (auto& [name, type] : element_props) {
        ++counts[name];
        auto it = types.find(name);
        if (it == types.end())
            types.emplace(name, std::move(type));
        else
            it->second = SimpleType::unite_distinct(std::move(it->second), std::move(type));
    }
}

namespace {

LabelType label_of(const std::vector<std::string>& names) {
    if (names.empty())
        return LabelType::Star{};
    return LabelType::from_labels(names);
}

}  // namespace

PropertyType PropertyTally::record() const {
    TypeMap fields;
    for (const auto& [name, type] : types) {
        auto c = counts.find(name);
        const bool everywhere = c != counts.end() && c->second == elements;
        fields.emplace_hint(
            fields.end(), name,
            everywhere ? type : SimpleType::unite_distinct(type, SimpleType::Null{}));
    }
    return PropertyType::closed(std::move(fields));
}

VariableType inferred_node_type(const NodeGroupKey& key, const PropertyTally& tally) {
    return VariableType::node(DescriptorType{label_of(key), tally.record()});
}

namespace {

VariableType endpoint_type(const std::vector<std::string>& labels, const NodeGroups& nodes) {
    if (auto it = nodes.find(labels); it != nodes.end())
        return inferred_node_type(it->first, it->second);
    return VariableType::node(DescriptorType{label_of(labels), PropertyType::open({})});
}

}  // namespace

VariableType inferred_edge_type(const EdgeGroupKey& key, const PropertyTally& tally,
                                const NodeGroups& nodes) {
    DescriptorType desc{label_of(key.labels), tally.record()};
    VariableType left = endpoint_type(key.source_labels, nodes);
    VariableType right = endpoint_type(key.target_labels, nodes);
    if (key.directed)
        return VariableType::EdgeDirectional{std::move(desc), std::move(left), std::move(right)};
    return VariableType::EdgeNonDirectional{std::move(desc), std::move(left), std::move(right)};
}

SchemaRef infer_default_graph_type(const LazyGraphStore& store) {
    NodeGroups nodes;
    // Each node's group key, kept so that the edge pass reads no endpoint record again.
    std::vector<const NodeGroupKey*> key_of_node;
    const std::vector<NodeId> node_ids = store.node_ids();
    for (NodeId id : node_ids) {
        auto group = nodes.try_emplace(sorted_label_names(store.node_labels(id))).first;
        group->second.absorb(property_types_of(store.node_properties(id)));
        if (id >= key_of_node.size())
            key_of_node.resize(std::max<size_t>(id + 1, key_of_node.size() * 2), nullptr);
        key_of_node[id] = &group->first;
    }
    const auto endpoint_key = [&](NodeId id) {
        if (id < key_of_node.size() && key_of_node[id])
            return *key_of_node[id];
        return sorted_label_names(store.node_labels(id));
    };
    EdgeGroups edges;
    const auto absorb_edges = [&](const std::vector<EdgeId>& ids) {
        for (EdgeId id : ids) {
            EdgeGroupKey key{sorted_label_names(store.edge_labels(id)),
                             endpoint_key(store.edge_source(id)),
                             endpoint_key(store.edge_target(id)), store.edge_is_directed(id)};
            edges[std::move(key)].absorb(property_types_of(store.edge_properties(id)));
        }
    };
    absorb_edges(store.directed_edge_ids());
    absorb_edges(store.undirected_edge_ids());

    std::vector<VariableType> node_entries;
    node_entries.reserve(nodes.size());
    for (const auto& [key, tally] : nodes)
        node_entries.push_back(inferred_node_type(key, tally));
    std::vector<VariableType> edge_entries;
    edge_entries.reserve(edges.size());
    for (const auto& [key, tally] : edges)
        edge_entries.push_back(inferred_edge_type(key, tally, nodes));
    return Schema::create(std::move(node_entries), std::move(edge_entries));
}

}  // namespace mirelo
