// The entry check of an adjacency table loaded at open: every entry must name an edge that the
// table may list under its node. Reading the edge arrays in the entries' order is a random read
// per entry, which in large graphs costs more than grouping the entries by edge range first.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/huge_pages.h"
#include "store/lazy.h"

namespace mirelo {

// The edge arrays the check reads take 9 bytes an edge; below 32 MiB, about a large last-level
// cache, reading them at random costs less than grouping the entries first.
inline constexpr uint32_t kCsrGroupFrom = (uint32_t{32} << 20) / 9;

// An entry as the grouped check lists it.
struct CsrListed {
    uint32_t node;
    EdgeId edge;
};

// The grouped check's buffer, kept between the checks of one open so that each does not fault
// in fresh pages. Left uninitialised: every slot is written before it is read.
struct CsrScratch {
    std::unique_ptr<CsrListed[]> slots;
    size_t capacity = 0;

    CsrListed* take(size_t n) {
        if (n > capacity) {
            slots.reset();
            slots.reset(new CsrListed[n]);
            capacity = n;
            advise_huge_pages(slots.get(), n * sizeof(CsrListed));
        }
        return slots.get();
    }
};

// Whether every entry names an edge below `edge_count` that `fits(node, edge)` for the node it
// is listed under. From `group_from` edges on, the entries are first grouped by ranges of 2^16
// or more edge ids, whose slices of the edge arrays stay in cache while their group is tested.
// requires: the offsets have node_count + 1 entries, never decrease and end at entries.size().
// The grouping buffer is `scratch`'s when given.
template <class Fits>
bool csr_entries_fit(const CsrAdjacency& csr, uint32_t node_count, uint32_t edge_count, Fits fits,
                     uint32_t group_from = kCsrGroupFrom, CsrScratch* scratch = nullptr) {
    if (edge_count < group_from) {
        for (uint32_t n = 0; n < node_count; ++n) {
            for (uint32_t i = csr.offsets[n]; i < csr.offsets[n + 1]; ++i) {
                if (csr.entries[i] >= edge_count || !fits(n, csr.entries[i]))
                    return false;
            }
        }
        return true;
    }
    const unsigned shift = std::max(16, int(std::bit_width(edge_count)) - 10);
    const size_t ranges = (size_t{edge_count} >> shift) + 1;
    std::vector<size_t> cursor(ranges + 1, 0);
    for (const EdgeId e : csr.entries) {
        if (e >= edge_count)
            return false;
        ++cursor[(e >> shift) + 1];
    }
    for (size_t r = 1; r <= ranges; ++r)
        cursor[r] += cursor[r - 1];
    const size_t total = csr.entries.size();
    CsrScratch own;
    CsrListed* const grouped = (scratch ? *scratch : own).take(total);
    for (uint32_t n = 0; n < node_count; ++n) {
        for (uint32_t i = csr.offsets[n]; i < csr.offsets[n + 1]; ++i) {
            const EdgeId e = csr.entries[i];
            grouped[cursor[e >> shift]++] = {n, e};
        }
    }
    for (size_t i = 0; i < total; ++i) {
        if (!fits(grouped[i].node, grouped[i].edge))
            return false;
    }
    return true;
}

}  // namespace mirelo
