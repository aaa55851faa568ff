// Compile time of the costliest statement shapes the parser accepts: long paths against a graph
// type with edges between every pair of node types, long unions of patterns with distinct
// variables, long operator chains. The argument is the number of hops, branches or terms.
#include <benchmark/benchmark.h>

#include "../tests/cpp/analysis_fixture.h"
#include "frontend/compile.h"

namespace mirelo {
namespace {

void compile_each(benchmark::State& state, const SchemaRef& schema, const std::string& text) {
    for (auto _ : state) {
        auto r = compile_query(schema, text);
        if (!r.ok())
            state.SkipWithError(r.error().fmt().c_str());
        benchmark::DoNotOptimize(r);
    }
}

void BM_LongPathCrossedSchema(benchmark::State& state) {
    compile_each(state, analysis_fixture::crossed_schema(),
                 analysis_fixture::long_path_query(int(state.range(0))));
}
void BM_DistinctUnionPermissive(benchmark::State& state) {
    compile_each(state, Schema::permissive(),
                 analysis_fixture::distinct_union_query(int(state.range(0))));
}
void BM_LongSumPermissive(benchmark::State& state) {
    compile_each(state, Schema::permissive(),
                 analysis_fixture::long_sum_query(int(state.range(0))));
}

BENCHMARK(BM_LongPathCrossedSchema)
    ->Arg(12)
    ->Arg(16)
    ->Arg(18)
    ->Arg(40)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistinctUnionPermissive)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2048)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongSumPermissive)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirelo

BENCHMARK_MAIN();
