/*
 * Turns nodes, edges and property values into record cells and back, and packs cells into slotted
 * pages. A cell holds an external id, the counted label ids and the counted properties, each a key
 * id and a tagged value; an edge adds its two ends and a direction byte. Names and strings are
 * interned on the way in and stay table ids on the way out. The readers check lengths before they
 * load, and some answer a single question without decoding the whole cell. RecordChain fills one
 * page in memory at a time and needs finish after the last append.
 */
#include "store/record.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace mirelo {

namespace rl = record_layout;

namespace {

// One nesting level costs at least 5 bytes (tag and count), so no cell holds a value nested
// deeper than this; refusing deeper values keeps the recursion's stack use bounded.
constexpr std::size_t kMaxNesting = rl::kMaxCell / 5 + 1;

IoError ends_early(std::string_view what) {
    return IoError::invalid_data(fmt::format("stored {} ends early", what));
}

// The cursor is a reference, so every read moves the caller's own position. The load methods check
// nothing: has must have confirmed the width first.
struct Reader {
    std::span<const uint8_t> bytes;
    std::size_t& at;

    // Compares by subtraction because `at + n` could wrap; the first test keeps the subtraction
    // from going below zero.
    bool has(std::size_t n) const { return at <= bytes.size() && bytes.size() - at >= n; }
    uint8_t u8() { return bytes[at++]; }
    uint16_t u16() {
        uint16_t v = load_u16(bytes.data() + at);
        at += 2;
        return v;
    }
    uint32_t u32() {
        uint32_t v = load_u32(bytes.data() + at);
        at += 4;
        return v;
    }
    uint64_t u64() {
        uint64_t v = load_u64(bytes.data() + at);
        at += 8;
        return v;
    }
};

// Byte by byte, so that the appends stay inline: records are built in a buffer reused from
// record to record, which rarely needs to grow.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    // Low byte first: 0x1234 is written as 0x34, 0x12.
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int k = 0; k < 4; ++k)
        out.push_back(uint8_t(v >> (8 * k)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int k = 0; k < 8; ++k)
        out.push_back(uint8_t(v >> (8 * k)));
}

// The stored form of a value written as it is converted. Tags are PropertyValue's variant
// indexes.
Status<> encode_at(const Value& v, StringTable& table, Pager& pager, std::vector<uint8_t>& out,
                   std::size_t depth) {
    // Callers start at depth 0 and each list or record adds one. On this or a later error, `out`
    // keeps whatever was appended before it.
    if (depth > kMaxNesting)
        return Err{IoError::other("cell too large for page")};
    switch (v.kind()) {
        case ValueKind::Null:
            out.push_back(6);
            return {};
        case ValueKind::Int:
            out.push_back(0);
            // The cast keeps the two's complement bits, so -1 becomes eight 0xFF bytes and reads
            // back as -1.
            put_u64(out, uint64_t(v.get<Value::Int>().value));
            return {};
        case ValueKind::Float:
            out.push_back(3);
            // Storing the bit pattern keeps negative zero and NaN payloads exact.
            put_u64(out, std::bit_cast<uint64_t>(v.get<Value::Float>().value));
            return {};
        case ValueKind::Bool:
            out.push_back(2);
            out.push_back(v.get<Value::Bool>().value ? 1 : 0);
            return {};
        case ValueKind::Str: {
            // Interned before the tag is written, so a failed intern leaves no half-written string
            // value behind.
            MIRELO_TRY(uint32_t id,
                       StringTableWriter::intern(table, v.get<Value::Str>().value, pager));
            out.push_back(1);
            put_u32(out, id);
            return {};
        }
        case ValueKind::List: {
            const auto& items = v.get<Value::List>().items;
            // The list [1, null] takes 15 bytes: tag and count 5, the integer 9, the null 1.
            out.push_back(4);
            put_u32(out, uint32_t(items.size()));
            for (const Value& item : items)
                MIRELO_TRY_STATUS(encode_at(item, table, pager, out, depth + 1));
            return {};
        }
        case ValueKind::Record: {
            const auto& fields = v.get<Value::Record>().fields;
            out.push_back(5);
            put_u32(out, uint32_t(fields.size()));
            // Each field costs at least 5 bytes, a 4-byte name id and a value tag; decode_at and
            // skip_at rely on that minimum to judge a count.
            for (const auto& [name, field] : fields) {
                MIRELO_TRY(uint32_t id, StringTableWriter::intern(table, name, pager));
                put_u32(out, id);
                MIRELO_TRY_STATUS(encode_at(field, table, pager, out, depth + 1));
            }
            return {};
        }
        // Also reached for an element of a list or a field of a record, so one such value inside
        // refuses the whole value.
        case ValueKind::Node:
        case ValueKind::Edge:
        case ValueKind::Path:
            return Err{IoError::invalid_data(
                "node / edge reference values cannot be stored as properties")};
        case ValueKind::Date:
        case ValueKind::LocalDatetime:
            return Err{IoError::invalid_data("temporal values cannot be stored as properties yet")};
    }
    throw InternalFault("unknown value kind");
}

// Reads the form encode_at writes. On success the cursor stands just past the value; on an error
// it stays where reading stopped.
Result<PropertyValue> decode_at(Reader& r, std::size_t depth) {
    using PV = PropertyValue;
    // Checked before any byte is read, so damaged bytes that open list after list cannot recurse
    // without limit.
    if (depth > kMaxNesting)
        return Err{IoError::invalid_data("stored property value is nested too deeply")};
    if (!r.has(1))
        return Err{ends_early("property value")};
    const uint8_t tag = r.u8();
    switch (tag) {
        case 0:
            if (!r.has(8))
                return Err{ends_early("property value")};
            return PV{PV::Int{int64_t(r.u64())}};
        case 1:
            if (!r.has(4))
                return Err{ends_early("property value")};
            return PV{PV::Str{r.u32()}};
        case 2:
            if (!r.has(1))
                return Err{ends_early("property value")};
            // Any byte other than 0 reads as true, though the encoders write only 0 or 1.
            return PV{PV::Bool{r.u8() != 0}};
        case 3:
            if (!r.has(8))
                return Err{ends_early("property value")};
            return PV{PV::Float{std::bit_cast<double>(r.u64())}};
        case 4: {
            if (!r.has(4))
                return Err{ends_early("property value")};
            const uint32_t count = r.u32();
            // Every element takes at least one byte: a larger count cannot be genuine.
            if (!r.has(count))
                return Err{ends_early("list")};
            PV::List list;
            // The check above limits this reservation to the number of bytes left, whatever count
            // was stored.
            list.items.reserve(count);
            for (uint32_t i = 0; i < count; ++i) {
                MIRELO_TRY(PV item, decode_at(r, depth + 1));
                list.items.push_back(std::move(item));
            }
            return PV{std::move(list)};
        }
        case 5: {
            if (!r.has(4))
                return Err{ends_early("property value")};
            const uint32_t count = r.u32();
            // Dividing avoids the overflow that multiplying the count by 5 could cause. With 12
            // bytes left, at most 2 fields can fit.
            if (count > (r.bytes.size() - r.at) / 5)
                return Err{ends_early("record value")};
            PV::Record rec;
            rec.fields.reserve(count);
            for (uint32_t i = 0; i < count; ++i) {
                // Still needed after the count check, since earlier fields may have used more than
                // their 5-byte minimum.
                if (!r.has(4))
                    return Err{ends_early("record value")};
                const uint32_t name = r.u32();
                MIRELO_TRY(PV field, decode_at(r, depth + 1));
                rec.fields.push_back(PV::Field{name, std::move(field)});
            }
            return PV{std::move(rec)};
        }
        case 6:
            return PV{PV::Null{}};
        default:
            return Err{IoError::invalid_data(fmt::format("unknown property value type: {}", tag))};
    }
}

void encode_common(std::vector<uint8_t>& out, uint32_t ext_id, const std::vector<uint32_t>& labels,
                   const PropertyPairs& props) {
    // Lays out the same head as write_record_head, from ids already interned. With two labels the
    // label ids sit at 6 and 10, the property count at 14 and the first property at 16.
    put_u32(out, ext_id);
    put_u16(out, uint16_t(labels.size()));
    for (uint32_t l : labels)
        put_u32(out, l);
    put_u16(out, uint16_t(props.size()));
    for (const auto& [key, value] : props) {
        put_u32(out, key);
        PropertyValue::encode(value, out);
    }
}

}  // namespace

// Compares bits, not numbers: a NaN equals a NaN with the same bits, while 0.0 and -0.0 differ.
bool PropertyValue::Float::operator==(const Float& o) const {
    return std::bit_cast<uint64_t>(value) == std::bit_cast<uint64_t>(o.value);
}
bool PropertyValue::List::operator==(const List& o) const {
    return items == o.items;
}
// Field order counts: the same fields in another order compare unequal.
bool PropertyValue::Record::operator==(const Record& o) const {
    return fields == o.fields;
}

// One set of conversion rules: the value is encoded as the writer stores it and read back.
Result<PropertyValue> PropertyValue::from_value(const Value& v, StringTable& table, Pager& pager) {
    std::vector<uint8_t> bytes;
    MIRELO_TRY_STATUS(encode_at(v, table, pager, bytes, 0));
    // Decoding starts at the front of a buffer that holds just this one value, so the final cursor
    // is of no interest.
    std::size_t at = 0;
    return decode(bytes, at);
}

Status<> encode_value(const Value& v, StringTable& table, Pager& pager, std::vector<uint8_t>& out) {
    return encode_at(v, table, pager, out, 0);
}

// Replaces the contents of `out` rather than appending to them. On an error the property count has
// not been filled in, so the buffer does not hold a usable record.
Status<> write_record_head(std::vector<uint8_t>& out, uint32_t ext_id,
                           std::span<const uint32_t> labels, const PropertyMap& props,
                           StringTable& table, Pager& pager) {
    // The fixed-width head in one step: external id, label count and ids, property count. Cut
    // down from the previous record, the buffer is neither zeroed nor grown.
    out.resize(8 + 4 * labels.size());
    uint8_t* at = out.data();
    store_u32(at, ext_id);
    store_u16(at + 4, uint16_t(labels.size()));
    for (std::size_t i = 0; i < labels.size(); ++i)
        store_u32(at + 6 + 4 * i, labels[i]);
    // Kept as an offset because the appends below may move the buffer, which would leave a pointer
    // dangling. With 3 labels the head is 20 bytes and the count sits at 18.
    const std::size_t count_at = out.size() - 2;
    std::size_t count = 0;
    for (const auto& [name, value] : props) {
        // A null property is left out of the record altogether, so the count is known only after
        // the loop.
        if (value.is_null())
            continue;
        MIRELO_TRY(uint32_t key, StringTableWriter::intern(table, name, pager));
        put_u32(out, key);
        MIRELO_TRY_STATUS(encode_at(value, table, pager, out, 0));
        ++count;
    }
    // Takes out.data() again, since `at` may no longer point into the buffer.
    store_u16(out.data() + count_at, uint16_t(count));
    return {};
}

// Must follow the last property directly: decode_edge_record looks for these nine bytes where the
// properties end. The last byte is 0 for directed and 1 for undirected.
void append_edge_tail(std::vector<uint8_t>& out, uint32_t src, uint32_t dst, bool directed) {
    put_u32(out, src);
    put_u32(out, dst);
    out.push_back(directed ? 0 : 1);
}

void PropertyValue::encode(const PropertyValue& v, std::vector<uint8_t>& out) {
    // A null matches none of the branches below, so its tag byte is its whole stored form.
    out.push_back(v.tag());
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Int>)
                put_u64(out, uint64_t(x.value));
            else if constexpr (std::is_same_v<T, Str>)
                put_u32(out, x.id);
            else if constexpr (std::is_same_v<T, Bool>)
                out.push_back(x.value ? 1 : 0);
            else if constexpr (std::is_same_v<T, Float>)
                put_u64(out, std::bit_cast<uint64_t>(x.value));
            else if constexpr (std::is_same_v<T, List>) {
                put_u32(out, uint32_t(x.items.size()));
                for (const PropertyValue& item : x.items)
                    encode(item, out);
            } else if constexpr (std::is_same_v<T, Record>) {
                put_u32(out, uint32_t(x.fields.size()));
                for (const auto& [name, field] : x.fields) {
                    put_u32(out, name);
                    encode(field, out);
                }
            }
        },
        v.data);
}

Result<PropertyValue> PropertyValue::decode(std::span<const uint8_t> bytes, std::size_t& cursor) {
    // The reader shares the caller's cursor, so values stored back to back can be decoded by
    // calling again with the same cursor.
    Reader r{bytes, cursor};
    return decode_at(r, 0);
}

Result<PropertyPairs> encode_props(const PropertyMap& props, StringTable& table, Pager& pager) {
    PropertyPairs out;
    out.reserve(props.size());
    for (const auto& [name, value] : props) {
        // Same rule as in write_record_head: a null is stored as the absence of its key.
        if (value.is_null())
            continue;
        MIRELO_TRY(uint32_t key, StringTableWriter::intern(table, name, pager));
        MIRELO_TRY(PropertyValue stored, PropertyValue::from_value(value, table, pager));
        out.emplace_back(key, std::move(stored));
    }
    return out;
}

std::vector<uint8_t> encode_node_record(uint32_t ext_id, const std::vector<uint32_t>& labels,
                                        const PropertyPairs& props) {
    std::vector<uint8_t> out;
    encode_common(out, ext_id, labels, props);
    return out;
}

std::vector<uint8_t> encode_edge_record(uint32_t ext_id, const std::vector<uint32_t>& labels,
                                        const PropertyPairs& props, uint32_t src, uint32_t dst,
                                        bool directed) {
    std::vector<uint8_t> out;
    encode_common(out, ext_id, labels, props);
    // The same nine-byte tail as append_edge_tail writes.
    put_u32(out, src);
    put_u32(out, dst);
    out.push_back(directed ? 0 : 1);
    return out;
}

namespace {

// A record's head: its external id and labels, then its property count, which must leave room
// for that many properties.
Result<uint16_t> read_record_head(Reader& r, uint32_t& ext_id, std::vector<uint32_t>& labels) {
    if (!r.has(6))
        return Err{ends_early("record")};
    ext_id = r.u32();
    const uint16_t label_count = r.u16();
    // One check covers the label ids and the property count, so the reads below need none. Three
    // labels need 14 more bytes.
    if (!r.has(std::size_t(label_count) * 4 + 2))
        return Err{ends_early("record")};
    // Appends to `labels` without clearing it, so callers pass it in empty.
    labels.reserve(label_count);
    for (uint16_t i = 0; i < label_count; ++i)
        labels.push_back(r.u32());
    const uint16_t prop_count = r.u16();
    // A property takes at least 5 bytes, its key id and a tag. In an edge cell the tail is counted
    // as room too, so this is only an upper limit and each property is still checked when read.
    if (prop_count > (r.bytes.size() - r.at) / 5)
        return Err{ends_early("record")};
    return prop_count;
}

// The properties after a record's head. Integers and floats (tag 0 or 3, their 64 bits) and
// string ids (tag 1), the common case, are read in place and handed to `scalar(key, tag, bits)`;
// every other value (and every error) goes through decode_at and to `other(key, value)`.
template <class Scalar, class Other>
Status<> read_properties(Reader& r, uint16_t count, Scalar&& scalar, Other&& other) {
    for (uint16_t i = 0; i < count; ++i) {
        if (!r.has(4))
            return Err{ends_early("record")};
        const uint32_t key = r.u32();
        // Peeks without moving the cursor, because decode_at must read the tag itself. At the end
        // of the cell 0xFF matches no fast path, and decode_at then reports the early end.
        const uint8_t tag = r.has(1) ? r.bytes[r.at] : 0xFF;
        // Nine bytes are the tag and its 64 bits. A shorter remainder falls through to decode_at,
        // which turns it into an error.
        if ((tag == 0 || tag == 3) && r.has(9)) {
            ++r.at;
            scalar(key, tag, r.u64());
        } else if (tag == 1 && r.has(5)) {
            ++r.at;
            scalar(key, tag, r.u32());
        } else {
            MIRELO_TRY(PropertyValue value, decode_at(r, 0));
            other(key, std::move(value));
        }
    }
    return {};
}

}  // namespace

Status<> decode_node_record_into(std::span<const uint8_t> cell, NodeRecord& rec) {
    // Clearing keeps the capacity, so a record reused from cell to cell seldom allocates. After an
    // error it may hold part of the new cell.
    rec.labels.clear();
    rec.props.clear();
    std::size_t at = 0;
    Reader r{cell, at};
    MIRELO_TRY(const uint16_t prop_count, read_record_head(r, rec.ext_id, rec.labels));
    rec.props.reserve(prop_count);
    // Both callbacks append to the same list, so the properties keep their stored order whichever
    // path reads them.
    MIRELO_TRY_STATUS(read_properties(
        r, prop_count,
        [&](uint32_t key, uint8_t tag, uint64_t bits) {
            PropertyValue value;
            if (tag == 0)
                value.data = PropertyValue::Int{int64_t(bits)};
            else if (tag == 3)
                value.data = PropertyValue::Float{std::bit_cast<double>(bits)};
            else
                value.data = PropertyValue::Str{uint32_t(bits)};
            rec.props.emplace_back(key, std::move(value));
        },
        [&](uint32_t key, PropertyValue value) { rec.props.emplace_back(key, std::move(value)); }));
    // The offset just past the last property, where an edge's tail begins.
    rec.end = at;
    return {};
}

Status<> decode_node_scalars_into(std::span<const uint8_t> cell, std::vector<uint32_t>& labels,
                                  std::vector<StoredScalar>& props) {
    labels.clear();
    props.clear();
    std::size_t at = 0;
    Reader r{cell, at};
    // Read only because the head reader fills it in; the caller does not get it.
    uint32_t ext_id = 0;
    MIRELO_TRY(const uint16_t prop_count, read_record_head(r, ext_id, labels));
    props.reserve(prop_count);
    return read_properties(
        r, prop_count,
        [&](uint32_t key, uint8_t tag, uint64_t bits) {
            // The bits are passed on raw: for tag 3 they are a double's pattern, for tag 1 a
            // string id widened to 64 bits.
            props.push_back({key, tag, bits});
        },
        [&](uint32_t key, const PropertyValue& value) {
            // Booleans arrive here because the fast path takes only tags 0, 1 and 3. A null, list
            // or record keeps its key but is marked as another value with zero bits.
            if (const auto* b = std::get_if<PropertyValue::Bool>(&value.data))
                props.push_back({key, 2, b->value ? 1u : 0u});
            else
                props.push_back({key, StoredScalar::kOtherValue, 0});
        });
}

Result<NodeRecord> decode_node_record(std::span<const uint8_t> cell) {
    NodeRecord rec;
    MIRELO_TRY_STATUS(decode_node_record_into(cell, rec));
    return rec;
}

Result<EdgeRecord> decode_edge_record(std::span<const uint8_t> cell) {
    MIRELO_TRY(NodeRecord node, decode_node_record(cell));
    EdgeRecord rec;
    static_cast<NodeRecord&>(rec) = std::move(node);
    // An edge is read as a node first, and its tail is picked up where that decoding stopped.
    std::size_t at = rec.end;
    Reader r{cell, at};
    if (!r.has(9))
        return Err{ends_early("edge record")};
    rec.src = r.u32();
    rec.dst = r.u32();
    rec.directed = r.u8() == 0;
    return rec;
}

namespace {

// Moves the cursor past one value, with the bounds and depth checks of decode_at.
Status<> skip_at(Reader& r, std::size_t depth) {
    if (depth > kMaxNesting)
        return Err{IoError::invalid_data("stored property value is nested too deeply")};
    if (!r.has(1))
        return Err{ends_early("property value")};
    const uint8_t tag = r.u8();
    // Fixed-width values set this and share the check at the end; lists, records and nulls return
    // from their own cases.
    std::size_t width = 0;
    switch (tag) {
        case 0:
        case 3:
            width = 8;
            break;
        case 1:
            width = 4;
            break;
        case 2:
            width = 1;
            break;
        case 4: {
            if (!r.has(4))
                return Err{ends_early("property value")};
            const uint32_t count = r.u32();
            if (!r.has(count))
                return Err{ends_early("list")};
            for (uint32_t i = 0; i < count; ++i)
                MIRELO_TRY_STATUS(skip_at(r, depth + 1));
            return {};
        }
        case 5: {
            if (!r.has(4))
                return Err{ends_early("property value")};
            const uint32_t count = r.u32();
            if (count > (r.bytes.size() - r.at) / 5)
                return Err{ends_early("record value")};
            for (uint32_t i = 0; i < count; ++i) {
                if (!r.has(4))
                    return Err{ends_early("record value")};
                // Passes over the field's name id, which the check above has shown to be there.
                r.at += 4;
                MIRELO_TRY_STATUS(skip_at(r, depth + 1));
            }
            return {};
        }
        case 6:
            return {};
        default:
            return Err{IoError::invalid_data(fmt::format("unknown property value type: {}", tag))};
    }
    if (!r.has(width))
        return Err{ends_early("property value")};
    r.at += width;
    return {};
}

// The label count at offset 4, checked so that the labels and the property count fit.
Result<uint16_t> label_count_of(std::span<const uint8_t> cell) {
    if (cell.size() < 6)
        return Err{ends_early("record")};
    const uint16_t count = load_u16(cell.data() + 4);
    // The size test above keeps this subtraction from wrapping. Two labels need 10 bytes after the
    // first 6, so 16 in all.
    if (cell.size() - 6 < std::size_t(count) * 4 + 2)
        return Err{ends_early("record")};
    return count;
}

}  // namespace

Result<std::optional<PropertyValue>> find_record_property(std::span<const uint8_t> cell,
                                                          uint32_t key) {
    MIRELO_TRY(uint16_t label_count, label_count_of(cell));
    // Jumps straight to the property count, at 14 for two labels. label_count_of has already
    // proved its two bytes present, so it is read without a check.
    std::size_t at = 6 + std::size_t(label_count) * 4;
    Reader r{cell, at};
    const uint16_t prop_count = r.u16();
    // `at` has moved past the count by now, since the reader advances it by reference.
    if (prop_count > (cell.size() - at) / 5)
        return Err{ends_early("record")};
    for (uint16_t i = 0; i < prop_count; ++i) {
        if (!r.has(4))
            return Err{ends_early("record")};
        // The first match ends the search, so later properties are neither read nor checked.
        if (r.u32() == key) {
            MIRELO_TRY(PropertyValue value, decode_at(r, 0));
            return std::optional<PropertyValue>(std::move(value));
        }
        MIRELO_TRY_STATUS(skip_at(r, 0));
    }
    // Empty means the key is not in the record; a null that was stored would come back as a null
    // value instead.
    return std::optional<PropertyValue>();
}

Status<> record_label_ids(std::span<const uint8_t> cell, std::vector<uint32_t>& out) {
    // Cleared before the check, so a damaged cell leaves an empty list rather than the previous
    // cell's labels.
    out.clear();
    MIRELO_TRY(uint16_t label_count, label_count_of(cell));
    for (uint16_t i = 0; i < label_count; ++i)
        out.push_back(load_u32(cell.data() + 6 + std::size_t(i) * 4));
    return {};
}

Result<bool> record_has_label(std::span<const uint8_t> cell, uint32_t label) {
    MIRELO_TRY(uint16_t label_count, label_count_of(cell));
    for (uint16_t i = 0; i < label_count; ++i) {
        // Compares the ids in place, so a label test allocates nothing.
        if (load_u32(cell.data() + 6 + std::size_t(i) * 4) == label)
            return true;
    }
    return false;
}

// The slot array grows up from the page head while cells grow down from the page end. The result
// points into `page`, so it is good only while that page lives unchanged.
Result<std::span<const uint8_t>> record_cell(const Page& page, uint16_t slot) {
    const uint16_t count = load_u16(page.data() + rl::kSlotCount);
    if (slot >= count) {
        return Err{IoError::invalid_data(
            fmt::format("record slot {} is not below the slot count {}", slot, count))};
    }
    // Checked before the offsets are loaded: with the whole array inside the page, any slot below
    // the count is too.
    const std::size_t slots_end = rl::kSlots + rl::kSlotWidth * std::size_t(count);
    if (slots_end > kPageSize)
        return Err{IoError::invalid_data("record page slot array passes the page end")};
    const std::size_t begin = load_u16(page.data() + rl::kSlots + rl::kSlotWidth * slot);
    // A cell ends where the one before it begins. After cells of 100 and 60 bytes on a page of P
    // bytes, slot 0 spans P-100 to P and slot 1 spans P-160 to P-100.
    const std::size_t end =
        slot == 0 ? kPageSize : load_u16(page.data() + rl::kSlots + rl::kSlotWidth * (slot - 1));
    // A cell may not reach into the slot array, and a begin past its end would make the length
    // below wrap. An empty cell, where the two are equal, is accepted.
    if (begin < slots_end || begin > end || end > kPageSize) {
        return Err{
            IoError::invalid_data(fmt::format("record slot {} has a damaged cell offset", slot))};
    }
    return std::span<const uint8_t>(page.data() + begin, end - begin);
}

// Needed after the last append, as append_cell itself writes a page only when the next cell does
// not fit. With nothing pending it does nothing.
Status<> RecordChain::finish(Pager& pager) {
    if (!last_unwritten_)
        return {};
    MIRELO_TRY_STATUS(pager.write_page(pages_.back(), last_));
    // Cleared only once the write has succeeded, so a failed finish can be called again.
    last_unwritten_ = false;
    return {};
}

Result<RecordLocator> RecordChain::append_cell(Pager& pager, std::span<const uint8_t> cell) {
    const std::size_t len = cell.size();
    if (!pages_.empty()) {
        Page& page = last_;
        const uint16_t count = load_u16(page.data() + rl::kSlotCount);
        const std::size_t start = load_u16(page.data() + rl::kContentStart);
        const std::size_t used = rl::kSlots + rl::kSlotWidth * std::size_t(count);
        // Gives 0 instead of wrapping when the content start lies at or below the end of the slot
        // array.
        const std::size_t free = start > used ? start - used : 0;
        // The cell needs room for its slot entry as well. With content starting at 500 and slots
        // ending at 100, 400 bytes must hold both.
        if (free >= len + rl::kSlotWidth) {
            const std::size_t at = start - len;
            std::memcpy(page.data() + at, cell.data(), len);
            store_u16(page.data() + rl::kContentStart, uint16_t(at));
            // `used` is the first byte after the slot array, so the new entry lands at index
            // `count`, the slot returned below.
            store_u16(page.data() + used, uint16_t(at));
            store_u16(page.data() + rl::kSlotCount, uint16_t(count + 1));
            last_unwritten_ = true;
            return RecordLocator{pages_.back(), count};
        }
        // The full page must be written before its buffer is refilled below, or its cells would be
        // lost.
        MIRELO_TRY_STATUS(finish(pager));
    }
    MIRELO_TRY(uint32_t n, pager.allocate_page());
    if (len > rl::kMaxCell)
        return Err{IoError::other("cell too large for page")};
    Page& page = last_;
    // The buffer still holds the previous page, whose bytes would otherwise remain between the
    // slots and the new cell.
    page.fill(0);
    page[0] = uint8_t(type_);
    const std::size_t at = kPageSize - len;
    std::memcpy(page.data() + at, cell.data(), len);
    store_u16(page.data() + rl::kSlotCount, 1);
    store_u16(page.data() + rl::kContentStart, uint16_t(at));
    store_u16(page.data() + rl::kSlots, uint16_t(at));
    // Listed together with the refill, so that `last_` holds the contents of the last page in the
    // list; finish and the fast path above depend on that.
    pages_.push_back(n);
    last_unwritten_ = true;
    return RecordLocator{n, 0};
}

}  // namespace mirelo
