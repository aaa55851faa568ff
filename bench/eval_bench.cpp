// Expression evaluation and binding rows: a ten-term WHERE condition over one million rows
// (with and without property reads), and the cost of copying and extending a binding row.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_graph.h"
#include "parser/grammar.h"
#include "runtime/binding.h"
#include "runtime/engine.h"
#include "runtime/eval.h"
#include "store/lazy.h"
#include "syntax/query.h"

namespace mirelo {
namespace {

// Times the evaluator and the binding rows apart from the rest of query execution. The two WHERE
// benchmarks build a million rows up front, then apply one parsed condition to them: one binds a
// node whose properties come from a store, the other puts plain numbers in the row, so the gap
// between them shows what property reads cost. The remaining benchmarks start from one small
// sample row and copy it, extend it by a hop, or test and merge it with a second env.
constexpr uint32_t kNodes = 100'000;
constexpr int64_t kRows = 1'000'000;

// A store of kNodes nodes with "id" and "score", written once per run and removed at exit.
const LazyGraphStore& bench_store() {
    // Opened once and shared. The store finishes initialising after the atexit call below, so at
    // exit it is destroyed before the handler deletes its file.
    static std::unique_ptr<LazyGraphStore> store = [] {
        const char* tmp = std::getenv("TMPDIR");
        // Static because the exit handler is a plain function pointer: its lambda can capture
        // nothing, yet must still find the path at exit.
        static std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                                  "/mirelo_eval_bench_" + std::to_string(::getpid()) + ".db";
        ::unlink(path.c_str());
        bench::BenchGraphSpec spec;
        spec.nodes = kNodes;
        // The conditions read node properties only, so a single edge is enough and keeps the file
        // small.
        spec.edges = 1;
        if (auto w = write_graph_file(bench::make_bench_graph(spec), path); !w.ok()) {
            std::fprintf(stderr, "cannot write the benchmark database: %s\n",
                         w.error().message.c_str());
            std::abort();
        }
        std::atexit([] { ::unlink(path.c_str()); });
        auto opened = LazyGraphStore::open(path);
        if (!opened.ok())
            std::abort();
        return std::move(opened).value();
    }();
    return *store;
}

// Gets an expression tree by wrapping the text in a minimal query and taking its first return
// item. The parentheses keep the whole condition one item. Names such as x need no declaration
// here, since the query is only parsed.
Expr parse_condition(const std::string& text) {
    auto q = parse_query("MATCH (n) RETURN (" + text + ")");
    if (!q.ok()) {
        std::fprintf(stderr, "%s\n", q.error().c_str());
        std::abort();
    }
    return (*q->returns)[0].expr;
}

// Ten comparisons joined by AND and OR, with arithmetic, over a node's properties and a value
// bound in the row.
const char* kWhere =
    "n.score > 100 AND n.score < 900 AND MOD(n.id, 7) <> 3 AND n.score * 2 + 1 >= 50 AND x > 0 "
    "AND x - 5 < 2000000 AND (x * 3 > 7 OR n.id = 1) AND n.score <= 999.5 AND x <> 12345 AND n.id "
    ">= 0";
// The same shape over row values only: the evaluator without the store.
const char* kWhereValues =
    "s > 100 AND s < 900 AND MOD(i, 7) <> 3 AND s * 2 + 1 >= 50 AND x > 0 "
    "AND x - 5 < 2000000 AND (x * 3 > 7 OR i = 1) AND s <= 999.5 AND x <> 12345 AND i >= 0";

// The text and bind_node must agree: kWhere reads n and x, kWhereValues reads s, i and x, and a
// row holds only the names bound for its mode.
void run_where(benchmark::State& state, const char* text, bool bind_node) {
    const LazyGraphStore& store = bench_store();
    EngineContext ctx(store);
    Expr where = parse_condition(text);
    std::vector<BindingEnv> rows(kRows);
    for (int64_t i = 0; i < kRows; ++i) {
        if (bind_node) {
            // Nodes repeat every 100,000 rows, so each one is read by ten rows with different x.
            rows[i].bind_element("n", ElementBinding::Node{static_cast<NodeId>(i % kNodes)});
        } else {
            // 7919 shares no factor with 1000, so any 1000 consecutive rows take every score from
            // 0 to 999 once, in scattered order. Row 4 gets 31676 % 1000 = 676 and passes all ten
            // terms; row 1 gets 919 and fails s < 900.
            rows[i].bind_value("s", Value::Int{(i * 7919) % 1000});
            // The same number the store holds as "id" for the node bound at this row in the other
            // mode.
            rows[i].bind_value("i", Value::Int{i % kNodes});
        }
        rows[i].bind_value("x", Value::Int{i});
    }
    // Adds up over all iterations, hence the division at the end. Using the result also keeps the
    // evaluation from being optimised away.
    int64_t kept = 0;
    for (auto _ : state) {
        for (const BindingEnv& row : rows)
            kept += eval_condition(ctx, row, where) ? 1 : 0;
    }
    benchmark::DoNotOptimize(kept);
    state.SetItemsProcessed(state.iterations() * kRows);
    state.counters["kept"] = static_cast<double>(kept) / static_cast<double>(state.iterations());
}

void BM_TenTermWhereWithPropertyReads(benchmark::State& state) {
    run_where(state, kWhere, true);
}
BENCHMARK(BM_TenTermWhereWithPropertyReads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TenTermWhereOverRowValues(benchmark::State& state) {
    run_where(state, kWhereValues, false);
}
BENCHMARK(BM_TenTermWhereOverRowValues)->Unit(benchmark::kMillisecond)->UseRealTime();

// A one-hop match: the path 1-2-3 with a, e and b naming its node, edge and node.
BindingRow sample_row() {
    BindingEnv env;
    env.bind_element("a", ElementBinding::Node{1});
    env.bind_element("e", ElementBinding::Edge{2});
    env.bind_element("b", ElementBinding::Node{3});
    return BindingRow(
        BindingPath{ElementBinding::Node{1}, ElementBinding::Edge{2}, ElementBinding::Node{3}},
        std::move(env));
}

void BM_CopyBindingRow(benchmark::State& state) {
    BindingRow row = sample_row();
    for (auto _ : state) {
        BindingRow copy = row;
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyBindingRow);

// One expansion step: the path grows by an edge and a node, the env by the two new names.
void BM_ExtendBindingRow(benchmark::State& state) {
    BindingRow row = sample_row();
    // Begins with node 3, where the sample row's path ends, so the two join at that node.
    const BindingPath segment{ElementBinding::Node{3}, ElementBinding::Edge{4},
                              ElementBinding::Node{5}};
    for (auto _ : state) {
        // A fresh copy each time leaves the sample row unchanged, so every iteration extends the
        // same three names; the copy is part of the measured cost.
        BindingEnv env = row.env;
        env.bind_element("f", ElementBinding::Edge{4});
        env.bind_element("c", ElementBinding::Node{5});
        BindingRow next = row.extend_last_path(segment, std::move(env));
        benchmark::DoNotOptimize(next);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExtendBindingRow);

void BM_JoinTestOfTwoEnvs(benchmark::State& state) {
    BindingRow left = sample_row();
    BindingEnv right;
    // The one name bound on both sides, to the same node, so the test has a shared name to
    // compare; g and c occur only on the right.
    right.bind_element("b", ElementBinding::Node{3});
    right.bind_element("g", ElementBinding::Edge{9});
    right.bind_element("c", ElementBinding::Node{7});
    for (auto _ : state) {
        bool ok = BindingEnv::compatible(left.env, right);
        BindingEnv merged = BindingEnv::merged(left.env, right);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(merged);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JoinTestOfTwoEnvs);

}  // namespace
}  // namespace mirelo
