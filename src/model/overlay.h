// The overlay of changes made after a base graph was fixed: added nodes and edges, deletions,
// pending property and label changes of base elements, and the adjacency of added edges.
// Ids below a base name base elements; an overlay element's id is its base plus its index,
// and overlay elements are never removed from their lists, so ids stay dense and never move.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/label_type.h"
#include "model/value.h"

namespace mirelo {

// Hasher of 32-bit element ids with a random seed of its own, so that no two maps share an
// iteration order and no input can be chosen to collide.
class SeededIdHash {
  public:
    SeededIdHash();
    using is_avalanching = void;
    size_t operator()(uint32_t id) const noexcept {
        uint64_t x = (uint64_t{id} ^ seed_) * 0x9e3779b97f4a7c15ULL;
        x ^= x >> 32;
        x *= 0xd6e8feb86659fd93ULL;
        x ^= x >> 32;
        return static_cast<size_t>(x);
    }

  private:
    uint64_t seed_;
};

using IdSet = boost::unordered_flat_set<uint32_t, SeededIdHash>;
template <class V>
using IdMap = boost::unordered_flat_map<uint32_t, V, SeededIdHash>;

// Pending property change of one base element. A change holding no value removes the stored
// property of that name.
struct PropertyOverride {
    std::map<std::string, std::optional<Value>, std::less<>> changes;
    // The stored map is discarded before `changes` apply (all properties replaced at once).
    bool replaced = false;

    // The element's properties as seen through the overlay.
    PropertyMap apply(const PropertyMap& stored) const;
    // The same, changing `props` in place.
    void apply_to(PropertyMap& props) const;
    bool operator==(const PropertyOverride&) const = default;
};

// Pending label change of one base element; a name is never in both sets.
struct LabelOverride {
    std::set<std::string, std::less<>> added;
    std::set<std::string, std::less<>> removed;

    void add(const std::string& label);
    void remove(const std::string& label);
    // The stored names without the removed ones, then each added name not yet present.
    std::vector<std::string> apply(std::span<const std::string_view> stored) const;
    std::vector<std::string> apply(std::span<const std::string> stored) const;
    bool operator==(const LabelOverride&) const = default;
};

struct OverlayNode {
    LabelType labels;
    PropertyMap props;
};

// For a directed edge `src` is the source and `dst` the target; for an undirected edge they
// are its two endpoints in the order given.
struct OverlayEdge {
    LabelType labels;
    PropertyMap props;
    NodeId src = 0;
    NodeId dst = 0;
    bool directed = true;
};

struct GraphOverlay {
    std::vector<OverlayNode> nodes;
    std::vector<OverlayEdge> edges;
    // Every node id touched by a node mutation, in order, repeats kept; edge mutations are
    // not logged. Readers keep their own position in it.
    std::vector<NodeId> node_change_log;
    IdSet deleted_nodes;
    IdSet deleted_edges;
    // Overrides exist only for base elements; overlay elements are edited in place.
    IdMap<PropertyOverride> node_property_overrides;
    IdMap<PropertyOverride> edge_property_overrides;
    IdMap<LabelOverride> node_label_overrides;
    IdMap<LabelOverride> edge_label_overrides;
    // Only overlay edges, in insertion order; base adjacency lives in the stored graph.
    IdMap<std::vector<EdgeId>> out_adjacency;
    IdMap<std::vector<EdgeId>> in_adjacency;
    IdMap<std::vector<EdgeId>> undirected_adjacency;
    uint32_t node_id_base = 0;
    uint32_t edge_id_base = 0;

    // An empty overlay with both bases 0 (value-initialised: `GraphOverlay{}`).
    static GraphOverlay with_id_bases(uint32_t node_id_base, uint32_t edge_id_base);

    // The id the next added node or edge would take; may pass the 32-bit range, which the
    // caller must refuse before adding.
    uint64_t next_node_id() const { return uint64_t{node_id_base} + nodes.size(); }
    uint64_t next_edge_id() const { return uint64_t{edge_id_base} + edges.size(); }
    bool is_overlay_node(NodeId id) const { return id >= node_id_base; }
    bool is_overlay_edge(EdgeId id) const { return id >= edge_id_base; }

    // Appends the edge and lists it in the adjacency of its endpoints; an undirected
    // self-loop is listed once. The endpoints are not checked.
    // requires: next_edge_id() <= UINT32_MAX
    EdgeId add_edge(NodeId src, NodeId dst, bool directed, LabelType labels, PropertyMap props);

    // Discards every change and sets new bases; allocated capacity and hash seeds are kept.
    void reset(uint32_t node_id_base, uint32_t edge_id_base);
};

}  // namespace mirelo
