// Reads over base plus overlay. Each read borrows the overlay shared only while it looks at it,
// so reads nest freely inside other reads and loops over earlier answers.
#include <algorithm>

#include <fmt/format.h>

#include "store/lazy.h"

namespace mirelo {

namespace {

// Tells whether id falls in the overlay's range, which starts at base. With base 100 and count 3,
// ids 100 to 102 match and 103 does not. Testing id >= base first keeps the unsigned subtraction
// from wrapping.
bool is_overlay_id(uint32_t id, uint32_t base, size_t count) {
    return id >= base && id - base < count;
}

// An element without labels is given as Star, so from_labels is not called with an empty list.
LabelType label_type_of(const std::vector<std::string>& names) {
    if (names.empty())
        return LabelType::Star{};
    return LabelType::from_labels(names);
}

}  // namespace

// ---- element reads ----

namespace {

// The stored record of a node or an edge; both kinds share the read path.
NodeRecord base_record(const LazyGraphStore& s, bool edge, uint32_t id) {
    if (edge)
        return s.read_edge_record(id);
    return s.read_node_record(id);
}

// Reads properties for nodes and edges alike. An element created in the overlay answers from its
// own entry, without a look at the override maps; a stored one is decoded from its record and then
// patched. Deletion is not tested here, so callers that care must filter ids first, as the scans
// do.
PropertyMap element_properties(const LazyGraphStore& s, const GraphOverlay& ov, bool edge,
                               uint32_t id) {
    const uint32_t id_base = edge ? ov.edge_id_base : ov.node_id_base;
    if (is_overlay_id(id, id_base, edge ? ov.edges.size() : ov.nodes.size())) {
        return edge ? ov.edges[id - id_base].props : ov.nodes[id - id_base].props;
    }
    // Decoded anew on each call, so the override is applied to a private copy and the stored
    // record stays as it was.
    PropertyMap props = s.decode_properties(base_record(s, edge, id).props);
    const auto& overrides = edge ? ov.edge_property_overrides : ov.node_property_overrides;
    if (auto it = overrides.find(id); it != overrides.end())
        it->second.apply_to(props);
    return props;
}

// Turns label string ids into owned names, in the order the record lists them. An id without a
// string throws CorruptData, since dropping the label would silently change what the element
// matches. The arguments what and id serve just that message.
std::vector<std::string> label_names(const LazyGraphStore& store, const std::vector<uint32_t>& ids,
                                     std::string_view what, uint32_t id) {
    const StringTable& strings = store.strings;
    std::vector<std::string> names;
    names.reserve(ids.size());
    for (uint32_t label_id : ids) {
        auto name = strings.get(label_id);
        if (!name) {
            throw CorruptData(store.path,
                              fmt::format("{} {} carries label string {}, outside the string table",
                                          what, id, label_id));
        }
        names.emplace_back(*name);
    }
    return names;
}

// Follows the same two layers as element_properties: the overlay's own entry first, otherwise the
// stored labels with any override applied.
LabelType element_labels(const LazyGraphStore& s, const GraphOverlay& ov, bool edge, uint32_t id) {
    const uint32_t id_base = edge ? ov.edge_id_base : ov.node_id_base;
    if (is_overlay_id(id, id_base, edge ? ov.edges.size() : ov.nodes.size())) {
        return edge ? ov.edges[id - id_base].labels : ov.nodes[id - id_base].labels;
    }
    std::vector<std::string> names =
        label_names(s, base_record(s, edge, id).labels, edge ? "edge" : "node", id);
    const auto& overrides = edge ? ov.edge_label_overrides : ov.node_label_overrides;
    if (auto it = overrides.find(id); it != overrides.end()) {
        // The override works on the full list of stored names and yields a new list. If that list
        // comes out empty, label_type_of turns it into Star.
        names = it->second.apply(std::span<const std::string>(names));
    }
    return label_type_of(names);
}

}  // namespace

// The borrow is a temporary that lasts until the return expression is finished, so the overlay
// stays borrowed for the whole of element_properties. The three methods below depend on the same
// rule.
PropertyMap LazyGraphStore::node_properties(NodeId id) const {
    return element_properties(*this, *overlay.borrow(), false, id);
}

PropertyMap LazyGraphStore::edge_properties(EdgeId id) const {
    return element_properties(*this, *overlay.borrow(), true, id);
}

LabelType LazyGraphStore::node_labels(NodeId id) const {
    return element_labels(*this, *overlay.borrow(), false, id);
}

LabelType LazyGraphStore::edge_labels(EdgeId id) const {
    return element_labels(*this, *overlay.borrow(), true, id);
}

namespace {

// Raised when an edge id lies neither in the overlay's range nor in the stored arrays, which means
// the caller passed an id it did not get from this store's reads.
[[noreturn]] void no_such_edge(EdgeId id) {
    throw InternalFault(fmt::format("edge {} does not exist", id));
}

}  // namespace

// The overlay's range is tested first, then the stored array. With 50 stored edges and 2 new ones,
// ids 0 to 49 read edge_src, 50 and 51 read the overlay, and 52 throws.
NodeId LazyGraphStore::edge_source(EdgeId id) const {
    auto ov = overlay.borrow();
    if (is_overlay_id(id, ov->edge_id_base, ov->edges.size()))
        return ov->edges[id - ov->edge_id_base].src;
    // Indexing the array does no bounds check of its own, so the size has to be tested first.
    if (id >= edge_src.size())
        no_such_edge(id);
    return edge_src[id];
}

NodeId LazyGraphStore::edge_target(EdgeId id) const {
    auto ov = overlay.borrow();
    if (is_overlay_id(id, ov->edge_id_base, ov->edges.size()))
        return ov->edges[id - ov->edge_id_base].dst;
    if (id >= edge_dst.size())
        no_such_edge(id);
    return edge_dst[id];
}

// Stored directions are kept as numbers, where anything other than zero means directed; overlay
// edges carry a plain flag.
bool LazyGraphStore::edge_is_directed(EdgeId id) const {
    auto ov = overlay.borrow();
    if (is_overlay_id(id, ov->edge_id_base, ov->edges.size()))
        return ov->edges[id - ov->edge_id_base].directed;
    if (id >= edge_directed.size())
        no_such_edge(id);
    return edge_directed[id] != 0;
}

// An unknown id throws inside edge_is_directed, so no binding is made for an edge that does not
// exist.
ElementBinding LazyGraphStore::edge_binding(EdgeId id) const {
    if (edge_is_directed(id))
        return ElementBinding::Edge{id};
    return ElementBinding::UndirectedEdge{id};
}

std::string LazyGraphStore::node_external_id(NodeId id) const {
    // Copies the base and releases the borrow at once, before the record and its external id are
    // read.
    const uint32_t base = overlay.borrow()->node_id_base;
    if (id < base)
        return external_id_string(read_node_record(id).ext_id);
    // A node made in the overlay has no stored external id, so one is derived from its number: id
    // 12 gives "auto-n-12". materialize passes this string on to the new file, so the name
    // survives even when save renumbers the node.
    return fmt::format("auto-n-{}", id);
}

// Works like node_external_id, with its own prefix, so node 12 and edge 12 do not end up with the
// same derived name.
std::string LazyGraphStore::edge_external_id(EdgeId id) const {
    const uint32_t base = overlay.borrow()->edge_id_base;
    if (id < base)
        return external_id_string(read_edge_record(id).ext_id);
    return fmt::format("auto-e-{}", id);
}

// ---- full scans ----

std::vector<NodeId> LazyGraphStore::node_ids() const {
    // Lists stored nodes first, then overlay nodes, each in ascending order without the deleted
    // ones. With 4 stored nodes, one new node and node 2 deleted the answer is 0, 1, 3, 4.
    // materialize adds nodes to the new graph in this order.
    auto ov = overlay.borrow();
    std::vector<NodeId> out;
    out.reserve(size_t{node_count} + ov->nodes.size());
    // Tested once, so that a graph without deletions skips the set lookup for each id.
    const bool any_deleted = !ov->deleted_nodes.empty();
    for (NodeId n = 0; n < node_count; ++n)
        if (!any_deleted || !ov->deleted_nodes.contains(n))
            out.push_back(n);
    for (size_t i = 0; i < ov->nodes.size(); ++i) {
        const NodeId n = ov->node_id_base + static_cast<NodeId>(i);
        if (!any_deleted || !ov->deleted_nodes.contains(n))
            out.push_back(n);
    }
    return out;
}

namespace {

// Collects the live edges of one kind, stored ones before overlay ones. Deleted edges are included
// in the counts used for reserve, so the capacity can be too large but never too small.
std::vector<EdgeId> edges_of_direction(const LazyGraphStore& s, const GraphOverlay& ov,
                                       bool directed) {
    std::vector<EdgeId> out;
    // Counted first, so that a list of millions is taken once rather than grown by copying.
    size_t stored = 0;
    // The comparison yields 0 or 1, so the sum counts the stored edges whose direction is the one
    // asked for.
    for (EdgeId e = 0; e < s.edge_count; ++e)
        stored += (s.edge_directed[e] != 0) == directed;
    out.reserve(stored + ov.edges.size());
    const bool any_deleted = !ov.deleted_edges.empty();
    for (EdgeId e = 0; e < s.edge_count; ++e) {
        if ((s.edge_directed[e] != 0) != directed)
            continue;
        if (!any_deleted || !ov.deleted_edges.contains(e))
            out.push_back(e);
    }
    for (size_t i = 0; i < ov.edges.size(); ++i) {
        if (ov.edges[i].directed != directed)
            continue;
        // An overlay edge's id is its position plus the base, so the positions in ov.edges must
        // stay fixed; a deleted edge keeps its slot and is skipped through deleted_edges.
        const EdgeId e = ov.edge_id_base + static_cast<EdgeId>(i);
        if (!any_deleted || !ov.deleted_edges.contains(e))
            out.push_back(e);
    }
    return out;
}

}  // namespace

// An edge has one direction flag, so this list and that of undirected_edge_ids share no id and
// together hold the live edges. materialize relies on this to copy each edge once.
std::vector<EdgeId> LazyGraphStore::directed_edge_ids() const {
    return edges_of_direction(*this, *overlay.borrow(), true);
}

std::vector<EdgeId> LazyGraphStore::undirected_edge_ids() const {
    return edges_of_direction(*this, *overlay.borrow(), false);
}

// ---- label scans ----

namespace {

// The ids a label visitor walks, or absent when it reports no list.
template <class Visit>
std::optional<std::vector<uint32_t>> collect_ids(Visit visit) {
    // An empty vector and an absent result mean different things: the first says that nothing
    // carries the label, the second that the visitor had no list to walk and the caller must find
    // the ids another way.
    std::vector<uint32_t> out;
    if (visit([&](uint32_t id) { out.push_back(id); }) == LazyGraphStore::LabelScan::NoList)
        return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::vector<NodeId>> LazyGraphStore::node_ids_with_label(
    std::string_view label) const {
    {
        // Without node changes the answer is the stored list itself: one copy, no filtering.
        auto ov = overlay.borrow();
        // Property overrides are left out of the test because they cannot change which labels a
        // node has. The borrow ends with the block, before the visitor runs.
        if (ov->nodes.empty() && ov->deleted_nodes.empty() && ov->node_label_overrides.empty()) {
            auto found = node_label_index.find(label);
            if (found == node_label_index.end())
                return std::nullopt;
            return found->second;
        }
    }
    return collect_ids([&](auto f) { return for_each_node_with_label(label, f); });
}

// Edges have no shortcut like the one for nodes; the visitor is used even when the overlay is
// empty.
std::optional<std::vector<EdgeId>> LazyGraphStore::directed_edge_ids_with_label(
    std::string_view label) const {
    return collect_ids([&](auto f) { return for_each_directed_edge_with_label(label, f); });
}

std::optional<std::vector<EdgeId>> LazyGraphStore::undirected_edge_ids_with_label(
    std::string_view label) const {
    return collect_ids([&](auto f) { return for_each_undirected_edge_with_label(label, f); });
}

std::vector<NodeId> retain_ids_with_label(std::vector<NodeId> ids, const LazyGraphStore& store,
                                          std::string_view label) {
    // Asks the store about each node's current labels, overlay included, and keeps the order of
    // the ids that remain.
    std::erase_if(ids, [&](NodeId n) { return !store.node_has_label(n, label); });
    return ids;
}

// ---- adjacency ----

std::vector<EdgeId> LazyGraphStore::out_edges(NodeId node) const {
    // The ids are copied out before the caller sees them, so the caller's loop does not run inside
    // the visitor. The two methods below do the same for incoming and undirected edges.
    std::vector<EdgeId> out;
    for_each_out_edge(node, [&](EdgeId e) { out.push_back(e); });
    return out;
}

std::vector<EdgeId> LazyGraphStore::in_edges(NodeId node) const {
    std::vector<EdgeId> out;
    for_each_in_edge(node, [&](EdgeId e) { out.push_back(e); });
    return out;
}

std::vector<EdgeId> LazyGraphStore::undirected_edges(NodeId node) const {
    std::vector<EdgeId> out;
    for_each_undirected_edge(node, [&](EdgeId e) { out.push_back(e); });
    return out;
}

}  // namespace mirelo
