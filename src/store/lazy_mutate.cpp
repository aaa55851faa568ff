// Mutations: every change is recorded in the overlay. Stored elements are never rewritten, only
// overridden under their id; overlay elements are edited in place; deletions only mark ids.
#include <algorithm>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "store/lazy.h"

namespace mirelo {

namespace {

// Ids are positions from 0; the count itself must stay a 32-bit number, so the last id is one
// below the 32-bit maximum.
constexpr uint64_t kIdLimit = std::numeric_limits<uint32_t>::max();

// The test against base must come first, or the unsigned subtraction would wrap. With base 100 and
// count 3, id 102 gives position 2, while 99 and 103 return false and leave pos untouched.
bool overlay_position(uint32_t id, uint32_t base, size_t count, size_t& pos) {
    if (id < base || id - base >= count) return false;
    pos = id - base;
    return true;
}

// An element without labels is represented by Star, so from_labels is never called here with an
// empty list.
LabelType label_type_of(std::vector<std::string> names) {
    if (names.empty()) return LabelType::Star{};
    return LabelType::from_labels(names);
}

}  // namespace

// The label is appended only when absent, so adding it twice gives the same type as adding it
// once.
LabelType label_type_add_label(const LabelType& labels, std::string_view label) {
    std::vector<std::string> names = labels.conjunct_labels();
    if (std::find(names.begin(), names.end(), label) == names.end()) names.emplace_back(label);
    return label_type_of(std::move(names));
}

// Taking away the last label leaves an empty list, which label_type_of turns into Star.
LabelType label_type_remove_label(const LabelType& labels, std::string_view label) {
    std::vector<std::string> names = labels.conjunct_labels();
    remove_label_name(names, label);
    return label_type_of(std::move(names));
}

// ---- elements ----

Result<NodeId, std::string> LazyGraphStore::insert_node(LabelType labels, PropertyMap props) {
    auto ov = overlay.borrow_mut();
    if (ov->next_node_id() >= kIdLimit) {
        return Err{fmt::format("cannot insert a node: {} node ids are in use, the most 32-bit ids can number",
                               ov->next_node_id())};
    }
    // The id is read before the push and must match the new element's place: node_exists and the
    // edit path find an overlay node at id - node_id_base.
    const NodeId id = static_cast<NodeId>(ov->next_node_id());
    ov->nodes.push_back(OverlayNode{std::move(labels), std::move(props)});
    // The log tells the overlay index which nodes to file again. Edges have no entry in it, so
    // insert_edge logs nothing.
    ov->node_change_log.push_back(id);
    undo_journal.borrow_mut()->record(UndoJournal::NodeAdded{});
    return id;
}

Result<EdgeId, std::string> LazyGraphStore::insert_edge(NodeId source, NodeId target, bool directed,
                                                        LabelType labels, PropertyMap props) {
    // Both ends are checked before the overlay is borrowed for writing, because node_exists takes
    // its own borrow. A refused edge therefore leaves neither an id in use nor a journal record.
    for (NodeId end : {source, target}) {
        if (!node_exists(end)) return Err{fmt::format("cannot insert an edge: node {} does not exist", end)};
    }
    auto ov = overlay.borrow_mut();
    if (ov->next_edge_id() >= kIdLimit) {
        return Err{fmt::format("cannot insert an edge: {} edge ids are in use, the most 32-bit ids can number",
                               ov->next_edge_id())};
    }
    const EdgeId id = ov->add_edge(source, target, directed, std::move(labels), std::move(props));
    undo_journal.borrow_mut()->record(UndoJournal::EdgeAdded{});
    return id;
}

// insert reports true only for a new mark, so deleting an edge again records nothing. Otherwise
// undoing this statement could take back a mark that an earlier one had set.
void LazyGraphStore::delete_edge(EdgeId id) {
    if (overlay.borrow_mut()->deleted_edges.insert(id).second)
        undo_journal.borrow_mut()->record(UndoJournal::EdgeDeleted{id});
}

// The deletion marks are asked first because they cover stored and overlay edges alike. Ids below
// the base are stored edges, and the rest must fall inside the overlay's list.
bool LazyGraphStore::edge_exists(EdgeId id) const {
    auto ov = overlay.borrow();
    if (ov->deleted_edges.contains(id)) return false;
    if (id < ov->edge_id_base) return true;
    return id - ov->edge_id_base < ov->edges.size();
}

namespace {

// A directed edge from a node to itself is both outgoing and incoming, so the result can name an
// edge twice.
std::vector<EdgeId> incident_edges(const LazyGraphStore& store, NodeId id) {
    std::vector<EdgeId> edges = store.out_edges(id);
    std::vector<EdgeId> in = store.in_edges(id);
    std::vector<EdgeId> undirected = store.undirected_edges(id);
    edges.insert(edges.end(), in.begin(), in.end());
    edges.insert(edges.end(), undirected.begin(), undirected.end());
    return edges;
}

}  // namespace

// The edges are collected before the overlay is borrowed for writing, since the store's lookups
// need to read it themselves.
void LazyGraphStore::detach_delete_node(NodeId id) {
    const std::vector<EdgeId> edges = incident_edges(*this, id);
    auto ov = overlay.borrow_mut();
    auto journal = undo_journal.borrow_mut();
    // The result of insert also filters an edge that was collected twice, so each new mark is
    // journalled once.
    for (EdgeId e : edges)
        if (ov->deleted_edges.insert(e).second) journal->record(UndoJournal::EdgeDeleted{e});
    if (ov->deleted_nodes.insert(id).second) journal->record(UndoJournal::NodeDeleted{id});
    ov->node_change_log.push_back(id);
}

// Any incident edge refuses the deletion, and the refusal carries those edges with nothing
// changed. An empty optional means that the node is now marked deleted.
std::optional<NodeDeleteRefusal> LazyGraphStore::delete_node(NodeId id) {
    std::vector<EdgeId> edges = incident_edges(*this, id);
    if (!edges.empty()) return NodeDeleteRefusal{std::move(edges), id};
    auto ov = overlay.borrow_mut();
    if (ov->deleted_nodes.insert(id).second) undo_journal.borrow_mut()->record(UndoJournal::NodeDeleted{id});
    ov->node_change_log.push_back(id);
    return std::nullopt;
}

// With a base of 10 and two overlay nodes, 9 is a stored node, 11 is the second overlay node and
// 12 does not exist, unless a deletion mark has already answered.
bool LazyGraphStore::node_exists(NodeId id) const {
    auto ov = overlay.borrow();
    if (ov->deleted_nodes.contains(id)) return false;
    if (id < ov->node_id_base) return true;
    return id - ov->node_id_base < ov->nodes.size();
}

// The inner block ends the borrows of the overlay and the upkeep state before the index and the
// journal are borrowed. The change log has to be read before the reset.
void LazyGraphStore::discard_overlay() {
    {
        auto ov = overlay.borrow_mut();
        // An index built while these changes were visible may hold their values for stored
        // nodes; those nodes are answered from the overlay index from now on.
        auto upkeep = index_upkeep.borrow_mut();
        // secondary_indexes_mut sets this flag when the registry is borrowed while the change log
        // holds entries. Only ids below the base are kept: with base 10, a log of 3, 12, 3 adds
        // just 3, as node 12 goes away with the overlay.
        if (upkeep->registry_saw_changes) {
            for (NodeId n : ov->node_change_log)
                if (n < ov->node_id_base) upkeep->stale_base.insert(n);
            upkeep->registry_saw_changes = false;
        }
        // This is set on every discard, not only when ids were added above. The overlay index is
        // reset below, so stale nodes kept from an earlier discard need filing again too.
        upkeep->refile_stale = true;
        ov->reset(ov->node_id_base, ov->edge_id_base);
    }
    overlay_index.borrow_mut()->reset();
    // The records describe elements of the overlay just dropped, so a later undo must not find
    // them.
    undo_journal.borrow_mut()->clear();
}

// The journal takes its starting point from the overlay as it stands, so this must run before the
// statement's first change.
void LazyGraphStore::begin_statement() { undo_journal.borrow_mut()->begin(*overlay.borrow()); }

void LazyGraphStore::end_statement() { undo_journal.borrow_mut()->clear(); }

// The rollback restores the elements, and the change log is then put right here. With the mark at
// 4 and 7 entries logged, an index synced to 4 lets the log shrink to 4; one synced to 6 has read
// two of the entries, so the log must grow instead.
void LazyGraphStore::undo_statement() {
    auto journal = undo_journal.borrow_mut();
    const size_t mark = journal->log_mark;
    auto ov = overlay.borrow_mut();
    undo_journal_rollback(*journal, *ov);
    std::vector<NodeId>& log = ov->node_change_log;
    if (log.size() <= mark) return;
    if (overlay_index.borrow()->synced_log_len <= mark) {
        // No index has read the statement's entries: the log is as it was before it.
        log.resize(mark);
        return;
    }
    // The overlay index filed some of them with values now taken back: log each touched node
    // once more, so the next lookup files it again from what the overlay holds now.
    IdSet seen;
    // The end is fixed before the loop because the loop appends to the same vector, and indexes
    // stay usable when it reallocates. New entries 5, 8, 5 add 5 and 8 once each.
    const size_t end = log.size();
    for (size_t i = mark; i < end; ++i)
        if (seen.insert(log[i]).second) log.push_back(log[i]);
}

// ---- properties and labels: one edit path for nodes and edges ----

namespace {

template <class Override>
IdMap<Override>& overrides_of(GraphOverlay& ov, bool edge) {
    // The two kinds of map have different types, so the choice between them must be made at
    // compile time; whether it is a node or an edge is decided at run time.
    if constexpr (std::is_same_v<Override, PropertyOverride>) {
        return edge ? ov.edge_property_overrides : ov.node_property_overrides;
    } else {
        return edge ? ov.edge_label_overrides : ov.node_label_overrides;
    }
}

// One change of a node or an edge: base(override) for a stored element (its override made on
// first use), added(props, labels) for an overlay element; node changes are logged first.
// With a statement journalling, the state before the change is recorded first.
template <class Override, class Base, class Added>
void edit(GraphOverlay& ov, UndoJournal& journal, bool edge, uint32_t id, Base&& base, Added&& added) {
    if (!edge) ov.node_change_log.push_back(id);
    const uint32_t id_base = edge ? ov.edge_id_base : ov.node_id_base;
    size_t pos = 0;
    if (id < id_base) {
        IdMap<Override>& overrides = overrides_of<Override>(ov, edge);
        // An empty before means the element had no override, which differs from having an empty
        // one. find is used because overrides[id] would create the entry, and for the same reason
        // the record must come before the call to base.
        if (journal.recording) {
            auto found = overrides.find(id);
            std::optional<Override> before;
            if (found != overrides.end()) before = found->second;
            if constexpr (std::is_same_v<Override, PropertyOverride>) {
                journal.record(UndoJournal::PropertyOverrideWas{edge, id, std::move(before)});
            } else {
                journal.record(UndoJournal::LabelOverrideWas{edge, id, std::move(before)});
            }
        }
        base(overrides[id]);
    } else if (overlay_position(id, id_base, edge ? ov.edges.size() : ov.nodes.size(), pos)) {
        // Either part may be edited, so both are recorded, and before added changes them. An id
        // past the end of the overlay reaches neither branch and changes no element.
        LabelType& labels = edge ? ov.edges[pos].labels : ov.nodes[pos].labels;
        PropertyMap& props = edge ? ov.edges[pos].props : ov.nodes[pos].props;
        if (journal.recording) journal.record(UndoJournal::OverlayElementWas{edge, id, labels, props});
        added(props, labels);
    }
}

// Both callbacks move from value, but edit calls at most one of them, so it is moved at most once.
void set_property(GraphOverlay& ov, UndoJournal& journal, bool edge, uint32_t id, std::string_view name, Value value) {
    edit<PropertyOverride>(
        ov, journal, edge, id, [&](PropertyOverride& o) { o.changes.insert_or_assign(std::string(name), std::move(value)); },
        [&](PropertyMap& props, LabelType&) { props.insert_or_assign(std::string(name), std::move(value)); });
}

void replace_properties(GraphOverlay& ov, UndoJournal& journal, bool edge, uint32_t id, PropertyMap props) {
    edit<PropertyOverride>(
        ov, journal, edge, id,
        [&](PropertyOverride& o) {
            // Earlier changes are dropped first, as emplace would keep an old value under the same
            // name. An empty props then leaves an override that replaces everything with nothing.
            o = PropertyOverride{};
            o.replaced = true;
            for (auto& [name, value] : props) o.changes.emplace(name, std::move(value));
        },
        [&](PropertyMap& current, LabelType&) { current = std::move(props); });
}

// For a stored element the removal is kept as a name without a value. Just erasing the change
// would let the stored value show again.
void remove_property(GraphOverlay& ov, UndoJournal& journal, bool edge, uint32_t id, std::string_view name) {
    edit<PropertyOverride>(
        ov, journal, edge, id, [&](PropertyOverride& o) { o.changes.insert_or_assign(std::string(name), std::nullopt); },
        [&](PropertyMap& props, LabelType&) {
            // An overlay element has no stored record behind it, so a plain erase is enough, and
            // an absent name is no error.
            if (auto it = props.find(name); it != props.end()) props.erase(it);
        });
}

// A stored element's labels are not read here: its override only notes the addition. An overlay
// element has its label type rebuilt at once.
void add_label(GraphOverlay& ov, UndoJournal& journal, bool edge, uint32_t id, std::string_view label) {
    edit<LabelOverride>(
        ov, journal, edge, id, [&](LabelOverride& o) { o.add(std::string(label)); },
        [&](PropertyMap&, LabelType& labels) { labels = label_type_add_label(labels, label); });
}

void remove_label(GraphOverlay& ov, UndoJournal& journal, bool edge, uint32_t id, std::string_view label) {
    edit<LabelOverride>(
        ov, journal, edge, id, [&](LabelOverride& o) { o.remove(std::string(label)); },
        [&](PropertyMap&, LabelType& labels) { labels = label_type_remove_label(labels, label); });
}

}  // namespace

// Both temporary borrows last until the call returns, so the helpers work on the references they
// are given and must not borrow these cells again.
void LazyGraphStore::set_node_property(NodeId id, std::string_view name, Value value) {
    set_property(*overlay.borrow_mut(), *undo_journal.borrow_mut(), false, id, name, std::move(value));
}

// The true flag selects the edge maps and also keeps the id out of the node change log, where it
// would be taken for a node.
void LazyGraphStore::set_edge_property(EdgeId id, std::string_view name, Value value) {
    set_property(*overlay.borrow_mut(), *undo_journal.borrow_mut(), true, id, name, std::move(value));
}

void LazyGraphStore::replace_node_properties(NodeId id, PropertyMap props) {
    replace_properties(*overlay.borrow_mut(), *undo_journal.borrow_mut(), false, id, std::move(props));
}

void LazyGraphStore::replace_edge_properties(EdgeId id, PropertyMap props) {
    replace_properties(*overlay.borrow_mut(), *undo_journal.borrow_mut(), true, id, std::move(props));
}

void LazyGraphStore::remove_node_property(NodeId id, std::string_view name) {
    remove_property(*overlay.borrow_mut(), *undo_journal.borrow_mut(), false, id, name);
}

void LazyGraphStore::remove_edge_property(EdgeId id, std::string_view name) {
    remove_property(*overlay.borrow_mut(), *undo_journal.borrow_mut(), true, id, name);
}

void LazyGraphStore::add_node_label(NodeId id, std::string_view label) {
    add_label(*overlay.borrow_mut(), *undo_journal.borrow_mut(), false, id, label);
}

void LazyGraphStore::add_edge_label(EdgeId id, std::string_view label) {
    add_label(*overlay.borrow_mut(), *undo_journal.borrow_mut(), true, id, label);
}

void LazyGraphStore::remove_node_label(NodeId id, std::string_view label) {
    remove_label(*overlay.borrow_mut(), *undo_journal.borrow_mut(), false, id, label);
}

// Like the other edits, this takes effect only in the overlay, and begin_statement must have run
// before it for undo_statement to take it back.
void LazyGraphStore::remove_edge_label(EdgeId id, std::string_view label) {
    remove_label(*overlay.borrow_mut(), *undo_journal.borrow_mut(), true, id, label);
}

}  // namespace mirelo
