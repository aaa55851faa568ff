// The graph store behind one connection: an immutable base read from the database file (the
// small hot structures in memory, records read through the pager on demand) plus an overlay of
// every change since open. The base members are filled once while the store is opened and never
// written afterwards; everything that changes sits in a single-threaded borrow cell. One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/borrow_cell.h"
#include "base/index_kind.h"
#include "base/result.h"
#include "base/siphash.h"
#include "model/element_binding.h"
#include "model/label_type.h"
#include "model/overlay.h"
#include "model/value.h"
#include "pager/pager.h"
#include "store/disk_index.h"
#include "store/graph_type.h"
#include "store/overlay_index.h"
#include "store/record.h"
#include "store/secondary_index.h"
#include "store/string_table.h"
#include "store/undo_journal.h"
#include "store/vector_store.h"

namespace mirelo {

// Per-node edge lists in compressed sparse row form: the edges of node n are
// entries[offsets[n] .. offsets[n+1]), in stored order. Loaded tables are checked at open:
// node count + 1 offsets, non-decreasing, starting at 0 and ending at entries.size().
struct CsrAdjacency {
    std::vector<uint32_t> offsets;
    std::vector<EdgeId> entries;

    // The edges of `node`; empty for a node the table does not cover.
    std::span<const EdgeId> edges_of(NodeId node) const {
        if (uint64_t{node} + 1 >= offsets.size())
            return {};
        return {entries.data() + offsets[node], entries.data() + offsets[node + 1]};
    }
    // node_count + 1 zero offsets and no entries.
    static CsrAdjacency empty(uint32_t node_count);
    bool operator==(const CsrAdjacency&) const = default;
};

// A stable counting sort of (node, edge) pairs; within a node the input order is kept.
// requires: every node of `pairs` is below n (an internal fault otherwise).
CsrAdjacency build_csr_lists(uint32_t n, std::span<const U32Pair> pairs);

// Label name to the base element ids carrying it, in stored (or scan) order.
using LabelIdIndex =
    boost::unordered_flat_map<std::string, std::vector<uint32_t>, StringHash, std::equal_to<>>;
using VectorStores = boost::unordered_flat_map<std::string, std::shared_ptr<const VectorStore>,
                                               StringHash, std::equal_to<>>;

// Removes every occurrence of `name`, keeping the order of the rest.
void remove_label_name(std::vector<std::string>& names, std::string_view name);

// The page cache every open uses.
inline constexpr std::size_t kStorePageCache = 2000;

struct MemoryGraphStore;

// The refusal of a plain node delete: the node still has live edges.
struct NodeDeleteRefusal {
    std::vector<EdgeId> edges;
    NodeId node = 0;
};

// The edge changes the overlay holds, for bringing a cached triple index up to date.
struct OverlayEdgeDelta {
    std::vector<std::pair<EdgeId, bool>> added;  // live overlay edges ascending, with directedness
    IdSet deleted;                               // base and overlay ids
    uint32_t edge_id_end = 0;                    // every edge id handed out is below it
};

// The identity of the stored base graph.
struct GraphCounters {
    std::string_view path;
    uint64_t node_count = 0;
    uint64_t edge_count = 0;
    uint64_t file_identity = 0;
};

// What keeps the overlay index exact across index creation and discards.
struct OverlayIndexUpkeep {
    // The (label, property) pairs the overlay index was filed for; a change refiles everything.
    IndexPairSet filed_pairs;
    // The registry was borrowed for change while the overlay held node changes.
    bool registry_saw_changes = false;
    // Stored nodes changed and then discarded after such a borrow: an index may have been built
    // from their discarded values, so they are always answered from the overlay index.
    IdSet stale_base;
    // The overlay index was emptied and the stale base nodes must be filed again.
    bool refile_stale = false;
};

class LazyGraphStore {
  public:
    // ---- opening ----

    // Creates an empty database first when the path has no metadata (missing, or unreadable).
    static Result<std::unique_ptr<LazyGraphStore>> open_or_create(const std::string& path);
    static Result<std::unique_ptr<LazyGraphStore>> open(const std::string& path);
    static Result<std::unique_ptr<LazyGraphStore>> open_with_cache(const std::string& path,
                                                                   std::size_t cache_pages);
    // Takes the pager over; on failure everything built is released with it.
    static Result<std::unique_ptr<LazyGraphStore>> load(Pager pager, std::string path);
    // Only the pager and the catalog of a database file (its header, the stored catalog when
    // it has one, DEFAULT made active when it names no active type), for an import that installs
    // DEFAULT in the file it has just written. Nothing else is read or checked: the result is
    // for catalog(), catalog_mut() and persist_catalog() alone and reads as an empty graph.
    static Result<std::unique_ptr<LazyGraphStore>> open_catalog_only(const std::string& path);

    LazyGraphStore(const LazyGraphStore&) = delete;
    LazyGraphStore& operator=(const LazyGraphStore&) = delete;
    ~LazyGraphStore();

    // ---- base records ----

    // requires: id < node_count (edge_count). A record that cannot be read or decoded throws
    // CorruptData: the open checks locators and chains, not every record.
    NodeRecord read_node_record(NodeId id) const;
    EdgeRecord read_edge_record(EdgeId id) const;
    // The same, reporting damage as an invalid-data error (the open-time passes use these).
    Result<NodeRecord> try_read_node_record(NodeId id) const;
    Result<EdgeRecord> try_read_edge_record(EdgeId id) const;
    // The cell of a node (edge) record, read through the pager's cache with no page copy;
    // valid until the next call on `pg`. Node and edge records share this path and its cache.
    Result<std::span<const uint8_t>> stored_cell(Pager& pg, bool edge, uint32_t id) const;
    // String ids resolve in `strings`; one outside the table throws CorruptData.
    PropertyMap decode_properties(const PropertyPairs& props) const;
    Value stored_to_value(const PropertyValue& value) const;
    Result<PropertyMap> try_decode_properties(const PropertyPairs& props) const;
    Result<Value> try_stored_to_value(const PropertyValue& value) const;
    // The text of an external-id string id; an id outside the table, or a table that cannot be
    // loaded, throws CorruptData (the load is tried again on the next call).
    std::string external_id_string(uint32_t id) const;

    // ---- reads over base plus overlay ----
    // Element reads answer deleted elements with their last state; scans answer only live
    // elements in ascending id order, base before overlay. Every answer is a fresh value.

    PropertyMap node_properties(NodeId id) const;
    PropertyMap edge_properties(EdgeId id) const;
    LabelType node_labels(NodeId id) const;
    LabelType edge_labels(EdgeId id) const;
    NodeId edge_source(EdgeId id) const;
    NodeId edge_target(EdgeId id) const;
    bool edge_is_directed(EdgeId id) const;
    ElementBinding edge_binding(EdgeId id) const;
    std::string node_external_id(NodeId id) const;
    std::string edge_external_id(EdgeId id) const;

    std::vector<NodeId> node_ids() const;
    std::vector<EdgeId> directed_edge_ids() const;
    std::vector<EdgeId> undirected_edge_ids() const;
    // Absent when the base has no list for the label and no live element gains it through the
    // overlay; the caller then scans. A present empty list is a real answer.
    std::optional<std::vector<NodeId>> node_ids_with_label(std::string_view label) const;
    std::optional<std::vector<EdgeId>> directed_edge_ids_with_label(std::string_view label) const;
    std::optional<std::vector<EdgeId>> undirected_edge_ids_with_label(std::string_view label) const;

    // Live edges of a node (the node itself is not tested for deletion): base edges in stored
    // order, then overlay edges in insertion order.
    std::vector<EdgeId> out_edges(NodeId node) const;
    std::vector<EdgeId> in_edges(NodeId node) const;
    std::vector<EdgeId> undirected_edges(NodeId node) const;

    // ---- reads for row-at-a-time execution ----
    // The same answers as the reads above, without building maps, label types or id lists.
    // Each call borrows the overlay shared; a visitor holds the borrow while it runs, so f may
    // call any read but must not change the store. Visitors return false when f stopped them
    // by returning false (f may also return void).

    // The main string table's id of a text; absent when no stored string equals it. The map is
    // built on the first call (one pass over the table) and kept until the store reopens.
    std::optional<uint32_t> string_id(std::string_view text) const;

    // The value node_properties(id) holds under `name`, or absent. A stored element costs one
    // name probe, one cached page lookup with no copy and a walk over its cell that skips the
    // other properties and decodes only this one; an overlay element one map probe.
    std::optional<Value> node_property(NodeId id, std::string_view name) const;
    std::optional<Value> edge_property(EdgeId id, std::string_view name) const;

    // Whether node_labels(id) lists `label`; a stored element compares the label ids of its
    // record (no property is decoded, no LabelType built).
    bool node_has_label(NodeId id, std::string_view label) const;
    bool edge_has_label(EdgeId id, std::string_view label) const;
    // The names node_labels(id) lists, in its order, into `out` (cleared first). The views
    // stay valid until the store next changes, discards or saves.
    void node_label_names(NodeId id, std::vector<std::string_view>& out) const;
    void edge_label_names(EdgeId id, std::vector<std::string_view>& out) const;

    // f(EdgeId) for each edge out_edges(node) (in_edges, undirected_edges) lists, in the same
    // order: the stored CSR span, then the overlay's list, deleted edges skipped; nothing copied.
    template <class F>
    bool for_each_out_edge(NodeId node, F&& f) const;
    template <class F>
    bool for_each_in_edge(NodeId node, F&& f) const;
    template <class F>
    bool for_each_undirected_edge(NodeId node, F&& f) const;

    // f(id) for each id node_ids_with_label(label) (and the edge twins) lists, in the same
    // order, walking the stored list in place. NoList when that read would be absent (nothing
    // is visited; the caller scans). A stored element the overlay gives the label costs one
    // record read, to skip it when the stored list holds it already.
    enum class LabelScan : uint8_t { Done, Stopped, NoList };
    template <class F>
    LabelScan for_each_node_with_label(std::string_view label, F&& f) const;
    template <class F>
    LabelScan for_each_directed_edge_with_label(std::string_view label, F&& f) const;
    template <class F>
    LabelScan for_each_undirected_edge_with_label(std::string_view label, F&& f) const;

    // ---- automatic indexes ----

    // Every (label, property) whose values identify the stored nodes of the label, indexed from
    // the stored records; fails only on a damaged record.
    Result<SecondaryIndexes> build_auto_indexes() const;

    // ---- catalog access and DEFAULT upkeep ----

    BorrowCell<GraphTypeCatalog>::Ref catalog() const { return catalog_cell.borrow(); }
    BorrowCell<GraphTypeCatalog>::RefMut catalog_mut() { return catalog_cell.borrow_mut(); }
    BorrowCell<SecondaryIndexes>::Ref secondary_indexes() const { return registry_cell.borrow(); }
    // An index built through this borrow sees the overlay's current changes; the store notes it,
    // so that a later discard does not leave the index answering for discarded values.
    BorrowCell<SecondaryIndexes>::RefMut secondary_indexes_mut();
    // Rewrites the catalog chain and page 0 (root and active name) now, synced before success.
    Status<> persist_catalog();
    // Infers DEFAULT again when it is marked or missing; leaves `active` alone, writes nothing.
    // requires: no borrow of the catalog is held by the caller.
    void ensure_default_graph_type() const;
    // The active type's schema (DEFAULT kept current first), or the permissive schema when no
    // type is active or the active name has no entry. requires: as ensure_default_graph_type.
    SchemaRef active_graph_type() const;
    SchemaRef infer_default_graph_type() const;

    // ---- mutations: every change goes to the overlay, nothing to the file ----
    // Node mutations append the node id to the change log (property and label operations
    // before they look at the id); edge mutations log nothing. Operations on an overlay id past
    // the end of its list change nothing.

    // Refused when the store would hold more nodes (edges) than 32-bit ids can number.
    Result<NodeId, std::string> insert_node(LabelType labels, PropertyMap props);
    // Refused when an endpoint is not a live node: an edge to nothing would break every later
    // read of its endpoints.
    Result<EdgeId, std::string> insert_edge(NodeId source, NodeId target, bool directed,
                                            LabelType labels, PropertyMap props);
    void delete_edge(EdgeId id);
    // Deletes every live incident edge, then the node.
    void detach_delete_node(NodeId id);
    // A refusal lists the live incident edges (out, in, undirected, as the reads report them);
    // absent when the node was deleted.
    std::optional<NodeDeleteRefusal> delete_node(NodeId id);
    bool node_exists(NodeId id) const;
    // Drops every unsaved change (the overlay index with them); the id bases stay.
    void discard_overlay();
    // A statement's own changes: between begin_statement and either end the mutations are
    // journalled; undo_statement takes back exactly those (newest first, at a cost in
    // proportion to them) and keeps the overlay index exact; earlier changes stay.
    void begin_statement();
    void end_statement();
    void undo_statement();
    // Not deleted, and a stored id or one the overlay handed out.
    bool edge_exists(EdgeId id) const;
    void set_node_property(NodeId id, std::string_view name, Value value);
    void set_edge_property(EdgeId id, std::string_view name, Value value);
    void replace_node_properties(NodeId id, PropertyMap props);
    void replace_edge_properties(EdgeId id, PropertyMap props);
    void remove_node_property(NodeId id, std::string_view name);
    void remove_edge_property(EdgeId id, std::string_view name);
    void add_node_label(NodeId id, std::string_view label);
    void add_edge_label(EdgeId id, std::string_view label);
    void remove_node_label(NodeId id, std::string_view label);
    void remove_edge_label(EdgeId id, std::string_view label);

    // ---- index lookups and overlay summaries ----

    // Files the nodes logged since the last call into the overlay index; false when index
    // answers must not be used now. Reads MIRELO_DISABLE_OVERLAY_INDEX at every call.
    bool sync_overlay_index() const;
    // Absent when no usable index answers: the caller evaluates without an index. Present
    // answers list live nodes: stored ids in index order, then the overlay index's ids.
    std::optional<std::vector<NodeId>> index_lookup_eq(std::string_view label,
                                                       std::string_view prop,
                                                       const Value& value) const;
    std::optional<std::vector<NodeId>> index_lookup_range(std::string_view label,
                                                          std::string_view prop, ValueBound lower,
                                                          ValueBound upper) const;
    std::optional<std::vector<NodeId>> index_ordered_node_ids(std::string_view label,
                                                              std::string_view prop,
                                                              bool ascending) const;
    // Absent once a base edge's labels changed: that cannot be told as a delta.
    std::optional<OverlayEdgeDelta> overlay_edge_delta() const;
    // Present only while the overlay leaves the stored nodes, edges and edge labels untouched.
    std::optional<GraphCounters> persisted_graph_counters() const;
    std::optional<std::span<const uint8_t>> persisted_ltj_bytes() const;
    // Null unless vectors are on and no node was inserted or deleted.
    const VectorStore* vector_store(std::string_view attribute) const;

    // ---- save ----

    // The live graph renumbered densely: live nodes in id order, then live directed edges, then
    // live undirected edges, each in id order; an edge with a dead endpoint is left out.
    MemoryGraphStore materialize() const;
    // Writes base plus overlay, the catalog and the declared index definitions as a new file that
    // replaces the one at `target`, and deletes its LTJ sidecar. On success the store then reads
    // the new file (its numbering, counts and catalog chain) with an empty overlay, so later
    // catalog writes and discards lose nothing; on failure it is unchanged. Element ids follow
    // the saved file's dense numbering afterwards, so anything cached by id (a triple index) is
    // stale once save succeeds.
    Status<> save(const std::string& target);

    // ---- members ----
    // Base data: filled at open, never written afterwards (save included).

    StringTable strings;                       // main table: labels, property keys, string values
    std::vector<RecordLocator> node_locators;  // index = NodeId
    std::vector<RecordLocator> edge_locators;  // index = EdgeId
    std::vector<NodeId> edge_src;
    std::vector<NodeId> edge_dst;
    std::vector<uint8_t> edge_directed;  // 1 = directed
    CsrAdjacency out_adjacency;          // base directed edges by source
    CsrAdjacency in_adjacency;           // base directed edges by target
    CsrAdjacency undirected_adjacency;   // base undirected edges under both ends (self-loops twice)
    std::string path;
    std::optional<std::vector<uint32_t>>
        external_id_pages;  // absent: external ids are in `strings`
    std::optional<std::vector<uint8_t>>
        ltj_bytes;  // always absent: the triple index has its own file
    LabelIdIndex node_label_index;
    LabelIdIndex edge_label_index;
    VectorStores vector_stores;
    bool vectors_enabled = true;

    mutable BorrowCell<Pager> pager;  // reads borrow it exclusively: they update the cache
    mutable BorrowCell<std::optional<StringTable>> external_id_strings;  // loaded on first use
    mutable BorrowCell<GraphTypeCatalog> catalog_cell;
    mutable BorrowCell<SecondaryIndexes> registry_cell;
    mutable BorrowCell<OverlayIndex> overlay_index;
    mutable BorrowCell<GraphOverlay> overlay;
    mutable BorrowCell<OverlayIndexUpkeep> index_upkeep;
    mutable BorrowCell<UndoJournal> undo_journal;

    uint64_t file_identity = 0;
    uint32_t node_count = 0;  // lengths of the lists as loaded, not the header's counts
    uint32_t edge_count = 0;
    uint32_t catalog_root = 0;     // follows every catalog rewrite
    uint32_t index_spec_root = 0;  // used at open only

  private:
    // The page a run of record reads last used; page 0 never holds records.
    struct RecordPage {
        uint32_t number = 0;
        Page bytes{};
    };
    struct BaseStrings {
        StringTable strings;
        std::optional<std::vector<uint32_t>> external_id_pages;
    };

    LazyGraphStore(Pager pager, std::string path);
    // The main string table (from its page list, or every StringTable page of older files) and
    // the page list of the external-id table.
    static Result<BaseStrings> load_strings(Pager& pager);
    // Locators, endpoints, label maps and adjacency, from the stored chains or by a full page
    // scan whose results are written back; everything loaded is checked against the counts.
    Status<> load_topology();
    // The header's roots and identity, then the stored catalog (DEFAULT active when none is):
    // what every open takes from the file besides the graph.
    void take_header_roots(const FileHeader& header);
    Status<> load_stored_catalog();
    void activate_default_if_none();
    Status<> load_stored_topology(Pager& pg);
    Status<> scan_topology(Pager& pg);
    // The labels and scalar properties of a node record (decode_node_scalars_into, the lists'
    // storage reused) through `last` when it holds the record's page (a pass in id order meets
    // each page once), else through the pager into `last`. requires: last != nullptr
    Status<> read_node_scalars_cached(NodeId id, RecordPage* last, std::vector<uint32_t>& labels,
                                      std::vector<StoredScalar>& props) const;

    std::optional<Value> element_property(bool edge, uint32_t id, std::string_view name) const;
    bool element_has_label(bool edge, uint32_t id, std::string_view label) const;
    void element_label_names(bool edge, uint32_t id, std::vector<std::string_view>& out) const;
    // Whether the stored record of a base element carries the label (false when the label is
    // not in the string table).
    bool stored_has_label(bool edge, uint32_t id, std::string_view label) const;
    template <class F>
    static bool visit_adjacent(const CsrAdjacency& csr, const IdMap<std::vector<EdgeId>>& added,
                               const GraphOverlay& ov, NodeId node, F& f);
    template <class F>
    LabelScan visit_labelled(bool edge, std::optional<bool> directed, std::string_view label,
                             F& f) const;

    using StringIds =
        boost::unordered_flat_map<std::string_view, uint32_t, StringHash, std::equal_to<>>;
    mutable BorrowCell<std::optional<StringIds>> string_ids_;  // views into `strings`
};

namespace lazy_detail {

// Calls f(x); true unless f returned false.
template <class F, class X>
bool visit_one(F& f, X x) {
    if constexpr (std::is_same_v<std::invoke_result_t<F&, X>, bool>) {
        return f(x);
    } else {
        f(x);
        return true;
    }
}

bool carries_label(const LabelType& labels, std::string_view label);

}  // namespace lazy_detail

template <class F>
bool LazyGraphStore::visit_adjacent(const CsrAdjacency& csr,
                                    const IdMap<std::vector<EdgeId>>& added, const GraphOverlay& ov,
                                    NodeId node, F& f) {
    const bool any_deleted = !ov.deleted_edges.empty();
    for (EdgeId e : csr.edges_of(node)) {
        if (any_deleted && ov.deleted_edges.contains(e))
            continue;
        if (!lazy_detail::visit_one(f, e))
            return false;
    }
    if (added.empty())
        return true;
    if (auto it = added.find(node); it != added.end()) {
        for (EdgeId e : it->second) {
            if (any_deleted && ov.deleted_edges.contains(e))
                continue;
            if (!lazy_detail::visit_one(f, e))
                return false;
        }
    }
    return true;
}

template <class F>
bool LazyGraphStore::for_each_out_edge(NodeId node, F&& f) const {
    auto ov = overlay.borrow();
    return visit_adjacent(out_adjacency, ov->out_adjacency, *ov, node, f);
}

template <class F>
bool LazyGraphStore::for_each_in_edge(NodeId node, F&& f) const {
    auto ov = overlay.borrow();
    return visit_adjacent(in_adjacency, ov->in_adjacency, *ov, node, f);
}

template <class F>
bool LazyGraphStore::for_each_undirected_edge(NodeId node, F&& f) const {
    auto ov = overlay.borrow();
    return visit_adjacent(undirected_adjacency, ov->undirected_adjacency, *ov, node, f);
}

// One walk serves nodes (`directed` absent) and both edge kinds; it follows the order of the
// list-building label scans.
template <class F>
LazyGraphStore::LabelScan LazyGraphStore::visit_labelled(bool edge, std::optional<bool> directed,
                                                         std::string_view label, F& f) const {
    const LabelIdIndex& index = edge ? edge_label_index : node_label_index;
    auto found = index.find(label);
    const std::vector<uint32_t>* base = found == index.end() ? nullptr : &found->second;
    auto ov = overlay.borrow();
    const IdSet& deleted = edge ? ov->deleted_edges : ov->deleted_nodes;
    const IdMap<LabelOverride>& overrides =
        edge ? ov->edge_label_overrides : ov->node_label_overrides;
    const uint32_t stored_count = edge ? edge_count : node_count;
    const auto of_direction = [&](uint32_t e) {
        return !directed || (edge_directed[e] != 0) == *directed;
    };
    const std::size_t added = edge ? ov->edges.size() : ov->nodes.size();
    if (deleted.empty() && overrides.empty() && added == 0) {
        // Nothing of this kind changed: the stored list is the answer.
        if (!base)
            return LabelScan::NoList;
        for (uint32_t id : *base) {
            if (directed && (edge_directed[id] != 0) != *directed)
                continue;
            if (!lazy_detail::visit_one(f, id))
                return LabelScan::Stopped;
        }
        return LabelScan::Done;
    }
    bool any = false;
    if (base) {
        for (uint32_t id : *base) {
            if (!of_direction(id) || (!deleted.empty() && deleted.contains(id)))
                continue;
            if (!overrides.empty()) {
                auto o = overrides.find(id);
                if (o != overrides.end() && o->second.removed.contains(label))
                    continue;
            }
            any = true;
            if (!lazy_detail::visit_one(f, id))
                return LabelScan::Stopped;
        }
    }
    for (const auto& [id, o] : overrides) {
        if (!o.added.contains(label) || id >= stored_count || !of_direction(id) ||
            deleted.contains(id))
            continue;
        if (base && stored_has_label(edge, id, label))
            continue;
        any = true;
        if (!lazy_detail::visit_one(f, id))
            return LabelScan::Stopped;
    }
    const uint32_t id_base = edge ? ov->edge_id_base : ov->node_id_base;
    for (std::size_t i = 0; i < added; ++i) {
        const uint32_t id = id_base + static_cast<uint32_t>(i);
        if (edge && ov->edges[i].directed != *directed)
            continue;
        const LabelType& labels = edge ? ov->edges[i].labels : ov->nodes[i].labels;
        if (deleted.contains(id) || !lazy_detail::carries_label(labels, label))
            continue;
        any = true;
        if (!lazy_detail::visit_one(f, id))
            return LabelScan::Stopped;
    }
    return base || any ? LabelScan::Done : LabelScan::NoList;
}

template <class F>
LazyGraphStore::LabelScan LazyGraphStore::for_each_node_with_label(std::string_view label,
                                                                   F&& f) const {
    return visit_labelled(false, std::nullopt, label, f);
}

template <class F>
LazyGraphStore::LabelScan LazyGraphStore::for_each_directed_edge_with_label(std::string_view label,
                                                                            F&& f) const {
    return visit_labelled(true, true, label, f);
}

template <class F>
LazyGraphStore::LabelScan LazyGraphStore::for_each_undirected_edge_with_label(
    std::string_view label, F&& f) const {
    return visit_labelled(true, false, label, f);
}

// ---- index creation (CREATE INDEX and the replay of stored definitions at open) ----

// Builds a declared index over the current graph (stored and overlay nodes, their current labels
// and properties) and registers it. Fails with "a {} index already exists on (:{} {{}}); drop it
// first" when the pair already has an index of this kind; the registry is then unchanged.
Result<IndexInfo, std::string> create_index(SecondaryIndexes& registry, const LazyGraphStore& store,
                                            std::string name, std::string_view label,
                                            std::string_view prop, IndexKind kind);
// The same; the open sequence calls it once per stored definition and discards the result.
Result<IndexInfo, std::string> replay_ddl_index(SecondaryIndexes& registry,
                                                const LazyGraphStore& store, std::string name,
                                                std::string_view label, std::string_view prop,
                                                IndexKind kind);

// Keeps, in order, the ids whose current labels include `label`; reuses the list's storage.
std::vector<NodeId> retain_ids_with_label(std::vector<NodeId> ids, const LazyGraphStore& store,
                                          std::string_view label);

// ---- label edits of overlay elements ----

// The names with `label` appended unless already present.
LabelType label_type_add_label(const LabelType& labels, std::string_view label);
// The names without any occurrence of `label`; Star when none is left.
LabelType label_type_remove_label(const LabelType& labels, std::string_view label);

// Keeps, in order, the registry ids that are live stored nodes the overlay index has not taken
// over (not deleted, not shadowed, below the node id base); reuses the list's storage.
std::vector<NodeId> retain_live_base_ids(std::vector<NodeId> ids, const GraphOverlay& overlay,
                                         const OverlayIndex& overlay_index);

}  // namespace mirelo
