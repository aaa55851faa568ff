#include "store/write_database.h"

#include <filesystem>

#include "base/file_io.h"
#include "store/io.h"

namespace mirelo {

namespace {

std::string directory_of(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

Status<GraphLoadError> write_database(const MemoryGraphStore& graph, const std::string& path) {
    const std::string temporary = path + ".tmp";
    // The writer creates the temporary file exclusively and removes it again when it fails.
    if (Status<> written = write_graph_file(graph, temporary); !written.ok()) {
        return Err{GraphLoadError::io(std::move(written).error())};
    }
    if (Status<> renamed = rename_file(temporary, path); !renamed.ok()) {
        (void)remove_file(temporary);
        return Err{GraphLoadError::io(std::move(renamed).error())};
    }
    if (Status<> synced = sync_directory(directory_of(path)); !synced.ok()) {
        return Err{GraphLoadError::io(std::move(synced).error())};
    }
    return {};
}

}  // namespace mirelo
