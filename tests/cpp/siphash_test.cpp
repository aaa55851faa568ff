/*
 * Checks the keyed hash functions against fixed vectors, then uses the one-shot siphash13 as the
 * yardstick for the streaming SipHasher13. The last test covers the key sources and the string
 * hash built on them.
 */
#include "base/siphash.h"

#include <gtest/gtest.h>

#include <vector>

namespace mirelo {
namespace {

// The key bytes 00 to 0f read as two little-endian words, so byte 00 is the lowest of the first
// word.
const SipKey kRefKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

std::vector<unsigned char> counting_bytes(size_t n) {
    std::vector<unsigned char> m(n);
    for (size_t i = 0; i < n; ++i)
        m[i] = static_cast<unsigned char>(i);
    return m;
}

// Published vectors: key 00..0f, message 00..(n-1).
TEST(SipHash, MatchesReferenceVectors) {
    auto m = counting_bytes(15);
    EXPECT_EQ(siphash24(kRefKey, m.data(), 0), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(siphash24(kRefKey, m.data(), 15), 0xa129ca6149be45e5ULL);
    EXPECT_EQ(siphash13(kRefKey, m.data(), 0), 0xabac0158050fc4dcULL);
}

TEST(SipHash, StreamingDependsOnlyOnTheBytes) {
    auto m = counting_bytes(40);
    for (size_t len = 0; len <= m.size(); ++len) {
        uint64_t want = siphash13(kRefKey, m.data(), len);
        for (size_t chunk = 1; chunk <= 9; ++chunk) {
            SipHasher13 h(kRefKey);
            // The last piece may be shorter: length 10 in chunks of 4 is written as 4, 4 and 2.
            for (size_t i = 0; i < len; i += chunk)
                h.write(m.data() + i, std::min(chunk, len - i));
            ASSERT_EQ(h.finish(), want) << "len " << len << " chunk " << chunk;
        }
    }
    // Integers go in little-endian, whatever the bytes pending before them.
    for (size_t pre = 0; pre <= 9; ++pre) {
        SipHasher13 h(kRefKey);
        h.write(m.data(), pre);
        // Widened to 64 bits before the shifts, so that the top byte of write_u64 is not lost.
        auto at = [&](size_t k) { return uint64_t{m[pre + k]}; };
        h.write_u32(static_cast<uint32_t>(at(0) | at(1) << 8 | at(2) << 16 | at(3) << 24));
        h.write_u8(static_cast<uint8_t>(at(4)));
        uint64_t v = 0;
        for (size_t k = 0; k < 8; ++k)
            v |= at(5 + k) << (8 * k);
        h.write_u64(v);
        h.write_u8(static_cast<uint8_t>(at(13)));
        // The typed writes add 4 + 1 + 8 + 1 = 14 bytes to the prefix.
        ASSERT_EQ(h.finish(), siphash13(kRefKey, m.data(), pre + 14))
            << "after " << pre << " bytes";
    }
    // finish() does not end the stream.
    SipHasher13 g(kRefKey);
    g.write(m.data(), 5);
    (void)g.finish();
    g.write(m.data() + 5, 8);
    EXPECT_EQ(g.finish(), siphash13(kRefKey, m.data(), 13));
}

TEST(SipHash, ProcessKeyIsStableAndTableKeysDiffer) {
    SipKey a = process_sip_key(), b = process_sip_key();
    EXPECT_EQ(a.k0, b.k0);
    EXPECT_EQ(a.k1, b.k1);
    EXPECT_FALSE(a.k0 == 0 && a.k1 == 0);
    SipKey f1 = fresh_sip_key(), f2 = fresh_sip_key();
    EXPECT_NE(f1.k0, f2.k0);

    StringHash h;
    std::string s = "name";
    // Both string types must hash alike, or a lookup by view would miss a stored string.
    EXPECT_EQ(h(s), h(std::string_view("name")));
    EXPECT_NE(h("ab"), h("ab\xff"));
}

}  // namespace
}  // namespace mirelo
