// The registry of secondary indexes of one open database: HASH and BTREE maps from a
// normalised property value (IndexKey) to the ids of the nodes with one label that hold it.
// Maps are built once and never changed; statements since open are tracked elsewhere. One thread.
#pragma once

#include <compare>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "base/index_kind.h"
#include "base/siphash.h"
#include "model/graph.h"
#include "model/value.h"

namespace mirelo {

// A property value in the form indexes compare and hash. Integral floats inside the signed
// 64-bit range become Int, so 2 and 2.0 are one key; other floats keep an order-preserving
// bit pattern (every NaN folded to one pattern, above +inf).
struct IndexKey {
    struct Int {
        int64_t value;
        bool operator==(const Int&) const = default;
    };
    struct FloatBits {
        uint64_t bits;
        bool operator==(const FloatBits&) const = default;
    };
    struct Str {
        std::string text;
        bool operator==(const Str&) const = default;
    };
    struct Bool {
        bool value;
        bool operator==(const Bool&) const = default;
    };

    std::variant<Int, FloatBits, Str, Bool> v;

    static IndexKey of_int(int64_t i) { return {Int{i}}; }
    static IndexKey of_str(std::string s) { return {Str{std::move(s)}}; }
    static IndexKey of_bool(bool b) { return {Bool{b}}; }
    // The key of a float, normalised as index_key_of_value does.
    static IndexKey of_float(double x);

    // The order of ordered indexes: numbers (integers and floats compared exactly by value),
    // then texts bytewise, then false, then true. A strict weak order over all keys.
    static std::weak_ordering cmp(const IndexKey& a, const IndexKey& b);

    bool operator==(const IndexKey&) const = default;
};

// The order-preserving pattern of a float and back.
uint64_t float_to_key_bits(double x);
double key_bits_to_float(uint64_t bits);

// The key of a value, or none for values that are never indexed (null, lists, records,
// elements, paths, temporal values).
std::optional<IndexKey> index_key_of_value(const Value& value);

struct IndexKeyView;

// A seeded multiply-fold hash, several times cheaper than SipHash on the short keys that every
// open hashes by the million. Hash indexes live only in memory and no stored byte depends on
// their hash; the per-table seed keeps an unlucky key set from being unlucky in every table.
struct IndexKeyHash {
    using is_avalanching = void;
    uint64_t seed = fresh_sip_key().k0;
    size_t operator()(const IndexKey& key) const;
    size_t operator()(const IndexKeyView& key) const;
};
struct IndexKeyLess {
    bool operator()(const IndexKey& a, const IndexKey& b) const { return IndexKey::cmp(a, b) < 0; }
};

// The node ids under one key, in arrival order. Most keys hold one node, so the first id is
// kept inline and an array is allocated only for the second; eight bytes in all.
class PostingList {
  public:
    explicit PostingList(NodeId first) : word_(inline_word(first)) {}
    PostingList(const PostingList& other);
    PostingList(PostingList&& other) noexcept : word_(std::exchange(other.word_, inline_word(0))) {}
    PostingList& operator=(const PostingList& other);
    PostingList& operator=(PostingList&& other) noexcept;
    ~PostingList() { release(word_); }

    void push(NodeId id);
    size_t size() const { return is_inline() ? 1 : block()[0]; }
    std::vector<NodeId> ids() const;
    void append_to(std::vector<NodeId>& out) const;
    bool is_inline() const { return (word_ & 1) != 0; }
    bool operator==(const PostingList& other) const;

  private:
    // One id inline as (id << 1) | 1; two or more in an array of uint32 words (whose address
    // has a clear low bit): the count, the room, then the ids.
    static uint64_t inline_word(NodeId id) { return (uint64_t{id} << 1) | 1; }
    static void release(uint64_t word);
    uint32_t* block() const { return reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(word_)); }
    NodeId inline_id() const { return static_cast<NodeId>(word_ >> 1); }
    // The ids as an array; `one` holds an inline id.
    const NodeId* data(NodeId& one) const;

    uint64_t word_;
};

using KeyedId = std::pair<IndexKey, NodeId>;
using KeyEntry = std::pair<IndexKey, PostingList>;
// Distinct keys with their posting lists, as callers hand them to the index maps.
using KeyEntries = std::shared_ptr<const std::vector<KeyEntry>>;

// The kinds of key, in the order of IndexKey's alternatives.
enum class IndexKeyKind : uint8_t { Int, Float, Str, Bool };

// A key that does not own its text: what indexes compare and hash without building an IndexKey.
struct IndexKeyView {
    IndexKeyKind kind = IndexKeyKind::Int;
    uint64_t payload = 0;   // Int: the value; Float: the key bits; Bool: 0 or 1; Str: unused
    std::string_view text;  // Str only

    static IndexKeyView of(const IndexKey& key);
    IndexKey to_key() const;
    // The order of IndexKey::cmp.
    static std::weak_ordering cmp(const IndexKeyView& a, const IndexKeyView& b);
    // Equal as IndexKeys are: the same kind and payload, texts bytewise.
    bool operator==(const IndexKeyView& other) const {
        return kind == other.kind &&
               (kind == IndexKeyKind::Str ? text == other.text : payload == other.payload);
    }
};

// One entry per distinct key of `keys`, in ascending IndexKey::cmp order, holding the ids
// `ids[i]` of its equals in their order in `keys`; the first of the equals stands for them.
// requires: keys.size() == ids.size() (else an internal fault).
std::vector<KeyEntry> sorted_key_entries(std::vector<IndexKey> keys, std::vector<NodeId> ids);

// A key with its node id in sixteen bytes, as an index build gathers them before sorting: a
// text is held by an id of the caller's, resolved only when the keys are sorted.
struct PackedKeyedId {
    using Kind = IndexKeyKind;
    uint64_t payload;  // Int: the value; Float: the key bits; Str: the text's id; Bool: 0 or 1
    NodeId id;
    Kind kind;

    static PackedKeyedId of_key(const IndexKey& key, NodeId id);  // not for a text key
};

// sorted_key_entries over packed keys, whose text ids index `texts`.
// requires: every text id < texts.size().
std::vector<KeyEntry> sorted_key_entries(std::span<const PackedKeyedId> keys,
                                         const StringColumn& texts);

// The keys and posting lists of one index, sixteen bytes an entry: a key is kept as its
// payload, a text as the id of a text in a column, and its kind follows from its position,
// since keys are grouped by kind (numbers, texts, truth values) and one bit tells a float from
// an integer. Built once and never changed; the BTREE and HASH index of a pair share it.
class IndexEntries {
  public:
    IndexEntries() = default;
    // Entries in ascending key order, or for a HASH index in any order of distinct keys.
    explicit IndexEntries(const std::vector<KeyEntry>& entries);

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    IndexKeyKind kind(size_t i) const {
        if (i >= bool_begin_)
            return IndexKeyKind::Bool;
        if (i >= text_begin_)
            return IndexKeyKind::Str;
        // floats_ ends with the word of the last float.
        return (i >> 6) < floats_.size() && (floats_[i >> 6] >> (i & 63) & 1) ? IndexKeyKind::Float
                                                                              : IndexKeyKind::Int;
    }
    IndexKeyView key_view(size_t i) const {
        const IndexKeyKind k = kind(i);
        if (k == IndexKeyKind::Str)
            return {k, 0, (*texts_)[entries_[i].payload]};
        return {k, entries_[i].payload, {}};
    }
    IndexKey key(size_t i) const { return key_view(i).to_key(); }
    const PostingList& ids(size_t i) const { return entries_[i].ids; }

    // Appends entries kind by kind: numbers, then texts, then truth values. A text is the id
    // of a text in the column given to begin_texts.
    void reserve(size_t n);
    void push_number(bool is_float, uint64_t payload, PostingList ids);
    // Texts are read from `texts`, which the entries keep.
    void begin_texts(std::shared_ptr<const StringColumn> texts);
    void push_text(uint64_t text_id, PostingList ids);
    void push_bool(bool value, PostingList ids);
    // The posting list of the last entry pushed. requires: !empty().
    PostingList& back_ids() { return entries_.back().ids; }

  private:
    struct Entry {
        uint64_t payload;
        PostingList ids;
    };

    std::vector<Entry> entries_;
    size_t text_begin_ = SIZE_MAX;  // the first text entry; SIZE_MAX until texts begin
    size_t bool_begin_ = SIZE_MAX;  // the first truth value
    std::vector<uint64_t> floats_;  // bit i set: number entry i is a float key
    std::shared_ptr<const StringColumn> texts_;
};

// Sorts `keys` into entries as sorted_key_entries does; a text entry names its text by the id
// it has in `texts`, which the entries keep.
// requires: every text id < texts->size().
IndexEntries sorted_index_entries(std::span<const PackedKeyedId> keys,
                                  std::shared_ptr<const StringColumn> texts);

// An entry of an index map as its iterators show it: the key rebuilt, the posting list in place.
struct KeyEntryRef {
    IndexKey first;
    const PostingList& second;

    friend bool operator==(const KeyEntryRef& a, const KeyEntry& b) {
        return a.first == b.first && a.second == b.second;
    }
};

// An ordered index: distinct keys ascending by IndexKey::cmp, each with its posting list. Built
// once and never changed, so a sorted array serves it; probes search it by halving.
class OrderedKeyMap {
  public:
    class const_iterator {
      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = KeyEntry;
        using difference_type = std::ptrdiff_t;
        using reference = KeyEntryRef;
        struct pointer {
            KeyEntryRef ref;
            const KeyEntryRef* operator->() const { return &ref; }
        };

        const_iterator() = default;
        const_iterator(const IndexEntries* entries, size_t pos) : entries_(entries), pos_(pos) {}
        KeyEntryRef operator*() const { return {entries_->key(pos_), entries_->ids(pos_)}; }
        pointer operator->() const { return {**this}; }
        IndexKeyView key_view() const { return entries_->key_view(pos_); }
        const PostingList& ids() const { return entries_->ids(pos_); }
        size_t position() const { return pos_; }

        const_iterator& operator++() {
            ++pos_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator was = *this;
            ++pos_;
            return was;
        }
        const_iterator& operator--() {
            --pos_;
            return *this;
        }
        const_iterator& operator+=(difference_type d) {
            pos_ = size_t(difference_type(pos_) + d);
            return *this;
        }
        const_iterator operator+(difference_type d) const { return const_iterator(*this) += d; }
        difference_type operator-(const const_iterator& o) const {
            return difference_type(pos_) - difference_type(o.pos_);
        }
        bool operator==(const const_iterator& o) const { return pos_ == o.pos_; }
        auto operator<=>(const const_iterator& o) const { return pos_ <=> o.pos_; }

      private:
        const IndexEntries* entries_ = nullptr;
        size_t pos_ = 0;
    };

    OrderedKeyMap();
    // requires: keys strictly ascending by IndexKey::cmp (else an internal fault).
    explicit OrderedKeyMap(KeyEntries sorted);
    // Entries as sorted_index_entries gives them, whose order is not checked again.
    // requires: keys strictly ascending by IndexKey::cmp.
    explicit OrderedKeyMap(std::shared_ptr<const IndexEntries> sorted);
    // From (key, id) pairs in arrival order: the ids of one key keep that order, and the key
    // that first arrived stands for its equals.
    static OrderedKeyMap from_pairs(std::vector<KeyedId> pairs);

    const_iterator begin() const { return {entries_.get(), 0}; }
    const_iterator end() const { return {entries_.get(), entries_->size()}; }
    size_t size() const { return entries_->size(); }
    bool empty() const { return entries_->empty(); }
    const IndexEntries& entries() const { return *entries_; }
    const_iterator find(const IndexKey& key) const;
    // The first entry whose key is not below (lower_bound) or is above (upper_bound) `key`.
    const_iterator lower_bound(const IndexKey& key) const;
    const_iterator upper_bound(const IndexKey& key) const;
    bool operator==(const OrderedKeyMap& other) const;

  private:
    std::shared_ptr<const IndexEntries> entries_;
};

// A HASH index: distinct keys with their posting lists, found through buckets of their hashes.
// Built once and never changed; it may share its entries with the BTREE index of its pair.
class HashKeyMap {
  public:
    HashKeyMap();
    // requires: the keys are distinct.
    explicit HashKeyMap(KeyEntries entries);
    explicit HashKeyMap(std::shared_ptr<const IndexEntries> entries);
    // From (key, id) pairs in arrival order: the ids of one key keep that order.
    static HashKeyMap from_pairs(std::vector<KeyedId> pairs);

    size_t size() const { return entries_->size(); }
    bool empty() const { return entries_->empty(); }
    const PostingList* get(const IndexKey& key) const;
    const PostingList* get(const IndexKeyView& key) const;
    // Equal as maps: the same keys with the same posting lists.
    bool operator==(const HashKeyMap& other) const;

  private:
    // An entry's position and the low half of its key's hash.
    struct Slot {
        uint32_t pos;
        uint32_t tag;
    };

    std::shared_ptr<const IndexEntries> entries_;
    IndexKeyHash hash_;
    unsigned shift_ = 63;
    // Bucket b (the top bits of a hash) holds slots_[offsets_[b] .. offsets_[b+1]).
    std::vector<uint32_t> offsets_;
    std::vector<Slot> slots_;
};

const PostingList* hash_index_get(const HashKeyMap& map, const IndexKey& key);

struct PersistedSpec;

// The descriptor of one registered index. `is_auto` marks an index built at open from the
// data; those are never written to the file.
struct IndexInfo {
    std::string name;
    std::string label;
    std::string prop;
    uint64_t entries = 0;  // distinct keys when the index was built
    IndexKind kind = IndexKind::Hash;
    bool is_auto = false;

    PersistedSpec to_persisted_spec() const;
    bool operator==(const IndexInfo&) const = default;
};

// (label, property); both compared bytewise and case-sensitively.
using IndexPair = std::pair<std::string, std::string>;
using IndexPairView = std::pair<std::string_view, std::string_view>;

struct IndexPairHash {
    using is_transparent = void;
    using is_avalanching = void;
    SipKey sip_key = fresh_sip_key();
    size_t operator()(const IndexPair& p) const {
        return (*this)(IndexPairView(p.first, p.second));
    }
    size_t operator()(const IndexPairView& p) const;
};
struct IndexPairEq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return std::string_view(a.first) == std::string_view(b.first) &&
               std::string_view(a.second) == std::string_view(b.second);
    }
};
using IndexPairSet = boost::unordered_flat_set<IndexPair, IndexPairHash, IndexPairEq>;

// One end of a range probe.
template <class T>
struct RangeBound {
    enum class Kind : uint8_t { Included, Excluded, Unbounded };
    Kind kind = Kind::Unbounded;
    T value{};

    static RangeBound included(T v) { return {Kind::Included, std::move(v)}; }
    static RangeBound excluded(T v) { return {Kind::Excluded, std::move(v)}; }
    static RangeBound unbounded() { return {}; }
};
using ValueBound = RangeBound<Value>;
using KeyBound = RangeBound<IndexKey>;

// The same bound over the value's key; none when the value has no key.
std::optional<KeyBound> bound_to_index_key(const ValueBound& bound);

// Whether `key` lies inside [lower, upper] as the bounds' kinds say.
bool key_above_lower(const IndexKey& key, const KeyBound& lower);
bool key_below_upper(const IndexKey& key, const KeyBound& upper);

struct SecondaryIndexes {
    // Registration order; SHOW INDEXES lists them so, and removal keeps the others' order.
    std::vector<IndexInfo> infos;
    // At most one map per pair and kind, each with exactly one descriptor in `infos`.
    boost::unordered_flat_map<IndexPair, HashKeyMap, IndexPairHash, IndexPairEq> hash;
    boost::unordered_flat_map<IndexPair, OrderedKeyMap, IndexPairHash, IndexPairEq> btree;

    // Removes the first index named `name`; false when none has that name.
    bool drop_index(std::string_view name);

    // Registers an automatic index under the name "{label}_{prop}_auto_hash|auto_btree".
    // The map of the registered kind replaces any map already under the pair.
    void register_index(std::string label, std::string prop, IndexKind kind, bool is_auto,
                        uint64_t entries, std::optional<HashKeyMap> hash_map,
                        std::optional<OrderedKeyMap> btree_map);

    IndexPairSet indexed_pairs() const;

    // Node ids with `value` under (label, prop): from the HASH index when there is one, else
    // from the BTREE index; none when no index serves the pair or the value has no key.
    std::optional<std::vector<NodeId>> lookup_eq(std::string_view label, std::string_view prop,
                                                 const Value& value) const;
    // Ids of the keys between the bounds in key order; needs a BTREE index.
    std::optional<std::vector<NodeId>> lookup_range(std::string_view label, std::string_view prop,
                                                    const ValueBound& lower,
                                                    const ValueBound& upper) const;
    // Every key of the BTREE index in ascending order with its ids.
    std::optional<std::vector<std::pair<IndexKey, std::vector<NodeId>>>> ordered_entries(
        std::string_view label, std::string_view prop) const;
};

// Copies of the keys and ids of an ordered map, in key order.
std::vector<std::pair<IndexKey, std::vector<NodeId>>> copy_ordered_index_entries(
    const OrderedKeyMap& map);

// Which automatic index kinds to build.
struct AutoIndexKinds {
    bool hash = true;
    bool btree = true;
    bool operator==(const AutoIndexKinds&) const = default;
};

// Interprets a value of MIRELO_AUTO_INDEX_KINDS (none when unset or not valid UTF-8). An
// unrecognised value builds both and sets `warning` to the line to print (without newline).
AutoIndexKinds parse_auto_index_kinds(const std::optional<std::string>& value,
                                      std::string* warning);

// Read from MIRELO_AUTO_INDEX_KINDS on first use and kept for the life of the process.
AutoIndexKinds auto_index_kinds();

}  // namespace mirelo
