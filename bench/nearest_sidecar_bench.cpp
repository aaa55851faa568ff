// The data side of bench/nearest_bench.py, which drives it; not a Google Benchmark program.
// Three commands, each over raw little-endian files in one work folder:
//   vectors --dir W --rows N --queries Q --dim D [--seed S]
//       clustered vectors: W/vectors.f32 (N rows, node ids 0 .. N-1) and W/queries.f32 (Q rows)
//   sidecar --dir W --dim D --out PATH --fingerprint F [--m M --ef E] [--no-hnsw]
//       the sidecar of attribute "emb" over W/vectors.f32, with an HNSW graph of M links per
//       upper layer (2M at layer 0) built with beam E, unless --no-hnsw; read back before exit
//   truth --dir W --dim D --rows-file R --k K --out PATH
//       for every query, the exact K nearest of the node ids listed in R (u32 each), ranked by
//       (distance in the total order, node id): Q × K u32 node ids
// Exit status 0 on success (and without arguments); a message on standard error otherwise.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../tests/cpp/vector_sidecar_writer.h"
#include "raw_file.h"
#include "store/vector_sidecar.h"
#include "vector/distance.h"

namespace mirelo {
namespace {

using Args = std::map<std::string, std::string>;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "nearest_sidecar_bench: %s\n", message.c_str());
    std::exit(2);
}

const std::string& arg(const Args& args, const std::string& key) {
    const auto it = args.find(key);
    if (it == args.end())
        fail("missing --" + key);
    return it->second;
}

uint64_t number(const Args& args, const std::string& key, std::optional<uint64_t> fallback = {}) {
    if (!args.count(key) && fallback)
        return *fallback;
    const std::string& text = arg(args, key);
    char* end = nullptr;
    const uint64_t v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0')
        fail("--" + key + " wants a number, got " + text);
    return v;
}

template <class T>
std::vector<T> read_raw(const std::string& path) {
    auto values = bench::read_raw<T>(path);
    if (!values)
        fail("cannot read " + path);
    return std::move(*values);
}

template <class T>
void write_raw(const std::string& path, const T* data, size_t count) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count * sizeof(T)));
    if (!f)
        fail("cannot write " + path);
}

void make_vectors(const Args& args) {
    const std::string dir = arg(args, "dir");
    const size_t rows = number(args, "rows"), queries = number(args, "queries");
    const auto dim = static_cast<uint32_t>(number(args, "dim"));
    // One draw for rows and queries, so the queries fall into the same clusters.
    const std::vector<float> all =
        sidecar_test::clustered_vectors(rows + queries, dim, 100, number(args, "seed", 42));
    write_raw(dir + "/vectors.f32", all.data(), rows * dim);
    write_raw(dir + "/queries.f32", all.data() + rows * dim, queries * dim);
}

void make_sidecar(const Args& args) {
    const auto dim = static_cast<uint32_t>(number(args, "dim"));
    sidecar_test::SidecarSpec layout;
    layout.dim = dim;
    layout.data = read_raw<float>(arg(args, "dir") + "/vectors.f32");
    layout.fingerprint = number(args, "fingerprint");
    const size_t rows = layout.data.size() / dim;
    for (size_t i = 0; i < rows; ++i)
        layout.ids.push_back(static_cast<uint32_t>(i));
    const auto start = std::chrono::steady_clock::now();
    if (!args.count("no-hnsw"))
        layout.hnsw = sidecar_test::HnswBuilder(layout.data, dim, VectorMetric::SquaredL2,
                                                static_cast<uint32_t>(number(args, "m", 16)),
                                                static_cast<uint32_t>(number(args, "ef", 100)), 7)
                          .build();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::vector<uint8_t> bytes = sidecar_test::encode_sidecar(layout);
    Result<VectorSidecar> back = parse_vector_sidecar(bytes);
    if (!back.ok())
        fail("the written sidecar does not read back: " + back.error().message);
    const std::string out = arg(args, "out");
    write_raw(out, bytes.data(), bytes.size());
    std::printf("{\"build_seconds\": %.3f, \"bytes\": %zu}\n", seconds, bytes.size());
}

void make_truth(const Args& args) {
    const std::string dir = arg(args, "dir");
    const auto dim = static_cast<uint32_t>(number(args, "dim"));
    const size_t k = number(args, "k");
    const std::vector<float> data = read_raw<float>(dir + "/vectors.f32");
    const std::vector<float> queries = read_raw<float>(dir + "/queries.f32");
    const std::vector<uint32_t> ids = read_raw<uint32_t>(arg(args, "rows-file"));
    const size_t rows = data.size() / dim;
    std::vector<uint32_t> out;
    std::vector<Neighbour> scored;
    for (size_t q = 0; q * dim < queries.size(); ++q) {
        const std::span<const float> query(queries.data() + q * dim, dim);
        scored.clear();
        for (uint32_t id : ids) {
            if (id >= rows)
                fail("row " + std::to_string(id) + " is past the vectors");
            const std::span<const float> row(data.data() + size_t(id) * dim, dim);
            scored.push_back({id, vector_distance(VectorMetric::SquaredL2, query, 0, row, 0)});
        }
        const size_t keep = std::min(k, scored.size());
        std::partial_sort(scored.begin(), scored.begin() + keep, scored.end(),
                          [](const Neighbour& a, const Neighbour& b) {
                              return neighbour_key(a) < neighbour_key(b);
                          });
        for (size_t i = 0; i < keep; ++i)
            out.push_back(scored[i].node);
        for (size_t i = keep; i < k; ++i)
            out.push_back(UINT32_MAX);
    }
    write_raw(arg(args, "out"), out.data(), out.size());
}

}  // namespace
}  // namespace mirelo

int main(int argc, char** argv) {
    if (argc < 2) {
        // `make bench` runs every benchmark program without arguments.
        std::printf("nearest_sidecar_bench: data for bench/nearest_bench.py, which runs it\n");
        return 0;
    }
    mirelo::Args args;
    for (int i = 2; i < argc; ++i) {
        std::string key = argv[i];
        if (key.rfind("--", 0) != 0)
            mirelo::fail("unexpected argument " + key);
        key = key.substr(2);
        if (key == "no-hnsw")
            args[key] = "";
        else if (i + 1 < argc)
            args[key] = argv[++i];
        else
            mirelo::fail("--" + key + " wants a value");
    }
    const std::string command = argv[1];
    if (command == "vectors")
        mirelo::make_vectors(args);
    else if (command == "sidecar")
        mirelo::make_sidecar(args);
    else if (command == "truth")
        mirelo::make_truth(args);
    else
        mirelo::fail("unknown command " + command);
    return 0;
}
