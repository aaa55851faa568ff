/*
 * Turns a flat table of sort keys into a list of row positions in ORDER BY order. sorted_row_order
 * picks a strategy from the row count, the limit and an environment override, then tries a fast
 * path for a single integer key before using SortComparator. The comparator places absent keys
 * first, then compares values by kind rank and by value within a rank. Equal rows stay in input
 * order under each strategy, so the choice affects the cost and how many positions are returned,
 * not the order of those returned.
 */
#include "runtime/order_keys.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/env.h"

namespace mirelo {

namespace {

constexpr const char* kForceVar = "MIRELO_ORDERBY_FORCE";

// Kind ranks of present key values; values of kOther never compare with anything.
enum Rank : uint8_t { kNumber, kText, kBoolean, kDate, kDatetime, kOther, kRankCount };

Rank rank_of(const Value& v) {
    switch (v.kind()) {
        case ValueKind::Int:
            return kNumber;
        case ValueKind::Float:
            // NaN is neither less than, greater than nor equal to a number, which would break the
            // consistent ordering that the sort algorithms require. Ranking it apart keeps it out
            // of numeric comparison.
            return std::isnan(v.get<Value::Float>().value) ? kOther : kNumber;
        case ValueKind::Str:
            return kText;
        case ValueKind::Bool:
            return kBoolean;
        case ValueKind::Date:
            return kDate;
        case ValueKind::LocalDatetime:
            return kDatetime;
        default:
            return kOther;
    }
}

template <class T>
int three_way(const T& a, const T& b) {
    // Uses only the less-than operator; two values where neither is less count as equal.
    return a < b ? -1 : (b < a ? 1 : 0);
}

// An integer against a float that is not NaN, exactly: no rounding of the integer.
int compare_int_float(int64_t i, double f) {
    // The bounds are 2^63 and -2^63. Outside them the cast to int64_t below would be undefined
    // behaviour, and the answer is known from the bound alone. -2^63 itself passes, since int64_t
    // can hold it.
    if (f >= 9223372036854775808.0)
        return -1;
    if (f < -9223372036854775808.0)
        return 1;
    double t = std::trunc(f);  // within the int64 range now
    auto ti = static_cast<int64_t>(t);
    // Comparing as integers keeps large values exact: 9007199254740993 against 9007199254740992.0
    // gives 1, where converting the integer to double would give a tie.
    if (i != ti)
        return i < ti ? -1 : 1;
    // The whole parts agree, so the fraction decides. For -2 against -2.5, trunc gives -2, the
    // float is below it, and the result is 1: the integer is larger.
    return f > t ? -1 : (f < t ? 1 : 0);
}

int compare_numbers(const Value& a, const Value& b) {
    const auto* ai = a.get_if<Value::Int>();
    const auto* bi = b.get_if<Value::Int>();
    if (ai && bi)
        return three_way(ai->value, bi->value);
    if (ai)
        return compare_int_float(ai->value, b.get<Value::Float>().value);
    // The helper takes the integer first, so the operands are swapped and the sign is turned back.
    if (bi)
        return -compare_int_float(bi->value, a.get<Value::Float>().value);
    return three_way(a.get<Value::Float>().value, b.get<Value::Float>().value);
}

int compare_same_rank(Rank r, const Value& a, const Value& b) {
    switch (r) {
        case kNumber:
            return compare_numbers(a, b);
        case kText: {
            int c = a.get<Value::Str>().value.compare(b.get<Value::Str>().value);
            // compare promises only a sign, so the result is reduced to -1, 0 or 1 like the other
            // ranks.
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        case kBoolean:
            return three_way(a.get<Value::Bool>().value, b.get<Value::Bool>().value);
        case kDate:
            return three_way(a.get<Value::Date>().days, b.get<Value::Date>().days);
        case kDatetime:
            return three_way(a.get<Value::LocalDatetime>().millis,
                             b.get<Value::LocalDatetime>().millis);
        // Two values of kOther tie, which leaves their order to later keys and then to input
        // position.
        default:
            return 0;
    }
}

}  // namespace

bool orderby_strategy_forced() {
    auto v = env_value(kForceVar);
    // Only these three values count as forcing; another setting behaves as if the variable were
    // unset.
    return v && (*v == "topk" || *v == "pdqsort" || *v == "driftsort");
}

SortStrategy choose_sort_strategy(size_t n, uint64_t limit) {
    auto v = env_value(kForceVar);
    if (v && *v == "driftsort")
        return SortStrategy::Stable;
    if (v && *v == "pdqsort")
        return SortStrategy::Unstable;
    // Top-k needs a limit that leaves something out. Without one, even a forced top-k falls back
    // to sorting everything.
    if (v && *v == "topk")
        return limit != 0 && limit < n ? SortStrategy::TopK : SortStrategy::Unstable;
    // 2·L < n, without overflowing for huge limits
    return limit != 0 && limit < n && limit < n - limit ? SortStrategy::TopK
                                                        : SortStrategy::Unstable;
}

int compare_key_values(const Value& a, const Value& b) {
    Rank ra = rank_of(a);
    Rank rb = rank_of(b);
    // Different kinds order by rank whatever their contents: the integer 900 comes before the text
    // "1". Values of kOther follow the rest because their rank is the highest.
    if (ra != rb)
        return ra < rb ? -1 : 1;
    return compare_same_rank(ra, a, b);
}

// Scans the table once to find keys that cannot separate rows by value. ties_[k] starts at 1 and
// drops to 0 at the first pair of unequal values of one rank. Comparing with the first value met
// is enough, because equality within a rank is exact, also between integers and floats.
SortComparator::SortComparator(const SortKeyTable& table, std::span<const SortSpec> specs)
    : table_(table), specs_(specs), ties_(specs.size(), 1) {
    const size_t n = table.rows();
    for (size_t k = 0; k < specs.size(); ++k) {
        // The first value met of each rank; a later one unequal to it means the key orders.
        const Value* first[kRankCount] = {};
        for (size_t i = 0; i < n; ++i) {
            const Value& v = table.row(i)[k];
            if (v.is_null())
                continue;
            Rank r = rank_of(v);
            if (r == kOther)
                continue;
            if (!first[r]) {
                first[r] = &v;
            } else if (compare_same_rank(r, *first[r], v) != 0) {
                ties_[k] = 0;
                break;
            }
        }
    }
}

int SortComparator::compare(const Value* a, const Value* b) const {
    for (size_t k = 0; k < specs_.size(); ++k) {
        const Value& x = a[k];
        const Value& y = b[k];
        const bool xa = x.is_null();
        const bool ya = y.is_null();
        if (xa != ya) {
            // Absent keys go last, whatever the direction, unless NULLS FIRST.
            const bool absent_first = specs_[k].nulls == NullsOrder::First;
            // With nulls last and only x absent, xa is true and absent_first false, so the result
            // is 1 and x goes after y. Returning here keeps DESC from flipping the placement.
            return (xa == absent_first) ? -1 : 1;
        }
        // Two absent keys tie. The ties_ shortcut has to come after the absence test, since a key
        // whose present values are equal still separates present rows from absent ones.
        if (xa || ties_[k])
            continue;
        int c = compare_key_values(x, y);
        if (c != 0)
            return specs_[k].dir == SortDir::Desc ? -c : c;
    }
    return 0;
}

namespace {

// One key whose present values are all integers: sorted as (integer, position) pairs, which is
// the general comparator's order without its per-pair dispatch.
std::optional<std::vector<uint32_t>> sorted_integer_order(const SortKeyTable& table,
                                                          const SortSpec& spec,
                                                          SortStrategy strategy, uint64_t limit) {
    const size_t n = table.rows();
    std::vector<std::pair<int64_t, uint32_t>> present;
    std::vector<uint32_t> absent;
    present.reserve(n);
    const bool desc = spec.dir == SortDir::Desc;
    for (uint32_t i = 0; i < n; ++i) {
        // Indexing keys directly by row is valid only because the table has one key per row here.
        const Value& v = table.keys[i];
        if (v.is_null()) {
            absent.push_back(i);
        } else if (const auto* x = v.get_if<Value::Int>()) {
            present.emplace_back(x->value, i);
        } else {
            // One present value that is not an integer rejects the fast path, and the caller
            // starts over with the general comparator.
            return std::nullopt;
        }
    }
    auto before = [desc](const std::pair<int64_t, uint32_t>& a,
                         const std::pair<int64_t, uint32_t>& b) {
        // DESC reverses the integers only; equal ones still go by ascending position, as in the
        // general path.
        if (a.first != b.first)
            return desc ? b.first < a.first : a.first < b.first;
        return a.second < b.second;
    };
    const bool absent_first = spec.nulls == NullsOrder::First;
    size_t wanted = n;
    if (strategy == SortStrategy::TopK)
        wanted = static_cast<size_t>(limit);
    // Absent rows placed first use up part of the limit. With 2 absent rows and 3 wanted, lead is
    // 2 and a single present row is needed.
    const size_t lead = absent_first ? std::min(absent.size(), wanted) : 0;
    const size_t from_present = std::min(present.size(), wanted - lead);
    // Only the first from_present entries are read later, so a partial sort suffices when they are
    // under half. With 10 present values, 4 take the partial sort and 5 the full one.
    if (from_present < present.size() / 2)
        std::partial_sort(present.begin(),
                          present.begin() + static_cast<std::ptrdiff_t>(from_present),
                          present.end(), before);
    else
        std::sort(present.begin(), present.end(), before);
    std::vector<uint32_t> order;
    order.reserve(wanted);
    order.insert(order.end(), absent.begin(), absent.begin() + static_cast<std::ptrdiff_t>(lead));
    for (size_t i = 0; i < from_present; ++i)
        order.push_back(present[i].second);
    for (size_t i = 0; !absent_first && order.size() < wanted && i < absent.size(); ++i)
        order.push_back(absent[i]);
    return order;
}

}  // namespace

std::vector<uint32_t> sorted_row_order(const SortKeyTable& table, std::span<const SortSpec> specs,
                                       uint64_t limit) {
    const size_t n = table.rows();
    const SortStrategy strategy = choose_sort_strategy(n, limit);
    if (specs.size() == 1)
        if (auto order = sorted_integer_order(table, specs[0], strategy, limit))
            return std::move(*order);
    SortComparator cmp(table, specs);
    // Ties fall back to the input position, so every strategy keeps equal rows in input order
    // and top-k selection yields exactly the head of the full sort.
    auto before = [&](uint32_t a, uint32_t b) {
        // The position tie-break makes this a total order: two different rows never compare equal,
        // so heap and unstable sort give a repeatable result.
        int c = cmp.compare_rows(a, b);
        return c != 0 ? c < 0 : a < b;
    };
    std::vector<uint32_t> order;
    switch (strategy) {
        // Keeps the best cap rows seen so far in a heap whose root is the worst of them. For float
        // keys 5.0, 1.0, 4.0, 2.0, 3.0 and a limit of 2, the heap starts with rows 0 and 1. Row 2
        // replaces row 0, row 3 replaces row 2, and row 4 is rejected, leaving rows 1 and 3. The
        // strategy guarantees 0 < cap < n, so the first cap rows exist and front is valid.
        case SortStrategy::TopK: {
            const auto cap = static_cast<size_t>(limit);
            order.reserve(cap);
            for (uint32_t i = 0; i < cap; ++i)
                order.push_back(i);
            std::make_heap(order.begin(), order.end(), before);  // root: the entry sorting last
            for (auto i = static_cast<uint32_t>(cap); i < n; ++i) {
                if (!before(i, order.front()))
                    continue;
                // pop_heap moves the root to the back, where the better row overwrites it;
                // push_heap then restores the heap.
                std::pop_heap(order.begin(), order.end(), before);
                order.back() = i;
                std::push_heap(order.begin(), order.end(), before);
            }
            // A heap is only partly ordered, so the kept rows need a final sort.
            std::sort(order.begin(), order.end(), before);
            break;
        }
        case SortStrategy::Unstable:
            order.resize(n);
            for (uint32_t i = 0; i < n; ++i)
                order[i] = i;
            std::sort(order.begin(), order.end(), before);
            break;
        case SortStrategy::Stable:
            order.resize(n);
            for (uint32_t i = 0; i < n; ++i)
                order[i] = i;
            // Needs no position tie-break: the list starts in ascending order and stable_sort
            // preserves it among equal rows.
            std::stable_sort(order.begin(), order.end(),
                             [&](uint32_t a, uint32_t b) { return cmp.compare_rows(a, b) < 0; });
            break;
    }
    return order;
}

}  // namespace mirelo
