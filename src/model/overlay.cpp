/*
 * Merges pending property and label changes into stored values, and records edges added on top of
 * a base graph. Each apply leaves its stored input untouched and builds a merged copy, while
 * apply_to edits the given map itself. An added edge takes its id from the edge base plus the
 * length of the edge list, and the adjacency maps hold those ids, so list and maps must change
 * together. reset empties them along with every other change.
 */
#include "model/overlay.h"

#include <algorithm>

#include "base/result.h"
#include "base/siphash.h"

namespace mirelo {

SeededIdHash::SeededIdHash() : seed_(fresh_sip_key().k0) {}

PropertyMap PropertyOverride::apply(const PropertyMap& stored) const {
    PropertyMap out;
    // The copy is skipped when replaced is set, as apply_to would clear it at once.
    if (!replaced)
        out = stored;
    apply_to(out);
    return out;
}

void PropertyOverride::apply_to(PropertyMap& props) const {
    if (replaced)
        props.clear();
    for (const auto& [name, change] : changes) {
        if (change) {
            props.insert_or_assign(name, *change);
        } else if (auto it = props.find(name); it != props.end()) {
            props.erase(it);
        }
    }
}

void LabelOverride::add(const std::string& label) {
    // The name leaves the opposite set first, so the last call wins: add then remove of one label
    // leaves it only in removed.
    removed.erase(label);
    added.insert(label);
}

void LabelOverride::remove(const std::string& label) {
    added.erase(label);
    removed.insert(label);
}

namespace {

template <class Name>
std::vector<std::string> apply_label_override(const LabelOverride& o,
                                              std::span<const Name> stored) {
    std::vector<std::string> out;
    out.reserve(stored.size() + o.added.size());
    for (const auto& name : stored) {
        if (!o.removed.contains(std::string_view(name)))
            out.emplace_back(name);
    }
    for (const auto& name : o.added) {
        // Stored [A, B] with A removed and B, C added gives [B, C]: B is already in out and is not
        // repeated.
        if (std::find(out.begin(), out.end(), name) == out.end())
            out.push_back(name);
    }
    return out;
}

}  // namespace

std::vector<std::string> LabelOverride::apply(std::span<const std::string_view> stored) const {
    return apply_label_override(*this, stored);
}

std::vector<std::string> LabelOverride::apply(std::span<const std::string> stored) const {
    return apply_label_override(*this, stored);
}

GraphOverlay GraphOverlay::with_id_bases(uint32_t node_id_base, uint32_t edge_id_base) {
    GraphOverlay overlay;
    overlay.node_id_base = node_id_base;
    overlay.edge_id_base = edge_id_base;
    return overlay;
}

EdgeId GraphOverlay::add_edge(NodeId src, NodeId dst, bool directed, LabelType labels,
                              PropertyMap props) {
    if (next_edge_id() > UINT32_MAX)
        throw InternalFault("overlay edge id passes the 32-bit range");
    // Taken before push_back, which raises next_edge_id by one; afterwards it would name the
    // following edge.
    const auto id = static_cast<EdgeId>(next_edge_id());
    edges.push_back(OverlayEdge{std::move(labels), std::move(props), src, dst, directed});
    if (directed) {
        out_adjacency[src].push_back(id);
        in_adjacency[dst].push_back(id);
    } else {
        undirected_adjacency[src].push_back(id);
        if (dst != src)
            undirected_adjacency[dst].push_back(id);
    }
    return id;
}

void GraphOverlay::reset(uint32_t new_node_id_base, uint32_t new_edge_id_base) {
    node_id_base = new_node_id_base;
    edge_id_base = new_edge_id_base;
    nodes.clear();
    edges.clear();
    node_change_log.clear();
    deleted_nodes.clear();
    deleted_edges.clear();
    node_property_overrides.clear();
    edge_property_overrides.clear();
    node_label_overrides.clear();
    edge_label_overrides.clear();
    out_adjacency.clear();
    in_adjacency.clear();
    undirected_adjacency.clear();
}

}  // namespace mirelo
