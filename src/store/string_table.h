// The interned strings of a database file: the main table (labels, property and field names,
// string values) and the name table (external ids) share one page layout. A string's id is
// its 0-based position. A table is either loaded (read only) or being written by one
// whole-file write; the loader treats every page as hostile and fails with invalid data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/graph.h"
#include "pager/page.h"
#include "pager/pager.h"

namespace mirelo {

class StringTable {
  public:
    // An empty table of the given page type (StringTable or NameTable), ready to be begun.
    explicit StringTable(PageType page_type = PageType::StringTable);
    StringTable(StringTable&&) noexcept;
    StringTable& operator=(StringTable&&) noexcept;
    ~StringTable();

    // Reads every string of the listed pages, in order; ids follow reading order.
    static Result<StringTable> load(const std::vector<uint32_t>& pages, Pager& pager);

    // In-memory interning over a list and its reverse map (string to id), with no pages involved.
    template <class Map>
    static uint32_t intern(std::vector<std::string>& strings, Map& lookup, std::string_view s);

    std::size_t size() const { return strings().size() + appended_; }
    // The text of an id; absent when the id is not below size().
    std::optional<std::string_view> get(uint32_t id) const {
        if (id >= strings().size())
            return std::nullopt;
        return strings()[id];
    }
    // The texts kept, by id: all of a loaded table's, one block of text for all of them.
    const StringColumn& strings() const { return strings_ ? *strings_ : no_strings(); }
    // The same texts, for holders that may outlive the table or see it moved (the indexes an
    // open builds over the store's strings). Empty for a table moved from.
    std::shared_ptr<const StringColumn> shared_strings() const { return strings_; }
    // The table's pages in order (the pages it was loaded from, or has written).
    const std::vector<uint32_t>& pages() const { return pages_; }
    PageType page_type() const { return page_type_; }

    struct Lookup;  // defined and used by the writer only

  private:
    friend struct StringTableWriter;

    static const StringColumn& no_strings();

    std::shared_ptr<StringColumn> strings_;  // null only in a table moved from
    std::vector<uint32_t> pages_;
    std::unique_ptr<Lookup> lookup_;  // built on the first intern
    std::size_t appended_ = 0;        // strings added by append, which keeps no copy
    std::size_t current_page_ = 0;    // index into pages_ of the page taking new entries
    std::size_t position_ = string_layout::kFirstEntry;
    PageType page_type_;
    // While writing, the current page is kept here and written when the table moves on to a
    // new page or is finished: one page write per page instead of one per string.
    Page current_bytes_{};
    bool current_unwritten_ = false;
};

// Writing a new table page by page through the pager. Overflow pages are written at once; the
// table's current page reaches the file when the next page is started or at finish. Any page
// error ends the operation; the string is then not added.
struct StringTableWriter {
    // Starts the table's first page; returns its number.
    static Result<uint32_t> begin(StringTable& table, Pager& pager);
    // Writes the current page and starts a further one.
    static Status<> next_page(StringTable& table, Pager& pager);
    // The id of an equal string already in the table, else of the string just added.
    // requires: begin was called.
    static Result<uint32_t> intern(StringTable& table, std::string_view s, Pager& pager);
    // Adds a string the caller knows is not in the table yet, with the next id, without a lookup
    // and without keeping a copy: for a table whose ids the caller assigns itself, such as the
    // external ids of a whole-file write. Interning into such a table is an internal fault.
    static Status<> append(StringTable& table, std::string_view s, Pager& pager);
    // Room for `count` strings in all, when the caller knows about how many it will intern.
    static void reserve(StringTable& table, std::size_t count);
    // Writes the current page; the table's pages are then complete in the file.
    static Status<> finish(StringTable& table, Pager& pager);

  private:
    // Writes the entry of a new string onto the table's pages.
    static Status<> write_entry(StringTable& table, std::string_view s, Pager& pager);
};

template <class Map>
uint32_t StringTable::intern(std::vector<std::string>& strings, Map& lookup, std::string_view s) {
    auto it = [&] {
        if constexpr (requires { lookup.find(s); })
            return lookup.find(s);
        else
            return lookup.find(std::string(s));
    }();
    if (it != lookup.end())
        return it->second;
    const auto id = static_cast<uint32_t>(strings.size());
    strings.emplace_back(s);
    lookup.emplace(std::string(s), id);
    return id;
}

}  // namespace mirelo
