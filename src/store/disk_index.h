// Page chains of fixed-size entries (u32 values, u32 pairs, record locators, edge topology,
// legacy adjacency triples) and the structures built from them: label indexes, CSR adjacency
// and the string tables' page lists. Readers treat every chain as hostile: a page number out of
// range, a count above the page's capacity or a loop is an invalid-data error.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "pager/pager.h"
#include "store/record.h"

namespace mirelo {

using U32Pair = std::pair<uint32_t, uint32_t>;

// One entry of the legacy adjacency chain of older files.
struct TripleEntry {
    uint32_t edge = 0;
    uint32_t second = 0;    // carried, not used
    uint8_t direction = 0;  // 0 outgoing, 1 incoming, 2 undirected
    bool operator==(const TripleEntry&) const = default;
};

// One entry per edge in edge id order; the flags as bool or as bytes (1 = directed).
template <class Flag>
struct EdgeTopologyOf {
    std::vector<RecordLocator> locators;
    std::vector<uint32_t> sources;
    std::vector<uint32_t> targets;
    std::vector<Flag> directed;
};
using EdgeTopology = EdgeTopologyOf<bool>;

// The six CSR arrays. Each offsets array has node count + 1 entries; node v's edges are
// entries offsets[v] .. offsets[v+1]-1 of the matching edge array, in ascending edge id.
struct CsrArrays {
    std::vector<uint32_t> out_offsets, out_edges;
    std::vector<uint32_t> in_offsets, in_edges;
    std::vector<uint32_t> undirected_offsets, undirected_edges;
    bool operator==(const CsrArrays&) const = default;
};

// ---- writers: each returns the chain's root page; an empty list still gets one page ----

Result<uint32_t> write_u32_chain(Pager& pager, std::span<const uint32_t> values);
Result<uint32_t> write_pair_chain(Pager& pager, std::span<const U32Pair> pairs);
Result<uint32_t> write_record_locators(Pager& pager, std::span<const RecordLocator> locators);
// requires: the four lists have the same length (else an internal fault).
Result<uint32_t> write_edge_topology(Pager& pager, std::span<const RecordLocator> locators,
                                     std::span<const uint32_t> sources,
                                     std::span<const uint32_t> targets,
                                     const std::vector<bool>& directed);
// Each id list as a u32 chain in the order given, then (label id, root) pairs as a pair chain;
// returns the pair chain's root.
Result<uint32_t> write_label_index(
    Pager& pager, const std::vector<std::pair<uint32_t, std::vector<uint32_t>>>& entries);
// The six arrays as u32 chains, then a u32 chain of their six roots.
Result<uint32_t> write_csr_adjacency(Pager& pager, const CsrArrays& csr);

// ---- readers: a root of 0 yields empty lists without touching any page ----

// `expected` only sizes the result.
Result<std::vector<uint32_t>> read_u32_chain(Pager& pager, uint32_t root, size_t expected = 0);
Result<std::vector<U32Pair>> read_pair_chain(Pager& pager, uint32_t root);
// `expected` only sizes the result.
Result<std::vector<RecordLocator>> read_record_locators(Pager& pager, uint32_t root,
                                                        uint32_t expected);
// Any non-zero directed byte reads as directed.
Result<EdgeTopology> read_edge_topology(Pager& pager, uint32_t root, uint32_t expected);
// The same with the flags as bytes, as the store holds them.
Result<EdgeTopologyOf<uint8_t>> read_edge_topology_bytes(Pager& pager, uint32_t root,
                                                         uint32_t expected);
Result<std::vector<TripleEntry>> read_triple_chain(Pager& pager, uint32_t root);
// "CSR adjacency root expected 6 sub-chains, got {}" when the root chain does not hold six.
// The counts only size the arrays.
Result<CsrArrays> read_csr_adjacency(Pager& pager, uint32_t root, uint32_t node_count = 0,
                                     uint32_t edge_count = 0);

}  // namespace mirelo
