// A stable counting sort of (node, value) pairs into per-node lists held in one array: the
// adjacency lists of a graph, built from its edges.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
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
// A staged pair keeps its node as its place in its block, in 16 bits: wider graphs take more
// blocks.
inline constexpr unsigned kMaxBlockShift = 16;

[[noreturn]] inline void bad_node(uint64_t node, std::size_t node_count) {
    throw InternalFault(fmt::format("adjacency pair names node {} of {}", node, node_count));
}

}  // namespace csr_sort_detail

// The working memory of csr_sort above the direct size. A caller that sorts several lists in a
// row passes one, so that they take fresh memory (which the system must zero) once, not each.
class CsrSortScratch {
  public:
    // Room for `count` entries; what it held is lost when it grows.
    uint16_t* places(std::size_t count) { return room(places_, places_size_, count); }
    uint32_t* block(std::size_t count) { return room(block_, block_size_, count); }

  private:
    template <class T>
    static T* room(std::unique_ptr<T[]>& buffer, std::size_t& size, std::size_t count) {
        if (count > size) {
            buffer.reset();  // freed before the larger one is taken
            buffer.reset(new T[count]);
            size = count;
            advise_huge_pages(buffer.get(), count * sizeof(T));
        }
        return buffer.get();
    }
    std::unique_ptr<uint16_t[]> places_;
    std::size_t places_size_ = 0;
    std::unique_ptr<uint32_t[]> block_;
    std::size_t block_size_ = 0;
};

// Sets `values` to the pairs' values grouped by node and `offsets` (node_count + 1 entries) to
// where each node's group starts; within a node the pairs keep their order. `pairs(sink)` calls
// sink(node, value) for every pair, in the same order each time it is called (twice).
// Placing a pair directly misses the cache once the lists outgrow it, so large inputs are first
// staged by node block: each value goes to its block's range of `values` and its place in the
// block to a 2-byte list beside it, and every pass then writes either a few streams or one
// block's range.
// requires: every node is below node_count (an internal fault otherwise); at most UINT32_MAX pairs
template <class Offsets, class Values, class Pairs>
void csr_sort(std::size_t node_count, Pairs&& pairs, Offsets& offsets, Values& values,
              CsrSortScratch& scratch) {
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

    const unsigned shift = std::min(
        static_cast<unsigned>(std::bit_width((node_count - 1) / kMaxBlocks)), kMaxBlockShift);
    const std::size_t blocks = ((node_count - 1) >> shift) + 1;
    const uint32_t place_mask = (uint32_t{1} << shift) - 1;
    std::vector<std::size_t> block_start(blocks + 1, 0);
    pairs([&](uint32_t node, uint32_t) {
        if (node >= node_count)
            bad_node(node, node_count);
        ++block_start[(node >> shift) + 1];
    });
    std::size_t largest = 0;
    for (std::size_t b = 1; b <= blocks; ++b) {
        largest = std::max(largest, block_start[b]);
        block_start[b] += block_start[b - 1];
    }
    const std::size_t total = block_start[blocks];

    reserve_huge(values, total);
    values.resize(total);
    uint16_t* const places = scratch.places(total);
    {
        std::vector<std::size_t> cursor(block_start.begin(), block_start.end() - 1);
        pairs([&](uint32_t node, uint32_t value) {
            const std::size_t at = cursor[node >> shift]++;
            values[at] = value;
            places[at] = static_cast<uint16_t>(node & place_mask);
        });
    }

    reserve_huge(offsets, node_count + 1);
    offsets.resize(node_count + 1);
    uint32_t* const block = scratch.block(largest);
    std::vector<Offset> cursor(std::size_t{1} << shift);
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t first = b << shift;
        const std::size_t width = std::min(node_count - first, std::size_t{1} << shift);
        const std::size_t from = block_start[b], to = block_start[b + 1];
        std::fill_n(cursor.begin(), width, Offset{0});
        for (std::size_t k = from; k < to; ++k)
            ++cursor[places[k]];
        auto start = static_cast<Offset>(from);
        for (std::size_t i = 0; i < width; ++i) {
            const Offset count = cursor[i];
            offsets[first + i] = start;
            cursor[i] = start;
            start += count;
        }
        // The block's values move aside (within the cache) and come back in node order.
        std::copy(values.begin() + from, values.begin() + to, block);
        for (std::size_t k = from; k < to; ++k)
            values[cursor[places[k]]++] = block[k - from];
    }
    offsets[node_count] = static_cast<Offset>(total);
}

// The same with working memory of its own.
template <class Offsets, class Values, class Pairs>
void csr_sort(std::size_t node_count, Pairs&& pairs, Offsets& offsets, Values& values) {
    CsrSortScratch scratch;
    csr_sort(node_count, std::forward<Pairs>(pairs), offsets, values, scratch);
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
