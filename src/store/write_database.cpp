#include "store/write_database.h"

#include "base/file_io.h"
#include "store/io.h"

namespace mirelo {

Status<GraphLoadError> write_database(const MemoryGraphStore& graph, const std::string& path) {
    // The writer creates the temporary file exclusively, syncs it, and removes it when it fails.
    Status<> replaced =
        replace_through_temporary(path, [&](const std::string& tmp) { return write_graph_file(graph, tmp); });
    if (!replaced) return Err{GraphLoadError::io(std::move(replaced).error())};
    return {};
}

}  // namespace mirelo
