// Declared index creation over the current graph, and the automatic indexes built at open from
// the stored records.
#include <algorithm>
#include <array>
#include <bit>

#include <fmt/format.h>

#include "base/huge_pages.h"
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

    std::vector<KeyedId> pairs;
    for (NodeId n : nodes) {
        const PropertyMap props = store.node_properties(n);
        auto it = props.find(prop);
        if (it == props.end())
            continue;
        auto key = index_key_of_value(it->second);
        if (!key)
            continue;
        pairs.emplace_back(std::move(*key), n);
    }

    IndexInfo info{std::move(name), std::string(label), std::string(prop), 0, kind, false};
    if (kind == IndexKind::Hash) {
        HashKeyMap hash_map = HashKeyMap::from_pairs(std::move(pairs));
        info.entries = hash_map.size();
        registry.hash.emplace(IndexPair(label, prop), std::move(hash_map));
    } else {
        OrderedKeyMap ordered_map = OrderedKeyMap::from_pairs(std::move(pairs));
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

// The key a stored value would have once converted (the same as index_key_of_value of it),
// packed with node `n`; a text is held by its string id, which must name a string.
Result<std::optional<PackedKeyedId>> stored_key(const StringTable& strings, const StoredScalar& v,
                                                NodeId n) {
    switch (v.tag) {
        case 0:
            return std::optional(PackedKeyedId::of_key(IndexKey::of_int(int64_t(v.bits)), n));
        case 1:
            if (v.bits >= strings.strings().size()) {
                return Err{IoError::invalid_data(
                    fmt::format("string id {} is not in the string table ({} strings)", v.bits,
                                strings.size()))};
            }
            return std::optional(PackedKeyedId{v.bits, n, PackedKeyedId::Kind::Str});
        case 2:
            return std::optional(PackedKeyedId::of_key(IndexKey::of_bool(v.bits != 0), n));
        case 3:
            return std::optional(
                PackedKeyedId::of_key(IndexKey::of_float(std::bit_cast<double>(v.bits)), n));
        default:
            return std::optional<PackedKeyedId>();
    }
}

Result<std::string> name_of(const StringTable& strings, uint32_t id) {
    auto text = strings.get(id);
    if (!text) {
        return Err{IoError::invalid_data(fmt::format(
            "string id {} is not in the string table ({} strings)", id, strings.size()))};
    }
    return std::string(*text);
}

// The keyed values one (label, property) pair met during the build, in arrival order. A small
// table of recent keys, placed by a cheap mix of the key's payload (a text by its string id),
// finds most repeats at once: a pair found repeating can no longer qualify and takes no more.
// The table holds the keys themselves, so a probe does not read back into the list. A text
// stored twice under two ids is a repeat found by the sort instead.
struct PairValues {
    static constexpr size_t kRecent = 64;
    std::vector<PackedKeyedId> keys;
    std::array<uint64_t, kRecent> recent_payload{};
    std::array<uint8_t, kRecent> recent_kind{};  // kind + 1; 0 when empty
    bool repeated = false;

    void add(const PackedKeyedId& key) {
        const size_t slot = (key.payload * 0x9E3779B97F4A7C15ULL) >> 58;
        const auto kind = static_cast<uint8_t>(static_cast<uint8_t>(key.kind) + 1);
        if (recent_kind[slot] == kind && recent_payload[slot] == key.payload) {
            repeated = true;
            keys = std::vector<PackedKeyedId>();  // `{}` would keep the capacity
            return;
        }
        keys.push_back(key);
        recent_payload[slot] = key.payload;
        recent_kind[slot] = kind;
    }
};

// A pair that has met this many values without a repeat is likely to take one from every node
// of its label, so its list is sized for that once, instead of growing by doubling.
constexpr size_t kReserveAt = 4096;

}  // namespace

Result<SecondaryIndexes> LazyGraphStore::build_auto_indexes() const {
    boost::unordered_flat_map<uint32_t, uint64_t> label_counts;
    // (label id << 32 | property id) to the keyed values seen for that pair.
    boost::unordered_flat_map<uint64_t, PairValues> pair_maps;

    RecordPage page;
    std::vector<uint32_t> labels;
    std::vector<StoredScalar> props;
    std::vector<std::optional<PackedKeyedId>> keys;
    for (NodeId n = 0; n < node_count; ++n) {
        MIRELO_TRY_STATUS(read_node_scalars_cached(n, &page, labels, props));
        keys.clear();
        for (const StoredScalar& value : props) {
            MIRELO_TRY(std::optional<PackedKeyedId> key, stored_key(strings, value, n));
            keys.push_back(key);
        }
        for (const uint32_t label_id : labels) {
            ++label_counts[label_id];
            for (size_t i = 0; i < props.size(); ++i) {
                if (!keys[i])
                    continue;
                PairValues& pair = pair_maps[(uint64_t{label_id} << 32) | props[i].key];
                if (pair.repeated)
                    continue;
                if (pair.keys.size() == kReserveAt) {
                    // The stored label list counts the nodes that carry the label.
                    const auto name = strings.get(label_id);
                    const auto listed =
                        name ? node_label_index.find(*name) : node_label_index.end();
                    if (listed != node_label_index.end())
                        reserve_huge(pair.keys, listed->second.size());
                }
                pair.add(*keys[i]);
            }
        }
    }

    SecondaryIndexes registry;
    for (auto& [pair, seen] : pair_maps) {
        const uint32_t label_id = static_cast<uint32_t>(pair >> 32);
        const uint32_t prop_id = static_cast<uint32_t>(pair);
        const uint64_t count = label_counts[label_id];
        // Each value carries one node id, so the pair covers the label when the value count
        // equals the label count, and identifies its nodes when no two keys are equal.
        if (seen.repeated || count == 0 || count != seen.keys.size())
            continue;
        const size_t values = seen.keys.size();
        // Texts stay in the store's string table, shared with it.
        IndexEntries sorted = sorted_index_entries(seen.keys, strings.shared_strings());
        seen.keys = std::vector<PackedKeyedId>();
        if (sorted.size() != values)
            continue;

        MIRELO_TRY(std::string label, name_of(strings, label_id));
        MIRELO_TRY(std::string prop, name_of(strings, prop_id));
        const AutoIndexKinds kinds = auto_index_kinds();
        const uint64_t entries = sorted.size();
        // Both kinds share one sorted array of the entries.
        auto shared = std::make_shared<const IndexEntries>(std::move(sorted));
        if (kinds.btree) {
            registry.register_index(label, prop, IndexKind::BTree, true, entries, std::nullopt,
                                    OrderedKeyMap(shared));
        }
        if (kinds.hash) {
            registry.register_index(std::move(label), std::move(prop), IndexKind::Hash, true,
                                    entries, HashKeyMap(std::move(shared)), std::nullopt);
        }
    }
    return registry;
}

}  // namespace mirelo
