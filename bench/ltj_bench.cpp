// Cyclic patterns on the shared generated graph (100,000 nodes, 2,400,000 directed edges with
// uniform endpoints, fixed seed): directed triangles and 4-cycles counted through the leapfrog
// join (compact and array index), through the pattern interpreter with the join declined, and
// through SQLite self-joins over the same edge table (bench/ltj_sqlite.py under /usr/bin/python3,
// in-memory database with both endpoint indexes). Rows are edge combinations, rotations
// included, as all three count them. Every run is capped: past the cap it is abandoned (the join
// stops through its budget, keeping the rows found) and reported with timed_out = 1. One core
// each; the 4-cycles go through the compact index only.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench_graph.h"
#include "frontend/compile.h"
#include "runtime/budget.h"
#include "runtime/engine.h"
#include "runtime/ltj/algorithm.h"
#include "runtime/pattern.h"
#include "store/lazy.h"

namespace mirelo {
namespace {

// Shared by all the contenders: the join's budget, the polling loop around forked children and the
// argument passed to the SQLite script. A forked run that is cut off also reports this value as
// its time.
constexpr int kCapSeconds = 60;

// Naming `a` again at the end closes the cycle. One triangle x->y->z->x matches with `a` at x, y
// or z, so it gives three rows, and a 4-cycle on distinct nodes gives four.
const char* const kTriangles = "MATCH (a)-[]->(b)-[]->(c)-[]->(a)";
const char* const kFourCycles = "MATCH (a)-[]->(b)-[]->(c)-[]->(d)-[]->(a)";

// Opened on the first call and kept until exit. The variable is set only around the open, so
// nothing later in the process sees it. The const covers the pointer, not the store, which is why
// a mutable reference can be returned.
LazyGraphStore& bench_store() {
    static const std::unique_ptr<LazyGraphStore> store = [] {
        ::setenv("MIRELO_DISABLE_AUTO_INDEXES", "1", 1);
        auto opened = LazyGraphStore::open(bench::bench_graph_file());
        ::unsetenv("MIRELO_DISABLE_AUTO_INDEXES");
        if (!opened) {
            std::fprintf(stderr, "cannot open the benchmark database: %s\n",
                         opened.error().message.c_str());
            std::abort();
        }
        return std::move(opened).value();
    }();
    return *store;
}

// One slot per representation, filled on first use and reused by later benchmarks. The choice
// reaches the build through the environment variable, not an argument, so it must be set before
// the build and is cleared right after.
const TripleIndex& bench_index(IndexRepr repr) {
    static std::unique_ptr<TripleIndex> indexes[2];
    auto& slot = indexes[repr == IndexRepr::Compact ? 0 : 1];
    if (!slot) {
        ::setenv("MIRELO_LTJ_REPR", std::string(index_repr_text(repr)).c_str(), 1);
        slot = std::make_unique<TripleIndex>(TripleIndex::build(bench_store(), false));
        ::unsetenv("MIRELO_LTJ_REPR");
    }
    return *slot;
}

PathPattern pattern_of(const char* text) {
    auto compiled = compile_query(Schema::permissive(), text);
    if (!compiled) {
        std::fprintf(stderr, "%s\n", compiled.error().fmt().c_str());
        std::abort();
    }
    return compiled->query.joined_pattern();
}

// Store, index and pattern are obtained before the loop, so opening, building and compiling stay
// out of the measured time.
void run_ltj(benchmark::State& state, const char* text) {
    const IndexRepr repr = state.range(0) == 0 ? IndexRepr::Compact : IndexRepr::Array;
    const LazyGraphStore& store = bench_store();
    const TripleIndex& index = bench_index(repr);
    const PathPattern pattern = pattern_of(text);
    uint64_t rows = 0;
    bool timed_out = false;
    for (auto _ : state) {
        // The join's own budget caps it: past the cap it stops and keeps what it found.
        Budget budget;
        // Each iteration starts a new budget; a shared one would charge later iterations for the
        // time of earlier ones.
        budget.start(Duration{kCapSeconds, 0});
        const auto got = ltj_run_pattern(store, pattern, index, nullptr, 0, {}, budget);
        // An empty optional-like result means the join refused the pattern; a pattern without
        // matches still passes here and gives 0 rows.
        if (!got) {
            state.SkipWithError("the join declined the pattern");
            return;
        }
        rows = got->size();
        // Sticky across iterations, while `rows` is that of the last one: a single capped
        // iteration out of three marks the whole result.
        timed_out = timed_out || budget.exhausted;
        benchmark::DoNotOptimize(rows);
    }
    state.SetLabel(std::string(index_repr_text(repr)));
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["timed_out"] = timed_out ? 1 : 0;
}

void BM_TrianglesLtj(benchmark::State& state) {
    run_ltj(state, kTriangles);
}
BENCHMARK(BM_TrianglesLtj)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TrianglesLtj)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FourCyclesLtj(benchmark::State& state) {
    run_ltj(state, kFourCycles);
}
BENCHMARK(BM_FourCyclesLtj)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

// Runs `count` in a child process and waits at most the cap; the time is the parent's wall time.
template <class F>
void capped(benchmark::State& state, F count) {
    for (auto _ : state) {
        // The child sends its count through this pipe as decimal text. That is at most 20
        // characters, which the pipe buffers, so the child can write and exit although the parent
        // reads only after reaping it.
        int fds[2];
        if (::pipe(fds) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        // The child leaves through _exit, which skips atexit handlers and static destructors; a
        // normal exit would run the parent's registered cleanup, such as removing the edge list.
        if (child == 0) {
            ::close(fds[0]);
            const long long rows = count();
            const std::string text = std::to_string(rows);
            (void)!::write(fds[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        bool done = false;
        while (!done) {
            int status = 0;
            // With WNOHANG the call returns 0 while the child still runs, so the loop can also
            // watch the cap.
            if (::waitpid(child, &status, WNOHANG) == child) {
                done = true;
                break;
            }
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(kCapSeconds))
                break;
            // The polling step bounds the precision: a child that ends after 45 ms is noticed at
            // about 60 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // After the kill a blocking wait reaps the child, so it is gone before another iteration
        // starts. No row count is set on this path.
        if (!done) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            state.counters["timed_out"] = 1;
        } else {
            char buf[32] = {};
            // Reading one byte less than the buffer keeps a terminating zero for atof. A child
            // that died before writing leaves end of file, so n is 0 and rows becomes -1.
            const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
            state.counters["rows"] = n > 0 ? std::atof(buf) : -1;
            state.counters["timed_out"] = 0;
        }
        ::close(fds[0]);
        state.SetIterationTime(done ? seconds : kCapSeconds);
    }
}

void run_interpreter(benchmark::State& state, const char* text) {
    LazyGraphStore& store = bench_store();
    const PathPattern pattern = pattern_of(text);
    // The store is opened and the pattern compiled before the fork, so the child inherits both and
    // their cost is not timed.
    capped(state, [&]() -> long long {
        // Named so that it lives until the count is returned; an unnamed temporary would end
        // before the counting began.
        LtjDeclineScope declined;
        EngineContext ctx(store);
        return static_cast<long long>(count_pattern_rows(ctx, pattern, 0));
    });
}

void BM_TrianglesInterpreter(benchmark::State& state) {
    run_interpreter(state, kTriangles);
}
BENCHMARK(BM_TrianglesInterpreter)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FourCyclesInterpreter(benchmark::State& state) {
    run_interpreter(state, kFourCycles);
}
BENCHMARK(BM_FourCyclesInterpreter)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The edge list of the benchmark graph, written once per run beside the database.
const std::string& edge_list_file() {
    // The stream is closed when the lambda returns, so the list is flushed before the path is
    // handed to the script.
    static const std::string path = [] {
        const std::string p = bench::bench_graph_file() + ".edges";
        const LazyGraphStore& store = bench_store();
        std::ofstream out(p);
        for (EdgeId e : store.directed_edge_ids())
            out << store.edge_source(e) << ',' << store.edge_target(e) << '\n';
        return p;
    }();
    // Registered after `path` is constructed, so at exit the handler runs before that string is
    // destroyed.
    static const int cleanup = std::atexit([] { ::unlink(path.c_str()); });
    (void)cleanup;
    return path;
}

// Found beside this source through the path given to the compiler: "bench/ltj_bench.cpp" gives
// "bench/ltj_sqlite.py", which is then relative to the working directory.
std::string script_path() {
    std::string here = __FILE__;
    const size_t slash = here.rfind('/');
    return (slash == std::string::npos ? std::string(".") : here.substr(0, slash)) +
           "/ltj_sqlite.py";
}

void run_sqlite(benchmark::State& state, const char* shape) {
    const std::string script = script_path();
    if (::access(script.c_str(), R_OK) != 0) {
        state.SkipWithError("bench/ltj_sqlite.py not found from the working directory");
        return;
    }
    const std::string command = "/usr/bin/python3 " + script + " " + edge_list_file() + " " +
                                shape + " " + std::to_string(kCapSeconds);
    for (auto _ : state) {
        FILE* p = ::popen(command.c_str(), "r");
        if (p == nullptr) {
            state.SkipWithError("cannot run /usr/bin/python3");
            return;
        }
        char line[256];
        // Stays at the cap if the script prints no result line.
        double seconds = kCapSeconds;
        while (std::fgets(line, sizeof line, p) != nullptr) {
            char word[32] = {}, result[32] = {};
            double s = 0;
            // A line "triangles 120 3.5" gives 120 rows in 3.5 s; "timeout" as the second word
            // sets the flag and leaves rows unset. A "load 1.5" line fills only two fields and
            // falls through to the next branch.
            if (std::sscanf(line, "%31s %31s %lf", word, result, &s) == 3) {
                seconds = s;
                const bool timeout = std::string(result) == "timeout";
                state.counters["timed_out"] = timeout ? 1 : 0;
                if (!timeout)
                    state.counters["rows"] = std::atof(result);
            } else if (std::sscanf(line, "load %lf", &s) == 1) {
                state.counters["load_s"] = s;
            }
        }
        ::pclose(p);
        // The time is the one the script printed, not the life of the python process; the load
        // time is kept apart as load_s.
        state.SetIterationTime(seconds);
    }
}

void BM_TrianglesSqlite(benchmark::State& state) {
    run_sqlite(state, "triangles");
}
BENCHMARK(BM_TrianglesSqlite)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FourCyclesSqlite(benchmark::State& state) {
    run_sqlite(state, "four_cycles");
}
BENCHMARK(BM_FourCyclesSqlite)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirelo

// Expands to main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
