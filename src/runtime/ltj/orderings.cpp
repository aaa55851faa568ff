/*
 * Makes six sorted copies of a quad list, one for each ordering, and measures how many bits each
 * column needs. The measured widths choose between 64-bit and 128-bit keys. The quads are then
 * packed and sorted once, and each further ordering is derived from earlier keys and unpacked into
 * its own list.
 */
#include "runtime/ltj/orderings.h"

#include <utility>

namespace mirelo {

namespace {

template <size_t N>
ColumnBits bits_of_rows(std::span<const std::array<uint32_t, N>> rows) {
    // OR keeps the highest bit set in any row, so its width is that of the largest value: 5 and 8
    // give 13, four bits wide like 8.
    std::array<uint32_t, N> top{};
    for (const auto& row : rows)
        for (size_t c = 0; c < N; ++c)
            top[c] |= row[c];
    ColumnBits bits{};
    for (size_t c = 0; c < N; ++c)
        bits[c] = static_cast<unsigned>(std::bit_width(top[c]));
    return bits;
}

}  // namespace

ColumnBits column_bits(std::span<const Quad> quads) {
    return bits_of_rows(quads);
}

ColumnBits column_bits(std::span<const Triple> triples) {
    return bits_of_rows(triples);
}

namespace {

template <class Key>
std::array<std::vector<Quad>, 6> lists_with(std::vector<Quad> quads, const ColumnBits& bits) {
    const size_t n = quads.size();
    std::array<KeyLayout, 6> layouts;
    for (unsigned o = 0; o < 6; ++o)
        layouts[o] = KeyLayout::of(bits, o);
    SortedKeys<Key> keys = sort_quad_keys<Key>(std::move(quads), layouts[0]);
    Key* sorted = keys.sorted.get();
    Key* other = keys.other.get();
    std::array<std::vector<Quad>, 6> lists;
    each_ordering_of_keys<Key>(
        n, layouts, sorted, other, [&](unsigned o, const Key* keys, const KeyLayout& layout) {
            // Later orderings overwrite the key buffers, so the rows are copied out before this
            // callback returns.
            std::vector<Quad>& list = lists[o];
            reserve_huge(list, n);
            const auto& cols = kOrders[o];
            for (size_t i = 0; i < n; ++i) {
                const Key k = keys[i];
                list.push_back({layout.get(k, cols[0]), layout.get(k, cols[1]),
                                layout.get(k, cols[2]), layout.get(k, 3)});
            }
        });
    return lists;
}

}  // namespace

std::array<std::vector<Quad>, 6> sorted_quad_lists(std::vector<Quad> quads) {
    const ColumnBits bits = column_bits(quads);
    // The total width is the same in every ordering, so testing ordering 0 settles it for all six.
    if (KeyLayout::of(bits, 0).fits_u64())
        return lists_with<uint64_t>(std::move(quads), bits);
    return lists_with<WideKey>(std::move(quads), bits);
}

}  // namespace mirelo
