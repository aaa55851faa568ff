// Sorting the rows of a triple index into its six orderings. Each row is packed into one
// unsigned key holding the ordering's three columns from the top bits down and the edge id (when
// rows carry one) lowest, so that comparing keys compares rows and a pass moves 8 bytes a row
// where the columns' widths allow (16 bytes otherwise). Each ordering after the first is derived
// from one made before: by counting passes over its leading column alone when the rows are
// already ordered by the columns after it, or by sorting each run of equal leading values when
// the leading column stays. Single-threaded; used by the compact and the array builds.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/huge_pages.h"
#include "runtime/ltj/compact.h"

namespace mirelo {

// Keys of rows whose columns need more than 64 bits together.
__extension__ typedef unsigned __int128 WideKey;

// Bits of the columns source, label, target and edge id: the bit width of each column's largest
// value (0 when it is always 0, or when the rows carry no edge id).
using ColumnBits = std::array<unsigned, 4>;

// The width of each column's largest value (0 for a column that is always 0); rows of three
// columns leave the edge id's width at 0.
ColumnBits column_bits(std::span<const Quad> quads);
ColumnBits column_bits(std::span<const Triple> triples);

// Where each column (source, label, target, edge id) sits in the keys of one ordering.
struct KeyLayout {
    std::array<unsigned, 4> shift{};
    std::array<unsigned, 4> bits{};
    unsigned lead = 0;  // the ordering's leading column

    static KeyLayout of(const ColumnBits& bits, unsigned ordering) {
        KeyLayout k;
        k.bits = bits;
        const auto& cols = kOrders[ordering];
        k.lead = cols[0];
        k.shift[3] = 0;
        k.shift[cols[2]] = bits[3];
        k.shift[cols[1]] = bits[3] + bits[cols[2]];
        k.shift[cols[0]] = bits[3] + bits[cols[2]] + bits[cols[1]];
        return k;
    }
    unsigned total_bits() const { return bits[0] + bits[1] + bits[2] + bits[3]; }
    // Whether 64-bit keys hold the rows. Below 64 bits every shift stays below the key's width,
    // a column of no bits above the others included.
    bool fits_u64() const { return total_bits() < 64; }
    unsigned lead_shift() const { return shift[lead]; }
    // Whether every column that is not always 0 sits where it sits in `other`: a key then reads
    // the same in both layouts.
    bool places_like(const KeyLayout& other) const {
        for (unsigned c = 0; c < 4; ++c)
            if (bits[c] != 0 && shift[c] != other.shift[c])
                return false;
        return true;
    }

    template <class Key>
    Key pack(uint32_t s, uint32_t l, uint32_t t, uint32_t e) const {
        return Key{s} << shift[0] | Key{l} << shift[1] | Key{t} << shift[2] | Key{e};
    }
    template <class Key>
    Key pack(const Quad& q) const {
        return pack<Key>(q[0], q[1], q[2], q[3]);
    }
    // requires: c < 4
    template <class Key>
    uint32_t get(Key k, unsigned c) const {
        const uint32_t mask = bits[c] >= 32 ? ~uint32_t{0} : (uint32_t{1} << bits[c]) - 1;
        return static_cast<uint32_t>(k >> shift[c]) & mask;
    }
    // The row in (source, label, target, edge id) layout.
    template <class Key>
    Quad unpack(Key k) const {
        return {get(k, 0), get(k, 1), get(k, 2), get(k, 3)};
    }
    // A key of layout `from` in this layout.
    template <class Key>
    Key relayout(const KeyLayout& from, Key k) const {
        return pack<Key>(from.unpack(k));
    }
};

// Room for n keys, left unwritten.
template <class Key>
struct KeyBuffer {
    std::unique_ptr<Key[]> keys;

    explicit KeyBuffer(size_t n) : keys(new Key[n]) {
        advise_huge_pages(keys.get(), n * sizeof(Key));
    }
    Key* get() const { return keys.get(); }
};

namespace orderings_detail {

// Digits of at most this many bits: the counts of a pass fit the first-level cache, and its
// writes go to few enough places at once.
inline constexpr unsigned kMaxDigitBits = 11;
// Shorter lists are sorted by comparison.
inline constexpr size_t kCountingFrom = 4096;
// Runs up to this long are sorted by insertion.
inline constexpr size_t kInsertionUpTo = 24;

template <class Key>
void sort_keys(Key* first, Key* last) {
    if (last - first <= static_cast<std::ptrdiff_t>(kInsertionUpTo)) {
        for (Key* i = first + (first != last); i < last; ++i) {
            const Key k = *i;
            Key* j = i;
            for (; j > first && k < j[-1]; --j)
                *j = j[-1];
            *j = k;
        }
        return;
    }
    std::sort(first, last);
}

}  // namespace orderings_detail

// Counting passes over the leading column of `to`, stable: the rows come out ordered by that
// column, rows with equal values in the order they came. The first pass reads row i as
// key_of(i) (a key of `to`); the passes alternate between a and b. Returns the buffer holding
// the result. Short lists are instead sorted whole, which gives the same order when the rows
// came ordered by the columns after the leading one (the only way callers use it).
// requires: a and b each hold n keys and differ from whatever key_of reads, unless key_of's
// source is no longer needed after the first pass (then it may be b)
template <class Key, class KeyOf>
Key* sort_by_lead(size_t n, KeyOf key_of, const KeyLayout& to, Key* a, Key* b) {
    using namespace orderings_detail;
    const unsigned bits = to.bits[to.lead];
    const unsigned shift = to.lead_shift();
    if (n < kCountingFrom || bits == 0) {
        for (size_t i = 0; i < n; ++i)
            a[i] = key_of(i);
        if (bits > 0)
            std::stable_sort(a, a + n,
                             [shift](Key x, Key y) { return (x >> shift) < (y >> shift); });
        return a;
    }
    const unsigned passes = (bits + kMaxDigitBits - 1) / kMaxDigitBits;
    const unsigned digit = (bits + passes - 1) / passes;
    const size_t buckets = size_t{1} << digit;
    const Key mask = static_cast<Key>(buckets - 1);
    // All the passes' counts in one read of the rows.
    std::vector<size_t> counts(passes * buckets);
    for (size_t i = 0; i < n; ++i) {
        const Key k = key_of(i) >> shift;
        for (unsigned p = 0; p < passes; ++p)
            ++counts[p * buckets + static_cast<size_t>((k >> (p * digit)) & mask)];
    }
    // A pass whose digit is the same in every row would leave the order as it is.
    std::vector<unsigned> needed;
    for (unsigned p = 0; p < passes; ++p) {
        size_t* c = counts.data() + p * buckets;
        if (std::find(c, c + buckets, n) == c + buckets)
            needed.push_back(p);
        size_t sum = 0;
        for (size_t d = 0; d < buckets; ++d)
            sum += std::exchange(c[d], sum);
    }
    if (needed.empty()) {
        for (size_t i = 0; i < n; ++i)
            a[i] = key_of(i);
        return a;
    }
    Key* to_buf = a;
    Key* from_buf = b;
    for (size_t k = 0; k < needed.size(); ++k) {
        const unsigned p = needed[k];
        size_t* c = counts.data() + p * buckets;
        const unsigned at = shift + p * digit;
        if (k == 0) {
            for (size_t i = 0; i < n; ++i) {
                const Key key = key_of(i);
                to_buf[c[static_cast<size_t>((key >> at) & mask)]++] = key;
            }
        } else {
            for (size_t i = 0; i < n; ++i) {
                const Key key = from_buf[i];
                to_buf[c[static_cast<size_t>((key >> at) & mask)]++] = key;
            }
        }
        std::swap(to_buf, from_buf);
    }
    return from_buf;
}

// Rewrites the keys of layout `from` into layout `to` and sorts each run of rows with equal
// leading values, in place. When the keys come sorted over the whole key and the two layouts
// place every column that is not always 0 alike (a single label moved), the keys stay as they
// are, already in order. requires: both layouts lead with the same column at the same shift
// (they differ only in the order of the columns after it)
template <class Key>
void sort_runs(Key* keys, size_t n, const KeyLayout& from, const KeyLayout& to, bool sorted_whole) {
    const bool same = to.places_like(from);
    if (same && sorted_whole)
        return;
    const unsigned shift = to.lead_shift();
    for (size_t i = 0; i < n;) {
        const Key lead = keys[i] >> shift;
        size_t j = i;
        for (; j < n && (keys[j] >> shift) == lead; ++j) {
            if (!same)
                keys[j] = to.relayout(from, keys[j]);
        }
        orderings_detail::sort_keys(keys + i, keys + j);
        i = j;
    }
}

// The rows, given as key_of(i) in layout `to`, sorted over the whole key into a or b (whichever
// is returned). requires: as sort_by_lead
template <class Key, class KeyOf>
Key* sort_whole(size_t n, KeyOf key_of, const KeyLayout& to, Key* a, Key* b) {
    Key* sorted = sort_by_lead(n, key_of, to, a, b);
    sort_runs(sorted, n, to, to, false);
    return sorted;
}

// A buffer of sorted keys and one of room beside it.
template <class Key>
struct SortedKeys {
    KeyBuffer<Key> sorted;
    KeyBuffer<Key> other;
};

// The quads as keys of `layout`, sorted over the whole key. The list is freed once it is packed,
// before the second buffer is taken: fresh memory costs more than the extra pass, and the second
// buffer may take the pages the list gave back.
template <class Key>
SortedKeys<Key> sort_quad_keys(std::vector<Quad> quads, const KeyLayout& layout) {
    const size_t n = quads.size();
    KeyBuffer<Key> packed(n);
    for (size_t i = 0; i < n; ++i)
        packed.get()[i] = layout.pack<Key>(quads[i]);
    quads = std::vector<Quad>();  // `{}` would keep the capacity
    KeyBuffer<Key> room(n);
    const Key* in = packed.get();
    if (sort_whole(
            n, [in](size_t i) { return in[i]; }, layout, room.get(), packed.get()) == room.get())
        return {std::move(room), std::move(packed)};
    return {std::move(packed), std::move(room)};
}

// Calls emit(o, keys, layout) for every ordering o, with the n rows sorted in that ordering's
// order as keys of `layout`. The rows come in `first` as keys of layouts[0], sorted; `other`
// holds n keys of room. Both buffers are overwritten. A third buffer is taken only when a label
// sort needs more than one pass (over 2^11 labels).
template <class Key, class Emit>
void each_ordering_of_keys(size_t n, const std::array<KeyLayout, 6>& layouts, Key* first,
                           Key* other, Emit&& emit) {
    std::unique_ptr<KeyBuffer<Key>> third;
    // A label sort must keep its source for the next ordering.
    auto label_room = [&]() -> Key* {
        if (n < orderings_detail::kCountingFrom ||
            layouts[2].bits[1] <= orderings_detail::kMaxDigitBits)
            return nullptr;
        if (!third)
            third = std::make_unique<KeyBuffer<Key>>(n);
        return third->get();
    };
    const KeyLayout& l0 = layouts[0];
    emit(0u, static_cast<const Key*>(first), l0);
    // (label, source, target): the rows by source, target are in order 0 within each label. Where
    // the keys read alike (a single label), order 0 is order 3 already; so for order 2 below.
    if (layouts[3].places_like(l0)) {
        emit(3u, static_cast<const Key*>(first), layouts[3]);
    } else {
        Key* room = label_room();
        const Key* by3 = sort_by_lead(
            n, [&](size_t i) { return layouts[3].relayout(l0, first[i]); }, layouts[3], other,
            room != nullptr ? room : first);
        emit(3u, by3, layouts[3]);
    }
    // (source, target, label): each source's run sorted again.
    sort_runs(first, n, l0, layouts[1], true);
    emit(1u, static_cast<const Key*>(first), layouts[1]);
    // (target, source, label): order 1 by target.
    Key* by4 = sort_by_lead(
        n, [&](size_t i) { return layouts[4].relayout(layouts[1], first[i]); }, layouts[4], other,
        first);
    emit(4u, static_cast<const Key*>(by4), layouts[4]);
    // (label, target, source): order 4 by label.
    if (layouts[2].places_like(layouts[4])) {
        emit(2u, static_cast<const Key*>(by4), layouts[2]);
    } else {
        Key* spare = by4 == first ? other : first;
        Key* room = label_room();
        const Key* by2 = sort_by_lead(
            n, [&](size_t i) { return layouts[2].relayout(layouts[4], by4[i]); }, layouts[2], spare,
            room != nullptr ? room : by4);
        emit(2u, by2, layouts[2]);
    }
    // (target, label, source): each target's run of order 4 sorted again.
    sort_runs(by4, n, layouts[4], layouts[5], true);
    emit(5u, static_cast<const Key*>(by4), layouts[5]);
}

// The quads in every ordering's order, each list permuted into its ordering's column order with
// the edge id last (the array form); equal quads stay. Consumes the list.
std::array<std::vector<Quad>, 6> sorted_quad_lists(std::vector<Quad> quads);

}  // namespace mirelo
