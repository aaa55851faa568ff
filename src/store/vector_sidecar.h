// Vector sidecars: the read-only files beside a database that carry one vector attribute each
// (ids, rows, metric and optionally an HNSW graph), written by an outside tool. This module
// discovers them, parses and checks them, and loads the accepted ones as vector stores at open.
// A file that is damaged, stale or misnamed is skipped with a warning; an open never fails
// because of a sidecar. Every count read from a file is checked against the bytes left before
// it sizes anything, so a hostile file costs at most its own length in memory.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "store/vector_store.h"

namespace mirelo {

// File layout, little-endian, offsets from the start of the file:
//   0  8 bytes  magic "MIVEC1\0\0", compared as one u64
//   8  u32      format version, must be 1
//  12  u32      dim, components per vector
//  16  u32      rows, one vector per node
//  20  u8       metric tag: 0 SquaredL2, 1 Cosine, 2 NegativeDot
//  21  u8       flags: bit 0 = an HNSW section follows the vectors; other bits ignored
//  22  u16      reserved, ignored
//  24  u64      graph fingerprint of the graph the file was built for
//  32  u32      name length L
//  36  L bytes  attribute name, UTF-8
//  then rows x u32 node ids (strictly ascending), rows x dim x f32 vectors, row after row,
//  then the HNSW section when flags bit 0 is set. Bytes after the last field are ignored.
//
// HNSW section: three u32 header words (the producer's, carried unread), u32 entry row, u32
// adjacency row count N, then N row records: u32 layer count, then per layer (layer 0 first)
// u32 neighbour count n and n u32 neighbour row numbers.
namespace vector_sidecar {
inline constexpr uint64_t kMagic = 0x000031434556494dULL;  // "MIVEC1\0\0" read as a u64
inline constexpr uint32_t kVersion = 1;
inline constexpr uint8_t kFlagHnsw = 0x01;
// The graph fingerprint is FNV-1a 64 over the node count and the edge count as two u64
// little-endian numbers; the producer stamps its files with the same fold.
inline constexpr uint64_t kFingerprintOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFingerprintPrime = 0x100000001b3ULL;
}  // namespace vector_sidecar

uint64_t graph_fingerprint(uint64_t node_count, uint64_t edge_count);

// The neighbour graph of a sidecar, kept flat: row r has layers row_lists[r] .. row_lists[r+1]
// (as list numbers), and list i holds neighbours[list_start[i] .. list_start[i+1]). Neighbours
// and the entry point are row numbers, not node ids.
struct HnswGraph {
    std::array<uint32_t, 3> header_words{};
    uint32_t entry = 0;
    std::vector<uint64_t> row_lists{0};
    std::vector<uint64_t> list_start{0};
    std::vector<uint32_t> neighbours;
    uint32_t top_layer = 0;  // the largest layer count less one over all rows (0 when none)

    size_t row_count() const { return row_lists.size() - 1; }
    // requires: row < row_count()
    uint32_t layer_count(size_t row) const {
        return static_cast<uint32_t>(row_lists[row + 1] - row_lists[row]);
    }
    // requires: row < row_count() and layer < layer_count(row)
    std::span<const uint32_t> neighbours_at(size_t row, uint32_t layer) const {
        const uint64_t list = row_lists[row] + layer;
        return std::span<const uint32_t>(neighbours)
            .subspan(list_start[list], list_start[list + 1] - list_start[list]);
    }
    // Appends a row with the given layers; used by writers in tests.
    void add_row(const std::vector<std::vector<uint32_t>>& layers);
    // Closes the row whose lists were appended last.
    void end_row();

    // The adjacency covers exactly `rows` rows, and the entry and every neighbour name one.
    Status<> validate(uint64_t rows) const;
};

struct VectorSidecar {
    std::string name;
    std::vector<NodeId> ids;
    std::vector<float> data;
    std::optional<HnswGraph> hnsw;
    uint32_t dim = 0;
    uint64_t fingerprint = 0;
    VectorMetric metric = VectorMetric::SquaredL2;
};

// A bounded little-endian reader over one file image. A read that needs more bytes than are
// left fails with UnexpectedEof "truncated sidecar: wanted {} bytes at offset {}, {} left" and
// leaves the position where it was.
class SidecarCursor {
  public:
    explicit SidecarCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    Result<uint8_t> read_u8();
    Result<uint16_t> read_u16();
    Result<uint32_t> read_u32();
    Result<uint64_t> read_u64();
    Result<std::span<const uint8_t>> read_bytes(uint64_t n);
    Result<std::vector<float>> read_f32s(uint64_t n);
    Result<std::vector<uint32_t>> read_u32s(uint64_t n);
    // read_u32s appending to `out`.
    Status<> append_u32s(uint64_t n, std::vector<uint32_t>& out);

    size_t position() const { return pos_; }
    size_t left() const { return bytes_.size() - pos_; }

  private:
    // The n bytes at the position, advancing past them, or the truncation error.
    Result<const uint8_t*> take(uint64_t n);

    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

Result<VectorSidecar> parse_vector_sidecar(std::span<const uint8_t> bytes);
// requires: the cursor stands right after the vectors
Result<HnswGraph> read_hnsw_section(SidecarCursor& cursor);
// Reads the whole file (a regular file only; anything else is refused without blocking on
// it), then parses it. Parse failures keep their kind; their message is the parser's alone.
Result<VectorSidecar> read_vector_sidecar(const std::string& path);

// The attribute named by `candidate` when it is a sidecar of the database at `db_path`: its
// file name is the database's whole file name, ".vec." and a non-empty attribute.
std::optional<std::string> vector_sidecar_attr(std::string_view db_path,
                                               std::string_view candidate);
// The sidecars in the database's directory as (attribute, path), sorted by attribute; an
// unreadable directory gives none.
std::vector<std::pair<std::string, std::string>> list_vector_sidecars(std::string_view db_path);

struct VectorSidecarLoad {
    std::map<std::string, std::shared_ptr<const VectorStore>> stores;
    bool vectors_enabled = true;
    std::vector<std::string> warnings;  // in load order
};

// Loads every sidecar of the database whose fingerprint is `expected` and whose declared name
// matches its file name; each other one becomes a warning.
VectorSidecarLoad load_vector_sidecars(std::string_view db_path, uint64_t expected);

}  // namespace mirelo
