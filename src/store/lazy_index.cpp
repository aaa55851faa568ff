// Declared index creation over the current graph, and the automatic indexes built at open from
// the stored records.
#include <algorithm>

#include <fmt/format.h>

#include "store/lazy.h"

namespace mirelo {

namespace {

std::string_view kind_word(IndexKind kind) { return kind == IndexKind::Hash ? "Hash" : "BTree"; }

}  // namespace

Result<IndexInfo, std::string> create_index(SecondaryIndexes& registry, const LazyGraphStore& store,
                                            std::string name, std::string_view label, std::string_view prop,
                                            IndexKind kind) {
    const IndexPairView pair(label, prop);
    const bool taken = kind == IndexKind::Hash ? registry.hash.contains(pair) : registry.btree.contains(pair);
    if (taken) {
        return Err{fmt::format("a {} index already exists on (:{} {{{}}}); drop it first", kind_word(kind), label,
                               prop)};
    }

    std::optional<std::vector<NodeId>> listed = store.node_ids_with_label(label);
    std::vector<NodeId> nodes =
        listed ? std::move(*listed) : retain_ids_with_label(store.node_ids(), store, label);

    HashKeyMap hash_map;
    OrderedKeyMap ordered_map;
    for (NodeId n : nodes) {
        const PropertyMap props = store.node_properties(n);
        auto it = props.find(prop);
        if (it == props.end()) continue;
        auto key = index_key_of_value(it->second);
        if (!key) continue;
        if (kind == IndexKind::Hash) hash_index_add(hash_map, std::move(*key), n);
        else ordered_index_add(ordered_map, std::move(*key), n);
    }

    IndexInfo info{std::move(name), std::string(label), std::string(prop), 0, kind, false};
    if (kind == IndexKind::Hash) {
        info.entries = hash_map.size();
        registry.hash.emplace(IndexPair(label, prop), std::move(hash_map));
    } else {
        info.entries = ordered_map.size();
        registry.btree.emplace(IndexPair(label, prop), std::move(ordered_map));
    }
    registry.infos.push_back(info);
    return info;
}

Result<IndexInfo, std::string> replay_ddl_index(SecondaryIndexes& registry, const LazyGraphStore& store,
                                                std::string name, std::string_view label, std::string_view prop,
                                                IndexKind kind) {
    return create_index(registry, store, std::move(name), label, prop, kind);
}

namespace {

// The key a stored value would have once converted; the same as index_key_of_value of it.
Result<std::optional<IndexKey>> stored_key(const StringTable& strings, const PropertyValue& v) {
    if (auto* i = std::get_if<PropertyValue::Int>(&v.data)) return std::optional(IndexKey::of_int(i->value));
    if (auto* f = std::get_if<PropertyValue::Float>(&v.data)) return std::optional(IndexKey::of_float(f->value));
    if (auto* b = std::get_if<PropertyValue::Bool>(&v.data)) return std::optional(IndexKey::of_bool(b->value));
    if (auto* s = std::get_if<PropertyValue::Str>(&v.data)) {
        auto text = strings.get(s->id);
        if (!text) {
            return Err{IoError::invalid_data(
                fmt::format("string id {} is not in the string table ({} strings)", s->id, strings.size()))};
        }
        return std::optional(IndexKey::of_str(std::string(*text)));
    }
    return std::optional<IndexKey>();
}

Result<std::string> name_of(const StringTable& strings, uint32_t id) {
    auto text = strings.get(id);
    if (!text) {
        return Err{IoError::invalid_data(
            fmt::format("string id {} is not in the string table ({} strings)", id, strings.size()))};
    }
    return std::string(*text);
}

}  // namespace

Result<SecondaryIndexes> LazyGraphStore::build_auto_indexes() const {
    boost::unordered_flat_map<uint32_t, uint64_t> label_counts;
    // (label id << 32 | property id) to the keys seen for that pair.
    boost::unordered_flat_map<uint64_t, HashKeyMap> pair_maps;

    RecordPage page;
    for (NodeId n = 0; n < node_count; ++n) {
        MIRELO_TRY(NodeRecord rec, read_node_record_cached(n, &page));
        std::vector<std::optional<IndexKey>> keys;
        keys.reserve(rec.props.size());
        for (const auto& [prop_id, value] : rec.props) {
            MIRELO_TRY(std::optional<IndexKey> key, stored_key(strings, value));
            keys.push_back(std::move(key));
        }
        for (uint32_t label_id : rec.labels) {
            ++label_counts[label_id];
            for (size_t i = 0; i < rec.props.size(); ++i) {
                if (!keys[i]) continue;
                const uint64_t pair = (uint64_t{label_id} << 32) | rec.props[i].first;
                hash_index_add(pair_maps[pair], *keys[i], n);
            }
        }
    }

    SecondaryIndexes registry;
    for (auto& [pair, keys] : pair_maps) {
        const uint32_t label_id = static_cast<uint32_t>(pair >> 32);
        const uint32_t prop_id = static_cast<uint32_t>(pair);
        const uint64_t count = label_counts[label_id];
        bool unique = true;
        for (const auto& [key, list] : keys) {
            if (list.size() != 1) {
                unique = false;
                break;
            }
        }
        if (!unique || count == 0 || count != keys.size()) continue;

        MIRELO_TRY(std::string label, name_of(strings, label_id));
        MIRELO_TRY(std::string prop, name_of(strings, prop_id));
        const AutoIndexKinds kinds = auto_index_kinds();
        const uint64_t entries = keys.size();
        if (kinds.btree) {
            // Sorted first, the copies go in at the end of the tree without searching it.
            std::vector<const std::pair<const IndexKey, PostingList>*> sorted;
            sorted.reserve(keys.size());
            for (const auto& entry : keys) sorted.push_back(&entry);
            std::sort(sorted.begin(), sorted.end(),
                      [](const auto* a, const auto* b) { return IndexKey::cmp(a->first, b->first) < 0; });
            OrderedKeyMap ordered;
            for (const auto* entry : sorted) ordered.emplace_hint(ordered.end(), entry->first, entry->second);
            registry.register_index(label, prop, IndexKind::BTree, true, entries, std::nullopt, std::move(ordered));
        }
        if (kinds.hash) {
            registry.register_index(std::move(label), std::move(prop), IndexKind::Hash, true, entries,
                                    std::move(keys), std::nullopt);
        }
    }
    return registry;
}

}  // namespace mirelo
