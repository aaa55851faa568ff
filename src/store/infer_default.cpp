#include "store/infer_default.h"

#include "store/conformance.h"
#include "store/lazy.h"

namespace mirelo {

void PropertyTally::absorb(const TypeMap& element_props) {
    ++elements;
    for (const auto& [name, type] : element_props) {
        ++counts[name];
        auto it = types.find(name);
        if (it == types.end()) types.emplace(name, type);
        else it->second = SimpleType::union_(std::move(it->second), type);
    }
}

namespace {

// The empty type anywhere in a value's type means "only nulls were seen there"; null says so
// without making the record impossible.
SimpleType nulls_as_null(SimpleType t) {
    if (t.is<SimpleType::Zero>()) return SimpleType::Null{};
    if (auto* u = t.get_if<SimpleType::Union>()) {
        return SimpleType::make_union(nulls_as_null(std::move(*u->first)), nulls_as_null(std::move(*u->second)));
    }
    if (auto* l = t.get_if<SimpleType::List>()) return SimpleType::list(nulls_as_null(std::move(*l->element)));
    if (auto* r = t.get_if<SimpleType::Record>()) {
        for (auto& [name, field] : r->fields) field = nulls_as_null(std::move(field));
    }
    return t;
}

LabelType label_of(const std::vector<std::string>& names) {
    if (names.empty()) return LabelType::Star{};
    return LabelType::from_labels(names);
}

}  // namespace

PropertyType PropertyTally::record() const {
    TypeMap fields;
    for (const auto& [name, type] : types) {
        auto c = counts.find(name);
        const bool everywhere = c != counts.end() && c->second == elements;
        SimpleType t = nulls_as_null(type);
        fields.emplace_hint(fields.end(), name,
                            everywhere ? std::move(t) : SimpleType::union_(std::move(t), SimpleType::Null{}));
    }
    return PropertyType::closed(std::move(fields));
}

VariableType inferred_node_type(const NodeGroupKey& key, const PropertyTally& tally) {
    return VariableType::node(DescriptorType{label_of(key), tally.record()});
}

namespace {

VariableType endpoint_type(const std::vector<std::string>& labels, const NodeGroups& nodes) {
    if (auto it = nodes.find(labels); it != nodes.end()) return inferred_node_type(it->first, it->second);
    return VariableType::node(DescriptorType{label_of(labels), PropertyType::open({})});
}

}  // namespace

VariableType inferred_edge_type(const EdgeGroupKey& key, const PropertyTally& tally, const NodeGroups& nodes) {
    DescriptorType desc{label_of(key.labels), tally.record()};
    VariableType left = endpoint_type(key.source_labels, nodes);
    VariableType right = endpoint_type(key.target_labels, nodes);
    if (key.directed) return VariableType::EdgeDirectional{std::move(desc), std::move(left), std::move(right)};
    return VariableType::EdgeNonDirectional{std::move(desc), std::move(left), std::move(right)};
}

SchemaRef infer_default_graph_type(const LazyGraphStore& store) {
    NodeGroups nodes;
    for (NodeId id : store.node_ids()) {
        nodes[sorted_label_names(store.node_labels(id))].absorb(property_types_of(store.node_properties(id)));
    }
    EdgeGroups edges;
    const auto absorb_edges = [&](const std::vector<EdgeId>& ids) {
        for (EdgeId id : ids) {
            EdgeGroupKey key{sorted_label_names(store.edge_labels(id)),
                             sorted_label_names(store.node_labels(store.edge_source(id))),
                             sorted_label_names(store.node_labels(store.edge_target(id))),
                             store.edge_is_directed(id)};
            edges[std::move(key)].absorb(property_types_of(store.edge_properties(id)));
        }
    };
    absorb_edges(store.directed_edge_ids());
    absorb_edges(store.undirected_edge_ids());

    std::vector<VariableType> node_entries;
    node_entries.reserve(nodes.size());
    for (const auto& [key, tally] : nodes) node_entries.push_back(inferred_node_type(key, tally));
    std::vector<VariableType> edge_entries;
    edge_entries.reserve(edges.size());
    for (const auto& [key, tally] : edges) edge_entries.push_back(inferred_edge_type(key, tally, nodes));
    return Schema::create(std::move(node_entries), std::move(edge_entries));
}

}  // namespace mirelo
