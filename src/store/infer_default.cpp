#include "store/infer_default.h"

#include <algorithm>
#include <set>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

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

namespace {

struct RangeLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};

// The distinct label sets of the graph, each held once as sorted names, so that elements of one
// shape share a key and the passes below compare pointers instead of name lists.
class LabelSets {
  public:
    const NodeGroupKey* find_or_add(std::vector<std::string_view>& names) {
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        auto it = sets_.find(names);
        if (it == sets_.end())
            it = sets_.emplace(names.begin(), names.end()).first;
        return &*it;
    }

  private:
    std::set<NodeGroupKey, RangeLess> sets_;
};

struct EdgeShape {
    const NodeGroupKey* labels;
    const NodeGroupKey* source;
    const NodeGroupKey* target;
    bool directed;
    bool operator==(const EdgeShape&) const = default;
};

struct EdgeShapeHash {
    size_t operator()(const EdgeShape& e) const {
        size_t h = std::hash<const void*>{}(e.labels);
        for (const void* p :
             {static_cast<const void*>(e.source), static_cast<const void*>(e.target)})
            h = h * 0x9E3779B97F4A7C15ull ^ std::hash<const void*>{}(p);
        return h * 2 + e.directed;
    }
};

}  // namespace

SchemaRef infer_default_graph_type(const LazyGraphStore& store) {
    LabelSets label_sets;
    std::vector<std::string_view> names;
    NodeGroups nodes;
    boost::unordered_flat_map<const NodeGroupKey*, PropertyTally*> node_tally;
    // Each node's label set, kept so that the edge pass reads no endpoint record again.
    std::vector<const NodeGroupKey*> key_of_node;
    for (NodeId id : store.node_ids()) {
        store.node_label_names(id, names);
        const NodeGroupKey* key = label_sets.find_or_add(names);
        auto [tally, fresh] = node_tally.try_emplace(key, nullptr);
        if (fresh)
            tally->second = &nodes[*key];
        tally->second->absorb(property_types_of(store.node_properties(id)));
        if (id >= key_of_node.size())
            key_of_node.resize(std::max<size_t>(id + 1, key_of_node.size() * 2), nullptr);
        key_of_node[id] = key;
    }
    const auto endpoint_key = [&](NodeId id) {
        if (id < key_of_node.size() && key_of_node[id])
            return key_of_node[id];
        store.node_label_names(id, names);
        return label_sets.find_or_add(names);
    };
    EdgeGroups edges;
    boost::unordered_flat_map<EdgeShape, PropertyTally*, EdgeShapeHash> edge_tally;
    const auto absorb_edges = [&](const std::vector<EdgeId>& ids) {
        for (EdgeId id : ids) {
            store.edge_label_names(id, names);
            EdgeShape shape{label_sets.find_or_add(names), endpoint_key(store.edge_source(id)),
                            endpoint_key(store.edge_target(id)), store.edge_is_directed(id)};
            auto [tally, fresh] = edge_tally.try_emplace(shape, nullptr);
            if (fresh) {
                tally->second = &edges[EdgeGroupKey{*shape.labels, *shape.source, *shape.target,
                                                    shape.directed}];
            }
            tally->second->absorb(property_types_of(store.edge_properties(id)));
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
