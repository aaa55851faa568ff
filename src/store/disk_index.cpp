#include "store/disk_index.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/huge_pages.h"

namespace mirelo {

namespace cl = chain_layout;

namespace {

Page chain_page(std::size_t count, uint32_t next) {
    Page p{};
    p[0] = uint8_t(PageType::LabelIndex);
    store_u16(p.data() + cl::kCount, uint16_t(count));
    store_u32(p.data() + cl::kNext, next);
    return p;
}

// Writes `total` entries of `size` bytes as a chain, each page taken just before it is written,
// from the last run to the first. `put(i, at)` stores entry i at `at`.
template <class Put>
Result<uint32_t> write_chain_backwards(Pager& pager, std::size_t total, std::size_t size, Put put) {
    const std::size_t cap = cl::capacity(size);
    if (total == 0) {
        MIRELO_TRY(uint32_t n, pager.allocate_page());
        MIRELO_TRY_STATUS(pager.write_page(n, chain_page(0, 0)));
        return n;
    }
    const std::size_t runs = (total + cap - 1) / cap;
    uint32_t next = 0;
    for (std::size_t run = runs; run-- > 0;) {
        const std::size_t first = run * cap;
        const std::size_t count = std::min(cap, total - first);
        MIRELO_TRY(uint32_t n, pager.allocate_page());
        Page p = chain_page(count, next);
        for (std::size_t i = 0; i < count; ++i)
            put(first + i, p.data() + cl::kEntries + i * size);
        MIRELO_TRY_STATUS(pager.write_page(n, p));
        next = n;
    }
    return next;
}

// The pages a chain walk has passed: the first few in a list, then a bit per page of the file.
class SeenPages {
  public:
    explicit SeenPages(uint32_t page_count) : page_count_(page_count) {}

    // False when `n` was seen before. requires: n < page_count.
    bool insert(uint32_t n) {
        if (bits_.empty()) {
            if (std::find(few_.begin(), few_.end(), n) != few_.end())
                return false;
            few_.push_back(n);
            if (few_.size() == kFew) {
                bits_.assign((std::size_t{page_count_} + 63) / 64, 0);
                for (const uint32_t p : few_)
                    bits_[p >> 6] |= uint64_t{1} << (p & 63);
            }
            return true;
        }
        uint64_t& word = bits_[n >> 6];
        const uint64_t bit = uint64_t{1} << (n & 63);
        if (word & bit)
            return false;
        word |= bit;
        return true;
    }

  private:
    static constexpr std::size_t kFew = 32;
    uint32_t page_count_;
    std::vector<uint32_t> few_;
    std::vector<uint64_t> bits_;
};

// A chain holds at most a full page of entries in each page of the file, so a stored count is
// trusted that far: a damaged one cannot reserve more than the file could hold.
std::size_t trusted_reserve(const Pager& pager, std::size_t count, std::size_t size) {
    return std::min(count, std::size_t{pager.header().page_count} * cl::capacity(size));
}

// Walks a chain from `root`, checking every link and count, and hands each page with its
// entry count to `visit`. A chain never revisits a page, so the walk ends within the file.
template <class Visit>
Status<> walk_chain(Pager& pager, uint32_t root, std::size_t size, Visit visit) {
    const std::size_t cap = cl::capacity(size);
    SeenPages seen(pager.header().page_count);
    for (uint32_t n = root; n != 0;) {
        if (n >= pager.header().page_count) {
            return Err{IoError::invalid_data(
                fmt::format("index chain links to page {} out of range (total: {})", n,
                            pager.header().page_count))};
        }
        if (!seen.insert(n)) {
            return Err{IoError::invalid_data(fmt::format("index chain loops back to page {}", n))};
        }
        // The page stays in the cache while `visit` reads it: visitors make no pager calls.
        MIRELO_TRY(const Page* p, pager.read_page_ref(n));
        const std::size_t count = load_u16(p->data() + cl::kCount);
        if (count > cap) {
            return Err{IoError::invalid_data(fmt::format(
                "index chain page {} holds {} entries, more than its {}", n, count, cap))};
        }
        visit(*p, count);
        n = load_u32(p->data() + cl::kNext);
    }
    return {};
}

// Reads entries of one kind with `get(at)`, sizing the result from `reserve`.
template <class T, class Get>
Result<std::vector<T>> read_entries(Pager& pager, uint32_t root, std::size_t size,
                                    std::size_t reserve, Get get) {
    std::vector<T> out;
    reserve_huge(out, trusted_reserve(pager, reserve, size));
    MIRELO_TRY_STATUS(walk_chain(pager, root, size, [&](const Page& p, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            out.push_back(get(p.data() + cl::kEntries + i * size));
    }));
    return out;
}

RecordLocator get_locator(const uint8_t* at) {
    return RecordLocator{load_u32(at), load_u16(at + 4)};
}
void put_locator(uint8_t* at, RecordLocator l) {
    store_u32(at, l.page);
    store_u16(at + 4, l.slot);
}

}  // namespace

// ---- writers ----

Result<uint32_t> write_u32_chain(Pager& pager, std::span<const uint32_t> values) {
    return write_chain_backwards(pager, values.size(), cl::kU32Size,
                                 [&](std::size_t i, uint8_t* at) { store_u32(at, values[i]); });
}

Result<uint32_t> write_pair_chain(Pager& pager, std::span<const U32Pair> pairs) {
    return write_chain_backwards(pager, pairs.size(), cl::kPairSize,
                                 [&](std::size_t i, uint8_t* at) {
                                     store_u32(at, pairs[i].first);
                                     store_u32(at + 4, pairs[i].second);
                                 });
}

Result<uint32_t> write_record_locators(Pager& pager, std::span<const RecordLocator> locators) {
    return write_chain_backwards(pager, locators.size(), cl::kLocatorSize,
                                 [&](std::size_t i, uint8_t* at) { put_locator(at, locators[i]); });
}

Result<uint32_t> write_edge_topology(Pager& pager, std::span<const RecordLocator> locators,
                                     std::span<const uint32_t> sources,
                                     std::span<const uint32_t> targets,
                                     const std::vector<bool>& directed) {
    const std::size_t total = locators.size();
    if (sources.size() != total || targets.size() != total || directed.size() != total) {
        throw InternalFault("edge topology lists of unequal length");
    }
    if (total == 0) {
        MIRELO_TRY(uint32_t n, pager.allocate_page());
        MIRELO_TRY_STATUS(pager.write_page(n, chain_page(0, 0)));
        return n;
    }
    constexpr std::size_t cap = cl::capacity(cl::kTopologySize);
    const std::size_t runs = (total + cap - 1) / cap;
    std::vector<uint32_t> pages;
    pages.reserve(runs);
    for (std::size_t i = 0; i < runs; ++i) {
        MIRELO_TRY(uint32_t n, pager.allocate_page());
        pages.push_back(n);
    }
    for (std::size_t run = 0; run < runs; ++run) {
        const std::size_t first = run * cap;
        const std::size_t count = std::min(cap, total - first);
        Page p = chain_page(count, run + 1 < runs ? pages[run + 1] : 0);
        for (std::size_t i = 0; i < count; ++i) {
            uint8_t* at = p.data() + cl::kEntries + i * cl::kTopologySize;
            const std::size_t e = first + i;
            put_locator(at, locators[e]);
            store_u32(at + 6, sources[e]);
            store_u32(at + 10, targets[e]);
            at[14] = directed[e] ? 1 : 0;
        }
        MIRELO_TRY_STATUS(pager.write_page(pages[run], p));
    }
    return pages.front();
}

Result<uint32_t> write_label_index(
    Pager& pager, const std::vector<std::pair<uint32_t, std::vector<uint32_t>>>& entries) {
    std::vector<U32Pair> roots;
    roots.reserve(entries.size());
    for (const auto& [label, ids] : entries) {
        MIRELO_TRY(uint32_t root, write_u32_chain(pager, ids));
        roots.emplace_back(label, root);
    }
    return write_pair_chain(pager, roots);
}

Result<uint32_t> write_csr_adjacency(Pager& pager, const CsrArrays& csr) {
    uint32_t roots[6];
    const std::vector<uint32_t>* arrays[6] = {&csr.out_offsets,        &csr.out_edges,
                                              &csr.in_offsets,         &csr.in_edges,
                                              &csr.undirected_offsets, &csr.undirected_edges};
    for (int i = 0; i < 6; ++i) {
        MIRELO_TRY(uint32_t root, write_u32_chain(pager, *arrays[i]));
        roots[i] = root;
    }
    return write_u32_chain(pager, roots);
}

// ---- readers ----

Result<std::vector<uint32_t>> read_u32_chain(Pager& pager, uint32_t root, size_t expected) {
    // Without a size to expect, a first walk sums the counts so that the result is sized
    // exactly; a chain that fits the page cache is then read from the cache. A size known
    // beforehand spares that walk, which would read a chain longer than the cache twice.
    if (expected == 0) {
        MIRELO_TRY_STATUS(walk_chain(pager, root, cl::kU32Size,
                                     [&](const Page&, std::size_t count) { expected += count; }));
    }
    return read_entries<uint32_t>(pager, root, cl::kU32Size, expected,
                                  [](const uint8_t* at) { return load_u32(at); });
}

Result<std::vector<U32Pair>> read_pair_chain(Pager& pager, uint32_t root) {
    return read_entries<U32Pair>(pager, root, cl::kPairSize, 0, [](const uint8_t* at) {
        return U32Pair{load_u32(at), load_u32(at + 4)};
    });
}

Result<std::vector<RecordLocator>> read_record_locators(Pager& pager, uint32_t root,
                                                        uint32_t expected) {
    return read_entries<RecordLocator>(pager, root, cl::kLocatorSize, expected, get_locator);
}

namespace {

template <class Flag>
Result<EdgeTopologyOf<Flag>> read_topology(Pager& pager, uint32_t root, uint32_t expected) {
    EdgeTopologyOf<Flag> topo;
    const std::size_t reserve = trusted_reserve(pager, expected, cl::kTopologySize);
    reserve_huge(topo.locators, reserve);
    reserve_huge(topo.sources, reserve);
    reserve_huge(topo.targets, reserve);
    reserve_huge(topo.directed, reserve);
    MIRELO_TRY_STATUS(
        walk_chain(pager, root, cl::kTopologySize, [&](const Page& p, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i) {
                const uint8_t* at = p.data() + cl::kEntries + i * cl::kTopologySize;
                topo.locators.push_back(get_locator(at));
                topo.sources.push_back(load_u32(at + 6));
                topo.targets.push_back(load_u32(at + 10));
                topo.directed.push_back(at[14] != 0);
            }
        }));
    return topo;
}

}  // namespace

Result<EdgeTopology> read_edge_topology(Pager& pager, uint32_t root, uint32_t expected) {
    return read_topology<bool>(pager, root, expected);
}

Result<EdgeTopologyOf<uint8_t>> read_edge_topology_bytes(Pager& pager, uint32_t root,
                                                         uint32_t expected) {
    return read_topology<uint8_t>(pager, root, expected);
}

Result<std::vector<TripleEntry>> read_triple_chain(Pager& pager, uint32_t root) {
    return read_entries<TripleEntry>(pager, root, cl::kTripleSize, 0, [](const uint8_t* at) {
        return TripleEntry{load_u32(at), load_u32(at + 4), at[8]};
    });
}

Result<CsrArrays> read_csr_adjacency(Pager& pager, uint32_t root, uint32_t node_count,
                                     uint32_t edge_count) {
    MIRELO_TRY(std::vector<uint32_t> roots, read_u32_chain(pager, root));
    if (roots.size() != 6) {
        return Err{IoError::invalid_data(
            fmt::format("CSR adjacency root expected 6 sub-chains, got {}", roots.size()))};
    }
    CsrArrays csr;
    std::vector<uint32_t>* arrays[6] = {&csr.out_offsets,        &csr.out_edges,
                                        &csr.in_offsets,         &csr.in_edges,
                                        &csr.undirected_offsets, &csr.undirected_edges};
    // Offsets number the nodes and one; an undirected edge is listed under both ends.
    const size_t expected[6] = {size_t{node_count} + 1, edge_count,
                                size_t{node_count} + 1, edge_count,
                                size_t{node_count} + 1, size_t{edge_count} * 2};
    for (int i = 0; i < 6; ++i) {
        MIRELO_TRY(std::vector<uint32_t> values, read_u32_chain(pager, roots[i], expected[i]));
        *arrays[i] = std::move(values);
    }
    return csr;
}

}  // namespace mirelo
