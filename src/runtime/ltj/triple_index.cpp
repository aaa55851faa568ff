#include "runtime/ltj/triple_index.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/env.h"
#include "base/huge_pages.h"
#include "runtime/ltj/orderings.h"
#include "store/lazy.h"

namespace mirelo {

namespace {

constexpr uint32_t kNoLabel = 0xFFFFFFFF;

// Keeps the first of each name, in order, and gives the empty text when there is none: a label
// stored twice must not list the edge twice. Edges carry few labels.
void index_names(std::vector<std::string_view>& names) {
    for (size_t i = 1; i < names.size();) {
        if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), names[i]) !=
            names.begin() + static_cast<std::ptrdiff_t>(i))
            names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
        else
            ++i;
    }
    if (names.empty())
        names.emplace_back();
}

// The names an edge is indexed under: its conjunct labels left to right, each once, or the empty
// text for an edge without labels. The views point into `labels`.
std::vector<std::string_view> indexed_names(const LabelType& labels) {
    std::vector<std::string_view> names = labels.conjunct_label_refs();
    index_names(names);
    return names;
}

uint32_t intern_into(std::vector<std::string>& names, LabelIds& ids, std::string_view name) {
    if (auto it = ids.find(name); it != ids.end())
        return it->second;
    const auto id = static_cast<uint32_t>(names.size());
    names.emplace_back(name);
    ids.emplace(std::string(name), id);
    return id;
}

// The quads of one edge under the given label ids; the reverse quad is added for undirected
// edges between two nodes and, in the any-direction index, for every directed edge.
void append_quads(std::vector<Quad>& quads, NodeId s, NodeId t, EdgeId e, bool directed,
                  bool anydir, std::span<const uint32_t> label_ids) {
    const bool reverse = directed ? anydir : s != t;
    for (const uint32_t l : label_ids) {
        quads.push_back({s, l, t, e});
        if (reverse)
            quads.push_back({t, l, s, e});
    }
}

template <class Intern>
void append_edge_quads(std::vector<Quad>& quads, const LazyGraphStore& store, EdgeId e,
                       bool directed, bool anydir, const LabelType& labels, Intern intern) {
    std::vector<uint32_t> ids;
    for (std::string_view name : indexed_names(labels))
        ids.push_back(intern(name));
    append_quads(quads, store.edge_source(e), store.edge_target(e), e, directed, anydir, ids);
}

// The ids an index holds an edge of these labels under, ascending; a name the index does not
// know counts as kNoLabel.
std::vector<uint32_t> held_label_ids(const TripleIndex& index, const LabelType& labels) {
    std::vector<uint32_t> ids;
    for (std::string_view name : indexed_names(labels))
        ids.push_back(index.label_id(name).value_or(kNoLabel));
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

std::string_view index_repr_text(IndexRepr repr) {
    return repr == IndexRepr::Compact ? "compact" : "array";
}

IndexRepr ltj_repr_from_env() {
    if (env_equals("MIRELO_LTJ_REPR", "compact"))
        return IndexRepr::Compact;
    if (env_equals("MIRELO_LTJ_REPR", "array"))
        return IndexRepr::Array;
    if (env_equals("MIRELO_LTJ_COMPACT", "0"))
        return IndexRepr::Array;
    return IndexRepr::Compact;
}

IndexRepr effective_repr(IndexRepr wanted, uint64_t quad_count) {
    return wanted == IndexRepr::Compact && !compact_form_fits(quad_count) ? IndexRepr::Array
                                                                          : wanted;
}

uint8_t choose_ordering(std::span<const uint8_t> fixed, uint8_t asked) {
    auto bad = [&]() -> uint8_t {
        std::string cols;
        for (uint8_t c : fixed)
            cols += fmt::format("{} ", c);
        throw InternalFault(
            fmt::format("no ordering for fixed columns [ {}] and asked column {}", cols, asked));
    };
    for (size_t i = 0; i < fixed.size(); ++i) {
        if (fixed[i] > 2)
            return bad();
        for (size_t j = 0; j < i; ++j)
            if (fixed[j] == fixed[i])
                return bad();
    }
    if (fixed.size() > 3)
        return bad();
    if (fixed.size() >= 2) {
        // The ordering that starts with the first two fixed columns.
        for (uint8_t o = 0; o < 6; ++o)
            if (kOrders[o][0] == fixed[0] && kOrders[o][1] == fixed[1])
                return o;
    }
    if (asked > 2)
        return bad();
    if (fixed.empty())
        return static_cast<uint8_t>(2 * asked);
    if (asked == fixed[0])
        return bad();
    for (uint8_t o = 0; o < 6; ++o)
        if (kOrders[o][0] == fixed[0] && kOrders[o][1] == asked)
            return o;
    return bad();
}

namespace {

QuadLists lists_of(std::vector<Quad> quads) {
    return sorted_quad_lists(std::move(quads));
}

}  // namespace

IndexRepresentation IndexRepresentation::build(std::vector<Quad> quads, IndexRepr repr) {
    if (repr == IndexRepr::Compact)
        return {CompactIndex::build(std::move(quads))};
    return {lists_of(std::move(quads))};
}

namespace {

// The labels of the stored edges as the store's label lists tell them, which it holds in memory:
// reading them costs one pass over the lists, where reading them from the records costs a page
// lookup and a record decode per edge. An edge no list names carries no label, one that a single
// list names carries that label; the lists do not keep the order of an edge's several names, so
// such an edge, and one whose labels the overlay changed, is read from its record.
class StoredEdgeLabels {
  public:
    // The label of an edge the lists leave out.
    static constexpr uint32_t kUnlisted = 0;
    // The record (with the overlay's changes) must be read.
    static constexpr uint32_t kFromRecord = 0xFFFFFFFF;

    explicit StoredEdgeLabels(const LazyGraphStore& store) {
        auto ov = store.overlay.borrow();
        stored_ = std::min(store.edge_count, ov->edge_id_base);
        names_.emplace_back();
        of_edge_.assign(stored_, kUnlisted);
        for (const auto& [name, ids] : store.edge_label_index) {
            const auto slot = static_cast<uint32_t>(names_.size());
            names_.emplace_back(name);
            for (uint32_t e : ids) {
                // A list naming an edge twice leaves it to its record as well.
                if (e < stored_)
                    of_edge_[e] = of_edge_[e] == kUnlisted ? slot : kFromRecord;
            }
        }
        for (const auto& [e, changed] : ov->edge_label_overrides) {
            if (e < stored_)
                of_edge_[e] = kFromRecord;
        }
    }

    // The slot of a stored edge's single name (kUnlisted for none), or kFromRecord.
    uint32_t slot(EdgeId e) const { return e < stored_ ? of_edge_[e] : kFromRecord; }
    size_t slot_count() const { return names_.size(); }
    // The name of a slot; the empty text for kUnlisted. Views into the store's lists.
    std::string_view name(uint32_t slot) const { return names_[slot]; }
    bool is_stored(EdgeId e) const { return e < stored_; }

  private:
    uint32_t stored_ = 0;  // edges below it are stored and not overlay edges
    std::vector<std::string_view> names_;
    std::vector<uint32_t> of_edge_;
};

// The quads of every live edge, directed then undirected, each ascending, with the label ids
// `ix` interns as it meets the names.
std::vector<Quad> live_edge_quads(const LazyGraphStore& store, bool anydir, TripleIndex& ix) {
    const std::vector<EdgeId> directed = store.directed_edge_ids();
    const std::vector<EdgeId> undirected = store.undirected_edge_ids();
    std::vector<Quad> quads;
    // One label per edge is the common case.
    reserve_huge(quads, directed.size() * (anydir ? 2 : 1) + undirected.size() * 2);
    const StoredEdgeLabels stored(store);
    // Each name is interned when the first edge carrying it is met, whichever way its labels
    // were read, so label ids follow first occurrence as with records alone.
    std::vector<uint32_t> slot_ids(stored.slot_count(), kNoLabel);
    // Most edges read from records list the same names as the one before them (a graph has few
    // label sets), and comparing a few short texts costs less than hashing them; the names come
    // as views, with no label type built per edge.
    std::vector<std::string_view> names, last_names;
    std::vector<uint32_t> ids;
    bool have_last = false;
    auto add = [&](EdgeId e, bool directed) {
        const bool is_stored = stored.is_stored(e);
        const NodeId s = is_stored ? store.edge_src[e] : store.edge_source(e);
        const NodeId t = is_stored ? store.edge_dst[e] : store.edge_target(e);
        if (const uint32_t slot = stored.slot(e); slot != StoredEdgeLabels::kFromRecord) {
            uint32_t& id = slot_ids[slot];
            if (id == kNoLabel)
                id = ix.intern_label(stored.name(slot));
            append_quads(quads, s, t, e, directed, anydir, std::span<const uint32_t>(&id, 1));
            return;
        }
        store.edge_label_names(e, names);
        index_names(names);
        if (!have_last || names != last_names) {
            ids.clear();
            for (std::string_view name : names)
                ids.push_back(ix.intern_label(name));
            last_names = names;
            have_last = true;
        }
        append_quads(quads, s, t, e, directed, anydir, ids);
    };
    for (EdgeId e : directed)
        add(e, true);
    for (EdgeId e : undirected)
        add(e, false);
    return quads;
}

}  // namespace

TripleIndex TripleIndex::build(const LazyGraphStore& store, bool anydir) {
    TripleIndex ix;
    ix.anydir_ = anydir;
    // The edge lists and the label slots are given back before the representation takes its
    // memory.
    std::vector<Quad> quads = live_edge_quads(store, anydir, ix);
    const IndexRepr repr = effective_repr(ltj_repr_from_env(), quads.size());
    ix.repr_ = std::make_shared<const IndexRepresentation>(
        IndexRepresentation::build(std::move(quads), repr));
    ix.record_coverage(store);
    return ix;
}

TripleIndex TripleIndex::from_sidecar_parts(IndexRepresentation repr,
                                            std::vector<std::string> label_names) {
    TripleIndex ix;
    ix.repr_ = std::make_shared<const IndexRepresentation>(std::move(repr));
    ix.label_names_ = std::move(label_names);
    for (size_t i = 0; i < ix.label_names_.size(); ++i)
        ix.label_ids_.emplace(ix.label_names_[i], static_cast<uint32_t>(i));
    return ix;
}

TripleIndex TripleIndex::with_delta(const TripleIndex& base, TripleDelta delta,
                                    std::vector<std::string> label_names, LabelIds label_ids) {
    TripleIndex ix;
    ix.delta_ = std::move(delta);
    ix.label_names_ = std::move(label_names);
    ix.repr_ = base.repr_;
    ix.base_deleted_ = base.base_deleted_;
    ix.edge_watermark_ = base.edge_watermark_;
    ix.label_ids_ = std::move(label_ids);
    ix.anydir_ = base.anydir_;
    ix.covered_ = base.covered_;
    return ix;
}

void TripleIndex::record_coverage(const LazyGraphStore& store) {
    auto covered = std::make_shared<CoveredEdges>();
    base_deleted_.clear();
    edge_watermark_ = 0;
    if (auto od = store.overlay_edge_delta()) {
        base_deleted_ = od->deleted;
        edge_watermark_ = od->edge_id_end;
        for (const auto& [e, directed] : od->added) {
            covered->edges.push_back(e);
            for (uint32_t l : held_label_ids(*this, store.edge_labels(e)))
                covered->labels.push_back(l);
            covered->offsets.push_back(static_cast<uint32_t>(covered->labels.size()));
        }
    }
    covered_ = std::move(covered);
}

std::optional<uint32_t> TripleIndex::label_id(std::string_view name) const {
    if (auto it = label_ids_.find(name); it != label_ids_.end())
        return it->second;
    return std::nullopt;
}

uint32_t TripleIndex::intern_label(std::string_view name) {
    return intern_into(label_names_, label_ids_, name);
}

std::optional<TripleIndex> TripleIndex::apply_delta(const TripleIndex& base,
                                                    const LazyGraphStore& store) {
    if (env_equals("MIRELO_DISABLE_LTJ_DELTA", "1"))
        return std::nullopt;
    std::optional<OverlayEdgeDelta> od = store.overlay_edge_delta();
    // Fewer edges than the index covers: the overlay was discarded since, and the index would
    // describe edges the store no longer has.
    if (!od || od->edge_id_end < base.edge_watermark_)
        return std::nullopt;
    std::vector<std::string> names = base.label_names_;
    LabelIds ids = base.label_ids_;
    auto intern = [&](std::string_view name) { return intern_into(names, ids, name); };
    std::vector<Quad> quads;
    const CoveredEdges& covered = *base.covered_;
    size_t next_covered = 0;
    for (const auto& [e, directed] : od->added) {
        if (e < base.edge_watermark_) {
            // The representation holds this overlay edge under the labels it had then; one that
            // changed labels since cannot be told as a delta.
            while (next_covered < covered.edges.size() && covered.edges[next_covered] < e)
                ++next_covered;
            if (next_covered == covered.edges.size() || covered.edges[next_covered] != e)
                return std::nullopt;
            const auto held =
                std::span<const uint32_t>(covered.labels)
                    .subspan(covered.offsets[next_covered],
                             covered.offsets[next_covered + 1] - covered.offsets[next_covered]);
            const std::vector<uint32_t> now = held_label_ids(base, store.edge_labels(e));
            if (!std::equal(now.begin(), now.end(), held.begin(), held.end()) ||
                std::find(now.begin(), now.end(), kNoLabel) != now.end())
                return std::nullopt;
            continue;
        }
        append_edge_quads(quads, store, e, directed, base.anydir_, store.edge_labels(e), intern);
        if (quads.size() > kMaxDeltaQuads)
            return std::nullopt;
    }
    TripleDelta delta;
    for (EdgeId e : od->deleted)
        if (!base.base_deleted_.contains(e))
            delta.deleted.insert(e);
    delta.quads = lists_of(std::move(quads));
    return with_delta(base, std::move(delta), std::move(names), std::move(ids));
}

}  // namespace mirelo
