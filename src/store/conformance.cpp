/*
 * Derives the exact type of a node or edge from its labels and property values, and decides
 * whether a schema has an entry equivalent to it. The insert checks and the full validation both
 * build the element's type first, then hand it to conforms_to_any with the schema's node or edge
 * entries. For each entry that function fills in the nulls the entry admits, then asks for
 * conformance both ways plus a stricter test of missing labels. The store is only read; the
 * outcome is an optional message or a report.
 */
#include "store/conformance.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "store/lazy.h"

namespace mirelo {

// Counts the samples of the same kind on each call, which stays cheap because the list is capped
// per kind. A sample over the cap is dropped silently, so totals must come from the violation
// counters, which the caller raises itself.
void ValidationReport::push_sample(ViolationSample sample) {
    const size_t same_kind = static_cast<size_t>(std::count_if(
        samples.begin(), samples.end(), [&](const ViolationSample& s) { return s.kind == sample.kind; }));
    if (same_kind >= kMaxSamplesPerKind) return;
    samples.push_back(std::move(sample));
}

TypeMap property_types_of(const PropertyMap& props) {
    TypeMap out;
    for (const auto& [name, value] : props) out.emplace(name, data_type_of_value(value));
    return out;
}

std::vector<std::string> sorted_label_names(const LabelType& labels) {
    std::vector<std::string> names = labels.conjunct_labels();
    std::sort(names.begin(), names.end());
    // Needs the sort above: std::unique drops only adjacent repeats, so B, A, B must first become
    // A, B, B to end as A, B.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

DescriptorType node_type_of(const LabelType& labels, TypeMap props) {
    const std::vector<std::string> names = sorted_label_names(labels);
    // Star stands for "no labels" here, and unlabelled_fit relies on that to recognise an
    // unlabelled element. Building from sorted names gives the same label type whatever order the
    // labels came in.
    LabelType label = names.empty() ? LabelType(LabelType::Star{}) : LabelType::from_labels(names);
    return DescriptorType{std::move(label), PropertyType::closed(std::move(props))};
}

namespace {

VariableType current_node_type(const LazyGraphStore& store, NodeId id) {
    LabelType labels = store.node_labels(id);
    return VariableType::node(node_type_of(labels, property_types_of(store.node_properties(id))));
}

}  // namespace

// Both endpoints' types are read from the store at the time of the call, so changing a node's
// labels or properties also changes the type of every edge attached to it. For an undirected edge,
// left and right are still the stored source and target.
VariableType edge_type_of(const LazyGraphStore& store, EdgeId id) {
    const LabelType labels = store.edge_labels(id);
    DescriptorType desc = node_type_of(labels, property_types_of(store.edge_properties(id)));
    VariableType left = current_node_type(store, store.edge_source(id));
    VariableType right = current_node_type(store, store.edge_target(id));
    if (store.edge_is_directed(id)) {
        return VariableType::EdgeDirectional{std::move(desc), std::move(left), std::move(right)};
    }
    return VariableType::EdgeNonDirectional{std::move(desc), std::move(left), std::move(right)};
}

namespace {

// Whether an element without labels satisfies the label expression. Star, the label of an
// unlabelled element, satisfies every expression under the pattern rules, so stored elements
// need this stricter test. And and Or chains are walked along their right operands.
bool admits_no_labels(const LabelType& expr) {
    const LabelType* t = &expr;
    for (;;) {
        // Once the left operand of an And holds, the right one alone decides, so the loop moves on
        // to it; Or does the same once its left operand fails. Only left operands and negations
        // recurse, so a long right-nested chain uses no extra stack. For A | !B: A gives false,
        // the walk moves to !B, B gives false, and the negation returns true.
        if (auto* a = t->get_if<LabelType::And>()) {
            if (!admits_no_labels(*a->left)) return false;
            t = a->right.get();
        } else if (auto* o = t->get_if<LabelType::Or>()) {
            if (admits_no_labels(*o->left)) return true;
            t = o->right.get();
        } else if (auto* n = t->get_if<LabelType::Neg>()) {
            return !admits_no_labels(*n->operand);
        } else {
            // A plain label needs a label to be present; the remaining forms, Star among them, ask
            // for none.
            return !t->is<LabelType::Label>();
        }
    }
}

// An element that has labels passes here at once; its labels are judged by the two-way conformance
// in equivalent.
bool unlabelled_fit(const DescriptorType& element, const DescriptorType& entry) {
    return !element.label.is<LabelType::Star>() || admits_no_labels(entry.label);
}

// The element's unlabelled parts (itself, its endpoints) against the entry's label expressions.
bool unlabelled_parts_fit(const VariableType& element, const VariableType& entry) {
    const DescriptorType* desc = element.descriptor();
    const DescriptorType* entry_desc = entry.descriptor();
    // Forms without a descriptor, and below a node set against an edge, return true because there
    // are no parts to compare here. That is no verdict of a match: the conformance tests in
    // equivalent still have to pass.
    if (desc == nullptr || entry_desc == nullptr) return true;
    if (!unlabelled_fit(*desc, *entry_desc)) return false;
    const auto ends = [](const VariableType& t) -> std::pair<const VariableType*, const VariableType*> {
        if (auto* e = t.get_if<VariableType::EdgeDirectional>()) return {e->left.get(), e->right.get()};
        if (auto* e = t.get_if<VariableType::EdgeNonDirectional>()) return {e->left.get(), e->right.get()};
        return {nullptr, nullptr};
    };
    const auto [left, right] = ends(element);
    const auto [entry_left, entry_right] = ends(entry);
    if (left == nullptr || entry_left == nullptr) return true;
    return unlabelled_parts_fit(*left, *entry_left) && unlabelled_parts_fit(*right, *entry_right);
}

// The descriptor and endpoints of a node or edge type, const or not.
template <class V>
auto* descriptor_of(V& t) {
    using D = std::conditional_t<std::is_const_v<V>, const DescriptorType, DescriptorType>;
    // Stays null for forms other than nodes and edges, which callers must test for. D follows the
    // constness of V, so a mutable element yields a descriptor that absent_as_null can write to.
    D* d = nullptr;
    if (auto* n = t.template get_if<VariableType::Node>()) d = &n->desc;
    if (auto* e = t.template get_if<VariableType::EdgeDirectional>()) d = &e->desc;
    if (auto* e = t.template get_if<VariableType::EdgeNonDirectional>()) d = &e->desc;
    return d;
}

// The pointers borrow from `t` and are valid only as long as it is; both are null when `t` is not
// an edge.
template <class V>
std::pair<V*, V*> endpoints(V& t) {
    if (auto* e = t.template get_if<VariableType::EdgeDirectional>()) return {e->left.get(), e->right.get()};
    if (auto* e = t.template get_if<VariableType::EdgeNonDirectional>()) return {e->left.get(), e->right.get()};
    return {nullptr, nullptr};
}

// A property an element lacks reads as null. Where the entry's closed record lists a property the
// element's closed record lacks and the entry's type admits null, the element is compared as if
// it held null there, so that an entry inferred from a group of which only some carry a property
// admits them all. With a const element this only tells whether there is such a property; with a
// mutable one it adds them.
template <class D>
bool absent_as_null(D& element, const DescriptorType& entry) {
    if (!element.props.template is<PropertyType::Closed>() || !entry.props.is<PropertyType::Closed>()) return false;
    auto& have = *element.props.fields();
    bool found = false;
    for (const auto& [name, type] : *entry.props.fields()) {
        // With an entry {age: Int or Null, name: String}, an element holding only name gains age
        // as Null. An element holding only age gains nothing, since String admits no null, and
        // name stays missing for the comparison to see. A property the element already has is left
        // alone, whatever its type.
        if (have.contains(name) || !type.contains_null()) continue;
        if constexpr (std::is_const_v<D>) return true;
        else have.emplace(name, SimpleType::Null{});
        found = true;
    }
    return found;
}

// The element's own descriptor, then (for edges) its endpoints', against the entry's.
template <class V>
bool absent_parts_as_null(V& element, const VariableType& entry) {
    auto* desc = descriptor_of(element);
    const DescriptorType* entry_desc = entry.descriptor();
    if (desc == nullptr || entry_desc == nullptr) return false;
    bool found = absent_as_null(*desc, *entry_desc);
    auto [left, right] = endpoints(element);
    auto [entry_left, entry_right] = endpoints(entry);
    if (left != nullptr && entry_left != nullptr) {
        // The call stands before `|| found` on purpose: the other way round, a null found earlier
        // would skip the call and leave the endpoints of a mutable element unfilled.
        found = absent_parts_as_null(*left, *entry_left) || found;
        found = absent_parts_as_null(*right, *entry_right) || found;
    }
    return found;
}

// The argument order matters: the label test looks for a missing label on the element's side only.
bool equivalent(const VariableType& element, const VariableType& entry) {
    return VariableType::may_conform_to(element, entry) && VariableType::may_conform_to(entry, element) &&
           unlabelled_parts_fit(element, entry);
}

}  // namespace

// The first call gets a const element and only probes, so an element with nothing to fill is
// compared without a copy. Otherwise a new copy is filled for each entry, because the nulls to add
// depend on that entry. An empty entry list gives false, so a schema without node types rejects
// every node.
bool conforms_to_any(const VariableType& element, const std::vector<VariableType>& entries) {
    return std::any_of(entries.begin(), entries.end(), [&](const VariableType& entry) {
        if (!absent_parts_as_null(element, entry)) return equivalent(element, entry);
        VariableType filled = element;
        absent_parts_as_null(filled, entry);
        return equivalent(filled, entry);
    });
}

TypeMap property_map_of_type(const VariableType& element) {
    const DescriptorType* desc = element.descriptor();
    if (desc == nullptr) return {};
    const TypeMap* fields = desc->props.fields();
    return fields ? *fields : TypeMap{};
}

// Works from labels and properties alone, so the node need not be in the store. An empty optional
// means it fits. In the format string the outer braces print literally: labels B and A show as
// {A,B}.
std::optional<std::string> check_inserted_node(const LabelType& labels, const PropertyMap& props,
                                               const Schema& schema) {
    const VariableType element = VariableType::node(node_type_of(labels, property_types_of(props)));
    if (conforms_to_any(element, schema.nodes)) return std::nullopt;
    return fmt::format(
        "G2000 graph type violation: inserted node with labels {{{}}} does not match any node type in the "
        "active GRAPH TYPE",
        fmt::join(sorted_label_names(labels), ","));
}

std::optional<std::string> check_inserted_edge(const LazyGraphStore& store, EdgeId id, const Schema& schema) {
    if (conforms_to_any(edge_type_of(store, id), schema.edges)) return std::nullopt;
    return fmt::format(
        "G2000 graph type violation: inserted edge with labels {{{}}} does not match any edge type in the "
        "active GRAPH TYPE",
        fmt::join(sorted_label_names(store.edge_labels(id)), ","));
}

ValidationReport validate_graph_type(const LazyGraphStore& store, const Schema& schema) {
    ValidationReport report;
    for (NodeId id : store.node_ids()) {
        ++report.nodes_checked;
        const LabelType labels = store.node_labels(id);
        const VariableType element =
            VariableType::node(node_type_of(labels, property_types_of(store.node_properties(id))));
        if (conforms_to_any(element, schema.nodes)) continue;
        // Counted even when push_sample drops the sample: 20 misfit nodes give node_violations 20
        // and 16 samples.
        ++report.node_violations;
        // The element's type was not changed by the null filling, so the sample lists only
        // properties the node really has.
        report.push_sample(
            ViolationSample{sorted_label_names(labels), property_map_of_type(element), id, ViolationKind::Node});
    }
    const auto check_edges = [&](const std::vector<EdgeId>& ids) {
        for (EdgeId id : ids) {
            ++report.edges_checked;
            const VariableType element = edge_type_of(store, id);
            if (conforms_to_any(element, schema.edges)) continue;
            ++report.edge_violations;
            report.push_sample(ViolationSample{sorted_label_names(store.edge_labels(id)),
                                               property_map_of_type(element), id, ViolationKind::Edge});
        }
    };
    // Directed and undirected edges share the one allowance of edge samples, so misfits among the
    // directed ones, checked first, can use it up.
    check_edges(store.directed_edge_ids());
    check_edges(store.undirected_edge_ids());
    return report;
}

}  // namespace mirelo
