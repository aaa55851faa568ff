/*
 * Finds the vector files beside a database, parses them and turns the accepted ones into vector
 * stores. Loading lists the directory, reads each matching file into memory, and parses it through
 * a cursor that checks every read against the bytes left. The parsed sidecar owns copies of its
 * data, so the file image can go before the store is built. Fingerprint and name are compared only
 * after a successful parse, and a file that fails at any step adds a warning while the loop moves
 * on.
 */
#include "store/vector_sidecar.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/utf8.h"

namespace mirelo {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the sidecar reader copies little-endian arrays as they are");

// n elements of `width` bytes, saturated: a count past 64 bits is never available.
uint64_t array_bytes(uint64_t n, uint64_t width) {
    // Take n = 2^62 and width 4: the product would wrap to 0 and pass a bounds check, whereas the
    // saturated value is more than the cursor can have left.
    if (n > std::numeric_limits<uint64_t>::max() / width)
        return std::numeric_limits<uint64_t>::max();
    return n * width;
}

// The last component of a path when it is a plain name (not empty, "." or "..").
std::optional<std::string_view> plain_file_name(std::string_view path) {
    // Trailing slashes are dropped, so "/data/g.db/" gives "g.db". A lone "/" is kept by the size
    // test and then yields an empty name, hence no result.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    return name;
}

// Invalid sequences become U+FFFD, as a platform shows a name that is not UTF-8.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        Utf8Error error;
        const size_t len = utf8_sequence_at(bytes, i, error);
        if (len != 0) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // An error_len of 0 makes one replacement character stand for all the remaining bytes;
            // otherwise only the invalid part is skipped. Either way the position moves forward,
            // so the loop ends.
            i += error.error_len == 0 ? bytes.size() - i : error.error_len;
        }
    }
    return out;
}

// The whole file, opened only when it is a regular file (a FIFO or a device beside the
// database must not block or stream the open).
Result<std::vector<uint8_t>> read_sidecar_file(const std::string& path) {
    MIRELO_TRY(File file, File::open_regular(path));
    MIRELO_TRY(const uint64_t size, file.size());
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    MIRELO_TRY_STATUS(file.read_exact_at(0, bytes));
    return bytes;
}

}  // namespace

// Folds in the node count, then the edge count, each from its lowest byte up. Shifting the bytes
// out keeps the result independent of the host's byte order, and the multiplication is meant to
// wrap at 64 bits. Any change to the order or the constants would make existing sidecars look
// stale.
uint64_t graph_fingerprint(uint64_t node_count, uint64_t edge_count) {
    uint64_t h = vector_sidecar::kFingerprintOffsetBasis;
    for (const uint64_t word : {node_count, edge_count}) {
        for (int i = 0; i < 8; ++i) {
            h ^= (word >> (8 * i)) & 0xff;
            h *= vector_sidecar::kFingerprintPrime;
        }
    }
    return h;
}

// Each list is closed by pushing the end offset, which is also the start of the next one. On an
// empty graph the layers {1, 2} and {2} give neighbours 1, 2, 2, list_start 0, 2, 3 and row_lists
// 0, 2, with top_layer 1.
void HnswGraph::add_row(const std::vector<std::vector<uint32_t>>& layers) {
    for (const std::vector<uint32_t>& list : layers) {
        neighbours.insert(neighbours.end(), list.begin(), list.end());
        list_start.push_back(neighbours.size());
    }
    end_row();
}

void HnswGraph::end_row() {
    // list_start has one element more than there are lists, so this is the number of lists so far.
    // A row that appended none repeats the previous value and has layer count 0.
    row_lists.push_back(list_start.size() - 1);
    const uint32_t layers = layer_count(row_count() - 1);
    // The test keeps a row without layers from wrapping 0 - 1 to a huge top layer.
    if (layers > 1)
        top_layer = std::max(top_layer, layers - 1);
}

// Entry and neighbours are later used as row numbers, so the row count is settled first and each
// number is then held against it. With no rows the entry is not checked, since no value could name
// a row.
Status<> HnswGraph::validate(uint64_t rows) const {
    if (row_count() != rows)
        return Err{IoError::invalid_data(fmt::format(
            "hnsw adjacency covers {} rows but the sidecar holds {}", row_count(), rows))};
    if (rows == 0)
        return {};
    if (entry >= rows)
        return Err{IoError::invalid_data(
            fmt::format("hnsw entry point {} out of range (count {})", entry, rows))};
    for (size_t row = 0; row < row_count(); ++row) {
        for (uint32_t layer = 0; layer < layer_count(row); ++layer) {
            for (const uint32_t g : neighbours_at(row, layer)) {
                if (g >= rows)
                    return Err{IoError::invalid_data(fmt::format(
                        "hnsw neighbour {} of row {} at layer {} is out of range (count {})", g,
                        row, layer, rows))};
            }
        }
    }
    return {};
}

Result<const uint8_t*> SidecarCursor::take(uint64_t n) {
    // Comparing n with the bytes left, not pos_ + n with the size, cannot overflow. With 10 bytes
    // and position 8, a request for 4 fails and the position stays 8.
    if (n > left())
        return Err{IoError::unexpected_eof(fmt::format(
            "truncated sidecar: wanted {} bytes at offset {}, {} left", n, pos_, left()))};
    const uint8_t* p = bytes_.data() + pos_;
    pos_ += static_cast<size_t>(n);
    return p;
}

Result<uint8_t> SidecarCursor::read_u8() {
    MIRELO_TRY(const uint8_t* p, take(1));
    return *p;
}

Result<uint16_t> SidecarCursor::read_u16() {
    MIRELO_TRY(const uint8_t* p, take(2));
    uint16_t v;
    // The bytes may sit at any alignment, as the name before them has any length, so the value is
    // copied out and not read through a cast pointer.
    std::memcpy(&v, p, 2);
    return v;
}

Result<uint32_t> SidecarCursor::read_u32() {
    MIRELO_TRY(const uint8_t* p, take(4));
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

Result<uint64_t> SidecarCursor::read_u64() {
    MIRELO_TRY(const uint8_t* p, take(8));
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Returns a view into the cursor's bytes, not a copy; it is valid only as long as the file image
// is.
Result<std::span<const uint8_t>> SidecarCursor::read_bytes(uint64_t n) {
    MIRELO_TRY(const uint8_t* p, take(n));
    return std::span<const uint8_t>(p, static_cast<size_t>(n));
}

Result<std::vector<float>> SidecarCursor::read_f32s(uint64_t n) {
    // The bytes are claimed before the vector is sized, so an oversized count fails here without
    // allocating.
    MIRELO_TRY(const uint8_t* p, take(array_bytes(n, 4)));
    std::vector<float> out(static_cast<size_t>(n));
    if (n != 0)
        std::memcpy(out.data(), p, static_cast<size_t>(n) * 4);
    return out;
}

Result<std::vector<uint32_t>> SidecarCursor::read_u32s(uint64_t n) {
    std::vector<uint32_t> out;
    MIRELO_TRY_STATUS(append_u32s(n, out));
    return out;
}

Status<> SidecarCursor::append_u32s(uint64_t n, std::vector<uint32_t>& out) {
    MIRELO_TRY(const uint8_t* p, take(array_bytes(n, 4)));
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(n));
    // With n 0 the pointers may be null, which memcpy does not allow even for zero bytes.
    if (n != 0)
        std::memcpy(out.data() + at, p, static_cast<size_t>(n) * 4);
    return {};
}

Result<HnswGraph> read_hnsw_section(SidecarCursor& cursor) {
    HnswGraph graph;
    for (uint32_t& word : graph.header_words) {
        MIRELO_TRY(word, cursor.read_u32());
    }
    MIRELO_TRY(graph.entry, cursor.read_u32());
    MIRELO_TRY(const uint32_t row_count, cursor.read_u32());
    // Every row record takes at least four bytes, so the bytes left bound what may be reserved.
    graph.row_lists.reserve(std::min<uint64_t>(row_count, cursor.left() / 4) + 1);
    for (uint32_t row = 0; row < row_count; ++row) {
        // The layer count needs no bound of its own: every layer reads at least its four-byte
        // neighbour count, so an inflated number ends in the truncation error.
        MIRELO_TRY(const uint32_t layers, cursor.read_u32());
        for (uint32_t layer = 0; layer < layers; ++layer) {
            MIRELO_TRY(const uint32_t n, cursor.read_u32());
            MIRELO_TRY_STATUS(cursor.append_u32s(n, graph.neighbours));
            graph.list_start.push_back(graph.neighbours.size());
        }
        // The row is closed only after all its lists are in, because end_row derives its layer
        // count from the lists added since the previous row.
        graph.end_row();
    }
    return graph;
}

Result<VectorSidecar> parse_vector_sidecar(std::span<const uint8_t> bytes) {
    SidecarCursor cursor(bytes);
    VectorSidecar out;
    MIRELO_TRY(const uint64_t magic, cursor.read_u64());
    if (magic != vector_sidecar::kMagic)
        return Err{IoError::invalid_data("not a mireLO vector sidecar (bad magic)")};
    MIRELO_TRY(const uint32_t version, cursor.read_u32());
    if (version != vector_sidecar::kVersion)
        return Err{
            IoError::invalid_data(fmt::format("sidecar version {} is not supported (expected {})",
                                              version, vector_sidecar::kVersion))};
    MIRELO_TRY(out.dim, cursor.read_u32());
    MIRELO_TRY(const uint32_t rows, cursor.read_u32());
    MIRELO_TRY(const uint8_t metric, cursor.read_u8());
    // Checked before the cast, so that out.metric holds one of the three known tags.
    if (metric > 2)
        return Err{IoError::invalid_data(fmt::format("unknown metric tag {}", metric))};
    out.metric = static_cast<VectorMetric>(metric);
    MIRELO_TRY(const uint8_t flags, cursor.read_u8());
    MIRELO_TRY(const uint16_t reserved, cursor.read_u16());
    (void)reserved;
    MIRELO_TRY(out.fingerprint, cursor.read_u64());
    MIRELO_TRY(const uint32_t name_len, cursor.read_u32());
    MIRELO_TRY(const std::span<const uint8_t> name, cursor.read_bytes(name_len));
    out.name.assign(reinterpret_cast<const char*>(name.data()), name.size());
    MIRELO_TRY_STATUS(validate_utf8(out.name));
    // With dim 0 the vectors would take no bytes, and any number of rows would pass the length
    // check on them.
    if (out.dim == 0 && rows > 0)
        return Err{IoError::invalid_data("sidecar declares dim 0 with a non-empty row set")};
    MIRELO_TRY(out.ids, cursor.read_u32s(rows));
    // Strict order also rules out duplicates: ids 3, 7, 7 fail at i = 2. Empty and single-id lists
    // pass without entering the loop.
    for (size_t i = 1; i < out.ids.size(); ++i) {
        if (out.ids[i] <= out.ids[i - 1])
            return Err{IoError::invalid_data("sidecar ids must be strictly ascending")};
    }
    // Widened before multiplying: 70000 rows of 70000 components are 4.9 billion values, more than
    // 32 bits hold.
    MIRELO_TRY(out.data, cursor.read_f32s(uint64_t(rows) * out.dim));
    if (flags & vector_sidecar::kFlagHnsw) {
        MIRELO_TRY(HnswGraph graph, read_hnsw_section(cursor));
        // The graph is stored only once its row numbers are checked against this file's rows.
        // Without the flag out.hnsw stays empty.
        MIRELO_TRY_STATUS(graph.validate(rows));
        out.hnsw = std::move(graph);
    }
    return out;
}

Result<VectorSidecar> read_vector_sidecar(const std::string& path) {
    MIRELO_TRY(const std::vector<uint8_t> bytes, read_sidecar_file(path));
    return parse_vector_sidecar(bytes);
}

std::optional<std::string> vector_sidecar_attr(std::string_view db_path,
                                               std::string_view candidate) {
    const std::optional<std::string_view> db_name = plain_file_name(db_path);
    const std::optional<std::string_view> file_name = plain_file_name(candidate);
    if (!db_name || !file_name)
        return std::nullopt;
    // For a database "g.db" the file "g.db.vec.emb" gives "emb", while "g.db.vec." is refused by
    // the size test. Only the last path components are compared, not the directories.
    const std::string prefix = lossy_utf8(*db_name) + ".vec.";
    std::string name = lossy_utf8(*file_name);
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    return name.substr(prefix.size());
}

std::vector<std::pair<std::string, std::string>> list_vector_sidecars(std::string_view db_path) {
    std::string dir;
    const size_t slash = db_path.rfind('/');
    // "/a/g.db" gives "/a", and "/g.db" keeps its slash and gives "/". A bare "g.db" leaves dir
    // empty, which becomes "." below.
    if (slash != std::string_view::npos)
        dir = std::string(db_path.substr(0, slash == 0 ? 1 : slash));
    if (dir.empty())
        dir = ".";
    std::vector<std::pair<std::string, std::string>> out;
    Result<std::vector<std::string>> names = list_directory(dir);
    if (!names.ok())
        return out;
    for (const std::string& entry : *names) {
        std::string path = dir.back() == '/' ? dir + entry : dir + "/" + entry;
        if (std::optional<std::string> attr = vector_sidecar_attr(db_path, path))
            out.emplace_back(std::move(*attr), std::move(path));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

VectorSidecarLoad load_vector_sidecars(std::string_view db_path, uint64_t expected) {
    VectorSidecarLoad load;
    for (auto& [attr, path] : list_vector_sidecars(db_path)) {
        Result<std::vector<uint8_t>> bytes = read_sidecar_file(path);
        if (!bytes.ok()) {
            load.warnings.push_back(
                fmt::format("vector sidecar `{}`: {}", path, bytes.error().message));
            continue;
        }
        Result<VectorSidecar> read = parse_vector_sidecar(*bytes);
        if (!read.ok()) {
            load.warnings.push_back(
                fmt::format("vector sidecar `{}`: {}: {}", path, path, read.error().message));
            continue;
        }
        // Releases the file image, so that it is not held in memory alongside the parsed copy
        // while the store is built.
        bytes = std::vector<uint8_t>{};
        VectorSidecar sidecar = std::move(read).value();
        if (sidecar.fingerprint != expected) {
            load.warnings.push_back(
                fmt::format("vector sidecar `{}` was built for a different graph (fingerprint "
                            "{:#x} vs {:#x}); skipping. "
                            "Rebuild it with tovrane.",
                            path, sidecar.fingerprint, expected));
            continue;
        }
        // Stores are keyed by the attribute from the file name, so a file named for `emb` that
        // declares `title` would otherwise be served under the wrong attribute.
        if (sidecar.name != attr) {
            load.warnings.push_back(fmt::format(
                "vector sidecar `{}` declares attribute `{}` but is named for `{}`; skipping.",
                path, sidecar.name, attr));
            continue;
        }
        // emplace keeps an existing entry, so if two files give the same attribute, the first in
        // load order stays.
        load.stores.emplace(attr, std::make_shared<const VectorStore>(
                                      VectorStore::from_sidecar(std::move(sidecar))));
    }
    return load;
}

}  // namespace mirelo
