/*
 * Reads, writes, allocates and frees the pages of a database held in a file or, read-only, in a
 * byte image. A read tries a least-recently-used cache, then the window of pages gathered during a
 * bulk append, then the file or image. The page count and free-list head live in an in-memory
 * header, which write_header stores while keeping a copy of its bytes. lock_for_write compares
 * that copy with page 0 on disk to notice changes made by another connection.
 */
#include "pager/pager.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/siphash.h"
#include "base/utf8.h"

namespace mirelo {

namespace hl = header_layout;

namespace {

// What free_page leaves: a next link, the content start 4096 and zeros elsewhere. Every live
// page kind has something else past byte 6 (counts, links or data).
bool looks_free(const Page& p) {
    // Bytes 0 to 3 are left out, because the link there varies; the marker fills bytes 4 and 5, so
    // the zero test starts at 6.
    if (load_u16(p.data() + free_layout::kContentStart) != kPageSize)
        return false;
    return std::all_of(p.begin() + free_layout::kContentStart + 2, p.end(),
                       [](uint8_t b) { return b == 0; });
}

// A nonzero type goes into byte 0 and `next` is ignored; type 0 makes a free-list page that starts
// with the link. With type 0 and next 9 the page begins 09 00 00 00 00 10, the last two bytes
// being 4096 in little-endian order.
Page fresh_free_page(uint8_t first_byte_type, uint32_t next) {
    Page p{};
    if (first_byte_type != 0)
        p[0] = first_byte_type;
    else
        store_u32(p.data() + free_layout::kNext, next);
    store_u16(p.data() + free_layout::kContentStart, uint16_t(kPageSize));
    return p;
}

Status<> check_version(const std::string& path, uint16_t version) {
    if (version < hl::kMinVersion) {
        return Err{IoError::invalid_data(fmt::format(
            "{}: database format version {} is older than this build supports (min {}).", path,
            version, hl::kMinVersion))};
    }
    if (version > hl::kCurrentVersion) {
        return Err{
            IoError::invalid_data(fmt::format("{}: database format version {} is newer than this "
                                              "build supports (max {}). Upgrade mirelo, or "
                                              "re-save the database with a build that can read it.",
                                              path, version, hl::kCurrentVersion))};
    }
    return {};
}

}  // namespace

// ---- FileHeader ----

Page FileHeader::encode(const FileHeader& h) {
    Page p{};
    std::memcpy(p.data(), hl::kMagic, sizeof hl::kMagic);
    uint8_t* b = p.data();
    store_u16(b + hl::kVersion, h.version);
    store_u32(b + hl::kPageSizeField, h.page_size);
    store_u32(b + hl::kPageCount, h.page_count);
    store_u32(b + hl::kFreeListHead, h.free_list_head);
    store_u32(b + hl::kNodeCount, h.node_count);
    store_u32(b + hl::kEdgeCount, h.edge_count);
    store_u32(b + hl::kStringTableRoot, h.string_table_root);
    store_u32(b + hl::kNodeLabelIndexRoot, h.node_label_index_root);
    store_u32(b + hl::kLegacyAdjacencyRoot, h.legacy_adjacency_root);
    store_u32(b + hl::kEdgeLabelIndexRoot, h.edge_label_index_root);
    store_u32(b + hl::kNodeLocatorsRoot, h.node_locators_root);
    store_u32(b + hl::kEdgeTopologyRoot, h.edge_topology_root);
    store_u32(b + hl::kCatalogRoot, h.catalog_root);
    if (h.active_graph_type) {
        const std::string& name = *h.active_graph_type;
        // At most 31 bytes are copied, so the field's last byte stays zero and a 40-byte name is
        // stored as its first 31 bytes.
        std::memcpy(b + hl::kActiveGraphType, name.data(),
                    std::min(name.size(), hl::kActiveGraphTypeWidth - 1));
    }
    store_u32(b + hl::kCsrRoot, h.csr_root);
    store_u32(b + hl::kIndexSpecsRoot, h.index_specs_root);
    store_u32(b + hl::kNameTableRoot, h.name_table_root);
    store_u64(b + hl::kFileIdentity, h.file_identity);
    return p;
}

Result<FileHeader, std::string> FileHeader::decode(const Page& page) {
    const uint8_t* b = page.data();
    if (std::memcmp(b, hl::kMagic, sizeof hl::kMagic) != 0) {
        return Err{std::string("not a GQL database file (bad magic)")};
    }
    FileHeader h;
    h.version = load_u16(b + hl::kVersion);
    h.page_size = load_u32(b + hl::kPageSizeField);
    h.page_count = load_u32(b + hl::kPageCount);
    h.free_list_head = load_u32(b + hl::kFreeListHead);
    h.node_count = load_u32(b + hl::kNodeCount);
    h.edge_count = load_u32(b + hl::kEdgeCount);
    h.string_table_root = load_u32(b + hl::kStringTableRoot);
    h.node_label_index_root = load_u32(b + hl::kNodeLabelIndexRoot);
    h.legacy_adjacency_root = load_u32(b + hl::kLegacyAdjacencyRoot);
    h.edge_label_index_root = load_u32(b + hl::kEdgeLabelIndexRoot);
    h.node_locators_root = load_u32(b + hl::kNodeLocatorsRoot);
    h.edge_topology_root = load_u32(b + hl::kEdgeTopologyRoot);
    h.catalog_root = load_u32(b + hl::kCatalogRoot);
    const uint8_t* name = b + hl::kActiveGraphType;
    if (name[0] != 0) {
        std::size_t len = 0;
        while (len < hl::kActiveGraphTypeWidth && name[len] != 0)
            ++len;
        std::string_view text(reinterpret_cast<const char*>(name), len);
        // A name that is not valid UTF-8 is dropped, and the file still opens without an active
        // graph type.
        if (is_utf8(text))
            h.active_graph_type = std::string(text);
    }
    h.csr_root = load_u32(b + hl::kCsrRoot);
    h.index_specs_root = load_u32(b + hl::kIndexSpecsRoot);
    h.name_table_root = load_u32(b + hl::kNameTableRoot);
    h.file_identity = load_u64(b + hl::kFileIdentity);
    return h;
}

// ---- Pager ----

Pager::Pager(std::string path, std::optional<File> file, std::vector<uint8_t> image,
             FileHeader header, std::size_t capacity)
    : path_(std::move(path)),
      file_(std::move(file)),
      image_(std::move(image)),
      header_(std::move(header)),
      capacity_(capacity) {}

Pager::Pager(Pager&&) noexcept = default;
Pager& Pager::operator=(Pager&&) noexcept = default;
Pager::~Pager() = default;

Result<Pager> Pager::from_first_page(std::string path, std::optional<File> file,
                                     std::vector<uint8_t> image, const Page& first,
                                     std::size_t capacity) {
    auto decoded = FileHeader::decode(first);
    if (!decoded.ok())
        return Err{IoError::invalid_data(std::move(decoded).error())};
    // Must precede the next statement, which moves `path` away.
    MIRELO_TRY_STATUS(check_version(path, decoded->version));
    Pager pager(std::move(path), std::move(file), std::move(image), std::move(decoded).value(),
                capacity);
    // The bytes as read, not a re-encoding: lock_for_write compares whole pages, and encode would
    // put zeros into bytes that decode ignores.
    pager.last_header_ = first;
    return pager;
}

Result<Pager> Pager::open(const std::string& path, std::size_t capacity) {
    MIRELO_TRY(File file, File::open(path, true));
    Page first{};
    MIRELO_TRY_STATUS(file.read_exact_at(0, first));
    return from_first_page(path, std::move(file), {}, first, capacity);
}

Result<Pager> Pager::create(const std::string& path, std::size_t capacity) {
    MIRELO_TRY(File file, File::create_exclusive(path));
    Pager pager(path, std::move(file), {}, FileHeader{}, capacity);
    MIRELO_TRY_STATUS(pager.write_header());
    return pager;
}

Result<Pager> Pager::from_image(std::vector<uint8_t> image, std::size_t capacity) {
    // The copy below needs a whole page, so an image of 4095 bytes is refused.
    if (image.size() < kPageSize) {
        return Err{IoError::unexpected_eof(
            fmt::format("page at byte {} is past the end of the {} byte image", 0, image.size()))};
    }
    Page first;
    std::memcpy(first.data(), image.data(), kPageSize);
    return from_first_page("<bytes>", std::nullopt, std::move(image), first, capacity);
}

Result<Page> Pager::read_page(uint32_t n) {
    if (n >= header_.page_count) {
        return Err{IoError::invalid_input(
            fmt::format("page {} out of range (total: {})", n, header_.page_count))};
    }
    MIRELO_TRY(const Page* page, read_page_ref(n));
    return *page;
}

// The pointer leads into the cache, and a later miss may reuse that entry's storage for another
// page, so use it before the next call that reads or writes pages. read_page returns a copy
// instead.
Result<const Page*> Pager::read_page_ref(uint32_t n) {
    if (auto it = cache_.find(n); it != cache_.end()) {
        cache_touch(it->second);
        return &it->second.bytes;
    }
    if (n >= header_.page_count) {
        return Err{IoError::invalid_input(
            fmt::format("page {} out of range (total: {})", n, header_.page_count))};
    }
    // Pages of a bulk append not in the file yet; cached like a read, since a write drops them.
    if (bulk_ && n >= bulk_first_ && n - bulk_first_ < bulk_unwritten_.size() &&
        bulk_unwritten_[n - bulk_first_]) {
        Page& slot = cache_slot(n);
        slot = fresh_free_page(uint8_t(PageType::Free), 0);
        return &slot;
    }
    if (const uint8_t* bytes = staged(n)) {
        Page& slot = cache_slot(n);
        std::memcpy(slot.data(), bytes, kPageSize);
        return &slot;
    }
    // Widened before multiplying: page 1048576 starts at byte 4294967296, which does not fit 32
    // bits.
    const uint64_t offset = uint64_t(n) * kPageSize;
    if (!file_ && image_.size() < offset + kPageSize) {
        return Err{IoError::unexpected_eof(fmt::format(
            "page at byte {} is past the end of the {} byte image", offset, image_.size()))};
    }
    if (file_)
        return read_from_file(n);
    Page& slot = cache_slot(n);
    std::memcpy(slot.data(), image_.data() + offset, kPageSize);
    return &slot;
}

// Reads page n and, when misses follow one another up or down the file, its neighbours with it.
// After a lone read of page 7, a miss on 8 extends the run upwards and a miss on 6 downwards.
// Cache hits do not come here, so a scan through a cached run resumes at the first miss beyond it.
Result<const Page*> Pager::read_from_file(uint32_t n) {
    // Not during a bulk append, whose pages may not be in the file yet; a run ends at the
    // first page already cached.
    auto free_for_run = [&](uint32_t m) {
        return m < header_.page_count && cache_.count(m) == 0 && staged(m) == nullptr;
    };
    uint32_t first = n, end = n + 1;
    // With room for four runs, caching one run cannot evict pages of that same run.
    if (!bulk_ && capacity_ >= 4 * kReadAheadPages) {
        if (n == last_read_end_) {
            while (end - first < kReadAheadPages && free_for_run(end))
                ++end;
        } else if (n + 1 == last_read_first_) {
            while (end - first < kReadAheadPages && first > 1 && free_for_run(first - 1))
                --first;
        }
    }
    if (end - first > 1) {
        read_ahead_.resize(kReadAheadPages * kPageSize);
        const std::span<uint8_t> bytes(read_ahead_.data(), std::size_t(end - first) * kPageSize);
        // A run that cannot be read whole (a file cut short) falls back to the one page, which
        // then fails or succeeds as it would alone.
        if (file_->read_exact_at(uint64_t(first) * kPageSize, bytes).ok()) {
            // Page n last, as the most recent use.
            for (uint32_t m = first; m < end; ++m) {
                if (m != n) {
                    Page& slot = cache_slot(m);
                    std::memcpy(slot.data(), bytes.data() + std::size_t(m - first) * kPageSize,
                                kPageSize);
                }
            }
            Page& slot = cache_slot(n);
            std::memcpy(slot.data(), bytes.data() + std::size_t(n - first) * kPageSize, kPageSize);
            last_read_first_ = first;
            last_read_end_ = end;
            return &slot;
        }
    }
    // The page is read straight into its cache entry, so a miss copies it no further.
    Page& slot = cache_slot(n);
    // The entry exists before the read starts, so a failed read must remove it, or the next lookup
    // would return leftover bytes as page n.
    if (auto read = file_->read_exact_at(uint64_t(n) * kPageSize, slot); !read) {
        cache_erase(n);
        return Err{read.error()};
    }
    last_read_first_ = n;
    last_read_end_ = n + 1;
    return &slot;
}

Status<> Pager::write_page(uint32_t n, const Page& page) {
    MIRELO_TRY_STATUS(write_page_raw(n, page));
    if (bulk_)
        cache_erase(n);  // reads find the page in the window or the file
    else
        cache_put(n, page);
    return {};
}

// Leaves the cache to the caller. Appended pages of a bulk append go to the window; other pages,
// and appended ones the window has already passed, go straight to the file.
Status<> Pager::write_page_raw(uint32_t n, const Page& page) {
    if (!file_) {
        return Err{IoError::unsupported(
            "this database was opened from bytes and has no file to write to")};
    }
    // With bulk_first_ 100 and three pages appended since, pages 100 to 102 qualify. The
    // comparison must stand before the subtraction, which would wrap for smaller numbers.
    const bool appended = bulk_ && n >= bulk_first_ && n - bulk_first_ < bulk_unwritten_.size();
    if (appended) {
        bulk_unwritten_[n - bulk_first_] = false;
        if (stage(n, page))
            return {};
        // Ahead of the window the window moves on; below it (a page kept open, such as a
        // record chain's last page) the page is written at once.
        if (n >= window_first_) {
            // flush_window computes file offsets from window_first_, so it runs before the move.
            // Afterwards n falls into slot 0 and stage accepts it.
            MIRELO_TRY_STATUS(flush_window());
            window_first_ = n;
            stage(n, page);
            return {};
        }
    }
    return file_->write_all_at(uint64_t(n) * kPageSize, page);
}

// Returns false when n lies outside the window. If the window starts at page 200, page 201 goes to
// slot 1 at byte 4096; writing it again replaces the gathered copy.
bool Pager::stage(uint32_t n, const Page& page) {
    if (n < window_first_ || n - window_first_ >= kWindowPages)
        return false;
    const std::size_t slot = n - window_first_;
    std::memcpy(window_.data() + slot * kPageSize, page.data(), kPageSize);
    window_present_[slot] = true;
    window_dirty_ = true;
    return true;
}

const uint8_t* Pager::staged(uint32_t n) const {
    // window_dirty_ is tested first because the vectors are empty after a bulk append and must not
    // be indexed.
    if (!window_dirty_ || n < window_first_ || n - window_first_ >= kWindowPages ||
        !window_present_[n - window_first_]) {
        return nullptr;
    }
    return window_.data() + std::size_t(n - window_first_) * kPageSize;
}

// Each run of neighbouring gathered pages is one write.
Status<> Pager::flush_window() {
    if (!window_dirty_)
        return {};
    window_dirty_ = false;
    for (std::size_t a = 0; a < kWindowPages;) {
        if (!window_present_[a]) {
            ++a;
            continue;
        }
        // Pages in slots 0, 1, 2 and 5 become two writes, of 12288 and 4096 bytes. The flags are
        // cleared on the way, which empties the window for its next position.
        std::size_t z = a;
        while (z < kWindowPages && window_present_[z])
            window_present_[z++] = false;
        MIRELO_TRY_STATUS(file_->write_all_at(
            (uint64_t(window_first_) + a) * kPageSize,
            std::span<const uint8_t>(window_.data() + a * kPageSize, (z - a) * kPageSize)));
        a = z;
    }
    return {};
}

// From here, pages that allocate_page adds at the end of the file are not written at once, and
// neither is the header that counts them. Pages that existed before lie below the window and are
// still written directly.
void Pager::begin_bulk_append() {
    bulk_ = true;
    bulk_first_ = header_.page_count;
    bulk_unwritten_.clear();
    window_first_ = bulk_first_;
    window_.assign(kWindowPages * kPageSize, 0);
    window_present_.assign(kWindowPages, false);
    window_dirty_ = false;
}

Status<> Pager::end_bulk_append() {
    if (!bulk_)
        return {};
    Status<> flushed = flush_window();
    // Must be false before the loop below, whose write_page_raw calls would otherwise stage into
    // the released window.
    bulk_ = false;
    // Given back (assigning `{}` would keep the capacity).
    window_ = std::vector<uint8_t>();
    window_present_ = std::vector<bool>();
    MIRELO_TRY_STATUS(flushed);
    const Page fresh = fresh_free_page(uint8_t(PageType::Free), 0);
    // Pages allocated but not written get the contents read_page_ref has been showing for them.
    // The header is not written here, so the new page count reaches the file with the next
    // write_header.
    for (std::size_t i = 0; i < bulk_unwritten_.size(); ++i) {
        if (bulk_unwritten_[i])
            MIRELO_TRY_STATUS(write_page_raw(bulk_first_ + uint32_t(i), fresh));
    }
    bulk_unwritten_.clear();
    return {};
}

void Pager::cache_touch(CacheEntry& entry) {
    recency_.splice(recency_.end(), recency_, entry.recency);
}

void Pager::cache_put(uint32_t n, const Page& page) {
    if (auto it = cache_.find(n); it != cache_.end()) {
        it->second.bytes = page;
        cache_touch(it->second);
    } else {
        cache_insert(n, page);
    }
}

// n must not be cached yet, or the list would hold it twice. The emptiness test protects front()
// when capacity_ is 0; the cache then holds one page.
void Pager::cache_insert(uint32_t n, const Page& page) {
    if (!cache_.empty() && cache_.size() >= capacity_)
        cache_erase(recency_.front());
    recency_.push_back(n);
    cache_.insert_or_assign(n, CacheEntry{page, std::prev(recency_.end())});
}

// The returned bytes mean nothing until the caller fills them. n must not be cached yet, so this
// is called after a miss.
Page& Pager::cache_slot(uint32_t n) {
    if (!cache_.empty() && cache_.size() >= capacity_) {
        // The least recent entry's storage is taken over for the new page.
        auto node = cache_.extract(recency_.front());
        recency_.pop_front();
        node.key() = n;
        recency_.push_back(n);
        node.mapped().recency = std::prev(recency_.end());
        return cache_.insert(std::move(node)).position->second.bytes;
    }
    recency_.push_back(n);
    CacheEntry& entry = cache_.try_emplace(n).first->second;
    entry.recency = std::prev(recency_.end());
    return entry.bytes;
}

void Pager::cache_erase(uint32_t n) {
    if (auto it = cache_.find(n); it != cache_.end()) {
        recency_.erase(it->second.recency);
        cache_.erase(it);
    }
}

Status<> Pager::write_header() {
    const Page page = FileHeader::encode(header_);
    MIRELO_TRY_STATUS(write_page_raw(0, page));
    // Updated after a successful write; otherwise lock_for_write would take this pager's own
    // change for a foreign one.
    last_header_ = page;
    return {};
}

// Reuses the head of the free list if there is one, otherwise extends the file by one page. The
// caller gets free-page contents and writes its own over them.
Result<uint32_t> Pager::allocate_page() {
    if (header_.free_list_head != 0) {
        const uint32_t n = header_.free_list_head;
        MIRELO_TRY(Page page, read_page(n));
        const uint32_t next = load_u32(page.data() + free_layout::kNext);
        // A page that does not look free, or a link to itself or past the file, would hand a
        // page to two owners. The list is dropped (its pages leak, nothing live is overwritten)
        // and this allocation fails.
        if (!looks_free(page)) {
            header_.free_list_head = 0;
            return Err{IoError::invalid_data(
                fmt::format("free list names page {}, which is not a free page ({} page)", n,
                            page_type_name(page_type_from_byte(page[0]))))};
        }
        if (next == n || next >= header_.page_count) {
            header_.free_list_head = 0;
            return Err{IoError::invalid_data(fmt::format(
                "free list page {} links to page {} (total: {})", n, next, header_.page_count))};
        }
        header_.free_list_head = next;
        MIRELO_TRY_STATUS(write_header());
        return n;
    }
    if (header_.page_count == std::numeric_limits<uint32_t>::max()) {
        return Err{IoError::other("database file has no page numbers left")};
    }
    // Numbers start at 0, so with 12 pages the new one is page 12 and the count becomes 13.
    const uint32_t n = header_.page_count;
    ++header_.page_count;
    if (bulk_ && n >= bulk_first_) {
        bulk_unwritten_.resize(n - bulk_first_ + 1, false);
        bulk_unwritten_[n - bulk_first_] = true;
        return n;
    }
    const Page fresh = fresh_free_page(uint8_t(PageType::Free), 0);
    // Written before the header that counts it, so if this write fails, the count in the file
    // still covers just the older pages.
    MIRELO_TRY_STATUS(write_page_raw(n, fresh));
    cache_put(n, fresh);
    MIRELO_TRY_STATUS(write_header());
    return n;
}

Status<> Pager::free_page(uint32_t n) {
    if (n == 0)
        return Err{IoError::invalid_input("cannot free page 0 (file header)")};
    // The list works as a stack: with head 9, freeing page 5 stores 9 in page 5 and makes 5 the
    // head, so the next two allocations return 5 and then 9. The page is written before the header
    // points to it.
    const Page freed = fresh_free_page(0, header_.free_list_head);
    MIRELO_TRY_STATUS(write_page_raw(n, freed));
    cache_put(n, freed);
    header_.free_list_head = n;
    MIRELO_TRY_STATUS(write_header());
    cache_erase(n);
    return {};
}

Status<> Pager::sync() {
    if (!file_)
        return {};
    return file_->sync();
}

// Unlocks but leaves the descriptor open, since it belongs to the pager's File. A negative fd_
// marks a moved-from lock, which has nothing to release.
Pager::WriteLock::~WriteLock() {
    if (fd_ >= 0)
        ::flock(fd_, LOCK_UN);
}

Pager::WriteLock::WriteLock(WriteLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Locks first and checks afterwards that the file is still the one this pager read; checking
// before locking would leave a gap for another writer. The caller keeps the returned object for as
// long as it writes.
Result<Pager::WriteLock> Pager::lock_for_write() {
    if (!file_) {
        return Err{IoError::unsupported(
            "this database was opened from bytes and has no file to write to")};
    }
    // flock belongs to the open file description, so two stores in one process exclude each
    // other as two processes do.
    while (::flock(file_->fd(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return Err{IoError::from_errno(errno)};
    }
    // Owning the lock from here on lets each early return below release it.
    WriteLock lock(file_->fd());
    const auto changed = [&](std::string_view what) {
        return Err{
            IoError::other(fmt::format("{}: the database file was {} by another connection since "
                                       "this one read it; nothing was written, "
                                       "reopen the database to continue",
                                       path_, what))};
    };
    struct stat at_path;
    struct stat ours;
    if (::fstat(file_->fd(), &ours) != 0)
        return Err{IoError::from_errno(errno)};
    // Device and inode are compared because a file renamed over path_ leaves this descriptor on
    // the old one. A path that cannot be examined counts as replaced too.
    if (::stat(path_.c_str(), &at_path) != 0 || at_path.st_ino != ours.st_ino ||
        at_path.st_dev != ours.st_dev) {
        return changed("replaced");
    }
    Page on_disk{};
    MIRELO_TRY_STATUS(file_->read_exact_at(0, on_disk));
    if (on_disk != last_header_)
        return changed("changed");
    return lock;
}

// Hashes twelve bytes: eight of clock time in nanoseconds, with a clock before the epoch taken as
// 0, and four of process id. The final `| 1` sets the lowest bit, so the identity is never 0.
uint64_t new_file_identity() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    uint8_t input[12];
    store_u64(input, nanos < 0 ? 0 : uint64_t(nanos));
    store_u32(input + 8, uint32_t(::getpid()));
    return siphash13(process_sip_key(), input, sizeof input) | 1;
}

}  // namespace mirelo
