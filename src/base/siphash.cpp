/*
 * Computes keyed 64-bit hashes in two ways that start from the same state and use the same round:
 * a one-shot template over a whole buffer, and a streaming hasher that holds a partial word
 * between writes. Both read the input as little-endian 64-bit words and close with a word that
 * carries the length, so siphash13 and SipHasher13 agree on the same key and bytes. Keys come from
 * 16 random bytes drawn once per process; a table key is that key with a counter added to its
 * first half.
 */
#include "base/siphash.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/result.h"

namespace mirelo {
namespace {

// b must stay within 1 to 63, since shifting a 64-bit value by 64 is undefined.
inline uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct State {
    uint64_t v0, v1, v2, v3;
};

inline void sip_round(State& s) {
    s.v0 += s.v1;
    s.v1 = rotl(s.v1, 13);
    s.v1 ^= s.v0;
    s.v0 = rotl(s.v0, 32);
    s.v2 += s.v3;
    s.v3 = rotl(s.v3, 16);
    s.v3 ^= s.v2;
    s.v0 += s.v3;
    s.v3 = rotl(s.v3, 21);
    s.v3 ^= s.v0;
    s.v2 += s.v1;
    s.v1 = rotl(s.v1, 17);
    s.v1 ^= s.v2;
    s.v2 = rotl(s.v2, 32);
}

inline State initial_state(SipKey key) {
    return {key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
            key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
}

inline uint64_t load_le64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

template <int C, int D>
uint64_t siphash_cd(SipKey key, const void* data, size_t len) {
    State s = initial_state(key);
    const auto* p = static_cast<const unsigned char*>(data);
    // Rounds len down to a multiple of 8: for len = 13, full is 8 and bytes 8 to 12 go into the
    // final word.
    size_t full = len & ~size_t{7};
    for (size_t i = 0; i < full; i += 8) {
        uint64_t m = load_le64(p + i);
        s.v3 ^= m;
        for (int r = 0; r < C; ++r)
            sip_round(s);
        s.v0 ^= m;
    }
    // The shift keeps the length modulo 256 in the top byte, leaving seven bytes free for the at
    // most seven left over.
    uint64_t b = static_cast<uint64_t>(len) << 56;
    for (size_t i = full; i < len; ++i)
        b |= static_cast<uint64_t>(p[i]) << (8 * (i - full));
    s.v3 ^= b;
    for (int r = 0; r < C; ++r)
        sip_round(s);
    s.v0 ^= b;
    s.v2 ^= 0xff;
    for (int r = 0; r < D; ++r)
        sip_round(s);
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

bool fill_random(void* buf, size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = getrandom(p + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Any other error moves on to the device, which refills the buffer from its start.
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (done == len)
        return true;
    // Kernels without getrandom still have the device.
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    done = 0;
    while (done < len) {
        ssize_t n = ::read(fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done == len;
}

SipKey draw_process_key() {
    unsigned char bytes[16];
    if (!fill_random(bytes, sizeof bytes)) {
        throw InternalFault("the operating system's random source is unavailable");
    }
    return SipKey{load_le64(bytes), load_le64(bytes + 8)};
}

}  // namespace

SipKey process_sip_key() {
    // If the draw throws, the static stays uninitialised and the next call tries again.
    static const SipKey key = draw_process_key();
    return key;
}

SipKey fresh_sip_key() {
    static std::atomic<uint64_t> counter{0};
    SipKey key = process_sip_key();
    // Relaxed order is enough: the counter only has to give distinct values and publishes no other
    // data.
    key.k0 += counter.fetch_add(1, std::memory_order_relaxed);
    return key;
}

SipHasher13::SipHasher13(SipKey key) {
    State s = initial_state(key);
    v0_ = s.v0;
    v1_ = s.v1;
    v2_ = s.v2;
    v3_ = s.v3;
}

void SipHasher13::write(const void* data, size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    length_ += len;
    size_t i = 0;
    // Words are cut from the whole stream, so a pending one is completed first. With ntail_ = 3
    // and ten new bytes, five complete the word and five become the new tail.
    if (ntail_ != 0) {
        while (i < len && ntail_ < 8) {
            tail_ |= static_cast<uint64_t>(p[i++]) << (8 * ntail_++);
        }
        if (ntail_ < 8)
            return;
        absorb(tail_);
        tail_ = 0;
        ntail_ = 0;
    }
    for (; i + 8 <= len; i += 8)
        absorb(load_le64(p + i));
    for (; i < len; ++i)
        tail_ |= static_cast<uint64_t>(p[i]) << (8 * ntail_++);
}

uint64_t SipHasher13::finish() const {
    State s{v0_, v1_, v2_, v3_};
    // At most seven bytes are pending, so the top byte of tail_ is zero and free for the length.
    uint64_t b = (length_ << 56) | tail_;
    s.v3 ^= b;
    sip_round(s);
    s.v0 ^= b;
    s.v2 ^= 0xff;
    for (int r = 0; r < 3; ++r)
        sip_round(s);
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t siphash13(SipKey key, const void* data, size_t len) {
    return siphash_cd<1, 3>(key, data, len);
}
uint64_t siphash24(SipKey key, const void* data, size_t len) {
    return siphash_cd<2, 4>(key, data, len);
}

}  // namespace mirelo
