// The sidecar reader, discovery and loading, and the open stage that reports their warnings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "env_guard.h"
#include "store/lazy.h"
#include "store/vector_sidecar.h"
#include "store_test_support.h"
#include "vector_sidecar_writer.h"

namespace mirelo {
namespace {

using sidecar_test::encode_sidecar;
using sidecar_test::HnswSection;
using sidecar_test::SidecarSpec;
using sidecar_test::write_bytes;

// Byte offsets in the tests below depend on this shape: without a graph, three 4-byte ids and six
// floats fill the last 36 bytes.
SidecarSpec small_spec() {
    SidecarSpec s;
    s.ids = {1, 2, 5};
    s.dim = 2;
    s.data = {1, 0, 0, 1, 0.5f, 0.5f};
    return s;
}

// Returns ok on success. kind is written on failure alone, so a caller that checks it has to set
// it beforehand.
std::string parse_error(const std::vector<uint8_t>& bytes, IoErrorKind* kind = nullptr) {
    Result<VectorSidecar> r = parse_vector_sidecar(bytes);
    if (r.ok())
        return "ok";
    if (kind)
        *kind = r.error().kind;
    return r.error().message;
}

// Takes the bytes by value, so the caller's buffer stays intact and edits can be nested. It does
// not resize: at + 4 must lie within the buffer.
std::vector<uint8_t> with_u32(std::vector<uint8_t> b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

TEST(VectorSidecar, FingerprintIsFnv1aOverBothCountsLittleEndian) {
    // The first count of the third pair has eight different bytes, so a wrong byte order would
    // change the hash.
    for (const auto& [nodes, edges] :
         {std::pair<uint64_t, uint64_t>{0, 0}, {3, 5}, {0x0102030405060708ULL, 1}}) {
        // Takes one byte at a time, low byte first, xor before multiply, wrapping at 64 bits. One
        // running hash covers both counts, so their order matters.
        uint64_t h = 0xcbf29ce484222325ULL;
        for (uint64_t word : {nodes, edges})
            for (int i = 0; i < 8; ++i)
                h = (h ^ ((word >> (8 * i)) & 0xff)) * 0x100000001b3ULL;
        EXPECT_EQ(graph_fingerprint(nodes, edges), h);
    }
    EXPECT_NE(graph_fingerprint(3, 5), graph_fingerprint(5, 3));
}

TEST(VectorSidecar, RoundTripsEveryField) {
    SidecarSpec s = small_spec();
    s.metric = 1;
    s.fingerprint = 0xfeedbeef12345678ULL;
    s.name = "émb.x";
    // Row 0 has layers 0 and 1, row 1 has layer 0 and row 2 has none. The entry is row 2, so the
    // top layer of 1 checked below comes from the rows, not from the entry.
    s.hnsw = HnswSection{{7, 8, 9}, 2, {{{1, 2}, {2}}, {{0}}, {}}};
    Result<VectorSidecar> r = parse_vector_sidecar(encode_sidecar(s));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->name, "émb.x");
    EXPECT_EQ(r->ids, s.ids);
    EXPECT_EQ(r->data, s.data);
    EXPECT_EQ(r->dim, 2u);
    EXPECT_EQ(r->fingerprint, s.fingerprint);
    EXPECT_EQ(r->metric, VectorMetric::Cosine);
    ASSERT_TRUE(r->hnsw);
    const HnswGraph& g = *r->hnsw;
    EXPECT_EQ(g.header_words, (std::array<uint32_t, 3>{7, 8, 9}));
    EXPECT_EQ(g.entry, 2u);
    ASSERT_EQ(g.row_count(), 3u);
    EXPECT_EQ(g.layer_count(0), 2u);
    EXPECT_EQ(g.layer_count(2), 0u);
    EXPECT_EQ(std::vector<uint32_t>(g.neighbours_at(0, 0).begin(), g.neighbours_at(0, 0).end()),
              (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(std::vector<uint32_t>(g.neighbours_at(0, 1).begin(), g.neighbours_at(0, 1).end()),
              (std::vector<uint32_t>{2}));
    EXPECT_EQ(g.top_layer, 1u);

    // Moves the sidecar out of r, so the field checks on r have to stand before this. The third
    // row (0.5, 0.5) gets the norm sqrt(0.25 + 0.25).
    const VectorStore store = VectorStore::from_sidecar(std::move(r).value());
    ASSERT_EQ(store.norms.size(), 3u);
    EXPECT_EQ(store.norms[0], 1.0f);
    EXPECT_EQ(store.norms[2], std::sqrt(0.5f));
    EXPECT_TRUE(store.hnsw);
}

TEST(VectorSidecar, ParseFailuresInTheirOrder) {
    const std::vector<uint8_t> good = encode_sidecar(small_spec());
    std::vector<uint8_t> bad_magic = good;
    bad_magic[6] = 1;
    std::vector<uint8_t> metric3 = good;
    metric3[20] = 3;
    metric3.resize(21);  // nothing after the metric byte is read
    SidecarSpec bad_name = small_spec();
    bad_name.name = "\xff";
    SidecarSpec dim0 = small_spec();
    dim0.dim = 0;
    SidecarSpec repeated = small_spec();
    repeated.ids = {3, 3, 4};
    SidecarSpec descending = small_spec();
    descending.ids = {1, 5, 2};
    std::vector<uint8_t> short_vectors = good;
    // The vectors start at offset 51, after 39 bytes up to the ids and 12 of ids. Dropping one
    // byte leaves 23 of the 24 they need.
    short_vectors.pop_back();
    // Counts near 2^32 are never trusted for an allocation: the bytes left decide first.
    std::vector<uint8_t> huge_rows = with_u32(with_u32(good, 12, 0xffffffffu), 16, 0xffffffffu);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        IoErrorKind kind;
        std::string message;
    };
    // Truncation is UnexpectedEof and wrong content is InvalidData; a truncation message gives the
    // offset where the failed read began. For the huge rows, 4294967295 ids of 4 bytes want
    // 17179869180 bytes while 36 are left.
    const std::vector<Case> cases = {
        {"7 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 7),
         IoErrorKind::UnexpectedEof, "truncated sidecar: wanted 8 bytes at offset 0, 7 left"},
        {"bad magic", bad_magic, IoErrorKind::InvalidData,
         "not a mireLO vector sidecar (bad magic)"},
        {"version", with_u32(good, 8, 2), IoErrorKind::InvalidData,
         "sidecar version 2 is not supported (expected 1)"},
        {"short version", std::vector<uint8_t>(good.begin(), good.begin() + 10),
         IoErrorKind::UnexpectedEof, "truncated sidecar: wanted 4 bytes at offset 8, 2 left"},
        {"metric", metric3, IoErrorKind::InvalidData, "unknown metric tag 3"},
        {"name utf-8", encode_sidecar(bad_name), IoErrorKind::InvalidData,
         "invalid utf-8 sequence of 1 bytes from index 0"},
        {"dim 0", encode_sidecar(dim0), IoErrorKind::InvalidData,
         "sidecar declares dim 0 with a non-empty row set"},
        {"repeated id", encode_sidecar(repeated), IoErrorKind::InvalidData,
         "sidecar ids must be strictly ascending"},
        {"descending id", encode_sidecar(descending), IoErrorKind::InvalidData,
         "sidecar ids must be strictly ascending"},
        {"short vectors", short_vectors, IoErrorKind::UnexpectedEof,
         "truncated sidecar: wanted 24 bytes at offset 51, 23 left"},
        {"huge rows", huge_rows, IoErrorKind::UnexpectedEof,
         "truncated sidecar: wanted 17179869180 bytes at offset 39, 36 left"},
    };
    for (const Case& c : cases) {
        // Preset to a kind that no case expects, so a parse that succeeds fails the kind check
        // too.
        IoErrorKind kind = IoErrorKind::Other;
        EXPECT_EQ(parse_error(c.bytes, &kind), c.message) << c.what;
        EXPECT_EQ(kind, c.kind) << c.what;
    }
}

TEST(VectorSidecar, HnswSectionChecks) {
    // rows acts as a switch: 0 clears ids and vectors together, and other values leave the three
    // rows of small_spec.
    const auto with_graph = [](HnswSection h, uint32_t rows = 3) {
        SidecarSpec s = small_spec();
        if (rows == 0) {
            s.ids.clear();
            s.data.clear();
        }
        s.hnsw = std::move(h);
        return encode_sidecar(s);
    };
    EXPECT_EQ(parse_error(with_graph({{0, 0, 0}, 0, {{{1}}, {{0}}}})),
              "hnsw adjacency covers 2 rows but the sidecar holds 3");
    // Valid rows are 0 to 2, so entry 3 is one past the end. Row 0 also links to 9, but the entry
    // point is reported first.
    EXPECT_EQ(parse_error(with_graph({{0, 0, 0}, 3, {{{9}}, {{0}}, {}}})),
              "hnsw entry point 3 out of range (count 3)");
    // Layer 1 of row 1 holds 2, which is valid, and 7, which is not. The first bad link is the one
    // reported, so the 3 in row 2 goes unmentioned.
    EXPECT_EQ(parse_error(with_graph({{0, 0, 0}, 0, {{{1}}, {{0}, {2, 7}}, {{3}}}})),
              "hnsw neighbour 7 of row 1 at layer 1 is out of range (count 3)");
    // No rows: the entry point is not looked at.
    EXPECT_EQ(parse_error(with_graph({{0, 0, 0}, 99, {}}, 0)), "ok");

    // A row record that claims billions of layers or neighbours ends at the file's end.
    std::vector<uint8_t> layers = with_graph({{0, 0, 0}, 0, {{{1}}, {{0}}, {}}});
    // The row records fill the last seven words: layer count, neighbour count and neighbour for
    // rows 0 and 1, then a layer count of 0 for row 2.
    const size_t first_row = layers.size() - 4 * 7;
    // With row 0 claiming billions of layers, the six words after it are read as its layers, and
    // the next count finds no bytes left.
    EXPECT_EQ(parse_error(with_u32(layers, first_row, 0xfffffff0u)),
              fmt::format("truncated sidecar: wanted 4 bytes at offset {}, 0 left", layers.size()));
    // Four bytes on is the first neighbour count. 0x40000000 neighbours of 4 bytes want 4294967296
    // bytes, a size that would wrap to 0 in 32 bits, while five words remain.
    EXPECT_EQ(parse_error(with_u32(layers, first_row + 4, 0x40000000u)),
              fmt::format("truncated sidecar: wanted 4294967296 bytes at offset {}, 20 left",
                          first_row + 8));
    // The offset works out to first_row again, since 44 - 16 is 28: the same layer count, now at
    // the largest 32-bit value.
    EXPECT_EQ(parse_error(with_u32(layers, layers.size() - 4 * 11 + 16, 0xffffffffu)),
              fmt::format("truncated sidecar: wanted 4 bytes at offset {}, 0 left", layers.size()));
}

TEST(VectorSidecar, TrailingBytesAreIgnored) {
    std::vector<uint8_t> plain = encode_sidecar(small_spec());
    // Without a graph, bytes after the vectors must not be taken for the start of one.
    plain.insert(plain.end(), {1, 2, 3});
    EXPECT_EQ(parse_error(plain), "ok");
    SidecarSpec s = small_spec();
    s.hnsw = HnswSection{{0, 0, 0}, 0, {{{1}}, {{0}}, {}}};
    std::vector<uint8_t> graph = encode_sidecar(s);
    graph.insert(graph.end(), {9, 9, 9, 9, 9});
    EXPECT_EQ(parse_error(graph), "ok");
    SidecarSpec empty;
    EXPECT_EQ(parse_error(encode_sidecar(empty)), "ok");
}

TEST(VectorSidecar, FileNamesThatNameAnAttribute) {
    struct Case {
        const char* db;
        const char* file;
        std::optional<std::string> attr;
    };
    // A match is the database name, then .vec., then a non-empty attribute, which may itself hold
    // dots. a.db and a.db2 do not match each other's files in either direction. The database name
    // may hold bytes that are not UTF-8, whereas such bytes in the attribute come back as the
    // replacement character.
    const std::vector<Case> cases = {
        {"graph.db", "graph.db.vec.embedding", "embedding"},
        {"dir/graph.db", "dir/graph.db.vec.a.b", "a.b"},
        {"graph.db", "graph.db.vec.", std::nullopt},
        {"graph.db", "graph.vec.x", std::nullopt},
        {"a.db", "a.db2.vec.x", std::nullopt},
        {"a.db2", "a.db.vec.x", std::nullopt},
        {"a.db", "x/..", std::nullopt},
        {"/", "/.vec.x", std::nullopt},
        {"g\xff.db", "g\xff.db.vec.\xfe", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vector_sidecar_attr(c.db, c.file), c.attr) << c.db << " " << c.file;
}

struct SidecarDir {
    std::string db;
    std::string dir;
    explicit SidecarDir(const std::string& name) {
        db = store_test::temp_path(name, "g.db");
        dir = db.substr(0, db.rfind('/'));
    }
    std::string file(const std::string& attr) const { return db + ".vec." + attr; }
};

TEST(VectorSidecar, LoadSkipsEachBadFileWithItsWarning) {
    SidecarDir d("vec_load");
    // No database file is written: the loader gets the expected fingerprint as an argument and
    // needs d.db just as a path.
    const uint64_t fp = graph_fingerprint(10, 4);
    SidecarSpec ok = small_spec();
    ok.fingerprint = fp;
    ok.name = "b_ok";
    write_bytes(d.file("b_ok"), encode_sidecar(ok));
    SidecarSpec stale = ok;
    stale.name = "wrong";  // the fingerprint is compared first
    stale.fingerprint = 0xabc;
    write_bytes(d.file("c_stale"), encode_sidecar(stale));
    // The fingerprint is right, so this file passes the first check and reaches the comparison of
    // names.
    SidecarSpec misnamed = ok;
    misnamed.name = "other";
    write_bytes(d.file("d_misnamed"), encode_sidecar(misnamed));
    write_bytes(d.file("a_short"), {'M', 'I', 'V'});
    ::mkdir(d.file("e_dir").c_str(), 0700);
    ::unlink(d.file("f_fifo").c_str());
    // Opening a FIFO for reading normally waits for a writer, so a loader that did not check the
    // file type first could hang here. The unlink above removes one left by an earlier run, on
    // which mkfifo would fail.
    ASSERT_EQ(::mkfifo(d.file("f_fifo").c_str(), 0600), 0);
    write_bytes(d.dir + "/g.db2.vec.b_ok", encode_sidecar(ok));  // another database's

    const VectorSidecarLoad load = load_vector_sidecars(d.db, fp);
    EXPECT_TRUE(load.vectors_enabled);
    ASSERT_EQ(load.stores.size(), 1u);
    const VectorStore& vs = *load.stores.at("b_ok");
    EXPECT_EQ(vs.ids, ok.ids);
    EXPECT_EQ(vs.vector_of(5)->size(), 2u);
    // Warnings follow the attribute order from a_short to f_fifo, and b_ok adds none. The
    // comparison below fixes their order and number as well as their text.
    const std::vector<std::string> expected = {
        fmt::format(
            "vector sidecar `{0}`: {0}: truncated sidecar: wanted 8 bytes at offset 0, 3 left",
            d.file("a_short")),
        fmt::format("vector sidecar `{}` was built for a different graph (fingerprint 0xabc vs "
                    "{:#x}); skipping. "
                    "Rebuild it with tovrane.",
                    d.file("c_stale"), fp),
        fmt::format("vector sidecar `{}` declares attribute `other` but is named for `d_misnamed`; "
                    "skipping.",
                    d.file("d_misnamed")),
        fmt::format("vector sidecar `{0}`: {0}: not a regular file", d.file("e_dir")),
        fmt::format("vector sidecar `{0}`: {0}: not a regular file", d.file("f_fifo")),
    };
    EXPECT_EQ(load.warnings, expected);
}

TEST(VectorSidecar, DiscoveryIsSortedAndUsesTheCurrentDirectoryForABareName) {
    SidecarDir d("vec_list");
    // The files are empty and created out of order: listing goes by name without parsing them, and
    // the sorting has to come from the listing.
    for (const char* attr : {"zeta", "alpha", "mid.x"})
        write_bytes(d.file(attr), {});
    const auto listed = list_vector_sidecars(d.db);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], std::make_pair(std::string("alpha"), d.file("alpha")));
    EXPECT_EQ(listed[1].first, "mid.x");
    EXPECT_EQ(listed[2].first, "zeta");

    char cwd[4096];
    // The working directory belongs to the whole process. It is restored before the result is
    // checked, since a failed assertion returns early and would leave later tests in the wrong
    // place.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(d.dir.c_str()), 0);
    const auto bare = list_vector_sidecars("g.db");
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_EQ(bare.size(), 3u);
    EXPECT_EQ(bare[0].second, "./g.db.vec.alpha");
    // A missing directory counts as having no sidecars and is not an error.
    EXPECT_TRUE(list_vector_sidecars(d.dir + "/missing/g.db").empty());
}

TEST(VectorSidecar, OpenLoadsTheStoresWarnsAndHonoursTheSwitch) {
    SidecarDir d("vec_open");
    {
        // Creates an empty graph; the block ends the store's life before the same path is opened
        // again.
        auto created = LazyGraphStore::open_or_create(d.db);
        ASSERT_TRUE(created.ok()) << created.error().message;
    }
    SidecarSpec ok = small_spec();
    ok.fingerprint = graph_fingerprint(0, 0);
    // The spec keeps its default name, which has to be emb to agree with the file name.
    write_bytes(d.file("emb"), encode_sidecar(ok));
    SidecarSpec stale = ok;
    stale.name = "old";
    stale.fingerprint = 1;
    write_bytes(d.file("old"), encode_sidecar(stale));
    const std::string warning = fmt::format(
        "warning: vector sidecar `{}` was built for a different graph (fingerprint 0x1 vs {:#x}); "
        "skipping. Rebuild "
        "it with tovrane.\n",
        d.file("old"), graph_fingerprint(0, 0));

    {
        EnvGuard trace("MIRELO_TRACE_OPEN", "");
        ::testing::internal::CaptureStderr();
        auto r = LazyGraphStore::open(d.db);
        // Ends the capture before the assertions, so a failed one cannot leave stderr redirected.
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r.ok()) << r.error().message;
        ASSERT_NE((*r)->vector_store("emb"), nullptr);
        EXPECT_EQ((*r)->vector_store("emb")->dim, 2u);
        EXPECT_EQ((*r)->vector_store("old"), nullptr);
        // Searched for, not compared, since stderr also holds trace output here; the second open
        // compares the whole text.
        EXPECT_NE(err.find(warning), std::string::npos) << err;
        EXPECT_NE(err.find("s  (1 attributes: emb)\n"), std::string::npos) << err;
        // An inserted node withdraws the stores until the overlay is clean again.
        ASSERT_TRUE((*r)->insert_node(LabelType::Star{}, {}).ok());
        EXPECT_EQ((*r)->vector_store("emb"), nullptr);
        (*r)->discard_overlay();
        // The stores were withheld and not dropped: discarding the overlay brings them back
        // without another open.
        EXPECT_NE((*r)->vector_store("emb"), nullptr);
    }
    {
        EnvGuard off("MIRELO_DISABLE_VECTORS", "");
        ::testing::internal::CaptureStderr();
        auto r = LazyGraphStore::open(d.db);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(err, warning);  // still read and checked, and no trace line without the switch
        // The lookup hides the store although it is loaded and still in vector_stores, so code
        // that reads that map directly bypasses the switch.
        EXPECT_EQ((*r)->vector_store("emb"), nullptr);
        EXPECT_EQ((*r)->vector_stores.size(), 1u);
    }
}

}  // namespace
}  // namespace mirelo
