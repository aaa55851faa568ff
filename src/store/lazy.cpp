/*
 * Reads stored nodes and edges on demand and turns them into values. An id picks a locator, the
 * locator's page comes through the pager, the page type is checked, and the cell in the slot is
 * decoded; string ids in the record are then resolved in the in-memory string table. The try_
 * methods return damage as an error, and their twins without the prefix throw it as CorruptData
 * with the database path. Pager and external-id table sit in borrow cells, so each borrow must end
 * before a call that needs the same cell. Small helpers for adjacency lists and label names come
 * first.
 */
#include "store/lazy.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/csr_sort.h"

namespace mirelo {

// Widens before adding one, so the largest 32-bit node count does not wrap to 0. With all offsets
// zero, edges_of gives an empty span for every node.
CsrAdjacency CsrAdjacency::empty(uint32_t node_count) {
    CsrAdjacency csr;
    csr.offsets.assign(size_t{node_count} + 1, 0);
    return csr;
}

// With n = 3 and the pairs (2,7), (0,5), (2,6), the offsets are 0, 1, 1, 3 and the entries 5, 7,
// 6: node 1 is empty, and node 2 keeps 7 before 6.
CsrAdjacency build_csr_lists(uint32_t n, std::span<const U32Pair> pairs) {
    CsrAdjacency csr;
    csr_sort(n, for_each_pair(pairs), csr.offsets, csr.entries);
    return csr;
}

void remove_label_name(std::vector<std::string>& names, std::string_view name) {
    std::erase_if(names, [&](const std::string& n) { return n == name; });
}

LazyGraphStore::LazyGraphStore(Pager p, std::string db_path)
    : path(std::move(db_path)), pager(std::move(p)) {}

LazyGraphStore::~LazyGraphStore() = default;

// ---- base records ----

namespace {

// The type is checked before the slot is looked up, so a locator that leads to another kind of
// page is reported as such and its bytes are not read as a record.
Result<std::span<const uint8_t>> locate_cell(const Page& page, PageType want, RecordLocator loc) {
    if (page_type_from_byte(page[0]) != want) {
        return Err{IoError::invalid_data(fmt::format("page {} is {}, not {}", loc.page,
                                                     page_type_name(page_type_from_byte(page[0])),
                                                     page_type_name(want)))};
    }
    return record_cell(page, loc.slot);
}

// Adds the element and its place in the file to a lower-level message, so that damage can be
// located from the error alone.
IoError record_damaged(std::string_view kind, uint32_t id, RecordLocator loc, const IoError& e) {
    return IoError::invalid_data(fmt::format("{} {} record at page {} slot {}: {}", kind, id,
                                             loc.page, loc.slot, e.message));
}

}  // namespace

// The caller passes in the pager it has borrowed, because the returned bytes stay valid only until
// that pager is used again.
Result<std::span<const uint8_t>> LazyGraphStore::stored_cell(Pager& pg, bool edge,
                                                             uint32_t id) const {
    const std::string_view kind = edge ? "edge" : "node";
    const std::vector<RecordLocator>& locators = edge ? edge_locators : node_locators;
    if (id >= locators.size()) {
        return Err{IoError::invalid_data(fmt::format("{} {} has no stored record", kind, id))};
    }
    const RecordLocator loc = locators[id];
    auto page = pg.read_page_ref(loc.page);
    if (!page)
        return Err{record_damaged(kind, id, loc, page.error())};
    auto cell = locate_cell(**page, edge ? PageType::EdgeData : PageType::NodeData, loc);
    if (!cell)
        return Err{record_damaged(kind, id, loc, cell.error())};
    return *cell;
}

namespace {

// One record read for both kinds: the cell through the pager's cache, then its decoder.
template <class Record, class Decode>
Result<Record> read_record(const LazyGraphStore& store, BorrowCell<Pager>& pager, bool edge,
                           uint32_t id, Decode decode) {
    // The borrow lasts until the function returns, which keeps the cell's bytes in place while
    // they are decoded. The decoder must therefore not borrow the pager itself.
    auto pg = pager.borrow_mut();
    MIRELO_TRY(std::span<const uint8_t> cell, store.stored_cell(*pg, edge, id));
    auto rec = decode(cell);
    if (!rec) {
        // The index is in range here, since stored_cell has already refused ids without a locator.
        const RecordLocator loc = (edge ? store.edge_locators : store.node_locators)[id];
        return Err{record_damaged(edge ? "edge" : "node", id, loc, rec.error())};
    }
    return std::move(rec).value();
}

}  // namespace

Result<NodeRecord> LazyGraphStore::try_read_node_record(NodeId id) const {
    return read_record<NodeRecord>(*this, pager, false, id, decode_node_record);
}

// Keeps its own copy of the last page, so a run of nodes on one page costs a single pager read:
// with nodes 0 to 2 on page 9 and node 3 on page 10, four calls read two pages. The pager borrow
// ends before decoding, which works on the copy.
Status<> LazyGraphStore::read_node_scalars_cached(NodeId id, RecordPage* last,
                                                  std::vector<uint32_t>& labels,
                                                  std::vector<StoredScalar>& props) const {
    if (id >= node_locators.size()) {
        return Err{IoError::invalid_data(fmt::format("node {} has no stored record", id))};
    }
    const RecordLocator loc = node_locators[id];
    // Number 0 marks a holder that is still empty, so it forces a read even if a damaged locator
    // names page 0.
    if (last->number != loc.page || last->number == 0) {
        auto pg = pager.borrow_mut();
        auto r = pg->read_page(loc.page);
        if (!r)
            return Err{record_damaged("node", id, loc, r.error())};
        // Both fields change only after a successful read, so after a failure the number still
        // matches the bytes held.
        last->bytes = *r;
        last->number = loc.page;
    }
    auto cell = locate_cell(last->bytes, PageType::NodeData, loc);
    if (!cell)
        return Err{record_damaged("node", id, loc, cell.error())};
    auto decoded = decode_node_scalars_into(*cell, labels, props);
    if (!decoded)
        return Err{record_damaged("node", id, loc, decoded.error())};
    return {};
}

Result<EdgeRecord> LazyGraphStore::try_read_edge_record(EdgeId id) const {
    return read_record<EdgeRecord>(*this, pager, true, id, decode_edge_record);
}

// For callers that have no error path; the range of the id is still checked underneath, and a bad
// one ends in the exception.
NodeRecord LazyGraphStore::read_node_record(NodeId id) const {
    auto r = try_read_node_record(id);
    if (!r)
        throw CorruptData(path, r.error().message);
    return std::move(r).value();
}

EdgeRecord LazyGraphStore::read_edge_record(EdgeId id) const {
    auto r = try_read_edge_record(id);
    if (!r)
        throw CorruptData(path, r.error().message);
    return std::move(r).value();
}

namespace {

// Returns a copy, so the result does not depend on the table's storage.
Result<std::string> string_of(const StringTable& strings, uint32_t id) {
    auto s = strings.get(id);
    if (!s) {
        return Err{IoError::invalid_data(fmt::format(
            "string id {} is not in the string table ({} strings)", id, strings.size()))};
    }
    return std::string(*s);
}

}  // namespace

// Lists and records recurse into their items, and the first string id that cannot be resolved
// fails the whole value. Alternatives not named here become a default-constructed Value.
Result<Value> LazyGraphStore::try_stored_to_value(const PropertyValue& value) const {
    return std::visit(
        [&](const auto& v) -> Result<Value> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, PropertyValue::Int>) {
                return Value(Value::Int{v.value});
            } else if constexpr (std::is_same_v<T, PropertyValue::Str>) {
                MIRELO_TRY(std::string s, string_of(strings, v.id));
                return Value(Value::Str{std::move(s)});
            } else if constexpr (std::is_same_v<T, PropertyValue::Bool>) {
                return Value(Value::Bool{v.value});
            } else if constexpr (std::is_same_v<T, PropertyValue::Float>) {
                return Value(Value::Float{v.value});
            } else if constexpr (std::is_same_v<T, PropertyValue::List>) {
                Value::List list;
                list.items.reserve(v.items.size());
                for (const PropertyValue& item : v.items) {
                    MIRELO_TRY(Value x, try_stored_to_value(item));
                    list.items.push_back(std::move(x));
                }
                return Value(std::move(list));
            } else if constexpr (std::is_same_v<T, PropertyValue::Record>) {
                Value::Record rec;
                for (const auto& [key_id, field] : v.fields) {
                    MIRELO_TRY(std::string key, string_of(strings, key_id));
                    MIRELO_TRY(Value x, try_stored_to_value(field));
                    // Two fields whose keys resolve to the same text collapse into one, and the
                    // later field wins.
                    rec.fields.insert_or_assign(std::move(key), std::move(x));
                }
                return Value(std::move(rec));
            } else {
                return Value();
            }
        },
        value.data);
}

// Stops at the first key or value that cannot be resolved and returns no partial map. A repeated
// key keeps its last value.
Result<PropertyMap> LazyGraphStore::try_decode_properties(const PropertyPairs& props) const {
    PropertyMap out;
    out.reserve(props.size());
    for (const auto& [key_id, stored] : props) {
        MIRELO_TRY(std::string key, string_of(strings, key_id));
        MIRELO_TRY(Value v, try_stored_to_value(stored));
        out.insert_or_assign(std::move(key), std::move(v));
    }
    return out;
}

Value LazyGraphStore::stored_to_value(const PropertyValue& value) const {
    auto r = try_stored_to_value(value);
    if (!r)
        throw CorruptData(path, r.error().message);
    return std::move(r).value();
}

PropertyMap LazyGraphStore::decode_properties(const PropertyPairs& props) const {
    auto r = try_decode_properties(props);
    if (!r)
        throw CorruptData(path, r.error().message);
    return std::move(r).value();
}

// Takes one of three paths: the main string table when the file has no separate external-id table,
// the separate table if it is already loaded, or a load of it now.
std::string LazyGraphStore::external_id_string(uint32_t id) const {
    const auto outside = [&](const StringTable& table) {
        return CorruptData(
            path, fmt::format("external id string {} is not in its string table ({} strings)", id,
                              table.size()));
    };
    if (!external_id_pages) {
        auto s = strings.get(id);
        if (!s)
            throw outside(strings);
        return std::string(*s);
    }
    {
        // This shared borrow is confined to its block, because storing a freshly loaded table
        // below needs an exclusive borrow of the same cell.
        auto table = external_id_strings.borrow();
        if (table->has_value()) {
            auto s = (*table)->get(id);
            if (!s)
                throw outside(**table);
            return std::string(*s);
        }
    }
    // Loaded into a local first, so a failed load leaves the cell empty. An id outside the new
    // table also throws before the table is stored.
    std::optional<StringTable> loaded;
    {
        auto pg = pager.borrow_mut();
        auto r = StringTable::load(*external_id_pages, *pg);
        if (!r)
            throw CorruptData(path, fmt::format("external id string table: {}", r.error().message));
        loaded = std::move(r).value();
    }
    auto s = loaded->get(id);
    if (!s)
        throw outside(*loaded);
    // The text is copied out before the table is moved into the cell, because the lookup result
    // refers to the local table.
    std::string text(*s);
    *external_id_strings.borrow_mut() = std::move(loaded);
    return text;
}

}  // namespace mirelo
