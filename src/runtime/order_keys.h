// The ORDER BY comparator and the choice of sorting strategy, over a table of key values built
// once per row. An absent key (a Null value or a failed evaluation) is held as Null.
//
// The comparator of the query language calls two values that do not compare (2 and 'a', NaN and
// 1) equal on their key, which stops being transitive once a key holds values of several kinds;
// standard sorts and heaps need a strict weak order. So each key column is first classified over
// the rows being sorted: when no two of its values compare strictly, the key ties for every row
// (the next key decides, exactly as the language says); otherwise values are ranked by kind
// (numbers, texts, booleans, dates, datetimes, then everything unordered) and compared within a
// kind, integers against floats exactly. Where a column's values all compare, this is the
// language's order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/value.h"
#include "syntax/query.h"

namespace mirelo {

enum class SortStrategy : uint8_t { TopK, Unstable, Stable };

// The strategy for n entries under row limit `limit` (0: none), honouring MIRELO_ORDERBY_FORCE
// ("driftsort", "pdqsort", "topk", byte-exact), read at each call.
SortStrategy choose_sort_strategy(size_t n, uint64_t limit);
// True when MIRELO_ORDERBY_FORCE holds exactly one of the three strategy names.
bool orderby_strategy_forced();

// The key values of n rows, row-major: keys[row * width + key].
struct SortKeyTable {
    size_t width = 0;
    std::vector<Value> keys;

    size_t rows() const { return width == 0 ? 0 : keys.size() / width; }
    const Value* row(size_t i) const { return keys.data() + i * width; }
};

// Three-way order of two present key values as the mended comparator ranks them (before any
// direction is applied): negative, zero or positive.
int compare_key_values(const Value& a, const Value& b);

// The comparator of one sort: the specs plus the per-column classification of the table.
class SortComparator {
  public:
    SortComparator(const SortKeyTable& table, std::span<const SortSpec> specs);
    // Three-way comparison of two rows' key lists (no tie-break by position).
    int compare(const Value* a, const Value* b) const;
    int compare_rows(size_t a, size_t b) const { return compare(table_.row(a), table_.row(b)); }

  private:
    const SortKeyTable& table_;
    std::span<const SortSpec> specs_;
    std::vector<uint8_t> ties_;  // per key: 1 when no two of its values compare strictly
};

// The rows of the table in sorted order: all of them, or for top-k selection the first `limit`.
// Rows with equal keys keep their input order under every strategy.
std::vector<uint32_t> sorted_row_order(const SortKeyTable& table, std::span<const SortSpec> specs,
                                       uint64_t limit);

// Moves items into the order given by positions (each position at most once).
template <class T>
std::vector<T> take_in_order(std::vector<T>& items, const std::vector<uint32_t>& order) {
    std::vector<T> out;
    out.reserve(order.size());
    for (uint32_t i : order)
        out.push_back(std::move(items[i]));
    return out;
}

}  // namespace mirelo
