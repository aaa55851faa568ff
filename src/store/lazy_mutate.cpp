// Mutations: every change is recorded in the overlay. Stored elements are never rewritten, only
// overridden under their id; overlay elements are edited in place; deletions only mark ids.
#include <algorithm>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "store/lazy.h"

namespace mirelo {

namespace {

// Ids are positions from 0; the count itself must stay a 32-bit number, so the last id is one
// below the 32-bit maximum.
constexpr uint64_t kIdLimit = std::numeric_limits<uint32_t>::max();

bool overlay_position(uint32_t id, uint32_t base, size_t count, size_t& pos) {
    if (id < base || id - base >= count) return false;
    pos = id - base;
    return true;
}

LabelType label_type_of(std::vector<std::string> names) {
    if (names.empty()) return LabelType::Star{};
    return LabelType::from_labels(names);
}

}  // namespace

LabelType label_type_add_label(const LabelType& labels, std::string_view label) {
    std::vector<std::string> names = labels.conjunct_labels();
    if (std::find(names.begin(), names.end(), label) == names.end()) names.emplace_back(label);
    return label_type_of(std::move(names));
}

LabelType label_type_remove_label(const LabelType& labels, std::string_view label) {
    std::vector<std::string> names = labels.conjunct_labels();
    remove_label_name(names, label);
    return label_type_of(std::move(names));
}

// ---- elements ----

Result<NodeId, std::string> LazyGraphStore::insert_node(LabelType labels, PropertyMap props) {
    auto ov = overlay.borrow_mut();
    if (ov->next_node_id() >= kIdLimit) {
        return Err{fmt::format("cannot insert a node: {} node ids are in use, the most 32-bit ids can number",
                               ov->next_node_id())};
    }
    const NodeId id = static_cast<NodeId>(ov->next_node_id());
    ov->nodes.push_back(OverlayNode{std::move(labels), std::move(props)});
    ov->node_change_log.push_back(id);
    return id;
}

Result<EdgeId, std::string> LazyGraphStore::insert_edge(NodeId source, NodeId target, bool directed,
                                                        LabelType labels, PropertyMap props) {
    for (NodeId end : {source, target}) {
        if (!node_exists(end)) return Err{fmt::format("cannot insert an edge: node {} does not exist", end)};
    }
    auto ov = overlay.borrow_mut();
    if (ov->next_edge_id() >= kIdLimit) {
        return Err{fmt::format("cannot insert an edge: {} edge ids are in use, the most 32-bit ids can number",
                               ov->next_edge_id())};
    }
    return ov->add_edge(source, target, directed, std::move(labels), std::move(props));
}

void LazyGraphStore::delete_edge(EdgeId id) { overlay.borrow_mut()->deleted_edges.insert(id); }

namespace {

std::vector<EdgeId> incident_edges(const LazyGraphStore& store, NodeId id) {
    std::vector<EdgeId> edges = store.out_edges(id);
    std::vector<EdgeId> in = store.in_edges(id);
    std::vector<EdgeId> undirected = store.undirected_edges(id);
    edges.insert(edges.end(), in.begin(), in.end());
    edges.insert(edges.end(), undirected.begin(), undirected.end());
    return edges;
}

}  // namespace

void LazyGraphStore::detach_delete_node(NodeId id) {
    const std::vector<EdgeId> edges = incident_edges(*this, id);
    auto ov = overlay.borrow_mut();
    for (EdgeId e : edges) ov->deleted_edges.insert(e);
    ov->deleted_nodes.insert(id);
    ov->node_change_log.push_back(id);
}

std::optional<NodeDeleteRefusal> LazyGraphStore::delete_node(NodeId id) {
    std::vector<EdgeId> edges = incident_edges(*this, id);
    if (!edges.empty()) return NodeDeleteRefusal{std::move(edges), id};
    auto ov = overlay.borrow_mut();
    ov->deleted_nodes.insert(id);
    ov->node_change_log.push_back(id);
    return std::nullopt;
}

bool LazyGraphStore::node_exists(NodeId id) const {
    auto ov = overlay.borrow();
    if (ov->deleted_nodes.contains(id)) return false;
    if (id < ov->node_id_base) return true;
    return id - ov->node_id_base < ov->nodes.size();
}

void LazyGraphStore::discard_overlay() {
    {
        auto ov = overlay.borrow_mut();
        // An index built while these changes were visible may hold their values for stored
        // nodes; those nodes are answered from the overlay index from now on.
        auto upkeep = index_upkeep.borrow_mut();
        if (upkeep->registry_saw_changes) {
            for (NodeId n : ov->node_change_log)
                if (n < ov->node_id_base) upkeep->stale_base.insert(n);
            upkeep->registry_saw_changes = false;
        }
        upkeep->refile_stale = true;
        ov->reset(ov->node_id_base, ov->edge_id_base);
    }
    overlay_index.borrow_mut()->reset();
}

// ---- properties and labels: one edit path for nodes and edges ----

namespace {

template <class Override>
IdMap<Override>& overrides_of(GraphOverlay& ov, bool edge) {
    if constexpr (std::is_same_v<Override, PropertyOverride>) {
        return edge ? ov.edge_property_overrides : ov.node_property_overrides;
    } else {
        return edge ? ov.edge_label_overrides : ov.node_label_overrides;
    }
}

// One change of a node or an edge: base(override) for a stored element (its override made on
// first use), added(props, labels) for an overlay element; node changes are logged first.
template <class Override, class Base, class Added>
void edit(GraphOverlay& ov, bool edge, uint32_t id, Base&& base, Added&& added) {
    if (!edge) ov.node_change_log.push_back(id);
    const uint32_t id_base = edge ? ov.edge_id_base : ov.node_id_base;
    size_t pos = 0;
    if (id < id_base) {
        base(overrides_of<Override>(ov, edge)[id]);
    } else if (overlay_position(id, id_base, edge ? ov.edges.size() : ov.nodes.size(), pos)) {
        if (edge) {
            added(ov.edges[pos].props, ov.edges[pos].labels);
        } else {
            added(ov.nodes[pos].props, ov.nodes[pos].labels);
        }
    }
}

void set_property(GraphOverlay& ov, bool edge, uint32_t id, std::string_view name, Value value) {
    edit<PropertyOverride>(
        ov, edge, id, [&](PropertyOverride& o) { o.changes.insert_or_assign(std::string(name), std::move(value)); },
        [&](PropertyMap& props, LabelType&) { props.insert_or_assign(std::string(name), std::move(value)); });
}

void replace_properties(GraphOverlay& ov, bool edge, uint32_t id, PropertyMap props) {
    edit<PropertyOverride>(
        ov, edge, id,
        [&](PropertyOverride& o) {
            o = PropertyOverride{};
            o.replaced = true;
            for (auto& [name, value] : props) o.changes.emplace(name, std::move(value));
        },
        [&](PropertyMap& current, LabelType&) { current = std::move(props); });
}

void remove_property(GraphOverlay& ov, bool edge, uint32_t id, std::string_view name) {
    edit<PropertyOverride>(
        ov, edge, id, [&](PropertyOverride& o) { o.changes.insert_or_assign(std::string(name), std::nullopt); },
        [&](PropertyMap& props, LabelType&) {
            if (auto it = props.find(name); it != props.end()) props.erase(it);
        });
}

void add_label(GraphOverlay& ov, bool edge, uint32_t id, std::string_view label) {
    edit<LabelOverride>(
        ov, edge, id, [&](LabelOverride& o) { o.add(std::string(label)); },
        [&](PropertyMap&, LabelType& labels) { labels = label_type_add_label(labels, label); });
}

void remove_label(GraphOverlay& ov, bool edge, uint32_t id, std::string_view label) {
    edit<LabelOverride>(
        ov, edge, id, [&](LabelOverride& o) { o.remove(std::string(label)); },
        [&](PropertyMap&, LabelType& labels) { labels = label_type_remove_label(labels, label); });
}

}  // namespace

void LazyGraphStore::set_node_property(NodeId id, std::string_view name, Value value) {
    set_property(*overlay.borrow_mut(), false, id, name, std::move(value));
}

void LazyGraphStore::set_edge_property(EdgeId id, std::string_view name, Value value) {
    set_property(*overlay.borrow_mut(), true, id, name, std::move(value));
}

void LazyGraphStore::replace_node_properties(NodeId id, PropertyMap props) {
    replace_properties(*overlay.borrow_mut(), false, id, std::move(props));
}

void LazyGraphStore::replace_edge_properties(EdgeId id, PropertyMap props) {
    replace_properties(*overlay.borrow_mut(), true, id, std::move(props));
}

void LazyGraphStore::remove_node_property(NodeId id, std::string_view name) {
    remove_property(*overlay.borrow_mut(), false, id, name);
}

void LazyGraphStore::remove_edge_property(EdgeId id, std::string_view name) {
    remove_property(*overlay.borrow_mut(), true, id, name);
}

void LazyGraphStore::add_node_label(NodeId id, std::string_view label) {
    add_label(*overlay.borrow_mut(), false, id, label);
}

void LazyGraphStore::add_edge_label(EdgeId id, std::string_view label) {
    add_label(*overlay.borrow_mut(), true, id, label);
}

void LazyGraphStore::remove_node_label(NodeId id, std::string_view label) {
    remove_label(*overlay.borrow_mut(), false, id, label);
}

void LazyGraphStore::remove_edge_label(EdgeId id, std::string_view label) {
    remove_label(*overlay.borrow_mut(), true, id, label);
}

}  // namespace mirelo
