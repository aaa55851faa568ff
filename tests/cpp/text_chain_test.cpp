/*
 * Checks how a text is stored as a linked chain of pages and read back, down to exact bytes and
 * page numbers. A chain is named by its root page, with 0 for no chain, and the root's type must
 * match the one the reader asks for. The expected page numbers follow from the order of writes,
 * frees and allocations within a test, so an extra call in the middle shifts the later ones.
 */
#include "store/text_chain.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include "scratch_pager.h"

namespace mirelo {
namespace {

class TextChainTest : public ScratchPagerTest {};

// The repeating alphabet makes bytes lost or moved at a page border visible: byte 4080, the first
// on a second page, is 'y' because 4080 % 26 is 24.
std::string text_of(size_t n) {
    std::string s(n, 'x');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// The first 4096-byte page holds 4080 bytes of text and each later one 4084, so 8164 bytes fill
// two pages and one more needs a third. The suite name differs from the fixture's because
// GoogleTest does not allow TEST and TEST_F in one suite.
TEST(TextChainPagesTest, PageCountFollowsCapacities) {
    struct Case {
        size_t len;
        uint32_t pages;
    } cases[] = {{0, 1},
                 {55, 1},
                 {4080, 1},
                 {4081, 2},
                 {4080 + 4084, 2},
                 {4080 + 4084 + 1, 3},
                 {4080 + 2 * 4084, 3}};
    for (auto c : cases)
        EXPECT_EQ(text_chain_page_count(c.len), c.pages) << c.len;
}

TEST_F(TextChainTest, FirstPageLayoutIsExact) {
    const std::string text = R"({"version":1,"types":{},"active":null,"validations":{}})";
    ASSERT_EQ(text.size(), 55u);
    auto root = write_text_chain(pager(), PageType::Catalog, text);
    ASSERT_TRUE(root.ok());
    Page page = *pager().read_page(*root);
    Page expected{};
    // Byte 0 is the page type, and multi-byte numbers are little-endian. Bytes 8 to 11 stay zero
    // because no page follows, and byte 12 starts the text length. The whole page is compared, so
    // the unused tail must be zero too.
    expected[0] = 8;
    expected[4] = 0x00;
    expected[5] = 0x10;  // 4096
    expected[12] = 55;
    std::copy(text.begin(), text.end(), expected.begin() + 16);
    EXPECT_EQ(page, expected);
}

TEST_F(TextChainTest, TextsRoundTripAcrossPageBoundaries) {
    for (size_t len : {size_t(1), size_t(4080), size_t(4081), size_t(4080 + 4084),
                       size_t(4080 + 4084 + 1), size_t(20000)}) {
        std::string text = text_of(len);
        auto root = write_text_chain(pager(), PageType::SecondaryIndex, text);
        ASSERT_TRUE(root.ok());
        Pager fresh = reopen();
        auto back = read_text_chain(fresh, *root, PageType::SecondaryIndex, "secondary-index");
        ASSERT_TRUE(back.ok()) << back.error().message;
        EXPECT_EQ(*back, text) << len;
    }
    auto none = read_text_chain(pager(), 0, PageType::Catalog, "catalog");
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, "");
}

TEST_F(TextChainTest, ReplaceWritesNewChainAndHeaderBeforeFreeingOld) {
    // 5000 bytes need two pages, 4080 and 920. The 0 says that no older chain is replaced, and the
    // last argument picks the header field that receives the new root.
    auto first =
        replace_text_chain(pager(), PageType::Catalog, text_of(5000), 0, &FileHeader::catalog_root);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, 1u);  // pages 1 and 2
    EXPECT_EQ(pager().header().catalog_root, 1u);

    // Were the old chain freed first, this write would get page 2 back and overwrite text the
    // stored header still points to.
    auto second = replace_text_chain(pager(), PageType::Catalog, text_of(100), *first,
                                     &FileHeader::catalog_root);
    ASSERT_TRUE(second.ok());
    // The new chain may not reuse the pages of the chain it replaces.
    EXPECT_EQ(*second, 3u);
    Pager fresh = reopen();
    EXPECT_EQ(fresh.header().catalog_root, 3u);
    EXPECT_EQ(fresh.header().free_list_head, 2u);  // old pages 1 and 2 freed, last first
    auto back = read_text_chain(fresh, 3, PageType::Catalog, "catalog");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, text_of(100));

    // An empty text leaves no chain; the freed pages come back for the next chain.
    auto third =
        replace_text_chain(pager(), PageType::SecondaryIndex, "", 0, &FileHeader::index_specs_root);
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(*third, 0u);
    // The empty replacement took no page, so page 2 still heads the free list.
    auto fourth = write_text_chain(pager(), PageType::SecondaryIndex, "[]");
    ASSERT_TRUE(fourth.ok());
    EXPECT_EQ(*fourth, 2u);
}

TEST_F(TextChainTest, DamagedChainsAreRefusedOrCutShort) {
    auto root = write_text_chain(pager(), PageType::Catalog, text_of(9000));  // pages 1..3
    ASSERT_TRUE(root.ok());
    auto wrong = read_text_chain(pager(), *root, PageType::SecondaryIndex, "secondary-index");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(),
              IoError::invalid_data(
                  "secondary-index root page 1 has type Catalog, expected SecondaryIndex"));

    Page p2 = *pager().read_page(2);
    // A link cut at page 2 ends the text early.
    Page cut = p2;
    // Offset 8 holds the link to the next page, and 0 ends the chain. The root still claims 9000
    // bytes, yet the read succeeds with the first 8164.
    store_u32(cut.data() + 8, 0);
    ASSERT_TRUE(pager().write_page(2, cut).ok());
    auto early = read_text_chain(pager(), 1, PageType::Catalog, "catalog");
    ASSERT_TRUE(early.ok());
    EXPECT_EQ(*early, text_of(9000).substr(0, 4080 + 4084));

    // A loop back to page 1 is caught instead of being followed for ever.
    Page loop = p2;
    store_u32(loop.data() + 8, 1);
    ASSERT_TRUE(pager().write_page(2, loop).ok());
    Page p1 = *pager().read_page(1);
    store_u32(p1.data() + 12, 0xFFFFFFF0u);
    ASSERT_TRUE(pager().write_page(1, p1).ok());
    auto huge = read_text_chain(pager(), 1, PageType::Catalog, "catalog");
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().kind, IoErrorKind::InvalidData);
    // Pages 1 and 2 hold at most 8164 bytes, so a claim of 12252 leaves text outstanding when the
    // link returns to page 1.
    store_u32(p1.data() + 12, 3 * 4084);  // within the 4-page file
    ASSERT_TRUE(pager().write_page(1, p1).ok());
    auto looped = read_text_chain(pager(), 1, PageType::Catalog, "catalog");
    ASSERT_FALSE(looped.ok());
    EXPECT_EQ(looped.error(), IoError::invalid_data("catalog chain at page 1 loops"));

    // Freeing the looping chain frees each page once.
    ASSERT_TRUE(free_text_chain(pager(), 1).ok());
    std::vector<uint32_t> got;
    // Pages 2 and 1 come back from the free list once each. Page 3 was cut off by the altered link
    // and never freed, so the third allocation extends the file to page 4.
    for (int i = 0; i < 3; ++i)
        got.push_back(*pager().allocate_page());
    EXPECT_EQ(got, (std::vector<uint32_t>{2, 1, 4}));
}

TEST_F(TextChainTest, RootOfAnotherKindNamesItsType) {
    auto n = pager().allocate_page();
    ASSERT_TRUE(n.ok());
    Page page{};
    page[0] = 1;
    ASSERT_TRUE(pager().write_page(*n, page).ok());
    auto r = read_text_chain(pager(), *n, PageType::Catalog, "catalog");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "catalog root page 1 has type NodeData, expected Catalog");
    // A type byte of 200 is reported as Free.
    page[0] = 200;
    ASSERT_TRUE(pager().write_page(*n, page).ok());
    EXPECT_EQ(read_text_chain(pager(), *n, PageType::Catalog, "catalog").error().message,
              "catalog root page 1 has type Free, expected Catalog");
}

}  // namespace
}  // namespace mirelo
