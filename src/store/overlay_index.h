// Secondary-index entries of the nodes changed since open, kept apart from the registry (whose
// maps describe the stored base and never change). It knows nothing of the store: the store's
// synchronisation decides what to file, and its lookups merge these answers with the registry's.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "model/overlay.h"
#include "model/value.h"
#include "store/secondary_index.h"

namespace mirelo {

// One place a node was filed under, kept so the node can be taken out again.
struct OverlayIndexEntry {
    std::string label;
    std::string prop;
    IndexKey key;
    bool operator==(const OverlayIndexEntry&) const = default;
};

// Ids under one key, in the order they were last filed.
using OverlayKeyMap = std::map<IndexKey, std::vector<NodeId>, IndexKeyLess>;

struct OverlayIndex {
    // A pair stays once made (possibly with an empty map) until reset; keys with no id left are
    // taken out.
    boost::unordered_flat_map<IndexPair, OverlayKeyMap, IndexPairHash, IndexPairEq> entries;
    // Exactly the triples each node stands under in `entries`; no record for a node with none.
    IdMap<std::vector<OverlayIndexEntry>> node_entries;
    // Base nodes whose registry entries are out of date; only ids below the node id base.
    IdSet shadowed;
    // Watermarks of the last synchronisation; all zero when new or reset.
    uint64_t synced_log_len = 0;
    uint64_t synced_node_count = 0;
    uint64_t synced_deleted_count = 0;
    uint64_t synced_property_override_count = 0;
    uint64_t synced_label_override_count = 0;

    void reset();

    // Takes the node out, shadows it when it is a base node, then files it under every indexed
    // (label, property) it carries with a value that has a key. A label named twice files once.
    void reindex_node(const IndexPairSet& indexed_pairs, NodeId node_id_base, NodeId node,
                      std::span<const std::string> labels, const PropertyMap& props);
    // Takes every entry of the node out; `shadowed` is left as it is.
    void remove_node(NodeId node);

    // Copies, so no borrow of the index outlives the call; a pair or key never filed, or a value
    // without a key, gives an empty list.
    std::vector<NodeId> lookup_eq(std::string_view label, std::string_view prop,
                                  const Value& value) const;
    // Ids of the keys inside the bounds, in ascending key order.
    std::vector<NodeId> lookup_range(std::string_view label, std::string_view prop,
                                     const KeyBound& lower, const KeyBound& upper) const;
    // One (key, ids) pair per key, ascending.
    std::vector<std::pair<IndexKey, std::vector<NodeId>>> ordered_entries(
        std::string_view label, std::string_view prop) const;
};

// Copies of the keys and id lists of an overlay key map, in key order.
std::vector<std::pair<IndexKey, std::vector<NodeId>>> copy_overlay_index_entries(
    const OverlayKeyMap& map);

}  // namespace mirelo
