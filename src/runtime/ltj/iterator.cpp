/*
 * Answers, for one triple pattern, which values a column can still take once some columns are
 * fixed, and which edges match once all three are. `down` fixes a column, `up` undoes the latest
 * `down`, and `seek`, `count` and `distinct` read the range that the fixed columns leave, in an
 * ordering that leads with them. A cursor runs over bit-packed tries, over six sorted quad lists,
 * or over either of these plus the lists of a delta, whose answers it merges. Const reads also
 * write caches inside the cursor (known ranges, the last seek), which later calls rely on, so
 * `down` and `up` must invalidate them.
 */
#include "runtime/ltj/iterator.h"

#include <algorithm>

#include <fmt/format.h>

namespace mirelo {

namespace {

using Compact = TripleCursor::Compact;
using Array = TripleCursor::Array;
using Delta = TripleCursor::Delta;
using BindingStack = CursorBindings;

// Columns index `kOrders`, the pair table and the tries (at 2 * column), so a larger number would
// read outside them. Column 3 of a quad is the edge id and cannot be fixed or sought.
void check_column(uint8_t column) {
    if (column > 2)
        throw InternalFault(fmt::format("triple cursor column {} out of range", column));
}

// ---- array cursors ----

// The first index in lo..hi whose column `pos` holds at least v (or more than v when `upper`):
// a branch-free halving search.
size_t bound_search(const std::vector<Quad>& list, size_t lo, size_t hi, uint8_t pos, uint32_t v,
                    bool upper) {
    // The answer stays within base .. base + n, end included, and each round drops half of the n
    // quads without a data-dependent jump. With the values 2, 4, 4, 7 and v = 4 the result is
    // index 1, or index 3 when `upper`.
    size_t n = hi - lo;
    if (n == 0)
        return lo;
    const Quad* base = list.data() + lo;
    while (n > 1) {
        const size_t half = n / 2;
        const uint32_t x = base[half][pos];
        base = (upper ? x <= v : x < v) ? base + half : base;
        n -= half;
    }
    // One quad is left that was not compared as a survivor: the answer is its index, or the next
    // one if it still lies before the bound. That is how hi comes out when no quad qualifies.
    const uint32_t x = (*base)[pos];
    return static_cast<size_t>(base - list.data()) + ((upper ? x <= v : x < v) ? 1 : 0);
}

// The first index in lo..hi whose column `pos` holds at least v: interpolated over long
// ranges, whose values (node ids, label ids) are dense.
size_t lower_search(const std::vector<Quad>& list, size_t lo, size_t hi, uint8_t pos, uint32_t v) {
    // Short ranges are not worth the probe, and interpolation_search needs a length below 2^32 to
    // keep its product within 64 bits. Empty ranges leave here too, so the reads of the first and
    // last quad below are in bounds.
    if (hi - lo <= 32 || hi - lo >= (uint64_t{1} << 32))
        return bound_search(list, lo, hi, pos, v, false);
    const uint32_t bottom = list[lo][pos];
    // This return and the next one establish bottom < v <= top, which interpolation_search
    // requires; it also rules out a division by zero there.
    if (bottom >= v)
        return lo;
    const uint32_t top = list[hi - 1][pos];
    if (top < v)
        return hi;
    return interpolation_search([&](uint64_t i) { return list[i][pos]; }, v, lo, hi - 1, bottom,
                                top);
}

// Half-open: the quads lo .. hi - 1 of one list, so lo == hi is an empty range. Within it the
// asked column ascends, because the columns stored before it are fixed.
struct ArrayRange {
    const std::vector<Quad>* list = nullptr;
    size_t lo = 0;
    size_t hi = 0;
    uint8_t pos = 0;  // of the asked column
    uint8_t order = 0;
};

bool array_has_fixed(const Array& a) {
    return a.constants.size + a.stack.size > 0;
}

// Also the number of the level that the next `down` writes in `ranges` and `known`, since level i
// belongs to fixed column i.
uint8_t array_depth(const Array& a) {
    return static_cast<uint8_t>(a.constants.size + a.stack.size);
}

// Fixed column i in fixing order: the constants, then the stack.
CursorBindings::Binding array_fixed(const Array& a, uint8_t i) {
    return i < a.constants.size ? a.constants.items[i] : a.stack.items[i - a.constants.size];
}

// The first index in lo..hi past the run of v that starts at lo (column `pos` of the quads from
// lo on is at least v): galloping, since a run under one value is short next to its list.
size_t run_end(const std::vector<Quad>& list, size_t lo, size_t hi, uint8_t pos, uint32_t v) {
    // A run at indexes 10 .. 14 is probed at 11, 12, 14 and 18; the probe at 18 fails, and the
    // halving search over 14 .. 18 returns 15. The cost grows with the length of the run and not
    // with that of the list.
    size_t step = 1;
    size_t below = lo;  // list[below] holds v, or below == lo
    while (lo + step < hi && list[lo + step][pos] <= v) {
        below = lo + step;
        step *= 2;
    }
    return bound_search(list, below, std::min(lo + step, hi), pos, v, true);
}

// Ordering o's range under the first `depth` fixed values, narrowed from the range one column up.
// requires: o's leading columns are the first `depth` fixed columns
ArrayCursor::Range array_range_at(const Array& a, uint8_t order, uint8_t depth) {
    const std::vector<Quad>& list = (*a.lists)[order];
    // With nothing fixed the range is the whole list, which also ends the recursion.
    if (depth == 0)
        return {0, list.size()};
    // One bit per ordering: set when ranges[depth - 1][order] holds the range for the present
    // bindings.
    uint8_t& known = a.known[depth - 1];
    if ((known >> order & 1) != 0)
        return a.ranges[depth - 1][order];
    // Recursing fills the levels above as well, so a switch to another ordering searches only the
    // levels that this ordering has not resolved yet.
    const ArrayCursor::Range parent = array_range_at(a, order, depth - 1);
    const CursorBindings::Binding b = array_fixed(a, depth - 1);
    const uint8_t pos = stored_position(order, b.column);
    ArrayCursor::Range r;
    r.lo = lower_search(list, parent.lo, parent.hi, pos, b.value);
    // An absent value gives an empty range at its insertion point. It is cached like any other,
    // and searches below it stay empty.
    r.hi = r.lo < parent.hi && list[r.lo][pos] == b.value
               ? run_end(list, r.lo, parent.hi, pos, b.value)
               : r.lo;
    a.ranges[depth - 1][order] = r;
    known |= static_cast<uint8_t>(1u << order);
    // Orderings 0 and 1, 2 and 3, 4 and 5 lead with the same column, so order ^ 1 is the partner.
    // Deeper down the two sort by different columns and their indexes no longer agree.
    if (depth == 1) {
        // Both lists that lead with this column are sorted on it first: the same indexes.
        a.ranges[0][order ^ 1] = r;
        known |= static_cast<uint8_t>(1u << (order ^ 1));
    }
    return r;
}

// choose_ordering for the fixed columns of a cursor (distinct: the stacks refuse a column
// twice): a table read on the hot path, the checked search for anything else.
uint8_t fixed_ordering(const CursorBindings::Binding* first, const CursorBindings::Binding* second,
                       uint8_t n, uint8_t asked) {
    // [first fixed][asked] and [first fixed][second fixed]; 6 marks a combination without one.
    static constexpr uint8_t kByPair[3][3] = {{6, 0, 1}, {3, 6, 2}, {4, 5, 6}};
    // With nothing fixed, ordering 2 * asked leads with the asked column. With the label fixed and
    // the target asked, kByPair[1][2] gives ordering 2, stored as label, target, source. With two
    // fixed the remaining column follows by itself, so `asked` is not needed. An asked column that
    // is already the single fixed one leaves 6.
    uint8_t o = 6;
    if (n == 0 && asked < 3)
        o = static_cast<uint8_t>(2 * asked);
    else if (n == 1 && asked < 3 && first->column < 3)
        o = kByPair[first->column][asked];
    else if (n >= 2 && first->column < 3 && second->column < 3)
        o = kByPair[first->column][second->column];
    return o;
}

ArrayRange array_range(const Array& a, uint8_t asked) {
    const uint8_t n = array_depth(a);
    // Value-initialised, as their addresses are passed on even when fewer columns are fixed;
    // fixed_ordering looks only at as many as `n` says.
    CursorBindings::Binding first{}, second{};
    if (n > 0)
        first = array_fixed(a, 0);
    if (n > 1)
        second = array_fixed(a, 1);
    uint8_t order = fixed_ordering(&first, &second, n, asked);
    if (order >= 6) {
        // Three places are enough, because a column cannot be fixed twice.
        uint8_t fixed[3];
        for (uint8_t i = 0; i < n; ++i)
            fixed[i] = array_fixed(a, i).column;
        order = choose_ordering(std::span<const uint8_t>(fixed, n), asked);
    }
    const ArrayCursor::Range r = array_range_at(a, order, n);
    return ArrayRange{&(*a.lists)[order], r.lo, r.hi, stored_position(order, asked), order};
}

void array_down(Array& a, uint8_t column, uint32_t value) {
    // The stack's own push compares only with the stack, so a clash with a constant has to be
    // caught here.
    if (a.constants.value_of(column))
        throw InternalFault(fmt::format("triple cursor column {} fixed twice", column));
    // Copied before it is invalidated: the position belongs to the range before this push, and
    // must not survive for a later `down` at another depth.
    const ArrayCursor::LastSeek seen = a.last_seek;
    a.last_seek.valid = false;
    const uint8_t depth = array_depth(a);
    a.stack.push(column, value);
    // `up` leaves the old ranges in place, so the bits of this level may still describe an earlier
    // value and must be cleared before anything reads them.
    a.known[depth] = 0;
    // A seek just found this value in ordering o: its range starts there and ends where the
    // value's run does, without searching the parent range again.
    if (seen.valid && seen.column == column && seen.value == value &&
        kOrders[seen.order][depth] == column) {
        // The parent has to be taken at the old depth, and the seek has normally cached it.
        // `depth` then serves as the stored position of the column, which the condition above has
        // checked.
        const ArrayCursor::Range parent = array_range_at(a, seen.order, depth);
        const std::vector<Quad>& list = (*a.lists)[seen.order];
        const ArrayCursor::Range r{seen.position,
                                   run_end(list, seen.position, parent.hi, depth, value)};
        a.ranges[depth][seen.order] = r;
        a.known[depth] |= static_cast<uint8_t>(1u << seen.order);
        if (depth == 0) {
            a.ranges[0][seen.order ^ 1] = r;
            a.known[0] |= static_cast<uint8_t>(1u << (seen.order ^ 1));
        }
    }
}

void array_up(Array& a) {
    // The remembered position belongs to the range under the binding that goes away. The ranges of
    // the shallower levels stay valid, so going back up costs no new search.
    a.last_seek.valid = false;
    a.stack.pop();
}

std::optional<uint32_t> array_seek(const Array& a, uint8_t column, uint32_t v) {
    const ArrayRange r = array_range(a, column);
    const size_t i = lower_search(*r.list, r.lo, r.hi, r.pos, v);
    if (i == r.hi)
        return std::nullopt;
    const uint32_t found = (*r.list)[i][r.pos];
    // Holds the value found and not the one asked for: a seek for 5 that lands on 7 speeds up a
    // following `down` with 7.
    a.last_seek = {i, found, column, r.order, true};
    return found;
}

uint64_t array_count(const Array& a, uint8_t column) {
    // With nothing fixed there is no narrowing to report. Otherwise the result counts quads, so
    // parallel edges and repeated values of the column count separately.
    if (!array_has_fixed(a))
        return kUnknownCount;
    const ArrayRange r = array_range(a, column);
    return r.hi - r.lo;
}

// Gives nothing until all three columns have a value, and puts the values in source, label, target
// order whatever order they were fixed in.
std::optional<Triple> fixed_triple(const BindingStack& first, const BindingStack& second) {
    Triple t{};
    for (uint8_t c = 0; c < 3; ++c) {
        auto v = first.value_of(c);
        if (!v)
            v = second.value_of(c);
        if (!v)
            return std::nullopt;
        t[c] = *v;
    }
    return t;
}

void array_edge_ids(const Array& a, std::vector<EdgeId>& out) {
    const auto t = fixed_triple(a.constants, a.stack);
    if (!t)
        return;
    // List 0 is stored as source, label, target, so column c is also stored position c and each
    // pass narrows the range of the one before. An absent value makes lo == hi, and nothing is
    // appended.
    const std::vector<Quad>& list = (*a.lists)[0];
    size_t lo = 0, hi = list.size();
    for (uint8_t c = 0; c < 3; ++c) {
        lo = bound_search(list, lo, hi, c, (*t)[c], false);
        hi = bound_search(list, lo, hi, c, (*t)[c], true);
    }
    for (size_t i = lo; i < hi; ++i)
        out.push_back(list[i][3]);
}

void array_distinct(const Array& a, uint8_t column, std::vector<uint32_t>& out) {
    const ArrayRange r = array_range(a, column);
    // Equal values are adjacent in the range, so comparing with the last one written removes
    // repeats. When `out` already holds the base's values, a match with its last one is dropped as
    // well, which loses nothing.
    for (size_t i = r.lo; i < r.hi; ++i) {
        const uint32_t v = (*r.list)[i][r.pos];
        if (out.empty() || out.back() != v)
            out.push_back(v);
    }
}

// ---- compact cursors ----

// choose_ordering for a compact cursor's stack.
uint8_t stack_ordering(const BindingStack& s, uint8_t asked) {
    const uint8_t o = fixed_ordering(&s.items[0], &s.items[1], s.size, asked);
    if (o < 6)
        return o;
    uint8_t fixed[3];
    for (uint8_t i = 0; i < s.size; ++i)
        fixed[i] = s.items[i].column;
    return choose_ordering(std::span<const uint8_t>(fixed, s.size), asked);
}

// Unlike ArrayRange, `hi` is included, so this type cannot express an empty range; child_range
// returns nullopt instead.
struct TrieRange {
    const CompactTrie* trie = nullptr;
    uint8_t order = 0;
    uint64_t lo = 0;
    uint64_t hi = 0;  // inclusive
};

std::optional<TrieRange> child_range(const Compact& k, uint8_t asked) {
    // A constant or binding that was not found leaves no valid position to descend from, so the
    // positions below must not be used.
    if (k.empty || k.failed_at != 0)
        return std::nullopt;
    const uint8_t order = stack_ordering(k.stack, asked);
    const CompactTrie& trie = k.index->tries[order];
    if (trie.empty())
        return std::nullopt;
    if (k.stack.size == 0)
        return TrieRange{&trie, order, 0, trie.level0_len() - 1};
    // `first_pos` fits either trie that leads with the fixed column, because both hold the same
    // level 0. The asked column may therefore pick another ordering than the one the value was
    // found in.
    if (k.stack.size == 1) {
        const auto [lo, hi] = trie.level1_range(k.first_pos);
        return TrieRange{&trie, order, lo, hi};
    }
    // Finding the children takes a select on the bit vector, so it waits until a range is asked
    // for and is then kept until the second column is bound anew.
    if (!k.second_known) {
        k.second_start = trie.children_start(k.second_pos);
        k.second_known = true;
    }
    return TrieRange{&trie, order, k.second_start, trie.group_last(k.second_start)};
}

void compact_down(Compact& k, uint8_t column, uint32_t value) {
    check_column(column);
    // The third column is only recorded: no level lies below it, and compact_edge_ids looks the
    // full triple up, so an absent value shows there as no edges. A failed or empty cursor records
    // too, so that each `up` finds a binding to remove.
    if (k.stack.size >= 2 || k.empty || k.failed_at != 0) {
        k.last_seek.valid = false;
        k.stack.push(column, value);
        return;
    }
    // No ordering needs comparing: any `down` or `up` since the seek would have cleared it, so the
    // same stack and column give the same trie again.
    const bool reuse =
        k.last_seek.valid && k.last_seek.column == column && k.last_seek.value == value;
    k.last_seek.valid = false;
    // Must come before the push, since the range is that of the candidates under the columns fixed
    // so far.
    const auto r = child_range(k, column);
    std::optional<std::pair<uint64_t, uint32_t>> found;
    if (r && reuse)
        found = std::pair{k.last_seek.position, value};
    else if (r && k.stack.size == 0)
        found = r->trie->seek_level0(value);
    else if (r)
        found = r->trie->seq.seek(value, r->lo, r->hi);
    const uint8_t depth = k.stack.size;
    k.stack.push(column, value);
    if (!found || found->second != value) {
        // The stack size with the failing binding included, so it is never 0. If the second column
        // fails, this is 2, and it holds through a third `down` and its `up`, until the second
        // binding is popped.
        k.failed_at = k.stack.size;
        return;
    }
    const uint64_t p = found->first;
    if (depth == 0) {
        k.first_pos = p;
    } else {
        k.second_order = r->order;
        k.second_pos = p;
        // The new position has other children, so the start kept from the previous second value
        // must not be read.
        k.second_known = false;
    }
}

void compact_up(Compact& k) {
    k.last_seek.valid = false;
    // Pop first: the failure ends when the stack is smaller than it was with the failing binding
    // on it.
    k.stack.pop();
    if (k.failed_at != 0 && k.stack.size < k.failed_at)
        k.failed_at = 0;
}

std::optional<uint32_t> compact_seek(const Compact& k, uint8_t column, uint32_t v) {
    const auto r = child_range(k, column);
    if (!r)
        return std::nullopt;
    // Level 0 has its own seek, which can use the bitmap; the deeper levels search within the
    // sibling group.
    const auto found =
        k.stack.size == 0 ? r->trie->seek_level0(v) : r->trie->seq.seek(v, r->lo, r->hi);
    if (!found)
        return std::nullopt;
    k.last_seek = {found->first, found->second, column, true};
    return found->second;
}

uint64_t compact_count(const Compact& k, uint8_t column) {
    if (k.stack.size == 0)
        return kUnknownCount;
    const auto r = child_range(k, column);
    if (!r)
        return 0;
    // With one column fixed this counts grandchildren, that is distinct triples, and not values of
    // the asked column. A source with two labels, one with 3 targets and one with 4, gives 7,
    // where range_size gives 2.
    if (k.stack.size == 1)
        return r->trie->level2_count(k.first_pos);
    return r->hi - r->lo + 1;
}

void compact_prefetch(const Compact& k, uint8_t column, uint32_t value, bool children) {
    if (k.stack.size != 0 || k.empty || k.failed_at != 0)
        return;
    // Both tries whose ordering begins with the column share its level 0 and its positions.
    const CompactTrie& first = k.index->tries[2 * column];
    if (first.empty())
        return;
    // Does not touch `last_seek`, so a prefetch between a seek and its `down` does no harm.
    const auto found = first.seek_level0(value);
    if (!found || found->second != value)
        return;
    const uint64_t p = found->first;
    for (unsigned o = 2 * column; o < 2 * column + 2u; ++o) {
        const CompactTrie& trie = k.index->tries[o];
        if (!children) {
            // Without `children` only the table entry is requested. With it the entry is read
            // here, so a call without it some time earlier can spare that wait.
            __builtin_prefetch(&trie.level1_start[p]);
            continue;
        }
        // The group's first and last words: a few dozen values span one or two cache lines.
        const uint64_t width = trie.seq.width;
        __builtin_prefetch(&trie.seq.words[trie.level1_start[p] * width / 64]);
        // The group's last bit is end * width - 1. With 20 bits per value and children at
        // positions 10 .. 13, the first bit is 200 in word 3 and the last is 279 in word 4.
        __builtin_prefetch(&trie.seq.words[(trie.level1_start[p + 1] * width - 1) / 64]);
    }
}

void compact_edge_ids(const Compact& k, std::vector<EdgeId>& out) {
    // Constants and later bindings share one stack here, so the second stack is empty.
    const auto t = fixed_triple(k.stack, BindingStack{});
    if (!t)
        return;
    const auto ids = k.index->leaf_edge_ids((*t)[0], (*t)[1], (*t)[2]);
    out.insert(out.end(), ids.begin(), ids.end());
}

void compact_distinct(const Compact& k, uint8_t column, std::vector<uint32_t>& out) {
    const auto r = child_range(k, column);
    if (!r)
        return;
    // Values within a sibling group are already distinct and ascending, so the group is decoded in
    // one go with no comparison. The resize must come first, because decode writes through a bare
    // pointer.
    const size_t at = out.size();
    out.resize(at + (r->hi - r->lo + 1));
    r->trie->seq.decode(r->lo, r->hi - r->lo + 1, out.data() + at);
}

// ---- dispatch over the base forms ----

using Base = std::variant<Compact, Array>;

// Both callables must return the same type, as one deduced return type serves both branches.
template <class Fc, class Fa>
decltype(auto) on_base(const Base& b, Fc&& fc, Fa&& fa) {
    if (const auto* k = std::get_if<Compact>(&b))
        return fc(*k);
    return fa(std::get<Array>(b));
}

Array open_array(const AtomConstants& atom, const QuadLists& lists) {
    Array a;
    // Only a pointer is kept, so the lists must outlive the cursor. The constants go to a stack of
    // their own, which `up` does not pop.
    a.lists = &lists;
    for (uint8_t c = 0; c < 3; ++c)
        if (atom[c])
            a.constants.push(c, *atom[c]);
    return a;
}

Base open_base(const AtomConstants& atom, const TripleIndex& index) {
    const CompactIndex* ci = index.repr().compact();
    if (!ci)
        return open_array(atom, *index.repr().arrays());
    Compact k;
    k.index = ci;
    k.empty = ci->raw_len == 0;
    for (uint8_t c = 0; c < 3; ++c) {
        if (!atom[c] || k.empty)
            continue;
        // Constants take the same path as later bindings and land on the same stack, so a caller
        // must not call `up` more often than `down`.
        compact_down(k, c, *atom[c]);
        if (k.failed_at != 0) {
            // An absent constant empties the cursor for good: compact_up can clear `failed_at`,
            // but nothing clears `empty`.
            k.empty = true;
            k.failed_at = 0;
        }
    }
    return k;
}

void base_down(Base& b, uint8_t column, uint32_t value) {
    if (auto* k = std::get_if<Compact>(&b))
        compact_down(*k, column, value);
    else
        array_down(std::get<Array>(b), column, value);
}

void base_up(Base& b) {
    if (auto* k = std::get_if<Compact>(&b))
        compact_up(*k);
    else
        array_up(std::get<Array>(b));
}

std::optional<uint32_t> base_seek(const Base& b, uint8_t column, uint32_t v) {
    return on_base(
        b, [&](const Compact& k) { return compact_seek(k, column, v); },
        [&](const Array& a) { return array_seek(a, column, v); });
}

uint64_t base_count(const Base& b, uint8_t column) {
    return on_base(
        b, [&](const Compact& k) { return compact_count(k, column); },
        [&](const Array& a) { return array_count(a, column); });
}

bool base_two_bound(const Base& b) {
    return on_base(
        b, [](const Compact& k) { return k.stack.size > 1; },
        [](const Array& a) { return a.constants.size + a.stack.size > 1; });
}

void base_edge_ids(const Base& b, std::vector<EdgeId>& out) {
    on_base(
        b, [&](const Compact& k) { compact_edge_ids(k, out); },
        [&](const Array& a) { array_edge_ids(a, out); });
}

void base_distinct(const Base& b, uint8_t column, std::vector<uint32_t>& out) {
    on_base(
        b, [&](const Compact& k) { compact_distinct(k, column, out); },
        [&](const Array& a) { array_distinct(a, column, out); });
}

}  // namespace

void CursorBindings::push(uint8_t column, uint32_t value) {
    check_column(column);
    // Refusing duplicates also bounds the stack at three entries. Both checks come before the
    // write, so a refused push leaves the stack as it was.
    if (value_of(column))
        throw InternalFault(fmt::format("triple cursor column {} fixed twice", column));
    items[size++] = Binding{column, value};
}

std::optional<uint32_t> CursorBindings::value_of(uint8_t column) const {
    for (uint8_t i = 0; i < size; ++i)
        if (items[i].column == column)
            return items[i].value;
    return std::nullopt;
}

TripleCursor TripleCursor::open(const AtomConstants& atom, const TripleIndex& index) {
    Base base = open_base(atom, index);
    // The delta is opened with the same constants as the base. The cursor points into the index's
    // lists and its deleted set, so the index must outlive it.
    if (index.has_delta())
        return TripleCursor(
            Delta{std::move(base), open_array(atom, index.delta().quads), &index.delta().deleted});
    if (auto* k = std::get_if<Compact>(&base))
        return TripleCursor(std::move(*k));
    return TripleCursor(std::move(std::get<Array>(base)));
}

void TripleCursor::down(uint8_t column, uint32_t value) {
    check_column(column);
    if (auto* k = std::get_if<Compact>(&v_))
        return compact_down(*k, column, value);
    if (auto* a = std::get_if<Array>(&v_))
        return array_down(*a, column, value);
    auto& d = std::get<Delta>(v_);
    // Both halves take each binding even when one has no match, because the other may still have
    // one and `up` pops both.
    base_down(d.base, column, value);
    array_down(d.delta, column, value);
}

// Removes the latest binding whichever column is passed, so calls must mirror the `down` calls in
// reverse order.
void TripleCursor::up(uint8_t) {
    if (auto* k = std::get_if<Compact>(&v_))
        return compact_up(*k);
    if (auto* a = std::get_if<Array>(&v_))
        return array_up(*a);
    auto& d = std::get<Delta>(v_);
    base_up(d.base);
    array_up(d.delta);
}

std::optional<uint32_t> TripleCursor::seek(uint8_t column, uint32_t v) const {
    check_column(column);
    if (const auto* k = std::get_if<Compact>(&v_))
        return compact_seek(*k, column, v);
    if (const auto* a = std::get_if<Array>(&v_))
        return array_seek(*a, column, v);
    const auto& d = std::get<Delta>(v_);
    // Both halves are asked even if one answers, which sets the last seek of each. If the base
    // finds 9 and the delta 6, the result is 6, and the delta can reuse its position in a `down`
    // with 6. Deleted edges are not consulted, so a returned value may have no edges left after
    // edge_ids filters them.
    const auto from_base = base_seek(d.base, column, v);
    const auto from_delta = array_seek(d.delta, column, v);
    if (from_delta)
        return from_base ? std::min(*from_base, *from_delta) : *from_delta;
    return from_base;
}

uint64_t TripleCursor::count(uint8_t column) const {
    check_column(column);
    if (const auto* k = std::get_if<Compact>(&v_))
        return compact_count(*k, column);
    if (const auto* a = std::get_if<Array>(&v_))
        return array_count(*a, column);
    const auto& d = std::get<Delta>(v_);
    const uint64_t from_base = base_count(d.base, column);
    if (from_base == kUnknownCount || !array_has_fixed(d.delta))
        return kUnknownCount;
    const uint64_t from_delta = array_count(d.delta, column);
    // Compared by subtraction so that the sum cannot wrap or reach the value that stands for
    // unknown. What occurs in both halves is counted twice, so the sum can exceed the number of
    // distinct values.
    if (from_delta >= kUnknownCount - from_base)
        return kUnknownCount;
    return from_base + from_delta;
}

uint64_t TripleCursor::range_size(uint8_t column) const {
    check_column(column);
    // Unlike count, this answers with nothing fixed too. The compact form counts distinct values
    // of the column, the array form counts quads, so the sizes of the two are not directly
    // comparable.
    const auto compact_size = [&](const Compact& k) -> uint64_t {
        const auto r = child_range(k, column);
        return r ? r->hi - r->lo + 1 : 0;
    };
    const auto array_size = [&](const Array& a) -> uint64_t {
        const ArrayRange r = array_range(a, column);
        return r.hi - r.lo;
    };
    if (const auto* k = std::get_if<Compact>(&v_))
        return compact_size(*k);
    if (const auto* a = std::get_if<Array>(&v_))
        return array_size(*a);
    const auto& d = std::get<Delta>(v_);
    return on_base(d.base, compact_size, array_size) + array_size(d.delta);
}

void TripleCursor::prefetch(uint8_t column, uint32_t value, bool children) const {
    check_column(column);
    // Only a compact trie has something to fetch, alone or as the base under a delta; for array
    // cursors the call does nothing.
    if (const auto* k = std::get_if<Compact>(&v_))
        compact_prefetch(*k, column, value, children);
    else if (const auto* d = std::get_if<Delta>(&v_))
        if (const auto* base = std::get_if<Compact>(&d->base))
            compact_prefetch(*base, column, value, children);
}

bool TripleCursor::has_two_bound() const {
    if (const auto* k = std::get_if<Compact>(&v_))
        return k->stack.size > 1;
    if (const auto* a = std::get_if<Array>(&v_))
        return a->constants.size + a->stack.size > 1;
    return base_two_bound(std::get<Delta>(v_).base);
}

std::vector<EdgeId> TripleCursor::edge_ids() const {
    std::vector<EdgeId> out;
    if (const auto* k = std::get_if<Compact>(&v_)) {
        compact_edge_ids(*k, out);
        return out;
    }
    if (const auto* a = std::get_if<Array>(&v_)) {
        array_edge_ids(*a, out);
        return out;
    }
    const auto& d = std::get<Delta>(v_);
    base_edge_ids(d.base, out);
    array_edge_ids(d.delta, out);
    // Base ids come first, then those of the delta, with no common sort. The deleted ids are
    // removed from both at the end.
    std::erase_if(out, [&](EdgeId e) { return d.deleted->contains(e); });
    return out;
}

std::vector<uint32_t> TripleCursor::distinct(uint8_t column) const {
    std::vector<uint32_t> out;
    distinct_into(column, out);
    return out;
}

void TripleCursor::distinct_into(uint8_t column, std::vector<uint32_t>& out) const {
    check_column(column);
    // The old contents must go first, since array_distinct compares with the last value in `out`;
    // the buffer keeps its capacity for reuse.
    out.clear();
    if (const auto* k = std::get_if<Compact>(&v_))
        return compact_distinct(*k, column, out);
    if (const auto* a = std::get_if<Array>(&v_))
        return array_distinct(*a, column, out);
    const auto& d = std::get<Delta>(v_);
    base_distinct(d.base, column, out);
    array_distinct(d.delta, column, out);
    // Each half is ascending but the two may overlap: 2, 5, 9 from the base and 3, 5 from the
    // delta become 2, 3, 5, 9. `unique` drops only adjacent repeats, so the sort has to precede
    // it.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace mirelo
