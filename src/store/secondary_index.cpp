#include "store/secondary_index.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "base/diagnostic.h"
#include "base/env.h"

namespace mirelo {

namespace {

constexpr uint64_t kSignBit = 0x8000000000000000ULL;
constexpr uint64_t kCanonicalNaN = 0x7FF8000000000000ULL;
constexpr uint64_t kMaxFiniteMagnitude = 0x7FEFFFFFFFFFFFFFULL;
constexpr double kTwoTo63 = 9223372036854775808.0;

int rank(const IndexKey& k) {
    switch (k.v.index()) {
        case 0:
        case 1:
            return 0;
        case 2:
            return 1;
        default:
            return 2;
    }
}

// Exact comparison of an integer with the float behind a key pattern. Converting the integer
// to a double instead would make integers near 2^63 equal to one float and to each other while
// unequal among themselves, which breaks the ordered map.
std::weak_ordering cmp_int_float(int64_t i, uint64_t bits) {
    double f = key_bits_to_float(bits);
    if (std::isnan(f)) {
        // A NaN pattern above +inf's sorts above every integer, one below -inf's below them.
        return bits > float_to_key_bits(INFINITY) ? std::weak_ordering::less
                                                  : std::weak_ordering::greater;
    }
    if (f >= kTwoTo63)
        return std::weak_ordering::less;
    if (f < -kTwoTo63)
        return std::weak_ordering::greater;
    double t = std::trunc(f);  // now exactly representable as int64
    auto ti = static_cast<int64_t>(t);
    if (i < ti)
        return std::weak_ordering::less;
    if (i > ti)
        return std::weak_ordering::greater;
    if (f > t)
        return std::weak_ordering::less;
    if (f < t)
        return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

std::weak_ordering flip(std::weak_ordering o) {
    return 0 <=> o;
}

}  // namespace

uint64_t float_to_key_bits(double x) {
    uint64_t b = std::isnan(x) ? kCanonicalNaN : std::bit_cast<uint64_t>(x);
    return (b & kSignBit) ? ~b : (b | kSignBit);
}

double key_bits_to_float(uint64_t bits) {
    uint64_t b = (bits & kSignBit) ? (bits & ~kSignBit) : ~bits;
    return std::bit_cast<double>(b);
}

IndexKey IndexKey::of_float(double x) {
    uint64_t magnitude = std::bit_cast<uint64_t>(x) & ~kSignBit;
    if (magnitude <= kMaxFiniteMagnitude && x == std::trunc(x) && x >= -kTwoTo63 && x < kTwoTo63) {
        return {Int{static_cast<int64_t>(x)}};
    }
    return {FloatBits{float_to_key_bits(x)}};
}

std::weak_ordering IndexKey::cmp(const IndexKey& a, const IndexKey& b) {
    int ra = rank(a), rb = rank(b);
    if (ra != rb)
        return ra <=> rb;
    if (const auto* ai = std::get_if<Int>(&a.v)) {
        if (const auto* bi = std::get_if<Int>(&b.v))
            return ai->value <=> bi->value;
        return cmp_int_float(ai->value, std::get<FloatBits>(b.v).bits);
    }
    if (const auto* af = std::get_if<FloatBits>(&a.v)) {
        if (const auto* bf = std::get_if<FloatBits>(&b.v))
            return af->bits <=> bf->bits;
        return flip(cmp_int_float(std::get<Int>(b.v).value, af->bits));
    }
    if (const auto* as = std::get_if<Str>(&a.v)) {
        // char_traits<char> compares like memcmp, so bytes compare unsigned.
        std::string_view x = as->text, y = std::get<Str>(b.v).text;
        int c = x.compare(y);
        return c < 0 ? std::weak_ordering::less
                     : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
    }
    return std::get<Bool>(a.v).value <=> std::get<Bool>(b.v).value;
}

std::optional<IndexKey> index_key_of_value(const Value& value) {
    if (const auto* i = value.get_if<Value::Int>())
        return IndexKey::of_int(i->value);
    if (const auto* f = value.get_if<Value::Float>())
        return IndexKey::of_float(f->value);
    if (const auto* s = value.get_if<Value::Str>())
        return IndexKey::of_str(s->value);
    if (const auto* b = value.get_if<Value::Bool>())
        return IndexKey::of_bool(b->value);
    return std::nullopt;
}

size_t IndexKeyHash::operator()(const IndexKey& key) const {
    SipHasher13 h(sip_key);
    h.write_u8(static_cast<uint8_t>(key.v.index()));
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, IndexKey::Int>)
                h.write_u64(static_cast<uint64_t>(k.value));
            else if constexpr (std::is_same_v<K, IndexKey::FloatBits>)
                h.write_u64(k.bits);
            else if constexpr (std::is_same_v<K, IndexKey::Str>)
                h.write(k.text);
            else
                h.write_u8(k.value ? 1 : 0);
        },
        key.v);
    return static_cast<size_t>(h.finish());
}

size_t IndexPairHash::operator()(const IndexPairView& p) const {
    SipHasher13 h(sip_key);
    h.write(p.first);
    h.write_u8(0xFF);
    h.write(p.second);
    return static_cast<size_t>(h.finish());
}

void PostingList::push(NodeId id) {
    if (auto* one = std::get_if<NodeId>(&ids_)) {
        std::vector<NodeId> many;
        many.reserve(2);
        many.push_back(*one);
        many.push_back(id);
        ids_ = std::move(many);
    } else {
        std::get<std::vector<NodeId>>(ids_).push_back(id);
    }
}

size_t PostingList::size() const {
    if (std::holds_alternative<NodeId>(ids_))
        return 1;
    return std::get<std::vector<NodeId>>(ids_).size();
}

void PostingList::append_to(std::vector<NodeId>& out) const {
    if (const auto* one = std::get_if<NodeId>(&ids_)) {
        out.push_back(*one);
    } else {
        const auto& many = std::get<std::vector<NodeId>>(ids_);
        out.insert(out.end(), many.begin(), many.end());
    }
}

std::vector<NodeId> PostingList::ids() const {
    std::vector<NodeId> out;
    out.reserve(size());
    append_to(out);
    return out;
}

void hash_index_insert(HashKeyMap& map, IndexKey key, PostingList list) {
    map.insert_or_assign(std::move(key), std::move(list));
}

const PostingList* hash_index_get(const HashKeyMap& map, const IndexKey& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

void hash_index_add(HashKeyMap& map, IndexKey key, NodeId id) {
    auto it = map.find(key);
    if (it == map.end())
        map.emplace(std::move(key), PostingList(id));
    else
        it->second.push(id);
}

void ordered_index_add(OrderedKeyMap& map, IndexKey key, NodeId id) {
    auto it = map.find(key);
    if (it == map.end())
        map.emplace(std::move(key), PostingList(id));
    else
        it->second.push(id);
}

std::optional<KeyBound> bound_to_index_key(const ValueBound& bound) {
    if (bound.kind == ValueBound::Kind::Unbounded)
        return KeyBound::unbounded();
    auto key = index_key_of_value(bound.value);
    if (!key)
        return std::nullopt;
    return KeyBound{static_cast<KeyBound::Kind>(bound.kind), std::move(*key)};
}

bool key_above_lower(const IndexKey& key, const KeyBound& lower) {
    switch (lower.kind) {
        case KeyBound::Kind::Unbounded:
            return true;
        case KeyBound::Kind::Included:
            return IndexKey::cmp(key, lower.value) >= 0;
        case KeyBound::Kind::Excluded:
            return IndexKey::cmp(key, lower.value) > 0;
    }
    return false;
}

bool key_below_upper(const IndexKey& key, const KeyBound& upper) {
    switch (upper.kind) {
        case KeyBound::Kind::Unbounded:
            return true;
        case KeyBound::Kind::Included:
            return IndexKey::cmp(key, upper.value) <= 0;
        case KeyBound::Kind::Excluded:
            return IndexKey::cmp(key, upper.value) < 0;
    }
    return false;
}

bool SecondaryIndexes::drop_index(std::string_view name) {
    for (auto it = infos.begin(); it != infos.end(); ++it) {
        if (it->name != name)
            continue;
        IndexPairView pair(it->label, it->prop);
        if (it->kind == IndexKind::Hash) {
            auto m = hash.find(pair);
            if (m != hash.end())
                hash.erase(m);
        } else {
            auto m = btree.find(pair);
            if (m != btree.end())
                btree.erase(m);
        }
        infos.erase(it);
        return true;
    }
    return false;
}

void SecondaryIndexes::register_index(std::string label, std::string prop, IndexKind kind,
                                      bool is_auto, uint64_t entries,
                                      std::optional<HashKeyMap> hash_map,
                                      std::optional<OrderedKeyMap> btree_map) {
    std::string name =
        fmt::format("{}_{}_{}", label, prop, kind == IndexKind::Hash ? "auto_hash" : "auto_btree");
    if (kind == IndexKind::BTree && btree_map) {
        btree.insert_or_assign(IndexPair(label, prop), std::move(*btree_map));
    } else if (kind == IndexKind::Hash && hash_map) {
        hash.insert_or_assign(IndexPair(label, prop), std::move(*hash_map));
    }
    infos.push_back(
        IndexInfo{std::move(name), std::move(label), std::move(prop), entries, kind, is_auto});
}

IndexPairSet SecondaryIndexes::indexed_pairs() const {
    IndexPairSet out;
    for (const auto& [pair, _] : hash)
        out.insert(pair);
    for (const auto& [pair, _] : btree)
        out.insert(pair);
    return out;
}

std::optional<std::vector<NodeId>> SecondaryIndexes::lookup_eq(std::string_view label,
                                                               std::string_view prop,
                                                               const Value& value) const {
    auto key = index_key_of_value(value);
    if (!key)
        return std::nullopt;
    IndexPairView pair(label, prop);
    if (auto h = hash.find(pair); h != hash.end()) {
        const PostingList* list = hash_index_get(h->second, *key);
        return list ? list->ids() : std::vector<NodeId>{};
    }
    if (auto b = btree.find(pair); b != btree.end()) {
        auto it = b->second.find(*key);
        return it == b->second.end() ? std::vector<NodeId>{} : it->second.ids();
    }
    return std::nullopt;
}

std::optional<std::vector<NodeId>> SecondaryIndexes::lookup_range(std::string_view label,
                                                                  std::string_view prop,
                                                                  const ValueBound& lower,
                                                                  const ValueBound& upper) const {
    auto b = btree.find(IndexPairView(label, prop));
    if (b == btree.end())
        return std::nullopt;
    auto lo = bound_to_index_key(lower);
    if (!lo)
        return std::nullopt;
    auto hi = bound_to_index_key(upper);
    if (!hi)
        return std::nullopt;

    const OrderedKeyMap& map = b->second;
    auto it = map.begin();
    if (lo->kind == KeyBound::Kind::Included)
        it = map.lower_bound(lo->value);
    else if (lo->kind == KeyBound::Kind::Excluded)
        it = map.upper_bound(lo->value);
    std::vector<NodeId> out;
    for (; it != map.end() && key_below_upper(it->first, *hi); ++it)
        it->second.append_to(out);
    return out;
}

std::vector<std::pair<IndexKey, std::vector<NodeId>>> copy_ordered_index_entries(
    const OrderedKeyMap& map) {
    std::vector<std::pair<IndexKey, std::vector<NodeId>>> out;
    out.reserve(map.size());
    for (const auto& [key, list] : map)
        out.emplace_back(key, list.ids());
    return out;
}

std::optional<std::vector<std::pair<IndexKey, std::vector<NodeId>>>>
SecondaryIndexes::ordered_entries(std::string_view label, std::string_view prop) const {
    auto b = btree.find(IndexPairView(label, prop));
    if (b == btree.end())
        return std::nullopt;
    return copy_ordered_index_entries(b->second);
}

AutoIndexKinds parse_auto_index_kinds(const std::optional<std::string>& value,
                                      std::string* warning) {
    if (!value || value->empty())
        return {true, true};
    std::string v = *value;
    for (char& c : v) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (v == "both" || v == "all")
        return {true, true};
    if (v == "hash")
        return {true, false};
    if (v == "btree")
        return {false, true};
    if (v == "none")
        return {false, false};
    if (warning) {
        *warning = fmt::format(
            "warning: MIRELO_AUTO_INDEX_KINDS=`{}` is not one of both|hash|btree|none; building "
            "both",
            v);
    }
    return {true, true};
}

AutoIndexKinds auto_index_kinds() {
    static std::once_flag once;
    static AutoIndexKinds kinds;
    std::call_once(once, [] {
        std::string warning;
        kinds = parse_auto_index_kinds(env_value("MIRELO_AUTO_INDEX_KINDS"), &warning);
        if (!warning.empty())
            write_stderr_line(warning);
    });
    return kinds;
}

}  // namespace mirelo
