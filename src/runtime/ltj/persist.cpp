#include "runtime/ltj/persist.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_set.hpp>

#include "base/file_io.h"
#include "base/huge_pages.h"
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

// Where an image's bytes come from: a buffer, or the file itself. From the file, the small
// fields go through a window and the arrays straight into their vectors, so a loaded index is
// held once instead of as a file image and then its copies.
class Source {
  public:
    explicit Source(std::span<const uint8_t> image) : image_(image), size_(image.size()) {}
    Source(const File& file, uint64_t size) : file_(&file), size_(size) {}

    uint64_t size() const { return size_; }
    // Copies bytes [at, at + n) into `out`. requires: at + n <= size()
    Status<> read(uint64_t at, uint8_t* out, size_t n);
    // Appends the `count` values of type T stored from `at` on to `out`, which has room for them,
    // and shows each piece to `on_piece` (a callable taking a span of T) on its way. From the
    // file they pass through a buffer that stays in the nearest caches, where a check of the
    // piece finds them: reading straight into the vector would first size it, zeroing the whole
    // array only to overwrite it. requires: at + count * sizeof(T) <= size()
    template <class T, class OnPiece>
    Status<> append(uint64_t at, size_t count, std::vector<T>& out, OnPiece&& on_piece);

  private:
    // Reads below this size are served from the window.
    static constexpr size_t kWindow = size_t{64} << 10;
    // Bytes an array is read by at a time: a quarter of the nearest cache that holds them.
    static constexpr size_t kPiece = size_t{256} << 10;

    // The piece buffer of one element type, reused by every array of that type.
    template <class T>
    std::vector<T>& pieces() {
        if constexpr (std::is_same_v<T, uint32_t>)
            return pieces32_;
        else if constexpr (std::is_same_v<T, uint64_t>)
            return pieces64_;
        else
            return piece_quads_;
    }

    std::span<const uint8_t> image_;
    const File* file_ = nullptr;
    uint64_t size_ = 0;
    std::vector<uint8_t> window_;
    uint64_t window_at_ = 0;
    std::vector<uint32_t> pieces32_;
    std::vector<uint64_t> pieces64_;
    std::vector<Quad> piece_quads_;
};

// Values as stored (little-endian) into the machine's order.
template <class T>
void to_native(std::span<T> values) {
    if constexpr (std::endian::native != std::endian::little) {
        for (T& x : values) {
            if constexpr (std::is_same_v<T, Quad>) {
                for (uint32_t& v : x)
                    v = load_u32(reinterpret_cast<const uint8_t*>(&v));
            } else {
                const auto* p = reinterpret_cast<const uint8_t*>(&x);
                x = sizeof(T) == 4 ? load_u32(p) : load_u64(p);
            }
        }
    }
}

template <class T, class OnPiece>
Status<> Source::append(uint64_t at, size_t count, std::vector<T>& out, OnPiece&& on_piece) {
    static_assert(std::is_trivially_copyable_v<T>);
    // Nothing to copy; an empty vector's data() may be null, which memcpy must not get.
    if (count == 0)
        return {};
    if (file_ == nullptr) {
        const size_t old = out.size();
        out.resize(old + count);
        std::memcpy(out.data() + old, image_.data() + at, count * sizeof(T));
        const std::span<T> added(out.data() + old, count);
        to_native(added);
        on_piece(std::span<const T>(added));
        return {};
    }
    std::vector<T>& buf = pieces<T>();
    buf.resize(kPiece / sizeof(T));
    while (count > 0) {
        const size_t n = std::min(count, buf.size());
        MIRELO_TRY_STATUS(file_->read_exact_at(
            at, std::span(reinterpret_cast<uint8_t*>(buf.data()), n * sizeof(T))));
        const std::span<T> piece(buf.data(), n);
        to_native(piece);
        on_piece(std::span<const T>(piece));
        out.insert(out.end(), piece.begin(), piece.end());
        at += n * sizeof(T);
        count -= n;
    }
    return {};
}

Status<> Source::read(uint64_t at, uint8_t* out, size_t n) {
    if (n == 0)
        return {};
    if (file_ == nullptr) {
        std::memcpy(out, image_.data() + at, n);
        return {};
    }
    if (const uint64_t end = window_at_ + window_.size(); at >= window_at_ && at < end) {
        const size_t held = static_cast<size_t>(std::min<uint64_t>(n, end - at));
        std::memcpy(out, window_.data() + (at - window_at_), held);
        at += held;
        out += held;
        n -= held;
        if (n == 0)
            return {};
    }
    if (n >= kWindow)
        return file_->read_exact_at(at, std::span(out, n));
    window_.resize(static_cast<size_t>(std::min<uint64_t>(kWindow, size_ - at)));
    window_at_ = at;
    if (auto filled = file_->read_exact_at(at, window_); !filled) {
        window_.clear();
        return filled;
    }
    std::memcpy(out, window_.data(), n);
    return {};
}

// Reads fields in order; every count is checked against the bytes left before it sizes a vector.
struct Reader {
    Source& src;
    uint64_t pos = 0;

    uint64_t left() const { return src.size() - pos; }
    void skip_pad() { pos = std::min(src.size(), (pos + 7) / 8 * 8); }

    // The next n bytes. requires: n <= left()
    Status<LtjSidecarError> fill(void* out, size_t n) {
        if (auto read = src.read(pos, static_cast<uint8_t*>(out), n); !read)
            return Err{LtjSidecarError{LtjSidecarError::Io{std::move(read).error().message}}};
        pos += n;
        return {};
    }
    // The next n values of type T, appended to `out` and shown to `on_piece` piece by piece (see
    // Source::append). requires: n * sizeof(T) <= left()
    template <class T, class OnPiece>
    Status<LtjSidecarError> append(size_t n, std::vector<T>& out, OnPiece&& on_piece) {
        if (auto read = src.append(pos, n, out, on_piece); !read)
            return Err{LtjSidecarError{LtjSidecarError::Io{std::move(read).error().message}}};
        pos += n * sizeof(T);
        return {};
    }
    Result<uint64_t, LtjSidecarError> u64(std::string_view field) {
        if (left() < 8)
            return truncated(field);
        uint8_t b[8];
        MIRELO_TRY_STATUS(fill(b, 8));
        return load_u64(b);
    }
    // A count, then that many values read into their vector.
    template <class T>
    Result<std::vector<T>, LtjSidecarError> array(std::string_view field, uint64_t count_limit) {
        MIRELO_TRY(const uint64_t n, u64(field));
        if (n >= count_limit || n > left() / sizeof(T))
            return truncated(field);
        std::vector<T> v;
        reserve_huge(v, static_cast<size_t>(n));
        MIRELO_TRY_STATUS(append(static_cast<size_t>(n), v, [](std::span<const T>) {}));
        return v;
    }
    Result<std::vector<uint32_t>, LtjSidecarError> u32_array(std::string_view field) {
        MIRELO_TRY(std::vector<uint32_t> v, array<uint32_t>(field, uint64_t{1} << 62));
        skip_pad();
        return v;
    }
    Result<std::vector<uint64_t>, LtjSidecarError> u64_array(std::string_view field) {
        return array<uint64_t>(field, uint64_t{1} << 61);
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

inline uint64_t mix64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// An order-independent digest of (source, label, target[, edge]) rows: two orderings of the
// same rows give the same sum, and a damaged one almost surely does not.
inline uint64_t row_digest(uint32_t s, uint32_t l, uint32_t t, uint64_t e) {
    return mix64((uint64_t{s} << 32 | t) ^ mix64(e << 32 | l));
}

// The bound of each column: node ids for source and target, label ids for the label.
struct ColumnBounds {
    std::array<uint64_t, 3> of{};
};

bool bit_is_zero(const BitVector& bv, uint64_t p) {
    return ((bv.words[p / 64] >> (p % 64)) & 1) == 0;
}

// Without an edge id, row_digest(s, l, t, 0) = mix64((s << 32) ^ t ^ mix64(l)): each column adds
// its own term to the key, and the label's term comes from a table of mix64(l) (one entry past
// the labels, for a value out of bounds that is refused anyway).
template <unsigned C>
uint64_t key_term(uint32_t v, std::span<const uint64_t> label_mix) {
    if constexpr (C == 0)
        return uint64_t{v} << 32;
    else if constexpr (C == 1)
        return label_mix[std::min<uint64_t>(v, label_mix.size() - 1)];
    else
        return v;
}

// Calls f with ordering o (0 to 5) as a compile-time constant, so that each ordering's check is
// compiled for its own column order.
template <class F>
bool with_ordering(unsigned o, F f) {
    switch (o) {
        case 0:
            return f(std::integral_constant<unsigned, 0>{});
        case 1:
            return f(std::integral_constant<unsigned, 1>{});
        case 2:
            return f(std::integral_constant<unsigned, 2>{});
        case 3:
            return f(std::integral_constant<unsigned, 3>{});
        case 4:
            return f(std::integral_constant<unsigned, 4>{});
        default:
            return f(std::integral_constant<unsigned, 5>{});
    }
}

// Positions a trie walk decodes at a time: its buffers (some 36 KiB) stay in the nearest caches.
constexpr size_t kChunk = 1024;

// The zeros among positions a .. b - 1. requires: a <= b <= bit length
uint64_t zeros_between(const BitVector& bv, uint64_t a, uint64_t b) {
    uint64_t n = 0;
    for (uint64_t w = a / 64; w * 64 < b; ++w) {
        uint64_t z = ~bv.words[w];
        if (w == a / 64)
            z &= ~uint64_t{0} << (a % 64);
        if ((w + 1) * 64 > b)
            z &= ~(~uint64_t{0} << (b % 64));
        n += popcount64(z);
    }
    return n;
}

// The level-0 tables of a trie (`CompactTrie::level1_start` and the rest), written as the check
// walk passes the positions they come from instead of by a second scan of the bits. A slot is
// written at every position and kept once a group start moves on to the next, so nothing
// branches on the sizes of the groups. `CompactTrie::from_parts_unindexed` has checked that each
// level holds as many group starts as the level above holds values, so no slot passes level0.
struct Level0Tables {
    uint32_t* level1_start = nullptr;
    uint32_t* level2_start = nullptr;
    uint64_t* bits = nullptr;  // the level-0 bitmap while the walk sets it, else null
    uint64_t bits_last = 0;    // its last word
};

// One level above the leaves, giving the digest keys of its positions in order: a value's column
// term with its parent's key folded in. Each value is decoded once and checked against its
// column's bound and, unless it starts its group, against the value before it. A zero at a
// position starts the next parent's group, so the parent advances by counting and no branch
// depends on the sizes of the groups. Level 0 sets the level-0 bitmap, level 1 writes where the
// groups of level 0's values start and tells which of its positions start one.
template <unsigned C, class Parent>
class LevelKeys {
  public:
    LevelKeys(const CompactTrie& trie, uint64_t first, uint64_t end, uint64_t bound,
              std::span<const uint64_t> label_mix, Parent* parent, const Level0Tables& tables)
        : trie_(trie),
          pos_(first),
          end_(end),
          bound_(bound),
          label_mix_(label_mix),
          parent_(parent),
          tables_(tables) {}

    // The keys of the next n positions into out[0 .. n - 1]. requires: n <= kChunk
    void next(size_t n, uint64_t* out) {
        if (n > end_ - pos_) {
            // More children than the level holds: the walk's final count refuses the trie.
            overrun_ = true;
            n = static_cast<size_t>(end_ - pos_);
        }
        trie_.seq.decode(pos_, n, values_.data());
        const uint64_t first = pos_;
        uint64_t bad = 0;
        uint32_t prev = prev_;
        if constexpr (std::is_same_v<Parent, void>) {
            for_each_bit(trie_.bits, first, first + n, [&](uint64_t p, uint64_t starts) {
                const uint32_t v = values_[p - first];
                bad |= uint64_t{v >= bound_} | ((starts ^ 1) & uint64_t{v <= prev});
                prev = v;
                out[p - first] = key_term<C>(v, label_mix_);
            });
            if (uint64_t* const bits = tables_.bits) {
                for (size_t k = 0; k < n; ++k) {
                    const uint32_t v = values_[k];
                    bits[std::min<uint64_t>(v / 64, tables_.bits_last)] |= uint64_t{1} << (v % 64);
                }
            }
        } else {
            parent_keys_[0] = carry_;
            parent_->next(static_cast<size_t>(zeros_between(trie_.bits, first, first + n)),
                          parent_keys_.data() + 1);
            uint32_t* const level1_start = tables_.level1_start;
            uint64_t slot = slot_;
            size_t j = 0;
            for_each_bit(trie_.bits, first, first + n, [&](uint64_t p, uint64_t starts) {
                const uint32_t v = values_[p - first];
                bad |= uint64_t{v >= bound_} | ((starts ^ 1) & uint64_t{v <= prev});
                prev = v;
                j += starts;
                out[p - first] = parent_keys_[j] ^ key_term<C>(v, label_mix_);
                starts_[p - first + 1] = static_cast<uint8_t>(starts);
                level1_start[slot] = static_cast<uint32_t>(p);
                slot += starts;
            });
            carry_ = parent_keys_[j];
            slot_ = slot;
        }
        prev_ = prev;
        bad_ |= bad;
        pos_ += n;
    }
    // Whether every position was read and passed its checks, up the levels.
    bool sound() const {
        bool up = true;
        if constexpr (!std::is_same_v<Parent, void>)
            up = parent_->sound();
        return up && bad_ == 0 && !overrun_ && pos_ == end_;
    }
    // Entry i + 1 tells whether out[i] of the last `next` starts a group (level 1 only).
    const uint8_t* starts() const { return starts_.data(); }
    // The value at the last position read.
    uint32_t last() const { return prev_; }

  private:
    const CompactTrie& trie_;
    uint64_t pos_, end_, bound_;
    std::span<const uint64_t> label_mix_;
    Parent* parent_;
    const Level0Tables& tables_;
    uint64_t bad_ = 0;
    bool overrun_ = false;
    uint32_t prev_ = 0;
    uint64_t carry_ = 0;  // the key of the parent of the last position read
    uint64_t slot_ = 0;   // level 1: the level-0 value whose group is being passed
    std::array<uint32_t, kChunk> values_;
    std::array<uint64_t, kChunk + 1> parent_keys_;
    std::array<uint8_t, kChunk + 1> starts_{};
};

// The level-0 bitmap of a sound trie whose walk did not set it: only when the values stay far
// below the column's bound.
void fill_level0_bits(CompactTrie& trie, uint64_t level0, uint32_t top) {
    trie.level0_bits.assign(top / 64 + 1, 0);
    std::array<uint32_t, kChunk> values;
    for (uint64_t p = 0; p < level0; p += kChunk) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, level0 - p));
        trie.seq.decode(p, n, values.data());
        for (size_t k = 0; k < n; ++k)
            trie.level0_bits[values[k] / 64] |= uint64_t{1} << (values[k] % 64);
    }
}

// One pass over trie O: every value checked as `LevelKeys` says, the digests of the rows (one
// per leaf, with its parent's and grandparent's values) summed into `digest`, and the trie's
// level-0 tables filled. Gives false when a value fails or the levels do not nest; the tables
// are then unfinished. requires: trie non-empty and checked by `CompactTrie::from_parts_unindexed`
template <unsigned O>
bool walk_trie(CompactTrie& trie, const ColumnBounds& bounds, std::span<const uint64_t> label_mix,
               uint64_t& digest) {
    constexpr auto cols = kOrders[O];
    const uint64_t n = trie.seq.len;
    const uint64_t level0 = trie.level0_len();
    Level0Tables tables{trie.level1_start.data(), trie.level2_start.data()};
    // The bitmap is set as the walk goes when it pays for any value inside the column's bound,
    // and cut to the largest value after; else it is decided by that value.
    trie.level0_bits.clear();
    if (const uint64_t bound0 = bounds.of[cols[0]]; bound0 > 0 && (bound0 - 1) / 64 < level0) {
        trie.level0_bits.assign((bound0 - 1) / 64 + 1, 0);
        tables.bits = trie.level0_bits.data();
        tables.bits_last = trie.level0_bits.size() - 1;
    }
    using Keys0 = LevelKeys<cols[0], void>;
    using Keys1 = LevelKeys<cols[1], Keys0>;
    Keys0 keys0(trie, 0, level0, bounds.of[cols[0]], label_mix, nullptr, tables);
    Keys1 keys1(trie, level0, trie.leaf_base, bounds.of[cols[1]], label_mix, &keys0, tables);
    const uint64_t bound = bounds.of[cols[2]];
    const uint8_t* const starts1 = keys1.starts();
    uint32_t* const level2_start = tables.level2_start;
    std::array<uint32_t, kChunk> leaves;
    std::array<uint64_t, kChunk + 1> parent_keys;
    parent_keys[0] = 0;
    uint32_t prev = 0;
    uint64_t bad = 0, sum = 0, slot = 0;
    for (uint64_t first = trie.leaf_base; first < n; first += kChunk) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(kChunk, n - first));
        trie.seq.decode(first, count, leaves.data());
        keys1.next(static_cast<size_t>(zeros_between(trie.bits, first, first + count)),
                   parent_keys.data() + 1);
        size_t j = 0;
        for_each_bit(trie.bits, first, first + count, [&](uint64_t p, uint64_t starts) {
            const uint32_t v = leaves[p - first];
            bad |= uint64_t{v >= bound} | ((starts ^ 1) & uint64_t{v <= prev});
            prev = v;
            j += starts;
            sum += mix64(parent_keys[j] ^ key_term<cols[2]>(v, label_mix));
            // A level-1 value that starts its group starts its grandparent's grandchildren.
            level2_start[slot] = static_cast<uint32_t>(p);
            slot += starts & starts1[j];
        });
        parent_keys[0] = parent_keys[j];
    }
    if (bad != 0 || !keys1.sound())
        return false;
    digest = sum;
    trie.level1_start[level0] = static_cast<uint32_t>(trie.leaf_base);
    level2_start[level0] = static_cast<uint32_t>(n);
    // Level 0 ascends, so its last value is the largest.
    const uint32_t top = keys0.last();
    if (tables.bits != nullptr)
        trie.level0_bits.resize(top / 64 + 1);
    else if (CompactTrie::level0_bitmap_pays(top, level0))
        fill_level0_bits(trie, level0, top);
    trie.rank_level0_bits();
    return true;
}

// The first position whose value is past its column's bound, or not above the value before it
// inside its group, as the load reports it.
std::optional<std::string> first_value_fault(const CompactTrie& trie, unsigned o,
                                             const ColumnBounds& bounds) {
    const uint64_t level0 = trie.level0_len();
    const auto& cols = kOrders[o];
    for (uint64_t p = 0; p < trie.seq.len; ++p) {
        const unsigned level = p < level0 ? 0 : p < trie.leaf_base ? 1 : 2;
        const uint32_t v = trie.seq.get_unchecked(p);
        if (v >= bounds.of[cols[level]])
            return fmt::format("trie {} holds {} at position {}, past its column's {} ids", o, v, p,
                               bounds.of[cols[level]]);
        if (p > 0 && !bit_is_zero(trie.bits, p) && v <= trie.seq.get_unchecked(p - 1))
            return fmt::format("trie {} is not ascending at position {}", o, p);
    }
    return std::nullopt;
}

// Checks what `CompactTrie::from_parts_unindexed` leaves to the content: values inside their
// column's range and strictly ascending inside each sibling group (the cursors' seeks are binary
// searches), and fills the level-0 tables. Returns the digest of the trie's triples in (source,
// label, target) order.
Result<uint64_t, std::string> check_trie_content(CompactTrie& trie, unsigned o,
                                                 const ColumnBounds& bounds,
                                                 std::span<const uint64_t> label_mix) {
    if (trie.seq.len == 0)
        return uint64_t{0};
    uint64_t digest = 0;
    const bool sound = with_ordering(o, [&](auto order) {
        return walk_trie<decltype(order)::value>(trie, bounds, label_mix, digest);
    });
    if (sound)
        return digest;
    // Reported as the first failing position, whichever the walk met first.
    if (auto text = first_value_fault(trie, o, bounds))
        return Err{std::move(*text)};
    return Err{fmt::format("trie {} levels do not nest", o)};
}

// The first leaf edge id past the graph's edges or below the one before it in its triple, as the
// load reports it. Safe over any offsets; where they do not partition the ids, the answer is
// never asked for, since `CompactIndex::from_parts` refuses them first.
std::optional<std::string> first_leaf_fault(std::span<const uint32_t> offsets,
                                            std::span<const uint32_t> eids, uint64_t edge_count) {
    for (size_t j = 0; j + 1 < offsets.size(); ++j) {
        if (offsets[j + 1] > eids.size())
            return std::nullopt;
        for (uint32_t i = offsets[j]; i < offsets[j + 1]; ++i) {
            if (eids[i] >= edge_count)
                return fmt::format("edge id {} past the graph's {} edges", eids[i], edge_count);
            if (i > offsets[j] && eids[i] < eids[i - 1])
                return fmt::format("edge ids of triple {} are not ascending", j);
        }
    }
    return std::nullopt;
}

Result<IndexRepresentation, LtjSidecarError> read_compact(Reader& r, const ColumnBounds& bounds,
                                                          uint64_t edge_count) {
    MIRELO_TRY(const uint64_t raw_len, r.u64("raw_len"));
    MIRELO_TRY(std::vector<uint32_t> leaf_offsets, r.u32_array("leaf_offsets"));
    MIRELO_TRY(std::vector<uint32_t> leaf_eids, r.u32_array("leaf_eids"));
    // Each part is checked as soon as it is read, while it is still in the caches; what the
    // checks find is reported in the order they come: the framing of every trie first, then how
    // the tries agree, then their content in ordering order, then the leaf edge ids.
    const std::optional<std::string> leaf_fault =
        first_leaf_fault(leaf_offsets, leaf_eids, edge_count);
    std::vector<uint64_t> label_mix(static_cast<size_t>(bounds.of[1]) + 1);
    for (uint64_t l = 0; l < bounds.of[1]; ++l)
        label_mix[l] = mix64(l);
    std::array<CompactTrie, 6> tries;
    std::array<uint64_t, 6> digests{};
    std::array<std::optional<std::string>, 6> content_faults;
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
        auto trie = CompactTrie::from_parts_unindexed(std::move(words), bit_len, std::move(samples),
                                                      zero_count, std::move(seq), leaf_base);
        if (!trie)
            return damaged(fmt::format("trie {}: {}", o, trie.error()));
        tries[o] = std::move(trie).value();
        auto digest = check_trie_content(tries[o], o, bounds, label_mix);
        if (digest)
            digests[o] = *digest;
        else
            content_faults[o] = std::move(digest).error();
    }
    auto index = CompactIndex::from_parts(raw_len, std::move(leaf_offsets), std::move(leaf_eids),
                                          std::move(tries));
    if (!index)
        return damaged(index.error());
    for (unsigned o = 0; o < 6; ++o) {
        if (content_faults[o])
            return damaged(std::move(*content_faults[o]));
        if (o > 0 && digests[o] != digests[0])
            return damaged(fmt::format("trie {} holds other triples than trie 0", o));
    }
    if (leaf_fault)
        return damaged(*leaf_fault);
    return IndexRepresentation{std::move(index).value()};
}

// Where column c sits in a stored quad of an ordering with these columns.
constexpr unsigned column_position(const std::array<uint8_t, 3>& cols, uint8_t c) {
    return cols[0] == c ? 0 : cols[1] == c ? 1 : 2;
}

// The checks of one ordering's list (ids inside their columns' and the edges' ranges, quads in
// ascending order) without a branch per quad, and the sum of the rows' digests, taken piece by
// piece as the list is read.
template <unsigned O>
class OrderingCheck {
  public:
    OrderingCheck(const ColumnBounds& bounds, uint64_t edge_count)
        : bound0_(bounds.of[kOrders[O][0]]),
          bound1_(bounds.of[kOrders[O][1]]),
          bound2_(bounds.of[kOrders[O][2]]),
          edge_count_(edge_count) {}

    void add(std::span<const Quad> quads) {
        constexpr auto cols = kOrders[O];
        constexpr unsigned s = column_position(cols, 0), l = column_position(cols, 1),
                           t = column_position(cols, 2);
        const uint64_t bound0 = bound0_, bound1 = bound1_, bound2 = bound2_,
                       edge_count = edge_count_;
        uint64_t bad = 0, sum = sum_, prev_hi = prev_hi_, prev_lo = prev_lo_;
        for (const Quad& q : quads) {
            bad |= uint64_t{q[0] >= bound0} | uint64_t{q[1] >= bound1} | uint64_t{q[2] >= bound2} |
                   uint64_t{q[3] >= edge_count};
            // The quad as two halves compared in turn: the list ascends over all four columns.
            const uint64_t hi = uint64_t{q[0]} << 32 | q[1], lo = uint64_t{q[2]} << 32 | q[3];
            bad |= uint64_t{hi < prev_hi} | (uint64_t{hi == prev_hi} & uint64_t{lo < prev_lo});
            prev_hi = hi;
            prev_lo = lo;
            sum += row_digest(q[s], q[l], q[t], q[3]);
        }
        bad_ |= bad;
        sum_ = sum;
        prev_hi_ = prev_hi;
        prev_lo_ = prev_lo;
    }
    // Whether every quad passed.
    bool sound() const { return bad_ == 0; }
    uint64_t digest() const { return sum_; }

  private:
    uint64_t bound0_, bound1_, bound2_, edge_count_;
    uint64_t bad_ = 0, sum_ = 0, prev_hi_ = 0, prev_lo_ = 0;
};

// The first failing quad of an ordering, as the load reports it.
std::string first_quad_fault(std::span<const Quad> list, unsigned o, const ColumnBounds& bounds,
                             uint64_t edge_count) {
    const auto& cols = kOrders[o];
    for (size_t i = 0; i < list.size(); ++i) {
        const Quad& q = list[i];
        for (int k = 0; k < 3; ++k) {
            if (q[k] >= bounds.of[cols[k]])
                return fmt::format("ordering {} holds {} in quad {}, past its column's {} ids", o,
                                   q[k], i, bounds.of[cols[k]]);
        }
        if (q[3] >= edge_count)
            return fmt::format("edge id {} past the graph's {} edges", q[3], edge_count);
        if (i > 0 && q < list[i - 1])
            return fmt::format("ordering {} is not sorted at quad {}", o, i);
    }
    throw InternalFault("an ordering failed its checks without a failing quad");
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
        reserve_huge(list, static_cast<size_t>(n));
        // Four u32 each, the layout of a Quad; each piece is checked while it is in the caches.
        Status<LtjSidecarError> read;
        uint64_t digest = 0;
        const bool sound = with_ordering(o, [&](auto order) {
            OrderingCheck<decltype(order)::value> check(bounds, edge_count);
            read = r.append(static_cast<size_t>(n), list,
                            [&](std::span<const Quad> piece) { check.add(piece); });
            digest = check.digest();
            return check.sound();
        });
        MIRELO_TRY_STATUS(std::move(read));
        if (!sound)
            return damaged(first_quad_fault(list, o, bounds, edge_count));
        if (o == 0)
            digest0 = digest;
        else if (digest != digest0)
            return damaged(fmt::format("ordering {} holds other quads than ordering 0", o));
    }
    return IndexRepresentation{std::move(lists)};
}

// The checks and the index of parse_ltj_sidecar, over either source.
Result<TripleIndex, LtjSidecarError> parse_image(Source& src, const GraphCounters& counters,
                                                 IndexRepr wanted) {
    using E = LtjSidecarError;
    if (src.size() < lsc::kMinLength)
        return Err{E{E::TooShort{}}};
    Reader r{src, 0};
    uint8_t header[lsc::kMinLength];
    MIRELO_TRY_STATUS(r.fill(header, sizeof header));
    if (std::memcmp(header, lsc::kMagic.data(), lsc::kMagic.size()) != 0)
        return Err{E{E::BadMagic{}}};
    if (const uint32_t v = load_u32(header + 8); v != lsc::kVersion)
        return Err{E{E::Version{v}}};
    if (const uint32_t w = load_u32(header + 12); w != lsc::kPointerWidth)
        return Err{E{E::PointerWidth{w}}};
    if (load_u64(header + 16) != lsc::kByteOrderMark)
        return Err{E{E::Endianness{}}};
    const uint64_t expected = ltj_graph_fingerprint(counters);
    if (const uint64_t found = load_u64(header + 24); found != expected)
        return Err{E{E::GraphChanged{found, expected}}};
    const uint8_t repr_byte = header[32];
    if (repr_byte != lsc::kReprCompact && repr_byte != lsc::kReprArray)
        return damaged(fmt::format("unknown representation {}", repr_byte));
    const IndexRepr found = repr_byte == lsc::kReprCompact ? IndexRepr::Compact : IndexRepr::Array;
    if (found != wanted)
        return Err{E{E::WrongRepr{found, wanted}}};

    MIRELO_TRY(const uint64_t label_count, r.u64("label count"));
    // Each label takes at least its 8-byte length.
    if (label_count > r.left() / 8)
        return truncated("label length");
    std::vector<std::string> labels;
    labels.reserve(static_cast<size_t>(label_count));
    boost::unordered_flat_set<std::string> seen;
    std::string raw;
    for (uint64_t i = 0; i < label_count; ++i) {
        MIRELO_TRY(const uint64_t len, r.u64("label length"));
        if (len > r.left())
            return truncated("label");
        raw.resize(static_cast<size_t>(len));
        MIRELO_TRY_STATUS(r.fill(raw.data(), raw.size()));
        r.skip_pad();
        std::string name = decode_lossy(raw);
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
    Source src(bytes);
    return parse_image(src, counters, wanted);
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
    // The file's own size bounds every count read from it.
    Source src(*file, *size);
    return parse_image(src, counters, wanted);
}

}  // namespace mirelo
