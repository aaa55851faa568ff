// Grouped aggregates and ORDER BY ... LIMIT on random tables, checked against a brute-force
// evaluation written here from the language's rules: groups in order of first appearance,
// SUM integer until the first float, absent keys last unless NULLS FIRST, ties in input order.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "executor_fixture.h"

namespace mirelo {
namespace {

using executor_test::row_text;
using executor_test::run_query_text;
using store_test::StoreFile;

// One node of the table. The id is also its position, so input order and id order are the same. An
// empty optional leaves the property out of the JSON, and the query then reads null.
struct Item {
    int64_t id;
    std::optional<Value> g;  // Int or Str
    std::optional<Value> x;  // Int or Float
    std::optional<int64_t> h;
};

// Strings are quoted without escaping, which is enough for the single letters random_table makes.
std::string json_of(const Value& v) {
    if (const auto* s = v.get_if<Value::Str>())
        return "\"" + s->value + "\"";
    return v.to_string();
}

std::vector<Item> random_table(std::mt19937_64& rng, size_t n) {
    std::vector<Item> items;
    for (size_t i = 0; i < n; ++i) {
        Item it{static_cast<int64_t>(i), std::nullopt, std::nullopt, std::nullopt};
        // A quarter of the rows get no key, a quarter a letter from a to c, and half an integer
        // from 0 to 5. That is at most ten groups, so groups have several members and mix key
        // types.
        switch (rng() % 4) {
            case 0:
                break;
            case 1:
                it.g = Value::Str{std::string(1, static_cast<char>('a' + rng() % 3))};
                break;
            default:
                it.g = Value::Int{static_cast<int64_t>(rng() % 6)};
        }
        switch (rng() % 5) {
            case 0:
                break;
            case 1:
                // Floats run from -19.5 to 19.5 and always end in .5, so they never equal an
                // integer. Sums of such values are exact in a double, so the expected text does
                // not depend on rounding.
                it.x = Value::Float{static_cast<double>(rng() % 40) - 19.5};
                break;
            default:
                // The cast comes before the subtraction; in unsigned arithmetic, values below 20
                // would wrap.
                it.x = Value::Int{static_cast<int64_t>(rng() % 40) - 20};
        }
        // Two rows in three get an h, from only five values, so ties are frequent and the later
        // sort keys matter.
        if (rng() % 3)
            it.h = static_cast<int64_t>(rng() % 5);
        items.push_back(std::move(it));
    }
    return items;
}

std::string graph_json(const std::vector<Item>& items) {
    std::string out = R"({"nodes": [)";
    for (const Item& it : items) {
        std::string props = fmt::format(R"("id": {})", it.id);
        if (it.g)
            props += R"(, "g": )" + json_of(*it.g);
        if (it.x)
            props += R"(, "x": )" + json_of(*it.x);
        if (it.h)
            props += fmt::format(R"(, "h": {})", *it.h);
        // Doubled braces print as single ones. The separator is left out for id 0 only, so the
        // table has to start with that id.
        out += fmt::format(R"({}{{"id": "t{}", "labels": ["T"], "props": {{{}}}}})",
                           it.id ? ", " : "", it.id, props);
    }
    return out + R"(], "edges": []})";
}

// Takes only Int or Float values.
double as_double(const Value& v) {
    if (const auto* i = v.get_if<Value::Int>())
        return static_cast<double>(i->value);
    return v.get<Value::Float>().value;
}

bool numeric_less(const Value& a, const Value& b) {
    return as_double(a) < as_double(b);
}

std::string expected_groups(const std::vector<Item>& items) {
    std::vector<std::pair<Value, std::vector<const Item*>>> groups;
    for (const Item& it : items) {
        // Rows without g get the default Value as key and are then matched through key_eq like the
        // others.
        Value key = it.g.value_or(Value{});
        auto g = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& e) { return e.first.key_eq(key); });
        if (g == groups.end()) {
            groups.emplace_back(key, std::vector<const Item*>{});
            // emplace_back invalidates the end iterator and may move the elements, so g has to be
            // taken anew.
            g = groups.end() - 1;
        }
        g->second.push_back(&it);
    }
    std::string out;
    for (const auto& [key, members] : groups) {
        std::vector<Value> xs;
        for (const Item* m : members)
            if (m->x)
                xs.push_back(*m->x);
        // These stay null when no member of the group has an x, while both counts over x are then
        // 0.
        Value sum, min, max, avg;
        std::vector<Value> distinct;
        if (!xs.empty()) {
            bool any_float = false;
            int64_t isum = 0;
            double fsum = 0, total = 0;
            for (const Value& x : xs) {
                total += as_double(x);
                // The integer sum so far moves into the float sum once, and the float itself is
                // added just below. For 2, 3, 0.5, 4 the integer sum reaches 5, then the float sum
                // goes 5.0, 5.5, 9.5.
                if (x.is<Value::Float>() && !any_float) {
                    any_float = true;
                    fsum = static_cast<double>(isum);
                }
                if (any_float)
                    fsum += as_double(x);
                else
                    isum += x.get<Value::Int>().value;
            }
            sum = any_float ? Value{Value::Float{fsum}} : Value{Value::Int{isum}};
            // The average is a float even when all inputs are integers, so it has its own total.
            avg = Value::Float{total / static_cast<double>(xs.size())};
            min = max = xs.front();
            for (const Value& x : xs) {
                if (numeric_less(x, min))
                    min = x;
                if (numeric_less(max, x))
                    max = x;
                if (std::none_of(distinct.begin(), distinct.end(),
                                 [&](const Value& d) { return d.key_eq(x); }))
                    distinct.push_back(x);
            }
        }
        // The order of these values must match the RETURN list of the grouped query in the test.
        out += row_text({key, Value::Int{static_cast<int64_t>(members.size())},
                         Value::Int{static_cast<int64_t>(xs.size())}, sum, min, max, avg,
                         Value::Int{static_cast<int64_t>(distinct.size())}});
    }
    return out;
}

// ORDER BY h [NULLS FIRST], x DESC, then input order; absent keys last unless NULLS FIRST.
// With `grouped`, each row also shows h and the group's count (1: one group per node).
std::string expected_ordered(const std::vector<Item>& items, bool h_nulls_first, size_t limit,
                             bool grouped) {
    std::vector<const Item*> rows;
    for (const Item& it : items)
        rows.push_back(&it);
    std::stable_sort(rows.begin(), rows.end(), [&](const Item* a, const Item* b) {
        // Exactly one of the two rows has h here. With h_nulls_first false the row that has it
        // goes first; with true the other one does.
        if (a->h.has_value() != b->h.has_value())
            return a->h.has_value() != h_nulls_first;
        if (a->h && *a->h != *b->h)
            return *a->h < *b->h;
        // The flag governs h alone: a missing x sorts last in both modes, although x is in
        // descending order.
        if (a->x.has_value() != b->x.has_value())
            return a->x.has_value();
        if (a->x && b->x && as_double(*a->x) != as_double(*b->x))
            return as_double(*b->x) < as_double(*a->x);
        // Full ties compare as equal, and the stable sort then keeps them in input order.
        return false;
    });
    std::string out;
    for (size_t i = 0; i < rows.size() && i < limit; ++i) {
        std::vector<Value> row = {Value::Int{rows[i]->id}, rows[i]->x.value_or(Value{})};
        if (grouped) {
            row.push_back(rows[i]->h ? Value{Value::Int{*rows[i]->h}} : Value{});
            row.push_back(Value::Int{1});
        }
        out += row_text(row);
    }
    return out;
}

TEST(ExecutorDifferential, GroupedAggregatesAndOrderedLimits) {
    // The seed is fixed and the standard defines this generator's sequence, so each run tests the
    // same tables and a reported round can be repeated.
    std::mt19937_64 rng(20261226);
    for (int round = 0; round < 6; ++round) {
        // Between 40 and 199 rows.
        const auto items = random_table(rng, 40 + rng() % 160);
        StoreFile s(graph_json(items));
        EXPECT_EQ(run_query_text(
                      *s,
                      "MATCH (n:T) RETURN n.g, count(*), count(n.x), sum(n.x), min(n.x), max(n.x), "
                      "avg(n.x), count(DISTINCT n.x) GROUP BY n.g"),
                  expected_groups(items))
            << "round " << round;
        // The limits go from a single row through half the table to five more than it holds, where
        // nothing may be cut off.
        for (size_t limit :
             {size_t{1}, size_t{3}, size_t{10}, items.size() / 2, items.size() + 5}) {
            for (bool nulls_first : {false, true}) {
                // The sort key n.h is not among the returned columns, so it has to be read from
                // the node.
                const std::string q =
                    fmt::format("MATCH (n:T) RETURN n.id, n.x ORDER BY n.h{}, n.x DESC LIMIT {}",
                                nulls_first ? " NULLS FIRST" : "", limit);
                EXPECT_EQ(run_query_text(*s, q), expected_ordered(items, nulls_first, limit, false))
                    << q;
                // the same order sorted after projection, through the column keys
                const std::string qc = fmt::format(
                    "MATCH (n:T) RETURN n.id, n.x AS x, n.h AS h, count(*) GROUP BY n ORDER BY "
                    "h{}, x DESC LIMIT {}",
                    nulls_first ? " NULLS FIRST" : "", limit);
                EXPECT_EQ(run_query_text(*s, qc), expected_ordered(items, nulls_first, limit, true))
                    << qc;
            }
        }
    }
}

}  // namespace
}  // namespace mirelo
