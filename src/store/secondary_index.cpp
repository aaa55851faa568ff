#include "store/secondary_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/diagnostic.h"
#include "base/env.h"
#include "base/huge_pages.h"
#include "base/result.h"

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

namespace {

uint64_t fold(uint64_t x) {
    const unsigned __int128 m = static_cast<unsigned __int128>(x) * 0xA0761D6478BD642FULL;
    return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
}

}  // namespace

size_t IndexKeyHash::operator()(const IndexKey& key) const {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
    uint64_t h = seed ^ (static_cast<uint64_t>(key.v.index()) + 1) * kMul;
    if (const auto* s = std::get_if<IndexKey::Str>(&key.v)) {
        const std::string_view t = s->text;
        h ^= static_cast<uint64_t>(t.size()) * kMul;
        size_t at = 0;
        for (; at + 8 <= t.size(); at += 8) {
            uint64_t w;
            std::memcpy(&w, t.data() + at, 8);
            h = fold(h ^ w);
        }
        uint64_t tail = 0;
        for (size_t i = at; i < t.size(); ++i)
            tail |= static_cast<uint64_t>(static_cast<uint8_t>(t[i])) << (8 * (i - at));
        h ^= tail;
    } else if (const auto* i = std::get_if<IndexKey::Int>(&key.v)) {
        h ^= static_cast<uint64_t>(i->value);
    } else if (const auto* f = std::get_if<IndexKey::FloatBits>(&key.v)) {
        h ^= f->bits;
    } else {
        h ^= std::get<IndexKey::Bool>(key.v).value ? 1 : 0;
    }
    return static_cast<size_t>(fold(fold(h) ^ kMul));
}

size_t IndexPairHash::operator()(const IndexPairView& p) const {
    SipHasher13 h(sip_key);
    h.write(p.first);
    h.write_u8(0xFF);
    h.write(p.second);
    return static_cast<size_t>(h.finish());
}

PostingList::PostingList(const PostingList& other)
    : size_(other.size_), capacity_(other.is_inline() ? 0 : other.size_) {
    if (other.is_inline()) {
        one_ = other.one_;
    } else {
        many_ = new NodeId[size_];
        std::copy(other.many_, other.many_ + size_, many_);
    }
}

PostingList::PostingList(PostingList&& other) noexcept {
    take(other);
}

void PostingList::take(PostingList& other) noexcept {
    size_ = other.size_;
    capacity_ = other.capacity_;
    if (other.is_inline()) {
        one_ = other.one_;
    } else {
        many_ = other.many_;
        other.size_ = 1;
        other.capacity_ = 0;
        other.one_ = 0;
    }
}

PostingList& PostingList::operator=(const PostingList& other) {
    if (this != &other) {
        PostingList copy(other);
        *this = std::move(copy);
    }
    return *this;
}

PostingList& PostingList::operator=(PostingList&& other) noexcept {
    if (this != &other) {
        if (!is_inline())
            delete[] many_;
        take(other);
    }
    return *this;
}

PostingList::~PostingList() {
    if (!is_inline())
        delete[] many_;
}

void PostingList::push(NodeId id) {
    if (size_ == std::numeric_limits<uint32_t>::max())
        throw InternalFault("a posting list of more than 2^32 - 1 ids");
    if (is_inline() || size_ == capacity_) {
        // The second id makes room for two; later ones double it.
        const uint32_t grown =
            is_inline() ? 2
                        : static_cast<uint32_t>(std::min<uint64_t>(
                              uint64_t{capacity_} * 2, std::numeric_limits<uint32_t>::max()));
        NodeId* ids = new NodeId[grown];
        std::copy(data(), data() + size_, ids);
        if (!is_inline())
            delete[] many_;
        many_ = ids;
        capacity_ = grown;
    }
    many_[size_++] = id;
}

void PostingList::append_to(std::vector<NodeId>& out) const {
    out.insert(out.end(), data(), data() + size_);
}

bool PostingList::operator==(const PostingList& other) const {
    return std::equal(data(), data() + size_, other.data(), other.data() + other.size_);
}

std::vector<NodeId> PostingList::ids() const {
    std::vector<NodeId> out;
    out.reserve(size());
    append_to(out);
    return out;
}

namespace {

// Sort slots hold what orders a key and, where it is enough to rebuild the key, the key itself,
// so that neither sorting nor rebuilding reads the keys at random. A number's prefix is the
// order-preserving pattern of the nearest float, which rounds monotonically: unequal patterns
// order their keys, equal ones compare the keys themselves.
struct NumberSlot {
    uint64_t bits;
    uint32_t pos;
};
// A text's first sixteen bytes, big-endian and zero-padded, and its length up to 17: a text of
// at most sixteen bytes is whole in its slot; two longer ones whose words agree compare the rest.
struct TextSlot {
    uint64_t w0, w1;
    uint32_t len;
    uint32_t pos;
};
constexpr uint32_t kWholeText = 16;

uint64_t big_endian_word(std::string_view s, size_t from) {
    uint64_t w = 0;
    if (from + 8 <= s.size()) {
        std::memcpy(&w, s.data() + from, 8);
    } else if (from < s.size()) {
        unsigned char bytes[8] = {};
        std::memcpy(bytes, s.data() + from, s.size() - from);
        std::memcpy(&w, bytes, 8);
    }
    if constexpr (std::endian::native == std::endian::little)
        w = __builtin_bswap64(w);
    return w;
}

// A stable least-significant-digit radix sort by the bytes `byte(slot, d)`, d = 0 the least
// significant of `digits`. `spread(acc, a, b)` gives acc with the bits set where a and b differ,
// so that digits all slots share cost no pass, nor a count. Unlike a comparison
// sort it has no input order that makes it slow (arrival-ordered names such as "user1",
// "user2", ... drive the standard introsort into its heap-sort fallback).
template <class Slot, class Byte, class Spread>
void radix_sort(std::vector<Slot>& slots, int digits, Byte byte, Spread spread) {
    if (slots.size() < 2)
        return;
    Slot varying{};
    for (const Slot& s : slots)
        varying = spread(varying, s, slots[0]);
    std::vector<int> live;
    for (int d = 0; d < digits; ++d) {
        if (byte(varying, d) != 0)
            live.push_back(d);
    }
    if (live.empty())
        return;
    std::vector<std::array<uint32_t, 256>> counts(live.size());
    for (auto& c : counts)
        c.fill(0);
    for (const Slot& s : slots) {
        for (size_t k = 0; k < live.size(); ++k)
            ++counts[k][byte(s, live[k])];
    }
    std::vector<Slot> spare;
    reserve_huge(spare, slots.size());
    spare.resize(slots.size());
    for (size_t k = 0; k < live.size(); ++k) {
        std::array<uint32_t, 256>& c = counts[k];
        uint32_t at = 0;
        for (uint32_t& n : c)
            at += std::exchange(n, at);
        const int d = live[k];
        for (const Slot& s : slots)
            spare[c[byte(s, d)]++] = s;
        slots.swap(spare);
    }
}

// Sorts each run of slots that `same` puts together by `less`, keeping the order of equals.
template <class Slot, class Same, class Less>
void sort_runs(std::vector<Slot>& slots, Same same, Less less) {
    for (size_t i = 0; i < slots.size();) {
        size_t j = i + 1;
        while (j < slots.size() && same(slots[i], slots[j]))
            ++j;
        if (j - i > 1)
            std::stable_sort(slots.begin() + i, slots.begin() + j, less);
        i = j;
    }
}

uint8_t byte_of(uint64_t w, int b) {
    return static_cast<uint8_t>(w >> (8 * b));
}

std::string text_of(const TextSlot& t) {
    char bytes[16];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<char>(t.w0 >> (56 - 8 * i));
        bytes[8 + i] = static_cast<char>(t.w1 >> (56 - 8 * i));
    }
    return std::string(bytes, t.len);
}

}  // namespace

namespace {

// Reads the keys to sort: `kind(i)`, the payload of a number or truth value, `text(i)`, and
// `key(i)`, the key itself, asked for at most once per position.
template <class Keys>
std::vector<KeyEntry> sort_entries(Keys& keys) {
    using Kind = PackedKeyedId::Kind;
    const size_t n = keys.size();
    size_t text_count = 0;
    for (size_t i = 0; i < n; ++i)
        text_count += keys.kind(i) == Kind::Str ? 1 : 0;
    std::vector<NumberSlot> numbers;
    std::vector<TextSlot> texts;
    reserve_huge(texts, text_count);
    if (text_count < n)
        reserve_huge(numbers, n - text_count);
    std::vector<NodeId> falses, trues;
    bool only_ints = true;
    for (size_t i = 0; i < n; ++i) {
        const auto pos = static_cast<uint32_t>(i);
        switch (keys.kind(i)) {
            case Kind::Int:
                // Integers alone order exactly by their value with the sign bit flipped; the
                // patterns of their floats are taken below only if a float joins them.
                numbers.push_back({static_cast<uint64_t>(keys.int_value(i)) ^ kSignBit, pos});
                break;
            case Kind::Float:
                numbers.push_back({keys.float_bits(i), pos});
                only_ints = false;
                break;
            case Kind::Str: {
                const std::string_view t = keys.text(i);
                texts.push_back({big_endian_word(t, 0), big_endian_word(t, 8),
                                 static_cast<uint32_t>(std::min<size_t>(t.size(), kWholeText + 1)),
                                 pos});
                break;
            }
            case Kind::Bool:
                (keys.bool_value(i) ? trues : falses).push_back(keys.id(i));
                break;
        }
    }

    std::vector<KeyEntry> out;
    reserve_huge(out, n);
    // Keys arrive in order, so an equal key is always the last one emitted.
    auto emit = [&](bool same_as_last, auto&& make_key, NodeId id) {
        if (same_as_last)
            out.back().second.push(id);
        else
            out.emplace_back(make_key(), PostingList(id));
    };

    if (!only_ints) {
        for (NumberSlot& s : numbers) {
            if (keys.kind(s.pos) == Kind::Int)
                s.bits = float_to_key_bits(static_cast<double>(keys.int_value(s.pos)));
        }
    }
    radix_sort(
        numbers, 8, [](const NumberSlot& s, int d) { return byte_of(s.bits, d); },
        [](const NumberSlot& acc, const NumberSlot& a, const NumberSlot& b) {
            return NumberSlot{acc.bits | (a.bits ^ b.bits), 0};
        });
    if (only_ints) {
        for (size_t i = 0; i < numbers.size(); ++i) {
            const NumberSlot& s = numbers[i];
            emit(
                i > 0 && numbers[i - 1].bits == s.bits,
                [&] { return IndexKey::of_int(static_cast<int64_t>(s.bits ^ kSignBit)); },
                keys.id(s.pos));
        }
    } else {
        // Equal patterns come from keys that round to one float; the keys themselves decide.
        auto number_key = [&](uint32_t pos) {
            return keys.kind(pos) == Kind::Int
                       ? IndexKey::of_int(keys.int_value(pos))
                       : IndexKey{IndexKey::FloatBits{keys.float_bits(pos)}};
        };
        sort_runs(
            numbers, [](const NumberSlot& a, const NumberSlot& b) { return a.bits == b.bits; },
            [&](const NumberSlot& a, const NumberSlot& b) {
                return IndexKey::cmp(number_key(a.pos), number_key(b.pos)) < 0;
            });
        for (const NumberSlot& s : numbers) {
            IndexKey key = number_key(s.pos);
            emit(
                !out.empty() && IndexKey::cmp(out.back().first, key) == 0,
                [&] { return std::move(key); }, keys.id(s.pos));
        }
    }

    radix_sort(
        texts, 17,
        [](const TextSlot& t, int d) {
            return d == 0   ? static_cast<uint8_t>(t.len)
                   : d <= 8 ? byte_of(t.w1, d - 1)
                            : byte_of(t.w0, d - 9);
        },
        [](const TextSlot& acc, const TextSlot& a, const TextSlot& b) {
            return TextSlot{acc.w0 | (a.w0 ^ b.w0), acc.w1 | (a.w1 ^ b.w1),
                            acc.len | (a.len ^ b.len), 0};
        });
    auto same_prefix = [](const TextSlot& a, const TextSlot& b) {
        return a.w0 == b.w0 && a.w1 == b.w1 && a.len == b.len;
    };
    sort_runs(
        texts,
        [&](const TextSlot& a, const TextSlot& b) {
            return a.len > kWholeText && same_prefix(a, b);
        },
        [&](const TextSlot& a, const TextSlot& b) {
            return keys.text(a.pos).substr(kWholeText) < keys.text(b.pos).substr(kWholeText);
        });
    for (size_t i = 0; i < texts.size(); ++i) {
        const TextSlot& t = texts[i];
        // A longer text is compared whole with the last entry's, which holds the previous
        // slot's text (its own key may have been moved into that entry already).
        const bool same = i > 0 && same_prefix(texts[i - 1], t) &&
                          (t.len <= kWholeText ||
                           std::string_view(std::get<IndexKey::Str>(out.back().first.v).text)
                                   .substr(kWholeText) == keys.text(t.pos).substr(kWholeText));
        if (t.len <= kWholeText)
            emit(
                same, [&] { return IndexKey::of_str(text_of(t)); }, keys.id(t.pos));
        else
            emit(
                same, [&] { return keys.key(t.pos); }, keys.id(t.pos));
    }
    for (const NodeId id : falses)
        emit(
            !out.empty() && out.back().first == IndexKey::of_bool(false),
            [] { return IndexKey::of_bool(false); }, id);
    for (const NodeId id : trues)
        emit(
            !out.empty() && out.back().first == IndexKey::of_bool(true),
            [] { return IndexKey::of_bool(true); }, id);
    return out;
}

struct OwnedKeys {
    std::vector<IndexKey>& keys;
    const std::vector<NodeId>& ids;

    size_t size() const { return keys.size(); }
    PackedKeyedId::Kind kind(size_t i) const {
        return static_cast<PackedKeyedId::Kind>(keys[i].v.index());
    }
    int64_t int_value(size_t i) const { return std::get<IndexKey::Int>(keys[i].v).value; }
    uint64_t float_bits(size_t i) const { return std::get<IndexKey::FloatBits>(keys[i].v).bits; }
    bool bool_value(size_t i) const { return std::get<IndexKey::Bool>(keys[i].v).value; }
    std::string_view text(size_t i) const { return std::get<IndexKey::Str>(keys[i].v).text; }
    NodeId id(size_t i) const { return ids[i]; }
    IndexKey key(size_t i) { return std::move(keys[i]); }
};

struct PackedKeys {
    std::span<const PackedKeyedId> keys;
    const StringColumn& texts;

    size_t size() const { return keys.size(); }
    PackedKeyedId::Kind kind(size_t i) const { return keys[i].kind; }
    int64_t int_value(size_t i) const { return static_cast<int64_t>(keys[i].payload); }
    uint64_t float_bits(size_t i) const { return keys[i].payload; }
    bool bool_value(size_t i) const { return keys[i].payload != 0; }
    std::string_view text(size_t i) const { return texts[keys[i].payload]; }
    NodeId id(size_t i) const { return keys[i].id; }
    IndexKey key(size_t i) const {
        const PackedKeyedId& k = keys[i];
        switch (k.kind) {
            case PackedKeyedId::Kind::Int:
                return IndexKey::of_int(static_cast<int64_t>(k.payload));
            case PackedKeyedId::Kind::Float:
                return {IndexKey::FloatBits{k.payload}};
            case PackedKeyedId::Kind::Str:
                return IndexKey::of_str(std::string(texts[k.payload]));
            case PackedKeyedId::Kind::Bool:
                break;
        }
        return IndexKey::of_bool(k.payload != 0);
    }
};

}  // namespace

static_assert(
    std::variant_size_v<decltype(IndexKey::v)> == 4 &&
        std::is_same_v<std::variant_alternative_t<0, decltype(IndexKey::v)>, IndexKey::Int> &&
        std::is_same_v<std::variant_alternative_t<1, decltype(IndexKey::v)>, IndexKey::FloatBits> &&
        std::is_same_v<std::variant_alternative_t<2, decltype(IndexKey::v)>, IndexKey::Str> &&
        std::is_same_v<std::variant_alternative_t<3, decltype(IndexKey::v)>, IndexKey::Bool>,
    "PackedKeyedId::Kind follows the order of IndexKey's alternatives");

PackedKeyedId PackedKeyedId::of_key(const IndexKey& key, NodeId id) {
    if (const auto* i = std::get_if<IndexKey::Int>(&key.v))
        return {static_cast<uint64_t>(i->value), id, Kind::Int};
    if (const auto* f = std::get_if<IndexKey::FloatBits>(&key.v))
        return {f->bits, id, Kind::Float};
    if (const auto* b = std::get_if<IndexKey::Bool>(&key.v))
        return {b->value ? 1u : 0u, id, Kind::Bool};
    throw InternalFault("a text key packed without its text id");
}

std::vector<KeyEntry> sorted_key_entries(std::vector<IndexKey> keys, std::vector<NodeId> ids) {
    if (keys.size() != ids.size())
        throw InternalFault("keys and ids of unequal length");
    OwnedKeys owned{keys, ids};
    return sort_entries(owned);
}

std::vector<KeyEntry> sorted_key_entries(std::span<const PackedKeyedId> keys,
                                         const StringColumn& texts) {
    for (const PackedKeyedId& k : keys) {
        if (k.kind == PackedKeyedId::Kind::Str && k.payload >= texts.size())
            throw InternalFault("a packed text key outside its texts");
    }
    PackedKeys packed{keys, texts};
    return sort_entries(packed);
}

namespace {

const KeyEntries& no_entries() {
    static const KeyEntries empty = std::make_shared<const std::vector<KeyEntry>>();
    return empty;
}

std::vector<KeyEntry> entries_of_pairs(std::vector<KeyedId> pairs) {
    std::vector<IndexKey> keys;
    std::vector<NodeId> ids;
    keys.reserve(pairs.size());
    ids.reserve(pairs.size());
    for (auto& [key, id] : pairs) {
        keys.push_back(std::move(key));
        ids.push_back(id);
    }
    pairs = {};
    return sorted_key_entries(std::move(keys), std::move(ids));
}

}  // namespace

OrderedKeyMap::OrderedKeyMap() : entries_(no_entries()) {}

OrderedKeyMap::OrderedKeyMap(KeyEntries sorted) : entries_(std::move(sorted)) {
    const std::vector<KeyEntry>& e = *entries_;
    for (size_t i = 1; i < e.size(); ++i) {
        if (IndexKey::cmp(e[i - 1].first, e[i].first) >= 0)
            throw InternalFault("ordered index keys out of order");
    }
}

OrderedKeyMap OrderedKeyMap::from_pairs(std::vector<KeyedId> pairs) {
    return OrderedKeyMap(
        std::make_shared<const std::vector<KeyEntry>>(entries_of_pairs(std::move(pairs))));
}

OrderedKeyMap::const_iterator OrderedKeyMap::lower_bound(const IndexKey& key) const {
    return std::partition_point(entries_->begin(), entries_->end(),
                                [&](const KeyEntry& e) { return IndexKey::cmp(e.first, key) < 0; });
}

OrderedKeyMap::const_iterator OrderedKeyMap::upper_bound(const IndexKey& key) const {
    return std::partition_point(entries_->begin(), entries_->end(), [&](const KeyEntry& e) {
        return IndexKey::cmp(e.first, key) <= 0;
    });
}

OrderedKeyMap::const_iterator OrderedKeyMap::find(const IndexKey& key) const {
    auto it = lower_bound(key);
    return it != end() && IndexKey::cmp(it->first, key) == 0 ? it : end();
}

HashKeyMap::HashKeyMap() : entries_(no_entries()), offsets_(3, 0) {}

// Four to eight entries a bucket: the bucket counts stay small enough for the cache while the
// positions are sorted into their buckets by counting (no entry is moved), and a probe reads
// one bucket's slots, whose hash tags spare it reading the entries that do not match.
HashKeyMap::HashKeyMap(KeyEntries entries) : entries_(std::move(entries)) {
    const std::vector<KeyEntry>& e = *entries_;
    if (e.size() >= std::numeric_limits<uint32_t>::max())
        throw InternalFault("a hash index of more than 2^32 - 2 keys");
    const unsigned bits = std::max(1, int(std::bit_width(e.size())) - 3);
    shift_ = 64 - bits;
    offsets_.assign((size_t{1} << bits) + 1, 0);
    std::vector<uint64_t> hashes;
    reserve_huge(hashes, e.size());
    hashes.resize(e.size());
    for (size_t i = 0; i < e.size(); ++i) {
        hashes[i] = static_cast<uint64_t>(hash_(e[i].first));
        ++offsets_[(hashes[i] >> shift_) + 1];
    }
    for (size_t b = 1; b < offsets_.size(); ++b)
        offsets_[b] += offsets_[b - 1];
    reserve_huge(slots_, e.size());
    slots_.resize(e.size());
    std::vector<uint32_t> cursor(offsets_.begin(), offsets_.end() - 1);
    for (size_t i = 0; i < e.size(); ++i) {
        slots_[cursor[hashes[i] >> shift_]++] = {static_cast<uint32_t>(i),
                                                 static_cast<uint32_t>(hashes[i])};
    }
}

HashKeyMap HashKeyMap::from_pairs(std::vector<KeyedId> pairs) {
    return HashKeyMap(
        std::make_shared<const std::vector<KeyEntry>>(entries_of_pairs(std::move(pairs))));
}

const PostingList* HashKeyMap::get(const IndexKey& key) const {
    const auto h = static_cast<uint64_t>(hash_(key));
    const size_t b = static_cast<size_t>(h >> shift_);
    for (uint32_t i = offsets_[b]; i < offsets_[b + 1]; ++i) {
        if (slots_[i].tag != static_cast<uint32_t>(h))
            continue;
        const KeyEntry& entry = (*entries_)[slots_[i].pos];
        if (entry.first == key)
            return &entry.second;
    }
    return nullptr;
}

bool HashKeyMap::operator==(const HashKeyMap& other) const {
    if (size() != other.size())
        return false;
    for (const auto& [key, list] : entries()) {
        const PostingList* found = other.get(key);
        if (!found || !(*found == list))
            return false;
    }
    return true;
}

const PostingList* hash_index_get(const HashKeyMap& map, const IndexKey& key) {
    return map.get(key);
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
