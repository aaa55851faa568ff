// Declared index creation over the current graph, and the automatic indexes built at open from
// the stored records.
#include <algorithm>

#include <fmt/format.h>

#include "store/lazy.h"

namespace mirelo {

namespace {

std::string_view kind_word(IndexKind kind) {
    return kind == IndexKind::Hash ? "Hash" : "BTree";
}

}  // namespace

Result<IndexInfo, std::string> create_index(SecondaryIndexes& registry, const LazyGraphStore& store,
                                            std::string name, std::string_view label,
                                            std::string_view prop, IndexKind kind) {
    const IndexPairView pair(label, prop);
    const bool taken =
        kind == IndexKind::Hash ? registry.hash.contains(pair) : registry.btree.contains(pair);
    if (taken) {
        return Err{fmt::format("a {} index already exists on (:{} {{{}}}); drop it first",
                               kind_word(kind), label, prop)};
    }

    std::optional<std::vector<NodeId>> listed = store.node_ids_with_label(label);
    std::vector<NodeId> nodes =
        listed ? std::move(*listed) : retain_ids_with_label(store.node_ids(), store, label);

    HashKeyMap hash_map;
    OrderedKeyMap ordered_map;
    for (NodeId n : nodes) {
        const PropertyMap props = store.node_properties(n);
        auto it = props.find(prop);
        if (it == props.end())
            continue;
        auto key = index_key_of_value(it->second);
        if (!key)
            continue;
        if (kind == IndexKind::Hash)
            hash_index_add(hash_map, std::move(*key), n);
        else
            ordered_index_add(ordered_map, std::move(*key), n);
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

Result<IndexInfo, std::string> replay_ddl_index(SecondaryIndexes& registry,
                                                const LazyGraphStore& store, std::string name,
                                                std::string_view label, std::string_view prop,
                                                IndexKind kind) {
    return create_index(registry, store, std::move(name), label, prop, kind);
}

namespace {

// The key a stored value would have once converted; the same as index_key_of_value of it.
Result<std::optional<IndexKey>> stored_key(const StringTable& strings, const PropertyValue& v) {
    if (auto* i = std::get_if<PropertyValue::Int>(&v.data))
        return std::optional(IndexKey::of_int(i->value));
    if (auto* f = std::get_if<PropertyValue::Float>(&v.data))
        return std::optional(IndexKey::of_float(f->value));
    if (auto* b = std::get_if<PropertyValue::Bool>(&v.data))
        return std::optional(IndexKey::of_bool(b->value));
    if (auto* s = std::get_if<PropertyValue::Str>(&v.data)) {
        auto text = strings.get(s->id);
        if (!text) {
            return Err{IoError::invalid_data(fmt::format(
                "string id {} is not in the string table ({} strings)", s->id, strings.size()))};
        }
        return std::optional(IndexKey::of_str(std::string(*text)));
    }
    return std::optional<IndexKey>();
}

// IndexKey::cmp's order, taking the common same-kind cases of integers and texts directly.
bool key_less(const IndexKey& a, const IndexKey& b) {
    const auto* ia = std::get_if<IndexKey::Int>(&a.v);
    const auto* ib = std::get_if<IndexKey::Int>(&b.v);
    if (ia && ib)
        return ia->value < ib->value;
    const auto* sa = std::get_if<IndexKey::Str>(&a.v);
    const auto* sb = std::get_if<IndexKey::Str>(&b.v);
    if (sa && sb)
        return sa->text < sb->text;
    return IndexKey::cmp(a, b) < 0;
}

Result<std::string> name_of(const StringTable& strings, uint32_t id) {
    auto text = strings.get(id);
    if (!text) {
        return Err{IoError::invalid_data(fmt::format(
            "string id {} is not in the string table ({} strings)", id, strings.size()))};
    }
    return std::string(*text);
}

}  // namespace

Result<SecondaryIndexes> LazyGraphStore::build_auto_indexes() const {
    boost::unordered_flat_map<uint32_t, uint64_t> label_counts;
    // (label id << 32 | property id) to the keys seen for that pair. A pair whose keys once
    // collided can no longer qualify: its map is dropped and it takes no further keys.
    struct PairKeys {
        HashKeyMap keys;
        bool collided = false;
    };
    boost::unordered_flat_map<uint64_t, PairKeys> pair_maps;

    RecordPage page;
    std::vector<std::optional<IndexKey>> keys;
    for (NodeId n = 0; n < node_count; ++n) {
        MIRELO_TRY(NodeRecord rec, read_node_record_cached(n, &page));
        keys.clear();
        for (const auto& [prop_id, value] : rec.props) {
            MIRELO_TRY(std::optional<IndexKey> key, stored_key(strings, value));
            keys.push_back(std::move(key));
        }
        for (size_t l = 0; l < rec.labels.size(); ++l) {
            const uint32_t label_id = rec.labels[l];
            const bool last_label = l + 1 == rec.labels.size();
            ++label_counts[label_id];
            for (size_t i = 0; i < rec.props.size(); ++i) {
                if (!keys[i])
                    continue;
                PairKeys& pair = pair_maps[(uint64_t{label_id} << 32) | rec.props[i].first];
                if (pair.collided)
                    continue;
                // The last label takes the key itself; earlier ones take copies.
                const bool fresh =
                    last_label ? pair.keys.try_emplace(std::move(*keys[i]), PostingList(n)).second
                               : pair.keys.try_emplace(*keys[i], PostingList(n)).second;
                if (!fresh) {
                    pair.collided = true;
                    pair.keys = HashKeyMap();
                }
            }
        }
    }

    SecondaryIndexes registry;
    for (auto& [pair, seen] : pair_maps) {
        const uint32_t label_id = static_cast<uint32_t>(pair >> 32);
        const uint32_t prop_id = static_cast<uint32_t>(pair);
        const uint64_t count = label_counts[label_id];
        HashKeyMap& keys = seen.keys;
        if (seen.collided || count == 0 || count != keys.size())
            continue;

        MIRELO_TRY(std::string label, name_of(strings, label_id));
        MIRELO_TRY(std::string prop, name_of(strings, prop_id));
        const AutoIndexKinds kinds = auto_index_kinds();
        const uint64_t entries = keys.size();
        if (kinds.btree) {
            // Sorted first, the copies go in at the end of the tree without searching it.
            std::vector<const std::pair<const IndexKey, PostingList>*> sorted;
            sorted.reserve(keys.size());
            for (const auto& entry : keys)
                sorted.push_back(&entry);
            std::sort(sorted.begin(), sorted.end(),
                      [](const auto* a, const auto* b) { return key_less(a->first, b->first); });
            OrderedKeyMap ordered;
            for (const auto* entry : sorted)
                ordered.emplace_hint(ordered.end(), entry->first, entry->second);
            registry.register_index(label, prop, IndexKind::BTree, true, entries, std::nullopt,
                                    std::move(ordered));
        }
        if (kinds.hash) {
            registry.register_index(std::move(label), std::move(prop), IndexKind::Hash, true,
                                    entries, std::move(keys), std::nullopt);
        }
    }
    return registry;
}

}  // namespace mirelo
