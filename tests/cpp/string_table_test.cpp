/*
 * Tests a string table that gives each distinct string a dense id and stores the strings on
 * 4096-byte pages. Strings go in between StringTableWriter::begin and finish; the tests then read
 * raw pages through the fixture's pager or rebuild the table with StringTable::load from its page
 * list. Entries start at offset 10, each a little-endian 16-bit length and its bytes, while
 * strings too long for that form spill into a chain of overflow pages. Expected page numbers
 * follow from allocation order, so adding or moving an intern call shifts later expectations.
 */
#include "store/string_table.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>
#include "scratch_pager.h"

namespace mirelo {
namespace {

class StringTableTest : public ScratchPagerTest {
  protected:
    // Unwraps the writer's result so that the tests can compare plain ids.
    uint32_t intern(StringTable& t, const std::string& s) {
        return StringTableWriter::intern(t, s, pager()).value();
    }
};

// Cycles through the alphabet, so a slice taken from a wrong offset differs unless the shift is a
// multiple of 26: pattern(28) ends in "ab". Different lengths give different strings, which
// therefore get separate ids.
std::string pattern(std::size_t n) {
    std::string s(n, 'a');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char('a' + i % 26);
    return s;
}

TEST_F(StringTableTest, ShortEntriesAreInternedOnce) {
    StringTable t(PageType::StringTable);
    EXPECT_EQ(StringTableWriter::begin(t, pager()).value(), 1u);
    EXPECT_EQ(intern(t, "Person"), 0u);
    EXPECT_EQ(intern(t, ""), 1u);
    EXPECT_EQ(intern(t, "é"), 2u);
    // A repeat returns the first id and adds no entry, which is why the size below stays 3.
    EXPECT_EQ(intern(t, "Person"), 0u);
    EXPECT_EQ(t.size(), 3u);
    ASSERT_TRUE(StringTableWriter::finish(t, pager()).ok());
    Page p = page(1);
    EXPECT_EQ(p[0], 5);
    EXPECT_EQ(load_u16(p.data() + 4), 4096);
    EXPECT_EQ(load_u16(p.data() + 8), 3);
    // Person takes 2 + 6 bytes, the empty string only its two length bytes, and "é" 2 + 2 because
    // lengths count UTF-8 bytes, not characters. That is 14 bytes, so the zero fill checked next
    // starts at offset 24.
    const std::vector<uint8_t> entries = {6,   0, 'P', 'e', 'r', 's',  'o',
                                          'n', 0, 0,   2,   0,   0xC3, 0xA9};
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 10, p.begin() + 10 + entries.size()), entries);
    for (std::size_t i = 10 + entries.size(); i < 4096; ++i)
        ASSERT_EQ(p[i], 0);
    EXPECT_EQ(t.get(2), "é");
    // Ids run from 0 to 2 here; one past the end yields no value instead of failing.
    EXPECT_FALSE(t.get(3).has_value());
}

TEST_F(StringTableTest, EntrySizesAtThePageBoundaries) {
    StringTable t;
    ASSERT_TRUE(StringTableWriter::begin(t, pager()).ok());  // page 1
    // 10 + 2 + 4084 = 4096: the longest short entry fills a fresh page exactly.
    const std::string full = pattern(4084);
    EXPECT_EQ(intern(t, full), 0u);
    EXPECT_EQ(t.pages(), (std::vector<uint32_t>{1}));
    // The next string, however short, starts a new page.
    EXPECT_EQ(intern(t, "x"), 1u);
    // The list names table pages only. Page 3, which the next entry takes for its overflow, is
    // missing from it later on.
    EXPECT_EQ(t.pages(), (std::vector<uint32_t>{1, 2}));
    // 4085 bytes at position 13: a long entry, 4086 - 13 = 4073 inline, 12 bytes overflow.
    const std::string long1 = pattern(4085);
    EXPECT_EQ(intern(t, long1), 2u);
    // After a long entry the next string starts a new page: 10000 bytes at position 10 keep
    // 4076 inline and take overflow pages of 4084 and 1840 bytes, allocated after the table page.
    const std::string long2 = pattern(10000);
    EXPECT_EQ(intern(t, long2), 3u);
    EXPECT_EQ(t.pages(), (std::vector<uint32_t>{1, 2, 4}));
    ASSERT_TRUE(StringTableWriter::finish(t, pager()).ok());

    // Page 1 was left behind when page 2 began, so its count must have been stored even though
    // later entries went elsewhere.
    Page p1 = page(1);
    EXPECT_EQ(load_u16(p1.data() + 8), 1);  // the full page keeps its count
    EXPECT_EQ(load_u16(p1.data() + 10), 4084);
    Page p2 = page(2);
    EXPECT_EQ(load_u16(p2.data() + 8), 2);
    // A long entry starts with 0xFFFF where a short one has its length, then holds the total
    // length and the first overflow page, 4 bytes each. From position 13 this 10-byte head ends at
    // 23, leaving 4096 - 23 = 4073 inline bytes.
    EXPECT_EQ(load_u16(p2.data() + 13), 0xFFFF);
    EXPECT_EQ(load_u32(p2.data() + 15), 4085u);
    EXPECT_EQ(load_u32(p2.data() + 19), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p2.data() + 23), 4073),
              long1.substr(0, 4073));
    Page o = page(3);
    EXPECT_EQ(o[0], 6);
    EXPECT_EQ(load_u16(o.data() + 4), 4096);
    // Offset 8 of an overflow page links to the next one, and 0 ends the chain. Data starts at 12,
    // so a page carries up to 4084 bytes; these 12 bytes end at 24.
    EXPECT_EQ(load_u32(o.data() + 8), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.data() + 12), 12), long1.substr(4073));
    for (std::size_t i = 24; i < 4096; ++i)
        ASSERT_EQ(o[i], 0);
    Page p4 = page(4);
    EXPECT_EQ(p4[0], 5);
    EXPECT_EQ(load_u16(p4.data() + 10), 0xFFFF);
    EXPECT_EQ(load_u32(p4.data() + 12), 10000u);
    // The chain runs from page 5 to page 6. The inline part is 4096 - 20 = 4076 bytes, page 5
    // brings the total to 8160, and page 6 holds the remaining 1840.
    EXPECT_EQ(load_u32(p4.data() + 16), 5u);
    Page o5 = page(5), o6 = page(6);
    EXPECT_EQ(load_u32(o5.data() + 8), 6u);
    EXPECT_EQ(load_u32(o6.data() + 8), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(o5.data() + 12), 4084),
              long2.substr(4076, 4084));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(o6.data() + 12), 1840), long2.substr(8160));
    EXPECT_EQ(o6[12 + 1840], 0);

    // Loading needs just the table pages; the overflow pages are found through the links, and the
    // ids come back in the same order.
    auto loaded = StringTable::load(t.pages(), pager());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded->strings(), (std::vector<std::string>{full, "x", long1, long2}));
}

TEST_F(StringTableTest, ShortStringThatDoesNotFitStartsANewPage) {
    StringTable t;
    ASSERT_TRUE(StringTableWriter::begin(t, pager()).ok());
    intern(t, pattern(4000));  // position 4012: 84 bytes left
    intern(t, pattern(82));    // exactly fits: position 4096
    EXPECT_EQ(t.pages().size(), 1u);
    intern(t, "");  // even an empty string needs 2 bytes
    EXPECT_EQ(t.pages().size(), 2u);
    // A long entry needs its 10-byte head on the current page; with more room it stays there.
    StringTable u;
    ASSERT_TRUE(StringTableWriter::begin(u, pager()).ok());
    intern(u, pattern(4074));  // position 4086: a long entry still fits with 0 inline bytes
    // The head fills positions 4086 to 4095, so all 5000 bytes go to overflow pages: 4084 on the
    // first and 916 on the second.
    intern(u, pattern(5000));
    EXPECT_EQ(u.pages().size(), 1u);
    ASSERT_TRUE(StringTableWriter::finish(u, pager()).ok());
    auto loaded = StringTable::load(u.pages(), pager());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded->strings()[1], pattern(5000));
}

TEST_F(StringTableTest, MainAndNameTablesAreIndependent) {
    StringTable main_table(PageType::StringTable), names(PageType::NameTable);
    EXPECT_EQ(StringTableWriter::begin(main_table, pager()).value(), 1u);
    EXPECT_EQ(StringTableWriter::begin(names, pager()).value(), 2u);
    EXPECT_EQ(intern(main_table, "a"), 0u);
    EXPECT_EQ(intern(names, "n1"), 0u);
    // "a" is id 0 in the main table but 1 here, since each table counts its own strings while both
    // take pages from one pager.
    EXPECT_EQ(intern(names, "a"), 1u);
    ASSERT_TRUE(StringTableWriter::finish(main_table, pager()).ok());
    ASSERT_TRUE(StringTableWriter::finish(names, pager()).ok());
    EXPECT_EQ(page(2)[0], 10);
    // The caller passes only the page list, with no page type, and the name table still loads.
    auto loaded = StringTable::load({2}, pager());
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->strings(), (std::vector<std::string>{"n1", "a"}));
    EXPECT_EQ(loaded->pages(), (std::vector<uint32_t>{2}));
}

TEST(StringTableMemory, InternExtendsListAndMap) {
    std::vector<std::string> strings = {"KNOWS"};
    std::unordered_map<std::string, uint32_t> map = {{"KNOWS", 0}};
    EXPECT_EQ(StringTable::intern(strings, map, "KNOWS"), 0u);
    // This overload works without a pager. A new id is the list's old size, so list and map must
    // grow together.
    EXPECT_EQ(StringTable::intern(strings, map, std::string("LIKES")), 1u);
    EXPECT_EQ(strings, (std::vector<std::string>{"KNOWS", "LIKES"}));
    EXPECT_EQ(map.at("LIKES"), 1u);
}

TEST_F(StringTableTest, DamagedPagesFailWithInvalidData) {
    StringTable t;
    ASSERT_TRUE(StringTableWriter::begin(t, pager()).ok());  // page 1
    intern(t, "ok");
    intern(t, pattern(5000));  // overflow page 2
    ASSERT_TRUE(StringTableWriter::finish(t, pager()).ok());
    // On this page "ok" has its length at 10 and its bytes at 12. The long entry follows at 14,
    // with its total length at 16 and its overflow page number at 20. The offsets in the cases
    // below depend on this layout.
    const Page good = page(1);
    struct Case {
        const char* name;
        std::size_t offset;
        std::vector<uint8_t> bytes;
        std::string message;  // empty: any invalid-data message
    };
    // The short length 0x0FF8 is 4088, which from offset 12 would end at 4100, past the page.
    // Overflow page 0x1000 is 4096, far beyond this small file, and page 1 is the table page
    // itself.
    const std::vector<Case> cases = {
        {"bad utf-8", 12, {0xFF}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {"truncated utf-8", 12, {'o', 0xE2}, "incomplete utf-8 byte sequence from index 1"},
        {"count too high", 8, {3, 0}, ""},
        {"short length past the end", 10, {0xF8, 0x0F}, ""},
        {"overflow out of range", 20, {0x00, 0x10, 0, 0}, ""},
        {"overflow names a table page", 20, {1, 0, 0, 0}, ""},
    };
    for (const Case& c : cases) {
        // Each case starts from the undamaged copy, so one case's damage never reaches the next.
        Page p = good;
        std::copy(c.bytes.begin(), c.bytes.end(), p.begin() + std::ptrdiff_t(c.offset));
        ASSERT_TRUE(pager().write_page(1, p).ok());
        auto loaded = StringTable::load({1}, pager());
        ASSERT_FALSE(loaded.ok()) << c.name;
        EXPECT_EQ(loaded.error().kind, IoErrorKind::InvalidData) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(loaded.error().message, c.message) << c.name;
        }
    }
    // An overflow page linking to itself under a claimed length far beyond the file.
    Page looped = good;
    store_u32(looped.data() + 16, 100000);
    ASSERT_TRUE(pager().write_page(1, looped).ok());
    Page over = page(2);
    // Page 2 now names itself as its successor. The claimed 100000 bytes would take 24 passes over
    // it, so load has to refuse the chain, not collect the same bytes again.
    store_u32(over.data() + 8, 2);
    ASSERT_TRUE(pager().write_page(2, over).ok());
    auto loop = StringTable::load({1}, pager());
    ASSERT_FALSE(loop.ok());
    EXPECT_EQ(loop.error().kind, IoErrorKind::InvalidData);
    store_u32(over.data() + 8, 0);
    ASSERT_TRUE(pager().write_page(2, over).ok());

    ASSERT_TRUE(pager().write_page(1, good).ok());
    // With the pages restored, only the list is wrong: a page named twice, page 0, and a page past
    // the end of the file.
    for (const std::vector<uint32_t>& list :
         {std::vector<uint32_t>{1, 1}, std::vector<uint32_t>{0}, std::vector<uint32_t>{77}}) {
        auto loaded = StringTable::load(list, pager());
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().kind, IoErrorKind::InvalidData);
    }
    // A final good load shows that the failures above came from the lists and not from damage left
    // on the pages.
    EXPECT_TRUE(StringTable::load({1}, pager()).ok());
}

}  // namespace
}  // namespace mirelo
