// Page cache and free list of one database file. The pager is the only code that reads or
// writes the file; every write goes to the file before the cache is touched, so a cached page
// always equals the file's page and eviction never writes. One owner, one thread; a write by a
// connection first takes the file's advisory lock (lock_for_write), which other connections on
// the same file, in this process or another, respect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/file_io.h"
#include "base/result.h"
#include "pager/page.h"

namespace mirelo {

// The page-0 record. Setting a field writes nothing; callers then call Pager::write_header.
struct FileHeader {
    uint16_t version = header_layout::kCurrentVersion;
    uint32_t page_size = kPageSize;
    uint32_t page_count = 1;
    uint32_t free_list_head = 0;
    uint32_t node_count = 0;
    uint32_t edge_count = 0;
    uint32_t string_table_root = 0;
    uint32_t node_label_index_root = 0;
    uint32_t legacy_adjacency_root = 0;
    uint32_t edge_label_index_root = 0;
    uint32_t node_locators_root = 0;
    uint32_t edge_topology_root = 0;
    uint32_t catalog_root = 0;
    std::optional<std::string> active_graph_type;
    uint32_t csr_root = 0;
    uint32_t index_specs_root = 0;
    uint32_t name_table_root = 0;
    uint64_t file_identity = 0;

    // Names longer than 31 bytes are cut at byte 31, whatever the UTF-8 boundaries.
    static Page encode(const FileHeader& header);
    // Fails only with "not a GQL database file (bad magic)"; an active graph type whose bytes
    // are not valid UTF-8 decodes as absent.
    static Result<FileHeader, std::string> decode(const Page& page);

    bool operator==(const FileHeader&) const = default;
};

class Pager {
  public:
    // Opens an existing database file for reading and writing.
    static Result<Pager> open(const std::string& path, std::size_t capacity);
    // Creates a new one-page database file; refuses a path where anything exists.
    static Result<Pager> create(const std::string& path, std::size_t capacity);
    // A read-only pager over the bytes of a whole database file, checked like open; every
    // write is refused.
    static Result<Pager> from_image(std::vector<uint8_t> image, std::size_t capacity);

    Pager(Pager&& other) noexcept;
    Pager& operator=(Pager&& other) noexcept;
    Pager(const Pager&) = delete;
    Pager& operator=(const Pager&) = delete;
    ~Pager();

    // requires nothing: a page number not below page_count is refused (kind invalid input).
    Result<Page> read_page(uint32_t n);
    // The same page without a copy: a pointer into the cache, valid until the next call on the
    // pager. For hot reads that look at a few bytes of a page.
    Result<const Page*> read_page_ref(uint32_t n);
    // Writes the page to the file, then refreshes the cache.
    Status<> write_page(uint32_t n, const Page& page);
    // Writes the page to the file only. The number is not checked against page_count.
    Status<> write_page_raw(uint32_t n, const Page& page);
    // The free-list head when the list is not empty, else a new page appended as a Free page.
    // Page 0 is rewritten either way.
    Result<uint32_t> allocate_page();
    // requires: n was allocated or reached through a root and is not already free.
    Status<> free_page(uint32_t n);
    Status<> write_header();
    // For a whole-file writer, which writes every page it allocates and page 0 last: until
    // end_bulk_append, a page appended by allocate_page is neither blanked in the file nor
    // announced in page 0 (it reads as the blank Free page it would have been), and writes of
    // appended pages are gathered in a window of neighbouring pages that reaches the file in a
    // few large writes (reads see the window; written pages are not cached). A write error may
    // then surface at a later write or at end_bulk_append.
    void begin_bulk_append();
    // Writes the gathered pages and the blank page of every page appended and not written since;
    // the file then holds the bytes the plain allocations would have left.
    Status<> end_bulk_append();
    // Flushes the file to stable storage (nothing to do for an image).
    Status<> sync();

    // An exclusive advisory lock on the file, held until dropped.
    class WriteLock {
      public:
        WriteLock(WriteLock&& other) noexcept;
        WriteLock& operator=(WriteLock&&) = delete;
        ~WriteLock();

      private:
        friend class Pager;
        explicit WriteLock(int fd) : fd_(fd) {}
        int fd_ = -1;
    };
    // Locks the file for a write, then checks that the file at the path is still the one this
    // pager opened and that its page 0 is what this pager last read or wrote; another
    // connection's write refuses this one (kind Other), telling the caller to reopen.
    Result<WriteLock> lock_for_write();

    FileHeader& header() { return header_; }
    const FileHeader& header() const { return header_; }
    const std::string& path() const { return path_; }
    bool read_only() const { return !file_; }

    // Cache introspection, for tests and diagnostics.
    std::size_t cached_page_count() const { return cache_.size(); }
    bool is_cached(uint32_t n) const { return cache_.count(n) != 0; }

  private:
    // Entries are ordered by last use in `recency_` (least recent first), which is the order of
    // their last-use stamps; eviction takes the front in constant time.
    struct CacheEntry {
        Page bytes;
        std::list<uint32_t>::iterator recency;
    };

    Pager(std::string path, std::optional<File> file, std::vector<uint8_t> image, FileHeader header,
          std::size_t capacity);
    static Result<Pager> from_first_page(std::string path, std::optional<File> file,
                                         std::vector<uint8_t> image, const Page& first,
                                         std::size_t capacity);
    void cache_put(uint32_t n, const Page& page);
    void cache_insert(uint32_t n, const Page& page);
    // The cache entry for uncached page `n`, evicting as cache_insert does; the caller fills it.
    Page& cache_slot(uint32_t n);
    void cache_touch(CacheEntry& entry);
    void cache_erase(uint32_t n);

    std::string path_;
    std::optional<File> file_;    // absent for an image backing
    std::vector<uint8_t> image_;  // the bytes of an image backing
    FileHeader header_;
    Page last_header_{};  // page 0 as this pager last read or wrote it
    std::unordered_map<uint32_t, CacheEntry> cache_;
    std::list<uint32_t> recency_;
    std::size_t capacity_ = 0;
    bool bulk_ = false;
    uint32_t bulk_first_ = 0;           // the first page appended in bulk
    std::vector<bool> bulk_unwritten_;  // by page number from bulk_first_
    // The write window of a bulk append: pages window_first_ onward, those marked present
    // not yet in the file.
    static constexpr std::size_t kWindowPages = 256;
    uint32_t window_first_ = 0;
    std::vector<uint8_t> window_;       // kWindowPages pages
    std::vector<bool> window_present_;  // by page from window_first_
    bool window_dirty_ = false;
    bool stage(uint32_t n, const Page& page);
    const uint8_t* staged(uint32_t n) const;
    Status<> flush_window();

    // Reads that walk through the file page by page, upwards (a scan of record pages) or
    // downwards (a chain, whose pages are written last first), are read ahead: one system call
    // for a run of pages instead of one per page.
    static constexpr std::size_t kReadAheadPages = 16;
    uint32_t last_read_first_ = 0;  // the pages last read from the file, [first, end)
    uint32_t last_read_end_ = 0;
    std::vector<uint8_t> read_ahead_;
    // Reads page n into the cache and answers it; when n continues the last read from the file,
    // the uncached pages that would follow in the same direction are read with it.
    Result<const Page*> read_from_file(uint32_t n);
};

// A fresh identity for one whole-file write: a keyed hash of the time and the process id under
// the process's random key, with the lowest bit set so that it is never 0.
uint64_t new_file_identity();

}  // namespace mirelo
