/*
 * Checks a pager that serves 4096-byte pages from a file, or read-only from bytes in memory,
 * through a cache of limited size. Most tests build a small file whose pages carry their own
 * number at byte 100, act on it through the pager, and then read the file separately to compare
 * what is on disk with what the pager answers. Page 0 is the header: it holds the page count that
 * bounds reads and the head of the list of freed pages that allocation uses before growing the
 * file. Tests that damage or cut a file first let the pager that made it go out of scope, then
 * open the file afresh.
 */
#include "pager/pager.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mirelo {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own, so fixed names such as "db" cannot clash between tests
// that run at the same time.
class PagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "mirelo_pager_XXXXXX").string();
        // mkdtemp writes the final name over the X characters in place, so it needs the string's
        // own writable buffer. The path is stored only once the directory exists.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Reads through a stream of its own, so it sees what has reached the file and not what the
    // pager's cache holds. A file that cannot be opened gives an empty vector.
    static std::vector<uint8_t> file_bytes(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    static void write_bytes(const std::string& p, const std::vector<uint8_t>& bytes) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // A pager over a new file of `pages` pages (page 0 included), each page tagged by its number.
    Pager make_file(const std::string& name, uint32_t pages, std::size_t capacity) {
        auto created = Pager::create(path(name), capacity);
        // The ASSERT macros return without a value and so cannot be used in a function that
        // returns a Pager; EXPECT reports the failure instead.
        EXPECT_TRUE(created.ok());
        Pager pager = std::move(created).value();
        for (uint32_t i = 1; i < pages; ++i) {
            auto n = pager.allocate_page();
            EXPECT_TRUE(n.ok());
            Page p{};
            // Byte 100 lies beyond the bytes a free page uses for its link and its size field, so
            // the tag does not collide with them. The first byte stays 0.
            store_u32(p.data() + 100, *n);
            EXPECT_TRUE(pager.write_page(*n, p).ok());
        }
        return pager;
    }

    fs::path dir_;
};

TEST_F(PagerTest, CreateWritesOneHeaderPage) {
    auto pager = Pager::create(path("db"), 2000);
    ASSERT_TRUE(pager.ok());
    auto bytes = file_bytes(path("db"));
    ASSERT_EQ(bytes.size(), 4096u);
    // The length is given because the sixth byte of the magic is a zero, at which a plain C string
    // would end. The version follows at byte 6, the page size at 8 and the page count at 12, and
    // that count includes the header page itself.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 6),
              std::string("RURAZ\0", 6));
    EXPECT_EQ(load_u16(&bytes[6]), 2);
    EXPECT_EQ(load_u32(&bytes[8]), 4096u);
    EXPECT_EQ(load_u32(&bytes[12]), 1u);
    for (std::size_t i = 16; i < 4096; ++i)
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_EQ(pager->header(), FileHeader{});
}

TEST_F(PagerTest, CreateRefusesAnExistingPathAndLeavesItAlone) {
    // Three bytes are no database, yet the path is still refused: existence alone decides, and the
    // contents must survive.
    write_bytes(path("db"), {1, 2, 3});
    auto pager = Pager::create(path("db"), 10);
    ASSERT_FALSE(pager.ok());
    EXPECT_EQ(pager.error().kind, IoErrorKind::AlreadyExists);
    EXPECT_EQ(file_bytes(path("db")), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(FileHeader, EncodesEveryFieldAtItsOffset) {
    // Every field gets a different value, so two fields written to each other's offset would show
    // up in the checks below.
    FileHeader h;
    h.version = 1;
    h.page_size = 8192;
    h.page_count = 0x01020304;
    h.free_list_head = 5;
    h.node_count = 6;
    h.edge_count = 7;
    h.string_table_root = 8;
    h.node_label_index_root = 9;
    h.legacy_adjacency_root = 10;
    h.edge_label_index_root = 11;
    h.node_locators_root = 12;
    h.edge_topology_root = 13;
    h.catalog_root = 14;
    h.active_graph_type = "Social";
    h.csr_root = 15;
    h.index_specs_root = 16;
    h.name_table_root = 17;
    h.file_identity = 0x1122334455667789ull;
    Page p = FileHeader::encode(h);
    struct Field {
        std::size_t offset;
        uint32_t value;
    };
    // Bytes 32 to 39 belong to no field set above and must stay zero. The gap between 60 and 96 is
    // explained by the 32-byte name field at 64, which is checked separately.
    for (Field f : std::vector<Field>{{8, 8192},
                                      {12, 0x01020304},
                                      {16, 5},
                                      {20, 6},
                                      {24, 7},
                                      {28, 8},
                                      {32, 0},
                                      {36, 0},
                                      {40, 9},
                                      {44, 10},
                                      {48, 11},
                                      {52, 12},
                                      {56, 13},
                                      {60, 14},
                                      {96, 15},
                                      {100, 16},
                                      {104, 17}}) {
        EXPECT_EQ(load_u32(p.data() + f.offset), f.value) << "offset " << f.offset;
    }
    EXPECT_EQ(load_u16(p.data() + 6), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 64), 7),
              std::string("Social\0", 7));
    EXPECT_EQ(load_u64(p.data() + 108), 0x1122334455667789ull);
    // The identity takes 8 bytes from offset 108, so the header ends at 116 and the rest of the
    // page is zero.
    for (std::size_t i = 116; i < 4096; ++i)
        ASSERT_EQ(p[i], 0);
    auto back = FileHeader::decode(p);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, h);
}

TEST(FileHeader, ActiveGraphTypeIsCutAt31BytesAndMustBeUtf8) {
    struct Case {
        std::string stored;
        std::optional<std::string> decoded;
    };
    const std::string forty(40, 'g');
    // "é" is two bytes; 30 ASCII bytes and then "é" cuts the character in half.
    const std::string split = std::string(30, 'a') + "\xC3\xA9";
    for (const Case& c : std::vector<Case>{{"", std::nullopt},
                                           {forty, forty.substr(0, 31)},
                                           {std::string(31, 'x'), std::string(31, 'x')},
                                           {split, std::nullopt},
                                           {"Caf\xC3\xA9", "Caf\xC3\xA9"}}) {
        FileHeader h;
        h.active_graph_type = c.stored;
        Page p = FileHeader::encode(h);
        // The name field covers bytes 64 to 95, and encode leaves the last of them zero. That is
        // why a name of 40 bytes comes back with 31.
        EXPECT_EQ(p[64 + 31], 0);
        EXPECT_EQ(FileHeader::decode(p)->active_graph_type, c.decoded) << c.stored;
    }
    // All 32 bytes used (only a foreign writer does that): the whole field is the name.
    Page p = FileHeader::encode(FileHeader{});
    std::memset(p.data() + 64, 'z', 32);
    EXPECT_EQ(FileHeader::decode(p)->active_graph_type, std::string(32, 'z'));
}

TEST_F(PagerTest, OpenRefusals) {
    Page good = FileHeader::encode(FileHeader{});
    // Changes the two version bytes of an otherwise valid header, so the version is the only
    // reason for a refusal.
    auto with_version = [&](uint16_t v) {
        Page p = good;
        store_u16(p.data() + 6, v);
        return std::vector<uint8_t>(p.begin(), p.end());
    };
    std::vector<uint8_t> bad_magic(good.begin(), good.end());
    bad_magic[4] = 'Y';
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        IoErrorKind kind;
        std::string message;
    };
    // Version messages begin with the path of the file, so these paths must match the case names
    // used to write and open the files below.
    const std::string p0 = path("v0"), p3 = path("v3");
    std::vector<Case> cases = {
        {"short", std::vector<uint8_t>(good.begin(), good.begin() + 100),
         IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
        {"magic", bad_magic, IoErrorKind::InvalidData, "not a GQL database file (bad magic)"},
        {"v0", with_version(0), IoErrorKind::InvalidData,
         p0 + ": database format version 0 is older than this build supports (min 1)."},
        {"v3", with_version(3), IoErrorKind::InvalidData,
         p3 + ": database format version 3 is newer than this build supports (max 2). Upgrade "
              "mirelo, or "
              "re-save the database with a build that can read it."},
    };
    for (const Case& c : cases) {
        write_bytes(path(c.name), c.bytes);
        auto pager = Pager::open(path(c.name), 10);
        ASSERT_FALSE(pager.ok()) << c.name;
        EXPECT_EQ(pager.error().kind, c.kind) << c.name;
        EXPECT_EQ(pager.error().message, c.message) << c.name;
    }
    auto missing = Pager::open(path("nothing"), 10);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
}

TEST_F(PagerTest, OldVersionAndOddPageSizeOpenAndKeepTheirValues) {
    // Version 1 is the oldest that opens. The stored page size of 512 is kept as a value but not
    // used for reading or writing.
    FileHeader h;
    h.version = 1;
    h.page_size = 512;
    Page p = FileHeader::encode(h);
    write_bytes(path("old"), std::vector<uint8_t>(p.begin(), p.end()));
    auto pager = Pager::open(path("old"), 10);
    ASSERT_TRUE(pager.ok());
    EXPECT_EQ(pager->header().version, 1);
    ASSERT_TRUE(pager->allocate_page().ok());  // rewrites the header, and reads in 4096-byte pages
    // Two pages of 4096 bytes make 8192, so the new page was not placed by the stored size of 512.
    // Opening the file again shows that rewriting the header raised neither the version nor the
    // page size.
    EXPECT_EQ(file_bytes(path("old")).size(), 8192u);
    auto again = Pager::open(path("old"), 10);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->header().version, 1);
    EXPECT_EQ(again->header().page_size, 512u);
    EXPECT_EQ(again->header().page_count, 2u);
}

TEST_F(PagerTest, ReadRefusesPagesOutOfRangeOrPastTheFileEnd) {
    {
        // Three pages means numbers 0 to 2, so page 3 is the first one outside. The block ends the
        // pager's life before the file is cut.
        Pager pager = make_file("db", 3, 10);
        auto r = pager.read_page(3);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
        EXPECT_EQ(r.error().message, "page 3 out of range (total: 3)");
        auto back = pager.read_page(2);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(load_u32(back->data() + 100), 2u);
    }
    // Leaves only 10 bytes of page 2, while the header still counts three pages. The range check
    // therefore passes, and it is the read itself that fails.
    fs::resize_file(path("db"), 4096 * 2 + 10);
    auto pager = Pager::open(path("db"), 10);
    ASSERT_TRUE(pager.ok());
    auto r = pager->read_page(2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(r.error().message, "failed to fill whole buffer");
}

TEST_F(PagerTest, FreeListIsLastInFirstOut) {
    // Twelve pages are numbered 0 to 11, so once the list is used up the next new page is 12.
    Pager pager = make_file("db", 12, 10);
    ASSERT_TRUE(pager.free_page(5).ok());
    // The link overwrites the type byte: the end of the list reads as a 0 first byte.
    auto freed = file_bytes(path("db"));
    // Freeing rewrites the whole page: a four-byte link, the page size at byte 4 and zeros after
    // it, so the old tag at byte 100 is gone. A link of 0 can mark the end because page 0 is the
    // header and is never free.
    EXPECT_EQ(load_u32(&freed[5 * 4096]), 0u);
    EXPECT_EQ(load_u16(&freed[5 * 4096 + 4]), 4096);
    for (std::size_t i = 6; i < 4096; ++i)
        ASSERT_EQ(freed[5 * 4096 + i], 0);
    ASSERT_TRUE(pager.free_page(9).ok());
    // The page freed last becomes the head and points at the one before it: the header names 9, 9
    // names 5, and 5 names 0.
    EXPECT_EQ(load_u32(&file_bytes(path("db"))[9 * 4096]), 5u);
    EXPECT_EQ(load_u32(&file_bytes(path("db"))[16]), 9u);  // head on disk
    EXPECT_FALSE(pager.is_cached(9));

    // Allocation takes the head and moves it along the link, so 9 comes back first, then 5. With
    // the head at 0 the third call adds page 12, and the file grows to 13 pages.
    EXPECT_EQ(pager.allocate_page().value(), 9u);
    EXPECT_EQ(pager.allocate_page().value(), 5u);
    EXPECT_EQ(pager.header().free_list_head, 0u);
    EXPECT_EQ(pager.allocate_page().value(), 12u);
    auto bytes = file_bytes(path("db"));
    ASSERT_EQ(bytes.size(), 13u * 4096);
    EXPECT_EQ(bytes[12 * 4096], 7);  // a fresh page is typed Free
    EXPECT_EQ(load_u16(&bytes[12 * 4096 + 4]), 4096);
    EXPECT_EQ(load_u32(&bytes[12]), 13u);
    EXPECT_EQ(load_u32(&bytes[16]), 0u);

    auto zero = pager.free_page(0);
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(zero.error().message, "cannot free page 0 (file header)");
}

TEST_F(PagerTest, DamagedFreeListLinkIsRefused) {
    for (uint32_t bad_next : {4u, 99u}) {
        std::string name = "db" + std::to_string(bad_next);
        {
            Pager pager = make_file(name, 6, 10);
            Page looped{};
            store_u32(looped.data(), bad_next);  // page 4 links to itself, or past the file
            store_u16(looped.data() + 4, 4096);
            // The damage is written as an ordinary page, with the size field a free page has, so
            // only the link is wrong. Pointing the header at page 4 then makes it the head of the
            // list.
            ASSERT_TRUE(pager.write_page(4, looped).ok());
            pager.header().free_list_head = 4;
            ASSERT_TRUE(pager.write_header().ok());
        }
        auto pager = Pager::open(path(name), 10);
        ASSERT_TRUE(pager.ok());
        // Opening succeeds, and the bad link is found when the list is first used. Page 4 is not
        // handed out: taking it would leave the head at 4 again, or at page 99 of a file of six.
        auto n = pager->allocate_page();
        ASSERT_FALSE(n.ok());
        EXPECT_EQ(n.error().kind, IoErrorKind::InvalidData);
    }
}

TEST_F(PagerTest, AFreeListHeadNamingALivePageIsNotReused) {
    {
        Pager pager = make_file("db", 6, 10);
        // The live page has a first byte of 0, just as the last page on a free list has, so that
        // byte alone cannot tell the two apart. It is also why the message calls it a FileHeader
        // page.
        pager.header().free_list_head = 3;  // damage: page 3 is live (tagged at byte 100)
        ASSERT_TRUE(pager.write_header().ok());
    }
    const std::vector<uint8_t> before = file_bytes(path("db"));
    Pager pager = Pager::open(path("db"), 10).value();
    auto n = pager.allocate_page();
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(n.error().message,
              "free list names page 3, which is not a free page (FileHeader page)");
    // The refused allocation must not write anything, neither to page 3 nor to the header.
    EXPECT_EQ(file_bytes(path("db")), before);
    // The list is given up: the next page comes from the end of the file.
    EXPECT_EQ(pager.allocate_page().value(), 6u);
    // The tag is still there, so the live page was not overwritten by either allocation.
    EXPECT_EQ(load_u32(pager.read_page(3).value().data() + 100), 3u);
}

// Walks through the file upwards and downwards are read ahead in runs; every page still reads
// as its latest write, and a file cut short fails exactly at the first missing page.
TEST_F(PagerTest, ReadAheadKeepsEveryPageAndEveryError) {
    {
        Pager pager = make_file("db", 200, 10);
        // Page 37 is given the tag 1037 before the file is opened again, so the walk must find the
        // rewritten bytes and not the first ones.
        Page newer{};
        store_u32(newer.data() + 100, 1000 + 37);
        ASSERT_TRUE(pager.write_page(37, newer).ok());
    }
    // The second pass cuts the file to 150 pages, leaving 0 to 149. The header still counts 200,
    // so later pages pass the range check and fail when read.
    for (const bool cut : {false, true}) {
        if (cut)
            ::truncate(path("db").c_str(), 150 * 4096);
        Pager pager = Pager::open(path("db"), 100).value();
        Page newer{};
        store_u32(newer.data() + 100, 2000 + 120);
        // This page is in the cache before the walk begins. A run read ahead across page 120 has
        // to leave the newer contents, tag 2120, in place.
        ASSERT_TRUE(pager.write_page(120, newer).ok());  // cached, and in the file
        auto tag = [](uint32_t n) { return n == 37 ? 1037u : n == 120 ? 2120u : n; };
        // The cache holds 100 pages and the walk covers 199, so the way down also meets pages that
        // were evicted on the way up and must come from the file again.
        std::vector<uint32_t> order;
        for (uint32_t n = 1; n < 200; ++n)
            order.push_back(n);
        for (uint32_t n = 199; n >= 1; --n)
            order.push_back(n);
        for (const uint32_t n : order) {
            auto page = pager.read_page_ref(n);
            // Page 149 must still succeed even when a run read ahead from it reaches beyond the
            // end of the file; the error belongs only to the pages that are missing.
            if (cut && n >= 150) {
                ASSERT_FALSE(page.ok()) << n;
                EXPECT_EQ(page.error().kind, IoErrorKind::UnexpectedEof) << n;
                continue;
            }
            ASSERT_TRUE(page.ok()) << n << ": " << page.error().message;
            EXPECT_EQ(load_u32((*page)->data() + 100), tag(n)) << n;
        }
    }
}

TEST_F(PagerTest, CacheEvictsTheLeastRecentlyUsedPage) {
    Pager pager = make_file("db", 8, 3);
    // The last three writes (pages 5, 6, 7) are cached.
    EXPECT_EQ(pager.cached_page_count(), 3u);
    ASSERT_TRUE(pager.read_page(5).ok());           // 5 becomes the most recent
    // A write counts as a use just as a read does. Page 7 is then the oldest of the three and is
    // the one to go.
    ASSERT_TRUE(pager.write_page(6, Page{}).ok());  // then 6
    ASSERT_TRUE(pager.read_page(1).ok());           // miss: evicts 7
    EXPECT_TRUE(pager.is_cached(5));
    EXPECT_TRUE(pager.is_cached(6));
    EXPECT_TRUE(pager.is_cached(1));
    EXPECT_FALSE(pager.is_cached(7));
    ASSERT_TRUE(pager.read_page(2).ok());  // evicts 5
    EXPECT_FALSE(pager.is_cached(5));
    EXPECT_TRUE(pager.is_cached(1));
    EXPECT_EQ(pager.cached_page_count(), 3u);
}

// The uncopied read answers the cached page in place, counts as a use for eviction, and
// refuses what read_page refuses; with no room to spare it still leaves the page cached.
TEST_F(PagerTest, PageReferencesComeFromTheCache) {
    // With room for two pages, 3 and 4 are cached at the start. Reading 1 pushes out 3, the second
    // read of 1 keeps it recent, and reading 3 again pushes out 4.
    Pager pager = make_file("db", 5, 2);
    auto miss = pager.read_page_ref(1);
    ASSERT_TRUE(miss.ok());
    EXPECT_EQ(load_u32((*miss)->data() + 100), 1u);
    EXPECT_TRUE(pager.is_cached(1));
    auto hit = pager.read_page_ref(1);
    ASSERT_TRUE(hit.ok());
    // Both results point to the same cached page, so the hit made no copy. No other page is read
    // in between, since that could evict the page the first pointer refers to.
    EXPECT_EQ(*hit, *miss);
    ASSERT_TRUE(pager.read_page(3).ok());  // evicts 4, not the recently used 1
    EXPECT_TRUE(pager.is_cached(1));
    EXPECT_FALSE(pager.is_cached(4));
    auto out = pager.read_page_ref(5);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message, "page 5 out of range (total: 5)");

    // Even with a capacity of 0 the cache must keep one page, or the returned pointer would have
    // nothing to refer to.
    Pager tight = make_file("tight", 3, 0);
    auto only = tight.read_page_ref(1);
    ASSERT_TRUE(only.ok());
    EXPECT_EQ(load_u32((*only)->data() + 100), 1u);
}

TEST_F(PagerTest, CapacityZeroKeepsOnlyTheLastPage) {
    Pager pager = make_file("db", 4, 0);
    // After three writes one page remains, so a capacity of 0 behaves as a capacity of 1.
    EXPECT_EQ(pager.cached_page_count(), 1u);
    ASSERT_TRUE(pager.read_page(1).ok());
    EXPECT_EQ(pager.cached_page_count(), 1u);
    EXPECT_TRUE(pager.is_cached(1));
}

TEST_F(PagerTest, WritesReachTheFileAndTheCacheAlike) {
    Pager pager = make_file("db", 3, 10);
    ASSERT_TRUE(pager.read_page(1).ok());
    Page p{};
    p[17] = 42;
    ASSERT_TRUE(pager.write_page(1, p).ok());
    EXPECT_EQ(pager.read_page(1).value()[17], 42);
    EXPECT_EQ(file_bytes(path("db"))[4096 + 17], 42);
    // A raw write bypasses the cache, which then still holds the old bytes.
    p[17] = 43;
    // Page 1 is already cached here, which is what makes the difference visible: the file shows 43
    // while read_page still answers 42. Code that writes raw cannot rely on a later read through
    // the same pager to return the new bytes.
    ASSERT_TRUE(pager.write_page_raw(1, p).ok());
    EXPECT_EQ(file_bytes(path("db"))[4096 + 17], 43);
    EXPECT_EQ(pager.read_page(1).value()[17], 42);
    EXPECT_TRUE(pager.sync().ok());
}

// A bulk append gathers page writes in a window and writes them later in runs; whatever order
// the pages come in (within the window, far ahead of it, below it, never), the file ends as plain
// writes would have left it, and reads in between see the pages written so far.
TEST_F(PagerTest, BulkAppendLeavesTheBytesOfPlainWrites) {
    // The cache is far smaller than the number of pages written, so most of them cannot be
    // answered from it later and must come from the window or the file.
    Pager pager = Pager::create(path("db"), 8).value();
    pager.begin_bulk_append();
    constexpr uint32_t kPages = 700;
    // All pages are allocated before any is written, and the numbers must run from 1 without gaps.
    // The writes below can then name pages in any order.
    for (uint32_t i = 1; i < kPages; ++i)
        ASSERT_EQ(pager.allocate_page().value(), i);
    // Marks the first and the last byte as well as the number, so a page written only in part or
    // at a shifted position does not compare equal. The round tells a rewrite from the first
    // write.
    auto tagged = [](uint32_t n, uint8_t round) {
        Page p{};
        p[0] = uint8_t(PageType::LabelIndex);
        store_u32(p.data() + 100, n);
        p[4095] = round;
        return p;
    };
    // Starts with small steps out of order, jumps ahead to 300 and 650, and goes back to 4 and 10.
    // The 60 neighbouring pages added next form one long run.
    std::vector<uint32_t> order = {3, 1, 2, 300, 5, 301, 302, 650, 4, 303, 10, 699, 11};
    for (uint32_t n = 400; n < 460; ++n)
        order.push_back(n);
    // Zero means the page was allocated but never written, so the file should hold a fresh free
    // page there.
    std::vector<uint8_t> expected_round(kPages, 0);
    for (uint32_t n : order) {
        ASSERT_TRUE(pager.write_page(n, tagged(n, 1)).ok()) << n;
        expected_round[n] = 1;
    }
    // Rewrites: one still gathered, one already in the file.
    ASSERT_TRUE(pager.write_page(459, tagged(459, 2)).ok());
    ASSERT_TRUE(pager.write_page(3, tagged(3, 2)).ok());
    expected_round[459] = expected_round[3] = 2;
    // These reads come before the bulk append ends and must see the latest round. Page 6 was never
    // written, so it reads as Free even though its bytes may not have reached the file.
    EXPECT_EQ(pager.read_page(459).value(), tagged(459, 2));
    EXPECT_EQ(pager.read_page(3).value(), tagged(3, 2));
    EXPECT_EQ(*pager.read_page_ref(458).value(), tagged(458, 1));
    EXPECT_EQ(pager.read_page(6).value()[0], uint8_t(PageType::Free));
    // Ending the append writes out what is still gathered and can fail, so its result is checked.
    // Only after that and the header write is the file compared.
    ASSERT_TRUE(pager.end_bulk_append().ok());
    ASSERT_TRUE(pager.write_header().ok());

    const std::vector<uint8_t> bytes = file_bytes(path("db"));
    // The file must have its full length even though most pages were never written.
    ASSERT_EQ(bytes.size(), std::size_t(kPages) * kPageSize);
    for (uint32_t n = 1; n < kPages; ++n) {
        Page want{};
        if (expected_round[n] != 0) {
            want = tagged(n, expected_round[n]);
        } else {
            want[0] = uint8_t(PageType::Free);
            store_u16(want.data() + 4, uint16_t(kPageSize));
        }
        ASSERT_TRUE(std::equal(want.begin(), want.end(), bytes.begin() + n * kPageSize)) << n;
    }
    // Opening the file afresh shows that the page count reached the header on disk and is not only
    // known to the first pager.
    EXPECT_EQ(Pager::open(path("db"), 8).value().header().page_count, kPages);
}

TEST_F(PagerTest, ImagePagerReadsButRefusesEveryWrite) {
    { make_file("db", 3, 10); }
    auto bytes = file_bytes(path("db"));
    // Keeps 8193 bytes, so one byte of page 2 remains. The image still opens, because the header
    // page is whole, and page 1 can be read.
    bytes.resize(4096 * 2 + 1);  // page 2 is cut short
    auto pager = Pager::from_image(bytes, 10);
    ASSERT_TRUE(pager.ok());
    EXPECT_EQ(load_u32(pager->read_page(1)->data() + 100), 1u);
    auto cut = pager->read_page(2);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(cut.error().message, "page at byte 8192 is past the end of the 8193 byte image");
    // All four operations that would change the file must give this same error, including
    // allocate_page, which cannot hand out a page that has nowhere to be stored.
    const IoError refused{IoErrorKind::Unsupported,
                          "this database was opened from bytes and has no file to write to"};
    EXPECT_EQ(pager->write_page(1, Page{}).error(), refused);
    EXPECT_EQ(pager->write_header().error(), refused);
    EXPECT_EQ(pager->free_page(1).error(), refused);
    EXPECT_EQ(pager->allocate_page().error(), refused);
    // The failed write left the cached page as it was.
    EXPECT_EQ(load_u32(pager->read_page(1)->data() + 100), 1u);
}

}  // namespace
}  // namespace mirelo
