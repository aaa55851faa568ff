// Succinct tries of the triple index: per ordering, the distinct values of the three trie levels
// in one bit-packed sequence and the sibling-group boundaries as zeros of a bit vector with
// sampled select. Built once and never changed; one thread at a time reads, nothing is locked.
// Navigation trusts the structure: tries from outside go through the checked `from_parts`.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace mirelo {

// A quad in the column order of its ordering, the edge id always last.
using Quad = std::array<uint32_t, 4>;
// The first three columns of a quad.
using Triple = std::array<uint32_t, 3>;

// The six orderings by number: the columns (0 source, 1 label, 2 target) in stored order.
inline constexpr std::array<std::array<uint8_t, 3>, 6> kOrders{{
    {0, 1, 2},
    {0, 2, 1},
    {1, 2, 0},
    {1, 0, 2},
    {2, 0, 1},
    {2, 1, 0},
}};

// A (source, label, target, edge) quad with its first three columns put into ordering o's order.
inline Quad permute_quad(const Quad& q, unsigned o) {
    const auto& cols = kOrders[o];
    return {q[cols[0]], q[cols[1]], q[cols[2]], q[3]};
}

// Sorts ascending over all four columns.
void sort_quads(std::span<Quad> quads);
// Calls `emit` with each ordering number and the quads sorted in that ordering's order, still in
// (source, label, target, edge) layout. requires: sorted_quads sorted over all four columns
void for_each_ordering(std::vector<Quad> sorted_quads,
                       const std::function<void(unsigned, std::span<const Quad>)>& emit);

// Nanoseconds spent building the derived tables (succ0, and the tries' level-0 tables where a
// scan of their own derives them) in this process (the open trace reports its growth). The
// sidecar's check walk fills the level-0 tables as it goes, so a load counts only succ0.
inline std::atomic<uint64_t> succ0_build_nanos{0};

// Select samples and zero positions are unsigned 32-bit, so a vector holds at most this many bits.
inline constexpr uint64_t kMaxBitVectorBits = 4294967294;

// Derived tables that make `BitVector::next_zero` constant-time across long runs of ones and
// keep `BitVector::select0`'s walk short; rebuilt from the words, never stored.
struct Succ0Tables {
    // Per word: the first zero after the word minus the word's last bit position, capped at 4096;
    // the last word's entry is 0.
    std::vector<uint16_t> distance;
    // Per 4096-bit block j: the first zero at or after bit 4096 (j + 1), else the bit length.
    std::vector<uint64_t> block;
    // Positions of zero number 0, 32, 64, ...: where select0 starts its walk.
    std::vector<uint32_t> fine_select;
};

// Adds its elapsed time to `succ0_build_nanos`.
Succ0Tables build_succ0_table(std::span<const uint64_t> words, uint64_t bit_len);

// Bit count without the instruction the baseline target lacks: the library call std::popcount
// becomes there costs more than these few inlined operations on the join's hot path.
inline uint64_t popcount64(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return (x * 0x0101010101010101ULL) >> 56;
}

struct BitVector {
    uint64_t bit_len = 0;
    uint64_t zero_count = 0;
    std::vector<uint64_t> words;  // bit i is bit i % 64 of word i / 64; bits past the end are ones
    std::vector<uint32_t> select_samples;  // positions of zero number 0, 512, 1024, ...
    Succ0Tables succ0;

    // requires: bit_len <= kMaxBitVectorBits, positions strictly ascending and below bit_len.
    static BitVector build(uint64_t bit_len, std::span<const uint64_t> zero_positions);
    // The position of the k-th zero. requires: 1 <= k <= zero_count
    uint64_t select0(uint64_t k) const;
    // The first zero at or after p, or the bit length when there is none.
    uint64_t next_zero(uint64_t p) const;
};

// The first index in a .. b whose value is at least v, where value(i) ascends from a to b,
// value(a) = bottom < v <= value(b) = top, and b - a < 2^32. Node ids and label ids are dense, so
// one interpolated probe and a short gallop from it usually bracket the answer in a few reads;
// the gallop doubles its steps, so a skewed range costs at most twice a plain halving search.
template <class Value>
uint64_t interpolation_search(const Value& value, uint32_t v, uint64_t a, uint64_t b,
                              uint32_t bottom, uint32_t top) {
    if (b - a > 16) {
        // Both factors are below 2^32, so the product fits 64 bits.
        const uint64_t g = a + 1 + uint64_t{v - bottom - 1} * (b - a - 1) / (top - bottom);
        if (value(g) >= v) {
            b = g;
            for (uint64_t step = 1; b - a > step; step <<= 1) {
                const uint64_t p = b - step;
                if (value(p) < v) {
                    a = p;
                    break;
                }
                b = p;
            }
        } else {
            a = g;
            for (uint64_t step = 1; b - a > step; step <<= 1) {
                const uint64_t p = a + step;
                if (value(p) >= v) {
                    b = p;
                    break;
                }
                a = p;
            }
        }
    }
    while (b - a > 1) {
        const uint64_t mid = a + (b - a) / 2;
        if (value(mid) < v)
            a = mid;
        else
            b = mid;
    }
    return b;
}

struct PackedSeq {
    uint32_t width = 1;  // bits per value, 1 to 32
    uint64_t len = 0;
    std::vector<uint64_t> words;

    static PackedSeq build(std::span<const uint32_t> values);
    // requires: i < len
    uint32_t get(uint64_t i) const;
    // The first index in lo..hi (inclusive) whose value is >= v, with that value; values in the
    // range ascend. requires: lo <= hi < len
    std::optional<std::pair<uint64_t, uint32_t>> seek(uint32_t v, uint64_t lo, uint64_t hi) const;
    // Values first .. first + n - 1 into out[0 .. n - 1]. requires: first + n <= len
    void decode(uint64_t first, uint64_t n, uint32_t* out) const;
    // Without the bounds check: for loops whose range was checked once.
    uint32_t get_unchecked(uint64_t i) const {
        const uint64_t bit = i * width;
        const uint64_t w = bit >> 6;
        const unsigned off = static_cast<unsigned>(bit & 63);
        uint64_t x = words[w] >> off;
        if (off + width > 64)
            x |= words[w + 1] << (64 - off);
        return static_cast<uint32_t>(x & (~uint64_t{0} >> (64 - width)));
    }
};

// Calls visit(p, starts) for p = a .. b - 1 in order, with starts = 1 where the bit vector holds a
// zero (a sibling group starts) and 0 elsewhere: a word is read per 64 positions, and nothing
// branches on the bits. requires: a <= b <= bv.bit_len
template <class Visit>
void for_each_bit(const BitVector& bv, uint64_t a, uint64_t b, Visit&& visit) {
    for (uint64_t p = a; p < b;) {
        const uint64_t stop = std::min(b, (p / 64 + 1) * 64);
        uint64_t zeros = ~bv.words[p / 64] >> (p % 64);
        for (; p < stop; ++p, zeros >>= 1)
            visit(p, zeros & 1);
    }
}

// One ordering's trie. Node 0 is the root and the value at sequence position p is node p + 1;
// the children of node k are positions select0(k + 1) .. select0(k + 2) - 1, and level 2 starts
// at `leaf_base`. Every node above level 2 has at least one child.
struct CompactTrie {
    BitVector bits;
    PackedSeq seq;
    uint64_t leaf_base = 0;
    // Derived from the bits, never stored: per level-0 value where its children (level 1) and
    // its grandchildren (level 2) start, then the ends after the last value. The join descends
    // from level 0 for nearly every binding; a table read is one memory access where select0
    // reads a sample and walks words. Empty for an empty trie.
    std::vector<uint32_t> level1_start;
    std::vector<uint32_t> level2_start;
    // Derived as well: the level-0 values as a bitmap over 0 .. the largest, with the number of
    // values below each word, so that a level-0 seek reads a few kilobytes instead of searching
    // the sequence. Only while it costs at most 64 bits per value (dense node ids); else empty.
    std::vector<uint64_t> level0_bits;
    std::vector<uint32_t> level0_rank;  // per word, then the total

    // requires: triples sorted ascending (duplicates allowed) and few enough for the bit vector.
    static CompactTrie build(std::span<const Triple> triples);
    // A trie read from outside: every field is checked against the others (word and sample counts,
    // padding bits, zero count, level boundaries), so navigation cannot leave its arrays; the
    // succ0 tables are rebuilt. The error says what does not fit.
    static Result<CompactTrie, std::string> from_parts(std::vector<uint64_t> words,
                                                       uint64_t bit_len,
                                                       std::vector<uint32_t> select_samples,
                                                       uint64_t zero_count, PackedSeq seq,
                                                       uint64_t leaf_base);
    // As from_parts, with the level-0 tables sized but not filled: for a reader that fills them
    // in a pass over every value it makes anyway (the sidecar's check walk), where a second scan
    // of the bits would cost a tenth of the load. Not to be navigated until they are filled.
    static Result<CompactTrie, std::string> from_parts_unindexed(
        std::vector<uint64_t> words, uint64_t bit_len, std::vector<uint32_t> select_samples,
        uint64_t zero_count, PackedSeq seq, uint64_t leaf_base);

    bool empty() const { return seq.len == 0; }
    // The number of level-0 values.
    uint64_t level0_len() const { return empty() ? 0 : level1_start.size() - 1; }
    // The last position of the sibling group that starts at `start`.
    uint64_t group_last(uint64_t start) const { return bits.next_zero(start + 1) - 1; }
    // Where the children of the value at position p start. requires: p < leaf_base
    uint64_t children_start(uint64_t p) const { return bits.select0(p + 2); }
    // The children of the level-0 value at p are positions first .. last of level 1, its
    // grandchildren first .. last of level 2. requires: p < level0_len()
    std::pair<uint64_t, uint64_t> level1_range(uint64_t p) const {
        return {level1_start[p], level1_start[p + 1] - 1};
    }
    uint64_t level2_count(uint64_t p) const { return level2_start[p + 1] - level2_start[p]; }
    // PackedSeq::seek over the whole of level 0. requires: !empty()
    std::optional<std::pair<uint64_t, uint32_t>> seek_level0(uint32_t v) const;

    // Fills the level-0 tables from the bits. requires: the trie is consistent (built, or
    // checked by from_parts)
    void index_level0();
    // Whether the level-0 bitmap is kept for values up to `top`: at most 64 bits per value.
    static bool level0_bitmap_pays(uint32_t top, uint64_t level0) { return top / 64 < level0; }
    // level0_rank from level0_bits (empty with it).
    void rank_level0_bits();
};

// The six tries of a triple index with the edge ids of its distinct (source, label, target)
// triples, which only ordering 0 addresses.
struct CompactIndex {
    uint64_t raw_len = 0;                // quads the index was built from
    std::vector<uint32_t> leaf_offsets;  // per distinct triple, then the length of leaf_eids
    std::vector<uint32_t> leaf_eids;     // grouped by triple in triple order, ascending inside
    std::array<CompactTrie, 6> tries;    // by ordering

    // Quads as (source, label, target, edge id). requires: compact_form_fits(quads.size())
    static CompactIndex build(std::vector<Quad> quads);
    // An index read from outside, its tries already checked one by one: checks that they describe
    // the same triples as far as navigation depends on it (leaf counts, level-0 counts of the two
    // tries of each leading column, the leaf offsets over leaf_eids).
    static Result<CompactIndex, std::string> from_parts(uint64_t raw_len,
                                                        std::vector<uint32_t> leaf_offsets,
                                                        std::vector<uint32_t> leaf_eids,
                                                        std::array<CompactTrie, 6> tries);

    // The edge ids of one triple; empty when it is absent.
    std::span<const uint32_t> leaf_edge_ids(uint32_t source, uint32_t label, uint32_t target) const;
};

// Whether the compact form can hold an index of this many quads whatever their values: a trie's
// sequence has at most three values per quad, and its bit vector one bit more. Beyond it the
// index is built in the array form.
bool compact_form_fits(uint64_t quad_count);

}  // namespace mirelo
