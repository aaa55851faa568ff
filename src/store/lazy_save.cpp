// Save: the live graph (base plus overlay) materialised densely and written as a new file that
// replaces the old one; the store then switches over to the file it wrote.
#include <fmt/format.h>

#include "model/graph.h"
#include "store/lazy.h"
#include "store/save.h"

namespace mirelo {

MemoryGraphStore LazyGraphStore::materialize() const {
    const std::vector<NodeId> nodes = node_ids();
    IdMap<NodeId> new_index;
    new_index.reserve(nodes.size());
    GraphBuilder out;
    out.reserve(nodes.size(), 0);
    for (NodeId n : nodes) {
        new_index.emplace(n, out.add_node(node_external_id(n), node_labels(n), node_properties(n)));
    }
    const auto add_edges = [&](const std::vector<EdgeId>& ids, bool directed) {
        for (EdgeId e : ids) {
            auto s = new_index.find(edge_source(e));
            auto t = new_index.find(edge_target(e));
            if (s == new_index.end() || t == new_index.end()) continue;
            out.add_edge(edge_external_id(e), s->second, t->second, directed, edge_labels(e), edge_properties(e));
        }
    };
    add_edges(directed_edge_ids(), true);
    add_edges(undirected_edge_ids(), false);
    return std::move(out).finish();
}

Status<> LazyGraphStore::save(const std::string& target) {
    ensure_default_graph_type();
    const MemoryGraphStore graph = materialize();
    const GraphTypeCatalog catalog_copy = *catalog_cell.borrow();
    const std::vector<IndexInfo> indexes = registry_cell.borrow()->infos;
    {
        // Replacing the file this store read: held locked through the rename, and refused when
        // another connection wrote it since, so neither save loses the other's changes.
        std::optional<Pager::WriteLock> lock;
        if (target == path && !pager.borrow()->read_only()) {
            auto locked = pager.borrow_mut()->lock_for_write();
            if (!locked) return Err{std::move(locked).error()};
            lock.emplace(std::move(locked).value());
        }
        MIRELO_TRY_STATUS(save_database(graph, catalog_copy, indexes, target));
    }
    (void)remove_ltj_sidecar(target);

    // Keep reading the old file plus the overlay and a later discard would lose what was just
    // saved, and catalog writes would go to a file no longer at the path: switch to the new one.
    auto reopened = open(target);
    if (!reopened) {
        return Err{IoError{reopened.error().kind,
                           fmt::format("saved, but reopening the saved file failed: {}", reopened.error().message)}};
    }
    LazyGraphStore& fresh = **reopened;
    string_ids_.borrow_mut()->reset();  // views into the table replaced next
    strings = std::move(fresh.strings);
    node_locators = std::move(fresh.node_locators);
    edge_locators = std::move(fresh.edge_locators);
    edge_src = std::move(fresh.edge_src);
    edge_dst = std::move(fresh.edge_dst);
    edge_directed = std::move(fresh.edge_directed);
    out_adjacency = std::move(fresh.out_adjacency);
    in_adjacency = std::move(fresh.in_adjacency);
    undirected_adjacency = std::move(fresh.undirected_adjacency);
    path = target;
    external_id_pages = std::move(fresh.external_id_pages);
    ltj_bytes = std::move(fresh.ltj_bytes);
    node_label_index = std::move(fresh.node_label_index);
    edge_label_index = std::move(fresh.edge_label_index);
    vector_stores = std::move(fresh.vector_stores);
    vectors_enabled = fresh.vectors_enabled;
    *pager.borrow_mut() = std::move(*fresh.pager.borrow_mut());
    *external_id_strings.borrow_mut() = std::move(*fresh.external_id_strings.borrow_mut());
    // The in-memory catalog is what was just written (DEFAULT included); it stays as it is.
    *registry_cell.borrow_mut() = std::move(*fresh.registry_cell.borrow_mut());
    *overlay.borrow_mut() = std::move(*fresh.overlay.borrow_mut());
    overlay_index.borrow_mut()->reset();
    *index_upkeep.borrow_mut() = OverlayIndexUpkeep{};
    file_identity = fresh.file_identity;
    node_count = fresh.node_count;
    edge_count = fresh.edge_count;
    catalog_root = fresh.catalog_root;
    index_spec_root = fresh.index_spec_root;
    return {};
}

}  // namespace mirelo
