// The compact tries: bit vector select and next-zero, packed sequences and trie navigation
// against naive versions, the worked layout, and the checks on tries read from outside.
#include "runtime/ltj/compact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "runtime/ltj/orderings.h"

namespace mirelo {
namespace {

// Reads through `get` one value at a time, which gives the tests a plain view of the sequence that
// does not depend on `decode` or `seek`.
std::vector<uint32_t> sequence_values(const PackedSeq& s) {
    std::vector<uint32_t> out;
    for (uint64_t i = 0; i < s.len; ++i)
        out.push_back(s.get(i));
    return out;
}

// Reads the raw words, lowest bit first, and not through `select0`. The bound is `bit_len`, so the
// unused bits of the last word are not looked at.
std::vector<uint64_t> zero_positions(const BitVector& bv) {
    std::vector<uint64_t> out;
    for (uint64_t p = 0; p < bv.bit_len; ++p)
        if (!((bv.words[p / 64] >> (p % 64)) & 1))
            out.push_back(p);
    return out;
}

TEST(CompactIndex, WorkedLayoutOfThreeQuads) {
    // The distinct triples are (1, 0, 2) and (1, 0, 3). Level by level the values are 1, then 0,
    // then 2 and 3, and the groups start or end at 0, 1, 2 and 4, which are the zeros of the bits.
    // The leaves begin at position 2. Leaf 0 owns edge ids 10 and 11 and leaf 1 owns 12, so the
    // offsets are 0, 2, 3. The input is unsorted, so the build has to sort the ids too.
    const CompactIndex ix = CompactIndex::build({{1, 0, 3, 12}, {1, 0, 2, 11}, {1, 0, 2, 10}});
    const CompactTrie& t0 = ix.tries[0];
    EXPECT_EQ(sequence_values(t0.seq), (std::vector<uint32_t>{1, 0, 2, 3}));
    EXPECT_EQ(t0.bits.bit_len, 5u);
    EXPECT_EQ(zero_positions(t0.bits), (std::vector<uint64_t>{0, 1, 2, 4}));
    EXPECT_EQ(t0.leaf_base, 2u);
    EXPECT_EQ(ix.leaf_offsets, (std::vector<uint32_t>{0, 2, 3}));
    EXPECT_EQ(ix.leaf_eids, (std::vector<uint32_t>{10, 11, 12}));
    EXPECT_EQ(ix.raw_len, 3u);
    const auto ids = ix.leaf_edge_ids(1, 0, 2);
    EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.end()), (std::vector<uint32_t>{10, 11}));
    // The three misses fail at different levels: an unknown target, an unknown source and an
    // unknown label.
    EXPECT_TRUE(ix.leaf_edge_ids(1, 0, 4).empty());
    EXPECT_TRUE(ix.leaf_edge_ids(0, 0, 2).empty());
    EXPECT_TRUE(ix.leaf_edge_ids(1, 1, 2).empty());
    // Ordering 2 is (label, target, source): [0 | 2, 3 | 1, 1].
    EXPECT_EQ(sequence_values(ix.tries[2].seq), (std::vector<uint32_t>{0, 2, 3, 1, 1}));
}

TEST(CompactIndex, EmptyQuadListGivesOneBitTries) {
    const CompactIndex ix = CompactIndex::build({});
    // The offsets have one entry more than there are leaves, so an empty index still holds the
    // closing 0. In the same way each trie keeps one zero bit, the start of the root's empty
    // group.
    EXPECT_EQ(ix.leaf_offsets, (std::vector<uint32_t>{0}));
    EXPECT_TRUE(ix.leaf_eids.empty());
    for (const CompactTrie& t : ix.tries) {
        EXPECT_EQ(t.bits.bit_len, 1u);
        EXPECT_EQ(t.bits.zero_count, 1u);
        EXPECT_EQ(t.seq.len, 0u);
        EXPECT_EQ(t.leaf_base, 0u);
    }
    EXPECT_TRUE(ix.leaf_edge_ids(0, 0, 0).empty());
}

TEST(PackedSeq, ReadsBackEveryWidthAndValuesCrossingWords) {
    // The width is the bit length of the largest value but at least 1, so a list of zeros still
    // takes one bit per value.
    EXPECT_EQ(PackedSeq::build(std::vector<uint32_t>(10, 0)).width, 1u);
    // Width 3: value 21 occupies bits 63 to 65.
    std::vector<uint32_t> threes(40);
    for (size_t i = 0; i < threes.size(); ++i)
        threes[i] = static_cast<uint32_t>(i % 8);
    // 5 is 101 in binary, so bit 63 of the first word and bit 1 of the second are set. A read that
    // dropped either half would give a different value.
    threes[21] = 5;
    const PackedSeq s3 = PackedSeq::build(threes);
    EXPECT_EQ(s3.width, 3u);
    EXPECT_EQ(s3.get(21), 5u);
    EXPECT_EQ(sequence_values(s3), threes);

    std::mt19937 rng(7);
    for (unsigned width = 1; width <= 32; ++width) {
        // Shifting a 32-bit one by 32 is undefined, so the full width gets its mask separately.
        const uint32_t top = width == 32 ? UINT32_MAX : (uint32_t{1} << width) - 1;
        std::vector<uint32_t> values(300);
        for (uint32_t& v : values)
            v = static_cast<uint32_t>(rng()) & top;
        // Random values might all stay short of the top bit; planting the largest one fixes the
        // width that the next check expects.
        values[137] = top;
        const PackedSeq s = PackedSeq::build(values);
        EXPECT_EQ(s.width, width);
        // The word count rounds up: 300 values of width 3 take 900 bits, and (900 + 63) / 64 gives
        // 15 words.
        EXPECT_EQ(s.words.size(), (values.size() * width + 63) / 64);
        EXPECT_EQ(sequence_values(s), values) << "width " << width;
    }
    // Valid positions are 0 to 39, so 40 is the first one that must be refused.
    EXPECT_THROW((void)s3.get(40), InternalFault);
}

// Decoding reads whole 8-byte windows while they lie inside the words and word by word near the
// end: every window, ending at the last value or not, reads what `get` reads.
TEST(PackedSeq, DecodeAgreesWithGetAtEveryStartAndEnd) {
    std::mt19937 rng(5);
    for (const unsigned width : {1u, 3u, 7u, 12u, 20u, 31u, 32u}) {
        const uint32_t top = width == 32 ? UINT32_MAX : (uint32_t{1} << width) - 1;
        // 64 / width + 1 is one value more than fits whole in a word: at width 7 that is 10
        // values, or 70 bits, so the last one ends in a second word.
        for (const size_t len : {size_t{1}, size_t{2}, size_t{64 / width + 1}, size_t{130}}) {
            std::vector<uint32_t> values(len);
            for (uint32_t& v : values)
                v = static_cast<uint32_t>(rng()) & top;
            values[len - 1] = top;
            const PackedSeq s = PackedSeq::build(values);
            ASSERT_EQ(s.width, width);
            // `first` may equal the length, which leaves n at 0: decoding nothing at the very end
            // has to be allowed.
            for (size_t first = 0; first <= len; ++first) {
                for (const size_t n : {len - first, std::min<size_t>(3, len - first)}) {
                    // The extra slot holds 7 as a guard behind the n values asked for. `decode`
                    // must leave it alone, even where it reads in larger windows.
                    std::vector<uint32_t> out(n + 1, 7);
                    s.decode(first, n, out.data());
                    EXPECT_EQ(
                        std::vector<uint32_t>(out.begin(), out.end() - 1),
                        std::vector<uint32_t>(values.begin() + first, values.begin() + first + n))
                        << "width " << width << " length " << len << " from " << first;
                    EXPECT_EQ(out.back(), 7u);
                }
            }
        }
    }
}

TEST(PackedSeq, SeekAgreesWithALinearScan) {
    std::mt19937 rng(11);
    for (int round = 0; round < 50; ++round) {
        std::vector<uint32_t> values(1 + rng() % 200);
        // Odd rounds draw from 1000 values, where duplicates are likely and the first of equal
        // values must be found; even rounds spread over 30 bits.
        const uint32_t spread = round % 2 ? 1000 : 1u << 30;
        for (uint32_t& v : values)
            v = static_cast<uint32_t>(rng() % spread);
        const PackedSeq s = PackedSeq::build(values);
        for (int q = 0; q < 100; ++q) {
            uint64_t lo = rng() % values.size(), hi = rng() % values.size();
            if (lo > hi)
                std::swap(lo, hi);
            // `seek` relies on order only between lo and hi, both inclusive. Just that stretch is
            // sorted, so values outside it are no help, and the sequence is packed again for each
            // query because the list has changed.
            std::sort(values.begin() + static_cast<std::ptrdiff_t>(lo),
                      values.begin() + static_cast<std::ptrdiff_t>(hi) + 1);
            const PackedSeq sorted = PackedSeq::build(values);
            // A third of the queries ask for a value known to be in the range. The others may lie
            // above all of it, where the answer is an empty optional.
            const uint32_t v = q % 3 == 0 ? values[lo + rng() % (hi - lo + 1)]
                                          : static_cast<uint32_t>(rng() % spread);
            std::optional<std::pair<uint64_t, uint32_t>> naive;
            for (uint64_t i = lo; i <= hi; ++i)
                if (values[i] >= v) {
                    naive = std::pair{i, values[i]};
                    break;
                }
            EXPECT_EQ(sorted.seek(v, lo, hi), naive);
        }
        // The upper bound is inclusive, so the length itself is already out of range.
        EXPECT_THROW((void)s.seek(0, 0, values.size()), InternalFault);
    }
}

// A bit vector with the given zeros, and naive select and next-zero over the same bits.
struct NaiveBits {
    uint64_t len;
    // Positions in ascending order, as the binary search in `next_zero` requires and as
    // `BitVector::build` demands.
    std::vector<uint64_t> zeros;

    // The first zero at or after p, or `len` when there is none. That also holds for p beyond the
    // end, so for p = len + 1 the answer is smaller than p.
    uint64_t next_zero(uint64_t p) const {
        auto it = std::lower_bound(zeros.begin(), zeros.end(), p);
        return it == zeros.end() ? len : *it;
    }
};

// Each position becomes a zero with the given chance in a thousand, 1000 making all of them zeros.
// The run starting at `run_start` stays free of zeros, and its positions draw no random numbers.
NaiveBits random_bits(std::mt19937& rng, uint64_t len, unsigned zero_per_mille,
                      uint64_t run_start = 0, uint64_t run_len = 0) {
    NaiveBits nb{len, {}};
    for (uint64_t p = 0; p < len; ++p) {
        if (p >= run_start && p < run_start + run_len)
            continue;
        if (rng() % 1000 < zero_per_mille)
            nb.zeros.push_back(p);
    }
    return nb;
}

TEST(BitVector, SelectAndNextZeroAgreeWithNaiveCounts) {
    std::mt19937 rng(3);
    std::vector<NaiveBits> cases;
    // Dense zeros: select crosses samples (zeros 1, 512, 513, 1025 and on).
    cases.push_back(random_bits(rng, 5000, 600));
    // Lengths of 1, 63, 64 and 65 bits follow this case, so that the vector ends before, on and
    // just past a word boundary.
    cases.push_back(random_bits(rng, 64 * 40, 1000));  // all zeros
    cases.push_back(random_bits(rng, 1, 1000));
    cases.push_back(random_bits(rng, 63, 300));
    cases.push_back(random_bits(rng, 64, 300));
    cases.push_back(random_bits(rng, 65, 300));
    // Sparse zeros with runs of ones longer than 4096 bits, inside and at the end.
    cases.push_back(random_bits(rng, 40000, 2, 100, 9000));
    // The run goes from 12218 to 20709 and so covers the whole aligned stretches 12288 to 16383
    // and 16384 to 20479, with ragged pieces on both sides.
    cases.push_back(random_bits(rng, 30000, 5, 4096 * 3 - 70, 4096 * 2 + 300));
    // This run reaches the last bit, so a search from inside it finds no zero and must answer with
    // the length.
    cases.push_back(random_bits(rng, 20000, 50, 12000, 8000));
    // Zeros on both sides of position 4096 and on the last bit, with a run of more than 65000 ones
    // between.
    cases.push_back(NaiveBits{70000, {0, 1, 4095, 4096, 69999}});
    cases.push_back(NaiveBits{100000, {0}});
    for (size_t c = 0; c < cases.size(); ++c) {
        const NaiveBits& nb = cases[c];
        const BitVector bv = BitVector::build(nb.len, nb.zeros);
        ASSERT_EQ(bv.zero_count, nb.zeros.size());
        // `select0` counts from 1: k = 1 asks for the first zero. That is why 0 and one more than
        // the count are the refused arguments further down.
        for (uint64_t k = 1; k <= nb.zeros.size(); ++k)
            ASSERT_EQ(bv.select0(k), nb.zeros[k - 1]) << c << " k " << k;
        // Goes one past the length, to hold the answer fixed for positions outside the vector as
        // well.
        for (uint64_t p = 0; p <= nb.len + 1; ++p)
            ASSERT_EQ(bv.next_zero(p), nb.next_zero(p)) << c << " p " << p;
        EXPECT_THROW((void)bv.select0(0), InternalFault);
        EXPECT_THROW((void)bv.select0(nb.zeros.size() + 1), InternalFault);
    }
    // Guards the first case itself: should the random draw change, it must still have enough zeros
    // to cross several samples.
    EXPECT_GT(cases[0].zeros.size(), 1025u);
    // The long runs are crossed through the block table.
    const BitVector long_run = BitVector::build(cases[6].len, cases[6].zeros);
    EXPECT_TRUE(std::count(long_run.succ0.distance.begin(), long_run.succ0.distance.end(), 4096) >
                0);
}

TEST(BitVector, RefusesWhatTheCompactFormCannotHold) {
    EXPECT_THROW((void)BitVector::build(kMaxBitVectorBits + 1, std::vector<uint64_t>{0}),
                 InternalFault);
    // Zero positions must be strictly ascending and below the length: a repeated 3 is refused, and
    // so is 10 in a vector of 10 bits.
    EXPECT_THROW((void)BitVector::build(10, std::vector<uint64_t>{3, 3}), InternalFault);
    EXPECT_THROW((void)BitVector::build(10, std::vector<uint64_t>{10}), InternalFault);
    // Three values per quad and one bit more must stay within the limit.
    const uint64_t most = (kMaxBitVectorBits - 1) / 3;
    EXPECT_TRUE(compact_form_fits(most));
    EXPECT_LE(3 * most + 1, kMaxBitVectorBits);
    EXPECT_FALSE(compact_form_fits(most + 1));
}

TEST(BuildSucc0, CountsItsTime) {
    // The counter is compared with a reading taken first, not with zero, since builds in other
    // tests of the same process can have added to it. A megabit vector gives the clock something
    // to measure.
    const uint64_t before = succ0_build_nanos.load();
    (void)BitVector::build(1 << 20, std::vector<uint64_t>{5, 1 << 19});
    EXPECT_GT(succ0_build_nanos.load(), before);
}

// Every triple of a random quad list is found with its edge ids; absent ones are not.
TEST(CompactIndex, LeafEdgeIdsAgreeWithTheQuads) {
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round) {
        // The first ten rounds use 2 to 11 nodes, so triples repeat and leaves own many edge ids;
        // the later ones use up to 3001 nodes, where most leaves are small.
        const uint32_t nodes = 2 + rng() % (round < 10 ? 10 : 3000);
        std::vector<Quad> quads;
        std::map<Triple, std::vector<uint32_t>> naive;
        // Every fifth round takes 20000 quads, the others at most 2000, so that short and long
        // lists are both built.
        for (uint32_t e = 0, n = round % 5 == 4 ? 20000 : 1 + rng() % 2000; e < n; ++e) {
            const Quad q{static_cast<uint32_t>(rng() % nodes), static_cast<uint32_t>(rng() % 3),
                         static_cast<uint32_t>(rng() % nodes), static_cast<uint32_t>(rng() % 5000)};
            quads.push_back(q);
            // Edge ids are drawn at random and can repeat under one triple. The list keeps such
            // repeats, and the index has to return them as well.
            naive[{q[0], q[1], q[2]}].push_back(q[3]);
        }
        const CompactIndex ix = CompactIndex::build(quads);
        for (auto& [t, ids] : naive) {
            std::sort(ids.begin(), ids.end());
            const auto got = ix.leaf_edge_ids(t[0], t[1], t[2]);
            ASSERT_EQ(std::vector<uint32_t>(got.begin(), got.end()), ids);
        }
        for (int q = 0; q < 200; ++q) {
            // The bounds go past the values in use, label 3 never occurring, so that lookups also
            // miss beyond the largest value and not only in gaps.
            const Triple t{static_cast<uint32_t>(rng() % (nodes + 2)),
                           static_cast<uint32_t>(rng() % 4),
                           static_cast<uint32_t>(rng() % (nodes + 2))};
            if (!naive.contains(t)) {
                ASSERT_TRUE(ix.leaf_edge_ids(t[0], t[1], t[2]).empty());
            }
        }
        // Each trie holds the distinct triples of its ordering, level by level.
        for (unsigned o = 0; o < 6; ++o) {
            std::set<Triple> distinct;
            for (const auto& [t, ids] : naive) {
                // The edge id is a dummy 0 here; only the first three columns of the permuted quad
                // are used.
                const Quad p = permute_quad({t[0], t[1], t[2], 0}, o);
                distinct.insert({p[0], p[1], p[2]});
            }
            const CompactTrie& trie = ix.tries[o];
            // There is one leaf for each distinct triple, and the leaves are the tail of the
            // sequence from `leaf_base` on. The set iterates in lexicographic order, so the last
            // columns it yields are in leaf order.
            EXPECT_EQ(trie.seq.len - trie.leaf_base, distinct.size());
            std::vector<uint32_t> leaves;
            for (const Triple& t : distinct)
                leaves.push_back(t[2]);
            std::vector<uint32_t> got = sequence_values(trie.seq);
            EXPECT_EQ(std::vector<uint32_t>(
                          got.begin() + static_cast<std::ptrdiff_t>(trie.leaf_base), got.end()),
                      leaves);
        }
    }
}

// The level-0 tables and the level-0 seek answer as select0 and the sequence's own seek do, for
// dense values (the bitmap), values with gaps past a word, and sparse ones (no bitmap), also on
// tries rebuilt from their parts.
TEST(CompactTrie, LevelZeroTablesAgreeWithSelectAndSeek) {
    std::mt19937 rng(31);
    for (const uint32_t spread : {40u, 3000u, 1u << 20}) {
        std::vector<Quad> quads;
        for (uint32_t e = 0; e < 2000; ++e) {
            uint32_t s = static_cast<uint32_t>(rng() % spread);
            // With spread 3000 this leaves no values from 500 to 799, for example, a gap of
            // several 64-bit words that a bitmap search has to step over.
            if (spread == 3000 && s % 500 < 300)
                s = 7;  // long runs without values
            quads.push_back(
                {s, static_cast<uint32_t>(rng() % 3), static_cast<uint32_t>(rng() % spread), e});
        }
        const CompactIndex ix = CompactIndex::build(quads);
        for (unsigned o = 0; o < 6; ++o) {
            const CompactTrie& built = ix.tries[o];
            // A trie read from its parts is given no level-0 tables, so it must derive them; both
            // tries then go through the same checks.
            auto parts = CompactTrie::from_parts(built.bits.words, built.bits.bit_len,
                                                 built.bits.select_samples, built.bits.zero_count,
                                                 built.seq, built.leaf_base);
            ASSERT_TRUE(parts.ok());
            for (const CompactTrie* t : std::array<const CompactTrie*, 2>{&built, &parts.value()}) {
                const uint64_t level0 = t->level0_len();
                // The first zero opens the root's group at 0 and the second closes it, so the
                // position of the second is the number of level-0 values.
                ASSERT_EQ(level0, t->bits.select0(2));
                // Orderings 2 and 3 lead with the label, which stays below 3 here, so they keep
                // the bitmap even when sources and targets are sparse.
                EXPECT_EQ(t->level0_bits.empty(), spread == (1u << 20) && o != 2 && o != 3);
                for (uint64_t p = 0; p < level0; ++p) {
                    const uint64_t first = t->children_start(p);
                    const uint64_t last = t->group_last(first);
                    ASSERT_EQ(t->level1_range(p), std::pair(first, last));
                    // The children of position j start at the zero numbered j + 2, so the
                    // grandchildren of p run from `select0(first + 2)` up to `select0(last + 3)`.
                    // In the three-quad layout above, p = 0 has first = last = 1, and its zeros 4
                    // and 3 lie at 4 and 2: two leaves.
                    ASSERT_EQ(t->level2_count(p),
                              t->bits.select0(last + 3) - t->bits.select0(first + 2));
                }
                const uint32_t top = t->seq.get(level0 - 1);
                // 63, 64 and 65 lie around a word boundary of the bitmap; `top + 1` and the
                // largest 32-bit value must find nothing.
                for (uint32_t v : {0u, 1u, 63u, 64u, 65u, top, top + 1, UINT32_MAX}) {
                    ASSERT_EQ(t->seek_level0(v), t->seq.seek(v, 0, level0 - 1))
                        << "ordering " << o << " value " << v;
                }
                for (int i = 0; i < 300; ++i) {
                    const uint32_t v = static_cast<uint32_t>(rng() % (spread + 70));
                    ASSERT_EQ(t->seek_level0(v), t->seq.seek(v, 0, level0 - 1))
                        << "ordering " << o << " value " << v;
                }
            }
        }
    }
}

// Large lists take the radix passes; every ordering must come out as a comparison sort gives it.
TEST(SortQuads, RadixOrderingsAgreeWithComparisonSorts) {
    std::mt19937 rng(13);
    std::vector<Quad> quads;
    for (uint32_t i = 0; i < 30000; ++i)
        quads.push_back({static_cast<uint32_t>(rng() % 700), static_cast<uint32_t>(rng() % 5),
                         static_cast<uint32_t>(rng() % (i % 2 ? 700 : 1u << 31)),
                         static_cast<uint32_t>(rng() % 9000)});
    std::vector<Quad> sorted = quads;
    sort_quads(sorted);
    std::vector<Quad> want = quads;
    std::sort(want.begin(), want.end());
    ASSERT_EQ(sorted, want);
    unsigned seen = 0;
    for_each_ordering(sorted, [&](unsigned o, std::span<const Quad> rows) {
        // One bit per ordering; 0x3F at the end means that orderings 0 to 5 were all handed over,
        // so a skipped one cannot pass unnoticed.
        seen |= 1u << o;
        std::vector<Quad> got, expected;
        // The rows arrive in the order that `o` asks for but with their columns in the original
        // places, so each is permuted before it is compared.
        for (const Quad& q : rows)
            got.push_back(permute_quad(q, o));
        for (const Quad& q : quads)
            expected.push_back(permute_quad(q, o));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected) << "ordering " << o;
    });
    EXPECT_EQ(seen, 0x3Fu);
}

// The shapes that take the build's different paths: keys of 64 bits and of more, a label sort
// of more than one pass, long runs of one source or target, short lists, columns always 0, a
// single label (whose orderings differ only by a column that is always 0).
struct QuadShape {
    const char* name;
    // Number of draws, not the final size: `shaped_quads` adds repeats, and a count of 1 already
    // gives three quads.
    uint32_t count;
    // A bound of 0, here or for the edge ids, stands for the full 32-bit range.
    uint32_t nodes;   // source and target below it
    uint32_t labels;  // label below it
    uint32_t edges;   // edge id below it
    uint32_t hub;     // every hub-th quad has source and target 0 (0: none)
};

// Key sizes are the sum of the column widths. "63 bits" has 20 for each node column, 1 for the
// label and 22 for the edge id; four labels in place of two make it 64. "wide keys" needs 32 + 2 +
// 32 + 32 = 98 bits.
const QuadShape kQuadShapes[] = {
    {"empty", 0, 1, 1, 1, 0},
    {"one", 1, 5, 2, 9, 0},
    {"short", 3000, 40, 3, 500, 0},
    {"narrow keys", 50000, 1000, 4, 60000, 0},
    {"columns always zero", 20000, 1, 1, 1, 0},
    {"one label", 30000, 5000, 1, 100000, 0},
    {"63 bits", 30000, 1u << 20, 2, 1u << 22, 0},
    {"64 bits", 30000, 1u << 20, 4, 1u << 22, 0},
    {"wide keys", 30000, 0, 3, 0, 0},
    {"many labels", 40000, 3000, 5000, 100000, 0},
    {"hubs", 40000, 2000, 3, 100000, 3},
};

std::vector<Quad> shaped_quads(const QuadShape& shape, std::mt19937& rng) {
    auto below = [&](uint32_t bound) {
        return bound == 0 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng() % bound);
    };
    std::vector<Quad> quads;
    for (uint32_t i = 0; i < shape.count; ++i) {
        // A braced list is evaluated from left to right, so the random draws, and with them the
        // quads, are the same on each platform.
        Quad q{below(shape.nodes), below(shape.labels), below(shape.nodes), below(shape.edges)};
        if (shape.hub != 0 && i % shape.hub == 0)
            q[i % 2 == 0 ? 0 : 2] = 0;
        quads.push_back(q);
        // Repeated quads and repeated triples under other edge ids.
        if (i % 97 == 0)
            quads.push_back(q);
        if (i % 89 == 0)
            quads.push_back({q[0], q[1], q[2], below(shape.edges)});
    }
    return quads;
}

// A trie as the straightforward level-by-level walk over sorted distinct triples makes it.
CompactTrie reference_trie(const std::vector<Triple>& triples) {
    std::vector<uint32_t> values;
    // The leading 0 opens the root's group. With no triples the loop is skipped and it stays the
    // only zero.
    std::vector<uint64_t> offsets{0};
    uint64_t leaf_base = 0;
    for (unsigned e = 0; e < 3 && !triples.empty(); ++e) {
        if (e == 2)
            leaf_base = values.size();
        for (size_t i = 0; i < triples.size(); ++i) {
            // Tells whether row i departs from the row before it in the first n columns. It reads
            // row i - 1, so both uses test i first.
            auto differs = [&](unsigned n) {
                return std::lexicographical_compare_three_way(
                           triples[i - 1].begin(), triples[i - 1].begin() + n, triples[i].begin(),
                           triples[i].begin() + n) != 0;
            };
            // A change in the first e columns means a new parent, so a group ends here. On level 0
            // no columns are compared and the root keeps a single group.
            if (i > 0 && differs(e))
                offsets.push_back(values.size());
            // A value is added where the first e + 1 columns change, so a child shared by several
            // rows is stored once.
            if (i == 0 || differs(e + 1))
                values.push_back(triples[i][e]);
        }
        // Closes the last group of the level; the loop above records only the boundaries between
        // groups. For (1, 0, 2) and (1, 0, 3) the offsets come to 0, 1, 2, 4.
        offsets.push_back(values.size());
    }
    CompactTrie t;
    // The last offset equals the number of values, so the vector needs one bit more than there are
    // values.
    t.bits = BitVector::build(values.size() + 1, offsets);
    uint32_t top = 0;
    for (uint32_t v : values)
        top = std::max(top, v);
    // `std::bit_width(0)` is 0, while the narrowest packing is one bit, hence the maximum.
    t.seq.width = std::max(1u, static_cast<unsigned>(std::bit_width(top)));
    t.seq.len = values.size();
    t.seq.words.assign((values.size() * t.seq.width + 63) / 64, 0);
    // Packs bit by bit, so a value that crosses a word boundary needs no special case and nothing
    // is borrowed from `PackedSeq::build`.
    for (size_t i = 0; i < values.size(); ++i)
        for (unsigned b = 0; b < t.seq.width; ++b)
            if ((values[i] >> b) & 1) {
                const uint64_t bit = i * t.seq.width + b;
                t.seq.words[bit / 64] |= uint64_t{1} << (bit % 64);
            }
    t.leaf_base = leaf_base;
    return t;
}

void expect_same_trie(const CompactTrie& got, const CompactTrie& want, const std::string& what) {
    EXPECT_EQ(got.bits.bit_len, want.bits.bit_len) << what;
    EXPECT_EQ(got.bits.zero_count, want.bits.zero_count) << what;
    // Whole words are compared, so the unused bits after the length have to agree too. The level-0
    // tables are left to `expect_level0_tables_of_the_bits`.
    EXPECT_EQ(got.bits.words, want.bits.words) << what;
    EXPECT_EQ(got.bits.select_samples, want.bits.select_samples) << what;
    EXPECT_EQ(got.seq.width, want.seq.width) << what;
    EXPECT_EQ(got.seq.len, want.seq.len) << what;
    EXPECT_EQ(got.seq.words, want.seq.words) << what;
    EXPECT_EQ(got.leaf_base, want.leaf_base) << what;
}

// The level-0 tables a build hands over are the ones its bits give.
void expect_level0_tables_of_the_bits(const CompactTrie& built, const std::string& what) {
    // Works on a copy, because `index_level0` rewrites the very tables that are to be compared.
    CompactTrie derived = built;
    derived.index_level0();
    EXPECT_EQ(built.level1_start, derived.level1_start) << what;
    EXPECT_EQ(built.level2_start, derived.level2_start) << what;
    EXPECT_EQ(built.level0_bits, derived.level0_bits) << what;
    EXPECT_EQ(built.level0_rank, derived.level0_rank) << what;
}

// Every ordering, in both forms, against comparison sorts and the straightforward trie walk.
TEST(CompactIndex, BuildAgreesWithComparisonSortsAndTheLevelWalkOnEveryShape) {
    // One generator serves all shapes in turn, so a shape added or resized in the table changes
    // the quads of those after it.
    std::mt19937 rng(77);
    for (const QuadShape& shape : kQuadShapes) {
        SCOPED_TRACE(shape.name);
        const std::vector<Quad> quads = shaped_quads(shape, rng);
        std::vector<Quad> want = quads;
        std::sort(want.begin(), want.end());
        std::vector<Quad> sorted = quads;
        sort_quads(sorted);
        ASSERT_EQ(sorted, want);

        std::array<std::vector<Quad>, 6> lists;
        for (unsigned o = 0; o < 6; ++o) {
            // Permuting first and sorting whole quads afterwards puts the edge id last in the
            // order, so ties between equal triples are settled as well.
            for (const Quad& q : quads)
                lists[o].push_back(permute_quad(q, o));
            std::sort(lists[o].begin(), lists[o].end());
        }
        EXPECT_EQ(sorted_quad_lists(quads), lists);
        unsigned seen = 0;
        for_each_ordering(sorted, [&](unsigned o, std::span<const Quad> rows) {
            seen |= 1u << o;
            std::vector<Quad> got;
            for (const Quad& q : rows)
                got.push_back(permute_quad(q, o));
            EXPECT_EQ(got, lists[o]) << "ordering " << o;
        });
        EXPECT_EQ(seen, 0x3Fu);

        const CompactIndex ix = CompactIndex::build(quads);
        std::vector<uint32_t> offsets, eids;
        for (size_t i = 0; i < want.size(); ++i) {
            // A leaf starts where the source, label or target changes in sorted order. Repeated
            // quads stay in one leaf and keep all their ids, and the closing entry added after the
            // loop is the total.
            if (i == 0 || !std::equal(want[i].begin(), want[i].begin() + 3, want[i - 1].begin()))
                offsets.push_back(static_cast<uint32_t>(i));
            eids.push_back(want[i][3]);
        }
        offsets.push_back(static_cast<uint32_t>(want.size()));
        EXPECT_EQ(ix.raw_len, quads.size());
        EXPECT_EQ(ix.leaf_offsets, offsets);
        EXPECT_EQ(ix.leaf_eids, eids);
        for (unsigned o = 0; o < 6; ++o) {
            std::vector<Triple> triples;
            for (const Quad& q : lists[o])
                if (triples.empty() ||
                    !std::equal(q.begin(), q.begin() + 3, triples.back().begin()))
                    triples.push_back({q[0], q[1], q[2]});
            expect_same_trie(ix.tries[o], reference_trie(triples), fmt::format("trie {}", o));
            expect_level0_tables_of_the_bits(ix.tries[o], fmt::format("trie {}", o));
            // The same trie from the triples with their repeats.
            std::vector<Triple> repeated;
            for (const Quad& q : lists[o])
                repeated.push_back({q[0], q[1], q[2]});
            // Here the build itself has to drop the repeats; the result must be identical, not
            // merely equivalent.
            const CompactTrie from_repeated = CompactTrie::build(repeated);
            expect_same_trie(from_repeated, ix.tries[o],
                             fmt::format("trie {} from repeated triples", o));
            expect_level0_tables_of_the_bits(from_repeated,
                                             fmt::format("trie {} from repeated triples", o));
        }
    }
}

struct TrieParts {
    // Own copies of the parts, so that damaging them leaves the trie they came from untouched.
    std::vector<uint64_t> words;
    uint64_t bit_len;
    std::vector<uint32_t> samples;
    uint64_t zero_count;
    PackedSeq seq;
    uint64_t leaf_base;

    explicit TrieParts(const CompactTrie& t)
        : words(t.bits.words),
          bit_len(t.bits.bit_len),
          samples(t.bits.select_samples),
          zero_count(t.bits.zero_count),
          seq(t.seq),
          leaf_base(t.leaf_base) {}
    Result<CompactTrie, std::string> make() const {
        return CompactTrie::from_parts(words, bit_len, samples, zero_count, seq, leaf_base);
    }
};

CompactIndex sample_index() {
    std::mt19937 rng(9);
    std::vector<Quad> quads;
    // Edge ids simply count up, and the seed is fixed, so each call builds the same index.
    for (uint32_t e = 0; e < 3000; ++e)
        quads.push_back({static_cast<uint32_t>(rng() % 400), static_cast<uint32_t>(rng() % 3),
                         static_cast<uint32_t>(rng() % 400), e});
    return CompactIndex::build(quads);
}

TEST(CompactTrie, FromPartsTakesBuiltTriesAndRefusesInconsistentOnes) {
    const CompactIndex ix = sample_index();
    const CompactTrie& t = ix.tries[1];
    // The "sample" case below writes to `samples[1]`, so the trie must have enough zeros for a
    // second sample.
    ASSERT_GT(t.bits.zero_count, 512u);
    {
        auto back = TrieParts(t).make();
        ASSERT_TRUE(back.ok()) << back.error();
        // The successor tables are not among the parts handed over; `from_parts` has to rebuild
        // them just as the build made them.
        EXPECT_EQ(back->bits.succ0.distance, t.bits.succ0.distance);
        EXPECT_EQ(back->bits.succ0.block, t.bits.succ0.block);
        auto empty = TrieParts(CompactIndex::build({}).tries[3]).make();
        EXPECT_TRUE(empty.ok());
    }
    using Damage = void (*)(TrieParts&);
    // Each entry breaks one thing and leaves the rest as built, so a refusal points to the check
    // for that part. The lambdas capture nothing, which is what lets them convert to the plain
    // function pointer `Damage`.
    const std::vector<std::pair<const char*, Damage>> damages = {
        {"no bits", [](TrieParts& p) { p.bit_len = 0; }},
        {"too many bits", [](TrieParts& p) { p.bit_len = kMaxBitVectorBits + 1; }},
        {"missing word", [](TrieParts& p) { p.words.pop_back(); }},
        {"padding zero", [](TrieParts& p) { p.words.back() &= ~(uint64_t{1} << 63); }},
        {"zero count", [](TrieParts& p) { p.zero_count += 1; }},
        {"extra zero", [](TrieParts& p) { p.words[1] &= ~uint64_t{0} << 1; }},
        {"sample", [](TrieParts& p) { p.samples[1] += 1; }},
        {"sample missing", [](TrieParts& p) { p.samples.pop_back(); }},
        {"width 0", [](TrieParts& p) { p.seq.width = 0; }},
        {"width 33", [](TrieParts& p) { p.seq.width = 33; }},
        {"sequence length", [](TrieParts& p) { p.seq.len -= 1; }},
        {"sequence words", [](TrieParts& p) { p.seq.words.push_back(0); }},
        {"leaf base", [](TrieParts& p) { p.leaf_base += 1; }},
        {"leaf base past the end", [](TrieParts& p) { p.leaf_base = p.seq.len; }},
    };
    for (const auto& [what, damage] : damages) {
        // A fresh copy for each entry keeps the damages from adding up.
        TrieParts p(t);
        damage(p);
        EXPECT_FALSE(p.make().ok()) << what;
    }
    // The root's group one value shorter: counts and samples still agree, the levels do not.
    std::vector<uint64_t> zeros = zero_positions(t.bits);
    // The second zero has to stay above the first, at 0, after it moves down by one; otherwise
    // `BitVector::build` would refuse the list before `from_parts` saw it.
    ASSERT_GE(zeros[1], 2u);
    zeros[1] -= 1;
    TrieParts shifted(t);
    // Built anew so that the samples match the moved zero. The values and the leaf base stay, and
    // only the walk through the levels can show the mismatch.
    const BitVector moved = BitVector::build(t.bits.bit_len, zeros);
    shifted.words = moved.words;
    shifted.samples = moved.select_samples;
    EXPECT_FALSE(shifted.make().ok());
}

TEST(CompactIndex, FromPartsChecksThatTheTriesAgree) {
    const CompactIndex ix = sample_index();
    auto make = [&](auto damage) {
        // Each call damages its own copy; the undamaged one comes first, to show that a refusal is
        // due to the damage.
        CompactIndex c = ix;
        damage(c);
        return CompactIndex::from_parts(c.raw_len, c.leaf_offsets, c.leaf_eids, c.tries);
    };
    EXPECT_TRUE(make([](CompactIndex&) {}).ok());
    EXPECT_FALSE(make([](CompactIndex& c) { c.raw_len += 1; }).ok());
    EXPECT_FALSE(make([](CompactIndex& c) { c.leaf_offsets.pop_back(); }).ok());
    EXPECT_FALSE(make([](CompactIndex& c) { c.leaf_offsets.back() += 1; }).ok());
    // Each leaf owns at least one edge id, so the offsets strictly ascend and swapping two of them
    // breaks the order.
    EXPECT_FALSE(
        make([](CompactIndex& c) { std::swap(c.leaf_offsets[1], c.leaf_offsets[2]); }).ok());
    EXPECT_FALSE(make([](CompactIndex& c) {
                     // This trie is valid by itself but holds a single triple, so it cannot belong
                     // with the other five.
                     c.tries[4] = CompactIndex::build({{1, 2, 3, 4}}).tries[4];
                 }).ok());
    // Tries 2 and 3 lead with the label: one with a different first level cannot pair with it.
    EXPECT_FALSE(make([](CompactIndex& c) {
                     std::vector<Quad> other;
                     for (uint32_t e = 0; e < 3000; ++e)
                         other.push_back({e, e % 7, e, e});
                     c.tries[3] = CompactIndex::build(other).tries[3];
                 }).ok());
}

}  // namespace
}  // namespace mirelo
