// Feeds damaged LTJ sidecars to the reader and walks every index it accepts through the
// cursors: nothing may crash, hang or allocate beyond what the input's length justifies.
// An input either is a sidecar as it stands (first byte odd) or edits a valid image of a small
// graph (first byte even): the second byte picks the compact or the array image, the next two a
// cut, the rest (offset, xor) pairs. The stored fingerprint is set to the expected one in both
// modes, so the mutations reach the body.
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "runtime/ltj/iterator.h"
#include "runtime/ltj/persist.h"
#include "store/lazy.h"

namespace {

using namespace mirelo;

constexpr uint32_t kNodes = 40;
constexpr uint32_t kEdges = 160;

GraphCounters counters() {
    GraphCounters c;
    c.path = "fuzz.db";
    c.node_count = kNodes;
    c.edge_count = kEdges;
    c.file_identity = 0x1234567;
    return c;
}

std::vector<uint8_t> valid_image(IndexRepr repr) {
    std::mt19937 rng(11);
    std::vector<Quad> quads;
    for (uint32_t e = 0; e < kEdges; ++e) {
        const uint32_t s = rng() % kNodes, t = rng() % 8 == 0 ? s : rng() % kNodes;
        quads.push_back({s, static_cast<uint32_t>(rng() % 4), t, e});
        if (rng() % 4 == 0 && s != t)
            quads.push_back({t, static_cast<uint32_t>(rng() % 4), s, e});
    }
    TripleIndex ix = TripleIndex::from_sidecar_parts(IndexRepresentation::build(quads, repr),
                                                     {"", "A", "KNOWS", "caf\xc3\xa9"});
    return encode_ltj_sidecar(ix, counters());
}

// Fixes the free columns in the given order, every value the cursor offers.
void walk(TripleCursor& c, std::span<const uint8_t> order, unsigned depth, size_t& budget) {
    if (depth == order.size()) {
        (void)c.edge_ids();
        return;
    }
    const uint8_t col = order[depth];
    (void)c.count(col);
    for (uint32_t v : c.distinct(col)) {
        if (budget-- == 0)
            return;
        (void)c.seek(col, v);
        c.down(col, v);
        walk(c, order, depth + 1, budget);
        c.up(col);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> images[2] = {valid_image(IndexRepr::Compact),
                                                   valid_image(IndexRepr::Array)};
    if (size < 4)
        return 0;
    std::vector<uint8_t> bytes;
    if (data[0] & 1) {
        bytes.assign(data + 1, data + size);
    } else {
        bytes = images[data[1] & 1];
        const size_t cut = (size_t{data[2]} << 8 | data[3]) % (bytes.size() + 64);
        if (cut < bytes.size() && (data[0] & 2))
            bytes.resize(cut);
        for (size_t i = 4; i + 2 < size && !bytes.empty(); i += 3)
            bytes[(size_t{data[i]} << 8 | data[i + 1]) % bytes.size()] ^= data[i + 2];
    }
    const GraphCounters c = counters();
    if (bytes.size() >= 32) {
        const uint64_t fp = ltj_graph_fingerprint(c);
        for (int i = 0; i < 8; ++i)
            bytes[24 + i] = static_cast<uint8_t>(fp >> (8 * i));
    }
    const IndexRepr wanted =
        bytes.size() > 32 && bytes[32] == 0 ? IndexRepr::Array : IndexRepr::Compact;
    auto parsed = parse_ltj_sidecar(bytes, c, wanted);
    if (!parsed)
        return 0;
    size_t budget = 20000;
    for (const auto& order : kOrders) {
        TripleCursor cursor = TripleCursor::open({}, *parsed);
        walk(cursor, order, 0, budget);
    }
    // Constant columns open the cursor through the tries' first levels.
    for (uint32_t v : {0u, 1u, 3u, kNodes - 1}) {
        static constexpr uint8_t kLabelTarget[] = {1, 2};
        static constexpr uint8_t kSource[] = {0};
        TripleCursor cursor = TripleCursor::open({v, std::nullopt, std::nullopt}, *parsed);
        walk(cursor, kLabelTarget, 0, budget);
        TripleCursor by_label = TripleCursor::open({std::nullopt, v % 4, v}, *parsed);
        walk(by_label, kSource, 0, budget);
    }
    return 0;
}
