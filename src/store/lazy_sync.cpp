// Index upkeep paid by lookups: node mutations only log ids, and every index lookup first files
// the nodes logged since the previous one into the overlay index. Lookups answer the registry's
// stored entries that are still current, followed by the overlay index's entries.
#include <algorithm>

#include "base/env.h"
#include "store/lazy.h"

namespace mirelo {

namespace {

// Whether the registry indexes exactly the pairs the overlay index was filed for.
bool same_pairs(const SecondaryIndexes& registry, const IndexPairSet& filed) {
    // Counts distinct pairs, so one held by both a hash and a btree index counts once. With hash
    // {A}, btree {A, B} and filed {A, B}, seen reaches 2 and the sets match. If filed also held C,
    // the count of 2 against 3 would show that an index has gone.
    size_t seen = 0;
    for (const auto& [pair, _] : registry.hash) {
        if (!filed.contains(pair))
            return false;
        ++seen;
    }
    for (const auto& [pair, _] : registry.btree) {
        if (!filed.contains(pair))
            return false;
        if (!registry.hash.contains(pair))
            ++seen;
    }
    return seen == filed.size();
}

// Sizes of the node parts of the overlay, used as a cheap sign of change between two lookups. Edge
// changes are left out because these indexes hold nodes.
struct NodeCounts {
    uint64_t nodes = 0;
    uint64_t deleted = 0;
    uint64_t property_overrides = 0;
    uint64_t label_overrides = 0;

    // The order of the values must follow the fields above, and so must the list of synced counts
    // that sync_overlay_index compares with.
    static NodeCounts of(const GraphOverlay& ov) {
        return {ov.nodes.size(), ov.deleted_nodes.size(), ov.node_property_overrides.size(),
                ov.node_label_overrides.size()};
    }
    bool operator==(const NodeCounts&) const = default;
};

// Files one node by its present state, not by its state when it was logged, so a node logged twice
// is simply filed twice with the same outcome. The borrow of the overlay ends before node_labels
// and node_properties take their own.
void file_node(const LazyGraphStore& store, const IndexPairSet& pairs, NodeId id) {
    bool gone = false;
    uint32_t base = 0;
    {
        auto ov = store.overlay.borrow();
        base = ov->node_id_base;
        // A logged id can also lie past the end of the overlay's nodes. With base 100 and 2
        // overlay nodes, id 102 counts as gone just like a deleted one.
        gone = ov->deleted_nodes.contains(id) || (id >= base && id - base >= ov->nodes.size());
    }
    if (gone) {
        auto oi = store.overlay_index.borrow_mut();
        oi->remove_node(id);
        // Hides the stored entries of a base node that is gone. An overlay id needs no mark, since
        // retain_live_base_ids drops it by its number.
        if (id < base)
            oi->shadowed.insert(id);
        return;
    }
    // Labels and properties are read before the overlay index is borrowed for writing, so that
    // borrow covers just the filing itself.
    const std::vector<std::string> labels = store.node_labels(id).conjunct_labels();
    const PropertyMap props = store.node_properties(id);
    store.overlay_index.borrow_mut()->reindex_node(pairs, base, id, labels, props);
}

}  // namespace

// Brings the overlay index up to date and tells whether lookups can rely on it. On false the
// lookups return no answer, so the caller has to find the nodes without an index. It is const
// because the state it changes sits in borrowed cells.
bool LazyGraphStore::sync_overlay_index() const {
    if (env_equals("MIRELO_DISABLE_OVERLAY_INDEX", "1")) {
        // With upkeep switched off, indexes still answer as long as the overlay holds no node
        // changes and no stored entry is stale.
        const NodeCounts counts = NodeCounts::of(*overlay.borrow());
        // Stale stored entries can only be hidden by upkeep, which is off.
        return counts == NodeCounts{} && index_upkeep.borrow()->stale_base.empty();
    }

    {
        auto registry = registry_cell.borrow();
        auto upkeep = index_upkeep.borrow_mut();
        if (!same_pairs(*registry, upkeep->filed_pairs)) {
            // Nodes were filed only under the pairs indexed then: file everything again.
            upkeep->filed_pairs = registry->indexed_pairs();
            upkeep->refile_stale = true;
            overlay_index.borrow_mut()->reset();
        }
    }

    NodeCounts counts;
    std::vector<NodeId> pending;
    uint64_t log_len = 0;
    bool restart = false;
    {
        auto ov = overlay.borrow();
        auto oi = overlay_index.borrow();
        // Log length, counts and pending ids are read under one borrow, so they describe the same
        // moment of the overlay. They are recorded as synced at the end.
        log_len = ov->node_change_log.size();
        counts = NodeCounts::of(*ov);
        // Where the last sync stopped in the log. With 5 entries synced and 8 in the log, entries
        // 5, 6 and 7 are pending. With 3 in the log it must have been emptied, so those 3 are all
        // filed from the start.
        uint64_t from = oi->synced_log_len;
        if (log_len < from) {
            // The log was emptied since: everything it holds now is new.
            restart = true;
            from = 0;
        } else if (log_len == from && log_len != 0 &&
                   !(counts == NodeCounts{oi->synced_node_count, oi->synced_deleted_count,
                                          oi->synced_property_override_count,
                                          oi->synced_label_override_count})) {
            // The overlay changed without the log growing: nothing filed can be trusted.
            return false;
        }
        // The ids are copied so that the overlay's borrow can end here; file_node borrows the
        // overlay again for each node.
        pending.assign(ov->node_change_log.begin() + static_cast<std::ptrdiff_t>(from),
                       ov->node_change_log.end());
    }
    if (restart) {
        overlay_index.borrow_mut()->reset();
        index_upkeep.borrow_mut()->refile_stale = true;
    }

    {
        // Stale base nodes come first and pending ones after. Both read the current state, so a
        // node in both groups is filed the same way twice.
        auto upkeep = index_upkeep.borrow();
        if (upkeep->refile_stale && !upkeep->stale_base.empty()) {
            std::vector<NodeId> stale(upkeep->stale_base.begin(), upkeep->stale_base.end());
            // Gives the filing a fixed order, whatever order the set walks its ids in.
            std::sort(stale.begin(), stale.end());
            for (NodeId n : stale)
                file_node(*this, upkeep->filed_pairs, n);
        }
        for (NodeId n : pending)
            file_node(*this, upkeep->filed_pairs, n);
    }
    // Cleared after the filing has succeeded. Reading a node can throw, and then the flag stays
    // set and the synced length stays unrecorded, so the next lookup does the work again.
    index_upkeep.borrow_mut()->refile_stale = false;

    auto oi = overlay_index.borrow_mut();
    oi->synced_log_len = log_len;
    oi->synced_node_count = counts.nodes;
    oi->synced_deleted_count = counts.deleted;
    oi->synced_property_override_count = counts.property_overrides;
    oi->synced_label_override_count = counts.label_overrides;
    return true;
}

// Filters ids that came from the registry down to stored nodes whose entries still hold. Ids from
// the overlay index must not be passed through it, because a changed base node is shadowed and
// would be lost.
std::vector<NodeId> retain_live_base_ids(std::vector<NodeId> ids, const GraphOverlay& overlay,
                                         const OverlayIndex& overlay_index) {
    // An overlay id can reach the registry only through an index created while the overlay held
    // nodes; the overlay index answers for every overlay node, so such ids are dropped here.
    std::erase_if(ids, [&](NodeId n) {
        return n >= overlay.node_id_base || overlay.deleted_nodes.contains(n) ||
               overlay_index.shadowed.contains(n);
    });
    return ids;
}

// ---- index lookups ----

std::optional<std::vector<NodeId>> LazyGraphStore::index_lookup_eq(std::string_view label,
                                                                   std::string_view prop,
                                                                   const Value& value) const {
    // Must come first: the shadowed set and the added entries used below are current only after a
    // sync.
    if (!sync_overlay_index())
        return std::nullopt;
    // An absent result means that the registry cannot answer for this pair, which differs from an
    // index that finds no nodes and gives an empty list.
    std::optional<std::vector<NodeId>> base = registry_cell.borrow()->lookup_eq(label, prop, value);
    if (!base)
        return std::nullopt;
    auto oi = overlay_index.borrow();
    // Stored hits come before overlay hits, so the answer as a whole is not sorted by id.
    std::vector<NodeId> out = retain_live_base_ids(std::move(*base), *overlay.borrow(), *oi);
    std::vector<NodeId> added = oi->lookup_eq(label, prop, value);
    out.insert(out.end(), added.begin(), added.end());
    return out;
}

std::optional<std::vector<NodeId>> LazyGraphStore::index_lookup_range(std::string_view label,
                                                                      std::string_view prop,
                                                                      ValueBound lower,
                                                                      ValueBound upper) const {
    if (!sync_overlay_index())
        return std::nullopt;
    std::optional<std::vector<NodeId>> base =
        registry_cell.borrow()->lookup_range(label, prop, lower, upper);
    if (!base)
        return std::nullopt;
    // The overlay index takes bounds as index keys. If either bound has no key form the whole
    // lookup gives no answer, since returning the stored hits alone would leave out changed nodes.
    std::optional<KeyBound> lo = bound_to_index_key(lower);
    std::optional<KeyBound> hi = bound_to_index_key(upper);
    if (!lo || !hi)
        return std::nullopt;
    auto oi = overlay_index.borrow();
    std::vector<NodeId> out = retain_live_base_ids(std::move(*base), *overlay.borrow(), *oi);
    std::vector<NodeId> added = oi->lookup_range(label, prop, *lo, *hi);
    out.insert(out.end(), added.begin(), added.end());
    return out;
}

// Merges the registry's entries with those of the overlay index by key, then lists the ids in the
// direction asked for. The merge always runs upward, so both inputs must arrive in ascending key
// order.
std::optional<std::vector<NodeId>> LazyGraphStore::index_ordered_node_ids(std::string_view label,
                                                                          std::string_view prop,
                                                                          bool ascending) const {
    if (!sync_overlay_index())
        return std::nullopt;
    auto base = registry_cell.borrow()->ordered_entries(label, prop);
    if (!base)
        return std::nullopt;
    auto oi = overlay_index.borrow();
    std::vector<std::pair<IndexKey, std::vector<NodeId>>> added = oi->ordered_entries(label, prop);

    // Equal keys stay separate entries, the stored one first.
    std::vector<std::pair<IndexKey, std::vector<NodeId>>> merged;
    merged.reserve(base->size() + added.size());
    {
        auto ov = overlay.borrow();
        size_t j = 0;
        for (auto& entry : *base) {
            // Strictly smaller overlay keys go first, which puts the stored entry ahead on a tie.
            // Stored keys 1 and 3 with overlay keys 1 and 2 give stored 1, overlay 1, 2, 3.
            while (j < added.size() && IndexKey::cmp(added[j].first, entry.first) < 0)
                merged.push_back(std::move(added[j++]));
            // Filtering can empty an entry when its nodes were all changed or deleted; such an
            // entry is left out.
            entry.second = retain_live_base_ids(std::move(entry.second), *ov, *oi);
            if (!entry.second.empty())
                merged.push_back(std::move(entry));
        }
        // Overlay keys that are not below the last stored key are still waiting here, as are all
        // of them when the stored list is empty.
        while (j < added.size())
            merged.push_back(std::move(added[j++]));
    }

    std::vector<NodeId> out;
    const auto append = [&](const std::vector<NodeId>& ids) {
        out.insert(out.end(), ids.begin(), ids.end());
    };
    if (ascending) {
        for (const auto& entry : merged)
            append(entry.second);
    } else {
        // Descending order reverses the entries but not the ids within one. On a tie the overlay's
        // entry therefore comes before the stored one.
        for (auto it = merged.rbegin(); it != merged.rend(); ++it)
            append(it->second);
    }
    return out;
}

// ---- overlay summaries ----

std::optional<OverlayEdgeDelta> LazyGraphStore::overlay_edge_delta() const {
    auto ov = overlay.borrow();
    // A relabelled stored edge cannot be told as an addition or a deletion, so no delta is given.
    if (!ov->edge_label_overrides.empty())
        return std::nullopt;
    OverlayEdgeDelta delta;
    // An edge that was both added and deleted in the overlay is left out of added. Its id still
    // appears in the deleted set, which is copied whole.
    for (size_t i = 0; i < ov->edges.size(); ++i) {
        const EdgeId e = ov->edge_id_base + static_cast<EdgeId>(i);
        if (!ov->deleted_edges.contains(e))
            delta.added.emplace_back(e, ov->edges[i].directed);
    }
    delta.deleted = ov->deleted_edges;
    delta.edge_id_end = static_cast<uint32_t>(ov->next_edge_id());
    return delta;
}

namespace {

// Tests the changes that would make the file's topology or edge labels differ from the live graph.
// Property overrides and node label overrides do not count against it.
bool base_edge_clean(const GraphOverlay& ov) {
    return ov.nodes.empty() && ov.edges.empty() && ov.deleted_nodes.empty() &&
           ov.deleted_edges.empty() && ov.edge_label_overrides.empty();
}

}  // namespace

// Gives the counts of the file with its path and identity, as long as they also hold for the live
// graph; after an added or deleted node or edge it gives nothing.
std::optional<GraphCounters> LazyGraphStore::persisted_graph_counters() const {
    if (!base_edge_clean(*overlay.borrow()))
        return std::nullopt;
    return GraphCounters{path, node_count, edge_count, file_identity};
}

// The span points into the store's own buffer, so it must not be kept across a save, which
// replaces ltj_bytes.
std::optional<std::span<const uint8_t>> LazyGraphStore::persisted_ltj_bytes() const {
    if (!base_edge_clean(*overlay.borrow()) || !ltj_bytes)
        return std::nullopt;
    return std::span<const uint8_t>(*ltj_bytes);
}

const VectorStore* LazyGraphStore::vector_store(std::string_view attribute) const {
    {
        // Adding or deleting a node turns vector stores off for every attribute, because they were
        // loaded for the stored nodes. Property changes are not tested here.
        auto ov = overlay.borrow();
        if (!vectors_enabled || !ov->nodes.empty() || !ov->deleted_nodes.empty())
            return nullptr;
    }
    // The pointer is borrowed and the store keeps ownership. It must not be used after a save,
    // which replaces vector_stores. An unknown attribute gives null, the same answer as when
    // vectors are off.
    auto it = vector_stores.find(attribute);
    return it == vector_stores.end() ? nullptr : it->second.get();
}

}  // namespace mirelo
