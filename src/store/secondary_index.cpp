/*
 * Turns property values into ordered index keys, and builds, searches and compares the two kinds
 * of index over them. Keys and their ids are radix-sorted into entries, one per distinct key with
 * its posting list, laid out as numbers, then texts, then truth values. Both kinds of map hold
 * such entries through a shared pointer: the ordered one bisects them, the hash one adds buckets
 * of positions. SecondaryIndexes finds the maps by label and property; in its lookups an absent
 * result means that no index could answer, an empty list that nothing matched.
 */
#include "store/secondary_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/diagnostic.h"
#include "base/env.h"
#include "base/huge_pages.h"
#include "base/result.h"

namespace mirelo {

namespace {

constexpr uint64_t kSignBit = 0x8000000000000000ULL;
constexpr uint64_t kCanonicalNaN = 0x7FF8000000000000ULL;
constexpr uint64_t kMaxFiniteMagnitude = 0x7FEFFFFFFFFFFFFFULL;
// Exact as a double, whereas INT64_MAX would round up to this same value. The range tests
// therefore exclude the upper end and include the negated one, which is INT64_MIN.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Int and Float share a rank because they are ordered together by numeric value. The ranks also
// give the layout of IndexEntries: numbers, texts, truth values.
int rank(IndexKeyKind k) {
    switch (k) {
        case IndexKeyKind::Int:
        case IndexKeyKind::Float:
            return 0;
        case IndexKeyKind::Str:
            return 1;
        case IndexKeyKind::Bool:
            break;
    }
    return 2;
}

// Exact comparison of an integer with the float behind a key pattern. Converting the integer
// to a double instead would make integers near 2^63 equal to one float and to each other while
// unequal among themselves, which breaks the ordered map.
std::weak_ordering cmp_int_float(int64_t i, uint64_t bits) {
    double f = key_bits_to_float(bits);
    if (std::isnan(f)) {
        // A NaN pattern above +inf's sorts above every integer, one below -inf's below them.
        return bits > float_to_key_bits(INFINITY) ? std::weak_ordering::less
                                                  : std::weak_ordering::greater;
    }
    // Both range tests must come before the cast below, since converting a double outside the
    // range of int64_t is undefined. Infinities end here too; -2^63 itself passes, being
    // representable.
    if (f >= kTwoTo63)
        return std::weak_ordering::less;
    if (f < -kTwoTo63)
        return std::weak_ordering::greater;
    double t = std::trunc(f);  // now exactly representable as int64
    auto ti = static_cast<int64_t>(t);
    if (i < ti)
        return std::weak_ordering::less;
    if (i > ti)
        return std::weak_ordering::greater;
    // With equal integer parts the fraction decides. For i = 2 and f = 2.5, t is 2 and f > t, so
    // the integer is less; for i = -2 and f = -2.5, t is -2 and f < t, so it is greater.
    if (f > t)
        return std::weak_ordering::less;
    if (f < t)
        return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

// Comparing zero with an ordering reverses it: less becomes greater, and equivalent stays as it
// is.
std::weak_ordering flip(std::weak_ordering o) {
    return 0 <=> o;
}

}  // namespace

// Gives a pattern whose unsigned order is the numeric order. A negative has all its bits inverted,
// so that a larger magnitude sorts lower; other values get the sign bit set and land above the
// negatives. 1.0 becomes 0xBFF0000000000000 and -1.0 becomes 0x400FFFFFFFFFFFFF. NaNs are first
// reduced to one positive pattern, which sorts above infinity; -0.0 sorts just below 0.0.
uint64_t float_to_key_bits(double x) {
    uint64_t b = std::isnan(x) ? kCanonicalNaN : std::bit_cast<uint64_t>(x);
    return (b & kSignBit) ? ~b : (b | kSignBit);
}

// A set top bit marks a value that was not negative, so only that bit is cleared; otherwise all
// bits are inverted back. The round trip is exact except for NaNs, which return as the canonical
// one.
double key_bits_to_float(uint64_t bits) {
    uint64_t b = (bits & kSignBit) ? (bits & ~kSignBit) : ~bits;
    return std::bit_cast<double>(b);
}

// A float with an integral value in the range of int64_t becomes an Int key, so 3.0 and 3 meet
// under one key and -0.0 becomes the integer 0. Values such as 2.5, 2^63, the infinities and NaN
// stay float patterns.
IndexKey IndexKey::of_float(double x) {
    uint64_t magnitude = std::bit_cast<uint64_t>(x) & ~kSignBit;
    if (magnitude <= kMaxFiniteMagnitude && x == std::trunc(x) && x >= -kTwoTo63 && x < kTwoTo63) {
        return {Int{static_cast<int64_t>(x)}};
    }
    return {FloatBits{float_to_key_bits(x)}};
}

// The view borrows the text of a Str key and must not outlive it. Other kinds are copied into the
// payload, an integer as its two's-complement bits.
IndexKeyView IndexKeyView::of(const IndexKey& key) {
    if (const auto* i = std::get_if<IndexKey::Int>(&key.v))
        return {IndexKeyKind::Int, static_cast<uint64_t>(i->value), {}};
    if (const auto* f = std::get_if<IndexKey::FloatBits>(&key.v))
        return {IndexKeyKind::Float, f->bits, {}};
    if (const auto* s = std::get_if<IndexKey::Str>(&key.v))
        return {IndexKeyKind::Str, 0, s->text};
    return {IndexKeyKind::Bool, std::get<IndexKey::Bool>(key.v).value ? 1u : 0u, {}};
}

// A float pattern goes back as it stands, without passing through of_float, so the kind is kept.
// The text is copied, which frees the key from whatever the view pointed into.
IndexKey IndexKeyView::to_key() const {
    switch (kind) {
        case IndexKeyKind::Int:
            return IndexKey::of_int(static_cast<int64_t>(payload));
        case IndexKeyKind::Float:
            return {IndexKey::FloatBits{payload}};
        case IndexKeyKind::Str:
            return IndexKey::of_str(std::string(text));
        case IndexKeyKind::Bool:
            break;
    }
    return IndexKey::of_bool(payload != 0);
}

// The one order behind sorting, searching and range tests. Rank decides first, so the text "1"
// sorts above the number 5. Within the numbers, two integers compare signed, two float patterns
// unsigned, and a mixed pair goes through cmp_int_float, reversed when the float stands on the
// left.
std::weak_ordering IndexKeyView::cmp(const IndexKeyView& a, const IndexKeyView& b) {
    const int ra = rank(a.kind), rb = rank(b.kind);
    if (ra != rb)
        return ra <=> rb;
    switch (a.kind) {
        case IndexKeyKind::Int:
            if (b.kind == IndexKeyKind::Int)
                return static_cast<int64_t>(a.payload) <=> static_cast<int64_t>(b.payload);
            return cmp_int_float(static_cast<int64_t>(a.payload), b.payload);
        case IndexKeyKind::Float:
            if (b.kind == IndexKeyKind::Float)
                return a.payload <=> b.payload;
            return flip(cmp_int_float(static_cast<int64_t>(b.payload), a.payload));
        case IndexKeyKind::Str: {
            // char_traits<char> compares like memcmp, so bytes compare unsigned.
            const int c = a.text.compare(b.text);
            return c < 0 ? std::weak_ordering::less
                         : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
        }
        case IndexKeyKind::Bool:
            break;
    }
    return (a.payload != 0) <=> (b.payload != 0);
}

std::weak_ordering IndexKey::cmp(const IndexKey& a, const IndexKey& b) {
    return IndexKeyView::cmp(IndexKeyView::of(a), IndexKeyView::of(b));
}

// Values of other types have no key. The lookups pass that on as an absent result, which says that
// the index cannot answer rather than that nothing matches.
std::optional<IndexKey> index_key_of_value(const Value& value) {
    if (const auto* i = value.get_if<Value::Int>())
        return IndexKey::of_int(i->value);
    if (const auto* f = value.get_if<Value::Float>())
        return IndexKey::of_float(f->value);
    if (const auto* s = value.get_if<Value::Str>())
        return IndexKey::of_str(s->value);
    if (const auto* b = value.get_if<Value::Bool>())
        return IndexKey::of_bool(b->value);
    return std::nullopt;
}

namespace {

// Multiplies to 128 bits and joins the halves. A plain 64-bit product carries input bits only
// upwards; the xor brings the high half back into the low bits.
uint64_t fold(uint64_t x) {
    const unsigned __int128 m = static_cast<unsigned __int128>(x) * 0xA0761D6478BD642FULL;
    return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
}

}  // namespace

size_t IndexKeyHash::operator()(const IndexKey& key) const {
    return (*this)(IndexKeyView::of(key));
}

size_t IndexKeyHash::operator()(const IndexKeyView& key) const {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
    // The kind takes part so that the integer 1 and the value true, both with payload 1, start
    // from different states. Adding one keeps kind 0 from contributing nothing.
    uint64_t h = seed ^ (static_cast<uint64_t>(key.kind) + 1) * kMul;
    if (key.kind == IndexKeyKind::Str) {
        const std::string_view t = key.text;
        // The tail below is padded with zeros, so without the length "a" and "a" followed by a
        // zero byte would hash alike.
        h ^= static_cast<uint64_t>(t.size()) * kMul;
        size_t at = 0;
        // Whole words of eight bytes are folded in turn, and the zero to seven bytes left over are
        // gathered into `tail`, the first one lowest. An 11-byte text folds one word and leaves
        // three bytes.
        for (; at + 8 <= t.size(); at += 8) {
            uint64_t w;
            std::memcpy(&w, t.data() + at, 8);
            h = fold(h ^ w);
        }
        uint64_t tail = 0;
        for (size_t i = at; i < t.size(); ++i)
            tail |= static_cast<uint64_t>(static_cast<uint8_t>(t[i])) << (8 * (i - at));
        h ^= tail;
    } else {
        h ^= key.payload;
    }
    // HashKeyMap takes the bucket from the top bits and the tag from the low 32, so both ends of
    // the result have to be well mixed.
    return static_cast<size_t>(fold(fold(h) ^ kMul));
}

// The 0xFF byte marks where the first string ends: without it ("ab", "c") and ("a", "bc") would
// feed the same bytes. It does not occur in UTF-8 text.
size_t IndexPairHash::operator()(const IndexPairView& p) const {
    SipHasher13 h(sip_key);
    h.write(p.first);
    h.write_u8(0xFF);
    h.write(p.second);
    return static_cast<size_t>(h.finish());
}

// A list is a single word. With its lowest bit set it holds one id inline; otherwise it is the
// address of an owned block of uint32_t: the size, the capacity, then the ids. Such addresses are
// even, which leaves the bit free as the mark.
static_assert(sizeof(PostingList) == 8 && sizeof(uintptr_t) <= sizeof(uint64_t));

void PostingList::release(uint64_t word) {
    if ((word & 1) == 0)
        delete[] reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(word));
}

// Presents either form as an array for the callers to read with size(). An inline id is copied
// into the caller's `one`, so the pointer is good only while that variable lives; a block's ids
// start after its two leading words.
const NodeId* PostingList::data(NodeId& one) const {
    if (is_inline()) {
        one = inline_id();
        return &one;
    }
    return block() + 2;
}

// The new block is cut to the size: five ids in a block for eight are copied into a block for
// five, and the next push grows it. Until then word_ holds the other list's address; if the
// allocation throws, no destructor runs on this unfinished object, so that block is not freed.
PostingList::PostingList(const PostingList& other) : word_(other.word_) {
    if (!other.is_inline()) {
        const uint32_t n = other.block()[0];
        auto* copy = new uint32_t[size_t{n} + 2];
        copy[0] = n;
        copy[1] = n;
        std::copy(other.block() + 2, other.block() + 2 + n, copy + 2);
        word_ = reinterpret_cast<uintptr_t>(copy);
    }
}

// The copy is made before anything is released, so a failed allocation leaves this list with the
// ids it had.
PostingList& PostingList::operator=(const PostingList& other) {
    if (this != &other) {
        PostingList copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The source is left with an inline word, which owns nothing, so the block now held here is not
// freed twice. It then reads as the single id 0, not as an empty list.
PostingList& PostingList::operator=(PostingList&& other) noexcept {
    if (this != &other) {
        release(word_);
        word_ = std::exchange(other.word_, inline_word(0));
    }
    return *this;
}

// Appends at the end without sorting or looking for duplicates; the order of the ids is the order
// of the calls.
void PostingList::push(NodeId id) {
    const uint32_t size = static_cast<uint32_t>(this->size());
    if (size == std::numeric_limits<uint32_t>::max())
        throw InternalFault("a posting list of more than 2^32 - 1 ids");
    // A full list moves to a larger block: one id inline, then room for 2, 4, 8 and so on, so that
    // repeated pushes cost constant time on average.
    if (is_inline() || size == block()[1]) {
        // The second id makes room for two; later ones double it.
        const uint32_t grown =
            is_inline() ? 2
                        : static_cast<uint32_t>(std::min<uint64_t>(
                              uint64_t{block()[1]} * 2, std::numeric_limits<uint32_t>::max()));
        auto* ids = new uint32_t[size_t{grown} + 2];
        NodeId one = 0;
        const NodeId* old = data(one);
        std::copy(old, old + size, ids + 2);
        ids[0] = size;
        ids[1] = grown;
        // Only now may the old block go, since `old` pointed into it during the copy. An
        // allocation that throws above leaves the list unchanged.
        release(word_);
        word_ = reinterpret_cast<uintptr_t>(ids);
    }
    uint32_t* b = block();
    b[2 + b[0]] = id;
    ++b[0];
}

void PostingList::append_to(std::vector<NodeId>& out) const {
    NodeId one = 0;
    const NodeId* d = data(one);
    out.insert(out.end(), d, d + size());
}

// Compares the ids in order, whatever form or spare capacity the lists have; 1, 2 and 2, 1 are
// unequal.
bool PostingList::operator==(const PostingList& other) const {
    NodeId a = 0, b = 0;
    const NodeId* x = data(a);
    const NodeId* y = other.data(b);
    return std::equal(x, x + size(), y, y + other.size());
}

std::vector<NodeId> PostingList::ids() const {
    std::vector<NodeId> out;
    out.reserve(size());
    append_to(out);
    return out;
}

namespace {

// Sort slots hold what orders a key and, where it is enough to rebuild the key, the key itself,
// so that neither sorting nor rebuilding reads the keys at random. A number's prefix is the
// order-preserving pattern of the nearest float, which rounds monotonically: unequal patterns
// order their keys, equal ones compare the keys themselves.
struct NumberSlot {
    uint64_t bits;
    // Place of the key in the input, through which the key itself and its id are read back after
    // sorting.
    uint32_t pos;
};
// A text's first sixteen bytes, big-endian and zero-padded, and its length up to 17: a text of
// at most sixteen bytes is whole in its slot; two longer ones whose words agree compare the rest.
struct TextSlot {
    uint64_t w0, w1;
    uint32_t len;
    uint32_t pos;
};
constexpr uint32_t kWholeText = 16;

// Reads eight bytes so that comparing two words as integers orders them as memcmp orders the
// bytes. Bytes past the end count as zero: "ab" gives 0x6162000000000000 from 0, and 0 from 8.
// Padding alone cannot tell a text from one with trailing zero bytes, which is why a slot keeps
// the length too.
uint64_t big_endian_word(std::string_view s, size_t from) {
    uint64_t w = 0;
    if (from + 8 <= s.size()) {
        std::memcpy(&w, s.data() + from, 8);
    } else if (from < s.size()) {
        unsigned char bytes[8] = {};
        std::memcpy(bytes, s.data() + from, s.size() - from);
        std::memcpy(&w, bytes, 8);
    }
    if constexpr (std::endian::native == std::endian::little)
        w = __builtin_bswap64(w);
    return w;
}

// A stable least-significant-digit radix sort by the bytes `byte(slot, d)`, d = 0 the least
// significant of `digits`. `spread(acc, a, b)` gives acc with the bits set where a and b differ,
// so that digits all slots share cost no pass, nor a count. Unlike a comparison
// sort it has no input order that makes it slow (arrival-ordered names such as "user1",
// "user2", ... drive the standard introsort into its heap-sort fallback).
template <class Slot, class Byte, class Spread>
void radix_sort(std::vector<Slot>& slots, int digits, Byte byte, Spread spread) {
    if (slots.size() < 2)
        return;
    // Gathers the bits in which some slot differs from the first one. A digit that is zero here is
    // the same in all slots, so a pass over it would move nothing.
    Slot varying{};
    for (const Slot& s : slots)
        varying = spread(varying, s, slots[0]);
    std::vector<int> live;
    for (int d = 0; d < digits; ++d) {
        if (byte(varying, d) != 0)
            live.push_back(d);
    }
    if (live.empty())
        return;
    // One scan counts the live digits together. The counts stay right for later passes because a
    // pass reorders the slots without changing them.
    std::vector<std::array<uint32_t, 256>> counts(live.size());
    for (auto& c : counts)
        c.fill(0);
    for (const Slot& s : slots) {
        for (size_t k = 0; k < live.size(); ++k)
            ++counts[k][byte(s, live[k])];
    }
    std::vector<Slot> spare;
    reserve_huge(spare, slots.size());
    spare.resize(slots.size());
    for (size_t k = 0; k < live.size(); ++k) {
        std::array<uint32_t, 256>& c = counts[k];
        // Turns counts into starting places: 2, 0, 3 becomes 0, 2, 2.
        uint32_t at = 0;
        for (uint32_t& n : c)
            at += std::exchange(n, at);
        const int d = live[k];
        // Slots are taken in their present order and go to the next free place for their byte,
        // which makes the pass stable. The sort depends on it: a pass on a higher digit must keep
        // the order the lower digits gave.
        for (const Slot& s : slots)
            spare[c[byte(s, d)]++] = s;
        // After the swap the result is back in `slots`, whether the number of passes is odd or
        // even.
        slots.swap(spare);
    }
}

// Sorts each run of slots that `same` puts together by `less`, keeping the order of equals.
template <class Slot, class Same, class Less>
void sort_runs(std::vector<Slot>& slots, Same same, Less less) {
    // The slots of a run must already be adjacent, as the radix sort leaves them. A run ends at
    // the first slot that does not match its first member.
    for (size_t i = 0; i < slots.size();) {
        size_t j = i + 1;
        while (j < slots.size() && same(slots[i], slots[j]))
            ++j;
        if (j - i > 1)
            std::stable_sort(slots.begin() + i, slots.begin() + j, less);
        i = j;
    }
}

uint8_t byte_of(uint64_t w, int b) {
    return static_cast<uint8_t>(w >> (8 * b));
}

}  // namespace

namespace {

// Sorts the keys into `out`: `kind(i)`, the payload of a number or truth value, `text(i)` and
// `id(i)` read them. A text entry names its text by `text_id(i)` in `texts_in` when that is
// given, else by its place in a new column of the distinct texts.
template <class Keys>
void sort_entries(const Keys& keys, std::shared_ptr<const StringColumn> texts_in,
                  IndexEntries& out) {
    using Kind = PackedKeyedId::Kind;
    // The keys are split by kind into slots, each kind is sorted, and the entries are emitted in
    // the order that IndexEntries demands. Equal keys come out side by side and share one entry;
    // because the sorts are stable, its ids keep the order of the input.
    const size_t n = keys.size();
    size_t text_count = 0;
    for (size_t i = 0; i < n; ++i)
        text_count += keys.kind(i) == Kind::Str ? 1 : 0;
    std::vector<NumberSlot> numbers;
    std::vector<TextSlot> texts;
    reserve_huge(texts, text_count);
    if (text_count < n)
        reserve_huge(numbers, n - text_count);
    std::vector<NodeId> falses, trues;
    bool only_ints = true;
    for (size_t i = 0; i < n; ++i) {
        const auto pos = static_cast<uint32_t>(i);
        switch (keys.kind(i)) {
            case Kind::Int:
                // Integers alone order exactly by their value with the sign bit flipped; the
                // patterns of their floats are taken below only if a float joins them.
                numbers.push_back({static_cast<uint64_t>(keys.int_value(i)) ^ kSignBit, pos});
                break;
            case Kind::Float:
                numbers.push_back({keys.float_bits(i), pos});
                only_ints = false;
                break;
            case Kind::Str: {
                const std::string_view t = keys.text(i);
                // The length stops at 17: beyond sixteen bytes it must not decide the order, which
                // then rests with the remaining bytes.
                texts.push_back({big_endian_word(t, 0), big_endian_word(t, 8),
                                 static_cast<uint32_t>(std::min<size_t>(t.size(), kWholeText + 1)),
                                 pos});
                break;
            }
            case Kind::Bool:
                (keys.bool_value(i) ? trues : falses).push_back(keys.id(i));
                break;
        }
    }

    out.reserve(n);
    // Once a float is present, integers and floats must be ordered on one scale, so the integer
    // slots are rewritten as float patterns. The conversion may round, which the run sort below
    // makes good.
    if (!only_ints) {
        for (NumberSlot& s : numbers) {
            if (keys.kind(s.pos) == Kind::Int)
                s.bits = float_to_key_bits(static_cast<double>(keys.int_value(s.pos)));
        }
    }
    radix_sort(
        numbers, 8, [](const NumberSlot& s, int d) { return byte_of(s.bits, d); },
        [](const NumberSlot& acc, const NumberSlot& a, const NumberSlot& b) {
            return NumberSlot{acc.bits | (a.bits ^ b.bits), 0};
        });
    // Keys arrive in order, so an equal key is always the last one pushed.
    if (only_ints) {
        // Equal bits mean the same integer here, so no key has to be compared. Flipping the sign
        // bit a second time restores the value.
        for (size_t i = 0; i < numbers.size(); ++i) {
            const NumberSlot& s = numbers[i];
            if (i > 0 && numbers[i - 1].bits == s.bits)
                out.back_ids().push(keys.id(s.pos));
            else
                out.push_number(false, s.bits ^ kSignBit, PostingList(keys.id(s.pos)));
        }
    } else {
        // Equal patterns come from keys that round to one float; the keys themselves decide.
        auto number_key = [&](uint32_t pos) {
            return keys.kind(pos) == Kind::Int
                       ? IndexKeyView{Kind::Int, static_cast<uint64_t>(keys.int_value(pos)), {}}
                       : IndexKeyView{Kind::Float, keys.float_bits(pos), {}};
        };
        // 2^53 and 2^53 + 1 both convert to 9007199254740992.0 and so form a run still in input
        // order. The exact comparison puts them right.
        sort_runs(
            numbers, [](const NumberSlot& a, const NumberSlot& b) { return a.bits == b.bits; },
            [&](const NumberSlot& a, const NumberSlot& b) {
                return IndexKeyView::cmp(number_key(a.pos), number_key(b.pos)) < 0;
            });
        for (const NumberSlot& s : numbers) {
            const IndexKeyView key = number_key(s.pos);
            // Equal patterns do not prove equal keys, so the exact key of the last entry is
            // compared before an id joins it.
            if (!out.empty() && IndexKeyView::cmp(out.key_view(out.size() - 1), key) == 0)
                out.back_ids().push(keys.id(s.pos));
            else
                out.push_number(key.kind == Kind::Float, key.payload, PostingList(keys.id(s.pos)));
        }
    }

    // Digit 0 is the length, digits 1 to 8 are the bytes of w1 and 9 to 16 those of w0, so the
    // first byte of the text weighs most. The length parts only texts whose sixteen padded bytes
    // agree: "ab" comes before "ab" followed by a zero byte.
    radix_sort(
        texts, 17,
        [](const TextSlot& t, int d) {
            return d == 0   ? static_cast<uint8_t>(t.len)
                   : d <= 8 ? byte_of(t.w1, d - 1)
                            : byte_of(t.w0, d - 9);
        },
        [](const TextSlot& acc, const TextSlot& a, const TextSlot& b) {
            return TextSlot{acc.w0 | (a.w0 ^ b.w0), acc.w1 | (a.w1 ^ b.w1),
                            acc.len | (a.len ^ b.len), 0};
        });
    auto same_prefix = [](const TextSlot& a, const TextSlot& b) {
        return a.w0 == b.w0 && a.w1 == b.w1 && a.len == b.len;
    };
    // Texts of up to sixteen bytes with equal words and lengths are identical and need no further
    // look. Longer ones are ordered by what follows the sixteenth byte.
    sort_runs(
        texts,
        [&](const TextSlot& a, const TextSlot& b) {
            return a.len > kWholeText && same_prefix(a, b);
        },
        [&](const TextSlot& a, const TextSlot& b) {
            return keys.text(a.pos).substr(kWholeText) < keys.text(b.pos).substr(kWholeText);
        });
    std::shared_ptr<StringColumn> owned;
    // Settled here because `texts_in` is moved away just below and could not be tested afterwards.
    const bool by_id = texts_in != nullptr;
    if (!texts.empty()) {
        if (!by_id)
            owned = std::make_shared<StringColumn>();
        out.begin_texts(by_id ? std::move(texts_in) : owned);
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        const TextSlot& t = texts[i];
        // A longer text is compared whole with the one the last entry names.
        const bool same =
            i > 0 && same_prefix(texts[i - 1], t) &&
            (t.len <= kWholeText || out.key_view(out.size() - 1).text.substr(kWholeText) ==
                                        keys.text(t.pos).substr(kWholeText));
        if (same) {
            out.back_ids().push(keys.id(t.pos));
        } else if (by_id) {
            // The entry names the text by the id met first in the input. If the column holds an
            // equal text under another id, keys with that id join this entry.
            out.push_text(keys.text_id(t.pos), PostingList(keys.id(t.pos)));
        } else {
            // The text must be in the column before its entry is pushed, because push_text checks
            // the id against the column's size. `out` already shares this column, so it sees the
            // text at once.
            owned->push_back(keys.text(t.pos));
            out.push_text(owned->size() - 1, PostingList(keys.id(t.pos)));
        }
    }
    for (const bool value : {false, true}) {
        for (const NodeId id : value ? trues : falses) {
            // The kind is tested along with the payload because the last entry may be the integer
            // 0, whose payload equals that of false.
            if (!out.empty() && out.kind(out.size() - 1) == Kind::Bool &&
                out.key_view(out.size() - 1).payload == (value ? 1u : 0u))
                out.back_ids().push(id);
            else
                out.push_bool(value, PostingList(id));
        }
    }
}

// Lets sort_entries read keys and ids held in two parallel vectors, which must outlive the sort.
// The kind is the variant's index, which holds only while both follow one order; the static_assert
// below guards the alternatives.
struct OwnedKeys {
    const std::vector<IndexKey>& keys;
    const std::vector<NodeId>& ids;

    size_t size() const { return keys.size(); }
    PackedKeyedId::Kind kind(size_t i) const {
        return static_cast<PackedKeyedId::Kind>(keys[i].v.index());
    }
    int64_t int_value(size_t i) const { return std::get<IndexKey::Int>(keys[i].v).value; }
    uint64_t float_bits(size_t i) const { return std::get<IndexKey::FloatBits>(keys[i].v).bits; }
    bool bool_value(size_t i) const { return std::get<IndexKey::Bool>(keys[i].v).value; }
    std::string_view text(size_t i) const { return std::get<IndexKey::Str>(keys[i].v).text; }
    // Not reached by sort_entries here, as it asks for text ids only when it was given a column,
    // and owned_sorted_entries gives none.
    uint64_t text_id(size_t) const { throw InternalFault("owned keys have no text ids"); }
    NodeId id(size_t i) const { return ids[i]; }
};

// Lets sort_entries read packed keys. The payload is an integer's bits, a float's pattern or a
// truth value; for a text it is the place of the text in `texts`.
struct PackedKeys {
    std::span<const PackedKeyedId> keys;
    const StringColumn& texts;

    size_t size() const { return keys.size(); }
    PackedKeyedId::Kind kind(size_t i) const { return keys[i].kind; }
    int64_t int_value(size_t i) const { return static_cast<int64_t>(keys[i].payload); }
    uint64_t float_bits(size_t i) const { return keys[i].payload; }
    bool bool_value(size_t i) const { return keys[i].payload != 0; }
    std::string_view text(size_t i) const { return texts[keys[i].payload]; }
    uint64_t text_id(size_t i) const { return keys[i].payload; }
    NodeId id(size_t i) const { return keys[i].id; }
};

std::vector<KeyEntry> to_key_entries(const IndexEntries& entries) {
    std::vector<KeyEntry> out;
    out.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        out.emplace_back(entries.key(i), entries.ids(i));
    return out;
}

IndexEntries owned_sorted_entries(const std::vector<IndexKey>& keys,
                                  const std::vector<NodeId>& ids) {
    // Key i belongs to id i, and the sort reads both by the same index without checking it.
    if (keys.size() != ids.size())
        throw InternalFault("keys and ids of unequal length");
    IndexEntries out;
    sort_entries(OwnedKeys{keys, ids}, {}, out);
    return out;
}

}  // namespace

static_assert(
    std::variant_size_v<decltype(IndexKey::v)> == 4 &&
        std::is_same_v<std::variant_alternative_t<0, decltype(IndexKey::v)>, IndexKey::Int> &&
        std::is_same_v<std::variant_alternative_t<1, decltype(IndexKey::v)>, IndexKey::FloatBits> &&
        std::is_same_v<std::variant_alternative_t<2, decltype(IndexKey::v)>, IndexKey::Str> &&
        std::is_same_v<std::variant_alternative_t<3, decltype(IndexKey::v)>, IndexKey::Bool>,
    "IndexKeyKind follows the order of IndexKey's alternatives");

// A packed text is named by its place in a column, which the key alone does not know, so a Str key
// throws. Callers pack texts themselves.
PackedKeyedId PackedKeyedId::of_key(const IndexKey& key, NodeId id) {
    if (const auto* i = std::get_if<IndexKey::Int>(&key.v))
        return {static_cast<uint64_t>(i->value), id, Kind::Int};
    if (const auto* f = std::get_if<IndexKey::FloatBits>(&key.v))
        return {f->bits, id, Kind::Float};
    if (const auto* b = std::get_if<IndexKey::Bool>(&key.v))
        return {b->value ? 1u : 0u, id, Kind::Bool};
    throw InternalFault("a text key packed without its text id");
}

std::vector<KeyEntry> sorted_key_entries(std::vector<IndexKey> keys, std::vector<NodeId> ids) {
    return to_key_entries(owned_sorted_entries(keys, ids));
}

IndexEntries sorted_index_entries(std::span<const PackedKeyedId> keys,
                                  std::shared_ptr<const StringColumn> texts) {
    // Checked before sorting, because the text accessor uses the payload as an index straight
    // away.
    for (const PackedKeyedId& k : keys) {
        if (k.kind == PackedKeyedId::Kind::Str && k.payload >= texts->size())
            throw InternalFault("a packed text key outside its texts");
    }
    IndexEntries out;
    // Taken before `texts` is moved into the call, since the order in which arguments are
    // evaluated is not fixed. The moved pointer keeps the column alive while the sort reads it.
    const StringColumn& column = *texts;
    sort_entries(PackedKeys{keys, column}, std::move(texts), out);
    return out;
}

std::vector<KeyEntry> sorted_key_entries(std::span<const PackedKeyedId> keys,
                                         const StringColumn& texts) {
    // The entries are copied out before `texts` can go, so they need not keep it.
    return to_key_entries(sorted_index_entries(
        keys, std::shared_ptr<const StringColumn>(std::shared_ptr<void>(), &texts)));
}

// ---- entries ----

IndexEntries::IndexEntries(const std::vector<KeyEntry>& entries) {
    // Grouped by kind, each group in the order given.
    std::vector<uint32_t> order;
    order.reserve(entries.size());
    // The push methods insist on numbers, then texts, then truth values, so the input true, 5, "a"
    // is taken as 5, "a", true. Nothing is sorted within a group and equal keys are not merged;
    // both are left to the caller.
    for (const int want : {0, 1, 2}) {
        for (size_t i = 0; i < entries.size(); ++i) {
            if (rank(IndexKeyView::of(entries[i].first).kind) == want)
                order.push_back(static_cast<uint32_t>(i));
        }
    }
    reserve(entries.size());
    std::shared_ptr<StringColumn> owned;
    for (const uint32_t i : order) {
        const IndexKeyView key = IndexKeyView::of(entries[i].first);
        switch (key.kind) {
            case IndexKeyKind::Int:
            case IndexKeyKind::Float:
                push_number(key.kind == IndexKeyKind::Float, key.payload, entries[i].second);
                break;
            case IndexKeyKind::Str:
                // The column is made at the first text. begin_texts must run exactly once, and
                // after it no number may follow.
                if (!owned) {
                    owned = std::make_shared<StringColumn>();
                    begin_texts(owned);
                }
                owned->push_back(key.text);
                push_text(owned->size() - 1, entries[i].second);
                break;
            case IndexKeyKind::Bool:
                push_bool(key.payload != 0, entries[i].second);
                break;
        }
    }
}

void IndexEntries::reserve(size_t n) {
    reserve_huge(entries_, n);
}

// The payload does not say whether it is an integer or a float, so floats are marked in a bitmap
// by position: a float at position 70 sets bit 6 of word 1. The bitmap grows only when a float
// arrives, so integers alone need none.
void IndexEntries::push_number(bool is_float, uint64_t payload, PostingList ids) {
    if (text_begin_ != SIZE_MAX)
        throw InternalFault("a number key after the texts of an index");
    const size_t at = entries_.size();
    if (is_float) {
        if (floats_.size() <= at >> 6)
            floats_.resize((at >> 6) + 1, 0);
        floats_[at >> 6] |= uint64_t{1} << (at & 63);
    }
    entries_.push_back({payload, std::move(ids)});
}

// Entries store no kind; it follows from the position. Numbers lie before text_begin_, texts from
// there up to bool_begin_, truth values after that. SIZE_MAX stands for a boundary not yet set.
void IndexEntries::begin_texts(std::shared_ptr<const StringColumn> texts) {
    if (text_begin_ != SIZE_MAX)
        throw InternalFault("the texts of an index begun twice");
    text_begin_ = entries_.size();
    texts_ = std::move(texts);
}

void IndexEntries::push_text(uint64_t text_id, PostingList ids) {
    if (text_begin_ == SIZE_MAX || bool_begin_ != SIZE_MAX || text_id >= texts_->size())
        throw InternalFault("a text key out of place in an index");
    entries_.push_back({text_id, std::move(ids)});
}

// The first truth value also fixes the start of the texts if none came, which leaves their range
// empty. From then on push_number and push_text throw.
void IndexEntries::push_bool(bool value, PostingList ids) {
    if (text_begin_ == SIZE_MAX)
        text_begin_ = entries_.size();
    if (bool_begin_ == SIZE_MAX)
        bool_begin_ = entries_.size();
    entries_.push_back({value ? 1u : 0u, std::move(ids)});
}

namespace {

// Shared by the default-constructed maps, so their entries pointer is not null and a search needs
// no special case.
const std::shared_ptr<const IndexEntries>& no_entries() {
    static const auto empty = std::make_shared<const IndexEntries>();
    return empty;
}

// The keys are moved out and the emptied pairs freed before the sort allocates its slots, which
// lowers the peak memory use.
std::shared_ptr<const IndexEntries> entries_of_pairs(std::vector<KeyedId> pairs) {
    std::vector<IndexKey> keys;
    std::vector<NodeId> ids;
    keys.reserve(pairs.size());
    ids.reserve(pairs.size());
    for (auto& [key, id] : pairs) {
        keys.push_back(std::move(key));
        ids.push_back(id);
    }
    pairs = std::vector<KeyedId>();  // `{}` would keep the capacity
    return std::make_shared<const IndexEntries>(owned_sorted_entries(keys, ids));
}

}  // namespace

OrderedKeyMap::OrderedKeyMap() : entries_(no_entries()) {}

OrderedKeyMap::OrderedKeyMap(KeyEntries sorted)
    : OrderedKeyMap(std::make_shared<const IndexEntries>(*sorted)) {
    const IndexEntries& e = *entries_;
    // The order must be strict, so a repeated key is refused as well: searches expect one entry
    // per key. The constructor from a shared pointer makes no such check and relies on entries
    // that sort_entries has ordered and merged.
    for (size_t i = 1; i < e.size(); ++i) {
        if (IndexKeyView::cmp(e.key_view(i - 1), e.key_view(i)) >= 0)
            throw InternalFault("ordered index keys out of order");
    }
}

OrderedKeyMap::OrderedKeyMap(std::shared_ptr<const IndexEntries> sorted)
    : entries_(std::move(sorted)) {}

OrderedKeyMap OrderedKeyMap::from_pairs(std::vector<KeyedId> pairs) {
    return OrderedKeyMap(entries_of_pairs(std::move(pairs)));
}

namespace {

// The first position whose key is not `before` the probe.
template <class Before>
size_t first_not_before(const IndexEntries& entries, Before before) {
    // Bisection that needs `before` to hold for a leading part of the entries and for none after
    // it. For keys 10, 20, 30 and "less than 20", the probe of 20 halves the range, the probe of
    // 10 moves lo to 1, and 1 is returned. The result is size() when all keys are before, and 0
    // for no entries.
    size_t lo = 0, n = entries.size();
    while (n > 0) {
        const size_t half = n / 2;
        if (before(entries.key_view(lo + half))) {
            lo += half + 1;
            n -= half + 1;
        } else {
            n = half;
        }
    }
    return lo;
}

}  // namespace

OrderedKeyMap::const_iterator OrderedKeyMap::lower_bound(const IndexKey& key) const {
    const IndexKeyView probe = IndexKeyView::of(key);
    return {entries_.get(), first_not_before(*entries_, [&](const IndexKeyView& k) {
                return IndexKeyView::cmp(k, probe) < 0;
            })};
}

// Accepting equality in the test steps past an equal key: over 10, 20, 30 a probe of 20 gives
// position 2 here and position 1 from lower_bound.
OrderedKeyMap::const_iterator OrderedKeyMap::upper_bound(const IndexKey& key) const {
    const IndexKeyView probe = IndexKeyView::of(key);
    return {entries_.get(), first_not_before(*entries_, [&](const IndexKeyView& k) {
                return IndexKeyView::cmp(k, probe) <= 0;
            })};
}

// Without an equal key lower_bound stops at the next greater one, hence the second comparison.
OrderedKeyMap::const_iterator OrderedKeyMap::find(const IndexKey& key) const {
    auto it = lower_bound(key);
    return it != end() && IndexKeyView::cmp(it.key_view(), IndexKeyView::of(key)) == 0 ? it : end();
}

bool OrderedKeyMap::operator==(const OrderedKeyMap& other) const {
    if (size() != other.size())
        return false;
    for (size_t i = 0; i < size(); ++i) {
        if (!(entries_->key_view(i) == other.entries_->key_view(i)) ||
            !(entries_->ids(i) == other.entries_->ids(i)))
            return false;
    }
    return true;
}

// Three zero offsets describe two empty buckets, the same table that the constructor below gives
// for no entries.
HashKeyMap::HashKeyMap() : entries_(no_entries()), offsets_(3, 0) {}

HashKeyMap::HashKeyMap(KeyEntries entries)
    : HashKeyMap(std::make_shared<const IndexEntries>(*entries)) {}

// Four to eight entries a bucket: the bucket counts stay small enough for the cache while the
// positions are sorted into their buckets by counting (no entry is moved), and a probe reads
// one bucket's slots, whose hash tags spare it reading the entries that do not match.
HashKeyMap::HashKeyMap(std::shared_ptr<const IndexEntries> entries) : entries_(std::move(entries)) {
    const IndexEntries& e = *entries_;
    if (e.size() >= std::numeric_limits<uint32_t>::max())
        throw InternalFault("a hash index of more than 2^32 - 2 keys");
    // 1000 entries have a bit width of 10, which gives 7 bits, 128 buckets and a shift of 57, so
    // the top seven hash bits choose the bucket. At least one bit is kept because shifting a
    // 64-bit value by 64 is undefined.
    const unsigned bits = std::max(1, int(std::bit_width(e.size())) - 3);
    shift_ = 64 - bits;
    offsets_.assign((size_t{1} << bits) + 1, 0);
    std::vector<uint64_t> hashes;
    reserve_huge(hashes, e.size());
    hashes.resize(e.size());
    for (size_t i = 0; i < e.size(); ++i) {
        hashes[i] = static_cast<uint64_t>(hash_(e.key_view(i)));
        // Counted one place to the right, so that after the summing offsets_[b] is the start of
        // bucket b and offsets_[b + 1] its end: counts 2, 0, 3 give 0, 2, 2, 5.
        ++offsets_[(hashes[i] >> shift_) + 1];
    }
    for (size_t b = 1; b < offsets_.size(); ++b)
        offsets_[b] += offsets_[b - 1];
    reserve_huge(slots_, e.size());
    slots_.resize(e.size());
    // The filling advances a copy, since `get` needs the starts in offsets_ unchanged.
    std::vector<uint32_t> cursor(offsets_.begin(), offsets_.end() - 1);
    for (size_t i = 0; i < e.size(); ++i) {
        slots_[cursor[hashes[i] >> shift_]++] = {static_cast<uint32_t>(i),
                                                 static_cast<uint32_t>(hashes[i])};
    }
}

HashKeyMap HashKeyMap::from_pairs(std::vector<KeyedId> pairs) {
    return HashKeyMap(entries_of_pairs(std::move(pairs)));
}

const PostingList* HashKeyMap::get(const IndexKey& key) const {
    return get(IndexKeyView::of(key));
}

const PostingList* HashKeyMap::get(const IndexKeyView& key) const {
    const auto h = static_cast<uint64_t>(hash_(key));
    const size_t b = static_cast<size_t>(h >> shift_);
    // The tag holds the low 32 bits of the hash, none of which chose the bucket. A matching tag is
    // only a hint, so the key itself is compared. The pointer returned leads into the shared
    // entries and is good only while these are held.
    for (uint32_t i = offsets_[b]; i < offsets_[b + 1]; ++i) {
        if (slots_[i].tag != static_cast<uint32_t>(h))
            continue;
        if (entries_->key_view(slots_[i].pos) == key)
            return &entries_->ids(slots_[i].pos);
    }
    return nullptr;
}

// Looks the keys up in the other map, so the order of the entries does not matter. With equal
// sizes and distinct keys, finding each one there is enough.
bool HashKeyMap::operator==(const HashKeyMap& other) const {
    if (size() != other.size())
        return false;
    for (size_t i = 0; i < entries_->size(); ++i) {
        const PostingList* found = other.get(entries_->key_view(i));
        if (!found || !(*found == entries_->ids(i)))
            return false;
    }
    return true;
}

const PostingList* hash_index_get(const HashKeyMap& map, const IndexKey& key) {
    return map.get(key);
}

// An absent result means that the bound's value has no key, which differs from an open bound. The
// cast relies on both Kind enumerations giving the same values to the same cases.
std::optional<KeyBound> bound_to_index_key(const ValueBound& bound) {
    if (bound.kind == ValueBound::Kind::Unbounded)
        return KeyBound::unbounded();
    auto key = index_key_of_value(bound.value);
    if (!key)
        return std::nullopt;
    return KeyBound{static_cast<KeyBound::Kind>(bound.kind), std::move(*key)};
}

// Follows the order across kinds: with a lower bound of 5 the text "a" passes, since texts rank
// above numbers.
bool key_above_lower(const IndexKey& key, const KeyBound& lower) {
    switch (lower.kind) {
        case KeyBound::Kind::Unbounded:
            return true;
        case KeyBound::Kind::Included:
            return IndexKey::cmp(key, lower.value) >= 0;
        case KeyBound::Kind::Excluded:
            return IndexKey::cmp(key, lower.value) > 0;
    }
    return false;
}

bool key_below_upper(const IndexKey& key, const KeyBound& upper) {
    switch (upper.kind) {
        case KeyBound::Kind::Unbounded:
            return true;
        case KeyBound::Kind::Included:
            return IndexKey::cmp(key, upper.value) <= 0;
        case KeyBound::Kind::Excluded:
            return IndexKey::cmp(key, upper.value) < 0;
    }
    return false;
}

bool SecondaryIndexes::drop_index(std::string_view name) {
    for (auto it = infos.begin(); it != infos.end(); ++it) {
        if (it->name != name)
            continue;
        // The pair refers to the strings of this info, so the map is looked up and erased before
        // the info goes. Erasing invalidates the loop's iterator, hence the return straight after
        // it.
        IndexPairView pair(it->label, it->prop);
        if (it->kind == IndexKind::Hash) {
            auto m = hash.find(pair);
            if (m != hash.end())
                hash.erase(m);
        } else {
            auto m = btree.find(pair);
            if (m != btree.end())
                btree.erase(m);
        }
        infos.erase(it);
        return true;
    }
    return false;
}

void SecondaryIndexes::register_index(std::string label, std::string prop, IndexKind kind,
                                      bool is_auto, uint64_t entries,
                                      std::optional<HashKeyMap> hash_map,
                                      std::optional<OrderedKeyMap> btree_map) {
    // Made before label and prop are moved into the info. A hash index on Person and age is named
    // Person_age_auto_hash, whatever `is_auto` says.
    std::string name =
        fmt::format("{}_{}_{}", label, prop, kind == IndexKind::Hash ? "auto_hash" : "auto_btree");
    // A map is kept only when it fits `kind`, replacing one already held for the pair. Without it
    // the index is only listed, and lookups do not see it.
    if (kind == IndexKind::BTree && btree_map) {
        btree.insert_or_assign(IndexPair(label, prop), std::move(*btree_map));
    } else if (kind == IndexKind::Hash && hash_map) {
        hash.insert_or_assign(IndexPair(label, prop), std::move(*hash_map));
    }
    infos.push_back(
        IndexInfo{std::move(name), std::move(label), std::move(prop), entries, kind, is_auto});
}

IndexPairSet SecondaryIndexes::indexed_pairs() const {
    IndexPairSet out;
    for (const auto& [pair, _] : hash)
        out.insert(pair);
    for (const auto& [pair, _] : btree)
        out.insert(pair);
    return out;
}

std::optional<std::vector<NodeId>> SecondaryIndexes::lookup_eq(std::string_view label,
                                                               std::string_view prop,
                                                               const Value& value) const {
    auto key = index_key_of_value(value);
    if (!key)
        return std::nullopt;
    IndexPairView pair(label, prop);
    // A hash index settles the question alone: when it lacks the key the result is an empty list,
    // and the ordered index is not asked.
    if (auto h = hash.find(pair); h != hash.end()) {
        const PostingList* list = hash_index_get(h->second, *key);
        return list ? list->ids() : std::vector<NodeId>{};
    }
    if (auto b = btree.find(pair); b != btree.end()) {
        auto it = b->second.find(*key);
        return it == b->second.end() ? std::vector<NodeId>{} : it.ids().ids();
    }
    return std::nullopt;
}

std::optional<std::vector<NodeId>> SecondaryIndexes::lookup_range(std::string_view label,
                                                                  std::string_view prop,
                                                                  const ValueBound& lower,
                                                                  const ValueBound& upper) const {
    auto b = btree.find(IndexPairView(label, prop));
    if (b == btree.end())
        return std::nullopt;
    auto lo = bound_to_index_key(lower);
    if (!lo)
        return std::nullopt;
    auto hi = bound_to_index_key(upper);
    if (!hi)
        return std::nullopt;

    const OrderedKeyMap& map = b->second;
    // An open lower bound starts at the first key. Over keys 10, 20, 30, "above 10, up to 20"
    // starts at 20 through upper_bound, takes its ids and stops at 30.
    auto it = map.begin();
    if (lo->kind == KeyBound::Kind::Included)
        it = map.lower_bound(lo->value);
    else if (lo->kind == KeyBound::Kind::Excluded)
        it = map.upper_bound(lo->value);
    std::vector<NodeId> out;
    const IndexKeyView upper_key = IndexKeyView::of(hi->value);
    // The ids come in key order, and within a key in the order of its list. Keys are not limited
    // to the bound's kind: an open upper end runs on through texts and truth values. A lower bound
    // above the upper one stops at once with an empty list.
    for (; it != map.end(); ++it) {
        if (hi->kind != KeyBound::Kind::Unbounded) {
            const auto c = IndexKeyView::cmp(it.key_view(), upper_key);
            if (hi->kind == KeyBound::Kind::Included ? c > 0 : c >= 0)
                break;
        }
        it.ids().append_to(out);
    }
    return out;
}

// The keys and ids are copied, so the result does not depend on the map's lifetime.
std::vector<std::pair<IndexKey, std::vector<NodeId>>> copy_ordered_index_entries(
    const OrderedKeyMap& map) {
    std::vector<std::pair<IndexKey, std::vector<NodeId>>> out;
    out.reserve(map.size());
    for (auto it = map.begin(); it != map.end(); ++it)
        out.emplace_back(it.key_view().to_key(), it.ids().ids());
    return out;
}

std::optional<std::vector<std::pair<IndexKey, std::vector<NodeId>>>>
SecondaryIndexes::ordered_entries(std::string_view label, std::string_view prop) const {
    auto b = btree.find(IndexPairView(label, prop));
    if (b == btree.end())
        return std::nullopt;
    return copy_ordered_index_entries(b->second);
}

AutoIndexKinds parse_auto_index_kinds(const std::optional<std::string>& value,
                                      std::string* warning) {
    if (!value || value->empty())
        return {true, true};
    // Only ASCII letters are lowered, whatever the locale. Spaces are not trimmed, so "hash "
    // counts as unknown.
    std::string v = *value;
    for (char& c : v) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (v == "both" || v == "all")
        return {true, true};
    if (v == "hash")
        return {true, false};
    if (v == "btree")
        return {false, true};
    if (v == "none")
        return {false, false};
    // The text is written only for an unknown value and shows it in lower case; a caller that
    // wants none passes null.
    if (warning) {
        *warning = fmt::format(
            "warning: MIRELO_AUTO_INDEX_KINDS=`{}` is not one of both|hash|btree|none; building "
            "both",
            v);
    }
    return {true, true};
}

// The variable is read at the first call and the result kept for the life of the process, so later
// changes to it have no effect and the warning appears at most once. Threads that call at the same
// time wait until the first has finished.
AutoIndexKinds auto_index_kinds() {
    static std::once_flag once;
    static AutoIndexKinds kinds;
    std::call_once(once, [] {
        std::string warning;
        kinds = parse_auto_index_kinds(env_value("MIRELO_AUTO_INDEX_KINDS"), &warning);
        if (!warning.empty())
            write_stderr_line(warning);
    });
    return kinds;
}

}  // namespace mirelo
