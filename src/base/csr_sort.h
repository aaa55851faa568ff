// A stable counting sort of (node, value) pairs into per-node lists held in one array: the
// adjacency lists of a graph, built from its edges.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/huge_pages.h"
#include "base/result.h"

namespace mirelo {

namespace csr_sort_detail {

// Up to this many nodes the per-node counts stay in the cache and the pairs are placed directly.
inline constexpr std::size_t kDirectUpTo = std::size_t{1} << 15;
// Above it the pairs are first staged by blocks of consecutive nodes, at most this many blocks:
// few enough to write them all as streams, and each block then sorted within the cache.
inline constexpr std::size_t kMaxBlocks = 256;

[[noreturn]] inline void bad_node(uint64_t node, std::size_t node_count) {
    throw InternalFault(fmt::format("adjacency pair names node {} of {}", node, node_count));
}

}  // namespace csr_sort_detail

// Sets `values` to the pairs' values grouped by node and `offsets` (node_count + 1 entries) to
// where each node's group starts; within a node the pairs keep their order. `pairs(sink)` calls
// sink(node, value) for every pair, in the same order each time it is called (twice).
// Placing a pair directly misses the cache once the lists outgrow it, so large inputs are first
// staged by node block: every pass then writes either a few streams or one block's range.
// requires: every node is below node_count (an internal fault otherwise); at most UINT32_MAX pairs
template <class Offsets, class Values, class Pairs>
void csr_sort(std::size_t node_count, Pairs&& pairs, Offsets& offsets, Values& values) {
    using namespace csr_sort_detail;
    using Offset = typename Offsets::value_type;
    if (node_count <= kDirectUpTo) {
        // Counts go two places ahead of their node, so that after the prefix sum the entry
        // after a node is its cursor, and ends as its end.
        reserve_huge(offsets, node_count + 2);
        offsets.assign(node_count + 2, 0);
        pairs([&](uint32_t node, uint32_t) {
            if (node >= node_count)
                bad_node(node, node_count);
            ++offsets[std::size_t{node} + 2];
        });
        for (std::size_t i = 2; i < offsets.size(); ++i)
            offsets[i] += offsets[i - 1];
        reserve_huge(values, offsets.back());
        values.resize(offsets.back());
        pairs([&](uint32_t node, uint32_t value) {
            values[offsets[std::size_t{node} + 1]++] = value;
        });
        offsets.pop_back();
        return;
    }

    const unsigned shift = static_cast<unsigned>(std::bit_width((node_count - 1) / kMaxBlocks));
    const std::size_t blocks = ((node_count - 1) >> shift) + 1;
    std::vector<std::size_t> block_start(blocks + 1, 0);
    pairs([&](uint32_t node, uint32_t) {
        if (node >= node_count)
            bad_node(node, node_count);
        ++block_start[(node >> shift) + 1];
    });
    for (std::size_t b = 1; b <= blocks; ++b)
        block_start[b] += block_start[b - 1];
    const std::size_t total = block_start[blocks];

    // Node in the high half, value in the low; left unwritten until staged.
    const std::unique_ptr<uint64_t[]> staged(new uint64_t[total]);
    advise_huge_pages(staged.get(), total * sizeof(uint64_t));
    {
        std::vector<std::size_t> cursor(block_start.begin(), block_start.end() - 1);
        pairs([&](uint32_t node, uint32_t value) {
            staged[cursor[node >> shift]++] = (uint64_t{node} << 32) | value;
        });
    }

    reserve_huge(offsets, node_count + 1);
    offsets.resize(node_count + 1);
    reserve_huge(values, total);
    values.resize(total);
    std::vector<Offset> cursor(std::size_t{1} << shift);
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t first = b << shift;
        const std::size_t width = std::min(node_count - first, std::size_t{1} << shift);
        const uint64_t* const from = staged.get() + block_start[b];
        const uint64_t* const to = staged.get() + block_start[b + 1];
        std::fill_n(cursor.begin(), width, Offset{0});
        for (const uint64_t* s = from; s != to; ++s)
            ++cursor[(*s >> 32) - first];
        auto start = static_cast<Offset>(block_start[b]);
        for (std::size_t i = 0; i < width; ++i) {
            const Offset count = cursor[i];
            offsets[first + i] = start;
            cursor[i] = start;
            start += count;
        }
        for (const uint64_t* s = from; s != to; ++s)
            values[cursor[(*s >> 32) - first]++] = static_cast<uint32_t>(*s);
    }
    offsets[node_count] = static_cast<Offset>(total);
}

// The `pairs` argument of csr_sort for pairs held in a range of (node, value).
template <class Range>
auto for_each_pair(const Range& range) {
    return [&range](auto&& sink) {
        for (const auto& [node, value] : range)
            sink(node, value);
    };
}

}  // namespace mirelo
