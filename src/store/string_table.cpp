/*
 * Gives strings dense ids and lays them out on table pages, with long strings continued in
 * overflow chains, and reads such pages back. Writing runs begin, then intern or append for each
 * string, then finish; both go through write_entry, which fills the page buffered in the table and
 * lets next_page flush it when an entry does not fit. Interning also needs the Lookup, which finds
 * ids by text and is built on first use. The loader walks entries by the same offsets as
 * write_entry, so a layout change must be made in both.
 */
#include "store/string_table.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_set.hpp>

#include "base/huge_pages.h"
#include "base/siphash.h"
#include "base/utf8.h"

namespace mirelo {

namespace sl = string_layout;

// The reverse map holds only ids, so each string is kept once; an id's hash is remembered so
// that growing the map never hashes a string again. `strings` is re-pointed before every use
// because the table itself may have moved.
struct StringTable::Lookup {
    // A probe carries its hash, so a string that is then added is hashed once only.
    struct Probe {
        std::string_view text;
        std::size_t hash;
    };
    // A probe and an id with the same text must give the same hash, so a probe has to be made with
    // the owner's hasher. The avalanching mark tells the set that the hash is already well mixed.
    struct Hash {
        using is_transparent = void;
        using is_avalanching = void;
        const Lookup* owner;
        std::size_t operator()(const Probe& p) const { return p.hash; }
        std::size_t operator()(uint32_t id) const { return owner->hashes[id]; }
    };
    struct Eq {
        using is_transparent = void;
        const Lookup* owner;
        std::string_view text(const Probe& p) const { return p.text; }
        std::string_view text(uint32_t id) const { return (*owner->strings)[id]; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return text(a) == text(b);
        }
    };

    // The set's functors keep this pointer, so a Lookup must never change its address; the table
    // holds it by unique_ptr. The column is on the heap too, so moving the table leaves both
    // pointers good.
    explicit Lookup(const StringColumn* s) : strings(s), ids(0, Hash{this}, Eq{this}) {}

    void add(uint32_t id) { add(id, hasher((*strings)[id])); }
    void add(uint32_t id, std::size_t hash) {
        // The set may ask for the hash of the new id during the insert, so it must be recorded
        // first. Ids must arrive as 0, 1, 2 and so on, because the position in the vector is the
        // id.
        hashes.push_back(hash);
        ids.insert(id);
    }

    // Labels and property names come back once per element. Short strings found again are
    // remembered in a small direct-mapped memo, which answers them without the keyed hash and
    // the probe into the whole table; a new string never displaces a remembered one.
    static constexpr std::size_t kMemoSlots = 256, kMemoMaxLength = 24;
    // Folds a 32-bit FNV-1a hash to a slot; the mask needs kMemoSlots to be a power of two. For
    // "a" the hash is 0xE40C292C, and 0x2C ^ 0x0C gives slot 32. Different strings can share a
    // slot, so the caller compares texts.
    static std::size_t memo_slot(std::string_view s) {
        uint32_t h = 2166136261u;
        for (unsigned char c : s)
            h = (h ^ c) * 16777619u;
        return (h ^ (h >> 16)) & (kMemoSlots - 1);
    }
    std::array<uint32_t, kMemoSlots> memo{};  // id + 1; 0 is empty

    const StringColumn* strings;  // the table's own column, which moves with it
    StringHash hasher;
    std::vector<std::size_t> hashes;  // by id
    boost::unordered_flat_set<uint32_t, Hash, Eq> ids;
};

StringTable::StringTable(PageType page_type)
    : strings_(std::make_shared<StringColumn>()), page_type_(page_type) {}

const StringColumn& StringTable::no_strings() {
    static const StringColumn empty;
    return empty;
}
// These are defaulted here because destroying the unique_ptr needs the complete Lookup type.
StringTable::StringTable(StringTable&&) noexcept = default;
StringTable& StringTable::operator=(StringTable&&) noexcept = default;
StringTable::~StringTable() = default;

namespace {

Page empty_table_page(PageType type) {
    // The zero fill also sets the entry count to 0, which write_entry then raises entry by entry.
    Page p{};
    p[0] = uint8_t(type);
    store_u16(p.data() + sl::kMarker, uint16_t(kPageSize));
    return p;
}

IoError damaged(uint32_t page, std::string_view what) {
    return IoError::invalid_data(fmt::format("string table page {} is damaged: {}", page, what));
}

}  // namespace

// ---- writing ----

Status<> StringTableWriter::finish(StringTable& table, Pager& pager) {
    if (!table.current_unwritten_)
        return {};
    MIRELO_TRY_STATUS(pager.write_page(table.pages_[table.current_page_], table.current_bytes_));
    // Cleared only after the write succeeded, so a failed page stays pending; a second finish
    // writes nothing.
    table.current_unwritten_ = false;
    return {};
}

Status<> StringTableWriter::next_page(StringTable& table, Pager& pager) {
    // The old page must go out first, since its buffer is overwritten below. For the first page
    // there is nothing pending.
    MIRELO_TRY_STATUS(finish(table, pager));
    MIRELO_TRY(uint32_t n, pager.allocate_page());
    table.pages_.push_back(n);
    table.current_page_ = table.pages_.size() - 1;
    table.position_ = sl::kFirstEntry;
    table.current_bytes_ = empty_table_page(table.page_type_);
    // Marked at once, so that finish also writes a page that never received an entry.
    table.current_unwritten_ = true;
    return {};
}

Result<uint32_t> StringTableWriter::begin(StringTable& table, Pager& pager) {
    MIRELO_TRY_STATUS(next_page(table, pager));
    return table.pages_.back();
}

namespace {

StringTable::Lookup& ensure_lookup(std::unique_ptr<StringTable::Lookup>& lookup,
                                   const StringColumn& strings) {
    if (!lookup) {
        lookup = std::make_unique<StringTable::Lookup>(&strings);
        lookup->ids.reserve(strings.size());
        // If a text occurs twice, the set keeps the lower id, while both hashes are recorded to
        // stay aligned with the ids.
        for (uint32_t id = 0; id < strings.size(); ++id)
            lookup->add(id);
    }
    return *lookup;
}

}  // namespace

void StringTableWriter::reserve(StringTable& table, std::size_t count) {
    StringTable::Lookup& lookup = ensure_lookup(table.lookup_, *table.strings_);
    table.strings_->reserve(count);
    lookup.hashes.reserve(count);
    lookup.ids.reserve(count);
}

Result<uint32_t> StringTableWriter::intern(StringTable& table, std::string_view s, Pager& pager) {
    if (table.pages_.empty())
        throw InternalFault("string table interned before it was begun");
    // Appended strings use up ids without entering the column. With 3 kept and 2 appended, the
    // next id is 5, but the column's size would give 3.
    if (table.appended_ != 0)
        throw InternalFault("string table interned after strings were appended unlooked");
    StringTable::Lookup& lookup = ensure_lookup(table.lookup_, *table.strings_);
    const bool memo_candidate = s.size() <= StringTable::Lookup::kMemoMaxLength;
    const std::size_t slot = memo_candidate ? StringTable::Lookup::memo_slot(s) : 0;
    if (memo_candidate) {
        if (const uint32_t m = lookup.memo[slot]; m != 0 && (*table.strings_)[m - 1] == s)
            return m - 1;
    }
    const StringTable::Lookup::Probe probe{s, lookup.hasher(s)};
    if (auto it = lookup.ids.find(probe); it != lookup.ids.end()) {
        if (memo_candidate)
            lookup.memo[slot] = *it + 1;
        return *it;
    }
    // The pages come first: if writing fails, the column and the lookup are untouched and the id
    // remains free.
    MIRELO_TRY_STATUS(write_entry(table, s, pager));
    const auto id = uint32_t(table.strings_->size());
    // The text must be in the column before the id enters the set, whose comparisons read it from
    // there.
    table.strings_->push_back(s);
    lookup.add(id, probe.hash);
    return id;
}

Status<> StringTableWriter::append(StringTable& table, std::string_view s, Pager& pager) {
    if (table.pages_.empty())
        throw InternalFault("string table appended to before it was begun");
    MIRELO_TRY_STATUS(write_entry(table, s, pager));
    // Counting is enough to advance size() and so the next id; get() finds no text for such an id.
    ++table.appended_;
    return {};
}

Status<> StringTableWriter::write_entry(StringTable& table, std::string_view s, Pager& pager) {
    // The highest id is therefore 4294967294, so the memo's id + 1 cannot wrap to its empty mark
    // 0.
    if (table.size() >= std::numeric_limits<uint32_t>::max()) {
        return Err{IoError::other("string table has no ids left")};
    }
    const std::size_t len = s.size();
    if (len <= sl::kMaxShort) {
        // A short entry is never split: it takes its length plus 2 bytes, so "name" needs 6, and
        // may end exactly at the page end.
        if (table.position_ + len + 2 > kPageSize)
            MIRELO_TRY_STATUS(StringTableWriter::next_page(table, pager));
        Page& page = table.current_bytes_;
        store_u16(page.data() + table.position_, uint16_t(len));
        std::memcpy(page.data() + table.position_ + 2, s.data(), len);
        store_u16(page.data() + sl::kEntryCount,
                  uint16_t(load_u16(page.data() + sl::kEntryCount) + 1));
        table.current_unwritten_ = true;
        table.position_ += len + 2;
        return {};
    }
    if (len > std::numeric_limits<uint32_t>::max()) {
        return Err{IoError::invalid_input("string too long for the string table")};
    }
    // Besides leaving room for the head, this keeps the unsigned subtraction below from wrapping.
    if (table.position_ > sl::kInlineLimit)
        MIRELO_TRY_STATUS(StringTableWriter::next_page(table, pager));
    const std::size_t inline_len = std::min(len, sl::kInlineLimit - table.position_);
    const std::size_t rest = len - inline_len;
    // Rounds up: a rest of one byte more than the capacity needs 2 pages, and a rest of 0 needs
    // none.
    const std::size_t pieces = (rest + sl::kOverflowCapacity - 1) / sl::kOverflowCapacity;
    std::vector<uint32_t> overflow;
    overflow.reserve(pieces);
    // All numbers are allocated before any page is written, because each overflow page stores the
    // number of its successor, with 0 ending the chain.
    for (std::size_t i = 0; i < pieces; ++i) {
        MIRELO_TRY(uint32_t n, pager.allocate_page());
        overflow.push_back(n);
    }
    for (std::size_t i = 0; i < pieces; ++i) {
        Page p = empty_table_page(PageType::Overflow);
        store_u32(p.data() + sl::kOverflowNext, i + 1 < pieces ? overflow[i + 1] : 0);
        const std::size_t from = inline_len + i * sl::kOverflowCapacity;
        std::memcpy(p.data() + sl::kOverflowData, s.data() + from,
                    std::min(sl::kOverflowCapacity, len - from));
        MIRELO_TRY_STATUS(pager.write_page(overflow[i], p));
    }
    // The entry is recorded only now, after its overflow pages were written, so an error above
    // leaves no entry pointing to an incomplete chain.
    Page& page = table.current_bytes_;
    uint8_t* at = page.data() + table.position_;
    store_u16(at, sl::kLongMarker);
    store_u32(at + 2, uint32_t(len));
    store_u32(at + 6, overflow.empty() ? 0 : overflow.front());
    std::memcpy(at + sl::kLongHead, s.data(), inline_len);
    store_u16(page.data() + sl::kEntryCount, uint16_t(load_u16(page.data() + sl::kEntryCount) + 1));
    table.current_unwritten_ = true;
    // Only the inline part counts here. After a string that overflowed, the position lies past
    // kInlineLimit, so the next long string starts a new page, while a short one may still fit.
    table.position_ += sl::kLongHead + inline_len;
    return {};
}

// ---- loading ----

Result<StringTable> StringTable::load(const std::vector<uint32_t>& pages, Pager& pager) {
    StringTable table;
    table.pages_ = pages;
    // Each table page and each overflow page belongs to one place only; a page met twice is
    // a loop or a shared chain, and would let a small file expand without bound.
    std::unordered_set<uint32_t> seen_tables;
    std::unordered_set<uint32_t> seen_overflow;
    for (uint32_t n : pages) {
        if (n == 0 || n >= pager.header().page_count)
            return Err{damaged(n, "page number out of range")};
        if (!seen_tables.insert(n).second)
            return Err{damaged(n, "listed twice")};
        MIRELO_TRY(Page page, pager.read_page(n));
        if (n == pages.front() && page_type_from_byte(page[0]) == PageType::NameTable) {
            table.page_type_ = PageType::NameTable;
        }
        const uint16_t count = load_u16(page.data() + sl::kEntryCount);
        // A first count of 99 over three pages reserves room for 300 strings; a count of 5000 is
        // capped at 512 a page, so 1536.
        if (n == pages.front()) {
            // Pages of a table are filled alike, so the first one's count sizes the list (capped
            // at a few times the bytes the pages hold; a wrong guess only grows or wastes room).
            // Short texts take at most the bytes of their pages.
            table.strings_->reserve(
                std::min<std::size_t>(std::size_t(count) + 1, 512) * pages.size(),
                kPageSize * pages.size());
        }
        std::size_t offset = sl::kFirstEntry;
        // Declared outside the entry loop because s may view it until the entry is stored.
        std::string long_text;
        for (uint16_t e = 0; e < count; ++e) {
            if (offset + 2 > kPageSize)
                return Err{damaged(n, "entry past the page end")};
            const uint16_t head = load_u16(page.data() + offset);
            std::string_view s;
            if (head == sl::kLongMarker) {
                // The second test mirrors write_entry and keeps the inline length below from
                // wrapping.
                if (offset + sl::kLongHead > kPageSize || offset > sl::kInlineLimit) {
                    return Err{damaged(n, "long entry past the page end")};
                }
                // This length comes from the file, so nothing is reserved for it; the text grows
                // only by bytes read from pages.
                const uint32_t total = load_u32(page.data() + offset + 2);
                uint32_t next = load_u32(page.data() + offset + 6);
                const std::size_t inline_len =
                    std::min<std::size_t>(total, sl::kInlineLimit - offset);
                long_text.assign(
                    reinterpret_cast<const char*>(page.data() + offset + sl::kLongHead),
                    inline_len);
                while (next != 0 && long_text.size() < total) {
                    if (next >= pager.header().page_count)
                        return Err{damaged(n, "overflow page out of range")};
                    if (!seen_overflow.insert(next).second)
                        return Err{damaged(n, "overflow chain loops")};
                    MIRELO_TRY(const Page* over, pager.read_page_ref(next));
                    const std::size_t take =
                        std::min<std::size_t>(total - long_text.size(), sl::kOverflowCapacity);
                    long_text.append(
                        reinterpret_cast<const char*>(over->data() + sl::kOverflowData), take);
                    next = load_u32(over->data() + sl::kOverflowNext);
                }
                offset += sl::kLongHead + inline_len;
                s = long_text;
            } else {
                if (offset + 2 + head > kPageSize)
                    return Err{damaged(n, "entry past the page end")};
                s = std::string_view(reinterpret_cast<const char*>(page.data() + offset + 2), head);
                offset += 2 + std::size_t(head);
            }
            // Checked on the joined text, because long strings are cut by byte count and a
            // character may straddle two pages.
            if (auto valid = validate_utf8(s); !valid.ok())
                return Err{std::move(valid).error()};
            // Duplicates are kept as well, since skipping one would shift every later id.
            table.strings_->push_back(s);
        }
    }
    return table;
}

}  // namespace mirelo
