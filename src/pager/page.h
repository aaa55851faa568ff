// Byte layout of every page kind of a database file, documented once here. All integers are
// little-endian and unaligned; page numbers, string ids and element ids are u32, and a root or
// next-page field of 0 means absent or end (page 0 is the header, never part of a structure).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace mirelo {

inline constexpr std::size_t kPageSize = 4096;

// A page in memory: operations take and return copies.
using Page = std::array<uint8_t, kPageSize>;

// The first byte of a page, except page 0 and pages on the free list.
enum class PageType : uint8_t {
    FileHeader = 0,      // never stored; page 0 starts with the magic
    NodeData = 1,        // slotted page of node records
    EdgeData = 2,        // slotted page of edge records
    Adjacency = 3,       // not written by this system
    LabelIndex = 4,      // every page of every index chain
    StringTable = 5,     // page of the main string table
    Overflow = 6,        // continuation page of a long string
    Free = 7,            // freshly appended page, before its owner writes it
    Catalog = 8,         // page of the catalog text chain
    SecondaryIndex = 9,  // page of the declared-index text chain
    NameTable = 10,      // page of the external-id name table
};

// A byte above 10 reads as Free.
PageType page_type_from_byte(uint8_t b);
// The name used in messages, e.g. "NodeData".
std::string_view page_type_name(PageType t);

// ---- little-endian access; callers keep offsets inside their buffers ----

inline uint16_t load_u16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t load_u32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t load_u64(const uint8_t* p) {
    return uint64_t(load_u32(p)) | (uint64_t(load_u32(p + 4)) << 32);
}
inline void store_u16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
// One unaligned store where the machine is little-endian: the byte loop stays a loop at -O2,
// and the whole-file writer stores millions of these.
inline void store_u32(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 4);
    } else {
        for (int i = 0; i < 4; ++i)
            p[i] = uint8_t(v >> (8 * i));
    }
}
inline void store_u64(uint8_t* p, uint64_t v) {
    store_u32(p, uint32_t(v));
    store_u32(p + 4, uint32_t(v >> 32));
}

// ---- page 0: the file header ----
namespace header_layout {
inline constexpr char kMagic[6] = {'R', 'U', 'R', 'A', 'Z', '\0'};  // 6 bytes at 0
inline constexpr std::size_t kVersion = 6;                          // u16, a new file gets 2
inline constexpr std::size_t kPageSizeField = 8;          // u32, written 4096, never checked
inline constexpr std::size_t kPageCount = 12;             // u32, page 0 included
inline constexpr std::size_t kFreeListHead = 16;          // u32, 0 = empty list
inline constexpr std::size_t kNodeCount = 20;             // u32
inline constexpr std::size_t kEdgeCount = 24;             // u32
inline constexpr std::size_t kStringTableRoot = 28;       // u32 chain of main-table pages
inline constexpr std::size_t kReserved1 = 32;             // u32, written 0
inline constexpr std::size_t kReserved2 = 36;             // u32, written 0
inline constexpr std::size_t kNodeLabelIndexRoot = 40;    // u32 pair chain
inline constexpr std::size_t kLegacyAdjacencyRoot = 44;   // u32, always written 0
inline constexpr std::size_t kEdgeLabelIndexRoot = 48;    // u32 pair chain
inline constexpr std::size_t kNodeLocatorsRoot = 52;      // u32 locator chain
inline constexpr std::size_t kEdgeTopologyRoot = 56;      // u32 edge topology chain
inline constexpr std::size_t kCatalogRoot = 60;           // u32 first Catalog page
inline constexpr std::size_t kActiveGraphType = 64;       // 32 bytes UTF-8, NUL padded
inline constexpr std::size_t kActiveGraphTypeWidth = 32;  // at most 31 name bytes stored
inline constexpr std::size_t kCsrRoot = 96;               // u32 chain of six roots
inline constexpr std::size_t kIndexSpecsRoot = 100;       // u32 first SecondaryIndex page
inline constexpr std::size_t kNameTableRoot = 104;        // u32 chain of name-table pages
inline constexpr std::size_t kFileIdentity = 108;         // u64; bytes 116.. are zero
inline constexpr uint16_t kCurrentVersion = 2;
inline constexpr uint16_t kMinVersion = 1;
}  // namespace header_layout

// ---- free and freshly allocated pages ----
// A page on the free list: u32 next free page at 0 (over the type byte), u16 4096 at 4.
// A freshly appended page: type byte 7 (Free) at 0, u16 4096 at 4. Zeros elsewhere in both.
namespace free_layout {
inline constexpr std::size_t kNext = 0;
inline constexpr std::size_t kContentStart = 4;
}  // namespace free_layout

// ---- slotted record pages (NodeData, EdgeData) ----
// u8 type at 0, u8 0 at 1, u16 slot count at 2, u16 content start (offset of the lowest cell,
// 4096 when empty) at 4, u16 0 at 6, then u16 slot offsets from 8. Cells are placed downwards
// from the page end in slot order; cell i spans from its offset to the offset of slot i-1
// (to 4096 for slot 0), so no length is stored.
namespace record_layout {
inline constexpr std::size_t kSlotCount = 2;
inline constexpr std::size_t kContentStart = 4;
inline constexpr std::size_t kSlots = 8;
inline constexpr std::size_t kSlotWidth = 2;
inline constexpr std::size_t kMaxSlots = 2044;  // the slot array may not pass byte 4095
inline constexpr std::size_t kMaxCell = 4086;   // page minus head minus one slot
}  // namespace record_layout

// ---- string table pages (StringTable, NameTable) and overflow pages ----
// Table page: u8 type at 0, 3 zero bytes, u16 4096 at 4, u16 0 at 6, u16 entry count at 8,
// entries from 10. Short entry: u16 length, bytes (length <= 4084). Long entry: u16 0xFFFF,
// u32 total length, u32 first overflow page (0 = none), then the first min(total, 4086 - entry
// offset) bytes inline up to the page end, so a long entry is the last entry of its page.
// Overflow page: u8 6 at 0, 3 zero bytes, u16 4096 at 4, u16 0 at 6, u32 next overflow page at
// 8 (0 on the last), up to 4084 bytes of the string from 12.
namespace string_layout {
inline constexpr std::size_t kMarker = 4;  // u16 4096 on table and overflow pages
inline constexpr std::size_t kEntryCount = 8;
inline constexpr std::size_t kFirstEntry = 10;
inline constexpr std::size_t kMaxShort = 4084;
inline constexpr uint16_t kLongMarker = 0xFFFF;
inline constexpr std::size_t kLongHead = 10;       // marker, total length, first overflow page
inline constexpr std::size_t kInlineLimit = 4086;  // inline bytes run to the page end
inline constexpr std::size_t kOverflowNext = 8;
inline constexpr std::size_t kOverflowData = 12;
inline constexpr std::size_t kOverflowCapacity = 4084;
}  // namespace string_layout

// ---- index chain pages (LabelIndex) ----
// u8 4 at 0, u8 0 at 1, u16 entry count at 2, u32 next page at 4 (0 on the last), packed
// entries from 8; bytes after the last entry are zero. An empty array is one page with count 0.
namespace chain_layout {
inline constexpr std::size_t kCount = 2;
inline constexpr std::size_t kNext = 4;
inline constexpr std::size_t kEntries = 8;
inline constexpr std::size_t kU32Size = 4;        // u32                      -> 1022 per page
inline constexpr std::size_t kPairSize = 8;       // u32, u32                 -> 511
inline constexpr std::size_t kLocatorSize = 6;    // u32 page, u16 slot       -> 681
inline constexpr std::size_t kTopologySize = 15;  // locator, u32 src, u32 dst, u8 directed -> 272
inline constexpr std::size_t kTripleSize = 9;     // u32 edge, u32 carried, u8 direction -> 454
constexpr std::size_t capacity(std::size_t entry_size) {
    return (kPageSize - kEntries) / entry_size;
}
}  // namespace chain_layout

// ---- text chain pages (Catalog, SecondaryIndex) ----
// u8 type at 0, 3 zero bytes, u16 4096 at 4, u16 0 at 6, u32 next page at 8 (0 on the last).
// The first page holds the text's u32 total length at 12 and up to 4080 text bytes from 16;
// every further page holds up to 4084 bytes from 12.
namespace text_layout {
inline constexpr std::size_t kMarker = 4;
inline constexpr std::size_t kNext = 8;
inline constexpr std::size_t kTotalLength = 12;
inline constexpr std::size_t kFirstData = 16;
inline constexpr std::size_t kFirstCapacity = 4080;
inline constexpr std::size_t kData = 12;
inline constexpr std::size_t kCapacity = 4084;
}  // namespace text_layout

}  // namespace mirelo
