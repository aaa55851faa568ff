// Parser throughput over a mix of representative statements of every kind; reports
// statements per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "parser/grammar.h"

namespace {

// Times mirelo::parse_statement over a fixed table of query, data-changing, schema and index
// statements. The benchmark copies the table repeatedly into strings before timing starts, then
// parses the whole list in each iteration and turns the running count into a rate. Only parsing is
// exercised: no statement is executed, so the labels and properties named here need not exist
// anywhere.
const char* const kStatements[] = {
    "MATCH (n) RETURN n",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age > 30 RETURN a.name, b.name",
    "MATCH (a:Person {name: 'Ann'})-[e:KNOWS|LIKES]-(b) RETURN b.name AS friend ORDER BY friend "
    "DESC LIMIT 10",
    "MATCH p = ANY SHORTEST (a:City)-[:ROAD]->{1,5}(b:City) WHERE a.name = 'X' RETURN p",
    "MATCH TRAIL ((a)-[e]->(b) WHERE e.w < 3){2,4} RETURN count(*)",
    "MATCH (a) OPTIONAL MATCH (a)-[:R]->(b) RETURN a, COALESCE(b.x, 0) AS bx",
    "MATCH (n:Item) RETURN n.kind, count(*) AS c, avg(n.price) GROUP BY n.kind ORDER BY c DESC",
    "MATCH (n) WHERE EXISTS { MATCH (n)-[:OWNS]->(:Car) } RETURN n",
    "MATCH (n) RETURN VALUE { MATCH (n)-->(m) RETURN count(m) } AS deg",
    "MATCH (n:Doc) NEAREST 5 n.emb TO [0.1, 0.2, 0.3] AS d RETURN n, d",
    "MATCH (a:A&!B {x :: INT, y: 2}) RETURN CASE WHEN a.x > 1 THEN 'big' ELSE 'small' END",
    "MATCH (a)~[:SIB]~(b)<-[:PARENT]-(c) RETURN [v IN a.list WHERE v > 1 | v * 2]",
    "INSERT (a:Person {name: 'Bob', age: 41})-[:KNOWS {since: 2020}]->(b:Person {name: 'Eve'})",
    "MATCH (n:Person) WHERE n.age IS NULL SET n.age = 0, n:Unknown",
    "MATCH (n:Temp) DETACH DELETE n",
    "MATCH (n) REMOVE n.tmp, n:Old RETURN n LIMIT 3",
    "CREATE GRAPH TYPE social AS { (:Person {name STRING, age INT | FLOAT}), "
    "(:Person)-[:KNOWS {since INT}]->(:Person), (:City {tags LIST<STRING>}) }",
    "CREATE BTREE INDEX by_age ON :Person(age)",
    "USE GRAPH TYPE social",
    "SHOW GRAPH TYPES",
    "VALIDATE GRAPH TYPE social",
    "DROP INDEX by_age",
};

void BM_ParseStatements(benchmark::State& state) {
    // A few hundred statements per iteration: the mix above repeated.
    std::vector<std::string> texts;
    // The table has 22 entries, adjacent string literals counting as one, so 15 rounds give 330
    // statements per iteration.
    for (int round = 0; round < 15; ++round)
        for (const char* s : kStatements)
            texts.emplace_back(s);
    size_t parsed = 0;
    for (auto _ : state) {
        for (const auto& t : texts) {
            auto r = mirelo::parse_statement(t);
            // A rejected statement marks the run as failed with the parser's message, so each
            // entry in the table has to stay valid grammar.
            if (!r.ok())
                state.SkipWithError(r.error().c_str());
            benchmark::DoNotOptimize(r);
            ++parsed;
        }
    }
    // kIsRate divides the total over all iterations by the measured time, which is why parsed is
    // not reset inside the loop.
    state.counters["statements/s"] =
        benchmark::Counter(static_cast<double>(parsed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseStatements);

}  // namespace
