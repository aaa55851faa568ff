// The triple index the leapfrog join reads: every live edge as (source, label, target, edge id)
// quads in six orderings, held as compact tries or as six sorted quad lists, with its own label
// dictionary and a delta of the edges added and deleted since the representation was built.
// An index never changes once made and is shared as `std::shared_ptr<const TripleIndex>`; its
// representation is shared between an index and those derived from it. One thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/siphash.h"
#include "model/overlay.h"
#include "runtime/ltj/compact.h"

namespace mirelo {

class LazyGraphStore;

enum class IndexRepr : uint8_t { Compact, Array };

// "compact" or "array".
std::string_view index_repr_text(IndexRepr repr);

// MIRELO_LTJ_REPR exactly "compact" or "array" decides; otherwise MIRELO_LTJ_COMPACT exactly "0"
// gives the array form; otherwise compact. Read at every call.
IndexRepr ltj_repr_from_env();

// The form an index of this many quads is built in: the compact form falls back to arrays when
// its bit vectors could not hold the tries.
IndexRepr effective_repr(IndexRepr wanted, uint64_t quad_count);

// The ordering whose leading columns are exactly `fixed`, in fixing order, followed by `asked`
// when fewer than two are fixed (with two or more the first two decide). Columns: 0 source,
// 1 label, 2 target. A column fixed twice, asked while fixed, or out of range is an internal fault.
uint8_t choose_ordering(std::span<const uint8_t> fixed, uint8_t asked);

// Where column c sits in the stored quads of ordering o.
inline uint8_t stored_position(unsigned o, uint8_t c) {
    const auto& cols = kOrders[o];
    return cols[0] == c ? 0 : cols[1] == c ? 1 : 2;
}

// One sorted list per ordering, quads permuted into the ordering's column order.
using QuadLists = std::array<std::vector<Quad>, 6>;

struct IndexRepresentation {
    std::variant<CompactIndex, QuadLists> form;

    IndexRepr kind() const { return form.index() == 0 ? IndexRepr::Compact : IndexRepr::Array; }
    const CompactIndex* compact() const { return std::get_if<CompactIndex>(&form); }
    const QuadLists* arrays() const { return std::get_if<QuadLists>(&form); }

    // The representation of (source, label, target, edge) quads in the given form; the array form
    // sorts each ordering's list over all four columns and keeps equal quads.
    // requires: compact_form_fits(quads.size()) for the compact form
    static IndexRepresentation build(std::vector<Quad> quads, IndexRepr repr);
};

// Quads added and edge ids deleted since a representation was built.
struct TripleDelta {
    QuadLists quads;
    IdSet deleted;

    bool empty() const { return quads[0].empty() && deleted.empty(); }
};

using LabelIds = boost::unordered_flat_map<std::string, uint32_t, StringHash, std::equal_to<>>;

class TripleIndex {
  public:
    // Every live edge of the store: directed edges once per label (and reversed too in the
    // any-direction index), undirected edges once per label in each direction unless they are
    // self-loops. Label ids follow first occurrence over directed, then undirected edges.
    static TripleIndex build(const LazyGraphStore& store, bool anydir);
    // A plain index read from a sidecar: empty delta and coverage (see record_coverage).
    static TripleIndex from_sidecar_parts(IndexRepresentation repr,
                                          std::vector<std::string> label_names);
    // Shares `base`'s representation and coverage, with the given delta and label dictionary.
    static TripleIndex with_delta(const TripleIndex& base, TripleDelta delta,
                                  std::vector<std::string> label_names, LabelIds label_ids);
    // The index brought up to the store's current edges, sharing `base`'s representation; nothing
    // when the change cannot be told as a delta (a base edge or a covered overlay edge changed
    // labels, or covered overlay edges were discarded), when it would pass 200000 quads, or when
    // MIRELO_DISABLE_LTJ_DELTA is exactly "1" (read at every call). The base's own delta is not
    // consulted: each call derives the whole delta against the representation afresh.
    static std::optional<TripleIndex> apply_delta(const TripleIndex& base,
                                                  const LazyGraphStore& store);

    // Notes which of the store's edges the representation covers: the overlay's deleted edges,
    // its edge id end, and the labels under which it holds the overlay's edges, so that a later
    // relabelling of one of them is noticed. Called on a new index before it is shared.
    // requires: the representation holds exactly the store's live edges (right after a build, or
    // a sidecar loaded while the overlay leaves edges untouched)
    void record_coverage(const LazyGraphStore& store);

    std::optional<uint32_t> label_id(std::string_view name) const;
    // The existing id, or the next one after appending the name.
    uint32_t intern_label(std::string_view name);

    const IndexRepresentation& repr() const { return *repr_; }
    const std::shared_ptr<const IndexRepresentation>& shared_repr() const { return repr_; }
    const TripleDelta& delta() const { return delta_; }
    bool has_delta() const { return !delta_.empty(); }
    const std::vector<std::string>& label_names() const { return label_names_; }
    const LabelIds& label_ids() const { return label_ids_; }
    const IdSet& base_deleted() const { return base_deleted_; }
    uint32_t edge_watermark() const { return edge_watermark_; }
    bool anydir() const { return anydir_; }

  private:
    TripleIndex() = default;

    TripleDelta delta_;
    std::vector<std::string> label_names_;
    std::shared_ptr<const IndexRepresentation> repr_;
    IdSet base_deleted_;
    uint32_t edge_watermark_ = 0;
    LabelIds label_ids_;
    bool anydir_ = false;
    // The overlay edges the representation holds, ascending, with the label ids (ascending) it
    // holds them under: edge i has labels[offsets[i] .. offsets[i + 1]). Shared like the
    // representation.
    struct CoveredEdges {
        std::vector<EdgeId> edges;
        std::vector<uint32_t> offsets{0};
        std::vector<uint32_t> labels;
    };
    std::shared_ptr<const CoveredEdges> covered_ = std::make_shared<const CoveredEdges>();
};

// More delta quads than this make a rebuild cheaper than merging them into every cursor answer.
inline constexpr size_t kMaxDeltaQuads = 200000;

}  // namespace mirelo
