#include "runtime/ltj/compact.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "runtime/ltj/orderings.h"

namespace mirelo {

namespace {

constexpr uint64_t kSampleEvery = 512;
// The derived, finer select samples: dense zeros (a trie's small sibling groups) put 512 zeros
// over hundreds of words, which select0 would otherwise walk.
constexpr uint64_t kFineSampleEvery = 32;
constexpr uint64_t kBlockBits = 4096;

uint64_t word_count(uint64_t bits) {
    return (bits + 63) / 64;
}

// Values written one after another from a starting bit into zeroed words; each word is or-ed
// in, so writers whose ranges share a word at their ends may run side by side.
class PackedWriter {
  public:
    PackedWriter(uint64_t* words, uint64_t first_bit, unsigned width)
        : words_(words),
          w_(first_bit / 64),
          off_(static_cast<unsigned>(first_bit % 64)),
          width_(width) {}

    void put(uint32_t v) {
        acc_ |= uint64_t{v} << off_;
        off_ += width_;
        if (off_ >= 64) {
            words_[w_++] |= acc_;
            off_ -= 64;
            acc_ = off_ == 0 ? 0 : uint64_t{v} >> (width_ - off_);
        }
    }
    void finish() {
        if (off_ > 0)
            words_[w_] |= acc_;
    }

  private:
    uint64_t* words_;
    uint64_t w_;
    unsigned off_;
    unsigned width_;
    uint64_t acc_ = 0;
};

// The trie of n keys sorted ascending (duplicates allowed), of a layout whose columns in
// ordering o's order are the trie's levels and which holds no edge id; `width` bits hold the
// largest value. Two reads of the keys: one counts the values of each level, the other writes
// the three levels side by side, each from where its level starts, and clears the zero of every
// group start as it meets it. A level takes a value where the key changes in its column or one
// above it, which one xor of neighbouring keys tells for all three.
template <class Key>
CompactTrie build_trie(const Key* keys, size_t n, const KeyLayout& layout, unsigned o,
                       unsigned width) {
    const auto& cols = kOrders[o];
    const unsigned above1 = layout.shift[cols[0]];
    const unsigned above2 = layout.shift[cols[1]];
    uint64_t counts[3] = {0, 0, 0};
    if (n > 0) {
        counts[0] = counts[1] = counts[2] = 1;
        for (size_t i = 1; i < n; ++i) {
            const Key x = keys[i] ^ keys[i - 1];
            counts[0] += (x >> above1) != 0;
            counts[1] += (x >> above2) != 0;
            counts[2] += x != 0;
        }
    }
    const uint64_t level0 = counts[0];
    const uint64_t leaf_base = counts[0] + counts[1];
    const uint64_t len = leaf_base + counts[2];
    const uint64_t bit_len = len + 1;
    if (bit_len > kMaxBitVectorBits)
        throw InternalFault(fmt::format("a bit vector of {} bits passes the compact form's {} bits",
                                        bit_len, kMaxBitVectorBits));
    CompactTrie trie;
    trie.leaf_base = leaf_base;
    BitVector& bv = trie.bits;
    bv.bit_len = bit_len;
    // The root's group start, one per level-0 value and one per level-1 value, and the end.
    bv.zero_count = n == 0 ? 1 : leaf_base + 2;
    bv.words.assign(word_count(bit_len), ~uint64_t{0});
    bv.select_samples.assign((bv.zero_count + kSampleEvery - 1) / kSampleEvery, 0);
    // Zero number `rank` (counted from 0 in position order) is at p. Plain pointers and the
    // columns' shifts and masks in locals: stores through the words could otherwise alias them,
    // and the loop would load them again for every row.
    uint64_t* const zeros = bv.words.data();
    uint32_t* const samples = bv.select_samples.data();
    auto zero = [zeros, samples](uint64_t p, uint64_t rank) {
        zeros[p / 64] &= ~(uint64_t{1} << (p % 64));
        if (rank % kSampleEvery == 0)
            samples[rank / kSampleEvery] = static_cast<uint32_t>(p);
    };
    zero(0, 0);
    PackedSeq& seq = trie.seq;
    seq.width = width;
    seq.len = len;
    reserve_huge(seq.words, word_count(len * width));
    seq.words.assign(word_count(len * width), 0);
    if (n > 0) {
        unsigned shifts[3];
        uint32_t masks[3];
        for (unsigned c = 0; c < 3; ++c) {
            const unsigned b = layout.bits[cols[c]];
            shifts[c] = layout.shift[cols[c]];
            masks[c] = b >= 32 ? ~uint32_t{0} : (uint32_t{1} << b) - 1;
        }
        const unsigned s0 = shifts[0], s1 = shifts[1], s2 = shifts[2];
        const uint32_t m0 = masks[0], m1 = masks[1], m2 = masks[2];
        // The level-0 tables index_level0 would find in the bits, taken as the levels are written.
        trie.level1_start.resize(level0 + 1);
        trie.level2_start.resize(level0 + 1);
        uint32_t* const level1_start = trie.level1_start.data();
        uint32_t* const level2_start = trie.level2_start.data();
        const uint32_t top = static_cast<uint32_t>(keys[n - 1] >> s0) & m0;
        if (CompactTrie::level0_bitmap_pays(top, level0))
            trie.level0_bits.assign(top / 64 + 1, 0);
        uint64_t* const level0_bits = trie.level0_bits.empty() ? nullptr : trie.level0_bits.data();
        PackedWriter w0(seq.words.data(), 0, width);
        PackedWriter w1(seq.words.data(), level0 * width, width);
        PackedWriter w2(seq.words.data(), leaf_base * width, width);
        // Values so far per level; the group of level-0 value k starts at level0 + (level-1
        // values before it) and is zero number 1 + k, the group of level-1 value k at leaf_base +
        // (level-2 values before it) and is zero number 1 + level0 + k.
        uint64_t p0 = 0, p1 = 0, p2 = 0;
        // Levels 0 and 1 first, then level 2 alone: one loop with all three writers keeps more
        // state than the registers hold, and level 2 takes a value at nearly every row.
        for (size_t i = 0; i < n; ++i) {
            const Key k = keys[i];
            const Key x = i == 0 ? ~Key{0} : k ^ keys[i - 1];
            if ((x >> above2) != 0) {
                if ((x >> above1) != 0) {
                    const uint32_t v = static_cast<uint32_t>(k >> s0) & m0;
                    w0.put(v);
                    zero(level0 + p1, 1 + p0);
                    level1_start[p0] = static_cast<uint32_t>(level0 + p1);
                    level2_start[p0] = static_cast<uint32_t>(leaf_base + p2);
                    if (level0_bits)
                        level0_bits[v / 64] |= uint64_t{1} << (v % 64);
                    ++p0;
                }
                w1.put(static_cast<uint32_t>(k >> s1) & m1);
                zero(leaf_base + p2, 1 + level0 + p1);
                ++p1;
            }
            p2 += x != 0;
        }
        w0.finish();
        w1.finish();
        for (size_t i = 0; i < n; ++i) {
            const Key k = keys[i];
            if (i == 0 || k != keys[i - 1])
                w2.put(static_cast<uint32_t>(k >> s2) & m2);
        }
        w2.finish();
        zero(len, leaf_base + 1);
        level1_start[level0] = static_cast<uint32_t>(leaf_base);
        level2_start[level0] = static_cast<uint32_t>(len);
        trie.rank_level0_bits();
    }
    bv.succ0 = build_succ0_table(bv.words, bit_len);
    return trie;
}

// The bits of the largest value among the rows' columns, at least 1.
unsigned value_width(const ColumnBits& bits) {
    return std::max({1u, bits[0], bits[1], bits[2]});
}

// The zeros of a bit vector in ascending order from a position, by scanning its words: for
// passes that visit every group boundary, where select0 and next_zero would each start over.
// requires: the bits past the length are ones (built vectors, and those from_parts accepts)
class ZeroScan {
  public:
    ZeroScan(const BitVector& bv, uint64_t from)
        : words_(bv.words.data()), count_(bv.words.size()), bit_len_(bv.bit_len), w_(from / 64) {
        zeros_ = w_ < count_ ? ~words_[w_] & (~uint64_t{0} << (from % 64)) : 0;
    }
    // The next zero, or the bit length once none is left.
    uint64_t next() {
        while (zeros_ == 0) {
            if (w_ + 1 >= count_) {
                w_ = count_;
                return bit_len_;
            }
            zeros_ = ~words_[++w_];
        }
        const uint64_t p = w_ * 64 + static_cast<uint64_t>(std::countr_zero(zeros_));
        zeros_ &= zeros_ - 1;
        return p;
    }

  private:
    const uint64_t* words_;
    uint64_t count_;
    uint64_t bit_len_;
    uint64_t w_;      // the word being scanned
    uint64_t zeros_;  // its zeros not yet passed, as ones
};

// Position of set bit number j (from 0) of each byte value, at [byte | j << 8].
constexpr std::array<uint8_t, 256 * 8> kSelectInByte = [] {
    std::array<uint8_t, 256 * 8> t{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned i = 0, j = 0; i < 8; ++i)
            if ((b >> i) & 1)
                t[b | (j++ << 8)] = static_cast<uint8_t>(i);
    return t;
}();

// The position of set bit number r (from 0) of x, without a loop over its bits: the byte that
// holds it from the running byte counts, then a table. requires: r < popcount64(x)
uint64_t select_in_word(uint64_t x, uint64_t r) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    uint64_t c = x - ((x >> 1) & 0x5555555555555555ULL);
    c = (c & 0x3333333333333333ULL) + ((c >> 2) & 0x3333333333333333ULL);
    c = (c + (c >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    const uint64_t below = c * kOnes;  // byte i: the set bits in bytes 0 .. i
    // The high bit of byte i is set where r is at least the count through byte i.
    const uint64_t passed = ((r * kOnes | kHighs) - below) & kHighs;
    const uint64_t place = (((passed >> 7) * kOnes) >> 56) * 8;
    const uint64_t rank = r - (((below << 8) >> place) & 0xFF);
    return place + kSelectInByte[((x >> place) & 0xFF) | rank << 8];
}

// The select samples of a bit vector (one per `every` zeros), counted from its words.
std::vector<uint32_t> sample_zeros(std::span<const uint64_t> words, uint64_t bit_len,
                                   uint64_t every) {
    std::vector<uint32_t> samples;
    uint64_t seen = 0;
    for (uint64_t w = 0; w < words.size(); ++w) {
        uint64_t inv = ~words[w];
        if (w + 1 == words.size() && bit_len % 64 != 0)
            inv &= (uint64_t{1} << (bit_len % 64)) - 1;
        const uint64_t n = popcount64(inv);
        // The next sample is zero number `samples.size() * every`; it lies in this word when the
        // word's zeros reach it.
        while (samples.size() * every < seen + n)
            samples.push_back(
                static_cast<uint32_t>(w * 64 + select_in_word(inv, samples.size() * every - seen)));
        seen += n;
    }
    return samples;
}

}  // namespace

namespace {

template <class Key>
void sort_quads_with(std::span<Quad> quads, const KeyLayout& layout) {
    const size_t n = quads.size();
    KeyBuffer<Key> a(n), b(n);
    const Key* sorted = sort_whole(
        n, [&](size_t i) { return layout.pack<Key>(quads[i]); }, layout, a.get(), b.get());
    for (size_t i = 0; i < n; ++i)
        quads[i] = layout.unpack(sorted[i]);
}

template <class Key>
void each_ordering_with(std::vector<Quad> sorted_quads, const ColumnBits& bits,
                        const std::function<void(unsigned, std::span<const Quad>)>& emit) {
    const size_t n = sorted_quads.size();
    std::array<KeyLayout, 6> layouts;
    for (unsigned o = 0; o < 6; ++o)
        layouts[o] = KeyLayout::of(bits, o);
    KeyBuffer<Key> a(n), b(n);
    for (size_t i = 0; i < n; ++i)
        a.get()[i] = layouts[0].pack<Key>(sorted_quads[i]);
    each_ordering_of_keys<Key>(n, layouts, a.get(), b.get(),
                               [&](unsigned o, const Key* keys, const KeyLayout& layout) {
                                   for (size_t i = 0; i < n; ++i)
                                       sorted_quads[i] = layout.unpack(keys[i]);
                                   emit(o, std::span<const Quad>(sorted_quads));
                               });
}

}  // namespace

void sort_quads(std::span<Quad> quads) {
    const KeyLayout layout = KeyLayout::of(column_bits(quads), 0);
    if (layout.fits_u64())
        sort_quads_with<uint64_t>(quads, layout);
    else
        sort_quads_with<WideKey>(quads, layout);
}

void for_each_ordering(std::vector<Quad> sorted_quads,
                       const std::function<void(unsigned, std::span<const Quad>)>& emit) {
    const ColumnBits bits = column_bits(sorted_quads);
    if (KeyLayout::of(bits, 0).fits_u64())
        each_ordering_with<uint64_t>(std::move(sorted_quads), bits, emit);
    else
        each_ordering_with<WideKey>(std::move(sorted_quads), bits, emit);
}

bool compact_form_fits(uint64_t quad_count) {
    return quad_count <= (kMaxBitVectorBits - 1) / 3;
}

// ---- succ0 tables and the bit vector ----

Succ0Tables build_succ0_table(std::span<const uint64_t> words, uint64_t bit_len) {
    const auto started = std::chrono::steady_clock::now();
    const uint64_t n = words.size();
    Succ0Tables t;
    t.distance.assign(std::max<uint64_t>(n, 1), 0);
    t.block.assign(std::max<uint64_t>(1, (n + 63) / 64), bit_len);
    uint64_t z = bit_len;
    for (uint64_t f = n; f-- > 1;) {
        if (const uint64_t inv = ~words[f]; inv != 0)
            z = f * 64 + static_cast<uint64_t>(std::countr_zero(inv));
        t.distance[f - 1] = static_cast<uint16_t>(std::min<uint64_t>(z - (64 * f - 1), kBlockBits));
        if (f % 64 == 0)
            t.block[f / 64 - 1] = z;
    }
    t.fine_select = sample_zeros(words, bit_len, kFineSampleEvery);
    const auto spent = std::chrono::steady_clock::now() - started;
    succ0_build_nanos.fetch_add(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()),
        std::memory_order_relaxed);
    return t;
}

BitVector BitVector::build(uint64_t bit_len, std::span<const uint64_t> zero_positions) {
    if (bit_len > kMaxBitVectorBits)
        throw InternalFault(fmt::format("a bit vector of {} bits passes the compact form's {} bits",
                                        bit_len, kMaxBitVectorBits));
    BitVector bv;
    bv.bit_len = bit_len;
    bv.words.assign(word_count(bit_len), ~uint64_t{0});
    bv.select_samples.reserve((zero_positions.size() + kSampleEvery - 1) / kSampleEvery);
    uint64_t previous = 0;
    for (size_t i = 0; i < zero_positions.size(); ++i) {
        const uint64_t p = zero_positions[i];
        if (p >= bit_len || (i > 0 && p <= previous))
            throw InternalFault("bit vector zeros are not ascending inside the vector");
        bv.words[p / 64] &= ~(uint64_t{1} << (p % 64));
        if (i % kSampleEvery == 0)
            bv.select_samples.push_back(static_cast<uint32_t>(p));
        previous = p;
    }
    bv.zero_count = zero_positions.size();
    bv.succ0 = build_succ0_table(bv.words, bit_len);
    return bv;
}

uint64_t BitVector::select0(uint64_t k) const {
    if (k == 0 || k > zero_count)
        throw InternalFault(
            fmt::format("select0 of zero {} in a bit vector of {} zeros", k, zero_count));
    const uint64_t s = succ0.fine_select[(k - 1) / kFineSampleEvery];
    uint64_t r = (k - 1) % kFineSampleEvery;
    if (r == 0)
        return s;
    uint64_t w = (s + 1) / 64;
    if (w >= words.size())
        throw InternalFault("select0 ran past the bit vector");
    uint64_t inv = ~words[w] & (~uint64_t{0} << ((s + 1) % 64));
    for (uint64_t c; (c = popcount64(inv)) < r;) {
        r -= c;
        if (++w >= words.size())
            throw InternalFault("select0 ran past the bit vector");
        inv = ~words[w];
        if (inv == 0) {
            // Zeros between two samples can lie far apart (the few groups of a trie's first
            // level): jump over the run of ones instead of walking its words.
            const uint64_t next = next_zero(w * 64);
            if (next >= bit_len)
                throw InternalFault("select0 ran past the bit vector");
            w = next / 64;
            inv = ~words[w];
        }
    }
    for (; r > 1; --r)
        inv &= inv - 1;
    return w * 64 + static_cast<uint64_t>(std::countr_zero(inv));
}

uint64_t BitVector::next_zero(uint64_t p) const {
    if (p >= bit_len)
        return bit_len;
    const uint64_t w = p / 64;
    if (const uint64_t inv = ~words[w] & (~uint64_t{0} << (p % 64)); inv != 0)
        return std::min(w * 64 + static_cast<uint64_t>(std::countr_zero(inv)), bit_len);
    if (w + 1 == words.size())
        return bit_len;
    if (const uint16_t d = succ0.distance[w]; d < kBlockBits)
        return w * 64 + 63 + d;
    return std::min(succ0.block[p / kBlockBits], bit_len);
}

// ---- packed sequences ----

PackedSeq PackedSeq::build(std::span<const uint32_t> values) {
    PackedSeq ps;
    uint32_t top = 0;
    for (uint32_t v : values)
        top |= v;
    ps.width = std::max(1u, static_cast<unsigned>(std::bit_width(top)));
    ps.len = values.size();
    ps.words.assign(word_count(ps.len * ps.width), 0);
    PackedWriter w(ps.words.data(), 0, ps.width);
    for (uint32_t v : values)
        w.put(v);
    w.finish();
    return ps;
}

uint32_t PackedSeq::get(uint64_t i) const {
    if (i >= len)
        throw InternalFault(fmt::format("packed sequence index {} of {}", i, len));
    return get_unchecked(i);
}

void PackedSeq::decode(uint64_t first, uint64_t n, uint32_t* out) const {
    if (first > len || n > len - first)
        throw InternalFault(fmt::format("packed sequence decode of {}..+{} of {}", first, n, len));
    // Locals, as `out` could alias the fields for all the compiler knows.
    const unsigned width = this->width;
    const uint64_t* words = this->words.data();
    const uint64_t mask = ~uint64_t{0} >> (64 - width);
    uint64_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // A value starts in some byte and ends at most 7 + 32 bits later, so one unaligned load of
        // the 8 bytes from there holds it: no branch on where words end. Values whose 8 bytes
        // would pass the last word take the loop below.
        const uint64_t bytes = this->words.size() * 8;
        if (bytes >= 8) {
            const uint64_t last = ((bytes - 7) * 8 - 1) / width;  // the last whose 8 bytes fit
            const uint64_t fast = last >= first ? std::min(n, last - first + 1) : 0;
            const auto* base = reinterpret_cast<const unsigned char*>(words);
            uint64_t bit = first * width;
            for (; i < fast; ++i, bit += width) {
                uint64_t x;
                std::memcpy(&x, base + bit / 8, 8);
                out[i] = static_cast<uint32_t>((x >> (bit % 8)) & mask);
            }
        }
    }
    // A running word and offset instead of a multiply per value; the word after is read only
    // when a value crosses into it.
    uint64_t w = (first + i) * width / 64;
    unsigned off = static_cast<unsigned>((first + i) * width % 64);
    for (; i < n; ++i) {
        uint64_t x = words[w] >> off;
        if (off + width > 64)
            x |= words[w + 1] << (64 - off);
        out[i] = static_cast<uint32_t>(x & mask);
        off += width;
        if (off >= 64) {
            off -= 64;
            ++w;
        }
    }
}

std::optional<std::pair<uint64_t, uint32_t>> PackedSeq::seek(uint32_t v, uint64_t lo,
                                                             uint64_t hi) const {
    if (lo > hi || hi >= len)
        throw InternalFault(fmt::format("packed sequence search over {}..{} of {}", lo, hi, len));
    const uint32_t top = get_unchecked(hi);
    if (top < v)
        return std::nullopt;
    const uint32_t bottom = get_unchecked(lo);
    if (bottom >= v)
        return std::pair{lo, bottom};
    const uint64_t b = interpolation_search([this](uint64_t i) { return get_unchecked(i); }, v, lo,
                                            hi, bottom, top);
    return std::pair{b, get_unchecked(b)};
}

// ---- tries ----

namespace {

template <class Key>
CompactTrie trie_of_triples(std::span<const Triple> triples, const ColumnBits& bits) {
    const KeyLayout layout = KeyLayout::of(bits, 0);
    std::vector<Key> keys(triples.size());
    for (size_t i = 0; i < triples.size(); ++i)
        keys[i] = layout.pack<Key>(triples[i][0], triples[i][1], triples[i][2], 0);
    return build_trie(keys.data(), keys.size(), layout, 0, value_width(bits));
}

}  // namespace

CompactTrie CompactTrie::build(std::span<const Triple> triples) {
    const ColumnBits bits = column_bits(triples);
    if (KeyLayout::of(bits, 0).fits_u64())
        return trie_of_triples<uint64_t>(triples, bits);
    return trie_of_triples<WideKey>(triples, bits);
}

void CompactTrie::index_level0() {
    level1_start.clear();
    level2_start.clear();
    if (empty())
        return;
    const auto started = std::chrono::steady_clock::now();
    // Zero k + 2 starts the children of position k; the last level-0 value's children end where
    // level 2 starts, whose first group is the one after them.
    const uint64_t level0 = bits.select0(2);
    // The largest value, not the last: a trie from outside is not known to ascend yet.
    uint32_t values[1024];
    uint32_t top = 0;
    for (uint64_t p = 0; p < level0; p += std::size(values)) {
        const uint64_t n = std::min<uint64_t>(std::size(values), level0 - p);
        seq.decode(p, n, values);
        for (uint64_t k = 0; k < n; ++k)
            top = std::max(top, values[k]);
    }
    level0_bits.clear();
    if (level0_bitmap_pays(top, level0)) {
        level0_bits.assign(top / 64 + 1, 0);
        for (uint64_t p = 0; p < level0; p += std::size(values)) {
            const uint64_t n = std::min<uint64_t>(std::size(values), level0 - p);
            seq.decode(p, n, values);
            for (uint64_t k = 0; k < n; ++k)
                level0_bits[values[k] / 64] |= uint64_t{1} << (values[k] % 64);
        }
    }
    rank_level0_bits();
    level1_start.resize(level0 + 1);
    level2_start.resize(level0 + 1);
    // Level 1 lies from zero 2 up to zero level0 + 2, where level 2 starts, and each of its
    // positions has one group in level 2, in order. So one pass over level 1, taking the next
    // level-2 group start at every position, finds at each zero (a level-0 value's first child)
    // where that value's children and grandchildren start; a slot is written at every position
    // and kept once a zero moves on to the next. Zeros 2 .. level0 + 1 lie before `level2`, so
    // the slot never passes level0.
    const uint64_t level2 = bits.select0(level0 + 2);
    ZeroScan grandchildren(bits, level2);
    uint64_t slot = 0;
    for_each_bit(bits, level0, level2 + 1, [&](uint64_t q, uint64_t starts) {
        level1_start[slot] = static_cast<uint32_t>(q);
        level2_start[slot] = static_cast<uint32_t>(grandchildren.next());
        slot += starts;
    });
    const auto spent = std::chrono::steady_clock::now() - started;
    succ0_build_nanos.fetch_add(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()),
        std::memory_order_relaxed);
}

void CompactTrie::rank_level0_bits() {
    level0_rank.clear();
    if (level0_bits.empty())
        return;
    level0_rank.resize(level0_bits.size() + 1);
    uint32_t below = 0;
    for (size_t w = 0; w < level0_bits.size(); ++w) {
        level0_rank[w] = below;
        below += static_cast<uint32_t>(popcount64(level0_bits[w]));
    }
    level0_rank.back() = below;
}

std::optional<std::pair<uint64_t, uint32_t>> CompactTrie::seek_level0(uint32_t v) const {
    const uint64_t level0 = level0_len();
    if (level0_bits.empty())
        return seq.seek(v, 0, level0 - 1);
    const uint64_t w = v / 64;
    if (w >= level0_bits.size())
        return std::nullopt;
    const uint64_t word = level0_bits[w];
    if (const uint64_t above = word & (~uint64_t{0} << (v % 64)); above != 0) {
        const unsigned bit = static_cast<unsigned>(std::countr_zero(above));
        const uint64_t below = word & ((uint64_t{1} << bit) - 1);
        return std::pair{level0_rank[w] + popcount64(below), static_cast<uint32_t>(w * 64 + bit)};
    }
    // The first value past this word is the one at the position of the count below the next.
    const uint64_t p = level0_rank[w + 1];
    if (p >= level0)
        return std::nullopt;
    return std::pair{p, seq.get_unchecked(p)};
}

Result<CompactTrie, std::string> CompactTrie::from_parts(std::vector<uint64_t> words,
                                                         uint64_t bit_len,
                                                         std::vector<uint32_t> select_samples,
                                                         uint64_t zero_count, PackedSeq seq,
                                                         uint64_t leaf_base) {
    auto trie = from_parts_unindexed(std::move(words), bit_len, std::move(select_samples),
                                     zero_count, std::move(seq), leaf_base);
    if (trie)
        trie->index_level0();
    return trie;
}

Result<CompactTrie, std::string> CompactTrie::from_parts_unindexed(
    std::vector<uint64_t> words, uint64_t bit_len, std::vector<uint32_t> select_samples,
    uint64_t zero_count, PackedSeq seq, uint64_t leaf_base) {
    if (bit_len == 0 || bit_len > kMaxBitVectorBits)
        return Err{
            fmt::format("bit vector length {} is outside 1..{}", bit_len, kMaxBitVectorBits)};
    if (words.size() != word_count(bit_len))
        return Err{fmt::format("{} bit vector words for {} bits", words.size(), bit_len)};
    if (bit_len % 64 != 0 && (words.back() | ((uint64_t{1} << (bit_len % 64)) - 1)) != ~uint64_t{0})
        return Err{std::string("bit vector padding holds zeros")};
    uint64_t zeros = 0;
    for (uint64_t w : words)
        zeros += popcount64(~w);
    if (zeros != zero_count)
        return Err{fmt::format("zero count {} but the bits hold {} zeros", zero_count, zeros)};
    Succ0Tables succ0 = build_succ0_table(words, bit_len);  // select0 uses it
    // The stored samples are every 16th of the finer ones the tables hold.
    static_assert(kSampleEvery % kFineSampleEvery == 0);
    constexpr uint64_t kStride = kSampleEvery / kFineSampleEvery;
    bool samples_match =
        select_samples.size() == (succ0.fine_select.size() + kStride - 1) / kStride;
    for (size_t i = 0; samples_match && i < select_samples.size(); ++i)
        samples_match = select_samples[i] == succ0.fine_select[i * kStride];
    if (!samples_match)
        return Err{std::string("select samples do not match the bits")};
    if (seq.width < 1 || seq.width > 32)
        return Err{fmt::format("sequence width {} is outside 1..32", seq.width)};
    if (seq.len != bit_len - 1)
        return Err{fmt::format("sequence of {} values for {} bits", seq.len, bit_len)};
    if (seq.words.size() != word_count(seq.len * seq.width))
        return Err{fmt::format("{} sequence words for {} values of {} bits", seq.words.size(),
                               seq.len, seq.width)};

    CompactTrie trie;
    trie.bits.bit_len = bit_len;
    trie.bits.zero_count = zero_count;
    trie.bits.words = std::move(words);
    trie.bits.select_samples = std::move(select_samples);
    trie.seq = std::move(seq);
    trie.leaf_base = leaf_base;
    trie.bits.succ0 = std::move(succ0);
    // Level boundaries: the root's group ends where level 1 starts, the level-0 groups end where
    // level 2 starts, the last group ends at the sequence end; the first zero is at 0.
    const BitVector& bv = trie.bits;
    const uint64_t n = trie.seq.len;
    if (n == 0) {
        if (zero_count != 1 || leaf_base != 0)
            return Err{std::string("an empty trie with more than its root")};
    } else {
        if (leaf_base >= n || zero_count != leaf_base + 2)
            return Err{fmt::format("leaf base {} does not fit {} values and {} zeros", leaf_base, n,
                                   zero_count)};
        if (bv.select0(1) != 0 || bv.select0(zero_count) != n)
            return Err{std::string("bit vector zeros do not span the sequence")};
        const uint64_t level0 = bv.select0(2);
        if (level0 == 0 || level0 > leaf_base || bv.select0(level0 + 2) != leaf_base)
            return Err{std::string("trie levels do not line up")};
        trie.level1_start.resize(level0 + 1);
        trie.level2_start.resize(level0 + 1);
    }
    return trie;
}

// ---- the index ----

namespace {

// The six tries from n distinct triples, sorted as keys of layouts[0], in `first`; `other` holds
// room for n keys. Both are overwritten.
template <class Key>
void build_tries(CompactIndex& ix, Key* first, Key* other, size_t n,
                 const std::array<KeyLayout, 6>& layouts, unsigned width) {
    each_ordering_of_keys<Key>(n, layouts, first, other,
                               [&](unsigned o, const Key* keys, const KeyLayout& layout) {
                                   ix.tries[o] = build_trie(keys, n, layout, o, width);
                               });
}

// The quads sorted as keys of (source, label, target, edge id); the leaves are read from them,
// and the distinct triples, keys of the same layout without the edge id, are then sorted into
// each ordering in turn and built into its trie.
template <class Key>
CompactIndex build_index(std::vector<Quad> quads, const ColumnBits& bits) {
    const size_t n = quads.size();
    CompactIndex ix;
    ix.raw_len = n;
    const KeyLayout by_quad = KeyLayout::of(bits, 0);
    SortedKeys<Key> keys = sort_quad_keys<Key>(std::move(quads), by_quad);
    Key* sorted = keys.sorted.get();

    // Equal triples give the same trie whether repeated or not, so the orderings are made of the
    // distinct ones only; they overwrite the sorted quads from the front.
    const unsigned edge_bits = bits[3];
    size_t distinct = 0;
    for (size_t i = 0; i < n; ++i)
        distinct += i == 0 || (sorted[i] >> edge_bits) != (sorted[i - 1] >> edge_bits);
    reserve_huge(ix.leaf_offsets, distinct + 1);
    reserve_huge(ix.leaf_eids, n);
    size_t triples = 0;
    for (size_t i = 0; i < n; ++i) {
        const Key k = sorted[i];
        const Key t = k >> edge_bits;
        if (triples == 0 || t != sorted[triples - 1]) {
            ix.leaf_offsets.push_back(static_cast<uint32_t>(i));
            sorted[triples++] = t;
        }
        ix.leaf_eids.push_back(by_quad.get(k, 3));
    }
    ix.leaf_offsets.push_back(static_cast<uint32_t>(n));

    ColumnBits triple_bits = bits;
    triple_bits[3] = 0;
    std::array<KeyLayout, 6> layouts;
    for (unsigned o = 0; o < 6; ++o)
        layouts[o] = KeyLayout::of(triple_bits, o);
    if constexpr (!std::is_same_v<Key, uint64_t>) {
        // Triples often fit 64 bits where quads did not (an edge id of 22 bits or more): their
        // six sorts then move half the bytes. The wide buffers go first.
        if (layouts[0].fits_u64()) {
            KeyBuffer<uint64_t> narrow(triples);
            for (size_t i = 0; i < triples; ++i)
                narrow.get()[i] = static_cast<uint64_t>(sorted[i]);
            keys.sorted.keys.reset();
            keys.other.keys.reset();
            KeyBuffer<uint64_t> room(triples);
            build_tries(ix, narrow.get(), room.get(), triples, layouts, value_width(bits));
            return ix;
        }
    }
    build_tries(ix, sorted, keys.other.get(), triples, layouts, value_width(bits));
    return ix;
}

}  // namespace

CompactIndex CompactIndex::build(std::vector<Quad> quads) {
    if (!compact_form_fits(quads.size()))
        throw InternalFault(fmt::format("{} quads do not fit the compact form", quads.size()));
    const ColumnBits bits = column_bits(quads);
    if (KeyLayout::of(bits, 0).fits_u64())
        return build_index<uint64_t>(std::move(quads), bits);
    return build_index<WideKey>(std::move(quads), bits);
}

Result<CompactIndex, std::string> CompactIndex::from_parts(uint64_t raw_len,
                                                           std::vector<uint32_t> leaf_offsets,
                                                           std::vector<uint32_t> leaf_eids,
                                                           std::array<CompactTrie, 6> tries) {
    const uint64_t leaves = tries[0].seq.len - tries[0].leaf_base;
    for (unsigned o = 0; o < 6; ++o) {
        if (tries[o].seq.len - tries[o].leaf_base != leaves)
            return Err{fmt::format("trie {} holds {} triples, trie 0 holds {}", o,
                                   tries[o].seq.len - tries[o].leaf_base, leaves)};
    }
    for (unsigned c = 0; c < 3; ++c) {
        if (tries[2 * c].level0_len() != tries[2 * c + 1].level0_len())
            return Err{
                fmt::format("tries {} and {} disagree on their first level", 2 * c, 2 * c + 1)};
    }
    if (raw_len != leaf_eids.size())
        return Err{fmt::format("raw length {} but {} leaf edge ids", raw_len, leaf_eids.size())};
    if (leaf_offsets.size() != leaves + 1 || leaf_offsets.front() != 0 ||
        leaf_offsets.back() != leaf_eids.size() ||
        !std::is_sorted(leaf_offsets.begin(), leaf_offsets.end()))
        return Err{std::string("leaf offsets do not partition the leaf edge ids")};
    if ((raw_len == 0) != (leaves == 0))
        return Err{std::string("quads without triples")};
    CompactIndex ix;
    ix.raw_len = raw_len;
    ix.leaf_offsets = std::move(leaf_offsets);
    ix.leaf_eids = std::move(leaf_eids);
    ix.tries = std::move(tries);
    return ix;
}

std::span<const uint32_t> CompactIndex::leaf_edge_ids(uint32_t source, uint32_t label,
                                                      uint32_t target) const {
    const CompactTrie& trie = tries[0];
    if (trie.empty())
        return {};
    const uint32_t key[3] = {source, label, target};
    uint64_t start = 0;
    uint64_t p = 0;
    for (unsigned level = 0; level < 3; ++level) {
        const auto found = trie.seq.seek(key[level], start, trie.group_last(start));
        if (!found || found->second != key[level])
            return {};
        p = found->first;
        if (level < 2)
            start = trie.children_start(p);
    }
    const uint64_t j = p - trie.leaf_base;
    return std::span<const uint32_t>(leaf_eids).subspan(leaf_offsets[j],
                                                        leaf_offsets[j + 1] - leaf_offsets[j]);
}

}  // namespace mirelo
