// SipHash-1-3, the keyed hash behind the hash tables of values and names and behind the file
// identity. The process key is drawn once from the operating system's random source, so hash
// values and table orders differ between runs; nothing may persist them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mirelo {

struct SipKey {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
};

// The 128-bit key of this process, drawn on first use (thread-safe).
SipKey process_sip_key();

// A key for one hash table: the process key varied by a per-call counter, so two tables with
// equal contents need not iterate alike.
SipKey fresh_sip_key();

// Streaming SipHash-1-3: the result depends only on the concatenation of the bytes written,
// not on how they were split into calls. Integers are written little-endian.
class SipHasher13 {
  public:
    explicit SipHasher13(SipKey key);

    void write(const void* data, size_t len);
    void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
    void write_u8(uint8_t v) { push(v, 1); }
    void write_u32(uint32_t v) { push(v, 4); }
    void write_u64(uint64_t v) { push(v, 8); }

    // The hash of everything written so far; the hasher may be written to further.
    uint64_t finish() const;

  private:
    static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    void round() {
        v0_ += v1_;
        v1_ = rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = rotl(v0_, 32);
        v2_ += v3_;
        v3_ = rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = rotl(v2_, 32);
    }
    void absorb(uint64_t m) {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }
    // Appends the low `nbytes` bytes of v (little-endian); integers are the hot path of hashing
    // values, so they skip the byte loop.
    void push(uint64_t v, uint32_t nbytes) {
        length_ += nbytes;
        if (ntail_ == 0 && nbytes == 8) {
            absorb(v);
            return;
        }
        tail_ |= v << (8 * ntail_);
        uint32_t total = ntail_ + nbytes;
        if (total < 8) {
            ntail_ = total;
            return;
        }
        absorb(tail_);
        uint32_t used = 8 - ntail_;  // 1 to 7 here
        tail_ = v >> (8 * used);
        ntail_ = total - 8;
    }

    uint64_t v0_, v1_, v2_, v3_;
    uint64_t tail_ = 0;  // pending bytes, little-endian, fewer than eight
    uint32_t ntail_ = 0;
    uint64_t length_ = 0;  // total bytes written
};

uint64_t siphash13(SipKey key, const void* data, size_t len);

// Reference SipHash-2-4, kept to check the shared core against the published vectors.
uint64_t siphash24(SipKey key, const void* data, size_t len);

// Hasher for string-keyed tables (heterogeneous lookup with std::string_view). It uses the
// process key: standard tables compare equal only when both sides hash alike, and property maps
// are compared by content.
struct StringHash {
    using is_transparent = void;
    using is_avalanching = void;
    SipKey key = process_sip_key();
    size_t operator()(std::string_view s) const {
        SipHasher13 h(key);
        h.write(s);
        h.write_u8(0xFF);
        return static_cast<size_t>(h.finish());
    }
};

}  // namespace mirelo
