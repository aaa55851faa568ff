// Writing an in-memory graph as the database file at a path, for the importers. The new file
// is complete and synced before it takes the path's place, so a failed write leaves whatever
// was there before untouched.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "model/graph.h"

namespace mirelo {

// Writes the graph beside the path (the path with ".tmp" appended) with the whole-file writer,
// then renames it over the path, replacing any file there. A regular file left at the temporary
// path by a crash is removed first; anything else there is refused by name. Failures are
// GraphLoadError::Io carrying the writer's or the rename's error. The graph is only read.
Status<GraphLoadError> write_database(const MemoryGraphStore& graph, const std::string& path);

// Which step of installing an import's DEFAULT failed, with the I/O error's text.
struct InstallDefaultError {
    enum class Step : uint8_t { Reopen, PersistCatalog };
    Step step = Step::Reopen;
    std::string message;
};

// The rest of an import: DEFAULT inferred from `graph` becomes the active graph type of the file
// at `path` and the catalog is written there. Only the file's header and catalog are read: the
// file must be the one write_database just wrote from this graph, which the writer has checked.
Status<InstallDefaultError> install_imported_default(const MemoryGraphStore& graph,
                                                     const std::string& path);

}  // namespace mirelo
