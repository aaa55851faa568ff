// The executor's heavy steps: ORDER BY ... LIMIT 10 by top-k selection against a full sort over
// one million projected rows, GROUP BY over one million binding rows falling into ten thousand
// groups, and a filtered one-hop query with grouping on the shared generated graph (100,000
// nodes, 2,400,000 edges), run end to end from its text.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_graph.h"
#include "optimizer/compile.h"
#include "runtime/engine.h"
#include "runtime/executor.h"
#include "runtime/order.h"
#include "runtime/project.h"
#include "store/lazy.h"

namespace mirelo {
namespace {

// Times sorting and grouping directly on rows made in memory, then whole queries against the
// shared graph file. Both sort benchmarks go through one helper that picks the algorithm with an
// environment variable and sorts copies of the same rows. The query benchmarks compile their text
// once and time only execution, each iteration with a new context. The grouping and query
// benchmarks share one store, opened on first use.
constexpr size_t kRows = 1'000'000;

const OutputRows& random_rows() {
    static const OutputRows rows = [] {
        std::mt19937_64 rng(5);
        OutputRows out;
        out.reserve(kRows);
        // Column 0 is the sort key, drawn from ten million values so that ties are few; column 1
        // is the row's position.
        for (size_t i = 0; i < kRows; ++i)
            out.push_back({Value::Int{static_cast<int64_t>(rng() % 10'000'000)}, Value::Int{static_cast<int64_t>(i)}});
        return out;
    }();
    return rows;
}

// A null force leaves the choice of algorithm to the sort itself; otherwise the text is passed on
// through the environment.
void sort_rows(benchmark::State& state, const char* force) {
    const OutputRows& rows = random_rows();
    SortSpec spec{SortKey{SortKey::Column{0}}, SortDir::Desc, std::nullopt};
    if (force)
        setenv("MIRELO_ORDERBY_FORCE", force, 1);
    else
        unsetenv("MIRELO_ORDERBY_FORCE");
    for (auto _ : state) {
        state.PauseTiming();
        // The sort consumes its input, so each iteration needs its own copy, made with the clock
        // stopped.
        OutputRows copy = rows;
        state.ResumeTiming();
        OutputRows sorted = sort_projected_rows(std::move(copy), {&spec, 1}, 10);
        benchmark::DoNotOptimize(sorted.data());
        state.PauseTiming();
        // Frees the result's rows while the clock is stopped.
        sorted.clear();
        state.ResumeTiming();
    }
    // Keeps a forced choice from reaching the benchmarks that run later in this process.
    unsetenv("MIRELO_ORDERBY_FORCE");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

void BM_OrderByLimit10TopK(benchmark::State& state) { sort_rows(state, nullptr); }
void BM_OrderByLimit10FullSort(benchmark::State& state) { sort_rows(state, "pdqsort"); }
BENCHMARK(BM_OrderByLimit10TopK)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderByLimit10FullSort)->Unit(benchmark::kMillisecond);

LazyGraphStore& bench_store() {
    static std::unique_ptr<LazyGraphStore> store = [] {
        // The call creates the file and registers its removal before the store exists, so at exit
        // the store is closed first.
        auto opened = LazyGraphStore::open(bench::bench_graph_file());
        if (!opened) std::abort();
        return std::move(opened).value();
    }();
    return *store;
}

void BM_GroupBy1MRows10kGroups(benchmark::State& state) {
    std::mt19937_64 rng(9);
    BindingRows rows(kRows);
    for (BindingRow& r : rows) {
        // About 100 rows fall to each of the 10,000 keys, so a key with no row is practically
        // impossible and the exact group count can be checked below.
        r.env.bind_value("g", Value::Int{static_cast<int64_t>(rng() % 10'000)});
        r.env.bind_value("x", Value::Int{static_cast<int64_t>(rng() % 1000)});
    }
    // The key, COUNT(*) and SUM(x) for each group.
    const std::vector<ReturnItem> items = {
        {Expr::var("g"), std::nullopt},
        {Expr::Agg{Aggregate{Aggregate::CountStar{}}}, std::nullopt},
        {Expr::Agg{Aggregate{Aggregate::GeneralSet{AggregateKind::Sum, SetQuantifier::All, Expr::var("x")}}},
         std::nullopt},
    };
    const std::optional<std::vector<Expr>> group_by = std::vector<Expr>{Expr::var("g")};
    EngineContext ctx(bench_store());
    for (auto _ : state) {
        OutputRows out = project_grouped(ctx, items, group_by, rows);
        if (out.size() != 10'000) state.SkipWithError("wrong group count");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_GroupBy1MRows10kGroups)->Unit(benchmark::kMillisecond);

void run_text(benchmark::State& state, const char* text) {
    LazyGraphStore& store = bench_store();
    // Compiled against the store's own graph type, outside the loop.
    auto compiled = compile_query(store.active_graph_type(), text);
    if (!compiled) {
        state.SkipWithError(compiled.error().fmt().c_str());
        return;
    }
    size_t rows = 0;
    for (auto _ : state) {
        EngineContext ctx(store);
        QueryResult r = execute_compiled(ctx, *compiled, 0);
        // Overwritten on each pass, so the counter shows the result size of one run, not a sum.
        rows = r.size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(rows);
}

// About 600,000 of the 2,400,000 edges match: two thirds start at a Person, three quarters are
// KNOWS and half weigh under 50. Scores lie in [0, 1000), so they form at most 1000 groups.
void BM_FilteredOneHopGrouped(benchmark::State& state) {
    run_text(state,
             "MATCH (a:Person)-[e:KNOWS]->(b) WHERE e.weight < 50 RETURN b.score, count(*), avg(a.score) "
             "GROUP BY b.score");
}
BENCHMARK(BM_FilteredOneHopGrouped)->Unit(benchmark::kMillisecond);

// The same match with a single count: what the grouping adds on top of matching.
void BM_FilteredOneHopCount(benchmark::State& state) {
    run_text(state, "MATCH (a:Person)-[e:KNOWS]->(b) WHERE e.weight < 50 RETURN count(*)");
}
BENCHMARK(BM_FilteredOneHopCount)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirelo

BENCHMARK_MAIN();
