// The save sequence: a whole new database file written beside the old one and renamed over it.
// The old file is never written; a failure leaves it as it was and removes the temporary file
// the save created (never one it found). Success means the new file and its directory entry
// reached stable storage.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "model/graph.h"
#include "store/graph_type.h"
#include "store/secondary_index.h"

namespace mirelo {

// The graph, the catalog and the declared indexes among `indexes` (automatic ones are not
// stored) go to `path` + ".tmp", which then replaces `path`. A temporary file that already
// exists is removed when it is a regular file (a crash's leftover) and refused otherwise.
Status<> save_database(const MemoryGraphStore& graph, const GraphTypeCatalog& catalog,
                       const std::vector<IndexInfo>& indexes, const std::string& path);

// Deletes the triple-index sidecar of the database at `path` (`path` + ".ltj"); one that does
// not exist counts as deleted.
Status<> remove_ltj_sidecar(const std::string& path);

}  // namespace mirelo
