// Trie cursors over one ordering of a triple index, the only way the leapfrog join reads it. A
// cursor serves one atom: opened with the atom's constant columns, it fixes further columns one
// at a time (down, undone last in first out by up) and answers seeks, counts and distinct values
// of a free column and the edge ids of a fully fixed triple. Columns: 0 source, 1 label,
// 2 target. A cursor borrows its index and must not outlive it; one thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/ltj/triple_index.h"

namespace mirelo {

// For source, label and target each an optional constant.
using AtomConstants = std::array<std::optional<uint32_t>, 3>;

// A count that is not known: compared as an unsigned number it is the largest.
inline constexpr uint64_t kUnknownCount = UINT64_MAX;

// Fixed columns in fixing order; each column at most once, so three entries at most.
struct CursorBindings {
    struct Binding {
        uint8_t column = 0;
        uint32_t value = 0;
    };
    std::array<Binding, 3> items{};
    uint8_t size = 0;

    // A column fixed twice is an internal fault: no ordering could serve the cursor.
    void push(uint8_t column, uint32_t value);
    void pop() {
        if (size > 0)
            --size;
    }
    std::optional<uint32_t> value_of(uint8_t column) const;
};

struct CompactCursor {
    const CompactIndex* index = nullptr;
    CursorBindings stack;  // constants first: they are bound at open
    // The index holds no quad, or a constant does not occur: nothing is ever found.
    bool empty = false;
    // A down found no such value: the stack depth after that push, else 0 (live).
    uint8_t failed_at = 0;
    // After the first fixed column: its value's position in level 0, the same in both tries
    // whose ordering begins with that column.
    uint64_t first_pos = 0;
    // After the second: the trie in use, the second value's position in it and where the
    // two-value prefix's children start, found on first use.
    uint8_t second_order = 0;
    uint64_t second_pos = 0;
    mutable uint64_t second_start = 0;
    mutable bool second_known = false;
    // The last seek that found a value, so that a down on that value need not search again;
    // any down or up forgets it.
    struct LastSeek {
        uint64_t position = 0;
        uint32_t value = 0;
        uint8_t column = 0;
        bool valid = false;
    };
    mutable LastSeek last_seek;
};

struct ArrayCursor {
    const QuadLists* lists = nullptr;
    CursorBindings constants;
    CursorBindings stack;
    // Per depth d (1 to 3 fixed columns, constants first): each ordering's quad range under the
    // first d fixed values, found on first use (bit o of known[d - 1]) and forgotten by the down
    // that fixes column d. The two orderings that begin with the same column share their
    // one-column ranges.
    struct Range {
        size_t lo = 0;
        size_t hi = 0;
    };
    mutable std::array<std::array<Range, 6>, 3> ranges{};
    mutable std::array<uint8_t, 3> known{};
    // The last seek that found a value, so that a down on that value starts its range there;
    // any down or up forgets it.
    struct LastSeek {
        size_t position = 0;
        uint32_t value = 0;
        uint8_t column = 0;
        uint8_t order = 0;
        bool valid = false;
    };
    mutable LastSeek last_seek;
};

struct DeltaCursor {
    std::variant<CompactCursor, ArrayCursor> base;
    ArrayCursor delta;
    const IdSet* deleted = nullptr;
};

class TripleCursor {
  public:
    using Compact = CompactCursor;
    using Array = ArrayCursor;
    using Delta = DeltaCursor;

    // Wraps the representation's cursor with one over the delta when the index has a delta.
    static TripleCursor open(const AtomConstants& atom, const TripleIndex& index);

    // requires (for every operation taking a column): column < 3, each column fixed at most once
    void down(uint8_t column, uint32_t value);
    // Pops the last binding; the column is not consulted.
    void up(uint8_t column);
    // The least value >= v of the column in the current range.
    std::optional<uint32_t> seek(uint8_t column, uint32_t v) const;
    // The size of the current range, or kUnknownCount. Estimates for planning: the compact form
    // counts distinct triples, the array form quads, the delta adds its quads and subtracts
    // nothing.
    uint64_t count(uint8_t column) const;
    // At least as many as the distinct values of the column in the current range, cheap to get:
    // the compact form's sibling range, the array form's quad range; 0 when nothing is there.
    uint64_t range_size(uint8_t column) const;
    // A hint that a down on `value` at `column` may follow soon, then reads below it: with
    // `children` clear it fetches toward the cache where the value's children are recorded, with
    // it set (a while later, once that has arrived) the start of the children themselves. Only
    // the compact form with nothing fixed acts on it; no state changes.
    void prefetch(uint8_t column, uint32_t value, bool children) const;
    bool has_two_bound() const;
    // The edge ids of the fixed triple without the deleted ones; empty unless all three columns
    // are fixed.
    std::vector<EdgeId> edge_ids() const;
    // The distinct values of the column in the current range, ascending.
    std::vector<uint32_t> distinct(uint8_t column) const;
    // The same into `out`, replacing its contents (its buffer is reused).
    void distinct_into(uint8_t column, std::vector<uint32_t>& out) const;

  private:
    explicit TripleCursor(std::variant<Compact, Array, Delta> v) : v_(std::move(v)) {}

    std::variant<Compact, Array, Delta> v_;
};

}  // namespace mirelo
