// The triple index of a connection at open, over the generated database of one million nodes
// and four million edges: the first open builds the index and writes the sidecar, the next one
// loads it (checks and succ0 tables included). Both representations; the store is opened once
// and only the index step is timed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>

#include "base/file_io.h"
#include "generated_store.h"
#include "runtime/engine.h"
#include "runtime/ltj/persist.h"
#include "runtime/ltj/triple_index.h"

namespace mirelo {
namespace {

LazyGraphStore& bench_store() {
    static std::unique_ptr<LazyGraphStore> store = [] {
        ::setenv("MIRELO_DISABLE_AUTO_INDEXES", "", 1);
        auto s = bench::open_store();
        ::unsetenv("MIRELO_DISABLE_AUTO_INDEXES");
        static const int cleanup =
            std::atexit([] { ::unlink(ltj_sidecar_path(bench::database_path()).c_str()); });
        (void)cleanup;
        return s;
    }();
    return *store;
}

const char* repr_name(int64_t arg) {
    return arg == 0 ? "compact" : "array";
}

void BM_FirstOpenBuildAndWrite(benchmark::State& state) {
    LazyGraphStore& store = bench_store();
    ::setenv("MIRELO_LTJ_REPR", repr_name(state.range(0)), 1);
    const std::string sidecar = ltj_sidecar_path(store.path);
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(sidecar.c_str());
        state.ResumeTiming();
        auto index = EngineContext(store).warm_triple_index();
        benchmark::DoNotOptimize(index);
    }
    state.counters["sidecar_MiB"] = double(file_size(sidecar).value()) / (1024.0 * 1024.0);
    ::unsetenv("MIRELO_LTJ_REPR");
}
BENCHMARK(BM_FirstOpenBuildAndWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SecondOpenLoad(benchmark::State& state) {
    LazyGraphStore& store = bench_store();
    ::setenv("MIRELO_LTJ_REPR", repr_name(state.range(0)), 1);
    (void)EngineContext(store).warm_triple_index();  // the sidecar in this form
    for (auto _ : state) {
        auto index = EngineContext(store).warm_triple_index();
        benchmark::DoNotOptimize(index);
    }
    ::unsetenv("MIRELO_LTJ_REPR");
}
BENCHMARK(BM_SecondOpenLoad)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace mirelo

BENCHMARK_MAIN();
