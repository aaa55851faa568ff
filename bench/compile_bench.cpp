// Compiles a few hundred representative read queries against the permissive schema and a
// small declared graph type; reports queries per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../tests/cpp/analysis_fixture.h"
#include "frontend/compile.h"

namespace mirelo {
namespace {

// Measures how fast short read queries compile, with no execution. A fixed list of patterns is
// filled with the numbers 0 to 39, giving 8 * 40 = 320 texts. The timed loop compiles the whole
// list once per iteration, so the reported time is for 320 queries and the rate counter breaks it
// down to single ones. The two benchmarks differ only in the schema they hand to the shared loop.
std::vector<std::string> queries() {
    // These are format patterns: {} takes the number and doubled braces come out single, so
    // ->{{1,3}} reaches the parser as ->{1,3}.
    const char* shapes[] = {
        "MATCH (n:Person {{name: 'p{}'}}) RETURN n.name, n.age",
        "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age > {} RETURN b.name ORDER BY b.name",
        "MATCH (a)-[:KNOWS]->{{1,3}}(b) WHERE b.score > {} RETURN a, b",
        "MATCH (a:Person) OPTIONAL MATCH (a)-[:LIVES_IN]->(c:City) RETURN a.name, c.name LIMIT {}",
        "MATCH (p:Person)-[e]->(q) RETURN p.name, COUNT(*) GROUP BY p ORDER BY p.name LIMIT {}",
        "MATCH ANY SHORTEST (a:Person)-[:KNOWS]->+(b:Person) WHERE a.age = {} RETURN b",
        "MATCH (a) MATCH (b) WHERE a.age = b.age + {} RETURN a, b",
        "MATCH (a:Person) WHERE EXISTS {{ MATCH (a)-[:LIVES_IN]->(:City {{name: 'c{}'}}) }} RETURN "
        "a",
    };
    std::vector<std::string> out;
    for (int i = 0; i < 40; ++i) {
        for (const char* shape : shapes)
            out.push_back(fmt::format(fmt::runtime(shape), i));
    }
    return out;
}

void run(benchmark::State& state, const SchemaRef& schema) {
    // Built before the loop, so formatting the texts is not timed.
    std::vector<std::string> texts = queries();
    for (auto _ : state) {
        for (const std::string& t : texts) {
            auto r = compile_query(schema, t);
            benchmark::DoNotOptimize(r);
        }
    }
    // kIsRate divides this total by the elapsed time; ten iterations count as 3200 queries.
    state.counters["queries/s"] = benchmark::Counter(
        static_cast<double>(texts.size()) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}

void BM_CompilePermissive(benchmark::State& state) {
    run(state, Schema::permissive());
}
void BM_CompileDeclared(benchmark::State& state) {
    run(state, analysis_fixture::declared_schema());
}
BENCHMARK(BM_CompilePermissive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileDeclared)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirelo

BENCHMARK_MAIN();
