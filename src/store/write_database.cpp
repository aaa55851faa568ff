#include "store/write_database.h"

#include "base/file_io.h"
#include "store/infer_default.h"
#include "store/io.h"
#include "store/lazy.h"

namespace mirelo {

Status<GraphLoadError> write_database(const MemoryGraphStore& graph, const std::string& path) {
    // The writer creates the temporary file exclusively, syncs it, and removes it when it fails.
    Status<> replaced = replace_through_temporary(
        path, [&](const std::string& tmp) { return write_graph_file(graph, tmp); });
    if (!replaced)
        return Err{GraphLoadError::io(std::move(replaced).error())};
    return {};
}

Status<InstallDefaultError> install_imported_default(const MemoryGraphStore& graph,
                                                     const std::string& path) {
    using Step = InstallDefaultError::Step;
    // A full open would load and check the topology and build the automatic indexes of a file
    // that was checked as it was written, only to rewrite its catalog.
    auto opened = LazyGraphStore::open_catalog_only(path);
    if (!opened)
        return Err{InstallDefaultError{Step::Reopen, std::move(opened).error().message}};
    LazyGraphStore& store = **opened;
    // The graph in memory is what the file now holds; inferring from it reads nothing back.
    store.catalog_mut()->install_default(infer_default_graph_type(graph));
    if (auto persisted = store.persist_catalog(); !persisted)
        return Err{InstallDefaultError{Step::PersistCatalog, std::move(persisted).error().message}};
    return {};
}

}  // namespace mirelo
