// The leaves of the pattern interpreter: node scans and single-edge scans, and the element tests
// that scans, expansions and path searches share. Candidates come from the cheapest source the
// store offers (an equality index, the shortest required-label list, every element) and each is
// still tested, so a wide candidate list never adds a wrong row. An element without labels
// satisfies no label of a pattern: label expressions are evaluated over its actual label set.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "model/value.h"
#include "runtime/binding.h"
#include "syntax/pattern.h"

namespace mirelo {

class EngineContext;
class LazyGraphStore;

// One descriptor prepared for testing many elements: which parts of the element the test must
// read at all (a pattern without labels reads no labels, one without property demands no
// properties; properties are read only for elements whose labels pass). After enough label
// tests through element reads, a test answers labels from membership sets built once from the
// store's label lists, which hold exactly the live elements carrying each label.
class ElementTest {
  public:
    explicit ElementTest(const Descriptor* desc);
    bool node(const LazyGraphStore& store, NodeId id) const;
    bool edge(const LazyGraphStore& store, EdgeId id) const;
    // Passes every element without reading anything.
    bool trivial() const { return !labels_ && !props_; }
    const Descriptor* descriptor() const { return desc_; }

  private:
    // Label tests through element reads before the membership sets are built: a set costs a
    // pass over a label list, about as much as this many element reads.
    static constexpr uint32_t kReadsBeforeSets = 2048;
    enum class Kind : uint8_t { None, Nodes, Edges };
    struct Members {
        std::string_view label;
        std::vector<uint64_t> bits;  // bit i: element i carries the label
    };

    bool labels_pass(const LazyGraphStore& store, uint32_t id, Kind kind) const;
    bool props_pass(const PropertyMap& props) const;
    void build_members(const LazyGraphStore& store, Kind kind) const;
    bool members_satisfy(uint32_t id, const LabelType& pattern) const;

    const Descriptor* desc_;
    bool labels_ = false;  // the label expression can fail
    bool props_ = false;   // a record type or value predicates to check
    mutable uint32_t reads_ = 0;
    mutable Kind built_ = Kind::None;
    mutable std::vector<Members> members_;
};

// Whether an element carrying exactly `labels` satisfies the pattern's label expression. `Star`
// and `Top` hold for every element; a label needs to be carried.
bool labels_satisfy(std::span<const std::string_view> labels, const LabelType& pattern);

// Whether the node (edge) passes the descriptor; no descriptor passes everything.
bool node_matches(EngineContext& ctx, NodeId id, const Descriptor* desc);
bool edge_matches(EngineContext& ctx, EdgeId id, const Descriptor* desc);
// Every predicate names a present property whose value compares true; a missing property or a
// comparison without an answer fails.
bool value_preds_hold(const std::vector<ValuePred>& preds, const PropertyMap& props);

// The candidates of a node pattern, before testing: an equality index answer, else the shortest
// required-label list, else every live node.
std::vector<NodeId> node_candidates(const LazyGraphStore& store, const Descriptor* desc);
// The same for directed (undirected) edges, without the index step.
std::vector<EdgeId> edge_candidates(const LazyGraphStore& store, const Descriptor* desc,
                                    bool directed);

// The Node arm: one zero-length row per matching node, in candidate order, stopping at `limit`
// rows (0: no limit).
BindingRows scan_nodes(EngineContext& ctx, const PathPattern::Node& pattern, uint64_t limit);
// Every traversal of one edge pattern (EdgeRight, EdgeLeft, EdgeUndirected, EdgeAnyDirection):
// directed edges once per orientation the pattern allows, an undirected edge from both ends,
// except that an undirected self-loop is one path and gives one row. Takes no row limit.
BindingRows scan_edges(EngineContext& ctx, const PathPattern& pattern);

}  // namespace mirelo
