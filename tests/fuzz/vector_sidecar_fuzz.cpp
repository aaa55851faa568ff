// Feeds arbitrary bytes to the vector sidecar reader and, when a file parses, to the store
// built from it and to an HNSW search over it: neither may crash, hang or allocate beyond what
// the input's length justifies.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "store/vector_sidecar.h"
#include "store/vector_store.h"
#include "vector/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mirelo;
    Result<VectorSidecar> parsed = parse_vector_sidecar(std::span<const uint8_t>(data, size));
    if (!parsed.ok())
        return 0;
    const VectorStore store = VectorStore::from_sidecar(std::move(parsed).value());
    // dim is the file's claim and costs nothing when no rows back it; a query of another length
    // takes the mismatch path.
    std::vector<float> query(store.dim <= 1024 ? store.dim : 3, 0.5f);
    for (const bool hnsw : {true, false}) {
        std::unique_ptr<NeighbourStream> stream = nearest_stream(store, query, hnsw);
        for (int i = 0; i < 16 && stream->next_neighbour(); ++i) {
        }
    }
    if (!store.ids.empty())
        (void)store.vector_of(store.ids.back());
    return 0;
}
