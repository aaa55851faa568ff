#include "runtime/ltj/persist.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_set.hpp>

#include "base/file_io.h"
#include "base/overloaded.h"
#include "base/utf8.h"
#include "pager/page.h"
#include "store/lazy.h"

namespace mirelo {

namespace lsc = ltj_sidecar;

namespace {

// ---- writing ----

// Lays the image out in file order and hands it to `sink` (a callable taking a byte span) in
// pieces. Fixed fields gather in a small buffer; on a little-endian machine an array goes to the
// sink straight from the index's memory, already in file order, so the image is never copied
// whole: it is hundreds of megabytes on a large graph, and fresh memory is what costs.
template <class Sink>
class Writer {
  public:
    explicit Writer(Sink& sink) : sink_(sink) {}

    void u8(uint8_t v) { small(&v, 1); }
    void u32(uint32_t v) {
        uint8_t b[4];
        store_u32(b, v);
        small(b, 4);
    }
    void u64(uint64_t v) {
        uint8_t b[8];
        store_u64(b, v);
        small(b, 8);
    }
    void bytes(std::string_view b) {
        const auto* p = reinterpret_cast<const uint8_t*>(b.data());
        if (b.size() < kDirectFrom)
            small(p, b.size());
        else
            direct({p, b.size()});
    }
    void pad() {
        static constexpr uint8_t kZeros[8] = {};
        small(kZeros, static_cast<size_t>((8 - size_ % 8) % 8));
    }
    void u32_array(std::span<const uint32_t> a) {
        u64(a.size());
        elements(a);
        pad();
    }
    void u64_array(std::span<const uint64_t> a) {
        u64(a.size());
        elements(a);
    }
    // Unsigned integers of one width, each little-endian, without a count.
    template <class T>
    void elements(std::span<const T> a) {
        if constexpr (std::endian::native == std::endian::little) {
            direct({reinterpret_cast<const uint8_t*>(a.data()), a.size_bytes()});
        } else {
            for (T v : a) {
                if constexpr (sizeof(T) == 4)
                    u32(v);
                else
                    u64(v);
            }
        }
    }
    // Hands over what is still buffered; call once at the end.
    void finish() {
        if (!buf_.empty())
            sink_(std::span<const uint8_t>(buf_));
        buf_.clear();
    }
    uint64_t size() const { return size_; }

  private:
    // Shorter pieces are copied into the buffer: a piece of its own would cost a write call.
    static constexpr size_t kDirectFrom = 4096;
    static constexpr size_t kBufferLimit = size_t{1} << 20;

    void small(const uint8_t* p, size_t n) {
        buf_.insert(buf_.end(), p, p + n);
        size_ += n;
        if (buf_.size() >= kBufferLimit)
            finish();
    }
    void direct(std::span<const uint8_t> b) {
        if (b.size() < kDirectFrom) {
            small(b.data(), b.size());
            return;
        }
        finish();
        sink_(b);
        size_ += b.size();
    }

    Sink& sink_;
    std::vector<uint8_t> buf_;
    uint64_t size_ = 0;
};

template <class Sink>
void write_trie(Writer<Sink>& w, const CompactTrie& t) {
    w.u64(t.bits.bit_len);
    w.u64(t.bits.zero_count);
    w.u64_array(t.bits.words);
    w.u32_array(t.bits.select_samples);
    w.u64(t.seq.width);
    w.u64(t.seq.len);
    w.u64_array(t.seq.words);
    w.u64(t.leaf_base);
}

// The whole image, in the order the format gives.
template <class Sink>
void write_image(Writer<Sink>& w, const TripleIndex& index, const GraphCounters& counters) {
    w.bytes(lsc::kMagic);
    w.u32(lsc::kVersion);
    w.u32(lsc::kPointerWidth);
    w.u64(lsc::kByteOrderMark);
    w.u64(ltj_graph_fingerprint(counters));
    const IndexRepresentation& repr = index.repr();
    w.u8(repr.kind() == IndexRepr::Compact ? lsc::kReprCompact : lsc::kReprArray);
    w.pad();
    w.u64(index.label_names().size());
    for (const std::string& name : index.label_names()) {
        w.u64(name.size());
        w.bytes(name);
        w.pad();
    }
    if (const CompactIndex* ci = repr.compact()) {
        w.u64(ci->raw_len);
        w.u32_array(ci->leaf_offsets);
        w.u32_array(ci->leaf_eids);
        for (const CompactTrie& t : ci->tries)
            write_trie(w, t);
    } else {
        static_assert(sizeof(Quad) == 16, "a quad is four u32 with no padding");
        for (const std::vector<Quad>& list : *repr.arrays()) {
            w.u64(list.size());
            w.elements(std::span<const uint32_t>(list.empty() ? nullptr : list.front().data(),
                                                 list.size() * 4));
        }
    }
    w.finish();
}

// ---- reading ----

using ParseResult = Result<TripleIndex, LtjSidecarError>;

Err<LtjSidecarError> truncated(std::string_view field) {
    return Err{LtjSidecarError{LtjSidecarError::Truncated{std::string(field)}}};
}

Err<LtjSidecarError> damaged(std::string what) {
    return Err{LtjSidecarError{LtjSidecarError::Damaged{std::move(what)}}};
}

// Reads fields in order; every count is checked against the bytes left before it sizes a vector.
struct Reader {
    std::span<const uint8_t> b;
    size_t pos = 0;

    size_t left() const { return b.size() - pos; }
    void skip_pad() { pos = std::min(b.size(), (pos + 7) / 8 * 8); }

    Result<uint64_t, LtjSidecarError> u64(std::string_view field) {
        if (left() < 8)
            return truncated(field);
        const uint64_t v = load_u64(b.data() + pos);
        pos += 8;
        return v;
    }
    Result<std::vector<uint32_t>, LtjSidecarError> u32_array(std::string_view field) {
        MIRELO_TRY(const uint64_t n, u64(field));
        if (n >= (uint64_t{1} << 62) || n > left() / 4)
            return truncated(field);
        std::vector<uint32_t> v(static_cast<size_t>(n));
        if constexpr (std::endian::native == std::endian::little) {
            if (!v.empty())
                std::memcpy(v.data(), b.data() + pos, 4 * v.size());
        } else {
            for (size_t i = 0; i < v.size(); ++i)
                v[i] = load_u32(b.data() + pos + 4 * i);
        }
        pos += 4 * v.size();
        skip_pad();
        return v;
    }
    Result<std::vector<uint64_t>, LtjSidecarError> u64_array(std::string_view field) {
        MIRELO_TRY(const uint64_t n, u64(field));
        if (n >= (uint64_t{1} << 61) || n > left() / 8)
            return truncated(field);
        std::vector<uint64_t> v(static_cast<size_t>(n));
        if constexpr (std::endian::native == std::endian::little) {
            if (!v.empty())
                std::memcpy(v.data(), b.data() + pos, 8 * v.size());
        } else {
            for (size_t i = 0; i < v.size(); ++i)
                v[i] = load_u64(b.data() + pos + 8 * i);
        }
        pos += 8 * v.size();
        return v;
    }
};

// Invalid sequences become U+FFFD, one per maximal invalid part.
std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        Utf8Error err;
        const size_t len = utf8_sequence_at(bytes, i, err);
        if (len > 0) {
            out.append(bytes.substr(i, len));
            i += len;
            continue;
        }
        append_utf8(out, U'\uFFFD');
        i = err.error_len == 0 ? bytes.size() : i + err.error_len;
    }
    return out;
}

uint64_t mix64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// An order-independent digest of (source, label, target[, edge]) rows: two orderings of the
// same rows give the same sum, and a damaged one almost surely does not.
uint64_t row_digest(uint32_t s, uint32_t l, uint32_t t, uint64_t e) {
    return mix64((uint64_t{s} << 32 | t) ^ mix64(e << 32 | l));
}

// The bound of each column: node ids for source and target, label ids for the label.
struct ColumnBounds {
    std::array<uint64_t, 3> of{};
};

bool bit_is_zero(const BitVector& bv, uint64_t p) {
    return ((bv.words[p / 64] >> (p % 64)) & 1) == 0;
}

// Checks what `CompactTrie::from_parts` leaves to the content: values inside their column's
// range and strictly ascending inside each sibling group (the cursors' seeks are binary
// searches). Returns the digest of the trie's triples in (source, label, target) order.
Result<uint64_t, std::string> check_trie_content(const CompactTrie& trie, unsigned o,
                                                 const ColumnBounds& bounds) {
    const uint64_t n = trie.seq.len;
    if (n == 0)
        return uint64_t{0};
    const uint64_t level0 = trie.level0_len();
    const auto& cols = kOrders[o];
    for (uint64_t p = 0; p < n; ++p) {
        const unsigned level = p < level0 ? 0 : p < trie.leaf_base ? 1 : 2;
        const uint32_t v = trie.seq.get_unchecked(p);
        if (v >= bounds.of[cols[level]])
            return Err{fmt::format("trie {} holds {} at position {}, past its column's {} ids", o,
                                   v, p, bounds.of[cols[level]])};
        if (p > 0 && !bit_is_zero(trie.bits, p) && v <= trie.seq.get_unchecked(p - 1))
            return Err{fmt::format("trie {} is not ascending at position {}", o, p)};
    }
    // Walk the levels in step: the children of consecutive nodes are consecutive groups.
    uint64_t digest = 0;
    uint64_t c1 = level0, c2 = trie.leaf_base;
    for (uint64_t p0 = 0; p0 < level0; ++p0) {
        const uint64_t e1 = trie.bits.next_zero(c1 + 1);
        if (e1 > trie.leaf_base)
            return Err{fmt::format("trie {} level 1 overruns", o)};
        for (uint64_t p1 = c1; p1 < e1; ++p1) {
            const uint64_t e2 = trie.bits.next_zero(c2 + 1);
            if (c2 >= n || e2 > n)
                return Err{fmt::format("trie {} level 2 overruns", o)};
            for (uint64_t p2 = c2; p2 < e2; ++p2) {
                std::array<uint32_t, 3> c{};
                c[cols[0]] = trie.seq.get_unchecked(p0);
                c[cols[1]] = trie.seq.get_unchecked(p1);
                c[cols[2]] = trie.seq.get_unchecked(p2);
                digest += row_digest(c[0], c[1], c[2], 0);
            }
            c2 = e2;
        }
        c1 = e1;
    }
    if (c1 != trie.leaf_base || c2 != n)
        return Err{fmt::format("trie {} levels do not nest", o)};
    return digest;
}

Result<IndexRepresentation, LtjSidecarError> read_compact(Reader& r, const ColumnBounds& bounds,
                                                          uint64_t edge_count) {
    MIRELO_TRY(const uint64_t raw_len, r.u64("raw_len"));
    MIRELO_TRY(std::vector<uint32_t> leaf_offsets, r.u32_array("leaf_offsets"));
    MIRELO_TRY(std::vector<uint32_t> leaf_eids, r.u32_array("leaf_eids"));
    std::array<CompactTrie, 6> tries;
    for (unsigned o = 0; o < 6; ++o) {
        MIRELO_TRY(const uint64_t bit_len, r.u64("bitvector length"));
        MIRELO_TRY(const uint64_t zero_count, r.u64("zero count"));
        MIRELO_TRY(std::vector<uint64_t> words, r.u64_array("bitvector words"));
        MIRELO_TRY(std::vector<uint32_t> samples, r.u32_array("select samples"));
        MIRELO_TRY(const uint64_t width, r.u64("sequence width"));
        MIRELO_TRY(const uint64_t len, r.u64("sequence length"));
        MIRELO_TRY(std::vector<uint64_t> seq_words, r.u64_array("sequence data"));
        MIRELO_TRY(const uint64_t leaf_base, r.u64("leaf base"));
        if (width < 1 || width > 32)
            return damaged(fmt::format("trie {}: sequence width {} is outside 1..32", o, width));
        PackedSeq seq;
        seq.width = static_cast<uint32_t>(width);
        seq.len = len;
        seq.words = std::move(seq_words);
        auto trie = CompactTrie::from_parts(std::move(words), bit_len, std::move(samples),
                                            zero_count, std::move(seq), leaf_base);
        if (!trie)
            return damaged(fmt::format("trie {}: {}", o, trie.error()));
        tries[o] = std::move(trie).value();
    }
    auto index = CompactIndex::from_parts(raw_len, std::move(leaf_offsets), std::move(leaf_eids),
                                          std::move(tries));
    if (!index)
        return damaged(index.error());
    const CompactIndex& ix = *index;
    uint64_t digest0 = 0;
    for (unsigned o = 0; o < 6; ++o) {
        auto digest = check_trie_content(ix.tries[o], o, bounds);
        if (!digest)
            return damaged(digest.error());
        if (o == 0)
            digest0 = *digest;
        else if (*digest != digest0)
            return damaged(fmt::format("trie {} holds other triples than trie 0", o));
    }
    for (size_t j = 0; j + 1 < ix.leaf_offsets.size(); ++j) {
        for (uint32_t i = ix.leaf_offsets[j]; i < ix.leaf_offsets[j + 1]; ++i) {
            if (ix.leaf_eids[i] >= edge_count)
                return damaged(fmt::format("edge id {} past the graph's {} edges", ix.leaf_eids[i],
                                           edge_count));
            if (i > ix.leaf_offsets[j] && ix.leaf_eids[i] < ix.leaf_eids[i - 1])
                return damaged(fmt::format("edge ids of triple {} are not ascending", j));
        }
    }
    return IndexRepresentation{std::move(index).value()};
}

Result<IndexRepresentation, LtjSidecarError> read_arrays(Reader& r, const ColumnBounds& bounds,
                                                         uint64_t edge_count) {
    QuadLists lists;
    uint64_t digest0 = 0;
    for (unsigned o = 0; o < 6; ++o) {
        MIRELO_TRY(const uint64_t n, r.u64("ordering length"));
        if (n >= (uint64_t{1} << 60) || n > r.left() / 16)
            return truncated("ordering");
        if (o > 0 && n != lists[0].size())
            return damaged(fmt::format("ordering {} holds {} quads, ordering 0 holds {}", o, n,
                                       lists[0].size()));
        std::vector<Quad>& list = lists[o];
        list.resize(static_cast<size_t>(n));
        const auto& cols = kOrders[o];
        uint64_t digest = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            Quad& q = list[i];
            for (int k = 0; k < 4; ++k)
                q[k] = load_u32(r.b.data() + r.pos + 16 * i + 4 * k);
            std::array<uint32_t, 3> c{};
            for (int k = 0; k < 3; ++k) {
                if (q[k] >= bounds.of[cols[k]])
                    return damaged(
                        fmt::format("ordering {} holds {} in quad {}, past its "
                                    "column's {} ids",
                                    o, q[k], i, bounds.of[cols[k]]));
                c[cols[k]] = q[k];
            }
            if (q[3] >= edge_count)
                return damaged(
                    fmt::format("edge id {} past the graph's {} edges", q[3], edge_count));
            if (i > 0 && q < list[i - 1])
                return damaged(fmt::format("ordering {} is not sorted at quad {}", o, i));
            digest += row_digest(c[0], c[1], c[2], q[3]);
        }
        r.pos += 16 * list.size();
        if (o == 0)
            digest0 = digest;
        else if (digest != digest0)
            return damaged(fmt::format("ordering {} holds other quads than ordering 0", o));
    }
    return IndexRepresentation{std::move(lists)};
}

}  // namespace

std::string LtjSidecarError::to_string() const {
    return std::visit(
        Overloaded{
            [](const NoSidecar&) { return std::string("no sidecar"); },
            [](const TooShort&) { return std::string("sidecar is shorter than its header"); },
            [](const BadMagic&) { return std::string("not an LTJ sidecar"); },
            [](const Version& e) {
                return fmt::format("sidecar version {} is not {}", e.found, lsc::kVersion);
            },
            [](const PointerWidth& e) {
                return fmt::format("sidecar was written on a {}-bit build", e.found);
            },
            [](const Endianness&) {
                return std::string("sidecar was written with the other endianness");
            },
            [](const GraphChanged& e) {
                return fmt::format("graph changed (fingerprint {}, expected {})", e.found,
                                   e.expected);
            },
            [](const WrongRepr& e) {
                return fmt::format("sidecar holds the {} index, this session wants {}",
                                   index_repr_text(e.found), index_repr_text(e.wanted));
            },
            [](const Truncated& e) { return fmt::format("sidecar ends inside {}", e.field); },
            [](const Damaged& e) { return fmt::format("sidecar is damaged: {}", e.what); },
            [](const Io& e) { return fmt::format("I/O error: {}", e.message); },
        },
        v);
}

uint64_t ltj_graph_fingerprint(const GraphCounters& counters) {
    uint64_t h = lsc::kFingerprintStart;
    for (uint64_t v : {counters.file_identity, counters.node_count, counters.edge_count})
        h = (h ^ v) * lsc::kFingerprintMultiplier;
    return h;
}

std::string ltj_sidecar_path(std::string_view db_path) {
    return std::string(db_path) + ".ltj";
}

std::vector<uint8_t> encode_ltj_sidecar(const TripleIndex& index, const GraphCounters& counters) {
    uint64_t total = 0;
    auto count = [&](std::span<const uint8_t> b) { total += b.size(); };
    Writer sizing(count);
    write_image(sizing, index, counters);
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(total));
    auto append = [&](std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); };
    Writer w(append);
    write_image(w, index, counters);
    return out;
}

Status<> store_ltj_sidecar(const TripleIndex& index, const std::string& path,
                           const GraphCounters& counters) {
    const std::string tmp = path + ".tmp";
    auto file = File::create_exclusive(tmp);
    if (!file && file.error().kind == IoErrorKind::AlreadyExists) {
        // A crash between creation and rename leaves a temporary file behind; a link or
        // anything else there is not ours to remove.
        if (!is_regular_file_no_follow(tmp))
            return Err{IoError{IoErrorKind::AlreadyExists,
                               fmt::format("{}: exists and is not a regular file", tmp)}};
        MIRELO_TRY_STATUS(remove_file(tmp));
        file = File::create_exclusive(tmp);
    }
    if (!file)
        return Err{std::move(file).error()};
    // The image goes to the file piece by piece as it is laid out; the first failure stops the
    // writing.
    Status<> done;
    uint64_t offset = 0;
    auto to_file = [&](std::span<const uint8_t> b) {
        if (done)
            done = file->write_all_at(offset, b);
        offset += b.size();
    };
    Writer w(to_file);
    write_image(w, index, counters);
    if (done)
        done = file->sync();
    if (done)
        done = rename_file(tmp, path);
    if (!done)
        (void)remove_file(tmp);
    return done;
}

Status<> write_ltj_sidecar(const TripleIndex& index, const GraphCounters& counters) {
    return store_ltj_sidecar(index, ltj_sidecar_path(counters.path), counters);
}

Result<TripleIndex, LtjSidecarError> parse_ltj_sidecar(std::span<const uint8_t> bytes,
                                                       const GraphCounters& counters,
                                                       IndexRepr wanted) {
    using E = LtjSidecarError;
    if (bytes.size() < lsc::kMinLength)
        return Err{E{E::TooShort{}}};
    if (std::memcmp(bytes.data(), lsc::kMagic.data(), lsc::kMagic.size()) != 0)
        return Err{E{E::BadMagic{}}};
    if (const uint32_t v = load_u32(bytes.data() + 8); v != lsc::kVersion)
        return Err{E{E::Version{v}}};
    if (const uint32_t w = load_u32(bytes.data() + 12); w != lsc::kPointerWidth)
        return Err{E{E::PointerWidth{w}}};
    if (load_u64(bytes.data() + 16) != lsc::kByteOrderMark)
        return Err{E{E::Endianness{}}};
    const uint64_t expected = ltj_graph_fingerprint(counters);
    if (const uint64_t found = load_u64(bytes.data() + 24); found != expected)
        return Err{E{E::GraphChanged{found, expected}}};
    const uint8_t repr_byte = bytes[32];
    if (repr_byte != lsc::kReprCompact && repr_byte != lsc::kReprArray)
        return damaged(fmt::format("unknown representation {}", repr_byte));
    const IndexRepr found = repr_byte == lsc::kReprCompact ? IndexRepr::Compact : IndexRepr::Array;
    if (found != wanted)
        return Err{E{E::WrongRepr{found, wanted}}};

    Reader r{bytes, 40};
    MIRELO_TRY(const uint64_t label_count, r.u64("label count"));
    // Each label takes at least its 8-byte length.
    if (label_count > r.left() / 8)
        return truncated("label length");
    std::vector<std::string> labels;
    labels.reserve(static_cast<size_t>(label_count));
    boost::unordered_flat_set<std::string> seen;
    for (uint64_t i = 0; i < label_count; ++i) {
        MIRELO_TRY(const uint64_t len, r.u64("label length"));
        if (len > r.left())
            return truncated("label");
        std::string name = decode_lossy(std::string_view(
            reinterpret_cast<const char*>(bytes.data() + r.pos), static_cast<size_t>(len)));
        r.pos += static_cast<size_t>(len);
        r.skip_pad();
        if (!seen.insert(name).second)
            return damaged(fmt::format("label {} is listed twice", i));
        labels.push_back(std::move(name));
    }

    ColumnBounds bounds;
    bounds.of = {counters.node_count, label_count, counters.node_count};
    auto repr = found == IndexRepr::Compact ? read_compact(r, bounds, counters.edge_count)
                                            : read_arrays(r, bounds, counters.edge_count);
    if (!repr)
        return Err{std::move(repr).error()};
    return TripleIndex::from_sidecar_parts(std::move(repr).value(), std::move(labels));
}

Result<TripleIndex, LtjSidecarError> load_ltj_sidecar(const GraphCounters& counters,
                                                      IndexRepr wanted) {
    using E = LtjSidecarError;
    const std::string path = ltj_sidecar_path(counters.path);
    if (!file_size(path))
        return Err{E{E::NoSidecar{}}};
    auto io = [](IoError e) { return Err{E{E::Io{std::move(e.message)}}}; };
    auto file = File::open_regular(path);
    if (!file)
        return io(std::move(file).error());
    auto size = file->size();
    if (!size)
        return io(std::move(size).error());
    // The file's own size bounds the buffer: what it holds is read, nothing more is reserved.
    std::vector<uint8_t> bytes(static_cast<size_t>(*size));
    if (auto read = file->read_exact_at(0, bytes); !read)
        return io(std::move(read).error());
    return parse_ltj_sidecar(bytes, counters, wanted);
}

}  // namespace mirelo
