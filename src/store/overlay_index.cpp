/*
 * Keeps two maps that mirror each other: from a (label, property) pair and key to the node ids
 * filed there, and from a node to the triples it was filed under. Reindexing takes a node out by
 * its recorded triples and then files it afresh, so the caller need not supply the old labels or
 * values. The lookups read the first map alone and hand back copies.
 */
#include "store/overlay_index.h"

#include <algorithm>

namespace mirelo {

void OverlayIndex::reset() {
    entries.clear();
    node_entries.clear();
    shadowed.clear();
    synced_log_len = 0;
    synced_node_count = 0;
    synced_deleted_count = 0;
    synced_property_override_count = 0;
    synced_label_override_count = 0;
}

void OverlayIndex::remove_node(NodeId node) {
    auto rec = node_entries.find(node);
    if (rec == node_entries.end())
        return;
    // Moved out first, because the erase on the next line destroys the record and invalidates
    // `rec`.
    std::vector<OverlayIndexEntry> triples = std::move(rec->second);
    node_entries.erase(rec);
    for (const OverlayIndexEntry& t : triples) {
        auto pair = entries.find(IndexPairView(t.label, t.prop));
        if (pair == entries.end())
            continue;
        auto list = pair->second.find(t.key);
        if (list == pair->second.end())
            continue;
        std::erase(list->second, node);
        // Dropping an emptied key keeps ordered_entries from returning keys with no ids.
        if (list->second.empty())
            pair->second.erase(list);
    }
}

void OverlayIndex::reindex_node(const IndexPairSet& indexed_pairs, NodeId node_id_base, NodeId node,
                                std::span<const std::string> labels, const PropertyMap& props) {
    remove_node(node);
    // Done before the early return: a changed base node is out of date in the registry even when
    // nothing is filed for it here.
    if (node < node_id_base)
        shadowed.insert(node);
    if (indexed_pairs.empty())
        return;

    std::vector<OverlayIndexEntry> triples;
    for (size_t i = 0; i < labels.size(); ++i) {
        const std::string& label = labels[i];
        // A label listed twice would file the node twice under one key and list it twice.
        if (std::find(labels.begin(), labels.begin() + i, label) != labels.begin() + i)
            continue;
        for (const auto& [prop, value] : props) {
            if (!indexed_pairs.contains(IndexPairView(label, prop)))
                continue;
            auto key = index_key_of_value(value);
            if (!key)
                continue;
            auto pair = entries.find(IndexPairView(label, prop));
            if (pair == entries.end())
                pair = entries.emplace(IndexPair(label, prop), OverlayKeyMap{}).first;
            // The key is copied into the map here and moved into the triple on the next line, so
            // the two lines cannot be swapped.
            pair->second[*key].push_back(node);
            triples.push_back(OverlayIndexEntry{label, prop, std::move(*key)});
        }
    }
    if (!triples.empty())
        node_entries.emplace(node, std::move(triples));
}

std::vector<NodeId> OverlayIndex::lookup_eq(std::string_view label, std::string_view prop,
                                            const Value& value) const {
    auto key = index_key_of_value(value);
    if (!key)
        return {};
    auto pair = entries.find(IndexPairView(label, prop));
    if (pair == entries.end())
        return {};
    auto list = pair->second.find(*key);
    if (list == pair->second.end())
        return {};
    return list->second;
}

std::vector<NodeId> OverlayIndex::lookup_range(std::string_view label, std::string_view prop,
                                               const KeyBound& lower, const KeyBound& upper) const {
    auto pair = entries.find(IndexPairView(label, prop));
    if (pair == entries.end())
        return {};
    const OverlayKeyMap& map = pair->second;
    // With no lower bound the walk starts at the first key. With keys 1, 3 and 5, an included 3
    // starts at 3 and an excluded 3 starts at 5.
    auto it = map.begin();
    if (lower.kind == KeyBound::Kind::Included)
        it = map.lower_bound(lower.value);
    else if (lower.kind == KeyBound::Kind::Excluded)
        it = map.upper_bound(lower.value);
    std::vector<NodeId> out;
    // Keys ascend, so the first key past the upper bound ends the walk.
    for (; it != map.end() && key_below_upper(it->first, upper); ++it)
        out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
}

std::vector<std::pair<IndexKey, std::vector<NodeId>>> OverlayIndex::ordered_entries(
    std::string_view label, std::string_view prop) const {
    auto pair = entries.find(IndexPairView(label, prop));
    if (pair == entries.end())
        return {};
    return copy_overlay_index_entries(pair->second);
}

std::vector<std::pair<IndexKey, std::vector<NodeId>>> copy_overlay_index_entries(
    const OverlayKeyMap& map) {
    std::vector<std::pair<IndexKey, std::vector<NodeId>>> out;
    out.reserve(map.size());
    for (const auto& [key, ids] : map)
        out.emplace_back(key, ids);
    return out;
}

}  // namespace mirelo
