#include "store/infer_default.h"

#include <algorithm>
#include <set>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

#include "model/graph.h"
#include "store/conformance.h"
#include "store/lazy.h"

namespace mirelo {

void PropertyTally::absorb(TypeMap element_props) {
    ++elements;
    for (auto& [name, type] : element_props)
        absorb_property(name, std::move(type));
}

void PropertyTally::absorb_property(const std::string& name, SimpleType type) {
    ++counts[name];
    auto it = types.find(name);
    if (it == types.end())
        types.emplace(name, std::move(type));
    else
        it->second = SimpleType::unite_distinct(std::move(it->second), std::move(type));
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

// The node pass over any graph form. `G` gives: node_ids(); node_key(id, sets), the element's
// label set; absorb_node(tally, id), its properties into the tally. Union members follow the order
// nodes are absorbed in, so both forms visit them in the store's order.
template <class G>
struct NodePass {
    LabelSets label_sets;
    NodeGroups nodes;
    // Each node's label set, kept so that the edge pass reads no endpoint record again.
    std::vector<const NodeGroupKey*> key_of_node;

    explicit NodePass(const G& graph) {
        boost::unordered_flat_map<const NodeGroupKey*, PropertyTally*> node_tally;
        for (NodeId id : graph.node_ids()) {
            const NodeGroupKey* key = graph.node_key(id, label_sets);
            auto [tally, fresh] = node_tally.try_emplace(key, nullptr);
            if (fresh)
                tally->second = &nodes[*key];
            graph.absorb_node(*tally->second, id);
            if (id >= key_of_node.size())
                key_of_node.resize(std::max<size_t>(id + 1, key_of_node.size() * 2), nullptr);
            key_of_node[id] = key;
        }
    }
};

SchemaRef schema_of_groups(const NodeGroups& nodes, const EdgeGroups& edges) {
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

// Both passes over any graph form. Besides what NodePass needs, `G` gives: edge_key(id, sets);
// edge_property_types(id); edge_source, edge_target, edge_is_directed; directed_edge_ids(),
// undirected_edge_ids(). Edges are absorbed in the store's order.
template <class G>
SchemaRef infer_groups(const G& graph) {
    NodePass<G> pass(graph);
    const auto endpoint_key = [&](NodeId id) {
        if (id < pass.key_of_node.size() && pass.key_of_node[id])
            return pass.key_of_node[id];
        return graph.node_key(id, pass.label_sets);
    };
    EdgeGroups edges;
    boost::unordered_flat_map<EdgeShape, PropertyTally*, EdgeShapeHash> edge_tally;
    const auto absorb_edges = [&](const auto& ids) {
        for (EdgeId id : ids) {
            EdgeShape shape{graph.edge_key(id, pass.label_sets),
                            endpoint_key(graph.edge_source(id)),
                            endpoint_key(graph.edge_target(id)), graph.edge_is_directed(id)};
            auto [tally, fresh] = edge_tally.try_emplace(shape, nullptr);
            if (fresh) {
                tally->second = &edges[EdgeGroupKey{*shape.labels, *shape.source, *shape.target,
                                                    shape.directed}];
            }
            tally->second->absorb(graph.edge_property_types(id));
        }
    };
    absorb_edges(graph.directed_edge_ids());
    absorb_edges(graph.undirected_edge_ids());
    return schema_of_groups(pass.nodes, edges);
}

class StoredGraph {
  public:
    explicit StoredGraph(const LazyGraphStore& store) : store_(store) {}

    std::vector<NodeId> node_ids() const { return store_.node_ids(); }
    std::vector<EdgeId> directed_edge_ids() const { return store_.directed_edge_ids(); }
    std::vector<EdgeId> undirected_edge_ids() const { return store_.undirected_edge_ids(); }
    const NodeGroupKey* node_key(NodeId id, LabelSets& sets) const {
        store_.node_label_names(id, names_);
        return sets.find_or_add(names_);
    }
    const NodeGroupKey* edge_key(EdgeId id, LabelSets& sets) const {
        store_.edge_label_names(id, names_);
        return sets.find_or_add(names_);
    }
    void absorb_node(PropertyTally& tally, NodeId id) const {
        tally.absorb(property_types_of(store_.node_properties(id)));
    }
    TypeMap edge_property_types(EdgeId id) const {
        return property_types_of(store_.edge_properties(id));
    }
    NodeId edge_source(EdgeId id) const { return store_.edge_source(id); }
    NodeId edge_target(EdgeId id) const { return store_.edge_target(id); }
    bool edge_is_directed(EdgeId id) const { return store_.edge_is_directed(id); }

  private:
    const LazyGraphStore& store_;
    mutable std::vector<std::string_view> names_;
};

// The graph before it is written: ids are positions, which the whole-file writer keeps; label
// sets are looked up once per distinct set the columns share.
class UnwrittenGraph {
  public:
    explicit UnwrittenGraph(const MemoryGraphStore& graph)
        : graph_(graph),
          node_keys_(graph.node_labels.set_count(), nullptr),
          edge_keys_(graph.edge_labels.set_count(), nullptr) {}

    // 0 .. node count, counted rather than listed.
    struct NodeIds {
        struct It {
            NodeId id;
            NodeId operator*() const { return id; }
            It& operator++() {
                ++id;
                return *this;
            }
            bool operator!=(const It& other) const { return id != other.id; }
        };
        NodeId end_id;
        It begin() const { return {0}; }
        It end() const { return {end_id}; }
    };
    NodeIds node_ids() const { return {static_cast<NodeId>(graph_.node_labels.size())}; }
    const NodeGroupKey* node_key(NodeId id, LabelSets& sets) const {
        return key(graph_.node_labels, node_keys_, id, sets);
    }
    void absorb_node(PropertyTally& tally, NodeId id) const {
        absorb_stored(tally, graph_.node_props[id]);
    }

    // The edge pass, keyed by the label columns' set codes: edges share few shapes, so an edge
    // costs a probe of a small table and, when it has no properties, a count. Directed and
    // undirected edges never share a group, so one pass in id order absorbs each group's edges
    // in the order the store's form does.
    EdgeGroups edge_groups(LabelSets& sets) const {
        EdgeGroups edges;
        const LabelColumn& node_labels = graph_.node_labels;
        const LabelColumn& edge_labels = graph_.edge_labels;
        // While the shapes the codes can form are few, a table indexed by them replaces the
        // hash table.
        const size_t node_sets = node_labels.set_count(), edge_sets = edge_labels.set_count();
        const bool dense = node_sets <= kDenseShapes && edge_sets <= kDenseShapes &&
                           node_sets * node_sets * edge_sets <= kDenseShapes;
        std::vector<PropertyTally*> table(dense ? 2 * node_sets * node_sets * edge_sets : 0);
        boost::unordered_flat_map<CodeShape, PropertyTally*, CodeShapeHash> tallies;
        for (EdgeId id = 0; id < edge_labels.size(); ++id) {
            const NodeId src = graph_.edge_src[id], dst = graph_.edge_dst[id];
            const CodeShape shape{edge_labels.code(id), node_labels.code(src),
                                  node_labels.code(dst), graph_.edge_directed[id]};
            PropertyTally** tally =
                dense ? &table[((shape.labels * node_sets + shape.source) * node_sets +
                                shape.target) *
                                   2 +
                               shape.directed]
                      : &tallies.try_emplace(shape, nullptr).first->second;
            if (!*tally) {
                // Two codes may hold equal sets; their edges then share the group.
                *tally = &edges[EdgeGroupKey{*key(edge_labels, edge_keys_, id, sets),
                                             *node_key(src, sets), *node_key(dst, sets),
                                             shape.directed}];
            }
            absorb_stored(**tally, graph_.edge_props[id]);
        }
        return edges;
    }

  private:
    static constexpr size_t kDenseShapes = size_t{1} << 15;
    struct CodeShape {
        uint32_t labels, source, target;
        bool directed;
        bool operator==(const CodeShape&) const = default;
    };
    struct CodeShapeHash {
        size_t operator()(const CodeShape& s) const {
            const uint64_t h = (uint64_t{s.labels} * 0x9E3779B97F4A7C15ull) ^
                               (uint64_t{s.source} * 0xC2B2AE3D27D4EB4Full) ^
                               (uint64_t{s.target} * 0x165667B19E3779F9ull);
            return h * 2 + s.directed;
        }
    };

    // tally.absorb over the types of the values the writer stores (none that is null), without
    // building their map: names are independent, so their order does not matter.
    static void absorb_stored(PropertyTally& tally, const PropertyMap& props) {
        ++tally.elements;
        for (const auto& [name, value] : props) {
            if (!value.is_null())
                tally.absorb_property(name, data_type_of_value(value));
        }
    }
    const NodeGroupKey* key(const LabelColumn& column, std::vector<const NodeGroupKey*>& keys,
                            uint32_t id, LabelSets& sets) const {
        const uint32_t code = column.code(id);
        if (code >= keys.size())
            keys.resize(code + 1, nullptr);
        if (!keys[code]) {
            names_ = column.set(code).conjunct_label_refs();
            keys[code] = sets.find_or_add(names_);
        }
        return keys[code];
    }

    const MemoryGraphStore& graph_;
    mutable std::vector<const NodeGroupKey*> node_keys_, edge_keys_;
    mutable std::vector<std::string_view> names_;
};

}  // namespace

SchemaRef infer_default_graph_type(const LazyGraphStore& store) {
    return infer_groups(StoredGraph(store));
}

SchemaRef infer_default_graph_type(const MemoryGraphStore& graph) {
    const UnwrittenGraph unwritten(graph);
    NodePass<UnwrittenGraph> pass(unwritten);
    return schema_of_groups(pass.nodes, unwritten.edge_groups(pass.label_sets));
}

}  // namespace mirelo
