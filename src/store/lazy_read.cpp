// Reads over base plus overlay. Each read borrows the overlay shared only while it looks at it,
// so reads nest freely inside other reads and loops over earlier answers.
#include <algorithm>

#include <fmt/format.h>

#include "store/lazy.h"

namespace mirelo {

namespace {

bool is_overlay_id(uint32_t id, uint32_t base, size_t count) { return id >= base && id - base < count; }

void apply_property_override(PropertyMap& props, const PropertyOverride& o) {
    if (o.replaced) props.clear();
    for (const auto& [name, change] : o.changes) {
        if (change) props.insert_or_assign(name, *change);
        else if (auto it = props.find(name); it != props.end()) props.erase(it);
    }
}

LabelType label_type_of(const std::vector<std::string>& names) {
    if (names.empty()) return LabelType::Star{};
    return LabelType::from_labels(names);
}

bool carries_label(const LabelType& labels, std::string_view label) {
    for (std::string_view name : labels.conjunct_label_refs())
        if (name == label) return true;
    return false;
}

}  // namespace

// ---- element reads ----

PropertyMap LazyGraphStore::node_properties(NodeId id) const {
    auto ov = overlay.borrow();
    if (is_overlay_id(id, ov->node_id_base, ov->nodes.size())) return ov->nodes[id - ov->node_id_base].props;
    PropertyMap props = decode_properties(read_node_record(id).props);
    if (auto it = ov->node_property_overrides.find(id); it != ov->node_property_overrides.end())
        apply_property_override(props, it->second);
    return props;
}

PropertyMap LazyGraphStore::edge_properties(EdgeId id) const {
    auto ov = overlay.borrow();
    if (is_overlay_id(id, ov->edge_id_base, ov->edges.size())) return ov->edges[id - ov->edge_id_base].props;
    PropertyMap props = decode_properties(read_edge_record(id).props);
    if (auto it = ov->edge_property_overrides.find(id); it != ov->edge_property_overrides.end())
        apply_property_override(props, it->second);
    return props;
}

namespace {

std::vector<std::string> label_names(const LazyGraphStore& store, const std::vector<uint32_t>& ids,
                                     std::string_view what, uint32_t id) {
    const StringTable& strings = store.strings;
    std::vector<std::string> names;
    names.reserve(ids.size());
    for (uint32_t label_id : ids) {
        auto name = strings.get(label_id);
        if (!name) {
            throw CorruptData(store.path, fmt::format("{} {} carries label string {}, outside the string table",
                                                      what, id, label_id));
        }
        names.emplace_back(*name);
    }
    return names;
}

}  // namespace

LabelType LazyGraphStore::node_labels(NodeId id) const {
    auto ov = overlay.borrow();
    if (is_overlay_id(id, ov->node_id_base, ov->nodes.size())) return ov->nodes[id - ov->node_id_base].labels;
    std::vector<std::string> names = label_names(*this, read_node_record(id).labels, "node", id);
    if (auto it = ov->node_label_overrides.find(id); it != ov->node_label_overrides.end())
        names = it->second.apply(std::span<const std::string>(names));
    return label_type_of(names);
}

LabelType LazyGraphStore::edge_labels(EdgeId id) const {
    auto ov = overlay.borrow();
    if (is_overlay_id(id, ov->edge_id_base, ov->edges.size())) return ov->edges[id - ov->edge_id_base].labels;
    std::vector<std::string> names = label_names(*this, read_edge_record(id).labels, "edge", id);
    if (auto it = ov->edge_label_overrides.find(id); it != ov->edge_label_overrides.end())
        names = it->second.apply(std::span<const std::string>(names));
    return label_type_of(names);
}

namespace {

[[noreturn]] void no_such_edge(EdgeId id) { throw InternalFault(fmt::format("edge {} does not exist", id)); }

}  // namespace

NodeId LazyGraphStore::edge_source(EdgeId id) const {
    auto ov = overlay.borrow();
    if (is_overlay_id(id, ov->edge_id_base, ov->edges.size())) return ov->edges[id - ov->edge_id_base].src;
    if (id >= edge_src.size()) no_such_edge(id);
    return edge_src[id];
}

NodeId LazyGraphStore::edge_target(EdgeId id) const {
    auto ov = overlay.borrow();
    if (is_overlay_id(id, ov->edge_id_base, ov->edges.size())) return ov->edges[id - ov->edge_id_base].dst;
    if (id >= edge_dst.size()) no_such_edge(id);
    return edge_dst[id];
}

bool LazyGraphStore::edge_is_directed(EdgeId id) const {
    auto ov = overlay.borrow();
    if (is_overlay_id(id, ov->edge_id_base, ov->edges.size())) return ov->edges[id - ov->edge_id_base].directed;
    if (id >= edge_directed.size()) no_such_edge(id);
    return edge_directed[id] != 0;
}

ElementBinding LazyGraphStore::edge_binding(EdgeId id) const {
    if (edge_is_directed(id)) return ElementBinding::Edge{id};
    return ElementBinding::UndirectedEdge{id};
}

std::string LazyGraphStore::node_external_id(NodeId id) const {
    const uint32_t base = overlay.borrow()->node_id_base;
    if (id < base) return external_id_string(read_node_record(id).ext_id);
    return fmt::format("auto-n-{}", id);
}

std::string LazyGraphStore::edge_external_id(EdgeId id) const {
    const uint32_t base = overlay.borrow()->edge_id_base;
    if (id < base) return external_id_string(read_edge_record(id).ext_id);
    return fmt::format("auto-e-{}", id);
}

// ---- full scans ----

std::vector<NodeId> LazyGraphStore::node_ids() const {
    auto ov = overlay.borrow();
    std::vector<NodeId> out;
    out.reserve(size_t{node_count} + ov->nodes.size());
    const bool any_deleted = !ov->deleted_nodes.empty();
    for (NodeId n = 0; n < node_count; ++n)
        if (!any_deleted || !ov->deleted_nodes.contains(n)) out.push_back(n);
    for (size_t i = 0; i < ov->nodes.size(); ++i) {
        const NodeId n = ov->node_id_base + static_cast<NodeId>(i);
        if (!any_deleted || !ov->deleted_nodes.contains(n)) out.push_back(n);
    }
    return out;
}

namespace {

std::vector<EdgeId> edges_of_direction(const LazyGraphStore& s, const GraphOverlay& ov, bool directed) {
    std::vector<EdgeId> out;
    const bool any_deleted = !ov.deleted_edges.empty();
    for (EdgeId e = 0; e < s.edge_count; ++e) {
        if ((s.edge_directed[e] != 0) != directed) continue;
        if (!any_deleted || !ov.deleted_edges.contains(e)) out.push_back(e);
    }
    for (size_t i = 0; i < ov.edges.size(); ++i) {
        if (ov.edges[i].directed != directed) continue;
        const EdgeId e = ov.edge_id_base + static_cast<EdgeId>(i);
        if (!any_deleted || !ov.deleted_edges.contains(e)) out.push_back(e);
    }
    return out;
}

}  // namespace

std::vector<EdgeId> LazyGraphStore::directed_edge_ids() const {
    return edges_of_direction(*this, *overlay.borrow(), true);
}

std::vector<EdgeId> LazyGraphStore::undirected_edge_ids() const {
    return edges_of_direction(*this, *overlay.borrow(), false);
}

// ---- label scans ----

std::optional<std::vector<NodeId>> LazyGraphStore::node_ids_with_label(std::string_view label) const {
    auto found = node_label_index.find(label);
    const std::vector<NodeId>* base = found == node_label_index.end() ? nullptr : &found->second;
    auto ov = overlay.borrow();
    if (ov->nodes.empty() && ov->deleted_nodes.empty() && ov->node_label_overrides.empty()) {
        if (!base) return std::nullopt;
        return *base;
    }
    std::vector<NodeId> out;
    if (base) {
        for (NodeId n : *base) {
            if (ov->deleted_nodes.contains(n)) continue;
            auto o = ov->node_label_overrides.find(n);
            if (o != ov->node_label_overrides.end() && o->second.removed.contains(label)) continue;
            out.push_back(n);
        }
    }
    for (const auto& [n, o] : ov->node_label_overrides) {
        if (!o.added.contains(label) || n >= node_count || ov->deleted_nodes.contains(n)) continue;
        if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
    for (size_t i = 0; i < ov->nodes.size(); ++i) {
        const NodeId n = ov->node_id_base + static_cast<NodeId>(i);
        if (!ov->deleted_nodes.contains(n) && carries_label(ov->nodes[i].labels, label)) out.push_back(n);
    }
    if (!base && out.empty()) return std::nullopt;
    return out;
}

namespace {

std::optional<std::vector<EdgeId>> edges_with_label(const LazyGraphStore& s, const GraphOverlay& ov,
                                                    std::string_view label, bool directed) {
    auto found = s.edge_label_index.find(label);
    const std::vector<EdgeId>* base = found == s.edge_label_index.end() ? nullptr : &found->second;
    const auto of_direction = [&](EdgeId e) { return (s.edge_directed[e] != 0) == directed; };
    std::vector<EdgeId> out;
    if (ov.edges.empty() && ov.deleted_edges.empty() && ov.edge_label_overrides.empty()) {
        if (!base) return std::nullopt;
        for (EdgeId e : *base)
            if (of_direction(e)) out.push_back(e);
        return out;
    }
    if (base) {
        for (EdgeId e : *base) {
            if (!of_direction(e) || ov.deleted_edges.contains(e)) continue;
            auto o = ov.edge_label_overrides.find(e);
            if (o != ov.edge_label_overrides.end() && o->second.removed.contains(label)) continue;
            out.push_back(e);
        }
    }
    for (const auto& [e, o] : ov.edge_label_overrides) {
        if (!o.added.contains(label) || e >= s.edge_count || !of_direction(e) || ov.deleted_edges.contains(e))
            continue;
        if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
    }
    for (size_t i = 0; i < ov.edges.size(); ++i) {
        const EdgeId e = ov.edge_id_base + static_cast<EdgeId>(i);
        if (ov.edges[i].directed == directed && !ov.deleted_edges.contains(e) &&
            carries_label(ov.edges[i].labels, label))
            out.push_back(e);
    }
    if (!base && out.empty()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::vector<EdgeId>> LazyGraphStore::directed_edge_ids_with_label(std::string_view label) const {
    return edges_with_label(*this, *overlay.borrow(), label, true);
}

std::optional<std::vector<EdgeId>> LazyGraphStore::undirected_edge_ids_with_label(std::string_view label) const {
    return edges_with_label(*this, *overlay.borrow(), label, false);
}

std::vector<NodeId> retain_ids_with_label(std::vector<NodeId> ids, const LazyGraphStore& store,
                                          std::string_view label) {
    std::erase_if(ids, [&](NodeId n) { return !carries_label(store.node_labels(n), label); });
    return ids;
}

// ---- adjacency ----

namespace {

std::vector<EdgeId> adjacent(const CsrAdjacency& csr, const IdMap<std::vector<EdgeId>>& added,
                             const GraphOverlay& ov, NodeId node) {
    std::vector<EdgeId> out;
    const bool any_deleted = !ov.deleted_edges.empty();
    for (EdgeId e : csr.edges_of(node))
        if (!any_deleted || !ov.deleted_edges.contains(e)) out.push_back(e);
    if (auto it = added.find(node); it != added.end()) {
        for (EdgeId e : it->second)
            if (!any_deleted || !ov.deleted_edges.contains(e)) out.push_back(e);
    }
    return out;
}

}  // namespace

std::vector<EdgeId> LazyGraphStore::out_edges(NodeId node) const {
    auto ov = overlay.borrow();
    return adjacent(out_adjacency, ov->out_adjacency, *ov, node);
}

std::vector<EdgeId> LazyGraphStore::in_edges(NodeId node) const {
    auto ov = overlay.borrow();
    return adjacent(in_adjacency, ov->in_adjacency, *ov, node);
}

std::vector<EdgeId> LazyGraphStore::undirected_edges(NodeId node) const {
    auto ov = overlay.borrow();
    return adjacent(undirected_adjacency, ov->undirected_adjacency, *ov, node);
}

}  // namespace mirelo
