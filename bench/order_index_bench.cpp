// ORDER BY n.score LIMIT 10 over the generated database of one million nodes and four million
// edges with a BTREE index on (Person, score): the walk along the index, one pinned join per
// node until ten rows are out, against the whole match followed by the top-k sort
// (MIRELO_ORDERBY_FORCE=topk turns the index path off).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "frontend/compile.h"
#include "generated_store.h"
#include "runtime/engine.h"
#include "runtime/executor.h"

namespace mirelo {
namespace {

struct Fixture {
    std::unique_ptr<LazyGraphStore> store;
    std::shared_ptr<const TripleIndex> index;
};

Fixture& fixture() {
    static Fixture f = [] {
        ::setenv("MIRELO_DISABLE_AUTO_INDEXES", "", 1);
        ::setenv("MIRELO_LTJ_PERSIST", "0", 1);
        Fixture x{bench::open_store(), nullptr};
        ::unsetenv("MIRELO_DISABLE_AUTO_INDEXES");
        auto made = create_index(*x.store->secondary_indexes_mut(), *x.store, "by_score", "Person",
                                 "score", IndexKind::BTree);
        if (!made)
            std::abort();
        x.index = EngineContext(*x.store).warm_triple_index();
        ::unsetenv("MIRELO_LTJ_PERSIST");
        return x;
    }();
    return f;
}

void run(benchmark::State& state, bool through_index) {
    Fixture& f = fixture();
    auto compiled =
        compile_query(f.store->active_graph_type(),
                      "MATCH (n:Person)-[:KNOWS]->(m) RETURN n.id, m.id ORDER BY n.score LIMIT 10");
    if (!compiled)
        std::abort();
    if (!through_index)
        ::setenv("MIRELO_ORDERBY_FORCE", "topk", 1);
    size_t rows = 0;
    for (auto _ : state) {
        EngineContext ctx = EngineContext::with_triple_index(*f.store, f.index);
        QueryResult r = execute_compiled(ctx, *compiled, 0);
        rows = r.output_rows().size();
        benchmark::DoNotOptimize(r);
    }
    ::unsetenv("MIRELO_ORDERBY_FORCE");
    state.counters["rows"] = double(rows);
}

void BM_OrderByLimitThroughIndex(benchmark::State& state) {
    run(state, true);
}
BENCHMARK(BM_OrderByLimitThroughIndex)->Unit(benchmark::kMillisecond);

void BM_OrderByLimitTopKSort(benchmark::State& state) {
    run(state, false);
}
BENCHMARK(BM_OrderByLimitTopKSort)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace mirelo

BENCHMARK_MAIN();
