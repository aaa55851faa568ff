// Import of a generated graph (seeded; the JSON document is built in memory, the CSV folder in
// a temporary directory removed afterwards; nothing is stored with the sources): JSON reading
// alone against the whole JSON import, and the CSV folder import. Reports input MB/s, nodes and
// edges per second, and the peak resident memory the import added over what was there before.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>

#include <fmt/format.h>
#include <unistd.h>
#include <cstdint>
#include <fstream>
#include <string>

#include "base/json_reader.h"
#include "model/graph.h"

namespace {

// Times importing a graph from a JSON text and from a folder of CSV files, and parsing the same
// JSON without importing it. Inputs come from a small seeded generator whose state the caller
// holds, so each size gives identical data on every run. Both import benchmarks prepare their
// input first, then note the resident memory, reset the kernel's peak mark and run, so the
// reported growth leaves out the input already in memory. The JSON text is cached between
// benchmarks, while the CSV folder is made and deleted within its own.
uint64_t next_random(uint64_t& state) {
    uint64_t x = (state += 0x9e3779b97f4a7c15ULL);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Nodes are written before edges, and edges refer to them by id. With any edges there must be at
// least one node, since endpoints are drawn modulo the node count.
std::string generate_document(int64_t nodes, int64_t edges) {
    uint64_t rng = 42;
    static const char* const kNodeLabels[] = {"Person", "City", "Company", "Tag"};
    static const char* const kEdgeLabels[] = {"KNOWS", "LIVES_IN", "WORKS_AT", "LIKES"};
    std::string out;
    // A rough size per element, 530 MB for a million nodes and four million edges, so the text
    // need not be copied over and over as it grows.
    out.reserve(static_cast<size_t>(nodes * 90 + edges * 110));
    out += "{\"nodes\": [\n";
    for (int64_t i = 0; i < nodes; ++i) {
        // One draw supplies all the random fields: 1234567 gives label 3 (Tag), age 37 and score
        // 567.5. The ".5" makes every score a fraction. The comma goes before each element except
        // the first, so none trails at the end.
        const uint64_t r = next_random(rng);
        fmt::format_to(std::back_inserter(out),
                       "{}{{\"id\": \"n{}\", \"labels\": [\"{}\"], \"props\": {{\"name\": "
                       "\"user{}\", \"age\": {}, "
                       "\"score\": {}.5}}}}\n",
                       i ? "," : "", i, kNodeLabels[r % 4], i, r % 90, r % 1000);
    }
    out += "],\n\"edges\": [\n";
    for (int64_t j = 0; j < edges; ++j) {
        // The two ends are drawn independently, so self-loops and parallel edges can occur.
        const uint64_t a = next_random(rng) % static_cast<uint64_t>(nodes);
        const uint64_t b = next_random(rng) % static_cast<uint64_t>(nodes);
        // One edge in eight, where the draw is a multiple of 8, is undirected ("~~").
        const uint64_t r = next_random(rng);
        fmt::format_to(
            std::back_inserter(out),
            "{}{{\"id\": \"e{}\", \"labels\": [\"{}\"], \"endpoints\": [\"n{}\", \"n{}\"], "
            "\"directionality\": \"{}\", \"props\": {{\"weight\": {}}}}}\n",
            j ? "," : "", j, kEdgeLabels[r % 4], a, b, r % 8 ? "->" : "~~", r % 100);
    }
    out += "]}\n";
    return out;
}

// Peak resident memory since the last reset_peak_rss(), from the kernel's high-water mark.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The line reads like "VmHWM:   1234 kB"; stol skips the leading blanks and stops at the
        // unit.
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    // Used when the status file has no such line or cannot be read. On Linux ru_maxrss is in KiB
    // as well.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Resident memory at this moment, not the peak. It returns 0 if the line is not found, and the
// growth computed from it then becomes the whole peak.
long current_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return 0;
}

void reset_peak_rss() {
    // Writing 5 here makes Linux lower the peak mark to the current resident size. The temporary
    // stream is flushed and closed at the end of the statement, so the reset is done on return.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Keeps one document, for the latest sizes asked for. The returned reference stays valid, but a
// call with other sizes replaces the text behind it.
const std::string& document(int64_t nodes, int64_t edges) {
    static std::string cached;
    static int64_t cached_nodes = -1, cached_edges = -1;
    if (nodes != cached_nodes || edges != cached_edges) {
        // Clearing alone would keep the buffer; releasing it first avoids holding the old and the
        // new text together.
        cached.clear();
        cached.shrink_to_fit();
        cached = generate_document(nodes, edges);
        cached_nodes = nodes;
        cached_edges = edges;
    }
    return cached;
}

// Parsing and the syntax check only: what the reader costs before any value is decoded.
void BM_JsonParseOnly(benchmark::State& state) {
    const std::string& text = document(state.range(0), state.range(1));
    for (auto _ : state) {
        auto doc = mirelo::JsonDocument::parse(text);
        // A document can be returned and still carry a syntax error, so both are checked.
        if (!doc || doc->syntax_error())
            state.SkipWithError("document refused");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ImportJson(benchmark::State& state) {
    const std::string& text = document(state.range(0), state.range(1));
    // Taken after the document is built, so its text is part of the baseline and not of the
    // growth.
    const long rss_before = current_rss_kib();
    reset_peak_rss();
    for (auto _ : state) {
        auto g = mirelo::MemoryGraphStore::from_json_str(text);
        if (!g) {
            state.SkipWithError(g.error().to_string().c_str());
            break;
        }
        // The graph is destroyed at the end of each pass, so freeing it is part of the measured
        // time.
        benchmark::DoNotOptimize(g->node_count());
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["nodes/s"] = benchmark::Counter(iterations * static_cast<double>(state.range(0)),
                                                   benchmark::Counter::kIsRate);
    state.counters["edges/s"] = benchmark::Counter(iterations * static_cast<double>(state.range(1)),
                                                   benchmark::Counter::kIsRate);
    state.counters["doc_MiB"] = static_cast<double>(text.size()) / (1 << 20);
    // Both figures are in KiB, hence the division by 1024.
    state.counters["peak_added_MiB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024.0;
}

// A CSV folder of the same shape: one node file, one edge file, the configuration.
std::string generate_csv_folder(int64_t nodes, int64_t edges) {
    // The process id keeps runs going on at the same time in separate folders.
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("mirelo_import_bench_{}", ::getpid());
    std::filesystem::create_directories(dir);
    uint64_t rng = 7;
    {
        // The three streams live in this inner block, so they are flushed and closed before the
        // path is returned and the importer reads complete files. The column names in the
        // configuration match the header lines written below.
        std::ofstream config(dir / "varavev_import_config.json");
        config
            << R"({"files": [{"path": "Person.csv", "columns": {"person_id": "STRING", "name": "STRING", "age": "INT64", "score": "DOUBLE"}},)"
            << R"({"path": "Person_Knows_Person.csv", "columns": {"src_id": "STRING", "dst_id": "STRING", "weight": "INT64"}}]})";
        std::ofstream node_file(dir / "Person.csv");
        node_file << "person_id,name,age,score\n";
        for (int64_t i = 0; i < nodes; ++i) {
            const uint64_t r = next_random(rng);
            node_file << fmt::format("n{},user {},{},{}.5\n", i, i, r % 90, r % 1000);
        }
        std::ofstream edge_file(dir / "Person_Knows_Person.csv");
        edge_file << "src_id,dst_id,weight\n";
        for (int64_t j = 0; j < edges; ++j) {
            // Endpoints use the "n" ids of the node file. Unlike the JSON edges, these rows carry
            // no id and no direction.
            const uint64_t a = next_random(rng) % static_cast<uint64_t>(nodes);
            const uint64_t b = next_random(rng) % static_cast<uint64_t>(nodes);
            edge_file << fmt::format("n{},n{},{}\n", a, b, next_random(rng) % 100);
        }
    }
    return dir.string();
}

void BM_ImportCsv(benchmark::State& state) {
    const std::string dir = generate_csv_folder(state.range(0), state.range(1));
    const long rss_before = current_rss_kib();
    reset_peak_rss();
    for (auto _ : state) {
        auto g = mirelo::MemoryGraphStore::from_csv_dir(dir);
        if (!g) {
            state.SkipWithError(g.error().message.c_str());
            // Leaves only the loop, so the folder is still removed below.
            break;
        }
        benchmark::DoNotOptimize(g->node_count());
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["nodes/s"] = benchmark::Counter(iterations * static_cast<double>(state.range(0)),
                                                   benchmark::Counter::kIsRate);
    state.counters["edges/s"] = benchmark::Counter(iterations * static_cast<double>(state.range(1)),
                                                   benchmark::Counter::kIsRate);
    state.counters["peak_added_MiB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024.0;
    std::filesystem::remove_all(dir);
}

// The same sizes as the JSON import, so the two share one cached document and their MB/s compare
// directly.
BENCHMARK(BM_JsonParseOnly)
    ->Args({1'000'000, 4'000'000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_ImportJson)
    ->Args({1'000'000, 4'000'000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_ImportCsv)->Args({1'000'000, 4'000'000})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
