// Base data at open: the string tables, then the topology from the stored chains or from a
// full scan of the record pages, which is then written back once so that later opens read the
// chains. Everything loaded is checked against the counts, so a damaged file fails to open
// with an invalid-data error instead of answering with ids that name nothing.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "store/csr_check.h"
#include "store/lazy.h"

namespace mirelo {

namespace {

IoError damaged(std::string what) {
    return IoError::invalid_data(std::move(what));
}

// Record pages run from 1 to page_count - 1, since page 0 holds the file header. In a file of 10
// pages, 1 and 9 pass, while 0 and 10 are refused.
Status<> check_page(uint32_t page, uint32_t page_count, std::string_view what, size_t index) {
    if (page == 0 || page >= page_count) {
        return Err{damaged(fmt::format("{} {} is stored at page {}, outside the file ({} pages)",
                                       what, index, page, page_count))};
    }
    return {};
}

// Valid ids are 0 to bound - 1, so an id equal to the bound already fails. An empty list passes,
// even with a bound of 0.
Status<> check_ids(const std::vector<uint32_t>& ids, uint32_t bound, std::string_view what) {
    for (uint32_t id : ids) {
        if (id >= bound)
            return Err{damaged(fmt::format("{} names id {} of {}", what, id, bound))};
    }
    return {};
}

// The range test comes before the cast, so the narrowing never drops bits. A count of exactly
// 4294967295 still passes.
Result<uint32_t> checked_count(size_t n, std::string_view what) {
    if (n > std::numeric_limits<uint32_t>::max()) {
        return Err{damaged(fmt::format("the file holds more {} than 32-bit ids can number", what))};
    }
    return static_cast<uint32_t>(n);
}

// A loaded table must cover every node once, in order, within the entries; each entry must be
// an edge that the table may list under that node.
template <class Fits>
Status<> check_csr(const CsrAdjacency& csr, uint32_t node_count, uint32_t edge_count,
                   std::string_view what, CsrScratch& scratch, Fits fits) {
    // Node n owns entries offsets[n] up to offsets[n + 1], hence one offset more than there are
    // nodes. Widening to size_t first keeps the + 1 from wrapping at the 32-bit maximum, and a
    // passing size means front() and back() below have an element to read.
    if (csr.offsets.size() != size_t{node_count} + 1) {
        return Err{damaged(fmt::format("{} adjacency has {} offsets for {} nodes", what,
                                       csr.offsets.size(), node_count))};
    }
    if (csr.offsets.front() != 0 || csr.offsets.back() != csr.entries.size()) {
        return Err{damaged(fmt::format("{} adjacency offsets do not span its {} entries", what,
                                       csr.entries.size()))};
    }
    // Monotone offsets that end at entries.size() keep every slice below inside the entries.
    for (uint32_t n = 0; n < node_count; ++n) {
        // Right ends alone are not enough: with offsets 0, 3, 2 and two entries, the slice of node
        // 0 would run past the entries. Here node 1 is reported, because 3 > 2.
        if (csr.offsets[n] > csr.offsets[n + 1]) {
            return Err{damaged(fmt::format("{} adjacency offsets decrease at node {}", what, n))};
        }
    }
    // This check answers only yes or no for the whole table. The walk below runs only on a no, to
    // find the node and edge that the error message names.
    if (csr_entries_fit(csr, node_count, edge_count, fits, kCsrGroupFrom, &scratch))
        return {};
    // Damaged: the walk in node order names the first entry that does not fit.
    for (uint32_t n = 0; n < node_count; ++n) {
        for (uint32_t i = csr.offsets[n]; i < csr.offsets[n + 1]; ++i) {
            const EdgeId e = csr.entries[i];
            // The bound must be tested first, because the fits callbacks use e as an index into
            // the edge arrays.
            if (e >= edge_count || !fits(n, e)) {
                return Err{damaged(
                    fmt::format("{} adjacency lists edge {} under node {}, which it does not touch "
                                "that way",
                                what, e, n))};
            }
        }
    }
    // Reaching this point means the two checks disagree about the same entries. That is a fault in
    // the program, not damage in the file, so it throws instead of returning an error.
    throw InternalFault("an adjacency entry failed its check once only");
}

}  // namespace

// The string table's pages come from their stored chain or, without one, from a pass over the file
// that picks them by the type in the first byte of each page, in ascending page order.
Result<LazyGraphStore::BaseStrings> LazyGraphStore::load_strings(Pager& pager) {
    const FileHeader h = pager.header();
    std::vector<uint32_t> pages;
    if (h.string_table_root != 0) {
        MIRELO_TRY(pages, read_u32_chain(pager, h.string_table_root));
    } else {
        for (uint32_t p = 1; p < h.page_count; ++p) {
            MIRELO_TRY(Page page, pager.read_page(p));
            if (page[0] == uint8_t(PageType::StringTable))
                pages.push_back(p);
        }
    }
    MIRELO_TRY(StringTable strings, StringTable::load(pages, pager));
    BaseStrings out{std::move(strings), std::nullopt};
    // Without a root the optional stays empty, so a caller can tell a file that has no such chain
    // from one whose chain lists no pages.
    if (h.name_table_root != 0) {
        MIRELO_TRY(std::vector<uint32_t> ext, read_u32_chain(pager, h.name_table_root));
        out.external_id_pages = std::move(ext);
    }
    return out;
}

// The strings must be loaded before this runs, since both ways of loading turn label string ids
// into names. The scan appends to the locator and edge arrays, so they must be empty on entry.
// Whichever way is taken, the same checks follow.
Status<> LazyGraphStore::load_topology() {
    auto pg = pager.borrow_mut();
    const FileHeader& h = pg->header();
    // One missing root among these three is enough to choose the scan. The label index and
    // adjacency roots do not count here: load_stored_topology copes with those being 0.
    if (h.string_table_root != 0 && h.node_locators_root != 0 && h.edge_topology_root != 0) {
        MIRELO_TRY_STATUS(load_stored_topology(*pg));
    } else {
        MIRELO_TRY_STATUS(scan_topology(*pg));
    }
    // The loops and callbacks below index all three arrays by any id under edge_count, so equal
    // lengths have to be settled first.
    if (edge_src.size() != edge_count || edge_dst.size() != edge_count ||
        edge_directed.size() != edge_count) {
        throw InternalFault("edge arrays differ from the edge count");
    }
    // For stored chains this is the first test of the edge ends. It comes before the adjacency
    // checks, which compare list entries with these same ends.
    for (EdgeId e = 0; e < edge_count; ++e) {
        if (edge_src[e] >= node_count || edge_dst[e] >= node_count) {
            return Err{
                damaged(fmt::format("edge {} joins nodes {} and {}, but the file holds {} nodes", e,
                                    edge_src[e], edge_dst[e], node_count))};
        }
    }
    CsrScratch scratch;
    // A directed edge belongs under its source in the out table and under its target in the in
    // table. Edge 7 from node 3 to node 5 fits under 3 here, under 5 in the next check, and
    // nowhere in the undirected one.
    MIRELO_TRY_STATUS(
        check_csr(out_adjacency, node_count, edge_count, "out", scratch,
                  [&](NodeId n, EdgeId e) { return edge_directed[e] && edge_src[e] == n; }));
    MIRELO_TRY_STATUS(
        check_csr(in_adjacency, node_count, edge_count, "in", scratch,
                  [&](NodeId n, EdgeId e) { return edge_directed[e] && edge_dst[e] == n; }));
    MIRELO_TRY_STATUS(check_csr(undirected_adjacency, node_count, edge_count, "undirected", scratch,
                                [&](NodeId n, EdgeId e) {
                                    // An undirected edge may be listed under either of its ends,
                                    // so both are accepted.
                                    return !edge_directed[e] &&
                                           (edge_src[e] == n || edge_dst[e] == n);
                                }));
    return {};
}

namespace {

// (label string id, list root) pairs into a name-keyed map; a later pair with a known name
// replaces the earlier list.
Status<> load_label_index(Pager& pg, uint32_t root, const StringTable& strings, uint32_t bound,
                          std::string_view what, LabelIdIndex& out) {
    // A root of 0 means the file stores no such index. The map is left as it was, and this is not
    // an error.
    if (root == 0)
        return {};
    MIRELO_TRY(std::vector<U32Pair> pairs, read_pair_chain(pg, root));
    for (const auto& [label_id, list_root] : pairs) {
        auto name = strings.get(label_id);
        if (!name) {
            return Err{damaged(fmt::format(
                "{} label index names string {}, outside the string table", what, label_id))};
        }
        MIRELO_TRY(std::vector<uint32_t> ids, read_u32_chain(pg, list_root));
        // The ids are checked before they enter the map, so a list with an id out of range is
        // never stored there.
        MIRELO_TRY_STATUS(check_ids(ids, bound, fmt::format("{} label index of {}", what, *name)));
        // Older files list an element once per occurrence of a repeated label.
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        out.insert_or_assign(std::string(*name), std::move(ids));
    }
    return {};
}

}  // namespace

// An element's id is its position in its locator chain. The counts are therefore taken from the
// lengths of those lists, and they must be set before the label and adjacency steps, which use
// them as bounds.
Status<> LazyGraphStore::load_stored_topology(Pager& pg) {
    const FileHeader h = pg.header();
    MIRELO_TRY(node_locators, read_record_locators(pg, h.node_locators_root, h.node_count));
    MIRELO_TRY(node_count, checked_count(node_locators.size(), "nodes"));
    for (size_t i = 0; i < node_locators.size(); ++i)
        MIRELO_TRY_STATUS(check_page(node_locators[i].page, h.page_count, "node", i));

    MIRELO_TRY(EdgeTopologyOf<uint8_t> topo,
               read_edge_topology_bytes(pg, h.edge_topology_root, h.edge_count));
    MIRELO_TRY(edge_count, checked_count(topo.locators.size(), "edges"));
    // The lists are compared while still in topo, before they are moved into the store, where one
    // index has to name the same edge in all four.
    if (topo.sources.size() != edge_count || topo.targets.size() != edge_count ||
        topo.directed.size() != edge_count) {
        throw InternalFault("edge topology reader gave lists of unequal length");
    }
    for (size_t i = 0; i < topo.locators.size(); ++i)
        MIRELO_TRY_STATUS(check_page(topo.locators[i].page, h.page_count, "edge", i));
    edge_locators = std::move(topo.locators);
    edge_src = std::move(topo.sources);
    edge_dst = std::move(topo.targets);
    edge_directed = std::move(topo.directed);

    // The label lists are bounded by node_count and edge_count as set above. Moving these calls
    // earlier would check the ids against counts not yet loaded.
    MIRELO_TRY_STATUS(load_label_index(pg, h.node_label_index_root, strings, node_count, "node",
                                       node_label_index));
    MIRELO_TRY_STATUS(load_label_index(pg, h.edge_label_index_root, strings, edge_count, "edge",
                                       edge_label_index));

    // The compact arrays win when present, then the older per-node lists, and with neither root
    // each node gets empty lists. What is loaded here is still checked entry by entry in
    // load_topology.
    if (h.csr_root != 0) {
        MIRELO_TRY(CsrArrays csr, read_csr_adjacency(pg, h.csr_root, node_count, edge_count));
        out_adjacency = {std::move(csr.out_offsets), std::move(csr.out_edges)};
        in_adjacency = {std::move(csr.in_offsets), std::move(csr.in_edges)};
        undirected_adjacency = {std::move(csr.undirected_offsets), std::move(csr.undirected_edges)};
    } else if (h.legacy_adjacency_root != 0) {
        std::vector<U32Pair> out, in, und;
        MIRELO_TRY(std::vector<U32Pair> heads, read_pair_chain(pg, h.legacy_adjacency_root));
        // Each head pairs a node with the root of its own chain of triples. All the triples are
        // first gathered as (node, edge) pairs, one vector per direction, and only then built into
        // tables.
        for (const auto& [node, list_root] : heads) {
            // The node is checked before its pairs are made, because build_csr_lists is given
            // lists for node_count nodes only.
            if (node >= node_count) {
                return Err{
                    damaged(fmt::format("legacy adjacency names node {} of {}", node, node_count))};
            }
            MIRELO_TRY(std::vector<TripleEntry> list, read_triple_chain(pg, list_root));
            for (const TripleEntry& t : list) {
                if (t.edge >= edge_count) {
                    return Err{damaged(
                        fmt::format("legacy adjacency names edge {} of {}", t.edge, edge_count))};
                }
                // Direction 0 is outgoing, 1 incoming and 2 undirected; another value adds no
                // pair. An entry for edge 9 with direction 1 in the list of node 4 becomes the
                // pair (4, 9) in the incoming vector.
                if (t.direction == 0)
                    out.emplace_back(node, t.edge);
                else if (t.direction == 1)
                    in.emplace_back(node, t.edge);
                else if (t.direction == 2)
                    und.emplace_back(node, t.edge);
            }
        }
        out_adjacency = build_csr_lists(node_count, out);
        in_adjacency = build_csr_lists(node_count, in);
        undirected_adjacency = build_csr_lists(node_count, und);
    } else {
        out_adjacency = CsrAdjacency::empty(node_count);
        in_adjacency = CsrAdjacency::empty(node_count);
        undirected_adjacency = CsrAdjacency::empty(node_count);
    }
    return {};
}

namespace {

// Label lists gathered by a scan, by name in first-seen order, with the first string id that
// named each (the label index chains are keyed by string id).
struct ScannedLabels {
    // This refers to the store's own label map, so add fills the store directly. Only the order
    // vector is lost when the scan ends.
    LabelIdIndex& lists;
    std::vector<std::pair<uint32_t, std::string>> order;

    // Elements must arrive one at a time by id, because a repeat is noticed only at the end of a
    // list. If element 5 carries strings 2 and 8 and both read "A", the first creates the list
    // with 5 and records string 2; the second finds 5 at the back and adds nothing.
    Status<> add(const StringTable& strings, const std::vector<uint32_t>& labels, uint32_t id,
                 std::string_view what) {
        for (uint32_t label_id : labels) {
            auto name = strings.get(label_id);
            if (!name) {
                return Err{
                    damaged(fmt::format("{} {} carries label string {}, outside the string table",
                                        what, id, label_id))};
            }
            // The lookup goes by text and not by string id, since two ids can hold the same text
            // and must share one list.
            auto it = lists.find(*name);
            if (it == lists.end()) {
                it = lists.emplace(std::string(*name), std::vector<uint32_t>{}).first;
                order.emplace_back(label_id, std::string(*name));
            }
            if (it->second.empty() || it->second.back() != id)
                it->second.push_back(id);
        }
        return {};
    }

    // The lists are copied because the store keeps using its own. The lookup cannot miss: add
    // enters each name in the map and in the order together.
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> chain_entries() const {
        std::vector<std::pair<uint32_t, std::vector<uint32_t>>> out;
        out.reserve(order.size());
        for (const auto& [label_id, name] : order)
            out.emplace_back(label_id, lists.find(name)->second);
        return out;
    }
};

// The values are matched to the members of CsrArrays by position, so the sequence out, in,
// undirected, each with offsets before entries, must be kept.
CsrArrays to_csr_arrays(const CsrAdjacency& out, const CsrAdjacency& in, const CsrAdjacency& und) {
    return CsrArrays{out.offsets, out.entries, in.offsets, in.entries, und.offsets, und.entries};
}

}  // namespace

// One pass in page and slot order numbers nodes and edges separately from 0, builds the adjacency,
// and then writes back the chains that are missing. Changing the visiting order would change the
// ids.
Status<> LazyGraphStore::scan_topology(Pager& pg) {
    const uint32_t page_count = pg.header().page_count;
    ScannedLabels node_labels_seen{node_label_index, {}};
    ScannedLabels edge_labels_seen{edge_label_index, {}};
    std::vector<U32Pair> out, in, und;
    uint64_t nodes = 0, edges = 0;

    for (uint32_t p = 1; p < page_count; ++p) {
        MIRELO_TRY(Page page, pg.read_page(p));
        const uint8_t type = page[0];
        // Other page types are passed over before the slot count is read, as only record pages are
        // read by that layout.
        if (type != uint8_t(PageType::NodeData) && type != uint8_t(PageType::EdgeData))
            continue;
        const uint16_t cells = load_u16(page.data() + record_layout::kSlotCount);
        for (uint16_t slot = 0; slot < cells; ++slot) {
            const RecordLocator loc{p, slot};
            auto cell = record_cell(page, slot);
            if (!cell)
                return Err{
                    damaged(fmt::format("page {} slot {}: {}", p, slot, cell.error().message))};
            if (type == uint8_t(PageType::NodeData)) {
                auto rec = decode_node_record(*cell);
                if (!rec)
                    return Err{damaged(fmt::format("node record at page {} slot {}: {}", p, slot,
                                                   rec.error().message))};
                // The id is the number of nodes met before this one, so the first gets 0. One
                // locator is pushed for each id, which keeps node_locators[id] pointing at the
                // right record.
                MIRELO_TRY(const uint32_t id, checked_count(nodes, "nodes"));
                MIRELO_TRY_STATUS(node_labels_seen.add(strings, rec->labels, id, "node"));
                node_locators.push_back(loc);
                ++nodes;
            } else {
                auto rec = decode_edge_record(*cell);
                if (!rec)
                    return Err{damaged(fmt::format("edge record at page {} slot {}: {}", p, slot,
                                                   rec.error().message))};
                MIRELO_TRY(const uint32_t id, checked_count(edges, "edges"));
                MIRELO_TRY_STATUS(edge_labels_seen.add(strings, rec->labels, id, "edge"));
                // A directed edge 4 from node 1 to node 2 gives (1, 4) in out and (2, 4) in in.
                // Undirected, it gives (1, 4) and (2, 4), both in und, so either end finds it.
                if (rec->directed) {
                    out.emplace_back(rec->src, id);
                    in.emplace_back(rec->dst, id);
                } else {
                    und.emplace_back(rec->src, id);
                    und.emplace_back(rec->dst, id);
                }
                // These four arrays grow together, one element per edge, so that a single edge id
                // indexes them all.
                edge_locators.push_back(loc);
                edge_src.push_back(rec->src);
                edge_dst.push_back(rec->dst);
                edge_directed.push_back(rec->directed ? 1 : 0);
                ++edges;
            }
        }
    }
    node_count = static_cast<uint32_t>(nodes);
    edge_count = static_cast<uint32_t>(edges);
    // An edge's page may come before the pages of its nodes, so the ends can be tested only once
    // all nodes are counted. It must also happen before the tables are built, since the ends serve
    // as node positions there.
    for (EdgeId e = 0; e < edge_count; ++e) {
        if (edge_src[e] >= node_count || edge_dst[e] >= node_count) {
            return Err{
                damaged(fmt::format("edge {} joins nodes {} and {}, but the file holds {} nodes", e,
                                    edge_src[e], edge_dst[e], node_count))};
        }
    }
    out_adjacency = build_csr_lists(node_count, out);
    in_adjacency = build_csr_lists(node_count, in);
    undirected_adjacency = build_csr_lists(node_count, und);

    // The write-back goes through this pager, so its header stays the file's own, and sets the
    // roots only after every chain is written: the file names all the new chains or none. Only
    // the chains the file lacks are written; one it has is left as it is (rewriting it would leak
    // its pages). Records lie in id order in the pages this system writes, so a stored locator
    // chain and this scan number the elements alike.
    MIRELO_TRY(Pager::WriteLock lock, pg.lock_for_write());
    // This is a copy. New roots collect in it, and an early return from a failed chain write
    // leaves the pager's header without them.
    FileHeader roots = pg.header();
    if (roots.string_table_root == 0) {
        MIRELO_TRY(roots.string_table_root, write_u32_chain(pg, strings.pages()));
    }
    if (roots.node_locators_root == 0) {
        MIRELO_TRY(roots.node_locators_root, write_record_locators(pg, node_locators));
    }
    if (roots.edge_topology_root == 0) {
        // The writer takes the flags as vector<bool>, while the store keeps one byte per edge; a
        // nonzero byte becomes true.
        const std::vector<bool> directed(edge_directed.begin(), edge_directed.end());
        MIRELO_TRY(roots.edge_topology_root,
                   write_edge_topology(pg, edge_locators, edge_src, edge_dst, directed));
    }
    if (roots.node_label_index_root == 0) {
        MIRELO_TRY(roots.node_label_index_root,
                   write_label_index(pg, node_labels_seen.chain_entries()));
    }
    if (roots.edge_label_index_root == 0) {
        MIRELO_TRY(roots.edge_label_index_root,
                   write_label_index(pg, edge_labels_seen.chain_entries()));
    }
    if (roots.csr_root == 0) {
        MIRELO_TRY(roots.csr_root,
                   write_csr_adjacency(
                       pg, to_csr_arrays(out_adjacency, in_adjacency, undirected_adjacency)));
    }
    // Only the roots are copied back, not the whole struct. The copy was taken before the chains
    // were written, so assigning all of it would set back any other header field those writes
    // changed.
    FileHeader& h = pg.header();
    h.string_table_root = roots.string_table_root;
    h.node_locators_root = roots.node_locators_root;
    h.edge_topology_root = roots.edge_topology_root;
    h.node_label_index_root = roots.node_label_index_root;
    h.edge_label_index_root = roots.edge_label_index_root;
    h.csr_root = roots.csr_root;
    // The chains are already written when the header that names them goes out, and the sync comes
    // last. An error in either step is returned, so the load fails even though the topology is in
    // memory.
    MIRELO_TRY_STATUS(pg.write_header());
    return pg.sync();
}

}  // namespace mirelo
