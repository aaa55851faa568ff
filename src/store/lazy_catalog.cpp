// The catalog behind its borrow cell: written to the file at once after a catalog statement, and
// DEFAULT inferred again from the data whenever it is marked stale or missing.
#include "store/catalog_io.h"
#include "store/infer_default.h"
#include "store/lazy.h"

namespace mirelo {

BorrowCell<SecondaryIndexes>::RefMut LazyGraphStore::secondary_indexes_mut() {
    if (!overlay.borrow()->node_change_log.empty()) index_upkeep.borrow_mut()->registry_saw_changes = true;
    return registry_cell.borrow_mut();
}

Status<> LazyGraphStore::persist_catalog() {
    auto cat = catalog_cell.borrow();
    auto pg = pager.borrow_mut();
    // Another connection's write since this store last read the file refuses this one.
    MIRELO_TRY(Pager::WriteLock lock, pg->lock_for_write());
    std::optional<std::string> previous_name = pg->header().active_graph_type;
    pg->header().active_graph_type = cat->active;
    // write_catalog puts the new chain and page 0 (root and active name) in the file before it
    // frees the old chain, so the header it leaves never names freed pages, even on failure.
    auto written = write_catalog(*pg, *cat, catalog_root);
    if (!written && pg->header().catalog_root == catalog_root) {
        // Nothing reached the header: it keeps naming the old catalog's active type.
        pg->header().active_graph_type = std::move(previous_name);
    }
    catalog_root = pg->header().catalog_root;
    if (!written) return Err{std::move(written).error()};
    return {};
}

void LazyGraphStore::ensure_default_graph_type() const {
    {
        auto cat = catalog_cell.borrow();
        if (!cat->default_pending && cat->types.contains(kDefaultGraphType)) return;
    }
    SchemaRef inferred = infer_default_graph_type();
    auto cat = catalog_cell.borrow_mut();
    cat->types.insert_or_assign(std::string(kDefaultGraphType), std::move(inferred));
    if (auto it = cat->validations.find(kDefaultGraphType); it != cat->validations.end()) cat->validations.erase(it);
    cat->default_pending = false;
}

SchemaRef LazyGraphStore::active_graph_type() const {
    ensure_default_graph_type();
    auto cat = catalog_cell.borrow();
    if (!cat->active) return Schema::permissive();
    SchemaRef schema = cat->find(*cat->active);
    return schema ? schema : Schema::permissive();
}

SchemaRef LazyGraphStore::infer_default_graph_type() const { return mirelo::infer_default_graph_type(*this); }

}  // namespace mirelo
