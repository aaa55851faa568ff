// Stored node and edge records: the cells of slotted NodeData/EdgeData pages, the stored
// property value with its byte codec, and the conversion of runtime values into it. Records
// are written only by the whole-file writer; every decoder here checks its bounds and answers
// a damaged cell with an invalid-data error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "model/value.h"
#include "pager/page.h"
#include "pager/pager.h"
#include "store/string_table.h"

namespace mirelo {

// The address of one stored record.
struct RecordLocator {
    uint32_t page = 0;
    uint16_t slot = 0;
    bool operator==(const RecordLocator&) const = default;
};

// The stored form of a property value. The variant index is the stored tag.
struct PropertyValue {
    struct Int {
        int64_t value;
        bool operator==(const Int&) const = default;
    };
    struct Str {
        uint32_t id;  // in the main string table
        bool operator==(const Str&) const = default;
    };
    struct Bool {
        bool value;
        bool operator==(const Bool&) const = default;
    };
    struct Float {
        double value;
        // Bit for bit, so -0.0 and every NaN payload round-trip observably.
        bool operator==(const Float& o) const;
    };
    struct List {
        std::vector<PropertyValue> items;
        bool operator==(const List&) const;
    };
    struct Field;  // a record field: name string id and value
    struct Record {
        std::vector<Field> fields;  // stored order
        bool operator==(const Record&) const;
    };
    struct Null {
        bool operator==(const Null&) const = default;
    };
    using Variant = std::variant<Int, Str, Bool, Float, List, Record, Null>;

    Variant data;

    uint8_t tag() const { return uint8_t(data.index()); }
    bool operator==(const PropertyValue& o) const { return data == o.data; }

    // Interns strings and names into `table` in walk order. Refuses graph references and
    // temporal values (kind invalid data).
    static Result<PropertyValue> from_value(const Value& v, StringTable& table, Pager& pager);
    // Appends the tag and payload.
    static void encode(const PropertyValue& v, std::vector<uint8_t>& out);
    // Decodes one value at `cursor` and moves the cursor past it.
    static Result<PropertyValue> decode(std::span<const uint8_t> bytes, std::size_t& cursor);
};

struct PropertyValue::Field {
    uint32_t name = 0;
    PropertyValue value;
    bool operator==(const Field&) const = default;
};

using PropertyPairs = std::vector<std::pair<uint32_t, PropertyValue>>;

struct NodeRecord {
    uint32_t ext_id = 0;
    std::vector<uint32_t> labels;
    PropertyPairs props;
    std::size_t end = 0;  // offset just past the last property
};

struct EdgeRecord : NodeRecord {
    uint32_t src = 0;
    uint32_t dst = 0;
    bool directed = true;
};

// The stored properties of one element, in the map's own order; null values are not stored.
Result<PropertyPairs> encode_props(const PropertyMap& props, StringTable& table, Pager& pager);

// Appends the stored form of `v` (tag and payload) to `out`, interning its strings and record
// field names into `table` in walk order: the bytes of PropertyValue::encode over from_value's
// result, with the same refusals, without building the stored value.
Status<> encode_value(const Value& v, StringTable& table, Pager& pager, std::vector<uint8_t>& out);

// A record built straight from an element in one buffer that the caller reuses: `out` becomes
// the external id, the label ids, then the properties of `props` as encode_props would store
// them (names and strings interned in the same order). The bytes equal encode_node_record over
// encode_props' pairs; an edge record then takes append_edge_tail.
Status<> write_record_head(std::vector<uint8_t>& out, uint32_t ext_id,
                           std::span<const uint32_t> labels, const PropertyMap& props,
                           StringTable& table, Pager& pager);
void append_edge_tail(std::vector<uint8_t>& out, uint32_t src, uint32_t dst, bool directed);

std::vector<uint8_t> encode_node_record(uint32_t ext_id, const std::vector<uint32_t>& labels,
                                        const PropertyPairs& props);
std::vector<uint8_t> encode_edge_record(uint32_t ext_id, const std::vector<uint32_t>& labels,
                                        const PropertyPairs& props, uint32_t src, uint32_t dst,
                                        bool directed);

Result<NodeRecord> decode_node_record(std::span<const uint8_t> cell);
// decode_node_record into `rec`, reusing the storage of its lists, so that a scan over many
// records allocates only while they grow. On an error `rec` holds a partial record.
Status<> decode_node_record_into(std::span<const uint8_t> cell, NodeRecord& rec);
// Any non-zero undirected flag reads as undirected.
Result<EdgeRecord> decode_edge_record(std::span<const uint8_t> cell);

// A stored property reduced to what an index key is made of: an integer (tag 0), string id
// (1), truth value (2) or float (3) keeps its tag and its bits; any other value has tag
// kOtherValue.
struct StoredScalar {
    static constexpr uint8_t kOtherValue = 0xFF;
    uint32_t key = 0;
    uint8_t tag = kOtherValue;
    uint64_t bits = 0;
};
// decode_node_record_into without building the values, with the same checks and errors: the
// labels into `labels` and the properties into `props`, both cleared first.
Status<> decode_node_scalars_into(std::span<const uint8_t> cell, std::vector<uint32_t>& labels,
                                  std::vector<StoredScalar>& props);

// Reads of one part of a node or edge cell without decoding the rest, checked like the
// decoders above. `key` and `label` are main string-table ids.
// The value of the first property named `key`; absent when the record has none. The values
// before it are skipped, not built.
Result<std::optional<PropertyValue>> find_record_property(std::span<const uint8_t> cell,
                                                          uint32_t key);
// The record's label ids, in stored order, into `out` (cleared first).
Status<> record_label_ids(std::span<const uint8_t> cell, std::vector<uint32_t>& out);
Result<bool> record_has_label(std::span<const uint8_t> cell, uint32_t label);

// The cell of `slot` on a slotted record page, bounds-checked (slot below the slot count,
// offsets inside the page and ordered).
Result<std::span<const uint8_t>> record_cell(const Page& page, uint16_t slot);

// A chain of record pages of one type, known only to the writer: the pages it has used,
// oldest first (the list is not stored in the file). Only the last page ever takes new cells;
// it is kept here and written when the chain moves on to a new page or is finished, so a page
// is written once rather than once per record.
class RecordChain {
  public:
    explicit RecordChain(PageType type) : type_(type) {}

    // "cell too large for page" (kind other) for a cell over 4086 bytes; the page taken for it
    // stays allocated.
    Result<RecordLocator> append_cell(Pager& pager, std::span<const uint8_t> cell);
    // Writes the last page; the chain's pages are then complete in the file.
    Status<> finish(Pager& pager);

    const std::vector<uint32_t>& pages() const { return pages_; }

  private:
    PageType type_;
    std::vector<uint32_t> pages_;
    Page last_{};
    bool last_unwritten_ = false;
};

}  // namespace mirelo
