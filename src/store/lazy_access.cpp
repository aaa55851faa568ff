// The reads for row-at-a-time execution: one property, one label test, label names, without
// the maps and label types of the whole-element reads. Their answers equal those reads'.
#include <algorithm>

#include <fmt/format.h>

#include "store/lazy.h"

namespace mirelo {

namespace lazy_detail {

// A plain scan over the names, stopping at the first match; a label type that yields no names
// gives false.
bool carries_label(const LabelType& labels, std::string_view label) {
    for (std::string_view name : labels.conjunct_label_refs())
        if (name == label)
            return true;
    return false;
}

}  // namespace lazy_detail

namespace {

// True for ids in the range from base up to but not including base + count. With base 100 and
// count 3, ids 100 to 102 pass and 103 fails. The id >= base test comes first so that the unsigned
// subtraction cannot wrap.
bool is_overlay_id(uint32_t id, uint32_t base, size_t count) {
    return id >= base && id - base < count;
}

// Damage in a record these reads meet is the file's, not this code's.
template <class T>
T or_corrupt(const LazyGraphStore& store, Result<T> r) {
    // A failed result becomes a CorruptData exception naming the store's path, so callers can use
    // the returned value directly. In nested calls the inner failure throws before the outer read
    // starts.
    if (!r)
        throw CorruptData(store.path, r.error().message);
    return std::move(r).value();
}

}  // namespace

// Looks a text up in the reverse index of the string table, which the first call builds and later
// calls reuse. Nullopt means that no stored string has this text.
std::optional<uint32_t> LazyGraphStore::string_id(std::string_view text) const {
    {
        // This borrow sits in its own block so that it has ended before the mutable borrow below
        // fills the cache.
        auto ids = string_ids_.borrow();
        if (ids->has_value()) {
            auto it = (*ids)->find(text);
            if (it == (*ids)->end())
                return std::nullopt;
            return it->second;
        }
    }
    StringIds ids;
    const StringColumn& all = strings.strings();
    ids.reserve(all.size());
    // The first id of a repeated text wins, as a stored record would name it.
    for (std::size_t i = 0; i < all.size(); ++i)
        ids.emplace(all[i], static_cast<uint32_t>(i));
    // The answer is copied out before the map is moved into the cache, as the local map must not
    // be searched after that.
    auto it = ids.find(text);
    std::optional<uint32_t> out;
    if (it != ids.end())
        out = it->second;
    *string_ids_.borrow_mut() = std::move(ids);
    return out;
}

// Sources are tried from newest to oldest: elements added in the overlay, then overrides of stored
// elements, then the file's record. The first one that settles the question ends the search.
std::optional<Value> LazyGraphStore::element_property(bool edge, uint32_t id,
                                                      std::string_view name) const {
    auto ov = overlay.borrow();
    const uint32_t id_base = edge ? ov->edge_id_base : ov->node_id_base;
    const std::size_t added = edge ? ov->edges.size() : ov->nodes.size();
    if (is_overlay_id(id, id_base, added)) {
        const PropertyMap& props =
            edge ? ov->edges[id - id_base].props : ov->nodes[id - id_base].props;
        auto it = props.find(name);
        if (it == props.end())
            return std::nullopt;
        return it->second;
    }
    const auto& overrides = edge ? ov->edge_property_overrides : ov->node_property_overrides;
    if (!overrides.empty()) {
        if (auto o = overrides.find(id); o != overrides.end()) {
            // A changed property wins over the replaced flag. With replaced set, a name absent
            // from the changes is absent altogether, and the stored record is not consulted.
            if (auto change = o->second.changes.find(name); change != o->second.changes.end())
                return change->second;
            if (o->second.replaced)
                return std::nullopt;
        }
    }
    const std::optional<uint32_t> key = string_id(name);
    // A name outside the string table cannot be on a stored record, so no page is needed.
    if (!key)
        return std::nullopt;
    std::optional<PropertyValue> stored;
    {
        auto pg = pager.borrow_mut();
        // The cell is a view that does not own its bytes, so it is decoded while the pager is
        // still borrowed.
        std::span<const uint8_t> cell = or_corrupt(*this, stored_cell(*pg, edge, id));
        stored = or_corrupt(*this, find_record_property(cell, *key));
    }
    if (!stored)
        return std::nullopt;
    return stored_to_value(*stored);
}

std::optional<Value> LazyGraphStore::node_property(NodeId id, std::string_view name) const {
    return element_property(false, id, name);
}

std::optional<Value> LazyGraphStore::edge_property(EdgeId id, std::string_view name) const {
    return element_property(true, id, name);
}

// Answers from the file's record alone. Callers must deal with overlay elements and label
// overrides first, as element_has_label does.
bool LazyGraphStore::stored_has_label(bool edge, uint32_t id, std::string_view label) const {
    const std::optional<uint32_t> label_id = string_id(label);
    if (!label_id)
        return false;
    auto pg = pager.borrow_mut();
    return or_corrupt(*this,
                      record_has_label(or_corrupt(*this, stored_cell(*pg, edge, id)), *label_id));
}

bool LazyGraphStore::element_has_label(bool edge, uint32_t id, std::string_view label) const {
    auto ov = overlay.borrow();
    const uint32_t id_base = edge ? ov->edge_id_base : ov->node_id_base;
    const std::size_t added = edge ? ov->edges.size() : ov->nodes.size();
    if (is_overlay_id(id, id_base, added)) {
        return lazy_detail::carries_label(
            edge ? ov->edges[id - id_base].labels : ov->nodes[id - id_base].labels, label);
    }
    const auto& overrides = edge ? ov->edge_label_overrides : ov->node_label_overrides;
    if (!overrides.empty()) {
        if (auto o = overrides.find(id); o != overrides.end()) {
            // Added is tested before removed, so a label in both sets counts as present.
            // element_label_names keeps the same precedence by erasing first and appending
            // afterwards.
            if (o->second.added.contains(label))
                return true;
            if (o->second.removed.contains(label))
                return false;
        }
    }
    return stored_has_label(edge, id, label);
}

bool LazyGraphStore::node_has_label(NodeId id, std::string_view label) const {
    return element_has_label(false, id, label);
}

bool LazyGraphStore::edge_has_label(EdgeId id, std::string_view label) const {
    return element_has_label(true, id, label);
}

// Replaces the contents of out with views, not copies, so they are valid only while the strings
// behind them live unchanged. If a label id proves corrupt, the exception leaves out holding the
// names resolved so far.
void LazyGraphStore::element_label_names(bool edge, uint32_t id,
                                         std::vector<std::string_view>& out) const {
    out.clear();
    auto ov = overlay.borrow();
    const uint32_t id_base = edge ? ov->edge_id_base : ov->node_id_base;
    const std::size_t added = edge ? ov->edges.size() : ov->nodes.size();
    if (is_overlay_id(id, id_base, added)) {
        const LabelType& labels =
            edge ? ov->edges[id - id_base].labels : ov->nodes[id - id_base].labels;
        out = labels.conjunct_label_refs();
        return;
    }
    // Ids are collected first, so the pager borrow ends before the names are resolved.
    std::vector<uint32_t> ids;
    {
        auto pg = pager.borrow_mut();
        or_corrupt(*this, record_label_ids(or_corrupt(*this, stored_cell(*pg, edge, id)), ids));
    }
    for (uint32_t label_id : ids) {
        auto name = strings.get(label_id);
        if (!name) {
            throw CorruptData(path,
                              fmt::format("{} {} carries label string {}, outside the string table",
                                          edge ? "edge" : "node", id, label_id));
        }
        out.push_back(*name);
    }
    const auto& overrides = edge ? ov->edge_label_overrides : ov->node_label_overrides;
    if (overrides.empty())
        return;
    auto o = overrides.find(id);
    if (o == overrides.end())
        return;
    // With stored labels A and B, removed B, and added B and C, this leaves A, and the loop below
    // then gives A, B, C.
    std::erase_if(out, [&](std::string_view name) { return o->second.removed.contains(name); });
    for (const std::string& name : o->second.added) {
        // An added label may also be on the stored record; the search keeps it from being listed
        // twice.
        if (std::find(out.begin(), out.end(), name) == out.end())
            out.push_back(name);
    }
}

void LazyGraphStore::node_label_names(NodeId id, std::vector<std::string_view>& out) const {
    element_label_names(false, id, out);
}

void LazyGraphStore::edge_label_names(EdgeId id, std::vector<std::string_view>& out) const {
    element_label_names(true, id, out);
}

}  // namespace mirelo
