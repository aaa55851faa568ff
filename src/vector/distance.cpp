#include "vector/distance.h"

#include <algorithm>
#include <array>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace mirelo {

namespace {

// The finished distance from a raw sum: Σ(a-b)² for SquaredL2, Σ a·b otherwise.
inline float finish(VectorMetric metric, float sum, float norm_a, float norm_b) {
    switch (metric) {
        case VectorMetric::SquaredL2:
            return sum;
        case VectorMetric::Cosine:
            if (norm_a == 0.0f || norm_b == 0.0f)
                return 1.0f;
            return 1.0f - sum / (norm_a * norm_b);
        case VectorMetric::NegativeDot:
            break;
    }
    return -sum;
}

template <bool kL2>
float scalar_sum(const float* a, const float* b, size_t n) {
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        if constexpr (kL2) {
            const float d = a[i] - b[i];
            sum += d * d;
        } else {
            sum += a[i] * b[i];
        }
    }
    return sum;
}

#if defined(__SSE2__)
// Eight rows at once, one row per lane of two accumulators. Four components of each row are
// loaded and transposed, so each lane still adds its own terms in index order.
template <bool kL2>
void sums_of_eight(const float* q, size_t n, const float* const* r, float* out) {
    __m128 acc_lo = _mm_setzero_ps();
    __m128 acc_hi = _mm_setzero_ps();
    size_t j = 0;
    const auto step = [](__m128 acc, __m128 row, __m128 qj) {
        if constexpr (kL2) {
            const __m128 d = _mm_sub_ps(row, qj);
            return _mm_add_ps(acc, _mm_mul_ps(d, d));
        } else {
            return _mm_add_ps(acc, _mm_mul_ps(row, qj));
        }
    };
    for (; j + 4 <= n; j += 4) {
        __m128 a0 = _mm_loadu_ps(r[0] + j), a1 = _mm_loadu_ps(r[1] + j),
               a2 = _mm_loadu_ps(r[2] + j), a3 = _mm_loadu_ps(r[3] + j);
        __m128 b0 = _mm_loadu_ps(r[4] + j), b1 = _mm_loadu_ps(r[5] + j),
               b2 = _mm_loadu_ps(r[6] + j), b3 = _mm_loadu_ps(r[7] + j);
        _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
        _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
        const __m128 q0 = _mm_set1_ps(q[j]), q1 = _mm_set1_ps(q[j + 1]), q2 = _mm_set1_ps(q[j + 2]),
                     q3 = _mm_set1_ps(q[j + 3]);
        acc_lo = step(acc_lo, a0, q0);
        acc_hi = step(acc_hi, b0, q0);
        acc_lo = step(acc_lo, a1, q1);
        acc_hi = step(acc_hi, b1, q1);
        acc_lo = step(acc_lo, a2, q2);
        acc_hi = step(acc_hi, b2, q2);
        acc_lo = step(acc_lo, a3, q3);
        acc_hi = step(acc_hi, b3, q3);
    }
    for (; j < n; ++j) {
        const __m128 qj = _mm_set1_ps(q[j]);
        acc_lo = step(acc_lo, _mm_setr_ps(r[0][j], r[1][j], r[2][j], r[3][j]), qj);
        acc_hi = step(acc_hi, _mm_setr_ps(r[4][j], r[5][j], r[6][j], r[7][j]), qj);
    }
    _mm_storeu_ps(out, acc_lo);
    _mm_storeu_ps(out + 4, acc_hi);
}
#else
template <bool kL2>
void sums_of_eight(const float* q, size_t n, const float* const* r, float* out) {
    for (int i = 0; i < 8; ++i)
        out[i] = scalar_sum<kL2>(q, r[i], n);
}
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MIRELO_AVX2_KERNEL 1
// Sixteen rows in two 256-bit accumulators, for processors that have AVX2 (checked at run time;
// the build targets the x86-64 baseline). Rows k and k+4 share a register, one per 128-bit
// half, so the in-half transpose leaves component j of eight consecutive rows in one vector.
template <bool kL2>
__attribute__((target("avx2"), always_inline)) inline __m256 step8(__m256 a, __m256 row,
                                                                   __m256 qj) {
    if constexpr (kL2) {
        const __m256 d = _mm256_sub_ps(row, qj);
        return _mm256_add_ps(a, _mm256_mul_ps(d, d));
    } else {
        return _mm256_add_ps(a, _mm256_mul_ps(row, qj));
    }
}

// Rows k and k + 4 in the two halves of one register.
__attribute__((target("avx2"), always_inline)) inline __m256 row_pair(const float* lo,
                                                                      const float* hi) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}

// Component j..j+3 of eight rows, transposed: out[k] holds component j+k of rows b[0..7].
__attribute__((target("avx2"), always_inline)) inline void transpose8x4(const float* const* b,
                                                                        size_t j, __m256 out[4]) {
    const __m256 a0 = row_pair(b[0] + j, b[4] + j), a1 = row_pair(b[1] + j, b[5] + j),
                 a2 = row_pair(b[2] + j, b[6] + j), a3 = row_pair(b[3] + j, b[7] + j);
    const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpacklo_ps(a2, a3);
    const __m256 t2 = _mm256_unpackhi_ps(a0, a1), t3 = _mm256_unpackhi_ps(a2, a3);
    out[0] = _mm256_shuffle_ps(t0, t1, 0x44);
    out[1] = _mm256_shuffle_ps(t0, t1, 0xEE);
    out[2] = _mm256_shuffle_ps(t2, t3, 0x44);
    out[3] = _mm256_shuffle_ps(t2, t3, 0xEE);
}

template <bool kL2>
__attribute__((target("avx2"))) void sums_of_sixteen(const float* q, size_t n,
                                                     const float* const* r, float* out) {
    // Two named accumulators, so both chains stay in registers and interleave.
    __m256 lo = _mm256_setzero_ps();
    __m256 hi = _mm256_setzero_ps();
    size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        __m256 x[4], y[4];
        transpose8x4(r, j, x);
        transpose8x4(r + 8, j, y);
        for (int k = 0; k < 4; ++k) {
            const __m256 qk = _mm256_set1_ps(q[j + k]);
            lo = step8<kL2>(lo, x[k], qk);
            hi = step8<kL2>(hi, y[k], qk);
        }
    }
    for (; j < n; ++j) {
        const __m256 qj = _mm256_set1_ps(q[j]);
        lo = step8<kL2>(
            lo,
            _mm256_setr_ps(r[0][j], r[1][j], r[2][j], r[3][j], r[4][j], r[5][j], r[6][j], r[7][j]),
            qj);
        hi = step8<kL2>(hi,
                        _mm256_setr_ps(r[8][j], r[9][j], r[10][j], r[11][j], r[12][j], r[13][j],
                                       r[14][j], r[15][j]),
                        qj);
    }
    _mm256_storeu_ps(out, lo);
    _mm256_storeu_ps(out + 8, hi);
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

template <bool kL2>
void batch_sums(const float* q, size_t n, const float* const* rows, size_t count, float* out) {
    size_t i = 0;
#if defined(MIRELO_AVX2_KERNEL)
    if (has_avx2())
        for (; i + 16 <= count; i += 16)
            sums_of_sixteen<kL2>(q, n, rows + i, out + i);
#endif
    for (; i + 8 <= count; i += 8)
        sums_of_eight<kL2>(q, n, rows + i, out + i);
    if (i == count)
        return;
    // The last few rows ride in a padded block; the padding repeats a real row and is dropped.
    const float* tail[8];
    float sums[8];
    for (size_t k = 0; k < 8; ++k)
        tail[k] = rows[std::min(i + k, count - 1)];
    sums_of_eight<kL2>(q, n, tail, sums);
    for (size_t k = 0; i + k < count; ++k)
        out[i + k] = sums[k];
}

}  // namespace

float vector_distance(VectorMetric metric, std::span<const float> a, float norm_a,
                      std::span<const float> b, float norm_b) {
    const size_t n = std::min(a.size(), b.size());
    const float sum = metric == VectorMetric::SquaredL2 ? scalar_sum<true>(a.data(), b.data(), n)
                                                        : scalar_sum<false>(a.data(), b.data(), n);
    return finish(metric, sum, norm_a, norm_b);
}

void batch_distances(VectorMetric metric, std::span<const float> query, float query_norm,
                     uint32_t dim, const float* const* rows, const float* row_norms, size_t count,
                     float* out) {
    if (count == 0)
        return;
    const size_t n = std::min<size_t>(query.size(), dim);
    if (metric == VectorMetric::SquaredL2) {
        batch_sums<true>(query.data(), n, rows, count, out);
        return;
    }
    batch_sums<false>(query.data(), n, rows, count, out);
    for (size_t i = 0; i < count; ++i)
        out[i] = finish(metric, out[i], query_norm, row_norms != nullptr ? row_norms[i] : 0.0f);
}

void sort_neighbours(std::span<Neighbour> list) {
    if (list.size() <= 20) {
        for (size_t i = 1; i < list.size(); ++i) {
            const Neighbour e = list[i];
            size_t j = i;
            for (; j > 0 && neighbour_key(list[j - 1]) > neighbour_key(e); --j)
                list[j] = list[j - 1];
            list[j] = e;
        }
        return;
    }
    // Least significant digit first, eight bits at a time; a digit every key shares is skipped
    // (the high bytes of small node ids, the sign byte of non-negative distances).
    const size_t n = list.size();
    std::vector<uint64_t> keys(n), spare(n);
    std::vector<std::array<uint32_t, 256>> counts(8);
    for (auto& c : counts)
        c.fill(0);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t k = neighbour_key(list[i]);
        keys[i] = k;
        for (int d = 0; d < 8; ++d)
            ++counts[d][(k >> (8 * d)) & 0xff];
    }
    for (int d = 0; d < 8; ++d) {
        std::array<uint32_t, 256>& c = counts[d];
        if (c[(keys[0] >> (8 * d)) & 0xff] == n)
            continue;
        uint32_t sum = 0;
        for (uint32_t& x : c) {
            const uint32_t here = x;
            x = sum;
            sum += here;
        }
        for (const uint64_t k : keys)
            spare[c[(k >> (8 * d)) & 0xff]++] = k;
        keys.swap(spare);
    }
    for (size_t i = 0; i < n; ++i)
        list[i] = Neighbour{static_cast<NodeId>(keys[i]),
                            from_total_order_key(static_cast<uint32_t>(keys[i] >> 32))};
}

}  // namespace mirelo
