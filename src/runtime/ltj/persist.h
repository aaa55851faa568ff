// The LTJ sidecar: the plain triple index of a stored graph, kept beside the database file so
// that the next open reads it instead of building it. It is a cache tied to one written
// database file by a fingerprint; any problem with it only means the index is built again.
// Reading checks every field the cursors rely on before the index is used, and a count read
// from the file never sizes an allocation the remaining bytes could not fill.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "runtime/ltj/triple_index.h"

namespace mirelo {

struct GraphCounters;

// File layout, little-endian; every variable-length part is padded with zero bytes to a
// multiple of 8 from the start of the file.
//   0  8 bytes  magic "MIRELTJ1"
//   8  u32      format version, 2
//  12  u32      pointer width of the writing build in bits, 64
//  16  u64      byte-order mark 0x0102030405060708
//  24  u64      graph fingerprint (ltj_graph_fingerprint)
//  32  u8       representation: 1 compact, 0 array
//  33  7 bytes  zero
//  40  u64      label count, then per label in id order: u64 byte length, the UTF-8 bytes, pad
// Compact body: u64 raw_len; leaf_offsets (u64 count, u32s, pad); leaf_eids (u64 count, u32s,
// pad); then per ordering 0 to 5: u64 bit length, u64 zero count, words (u64 count, u64s),
// select samples (u64 count, u32s, pad), u64 sequence width, u64 sequence length, sequence words
// (u64 count, u64s), u64 leaf base. The succ0 tables are rebuilt on load.
// Array body: per ordering 0 to 5: u64 count, then count quads of four u32 in the ordering's
// stored column order, the edge id last.
namespace ltj_sidecar {
inline constexpr std::string_view kMagic = "MIRELTJ1";
inline constexpr uint32_t kVersion = 2;
inline constexpr uint32_t kPointerWidth = 64;
inline constexpr uint64_t kByteOrderMark = 0x0102030405060708ULL;
inline constexpr uint8_t kReprCompact = 1;
inline constexpr uint8_t kReprArray = 0;
inline constexpr size_t kMinLength = 40;     // through the representation byte
inline constexpr size_t kHeaderLength = 48;  // through the label count
// The fingerprint folds the file identity, the stored node count and the stored edge count:
// each is xor-ed in and the result multiplied by an odd constant (so one changed value always
// changes the result). The FNV-1a 64 constants.
inline constexpr uint64_t kFingerprintStart = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFingerprintMultiplier = 0x100000001b3ULL;
}  // namespace ltj_sidecar

// Why a sidecar was not used.
struct LtjSidecarError {
    struct NoSidecar {};
    struct TooShort {};
    struct BadMagic {};
    struct Version {
        uint32_t found = 0;
    };
    struct PointerWidth {
        uint32_t found = 0;
    };
    struct Endianness {};
    struct GraphChanged {
        uint64_t found = 0;
        uint64_t expected = 0;
    };
    struct WrongRepr {
        IndexRepr found = IndexRepr::Compact;
        IndexRepr wanted = IndexRepr::Compact;
    };
    struct Truncated {
        std::string field;
    };
    // The framing holds but the content contradicts itself or the graph (an unknown
    // representation byte, tries that disagree, unsorted lists, ids past the graph).
    struct Damaged {
        std::string what;
    };
    struct Io {
        std::string message;
    };
    using Variant = std::variant<NoSidecar, TooShort, BadMagic, Version, PointerWidth, Endianness,
                                 GraphChanged, WrongRepr, Truncated, Damaged, Io>;
    Variant v;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(v);
    }
    std::string to_string() const;
};

uint64_t ltj_graph_fingerprint(const GraphCounters& counters);

// The database path with ".ltj" appended.
std::string ltj_sidecar_path(std::string_view db_path);

// The file image of a plain index; its delta and coverage are not written.
std::vector<uint8_t> encode_ltj_sidecar(const TripleIndex& index, const GraphCounters& counters);

// Writes the image to `path` + ".tmp", created exclusively without following a link (a stale
// regular file left there by a crash is removed first, anything else refuses), flushes it and
// renames it over `path`. A temporary file this call created is removed when a step fails.
Status<> store_ltj_sidecar(const TripleIndex& index, const std::string& path,
                           const GraphCounters& counters);
// store_ltj_sidecar at ltj_sidecar_path of the counters' database path.
Status<> write_ltj_sidecar(const TripleIndex& index, const GraphCounters& counters);

// The index the image holds, with an empty delta and coverage: the caller records the store's
// coverage before sharing it. Node and edge ids are checked against the counters' counts.
Result<TripleIndex, LtjSidecarError> parse_ltj_sidecar(std::span<const uint8_t> bytes,
                                                       const GraphCounters& counters,
                                                       IndexRepr wanted);
// Reads the sidecar of the counters' database path; only a regular file is read.
Result<TripleIndex, LtjSidecarError> load_ltj_sidecar(const GraphCounters& counters,
                                                      IndexRepr wanted);

// Deleting the sidecar is `remove_ltj_sidecar` of store/save: the store's save calls it.

}  // namespace mirelo
