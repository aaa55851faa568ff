/*
 * Takes back the changes of one statement from the graph overlay. A statement opens with begin,
 * its mutations append entries, and it ends either with clear, which keeps the changes, or with a
 * rollback, which undoes the entries from last to first. That order is what lets an added node or
 * edge be undone by popping the back of a vector: whatever came after it is already gone.
 */
#include "store/undo_journal.h"

#include "base/result.h"

namespace mirelo {

namespace {

// Takes back the entry an add made at the end of a node's adjacency list; a list the add
// created goes with it.
void pop_adjacent(IdMap<std::vector<EdgeId>>& adjacency, NodeId node, EdgeId edge) {
    // The edge must be the last entry of the list; anything else means journal and overlay have
    // drifted apart, and it throws before changing the list.
    auto it = adjacency.find(node);
    if (it == adjacency.end() || it->second.empty() || it->second.back() != edge)
        throw InternalFault("undo journal: adjacency does not end with the added edge");
    it->second.pop_back();
    if (it->second.empty())
        adjacency.erase(it);
}

// If one statement takes an override from none to A to B, the journal holds none, then A. Rollback
// puts A back first and then erases it, so the oldest state wins.
template <class Override>
void restore_override(IdMap<Override>& map, uint32_t id, std::optional<Override>& before) {
    if (before)
        map.insert_or_assign(id, std::move(*before));
    else
        map.erase(id);
}

}  // namespace

void UndoJournal::begin(const GraphOverlay& overlay) {
    entries.clear();
    log_mark = overlay.node_change_log.size();
    recording = true;
}

void UndoJournal::clear() {
    entries.clear();
    recording = false;
}

void undo_journal_rollback(UndoJournal& journal, GraphOverlay& ov) {
    for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it) {
        std::visit(
            [&](auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, UndoJournal::NodeAdded>) {
                    ov.nodes.pop_back();
                } else if constexpr (std::is_same_v<T, UndoJournal::EdgeAdded>) {
                    // This reference points into ov.edges, so the edge itself is popped only after
                    // its adjacency entries are gone.
                    const OverlayEdge& edge = ov.edges.back();
                    const auto id = static_cast<EdgeId>(ov.next_edge_id() - 1);
                    if (edge.directed) {
                        pop_adjacent(ov.out_adjacency, edge.src, id);
                        pop_adjacent(ov.in_adjacency, edge.dst, id);
                    } else {
                        // An undirected self-loop has a single adjacency entry, so it is popped
                        // once.
                        if (edge.dst != edge.src)
                            pop_adjacent(ov.undirected_adjacency, edge.dst, id);
                        pop_adjacent(ov.undirected_adjacency, edge.src, id);
                    }
                    ov.edges.pop_back();
                } else if constexpr (std::is_same_v<T, UndoJournal::NodeDeleted>) {
                    ov.deleted_nodes.erase(e.id);
                } else if constexpr (std::is_same_v<T, UndoJournal::EdgeDeleted>) {
                    ov.deleted_edges.erase(e.id);
                } else if constexpr (std::is_same_v<T, UndoJournal::PropertyOverrideWas>) {
                    restore_override(
                        e.edge ? ov.edge_property_overrides : ov.node_property_overrides, e.id,
                        e.before);
                } else if constexpr (std::is_same_v<T, UndoJournal::LabelOverrideWas>) {
                    restore_override(e.edge ? ov.edge_label_overrides : ov.node_label_overrides,
                                     e.id, e.before);
                } else {
                    // Ids of overlay elements start at the base: with a base of 100, id 103 sits
                    // at position 3.
                    const uint32_t pos = e.id - (e.edge ? ov.edge_id_base : ov.node_id_base);
                    if (e.edge) {
                        ov.edges[pos].labels = std::move(e.labels);
                        ov.edges[pos].props = std::move(e.props);
                    } else {
                        ov.nodes[pos].labels = std::move(e.labels);
                        ov.nodes[pos].props = std::move(e.props);
                    }
                }
            },
            *it);
    }
    journal.clear();
}

}  // namespace mirelo
