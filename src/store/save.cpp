/*
 * Writes a whole database to a temporary file that then takes the place of the old one. The graph
 * goes in first; the same file is then opened again for the catalog and the index definitions, and
 * its header records where these begin.
 */
#include "store/save.h"

#include "base/file_io.h"
#include "pager/pager.h"
#include "store/catalog_io.h"
#include "store/io.h"
#include "store/secondary_index_io.h"

namespace mirelo {

namespace {

constexpr std::size_t kSaveCachePages = 2000;

// The catalog and the declared index definitions, written into the finished graph file.
Status<> add_catalog_and_indexes(const std::string& tmp, const GraphTypeCatalog& catalog,
                                 const std::vector<IndexInfo>& indexes) {
    MIRELO_TRY(Pager pager, Pager::open(tmp, kSaveCachePages));
    MIRELO_TRY(uint32_t catalog_root, write_catalog(pager, catalog, 0));
    MIRELO_TRY(uint32_t specs_root, write_index_specs(pager, indexes, 0));
    // The roots are known only once their pages are written, so the header follows them and the
    // sync comes last.
    pager.header().catalog_root = catalog_root;
    pager.header().index_specs_root = specs_root;
    MIRELO_TRY_STATUS(pager.write_header());
    return pager.sync();
}

}  // namespace

Status<> save_database(const MemoryGraphStore& graph, const GraphTypeCatalog& catalog,
                       const std::vector<IndexInfo>& indexes, const std::string& path) {
    return replace_through_temporary(path, [&](const std::string& tmp) -> Status<> {
        // The writer creates the file exclusively and removes it again when it fails.
        MIRELO_TRY_STATUS(write_graph_file(graph, tmp));
        Status<> done = add_catalog_and_indexes(tmp, catalog, indexes);
        // The graph writer has already returned, so its own cleanup does not cover a failure at
        // this stage.
        if (!done) (void)remove_file(tmp);
        return done;
    });
}

Status<> remove_ltj_sidecar(const std::string& path) {
    Status<> removed = remove_file(path + ".ltj");
    if (!removed && removed.error().kind == IoErrorKind::NotFound) return {};
    return removed;
}

}  // namespace mirelo
