// The LTJ sidecar: round trips in both representations, every refusal, damage that passes the
// framing, the temporary file's rules, and the context's load-or-build with its trace lines.
#include "runtime/ltj/persist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "base/file_io.h"
#include "runtime/engine.h"
#include "runtime/ltj/iterator.h"
#include "store/save.h"
#include "triple_index_fixture.h"

namespace mirelo {
namespace {

using ltj_test::GraphFile;
using ltj_test::ScopedEnv;
using ltj_test::TestEdge;

// Every quad the cursors give when the columns are fixed in this order, ascending.
std::vector<Quad> walk(const TripleIndex& index, std::array<uint8_t, 3> order) {
    // Quad slots are filled by column, not by depth, so under the order {2, 0, 1} the first value
    // fixed still lands in q[2]. Results from different orders can therefore be compared directly.
    std::vector<Quad> out;
    TripleCursor c = TripleCursor::open({}, index);
    Quad q{};
    // A lambda cannot name itself, so it takes itself as `self` to recurse. Each depth fixes one
    // more column of the cursor.
    auto level = [&](auto& self, unsigned depth) -> void {
        // With all three columns fixed the cursor stands on one triple. Parallel edges share it,
        // so one triple can add several quads that differ only in their edge id.
        if (depth == 3) {
            for (EdgeId e : c.edge_ids())
                out.push_back({q[0], q[1], q[2], e});
            return;
        }
        const uint8_t col = order[depth];
        for (uint32_t v : c.distinct(col)) {
            q[col] = v;
            // down() and up() have to stay paired around the recursion: the next v of this loop
            // must start from the state that distinct(col) was asked in.
            c.down(col, v);
            self(self, depth + 1);
            c.up(col);
        }
    };
    level(level, 0);
    // The cursor delivers quads in the fixing order. Sorting by column makes the result
    // independent of it.
    std::sort(out.begin(), out.end());
    return out;
}

// The cursor answers under all six fixing orders, with labels as names.
std::vector<std::vector<std::tuple<uint32_t, std::string, uint32_t, uint32_t>>> answers(
    const TripleIndex& index) {
    // Label ids are an index's own numbering, so names are compared instead. at() throws on a
    // label id outside the dictionary rather than reading past it.
    std::vector<std::vector<std::tuple<uint32_t, std::string, uint32_t, uint32_t>>> all;
    for (const auto& order : kOrders) {
        auto& named = all.emplace_back();
        for (const Quad& q : walk(index, order))
            named.emplace_back(q[0], index.label_names().at(q[1]), q[2], q[3]);
        // walk() sorted by label id, and id order need not be name order, so the tuples are sorted
        // again once the names are in.
        std::sort(named.begin(), named.end());
    }
    return all;
}

// The generator starts from a fixed seed, so a test meets the same graph in each run and a failing
// position can be reproduced.
std::vector<TestEdge> sample_edges(uint32_t nodes, uint32_t edges, unsigned seed) {
    std::mt19937 rng(seed);
    return ltj_test::random_edges(rng, nodes, edges);
}

// Pairs the text put into MIRELO_LTJ_REPR with the representation it must select. The text also
// becomes the suffix of the test name, so it may hold only characters gtest accepts there.
struct ReprCase {
    const char* repr;
    IndexRepr kind;
};

class SidecarRoundTrip : public ::testing::TestWithParam<ReprCase> {};

TEST_P(SidecarRoundTrip, GivesTheSameCursorAnswers) {
    // The variable is read when an index is built, so it has to be set before the loop and stay
    // set through it.
    ScopedEnv repr("MIRELO_LTJ_REPR", GetParam().repr);
    const std::vector<std::vector<TestEdge>> graphs = {
        {},                                                         // no edges
        {{0, 1, true, {}}, {1, 1, false, {}}, {2, 0, false, {}}},   // unlabelled only
        sample_edges(30, 400, 7),                                   // labels, loops, parallels
        {{0, 1, true, {"caf\xc3\xa9"}}, {1, 2, true, {"A", "B"}}},  // a non-ASCII label
    };
    for (const auto& edges : graphs) {
        GraphFile g(30, edges);
        const TripleIndex built = TripleIndex::build(*g, false);
        // Confirms that the environment took effect. Otherwise both parameters could run the same
        // representation and still pass.
        ASSERT_EQ(built.repr().kind(), GetParam().kind);
        const GraphCounters counters = *g->persisted_graph_counters();
        const std::vector<uint8_t> image = encode_ltj_sidecar(built, counters);
        // Fields are padded to 8 bytes, so the whole image is a multiple of 8 as well.
        EXPECT_EQ(image.size() % 8, 0u);
        auto read = parse_ltj_sidecar(image, counters, GetParam().kind);
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(read->label_names(), built.label_names());
        EXPECT_EQ(read->repr().kind(), GetParam().kind);
        // Compares what queries would see, under all the fixing orders, and not just the stored
        // arrays.
        EXPECT_EQ(answers(*read), answers(built));
        // What is read back encodes to the same bytes.
        EXPECT_EQ(encode_ltj_sidecar(*read, counters), image);
    }
}

// The last argument names the cases by representation, giving for example
// BothForms/SidecarRoundTrip.GivesTheSameCursorAnswers/compact instead of a bare index.
INSTANTIATE_TEST_SUITE_P(BothForms, SidecarRoundTrip,
                         ::testing::Values(ReprCase{"compact", IndexRepr::Compact},
                                           ReprCase{"array", IndexRepr::Array}),
                         [](const auto& info) { return std::string(info.param.repr); });

class SidecarImage : public ::testing::Test {
  protected:
    // The sizes reappear in the expected messages: node ids run from 0 to 11 and edge ids from 0
    // to 59, so 12 and 60 are the first values out of range.
    SidecarImage() : g_(12, sample_edges(12, 60, 3)) {}

    // Builds a fresh index under the wanted representation and encodes it. The environment
    // override only has to live until build() has returned.
    std::vector<uint8_t> image(IndexRepr repr) {
        ScopedEnv env("MIRELO_LTJ_REPR", std::string(index_repr_text(repr)));
        return encode_ltj_sidecar(TripleIndex::build(*g_, false), counters());
    }
    GraphCounters counters() { return *g_->persisted_graph_counters(); }
    // Success is turned into the text "accepted", so a test can compare one string whether the
    // parser refused or not, and a wrongly accepted image shows up readably in the failure.
    std::string error_of(std::span<const uint8_t> bytes, IndexRepr wanted) {
        auto r = parse_ltj_sidecar(bytes, counters(), wanted);
        return r ? std::string("accepted") : r.error().to_string();
    }

    GraphFile g_;
};

// Writes v with its low byte first, as the image stores it: 300 becomes 2C 01 00 00. There is no
// bounds check, so at + 4 must not exceed the size of b.
void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The patches rely on the header layout: 8 bytes of magic, the version at 8, the word size at 12,
// the byte order mark at 16 and the representation at 32. The header ends at 40, where the label
// count begins.
TEST_F(SidecarImage, HeaderRefusalsInOrder) {
    const std::vector<uint8_t> good = image(IndexRepr::Compact);
    // Each change works on its own copy of the good image, so one case's fault never carries into
    // the next.
    auto patched = [&](auto change) {
        std::vector<uint8_t> b = good;
        change(b);
        return b;
    };
    // One flipped bit of the file identity is enough to give another fingerprint. The image keeps
    // the one it was written with, while the parser computes its own from the counters it is
    // handed.
    GraphCounters other = counters();
    other.file_identity ^= 1;
    const std::string recomputed = std::to_string(ltj_graph_fingerprint(other));
    const std::string stored = std::to_string(ltj_graph_fingerprint(counters()));

    // 39 bytes is one short of the header. 45 bytes has a whole header but only 5 of the 8 bytes
    // of the label count, so the refusal names that field instead.
    const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
        {std::vector<uint8_t>(good.begin(), good.begin() + 39),
         "sidecar is shorter than its header"},
        {patched([](auto& b) { b[7] = '2'; }), "not an LTJ sidecar"},
        {patched([](auto& b) { put_u32(b, 8, 1); }), "sidecar version 1 is not 2"},
        {patched([](auto& b) { put_u32(b, 12, 32); }), "sidecar was written on a 32-bit build"},
        {patched([](auto& b) { std::reverse(b.begin() + 16, b.begin() + 24); }),
         "sidecar was written with the other endianness"},
        {std::vector<uint8_t>(good.begin(), good.begin() + 45), "sidecar ends inside label count"},
        {patched([](auto& b) { b[32] = 7; }), "sidecar is damaged: unknown representation 7"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(error_of(bytes, IndexRepr::Compact), text);
    // These images are undamaged. They are refused only because the caller asked for the other
    // representation, and both directions are tried.
    EXPECT_EQ(error_of(good, IndexRepr::Array),
              "sidecar holds the compact index, this session wants array");
    EXPECT_EQ(error_of(image(IndexRepr::Array), IndexRepr::Compact),
              "sidecar holds the array index, this session wants compact");
    auto changed = parse_ltj_sidecar(good, other, IndexRepr::Compact);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().to_string(),
              fmt::format("graph changed (fingerprint {}, expected {})", stored, recomputed));
}

// Every cut of a valid image is refused, and together the cuts name every field.
TEST_F(SidecarImage, EveryCutIsATruncationNamingItsField) {
    // The label fields are common to both forms and the rest belongs to one of them. The sets are
    // compared for equality, so a field that no cut names and a name not listed here both fail.
    const std::map<IndexRepr, std::set<std::string>> fields = {
        {IndexRepr::Compact,
         {"label count", "label length", "label", "raw_len", "leaf_offsets", "leaf_eids",
          "bitvector length", "zero count", "bitvector words", "select samples", "sequence width",
          "sequence length", "sequence data", "leaf base"}},
        {IndexRepr::Array, {"label count", "label length", "label", "ordering length", "ordering"}},
    };
    for (const auto& [repr, expected] : fields) {
        const std::vector<uint8_t> good = image(repr);
        std::set<std::string> seen;
        // Cuts start at 40 because anything shorter is refused as a short header, with a text that
        // lacks the prefix checked below.
        for (size_t n = 40; n < good.size(); ++n) {
            const std::string e = error_of(std::span(good).first(n), repr);
            const std::string prefix = "sidecar ends inside ";
            // A cut inside the last padding still holds every field.
            if (e == "accepted")
                continue;
            // rfind with position 0 can only match at the start, which makes this a starts-with
            // test.
            ASSERT_EQ(e.rfind(prefix, 0), 0u) << n << ": " << e;
            seen.insert(e.substr(prefix.size()));
        }
        EXPECT_EQ(seen, expected);
    }
}

// Damage that keeps the framing intact is found before any cursor runs.
TEST_F(SidecarImage, DamageInsideTheFramingMeansRebuild) {
    // The array form is used because its quads have fixed places in the image, so single values
    // can be hit by offset.
    const std::vector<uint8_t> arrays = image(IndexRepr::Array);
    // The labels section of this graph, then ordering 0's first quad.
    size_t pos = 40;
    // Reads a little-endian count by going from the highest byte down: 2C 01 followed by zeros
    // gives 0x012C, which is 300. It reads the undamaged image, so offsets do not shift while a
    // copy is being changed.
    auto u64_at = [&](size_t at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | arrays[at + i];
        return v;
    };
    const uint64_t labels = u64_at(pos);
    pos += 8;
    // Each label is an 8-byte length followed by its text padded to a multiple of 8. A one-byte
    // label takes 8 + 8 = 16 bytes, a nine-byte label 8 + 16 = 24, and an empty one just the 8.
    size_t first_label = pos;
    for (uint64_t i = 0; i < labels; ++i)
        pos += 8 + (u64_at(pos) + 7) / 8 * 8;
    const size_t quads = pos + 8;  // after ordering 0's count
    // The swap below exchanges two quads, so the ordering must hold at least two.
    ASSERT_GE(u64_at(pos), 2u);

    // Applies one change to a copy of the array image and returns the parser's verdict on it.
    auto with = [&](auto change) {
        std::vector<uint8_t> b = arrays;
        change(b);
        return error_of(b, IndexRepr::Array);
    };
    // Overwrites the first column of the first quad. Ids run from 0 to 11, so 12 tests the exact
    // limit.
    EXPECT_EQ(with([&](auto& b) { put_u32(b, quads, 12); }),
              "sidecar is damaged: ordering 0 holds 12 in quad 0, past its column's 12 ids");
    // A quad is four 32-bit values, so byte 12 of it is where the edge id starts.
    EXPECT_EQ(with([&](auto& b) { put_u32(b, quads + 12, 60); }),
              "sidecar is damaged: edge id 60 past the graph's 60 edges");
    // Exchanges the first two 16-byte quads. Their values stay in range, so only the order is
    // wrong, and it shows at quad 1, the first one smaller than its predecessor.
    EXPECT_EQ(with([&](auto& b) {
                  std::swap_ranges(b.begin() + quads, b.begin() + quads + 16,
                                   b.begin() + quads + 16);
              }),
              "sidecar is damaged: ordering 0 is not sorted at quad 1");
    // Two labels read as the same name.
    ASSERT_GE(labels, 2u);
    // Copies the whole first entry, length and padding included, over the start of the second. The
    // framing after it survives only if both entries take the same number of bytes.
    EXPECT_EQ(with([&](auto& b) {
                  const size_t second = first_label + 8 + (u64_at(first_label) + 7) / 8 * 8;
                  std::copy(b.begin() + first_label, b.begin() + second, b.begin() + second);
              }).rfind("sidecar is damaged: label 1 is listed twice", 0),
              0u);

    // Compact: any byte flipped in the body is refused or reads back an index the cursors walk
    // safely (the sanitizer builds watch the walk).
    const std::vector<uint8_t> compact = image(IndexRepr::Compact);
    // Counts the refusals, because the loop itself accepts either outcome and would also pass with
    // a parser that checked nothing.
    size_t refused = 0;
    // The body starts at 48, after the 40-byte header and the 8-byte label count. XOR with a
    // nonzero value changes the byte whatever it held.
    for (size_t i = 48; i < compact.size(); ++i) {
        std::vector<uint8_t> b = compact;
        b[i] ^= 0x5A;
        auto r = parse_ltj_sidecar(b, counters(), IndexRepr::Compact);
        if (!r) {
            ++refused;
            continue;
        }
        (void)answers(*r);
    }
    // Some flips give another valid index, so not all can be refused, but more than half must be.
    EXPECT_GT(refused, (compact.size() - 48) / 2);
}

TEST_F(SidecarImage, InvalidLabelBytesReadAsReplacementCharacters) {
    std::vector<uint8_t> b = image(IndexRepr::Array);
    // The first label's length is at 48, after the header and the label count, and its text
    // follows at 56. The patch below replaces the whole name only if that length is 1.
    ASSERT_EQ(b[48], 1u);  // the first label is one byte long
    const char original = static_cast<char>(b[56]);
    // 0xFF cannot occur in valid UTF-8. The name comes back as U+FFFD, three bytes long, although
    // the stored length is still 1.
    b[56] = 0xFF;
    auto r = parse_ltj_sidecar(b, counters(), IndexRepr::Array);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->label_names()[0], "\xEF\xBF\xBD");
    EXPECT_NE(r->label_names()[0], std::string(1, original));
}

// The reader takes each trie's level-0 tables in its check walk: they must be the ones the bits
// give, whether the level-0 bitmap pays for every id of the column, only for the ids the trie
// holds (few values, all small, in a large graph), or not at all (few values far apart).
TEST(SidecarLevel0Tables, TheCheckWalkGivesTheTablesOfTheBits) {
    // Only the compact form has tries, so the array form has nothing to compare here.
    ScopedEnv repr("MIRELO_LTJ_REPR", "compact");
    std::vector<TestEdge> far_apart;
    // Sources run from 0 to 11 * 8191 = 90101 and targets from 0 to 11 * 5003 = 55033, which keeps
    // both inside the 100000 nodes this graph is given below.
    for (uint32_t i = 0; i < 12; ++i)
        far_apart.push_back({i * 8191, (i * 5003) % 100000, i % 3 != 0, {}});
    // Built as if for 90 nodes but placed in a graph of 100000, so the ids in use fill only the
    // low end of the column.
    std::vector<TestEdge> small_ids = sample_edges(90, 700, 4);
    const std::vector<std::pair<uint32_t, std::vector<TestEdge>>> graphs = {
        {5, {}},                               // six empty tries
        {3, {{1, 1, true, {}}}},               // one loop
        {3000, sample_edges(3000, 30000, 8)},  // dense ids, past the walk's chunks
        {100000, small_ids},                   // the bitmap pays for the values only
        {100000, far_apart},                   // it does not pay
    };
    for (const auto& [nodes, edges] : graphs) {
        GraphFile g(nodes, edges);
        const GraphCounters counters = *g->persisted_graph_counters();
        const std::vector<uint8_t> image =
            encode_ltj_sidecar(TripleIndex::build(*g, false), counters);
        auto read = parse_ltj_sidecar(image, counters, IndexRepr::Compact);
        ASSERT_TRUE(read) << read.error().to_string();
        for (unsigned o = 0; o < 6; ++o) {
            const CompactTrie& walked = read->repr().compact()->tries[o];
            // index_level0() runs on a copy, so `walked` keeps the tables the parser filled in and
            // the two can be compared.
            CompactTrie scanned = walked;
            scanned.index_level0();
            const std::string what =
                fmt::format("{} nodes, {} edges, trie {}", nodes, edges.size(), o);
            EXPECT_EQ(walked.level1_start, scanned.level1_start) << what;
            EXPECT_EQ(walked.level2_start, scanned.level2_start) << what;
            EXPECT_EQ(walked.level0_bits, scanned.level0_bits) << what;
            EXPECT_EQ(walked.level0_rank, scanned.level0_rank) << what;
        }
    }
}

// ---- tries larger than the reader's chunks, and files larger than its window ----

class LargeSidecar : public ::testing::Test {
  protected:
    // Node ids need 12 bits, so the first id past the graph (3000) still fits a trie's values.
    LargeSidecar() : g_(3000, sample_edges(3000, 30000, 9)) {}
    // The error_code overload keeps the destructor from throwing when the file is absent or cannot
    // be removed.
    ~LargeSidecar() override {
        std::error_code ec;
        std::filesystem::remove(ltj_sidecar_path(g_->path), ec);
    }
    GraphCounters counters() { return *g_->persisted_graph_counters(); }
    std::string error_of(std::span<const uint8_t> bytes, IndexRepr wanted) {
        auto r = parse_ltj_sidecar(bytes, counters(), wanted);
        return r ? std::string("accepted") : r.error().to_string();
    }

    GraphFile g_;
};

// Read from the file, arrays go straight into their vectors and small fields through a window:
// every cut of the file, at window edges too, gives what parsing the same bytes gives.
TEST_F(LargeSidecar, TheFileReadsAsItsImage) {
    for (const IndexRepr repr : {IndexRepr::Compact, IndexRepr::Array}) {
        ScopedEnv env("MIRELO_LTJ_REPR", std::string(index_repr_text(repr)));
        const TripleIndex built = TripleIndex::build(*g_, false);
        const std::vector<uint8_t> image = encode_ltj_sidecar(built, counters());
        // The cuts below go up to the fourth 65536-byte edge, so the image has to be longer than
        // 262144 bytes for them to fall inside it.
        ASSERT_GT(image.size(), size_t{4} << 16);
        ASSERT_TRUE(write_ltj_sidecar(built, counters()));
        auto loaded = load_ltj_sidecar(counters(), repr);
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        EXPECT_EQ(encode_ltj_sidecar(*loaded, counters()), image);

        // The label count fills bytes 40 to 47. These cuts leave it one byte long, one byte short,
        // just complete, and followed by a single byte of the next field; the last one drops only
        // the final byte.
        std::vector<size_t> cuts = {41, 47, 48, 49, image.size() - 1};
        // Takes 16 cuts around each of the four edges, from 8 bytes before to 7 after: 65528 to
        // 65543 for the first. A field of 8 bytes is thus split at each possible place.
        for (size_t edge = size_t{1} << 16; edge <= size_t{4} << 16; edge += size_t{1} << 16)
            for (size_t d = 0; d < 16; ++d)
                cuts.push_back(edge - 8 + d);
        // Adds roughly fifty evenly spaced cuts, so the large arrays are also cut far from an
        // edge.
        for (size_t n = 40; n < image.size(); n += image.size() / 50)
            cuts.push_back(n);
        for (const size_t n : cuts) {
            {
                // The stream sits in its own block so that it is flushed and closed before the
                // file is loaded. Opening with trunc drops what the previous, possibly longer, cut
                // left.
                std::ofstream out(ltj_sidecar_path(g_->path), std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(image.data()),
                          static_cast<std::streamsize>(n));
            }
            auto cut = load_ltj_sidecar(counters(), repr);
            // The expected text comes from parsing the same bytes in memory, so file reading must
            // agree with it on acceptance as well as on the field named.
            EXPECT_EQ(cut ? std::string("accepted") : cut.error().to_string(),
                      error_of(std::span(image).first(n), repr))
                << index_repr_text(repr) << " cut at " << n;
        }
    }
}

// A clear bit marks the first value of a group and a set bit one that continues it. Position 70 is
// bit 6 of word 1.
bool starts_group(const CompactTrie& t, uint64_t p) {
    return ((t.bits.words[p / 64] >> (p % 64)) & 1) == 0;
}

// Values are packed low bit first and may straddle two words: at width 12, value 5 takes bits 60
// to 71, four in word 0 and eight in word 1. Bits of v above the width are dropped, so v has to
// fit; 3000 needs exactly 12.
void put_value(PackedSeq& s, uint64_t i, uint32_t v) {
    for (unsigned b = 0; b < s.width; ++b) {
        const uint64_t bit = i * s.width + b;
        const uint64_t mask = uint64_t{1} << (bit % 64);
        // Clears as well as sets, since the slot already holds a value that must be replaced, not
        // merged with.
        s.words[bit / 64] = (v >> b) & 1 ? s.words[bit / 64] | mask : s.words[bit / 64] & ~mask;
    }
}

// Damage deep inside the tries, past the first chunks the reader decodes, is found; with more
// than one fault the first position is the one reported.
TEST_F(LargeSidecar, DamageIsFoundPastTheFirstChunksAndReportedInPositionOrder) {
    ScopedEnv env("MIRELO_LTJ_REPR", "compact");
    const TripleIndex built = TripleIndex::build(*g_, false);
    const CompactIndex& good = *built.repr().compact();
    const uint64_t labels = built.label_names().size();
    // Damages a copy of the index and encodes that, instead of patching bytes. The framing is then
    // written consistently around the wrong value, and the parser's content checks have to find
    // it.
    auto error_with = [&](auto change) {
        CompactIndex c = good;
        change(c.tries);
        const TripleIndex damaged =
            TripleIndex::from_sidecar_parts(IndexRepresentation{std::move(c)}, built.label_names());
        return error_of(encode_ltj_sidecar(damaged, counters()), IndexRepr::Compact);
    };
    // The first leaf at or after `from` that `fits`.
    auto leaf = [](const CompactTrie& t, uint64_t from, auto fits) {
        for (uint64_t p = from; p < t.seq.len; ++p)
            if (fits(p))
                return p;
        ADD_FAILURE() << "no such leaf";
        return t.seq.len - 1;
    };

    const CompactTrie& t0 = good.tries[0];
    // More than 8192 leaves ensure that the search from leaf 5000 has room to find one.
    ASSERT_GT(t0.seq.len - t0.leaf_base, 8u * 1024);
    // A position that does not start a group has its predecessor in the same group. Copying that
    // value over it shows that equal neighbours are refused too, not only descending ones.
    const uint64_t inside =
        leaf(t0, t0.leaf_base + 5000, [&](uint64_t p) { return !starts_group(t0, p); });
    EXPECT_EQ(error_with([&](auto& tries) {
                  put_value(tries[0].seq, inside, tries[0].seq.get(inside - 1));
              }),
              fmt::format("sidecar is damaged: trie 0 is not ascending at position {}", inside));

    const CompactTrie& t4 = good.tries[4];
    // The middle level lies between level0_len() and leaf_base. It must be longer than 4096
    // entries for its third-last one to be well past the start.
    ASSERT_GT(t4.leaf_base - t4.level0_len(), 4u * 1024);
    const uint64_t late_parent = t4.leaf_base - 3;
    EXPECT_EQ(error_with([&](auto& tries) { put_value(tries[4].seq, late_parent, 3000); }),
              fmt::format("sidecar is damaged: trie 4 holds 3000 at position {}, past its "
                          "column's 3000 ids",
                          late_parent));

    // Trie 1 ends with the labels: a label past the dictionary, and before it (in position
    // order, though the walk meets it later) a parent out of order.
    const CompactTrie& t1 = good.tries[1];
    // The value written here is the label count, one more than the largest valid label id.
    const uint64_t late_label = t1.seq.len - 2;
    EXPECT_EQ(error_with([&](auto& tries) {
                  put_value(tries[1].seq, late_label, static_cast<uint32_t>(labels));
              }),
              fmt::format("sidecar is damaged: trie 1 holds {} at position {}, past its "
                          "column's {} ids",
                          labels, late_label, labels));
    const uint64_t parent =
        leaf(t1, t1.leaf_base - 50, [&](uint64_t p) { return !starts_group(t1, p); });
    // The search starts 50 positions before the leaves and could run into them. The case needs a
    // middle-level position, which comes before any leaf.
    ASSERT_LT(parent, t1.leaf_base);
    EXPECT_EQ(error_with([&](auto& tries) {
                  put_value(tries[1].seq, late_label, static_cast<uint32_t>(labels));
                  put_value(tries[1].seq, parent, tries[1].seq.get(parent - 1));
              }),
              fmt::format("sidecar is damaged: trie 1 is not ascending at position {}", parent));

    // Still ascending and inside the graph, but another triple than trie 0 holds.
    const CompactTrie& t5 = good.tries[5];
    // Picks the last value of a group, where adding 1 cannot collide with a following one: 17, 40
    // becomes 17, 41. The end test comes first so that starts_group() is not asked about a
    // position past the sequence.
    const uint64_t last = leaf(t5, t5.leaf_base + 5000, [&](uint64_t p) {
        return (p + 1 == t5.seq.len || starts_group(t5, p + 1)) && t5.seq.get(p) + 1 < 3000;
    });
    EXPECT_EQ(
        error_with([&](auto& tries) { put_value(tries[5].seq, last, tries[5].seq.get(last) + 1); }),
        "sidecar is damaged: trie 5 holds other triples than trie 0");
}

// Each part is checked as soon as it is read, but what is found is reported in the order of the
// checks: the framing of every trie, then how the tries agree, then their content, then the
// leaf edge ids.
TEST_F(LargeSidecar, FaultsFoundEarlyAreReportedInTheOrderOfTheChecks) {
    ScopedEnv env("MIRELO_LTJ_REPR", "compact");
    const TripleIndex built = TripleIndex::build(*g_, false);
    // Like the helper of the test above, but the change receives the whole index, because raw_len
    // and leaf_eids lie outside the tries.
    auto error_with = [&](auto change) {
        CompactIndex c = *built.repr().compact();
        change(c);
        const TripleIndex damaged =
            TripleIndex::from_sidecar_parts(IndexRepresentation{std::move(c)}, built.label_names());
        return error_of(encode_ltj_sidecar(damaged, counters()), IndexRepr::Compact);
    };
    // The four faults below each trip a different stage. Node ids end at 2999 and edge ids at
    // 29999, so 3000 and 30000 are the first values refused.
    const uint64_t leaf3 = built.repr().compact()->tries[3].seq.len - 1;
    auto content = [&](CompactIndex& c) { put_value(c.tries[3].seq, leaf3, 3000); };
    auto leaf_id = [](CompactIndex& c) { c.leaf_eids[0] = 30000; };
    auto framing = [](CompactIndex& c) { c.tries[5].bits.select_samples[0] += 1; };
    auto agreement = [](CompactIndex& c) { c.raw_len += 1; };

    const std::string content_text = fmt::format(
        "sidecar is damaged: trie 3 holds 3000 at position {}, past its column's 3000 ids", leaf3);
    const std::string leaf_text = "sidecar is damaged: edge id 30000 past the graph's 30000 edges";
    const std::string framing_text =
        "sidecar is damaged: trie 5: select samples do not match the bits";
    // The fault raises raw_len by one and leaves leaf_eids alone, so the message shows the raised
    // count beside the true size.
    const std::string agreement_text =
        fmt::format("sidecar is damaged: raw length {} but {} leaf edge ids",
                    built.repr().compact()->raw_len + 1, built.repr().compact()->leaf_eids.size());
    // Each fault is first tried alone. This proves that it is detected by itself, so the
    // combinations below test only which one wins.
    EXPECT_EQ(error_with(content), content_text);
    EXPECT_EQ(error_with(leaf_id), leaf_text);
    EXPECT_EQ(error_with(framing), framing_text);
    EXPECT_EQ(error_with(agreement), agreement_text);
    // The winner moves one stage earlier with each combination: content before leaf ids, agreement
    // before content, and framing before all of them.
    EXPECT_EQ(error_with([&](auto& c) {
                  leaf_id(c);
                  content(c);
              }),
              content_text);
    EXPECT_EQ(error_with([&](auto& c) {
                  content(c);
                  agreement(c);
              }),
              agreement_text);
    EXPECT_EQ(error_with([&](auto& c) {
                  leaf_id(c);
                  content(c);
                  agreement(c);
                  framing(c);
              }),
              framing_text);
}

// ---- files ----

class SidecarFile : public ::testing::Test {
  protected:
    // Clears what an earlier run may have left at both paths. remove_all is needed because some
    // tests put a directory there, and it also accepts a path that does not exist.
    SidecarFile() : g_(12, sample_edges(12, 60, 5)) {
        sidecar_ = ltj_sidecar_path(g_->path);
        std::filesystem::remove_all(sidecar_);
        std::filesystem::remove_all(sidecar_ + ".tmp");
    }
    // Runs while g_ is still alive, as members are destroyed after this body. Errors are dropped
    // so that clean-up cannot throw.
    ~SidecarFile() override {
        std::error_code ec;
        std::filesystem::remove_all(sidecar_, ec);
        std::filesystem::remove_all(sidecar_ + ".tmp", ec);
    }
    GraphCounters counters() { return *g_->persisted_graph_counters(); }

    GraphFile g_;
    std::string sidecar_;
};

TEST_F(SidecarFile, WritesLoadsAndIsRemovedBySave) {
    // An absent file has its own error kind, apart from I/O errors, so callers can treat it as an
    // ordinary first use.
    EXPECT_TRUE(
        load_ltj_sidecar(counters(), IndexRepr::Compact).error().is<LtjSidecarError::NoSidecar>());
    // No representation is set in this fixture, so these tests rely on compact being the default
    // when they load the result as compact.
    const TripleIndex built = TripleIndex::build(*g_, false);
    ASSERT_TRUE(write_ltj_sidecar(built, counters()));
    EXPECT_EQ(sidecar_, g_->path + ".ltj");
    EXPECT_FALSE(path_exists(sidecar_ + ".tmp"));
    auto loaded = load_ltj_sidecar(counters(), IndexRepr::Compact);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(answers(*loaded), answers(built));
    // Saving the graph over its own file removes the sidecar that was written for the previous
    // contents.
    ASSERT_TRUE(g_->save(g_->path));
    EXPECT_FALSE(path_exists(sidecar_));
    EXPECT_TRUE(remove_ltj_sidecar(g_->path));  // a missing one counts as removed
}

TEST_F(SidecarFile, StaleTemporaryIsReplacedAndALinkIsNotFollowed) {
    const TripleIndex built = TripleIndex::build(*g_, false);
    { std::ofstream(sidecar_ + ".tmp") << "left by a crash"; }
    // A regular file under the temporary name does not block the write. It is replaced, and
    // nothing of that name remains afterwards.
    ASSERT_TRUE(write_ltj_sidecar(built, counters()));
    EXPECT_TRUE(load_ltj_sidecar(counters(), IndexRepr::Compact));
    EXPECT_FALSE(path_exists(sidecar_ + ".tmp"));

    const std::string target = sidecar_ + ".target";
    { std::ofstream(target) << "keep"; }
    // Now the temporary name is a link to another file. The write must refuse it, and the target's
    // unchanged text shows that it was not written through the link.
    ASSERT_EQ(::symlink(target.c_str(), (sidecar_ + ".tmp").c_str()), 0);
    auto refused = write_ltj_sidecar(built, counters());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, sidecar_ + ".tmp: exists and is not a regular file");
    EXPECT_EQ(read_whole_file(target).value(), "keep");
    // The fixture removes only the sidecar and the temporary name, which here is the link itself,
    // so the target has to be removed separately.
    std::filesystem::remove(target);
}

// The file is written piece by piece (fixed fields gathered, arrays straight from the index):
// whatever the sizes of the pieces, it holds the very bytes of the image, which reads back.
TEST_F(SidecarFile, TheWrittenFileIsTheImage) {
    std::mt19937 rng(11);
    std::vector<Quad> quads;
    // The quads are made directly, without a graph. Each edge id from 0 to 29999 occurs once, with
    // nodes below 5000 and labels 0 to 2, so most of the names below belong to no edge.
    for (uint32_t e = 0; e < 30000; ++e)
        quads.push_back({static_cast<uint32_t>(rng() % 5000), static_cast<uint32_t>(rng() % 3),
                         static_cast<uint32_t>(rng() % 5000), e});
    // Over a megabyte of label text, in names both shorter and longer than a page.
    std::vector<std::string> names;
    // The number keeps the names distinct, which the parser requires. The tail cycles through 0 to
    // 60 letters, so label 62 ends in a single x and the amount of padding varies.
    for (uint32_t l = 0; l < 40000; ++l)
        names.push_back(fmt::format("label {} {}", l, std::string(l % 61, 'x')));
    names.push_back(std::string(9000, 'y'));
    // The parser takes its id limits from the counters. The fixture's graph has only 12 nodes and
    // 60 edges, so the counts are raised to cover the quads above.
    GraphCounters c = counters();
    c.node_count = 5000;
    c.edge_count = 30000;
    for (IndexRepr repr : {IndexRepr::Compact, IndexRepr::Array}) {
        SCOPED_TRACE(std::string(index_repr_text(repr)));
        const TripleIndex ix =
            TripleIndex::from_sidecar_parts(IndexRepresentation::build(quads, repr), names);
        const std::vector<uint8_t> image = encode_ltj_sidecar(ix, c);
        ASSERT_TRUE(store_ltj_sidecar(ix, sidecar_, c));
        auto written = read_whole_file(sidecar_);
        ASSERT_TRUE(written);
        // The size has to match first: std::equal below reads as many bytes from the file's
        // contents as the image holds.
        ASSERT_EQ(written->size(), image.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(),
                               reinterpret_cast<const uint8_t*>(written->data())));
        auto parsed = parse_ltj_sidecar(image, c, repr);
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        EXPECT_EQ(parsed->label_names(), names);
        EXPECT_EQ(encode_ltj_sidecar(*parsed, c), image);
    }
}

// Something that exists but is not a regular file is reported as an I/O error, not as an absent
// sidecar.
TEST_F(SidecarFile, OnlyARegularFileIsRead) {
    std::filesystem::create_directory(sidecar_);
    auto r = load_ltj_sidecar(counters(), IndexRepr::Compact);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "I/O error: " + sidecar_ + ": not a regular file");
}

// ---- the context's load or build ----

class ContextIndex : public SidecarFile {
  protected:
    // The trace of filling a fresh context's index, with the index.
    std::pair<std::string, std::shared_ptr<const TripleIndex>> fill() {
        ::testing::internal::CaptureStderr();
        // Each fill uses a new context, so nothing is cached from the previous one and the sidecar
        // on disk is the only thing carried between fills.
        EngineContext ctx(*g_);
        auto index = ctx.warm_triple_index();
        std::string trace = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ctx.triple_index().get(), index.get());  // kept in the cell
        return {std::move(trace), std::move(index)};
    }
    // The trace without the succ0 line, which ends every fill.
    static std::string without_succ0(const std::string& trace) {
        // Returns what precedes the succ0 line. An empty result means that no sidecar line was
        // traced, which is how a successful load looks.
        const size_t at = trace.find("  LTJ succ0 tables: ");
        EXPECT_NE(at, std::string::npos) << trace;
        EXPECT_EQ(trace.back(), '\n');
        // The first " ms\n" after the start of the succ0 line must be the last four characters of
        // the trace, which proves that no further line follows.
        EXPECT_EQ(trace.substr(at).find(" ms\n"), trace.size() - at - 4);
        return trace.substr(0, at);
    }

    // Tracing is switched on for the whole fixture and the other three variables are unset, so
    // settings in the caller's environment cannot change the expected lines.
    ScopedEnv trace_{"MIRELO_TRACE_OPEN", ""};
    ScopedEnv source_{"MIRELO_LTJ_SOURCE", std::nullopt};
    ScopedEnv persist_{"MIRELO_LTJ_PERSIST", std::nullopt};
    ScopedEnv repr_{"MIRELO_LTJ_REPR", std::nullopt};
};

TEST_F(ContextIndex, FirstFillWritesTheSidecarTheNextLoadsIt) {
    auto [first, built] = fill();
    EXPECT_EQ(without_succ0(first), "  LTJ sidecar written: " + sidecar_ + "\n");
    auto [second, loaded] = fill();
    // Silence proves the load: a build would have written the sidecar again and traced that.
    EXPECT_EQ(without_succ0(second), "");
    EXPECT_EQ(answers(*loaded), answers(*built));
    EXPECT_EQ(loaded->edge_watermark(), g_->edge_count);
}

// The blocks share one sidecar path and depend on their order: the file a block leaves is what the
// next one finds.
TEST_F(ContextIndex, SwitchesDecideReadingAndWriting) {
    {
        ScopedEnv off("MIRELO_LTJ_PERSIST", "0");
        EXPECT_EQ(without_succ0(fill().first), "");
        EXPECT_FALSE(path_exists(sidecar_));
    }
    {
        // Another value than "0", even "false", leaves writing on.
        ScopedEnv other("MIRELO_LTJ_PERSIST", "false");
        EXPECT_EQ(without_succ0(fill().first), "  LTJ sidecar written: " + sidecar_ + "\n");
    }
    {
        // Ignored, yet written again after the build.
        ScopedEnv build("MIRELO_LTJ_SOURCE", "build");
        EXPECT_EQ(without_succ0(fill().first), "  LTJ sidecar written: " + sidecar_ + "\n");
    }
    {
        // The sidecar on disk is still the compact one from the block above. It is refused with a
        // reason, and the array index built in its place overwrites it.
        ScopedEnv array("MIRELO_LTJ_REPR", "array");
        auto [trace, index] = fill();
        EXPECT_EQ(without_succ0(trace),
                  "  LTJ sidecar not used: sidecar holds the compact index, this session wants "
                  "array\n  LTJ sidecar written: " +
                      sidecar_ + "\n");
        EXPECT_EQ(trace.substr(trace.find("succ0")), "succ0 tables: 0 ms\n");
        EXPECT_EQ(index->repr().kind(), IndexRepr::Array);
        EXPECT_EQ(without_succ0(fill().first), "");  // now an array sidecar
    }
    {
        // The array setting has ended, so this fill meets a sidecar of the other form. With the
        // variable unset, the lines about refusing and rewriting it stay out, as does the succ0
        // line.
        ScopedEnv quiet("MIRELO_TRACE_OPEN", std::nullopt);
        EXPECT_EQ(fill().first, "");
        // A value that is not valid UTF-8 counts as unset.
        ScopedEnv not_unicode("MIRELO_TRACE_OPEN", "\xff");
        EXPECT_EQ(fill().first, "");
    }
}

TEST_F(ContextIndex, AFailedWriteIsTracedAndTheIndexStillServes) {
    // A directory under the temporary name makes the write fail, while the build before it is
    // unaffected.
    std::filesystem::create_directory(sidecar_ + ".tmp");
    auto [trace, index] = fill();
    EXPECT_EQ(without_succ0(trace), "  LTJ sidecar not written: " + sidecar_ +
                                        ".tmp: exists and is not a regular file\n");
    EXPECT_EQ(walk(*index, kOrders[0]).size(),
              walk(TripleIndex::build(*g_, false), kOrders[0]).size());
}

TEST_F(ContextIndex, ADamagedSidecarIsRebuiltAndRewritten) {
    // Run only for its side effect of leaving a valid sidecar to damage.
    fill();
    std::vector<uint8_t> bytes;
    {
        std::string s = read_whole_file(sidecar_).value();
        bytes.assign(s.begin(), s.end());
    }
    // The image ends with the leaf base of the last trie, so dropping 8 bytes cuts into that field
    // and the refusal names it.
    bytes.resize(bytes.size() - 8);
    {
        std::ofstream out(sidecar_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    auto [trace, index] = fill();
    EXPECT_EQ(without_succ0(trace),
              "  LTJ sidecar not used: sidecar ends inside leaf base\n  LTJ sidecar written: " +
                  sidecar_ + "\n");
    // A silent third fill shows that the rewritten sidecar was accepted.
    EXPECT_EQ(without_succ0(fill().first), "");
}

TEST_F(ContextIndex, UnsavedChangesNeitherReadNorWriteTheSidecar) {
    fill();
    const uint64_t before = std::filesystem::last_write_time(sidecar_).time_since_epoch().count();
    // The edge exists only in memory, so the sidecar on disk describes an older state of the graph
    // than the one being indexed.
    ASSERT_TRUE(g_->insert_edge(0, 1, true, LabelType::label("NEW"), {}));
    auto [trace, index] = fill();
    EXPECT_EQ(without_succ0(trace), "");
    // The unchanged modification time shows that the file was not written, and the label found
    // below shows that the index came from the graph in memory.
    EXPECT_EQ(std::filesystem::last_write_time(sidecar_).time_since_epoch().count(), before);
    EXPECT_TRUE(index->label_id("NEW").has_value());
}

TEST_F(ContextIndex, AnyDirectionIndexIsBuiltPerContextWithoutSidecar) {
    ::testing::internal::CaptureStderr();
    EngineContext ctx(*g_);
    auto any = ctx.anydir_index();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(any->anydir());
    // The second call returns the same object, so the index is built once for this context.
    EXPECT_EQ(ctx.anydir_index().get(), any.get());
    EXPECT_FALSE(path_exists(sidecar_));
}

}  // namespace
}  // namespace mirelo
