// Hashing and comparison of values: the costs behind grouping, DISTINCT, hash joins and
// constant property predicates.
#include <benchmark/benchmark.h>

#include <boost/unordered/unordered_flat_map.hpp>
#include <random>

#include "model/value.h"

namespace mirelo {
namespace {

// The seed is constant, so two calls with the same n give the same sequence and the benchmarks
// that ask for 1024 values all measure equal input. One draw picks the kind and later draws fill
// the payload, so adding or reordering a draw changes every value after it.
std::vector<Value> sample_values(size_t n) {
    std::mt19937_64 rng(42);
    std::vector<Value> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        switch (rng() % 5) {
            case 0:
                out.emplace_back(Value::Int{static_cast<int64_t>(rng() % 1000)});
                break;
            case 1:
                // Eighths are exact in binary, so the floats run from 0 to 124.875 without
                // rounding. A draw of 16 gives 2.0, a whole number that an Int can also hold.
                out.emplace_back(Value::Float{static_cast<double>(rng() % 1000) / 8});
                break;
            case 2:
                out.emplace_back(Value::Str{"name-" + std::to_string(rng() % 1000)});
                break;
            case 3:
                out.emplace_back(Value::Node{static_cast<NodeId>(rng() % 1000)});
                break;
            default:
                // Elements of a braced list are evaluated left to right, so the Int draw comes
                // before the Str draw and the sequence stays reproducible.
                out.emplace_back(Value::List{{Value::Int{static_cast<int64_t>(rng() % 10)},
                                              Value::Str{"x" + std::to_string(rng() % 10)}}});
        }
    }
    return out;
}

void BM_HashScalarInt(benchmark::State& state) {
    ValueKeyHash h;
    Value v = Value::Int{123456};
    for (auto _ : state)
        benchmark::DoNotOptimize(h(v));
}
BENCHMARK(BM_HashScalarInt);

void BM_HashString(benchmark::State& state) {
    ValueKeyHash h;
    Value v = Value::Str{std::string(static_cast<size_t>(state.range(0)), 'a')};
    for (auto _ : state)
        benchmark::DoNotOptimize(h(v));
    // Only the characters are counted, so the byte rate at length 8 carries far more of the fixed
    // cost per call than at 1024.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashString)->Arg(8)->Arg(64)->Arg(1024);

void BM_HashNestedRecord(benchmark::State& state) {
    ValueKeyHash h;
    Value::Record r;
    // The record is built before the timed loop. Field i pairs i with half of it, so field3 holds
    // the list 3, 1.5.
    for (int i = 0; i < 8; ++i) {
        r.fields.emplace("field" + std::to_string(i),
                         Value::List{{Value::Int{i}, Value::Float{i * 0.5}}});
    }
    Value v = std::move(r);
    for (auto _ : state)
        benchmark::DoNotOptimize(h(v));
}
BENCHMARK(BM_HashNestedRecord);

// Grouping: one pass of a hash-table count over mixed values.
void BM_GroupMixedValues(benchmark::State& state) {
    auto values = sample_values(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // The map starts empty in each iteration, so its growth and destruction are timed along
        // with hashing and comparing. The payload ranges allow at most 4100 distinct values (four
        // kinds of 1000 and 100 lists), so most of the 10000 increments find an existing group.
        boost::unordered_flat_map<Value, int, ValueKeyHash, ValueKeyEqual> groups;
        for (const auto& v : values)
            ++groups[v];
        benchmark::DoNotOptimize(groups.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GroupMixedValues)->Arg(10000);

// Structural equality of each value with an equal copy (scalars and short lists).
void BM_EqualCopies(benchmark::State& state) {
    auto values = sample_values(1024);
    const auto copies = values;
    for (auto _ : state) {
        int hits = 0;
        for (size_t i = 0; i < values.size(); ++i)
            hits += values[i].eq(copies[i]);
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_EqualCopies);

// Hashing of mixed flat values.
void BM_HashMixed(benchmark::State& state) {
    auto values = sample_values(1024);
    ValueKeyHash h;
    for (auto _ : state) {
        size_t acc = 0;
        for (const auto& v : values)
            acc += h(v);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_HashMixed);

void BM_TernaryEqualsPairs(benchmark::State& state) {
    auto values = sample_values(1024);
    for (auto _ : state) {
        int hits = 0;
        // Writing the bound as i + 1 avoids the wraparound that size() - 1 would have on an empty
        // vector. 1024 values give 1023 neighbouring pairs, the count reported as items.
        for (size_t i = 0; i + 1 < values.size(); ++i) {
            hits += ternary_equals(values[i], values[i + 1]) == EqOutcome::True;
        }
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations() * 1023);
}
BENCHMARK(BM_TernaryEqualsPairs);

void BM_CompareValuesLt(benchmark::State& state) {
    auto values = sample_values(1024);
    for (auto _ : state) {
        int hits = 0;
        // Kinds are drawn independently, so about four in five pairs compare values of different
        // kinds.
        for (size_t i = 0; i + 1 < values.size(); ++i)
            hits += compare_values(values[i], BinOp::Lt, values[i + 1]);
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations() * 1023);
}
BENCHMARK(BM_CompareValuesLt);

void BM_DisplayText(benchmark::State& state) {
    auto values = sample_values(1024);
    // The buffer lives outside the loop because clear() keeps its capacity in practice, so later
    // iterations time the formatting rather than regrowth.
    std::string out;
    for (auto _ : state) {
        out.clear();
        for (const auto& v : values)
            v.fmt(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_DisplayText);

}  // namespace
}  // namespace mirelo
