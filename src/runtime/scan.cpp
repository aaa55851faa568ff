/*
 * Finds the nodes and edges that match a descriptor and turns them into rows of a short path plus
 * a binding. A scan first asks the store for candidates, narrowed by label or, for nodes, by an
 * index on an equality predicate. The candidate list may be too wide, so each element still goes
 * through an ElementTest, which checks labels first and reads properties only if the descriptor
 * needs them. After enough label reads the test switches to bitmaps built from the store's label
 * lists, so one test object is meant to serve a whole scan.
 */
#include "runtime/scan.h"

#include <utility>

#include "runtime/engine.h"
#include "store/lazy.h"
#include "typing/variable_type.h"

namespace mirelo {

namespace {

bool is_any_label(const LabelType& label) {
    return label.is<LabelType::Star>() || label.is<LabelType::Top>();
}

// An open record without fields is met by every property map, so it needs no reading.
bool is_any_record(const PropertyType& props) {
    const auto* open = props.get_if<PropertyType::Open>();
    return open != nullptr && open->fields.empty();
}

// The record is closed and holds the simple type of each value, so the element's actual properties
// can be compared with the descriptor's record type.
PropertyType record_type_of(const PropertyMap& props) {
    TypeMap fields;
    for (const auto& [name, value] : props)
        fields.emplace(name, simple_type_of_value(value));
    return PropertyType::closed(std::move(fields));
}

// Of the label lists the store has for `labels`, the shortest (the first of equal lengths).
template <class Lookup>
std::optional<std::vector<uint32_t>> shortest_label_list(
    const std::vector<std::string_view>& labels, Lookup&& lookup) {
    // Stays empty when the store has a list for none of the labels, or when there are no labels;
    // the callers then fall back to all ids.
    std::optional<std::vector<uint32_t>> best;
    for (std::string_view label : labels) {
        auto ids = lookup(label);
        if (ids && (!best || ids->size() < best->size()))
            best = std::move(ids);
    }
    return best;
}

BindingPath edge_path(NodeId from, ElementBinding edge, NodeId to) {
    BindingPath path;
    path.reserve(3);
    path.emplace_back(ElementBinding::Node{from});
    path.push_back(std::move(edge));
    path.emplace_back(ElementBinding::Node{to});
    return path;
}

// Returns a reference, so the empty case needs a static object that outlives the call.
const std::optional<std::string>& var_of(const Descriptor* desc) {
    static const std::optional<std::string> none;
    return desc != nullptr ? desc->var : none;
}

// EdgeRight (outgoing = true) or EdgeLeft rows over the live directed edges; ticks once per
// candidate and ends early, keeping its rows, when the budget is exhausted.
BindingRows scan_directed(EngineContext& ctx, const Descriptor* desc, bool rightward) {
    const LazyGraphStore& store = ctx.store;
    // One test for the whole loop: its read count and bitmaps build up from edge to edge.
    const ElementTest test(desc);
    BindingRows rows;
    for (EdgeId e : edge_candidates(store, desc, true)) {
        if (ctx.budget.tick())
            break;
        if (!test.edge(store, e))
            continue;
        // The path runs in the direction of the pattern, so a leftward scan puts the target first:
        // an edge from 1 to 2 gives 2, edge, 1.
        const NodeId src = store.edge_source(e), dst = store.edge_target(e);
        rows.emplace_back(rightward ? edge_path(src, ElementBinding::Edge{e}, dst)
                                    : edge_path(dst, ElementBinding::Edge{e}, src),
                          BindingEnv::single(var_of(desc), ElementBinding::Edge{e}));
    }
    return rows;
}

BindingRows scan_undirected(EngineContext& ctx, const Descriptor* desc) {
    const LazyGraphStore& store = ctx.store;
    const ElementTest test(desc);
    BindingRows rows;
    for (EdgeId e : edge_candidates(store, desc, false)) {
        if (!test.edge(store, e))
            continue;
        const NodeId a = store.edge_source(e), b = store.edge_target(e);
        rows.emplace_back(edge_path(a, ElementBinding::UndirectedEdge{e}, b),
                          BindingEnv::single(var_of(desc), ElementBinding::UndirectedEdge{e}));
        // Both orientations of a self-loop are the same path.
        if (a != b) {
            rows.emplace_back(edge_path(b, ElementBinding::UndirectedEdge{e}, a),
                              BindingEnv::single(var_of(desc), ElementBinding::UndirectedEdge{e}));
        }
    }
    return rows;
}

}  // namespace

// Works out once which checks the descriptor calls for, so an element without any need for a check
// costs no store read. Only the pointer is kept, so the descriptor must outlive the test.
ElementTest::ElementTest(const Descriptor* desc) : desc_(desc) {
    if (desc == nullptr)
        return;
    labels_ = !is_any_label(desc->dtype.label);
    props_ = !is_any_record(desc->dtype.props) || !desc->value_preds.empty();
}

bool ElementTest::props_pass(const PropertyMap& props) const {
    // The type check is skipped for an open record without fields, which saves building a record
    // type for each element. The value predicates are checked in any case.
    if (!is_any_record(desc_->dtype.props) &&
        !PropertyType::may_conform_to(record_type_of(props), desc_->dtype.props))
        return false;
    return value_preds_hold(desc_->value_preds, props);
}

bool ElementTest::labels_pass(const LazyGraphStore& store, uint32_t id, Kind kind) const {
    if (!labels_)
        return true;
    // The first elements are tested by reading their labels one at a time. Once reads_ reaches the
    // threshold, the bitmaps are built, which pays off only over many elements. This happens at
    // most once per test and changes its state although the method is const.
    if (built_ == Kind::None && reads_ >= kReadsBeforeSets)
        build_members(store, kind);
    // Bitmaps hold either node ids or edge ids. A test asked about the other kind goes on reading
    // labels from the store, since the same number would mean another element.
    if (built_ == kind)
        return members_satisfy(id, desc_->dtype.label);
    ++reads_;
    const LabelType labels = kind == Kind::Nodes ? store.node_labels(id) : store.edge_labels(id);
    const std::vector<std::string_view> names = labels.conjunct_label_refs();
    return labels_satisfy(names, desc_->dtype.label);
}

void ElementTest::build_members(const LazyGraphStore& store, Kind kind) const {
    // Walks the pattern with its own stack and makes one bitmap for each label in it. A label that
    // occurs twice gets two equal bitmaps, of which the lookup uses the first.
    std::vector<const LabelType*> stack{&desc_->dtype.label};
    while (!stack.empty()) {
        const LabelType* t = stack.back();
        stack.pop_back();
        if (const auto* l = t->get_if<LabelType::Label>()) {
            Members m{l->name, {}};
            const auto add = [&](const std::optional<std::vector<uint32_t>>& ids) {
                if (!ids)
                    return;  // no live element carries the label
                for (uint32_t i : *ids) {
                    // Id 130 is bit 2 of word 2, so the vector grows to three words. It is only as
                    // long as the largest id needs.
                    if (i / 64 >= m.bits.size())
                        m.bits.resize(i / 64 + 1, 0);
                    m.bits[i / 64] |= uint64_t{1} << (i % 64);
                }
            };
            if (kind == Kind::Nodes) {
                add(store.node_ids_with_label(l->name));
            } else {
                // Directed and undirected edges go into one bitmap, since the test is asked by
                // edge id alone.
                add(store.directed_edge_ids_with_label(l->name));
                add(store.undirected_edge_ids_with_label(l->name));
            }
            members_.push_back(std::move(m));
        } else if (const auto* a = t->get_if<LabelType::And>()) {
            stack.push_back(a->left.get());
            stack.push_back(a->right.get());
        } else if (const auto* o = t->get_if<LabelType::Or>()) {
            stack.push_back(o->left.get());
            stack.push_back(o->right.get());
        } else if (const auto* n = t->get_if<LabelType::Neg>()) {
            stack.push_back(n->operand.get());
        }
    }
    // Set last, when every label of the pattern has its bitmap; from here on labels_pass uses them
    // for this kind.
    built_ = kind;
}

// Evaluates the pattern as labels_satisfy does, with a bit lookup in place of a name search. The
// two must agree, or the answer would change when a scan switches over.
bool ElementTest::members_satisfy(uint32_t id, const LabelType& pattern) const {
    if (const auto* l = pattern.get_if<LabelType::Label>()) {
        for (const Members& m : members_) {
            if (m.label != l->name)
                continue;
            // The size check comes first because an id past the end has no word to read and so
            // lacks the label. A label without live elements has an empty bitmap and fails for
            // every id, which makes its negation hold.
            return id / 64 < m.bits.size() && (m.bits[id / 64] >> (id % 64) & 1) != 0;
        }
        return false;
    }
    if (const auto* a = pattern.get_if<LabelType::And>())
        return members_satisfy(id, *a->left) && members_satisfy(id, *a->right);
    if (const auto* o = pattern.get_if<LabelType::Or>())
        return members_satisfy(id, *o->left) || members_satisfy(id, *o->right);
    if (const auto* n = pattern.get_if<LabelType::Neg>())
        return !members_satisfy(id, *n->operand);
    return is_any_label(pattern);
}

bool ElementTest::node(const LazyGraphStore& store, NodeId id) const {
    if (trivial())
        return true;
    // Labels come before properties, so an element refused by its labels never has its properties
    // read.
    if (!labels_pass(store, id, Kind::Nodes))
        return false;
    return !props_ || props_pass(store.node_properties(id));
}

bool ElementTest::edge(const LazyGraphStore& store, EdgeId id) const {
    if (trivial())
        return true;
    if (!labels_pass(store, id, Kind::Edges))
        return false;
    return !props_ || props_pass(store.edge_properties(id));
}

bool labels_satisfy(std::span<const std::string_view> labels, const LabelType& pattern) {
    if (const auto* l = pattern.get_if<LabelType::Label>()) {
        for (std::string_view name : labels)
            if (name == l->name)
                return true;
        return false;
    }
    if (const auto* a = pattern.get_if<LabelType::And>())
        return labels_satisfy(labels, *a->left) && labels_satisfy(labels, *a->right);
    if (const auto* o = pattern.get_if<LabelType::Or>())
        return labels_satisfy(labels, *o->left) || labels_satisfy(labels, *o->right);
    if (const auto* n = pattern.get_if<LabelType::Neg>())
        return !labels_satisfy(labels, *n->operand);
    return is_any_label(pattern);  // Empty holds for no element
}

bool node_matches(EngineContext& ctx, NodeId id, const Descriptor* desc) {
    // Each call starts a new test with no reads counted and no bitmaps, so a loop over many
    // elements gains from keeping one ElementTest instead.
    return ElementTest(desc).node(ctx.store, id);
}

bool edge_matches(EngineContext& ctx, EdgeId id, const Descriptor* desc) {
    return ElementTest(desc).edge(ctx.store, id);
}

// All predicates must hold, and an empty list holds. A missing property fails its predicate
// whatever the operator, so even an inequality does not match an element without the property.
bool value_preds_hold(const std::vector<ValuePred>& preds, const PropertyMap& props) {
    for (const ValuePred& pred : preds) {
        auto it = props.find(pred.prop);
        if (it == props.end() || !compare_values(it->second, pred.op, pred.value))
            return false;
    }
    return true;
}

// Returns a list that may hold too much but must not miss a match; callers test every id in it.
std::vector<NodeId> node_candidates(const LazyGraphStore& store, const Descriptor* desc) {
    if (desc == nullptr)
        return store.node_ids();
    const std::vector<std::string_view> labels = desc->dtype.label.conjunct_label_refs();
    // No label that every match must carry, so no label list can narrow the scan.
    if (labels.empty())
        return store.node_ids();
    for (const ValuePred& pred : desc->value_preds) {
        if (pred.op != BinOp::Eq)
            continue;
        // The first equality predicate that finds an index under one of the labels decides,
        // without comparing list lengths. The remaining labels and predicates are left to the
        // element test.
        for (std::string_view label : labels)
            if (auto ids = store.index_lookup_eq(label, pred.prop, pred.value))
                return std::move(*ids);
    }
    auto best = shortest_label_list(
        labels, [&](std::string_view l) { return store.node_ids_with_label(l); });
    return best ? std::move(*best) : store.node_ids();
}

std::vector<EdgeId> edge_candidates(const LazyGraphStore& store, const Descriptor* desc,
                                    bool directed) {
    const auto all = [&] {
        return directed ? store.directed_edge_ids() : store.undirected_edge_ids();
    };
    if (desc == nullptr)
        return all();
    const std::vector<std::string_view> labels = desc->dtype.label.conjunct_label_refs();
    // Edges are narrowed by label alone. Without labels the helper returns nothing and all edges
    // of the requested sort are taken.
    auto best = shortest_label_list(labels, [&](std::string_view l) {
        return directed ? store.directed_edge_ids_with_label(l)
                        : store.undirected_edge_ids_with_label(l);
    });
    return best ? std::move(*best) : all();
}

BindingRows scan_nodes(EngineContext& ctx, const PathPattern::Node& pattern, uint64_t limit) {
    const Descriptor* desc = pattern.desc ? &*pattern.desc : nullptr;
    const ElementTest test(desc);
    BindingRows rows;
    for (NodeId n : node_candidates(ctx.store, desc)) {
        // The limit counts matching rows, not candidates, and is checked before the next element
        // is read.
        if (limit != 0 && rows.size() >= limit)
            break;
        if (!test.node(ctx.store, n))
            continue;
        rows.emplace_back(BindingPath{ElementBinding::Node{n}},
                          BindingEnv::single(var_of(desc), ElementBinding::Node{n}));
    }
    return rows;
}

BindingRows scan_edges(EngineContext& ctx, const PathPattern& pattern) {
    const Descriptor* desc = pattern.descriptor();
    if (pattern.is<PathPattern::EdgeRight>())
        return scan_directed(ctx, desc, true);
    if (pattern.is<PathPattern::EdgeLeft>())
        return scan_directed(ctx, desc, false);
    if (pattern.is<PathPattern::EdgeUndirected>())
        return scan_undirected(ctx, desc);
    if (!pattern.is<PathPattern::EdgeAnyDirection>())
        throw InternalFault(
            "internal error: entered unreachable code: scan_edges on a non-edge pattern");
    // Each directed edge is scanned twice, once per direction, followed by the undirected edges,
    // so the rows come in three blocks.
    BindingRows rows = scan_directed(ctx, desc, true);
    rows_append(rows, scan_directed(ctx, desc, false));
    rows_append(rows, scan_undirected(ctx, desc));
    return rows;
}

}  // namespace mirelo
