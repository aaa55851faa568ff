/*
 * Writes index chains into a scratch pager, then checks them both on the raw page bytes and
 * through the matching read function. The pages examined share a layout: an 8-byte header, whose
 * u16 at offset 2 counts the entries and whose u32 at offset 4 links to the next page, then packed
 * entries. Link 0 ends a chain, and root 0 reads as an empty one. The label index and the CSR
 * adjacency are built on such chains, storing the roots of sub-chains as values. The closing tests
 * patch links and counts in written pages and expect an InvalidData error, not a crash or an
 * endless walk.
 */
#include "store/disk_index.h"

#include <unistd.h>

#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/csr_sort.h"
#include "scratch_pager.h"

namespace mirelo {
namespace {

class DiskIndexTest : public ScratchPagerTest {};

// Consecutive values make a dropped, repeated or reordered entry show up when a whole list is
// compared.
std::vector<uint32_t> iota(std::size_t n, uint32_t from = 0) {
    std::vector<uint32_t> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

TEST_F(DiskIndexTest, U32ChainPagesFollowCapacity) {
    // Pages of one chain are taken in reverse order of their place in it.
    struct Case {
        std::size_t values;
        std::vector<uint16_t> counts;  // per page, in chain order
    };
    // A page holds (4096 - 8) / 4 = 1022 values, so 1022 fill one page exactly and 1023 spill a
    // single value into a second. No values at all still take one page, with count 0.
    for (const Case& c : std::vector<Case>{
             {0, {0}}, {1, {1}}, {1022, {1022}}, {1023, {1022, 1}}, {2045, {1022, 1022, 1}}}) {
        // Starting at 100 keeps the stored values non-zero, so they can't be confused with the
        // zero fill checked below.
        const auto values = iota(c.values, 100);
        const uint32_t before = pager().header().page_count;
        const uint32_t root = write_u32_chain(pager(), values).value();
        EXPECT_EQ(pager().header().page_count, before + c.counts.size());
        // Taking the tail's page first means each page's successor already has a number when the
        // link to it is written. The root therefore gets the highest number of the chain.
        EXPECT_EQ(root, pager().header().page_count - 1) << "the first run is written last";
        uint32_t n = root;
        for (std::size_t i = 0; i < c.counts.size(); ++i) {
            Page p = page(n);
            EXPECT_EQ(p[0], 4);
            EXPECT_EQ(p[1], 0);
            EXPECT_EQ(load_u16(p.data() + 2), c.counts[i]);
            // The unused tail must be zero, so no stale bytes reach the file.
            for (std::size_t b = 8 + 4 * std::size_t(c.counts[i]); b < 4096; ++b)
                ASSERT_EQ(p[b], 0);
            n = load_u32(p.data() + 4);
        }
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(read_u32_chain(pager(), root).value(), values) << c.values;
    }
}

TEST_F(DiskIndexTest, EntryKindsRoundTrip) {
    std::vector<U32Pair> pairs;
    // Pairs take 8 bytes, so 511 fit and the 512th forces a second page. The complement makes the
    // two halves differ and sets high bits, which would expose swapped or truncated halves.
    for (uint32_t i = 0; i < 512; ++i)
        pairs.emplace_back(i, ~i);
    const uint32_t pair_root = write_pair_chain(pager(), pairs).value();
    EXPECT_EQ(load_u16(page(pair_root).data() + 2), 511);
    EXPECT_EQ(read_pair_chain(pager(), pair_root).value(), pairs);

    std::vector<RecordLocator> locs;
    // Page numbers from 70000 don't fit in 16 bits, so a locator's page has to be stored as a full
    // u32. At 6 bytes per entry 681 fit, and the 682nd goes to the next page.
    for (uint32_t i = 0; i < 682; ++i)
        locs.push_back({i + 70000, uint16_t(i * 3)});
    const uint32_t loc_root = write_record_locators(pager(), locs).value();
    Page first = page(loc_root);
    EXPECT_EQ(load_u16(first.data() + 2), 681);
    EXPECT_EQ(load_u32(first.data() + 8), 70000u);
    // Entry 1 starts at 8 + 6 = 14 and its slot follows the 4-byte page number, at 18.
    EXPECT_EQ(load_u16(first.data() + 12 + 6), 3);  // entry 1's slot
    EXPECT_EQ(read_record_locators(pager(), loc_root, 682).value(), locs);
    // The expected count only sizes the result.
    EXPECT_EQ(read_record_locators(pager(), loc_root, 0xFFFFFFFF).value(), locs);

    // Root 0 stands for "no chain" in each reader, even where the caller expected 5 entries.
    EXPECT_TRUE(read_u32_chain(pager(), 0).value().empty());
    EXPECT_TRUE(read_pair_chain(pager(), 0).value().empty());
    EXPECT_TRUE(read_record_locators(pager(), 0, 5).value().empty());
    EXPECT_TRUE(read_edge_topology(pager(), 0, 5).value().locators.empty());
    EXPECT_TRUE(read_triple_chain(pager(), 0).value().empty());
}

TEST_F(DiskIndexTest, EdgeTopologyPagesAreTakenInChainOrder) {
    std::vector<RecordLocator> locs;
    std::vector<uint32_t> src, dst;
    std::vector<bool> directed;
    // Entries are 15 bytes, so 272 fit in a page and the 273rd tests the link to a second one.
    for (uint32_t e = 0; e < 273; ++e) {
        locs.push_back({e + 1, uint16_t(e)});
        src.push_back(e);
        dst.push_back(e * 2);
        directed.push_back(e % 3 != 0);
    }
    const uint32_t root = write_edge_topology(pager(), locs, src, dst, directed).value();
    // Holds only while nothing else has been allocated in this test's pager. Unlike the u32
    // chains, the root here is the lowest page number and links forward to page 2.
    EXPECT_EQ(root, 1u);
    Page p = page(1);
    EXPECT_EQ(load_u16(p.data() + 2), 272);
    EXPECT_EQ(load_u32(p.data() + 4), 2u);
    // Entry layout: page u32 at 0, slot u16 at 4, source u32 at 6, target u32 at 10, directed byte
    // at 14. Edge 1 was written as page 2, slot 1, source 1, target 2, directed.
    const uint8_t* e1 = p.data() + 8 + 15;
    EXPECT_EQ(load_u32(e1), 2u);
    EXPECT_EQ(load_u16(e1 + 4), 1);
    EXPECT_EQ(load_u32(e1 + 6), 1u);
    EXPECT_EQ(load_u32(e1 + 10), 2u);
    EXPECT_EQ(e1[14], 1);
    EXPECT_EQ(p[8], 1);       // entry 0's page, low byte
    EXPECT_EQ(p[8 + 14], 0);  // entry 0 is undirected
    // The entries end at 8 + 272 * 15 = 4088, leaving 8 bytes, too few for another entry.
    for (std::size_t b = 8 + 272 * 15; b < 4096; ++b)
        ASSERT_EQ(p[b], 0);
    EXPECT_EQ(load_u16(page(2).data() + 2), 1);

    // Any non-zero directed byte reads as directed.
    p[8 + 14] = 5;
    ASSERT_TRUE(pager().write_page(1, p).ok());
    // Edge 0 was written undirected because 0 % 3 is 0; the expectation now follows the patched
    // byte.
    directed[0] = true;
    auto topo = read_edge_topology(pager(), root, 273).value();
    EXPECT_EQ(topo.locators, locs);
    EXPECT_EQ(topo.sources, src);
    EXPECT_EQ(topo.targets, dst);
    EXPECT_EQ(topo.directed, directed);

    // Columns of unequal length are a caller's mistake, so they throw InternalFault and don't come
    // back as an I/O error.
    src.pop_back();
    EXPECT_THROW((void)write_edge_topology(pager(), locs, src, dst, directed), InternalFault);
}

TEST_F(DiskIndexTest, LabelIndexIsAPairChainOfIdChains) {
    // Label 4 comes before label 1 to show that entries keep the order given and aren't sorted.
    // The 1500 ids make the second sub-chain span two pages.
    const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> entries = {{4, {0, 2, 5}},
                                                                             {1, iota(1500)}};
    const uint32_t root = write_label_index(pager(), entries).value();
    auto pairs = read_pair_chain(pager(), root).value();
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].first, 4u);
    EXPECT_EQ(pairs[1].first, 1u);
    EXPECT_EQ(read_u32_chain(pager(), pairs[0].second).value(), entries[0].second);
    EXPECT_EQ(read_u32_chain(pager(), pairs[1].second).value(), entries[1].second);
    const uint32_t empty = write_label_index(pager(), {}).value();
    EXPECT_EQ(load_u16(page(empty).data() + 2), 0);
    EXPECT_TRUE(read_pair_chain(pager(), empty).value().empty());
}

// The writer's CSR lists of (node, edge) pairs.
std::pair<std::vector<uint32_t>, std::vector<uint32_t>> csr_lists(
    uint32_t n, const std::vector<U32Pair>& pairs) {
    std::pair<std::vector<uint32_t>, std::vector<uint32_t>> csr;
    // Fills first with n + 1 offsets and second with the edges: node v's edges lie from offsets[v]
    // up to, but not including, offsets[v + 1].
    csr_sort(n, for_each_pair(pairs), csr.first, csr.second);
    return csr;
}

TEST_F(DiskIndexTest, CsrOffsetsAndChains) {
    // Nodes 0..2; directed edges 0 (0->1) and 1 (0->2); undirected self-loop 2 on node 1.
    const std::vector<U32Pair> out = {{0, 0}, {0, 1}}, in = {{1, 0}, {2, 1}},
                               und = {{1, 2}, {1, 2}};
    CsrArrays csr;
    std::tie(csr.out_offsets, csr.out_edges) = csr_lists(3, out);
    std::tie(csr.in_offsets, csr.in_edges) = csr_lists(3, in);
    std::tie(csr.undirected_offsets, csr.undirected_edges) = csr_lists(3, und);
    // Node 0 owns edges [0, 2); nodes 1 and 2 have no outgoing edges, so their ranges start and
    // end at 2.
    EXPECT_EQ(csr.out_offsets, (std::vector<uint32_t>{0, 2, 2, 2}));
    EXPECT_EQ(csr.out_edges, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(csr.in_offsets, (std::vector<uint32_t>{0, 0, 1, 2}));
    EXPECT_EQ(csr.in_edges, (std::vector<uint32_t>{0, 1}));
    // The self-loop was listed once per endpoint, so node 1 owns two entries, both edge 2.
    EXPECT_EQ(csr.undirected_offsets, (std::vector<uint32_t>{0, 0, 2, 2}));
    EXPECT_EQ(csr.undirected_edges, (std::vector<uint32_t>{2, 2}));
    // Stable: pairs of one node keep their list order.
    EXPECT_EQ(csr_lists(2, std::vector<U32Pair>{{1, 9}, {0, 3}, {1, 4}}).second,
              (std::vector<uint32_t>{3, 9, 4}));
    auto empty = csr_lists(0, {});
    // Even with no nodes there is one offset, the closing 0.
    EXPECT_EQ(empty.first, (std::vector<uint32_t>{0}));
    EXPECT_TRUE(empty.second.empty());
    // Node 1 is out of range when n is 1.
    EXPECT_THROW((void)csr_lists(1, std::vector<U32Pair>{{1, 0}}), InternalFault);

    const uint32_t root = write_csr_adjacency(pager(), csr).value();
    EXPECT_EQ(read_csr_adjacency(pager(), root).value(), csr);
    // The root chain holds one sub-chain root for each of the six arrays.
    EXPECT_EQ(read_u32_chain(pager(), root).value().size(), 6u);

    // A valid u32 chain of the wrong length: only the number of values gives it away as no CSR
    // root.
    const uint32_t five = write_u32_chain(pager(), std::vector<uint32_t>{1, 2, 3, 4, 5}).value();
    auto bad = read_csr_adjacency(pager(), five);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(bad.error().message, "CSR adjacency root expected 6 sub-chains, got 5");
}

TEST_F(DiskIndexTest, TripleChainReadsLegacyEntries) {
    // The page is built by hand. Entries take 9 bytes, two u32 and a byte: the first spans 8 to
    // 16, the second 17 to 25, and its middle field stays at the zero left by initialisation.
    Page p{};
    p[0] = 4;
    store_u16(p.data() + 2, 2);
    store_u32(p.data() + 8, 7);
    store_u32(p.data() + 12, 99);
    p[16] = 2;
    store_u32(p.data() + 17, 8);
    p[25] = 1;
    const uint32_t n = pager().allocate_page().value();
    ASSERT_TRUE(pager().write_page(n, p).ok());
    EXPECT_EQ(read_triple_chain(pager(), n).value(),
              (std::vector<TripleEntry>{{7, 99, 2}, {8, 0, 1}}));
}

TEST_F(DiskIndexTest, DamagedChainsAreInvalidData) {
    const uint32_t root = write_u32_chain(pager(), iota(3000)).value();  // three pages
    const Page good = page(root);
    const uint32_t second = load_u32(good.data() + 4);
    struct Case {
        const char* name;
        std::size_t offset;
        uint32_t value;
        bool u16;
    };
    for (const Case& c : std::vector<Case>{{"loop to itself", 4, root, false},
                                           {"link past the file", 4, 1000, false},
                                           {"count above capacity", 2, 1023, true}}) {
        // Each case starts from the intact page, so the damage of one doesn't carry over to the
        // next.
        Page p = good;
        if (c.u16)
            store_u16(p.data() + c.offset, uint16_t(c.value));
        else
            store_u32(p.data() + c.offset, c.value);
        ASSERT_TRUE(pager().write_page(root, p).ok());
        auto values = read_u32_chain(pager(), root);
        ASSERT_FALSE(values.ok()) << c.name;
        EXPECT_EQ(values.error().kind, IoErrorKind::InvalidData) << c.name;
        auto pairs = read_pair_chain(pager(), root);
        ASSERT_FALSE(pairs.ok()) << c.name;
        EXPECT_EQ(pairs.error().kind, IoErrorKind::InvalidData) << c.name;
    }
    // A longer loop: the last page links back to the second.
    ASSERT_TRUE(pager().write_page(root, good).ok());
    // The root was restored first, so the only damage left is the cycle second, third, second,
    // which never returns to the root.
    const uint32_t third = load_u32(page(second).data() + 4);
    Page last = page(third);
    store_u32(last.data() + 4, second);
    ASSERT_TRUE(pager().write_page(third, last).ok());
    auto looped = read_edge_topology(pager(), root, 10);
    ASSERT_FALSE(looped.ok());
    EXPECT_EQ(looped.error().kind, IoErrorKind::InvalidData);
    // Root beyond the page count.
    EXPECT_EQ(read_record_locators(pager(), 5000, 1).error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(read_csr_adjacency(pager(), 5000).error().kind, IoErrorKind::InvalidData);
}

TEST_F(DiskIndexTest, AChainLinkingBackIsRefusedAtThePageItRevisits) {
    // Short chains and chains past the walk's first few pages are checked alike.
    for (const std::size_t pages : {2, 3, 31, 32, 33, 80}) {
        // A multiple of 1022 fills every page, giving exactly the wanted chain length.
        const uint32_t root = write_u32_chain(pager(), iota(1022 * pages)).value();
        std::vector<uint32_t> chain;
        // The page numbers are collected while the links are intact; once the last page points
        // back, this walk would never reach 0.
        for (uint32_t n = root; n != 0; n = load_u32(page(n).data() + 4))
            chain.push_back(n);
        ASSERT_EQ(chain.size(), pages);
        // Links back to the root, to a middle page and to the last page itself. Each round
        // overwrites the same link, so the rounds don't add up.
        for (const std::size_t back : {std::size_t{0}, pages / 2, pages - 1}) {
            Page last = page(chain.back());
            store_u32(last.data() + 4, chain[back]);
            ASSERT_TRUE(pager().write_page(chain.back(), last).ok());
            auto read = read_u32_chain(pager(), root);
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().message,
                      "index chain loops back to page " + std::to_string(chain[back]))
                << pages << " pages, back to " << back;
        }
    }
}

}  // namespace
}  // namespace mirelo
