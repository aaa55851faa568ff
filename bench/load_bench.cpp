// Loading a graph end to end, each step in its own child process so that its time and peak memory
// are its own: the JSON and CSV imports, the whole-file writer, opening the file with and without
// the automatic index build, and beside them what the same work can cost at least (reading the
// files, a simdjson pass doing only what an import must, a hand-written CSV-to-adjacency build).
// Inputs come from a seeded generator into a temporary folder, once per size, removed at exit.
// The imports also run over the same graph with its nodes listed last first ("Unnumbered"), whose
// ids the importers cannot read as node numbers.
// With MIRELO_LOAD_BENCH_DIR naming a folder, the inputs are kept there instead and reused by later
// runs (a size counts as made once its marker file "s{size}.done" exists).
// Sizes: 25k/600k, 100k/2.4M, 400k/9.6M nodes/edges (each node a label and two properties), and
// 1M/4M for the open steps. Counters: ns and peak bytes added per edge, and the least CPU time of
// the runs (steadier than the wall time when the machine is shared), all of it and in user mode.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <simdjson.h>
#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "model/graph.h"
#include "store/lazy.h"
#include "store/write_database.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;

struct Size {
    uint32_t nodes, edges;
};
constexpr Size kSizes[] = {
    {25'000, 600'000}, {100'000, 2'400'000}, {400'000, 9'600'000}, {1'000'000, 4'000'000}};

uint64_t next_random(uint64_t& state) {
    uint64_t x = (state += 0x9e3779b97f4a7c15ULL);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

const char* const kNodeLabels[] = {"Person", "City", "Company", "Tag"};

const char* keep_dir() {
    return std::getenv("MIRELO_LOAD_BENCH_DIR");
}

const fs::path& work_dir() {
    static const fs::path dir = [] {
        fs::path d = keep_dir() ? fs::path(keep_dir())
                                : fs::temp_directory_path() /
                                      fmt::format("mirelo_load_bench_{}", ::getpid());
        fs::create_directories(d);
        return d;
    }();
    static const pid_t owner = ::getpid();
    static const int cleanup = std::atexit([] {
        if (::getpid() == owner && !keep_dir())
            fs::remove_all(dir);
    });
    (void)cleanup;
    return dir;
}

std::string stem(int size) {
    return (work_dir() / fmt::format("s{}", size)).string();
}
std::string json_path(int size) {
    return stem(size) + ".json";
}
std::string csv_dir(int size) {
    return stem(size) + "_csv";
}
std::string db_path(int size) {
    return stem(size) + ".db";
}

// The same graph for every input form: node i "n{i}" with one of four labels, a name and an age;
// edge j "e{j}" between uniform endpoints, KNOWS or LIKES, one in eight undirected.
template <typename NodeFn, typename EdgeFn>
void generate(const Size& s, NodeFn&& node, EdgeFn&& edge) {
    uint64_t rng = 42;
    for (uint32_t i = 0; i < s.nodes; ++i) {
        const uint64_t r = next_random(rng);
        node(i, kNodeLabels[r % 4], (r >> 8) % 90);
    }
    for (uint32_t j = 0; j < s.edges; ++j) {
        const uint64_t a = next_random(rng) % s.nodes, b = next_random(rng) % s.nodes,
                       r = next_random(rng);
        edge(j, uint32_t(a), uint32_t(b), r % 4 ? "KNOWS" : "LIKES", r % 8 != 0);
    }
}

MemoryGraphStore generated_graph(const Size& s) {
    GraphBuilder b;
    b.reserve(s.nodes, s.edges);
    generate(
        s,
        [&](uint32_t i, const char* label, uint64_t age) {
            PropertyMap props;
            props.emplace("name", Value(Value::Str{fmt::format("user{}", i)}));
            props.emplace("age", Value(Value::Int{int64_t(age)}));
            b.add_node(fmt::format("n{}", i), LabelType::label(label), std::move(props));
        },
        [&](uint32_t j, uint32_t a, uint32_t z, const char* label, bool directed) {
            b.add_edge(fmt::format("e{}", j), a, z, directed, LabelType::label(label), {});
        });
    return std::move(b).finish();
}

// The JSON document and the CSV folder of a size under `stem`. With `reversed` the nodes are
// listed last first, so that their ids are not consecutive numbers in node order and the
// importers' id index takes its general path.
void write_text_inputs(int size, const std::string& stem, bool reversed) {
    const Size s = kSizes[size];
    std::vector<std::string> json_nodes, csv_nodes;  // in node order
    std::string buf;
    std::FILE* f = std::fopen((stem + ".json").c_str(), "w");
    auto flush = [&] {
        if (buf.size() > (1 << 20)) {
            std::fwrite(buf.data(), 1, buf.size(), f);
            buf.clear();
        }
    };
    buf += "{\"nodes\": [\n";
    bool first_edge = true;
    generate(
        s,
        [&](uint32_t i, const char* label, uint64_t age) {
            json_nodes.push_back(fmt::format(
                "{{\"id\": \"n{}\", \"labels\": [\"{}\"], \"props\": {{\"name\": \"user{}\", "
                "\"age\": {}}}}}\n",
                i, label, i, age));
        },
        [&](uint32_t j, uint32_t a, uint32_t b, const char* label, bool directed) {
            if (first_edge) {
                if (reversed)
                    std::reverse(json_nodes.begin(), json_nodes.end());
                for (size_t k = 0; k < json_nodes.size(); ++k) {
                    buf += k ? "," : "";
                    buf += json_nodes[k];
                    flush();
                }
                buf += "],\n\"edges\": [\n";
            }
            first_edge = false;
            fmt::format_to(
                std::back_inserter(buf),
                "{}{{\"id\": \"e{}\", \"labels\": [\"{}\"], \"endpoints\": [\"n{}\", \"n{}\"], "
                "\"directionality\": \"{}\"}}\n",
                j ? "," : "", j, label, a, b, directed ? "->" : "~~");
            flush();
        });
    buf += "]}\n";
    std::fwrite(buf.data(), 1, buf.size(), f);
    std::fclose(f);

    const fs::path dir = stem + "_csv";
    fs::create_directories(dir);
    std::ofstream(dir / "varavev_import_config.json")
        << R"({"files": [{"path": "Person.csv", "columns": {"person_id": "STRING", "name": "STRING", "age": "INT64"}},)"
        << R"({"path": "Person_Knows_Person.csv", "columns": {"src_id": "STRING", "dst_id": "STRING"}}]})";
    std::ofstream nodes(dir / "Person.csv"), edges(dir / "Person_Knows_Person.csv");
    nodes << "person_id,name,age\n";
    edges << "src_id,dst_id\n";
    generate(
        s,
        [&](uint32_t i, const char*, uint64_t age) {
            csv_nodes.push_back(fmt::format("n{},user{},{}\n", i, i, age));
        },
        [&](uint32_t, uint32_t a, uint32_t b, const char*, bool) {
            edges << fmt::format("n{},n{}\n", a, b);
        });
    if (reversed)
        std::reverse(csv_nodes.begin(), csv_nodes.end());
    for (const std::string& line : csv_nodes)
        nodes << line;
}

void write_inputs(int size) {
    if (size < 3)
        write_text_inputs(size, stem(size), false);
    if (!write_database(generated_graph(kSizes[size]), db_path(size)).ok())
        std::abort();
}

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    }
    return 0;
}

struct StepResult {
    double seconds = 0;
    double cpu_seconds = 0;  // steadier than the wall time on a shared machine
    // The CPU time spent in the step's own code, without the kernel's (mostly page faults and
    // the zeroing of fresh memory, whose cost on a virtual machine grows with the footprint).
    double user_seconds = 0;
    long peak_added_kib = 0;
    bool ok = false;
};

double user_now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) * 1e-6;
}

double cpu_now() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Runs `prepare` then `step` in a child process; the time and the peak resident memory over the
// child's own before the step are the step's.
StepResult run_child(const std::function<void()>& prepare, const std::function<bool()>& step) {
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        prepare();
        std::ofstream("/proc/self/clear_refs") << "5";
        const long base = status_kib("VmRSS:");
        const double cpu_start = cpu_now(), user_start = user_now();
        const auto start = std::chrono::steady_clock::now();
        const bool ok = step();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        StepResult r{seconds, cpu_now() - cpu_start, user_now() - user_start,
                     status_kib("VmHWM:") - base, ok};
        if (::write(fds[1], &r, sizeof r) != ssize_t(sizeof r))
            std::_Exit(2);
        std::_Exit(0);
    }
    ::close(fds[1]);
    StepResult r;
    if (::read(fds[0], &r, sizeof r) != ssize_t(sizeof r))
        r.ok = false;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return r;
}

// The inputs of a size, made once; `unnumbered`: the JSON and CSV inputs with reversed nodes.
void ensure_inputs(int size, bool unnumbered = false) {
    static bool made[2][std::size(kSizes)] = {};
    if (made[unnumbered][size])
        return;
    work_dir();  // named after this process, so before the first fork
    const fs::path marker = work_dir() / fmt::format("s{}{}.done", size, unnumbered ? "r" : "");
    if (!fs::exists(marker)) {
        run_child([] {},
                  [size, unnumbered] {
                      if (unnumbered) {
                          write_text_inputs(size, stem(size) + "r", true);
                      } else {
                          write_inputs(size);
                      }
                      return true;
                  });
        std::ofstream(marker) << "made\n";
    }
    made[unnumbered][size] = true;
}

void run_step(
    benchmark::State& state, const std::function<bool()>& step,
    const std::function<void()>& prepare = [] {}, bool unnumbered = false) {
    const int size = int(state.range(0));
    ensure_inputs(size);
    if (unnumbered)
        ensure_inputs(size, true);
    double peak = 0, total = 0, least_cpu = 1e300, least_user = 1e300;
    for (auto _ : state) {
        const StepResult r = run_child(prepare, step);
        if (!r.ok) {
            state.SkipWithError("step failed");
            return;
        }
        state.SetIterationTime(r.seconds);
        total += r.seconds;
        least_cpu = std::min(least_cpu, r.cpu_seconds);
        least_user = std::min(least_user, r.user_seconds);
        peak = std::max(peak, double(r.peak_added_kib) * 1024);
    }
    const double edges = kSizes[size].edges;
    state.counters["edges"] = edges;
    state.counters["ns_per_edge"] = total / double(state.iterations()) / edges * 1e9;
    state.counters["peak_B_per_edge"] = peak / edges;
    state.counters["least_cpu_ms"] = least_cpu * 1e3;
    state.counters["least_user_ms"] = least_user * 1e3;
}

bool read_whole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    std::vector<char> buf(fs::file_size(path));
    std::size_t done = 0;
    while (done < buf.size()) {
        const ssize_t n = ::read(fd, buf.data() + done, buf.size() - done);
        if (n <= 0)
            break;
        done += std::size_t(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(buf.data());
    return done == buf.size();
}

// CSR from endpoint lists by counting: the adjacency every import ends with.
void build_adjacency(uint32_t nodes, const std::vector<uint32_t>& src,
                     const std::vector<uint32_t>& dst) {
    std::vector<uint32_t> offsets(nodes + 1, 0), out(src.size());
    for (uint32_t s : src)
        ++offsets[s + 1];
    for (uint32_t v = 0; v < nodes; ++v)
        offsets[v + 1] += offsets[v];
    for (uint32_t e = 0; e < src.size(); ++e)
        out[offsets[src[e]]++] = e;
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(dst.data());
}

// What any JSON import must do: every member of every element visited, node ids kept in a map,
// endpoints looked up, the adjacency built.
bool simdjson_minimum(const std::string& path) {
    namespace od = simdjson::ondemand;
    auto text = simdjson::padded_string::load(path);
    if (text.error())
        return false;
    od::parser parser;
    od::document doc = parser.iterate(text.value());
    boost::unordered_flat_map<std::string, uint32_t> ids;
    std::vector<uint32_t> src, dst;
    for (auto member : doc.get_object()) {
        const std::string_view key = member.unescaped_key().value();
        if (key == "nodes") {
            for (auto node : member.value().get_array()) {
                for (auto field : node.get_object()) {
                    if (field.unescaped_key().value() == "id") {
                        ids.try_emplace(std::string(field.value().get_string().value()),
                                        uint32_t(ids.size()));
                    }
                }
            }
        } else if (key == "edges") {
            for (auto edge : member.value().get_array()) {
                for (auto field : edge.get_object()) {
                    if (field.unescaped_key().value() == "endpoints") {
                        uint32_t e[2] = {}, k = 0;
                        for (auto end : field.value().get_array()) {
                            auto it = ids.find(std::string(end.get_string().value()));
                            if (it == ids.end() || k == 2)
                                return false;
                            e[k++] = it->second;
                        }
                        src.push_back(e[0]);
                        dst.push_back(e[1]);
                    }
                }
            }
        }
    }
    build_adjacency(uint32_t(ids.size()), src, dst);
    return true;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The CSV folder by hand: lines split at commas (the generated files quote nothing), node ids in
// a map, endpoints looked up, the adjacency built.
bool csv_by_hand(const std::string& dir) {
    const std::string nodes = slurp(fs::path(dir) / "Person.csv");
    const std::string edges = slurp(fs::path(dir) / "Person_Knows_Person.csv");
    boost::unordered_flat_map<std::string_view, uint32_t> ids;
    std::size_t pos = nodes.find('\n') + 1;
    while (pos < nodes.size()) {
        const std::size_t comma = nodes.find(',', pos), end = nodes.find('\n', pos);
        ids.try_emplace(std::string_view(nodes).substr(pos, comma - pos), uint32_t(ids.size()));
        pos = end + 1;
    }
    std::vector<uint32_t> src, dst;
    pos = edges.find('\n') + 1;
    while (pos < edges.size()) {
        const std::size_t comma = edges.find(',', pos), end = edges.find('\n', pos);
        auto a = ids.find(std::string_view(edges).substr(pos, comma - pos));
        auto b = ids.find(std::string_view(edges).substr(comma + 1, end - comma - 1));
        if (a == ids.end() || b == ids.end())
            return false;
        src.push_back(a->second);
        dst.push_back(b->second);
        pos = end + 1;
    }
    build_adjacency(uint32_t(ids.size()), src, dst);
    return true;
}

void BM_ReadJsonFile(benchmark::State& state) {
    run_step(state, [&] { return read_whole(json_path(int(state.range(0)))); });
}
void BM_SimdjsonMinimum(benchmark::State& state) {
    run_step(state, [&] { return simdjson_minimum(json_path(int(state.range(0)))); });
}
void BM_FromJsonFile(benchmark::State& state) {
    run_step(state,
             [&] { return MemoryGraphStore::from_json_file(json_path(int(state.range(0)))).ok(); });
}
void BM_CsvByHand(benchmark::State& state) {
    run_step(state, [&] { return csv_by_hand(csv_dir(int(state.range(0)))); });
}
void BM_FromCsvDir(benchmark::State& state) {
    run_step(state,
             [&] { return MemoryGraphStore::from_csv_dir(csv_dir(int(state.range(0)))).ok(); });
}
// The same imports over nodes listed last first: ids that are not numbered in node order.
void BM_FromJsonFileUnnumbered(benchmark::State& state) {
    run_step(
        state,
        [&] { return MemoryGraphStore::from_json_file(stem(int(state.range(0))) + "r.json").ok(); },
        [] {}, true);
}
void BM_FromCsvDirUnnumbered(benchmark::State& state) {
    run_step(
        state,
        [&] { return MemoryGraphStore::from_csv_dir(stem(int(state.range(0))) + "r_csv").ok(); },
        [] {}, true);
}
void BM_WriteDatabase(benchmark::State& state) {
    const int size = int(state.range(0));
    MemoryGraphStore* graph = nullptr;  // built in the child, which exits without freeing it
    const std::string out = stem(size) + "_written.db";
    // The file of the previous run is removed before the clock starts.
    run_step(
        state, [&] { return write_database(*graph, out).ok(); },
        [&] {
            ::unlink(out.c_str());
            graph = new MemoryGraphStore(generated_graph(kSizes[size]));
        });
}
void BM_ReadDbFile(benchmark::State& state) {
    run_step(state, [&] { return read_whole(db_path(int(state.range(0)))); });
}
void open_step(benchmark::State& state, bool auto_indexes) {
    run_step(
        state, [&] { return LazyGraphStore::open(db_path(int(state.range(0)))).ok(); },
        [&] {
            if (!auto_indexes)
                ::setenv("MIRELO_DISABLE_AUTO_INDEXES", "1", 1);
        });
}
void BM_OpenNoAutoIndexes(benchmark::State& state) {
    open_step(state, false);
}
void BM_OpenAutoIndexes(benchmark::State& state) {
    open_step(state, true);
}

void import_sizes(benchmark::internal::Benchmark* b) {
    b->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
}
void open_sizes(benchmark::internal::Benchmark* b) {
    b->Arg(0)
        ->Arg(1)
        ->Arg(2)
        ->Arg(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
}

BENCHMARK(BM_ReadJsonFile)->Apply(import_sizes);
BENCHMARK(BM_SimdjsonMinimum)->Apply(import_sizes);
BENCHMARK(BM_FromJsonFile)->Apply(import_sizes);
BENCHMARK(BM_CsvByHand)->Apply(import_sizes);
BENCHMARK(BM_FromCsvDir)->Apply(import_sizes);
BENCHMARK(BM_FromJsonFileUnnumbered)->Apply(import_sizes);
BENCHMARK(BM_FromCsvDirUnnumbered)->Apply(import_sizes);
BENCHMARK(BM_WriteDatabase)->Apply(import_sizes);
BENCHMARK(BM_ReadDbFile)->Apply(open_sizes);
BENCHMARK(BM_OpenNoAutoIndexes)->Apply(open_sizes);
BENCHMARK(BM_OpenAutoIndexes)->Apply(open_sizes);

}  // namespace
}  // namespace mirelo
