#include "pager/pager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>
#include <cstring>

#include <chrono>

#include <fmt/format.h>

#include "base/siphash.h"
#include "base/utf8.h"


namespace mirelo {

namespace hl = header_layout;

namespace {

// ---- POSIX file access (to move onto the shared file helpers once they exist) ----

Result<int> open_read_write(const std::string& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return Err{IoError::from_errno(errno)};
    return fd;
}

Result<int> create_exclusive(const std::string& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return Err{IoError::from_errno(errno)};
    return fd;
}

Status<> read_exact_at(int fd, uint8_t* buf, std::size_t len, uint64_t offset) {
    while (len > 0) {
        ssize_t got = ::pread(fd, buf, len, off_t(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return Err{IoError::from_errno(errno)};
        }
        if (got == 0) return Err{IoError::unexpected_eof("failed to fill whole buffer")};
        buf += got;
        len -= std::size_t(got);
        offset += uint64_t(got);
    }
    return {};
}

Status<> write_all_at(int fd, const uint8_t* buf, std::size_t len, uint64_t offset) {
    while (len > 0) {
        ssize_t put = ::pwrite(fd, buf, len, off_t(offset));
        if (put < 0) {
            if (errno == EINTR) continue;
            return Err{IoError::from_errno(errno)};
        }
        if (put == 0) return Err{IoError{IoErrorKind::WriteZero, "failed to write whole buffer"}};
        buf += put;
        len -= std::size_t(put);
        offset += uint64_t(put);
    }
    return {};
}

Status<> sync_file(int fd) {
    int rc;
    do rc = ::fsync(fd);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return Err{IoError::from_errno(errno)};
    return {};
}

Page fresh_free_page(uint8_t first_byte_type, uint32_t next) {
    Page p{};
    if (first_byte_type != 0) p[0] = first_byte_type;
    else store_u32(p.data() + free_layout::kNext, next);
    store_u16(p.data() + free_layout::kContentStart, uint16_t(kPageSize));
    return p;
}

Status<> check_version(const std::string& path, uint16_t version) {
    if (version < hl::kMinVersion) {
        return Err{IoError::invalid_data(
            fmt::format("{}: database format version {} is older than this build supports (min {}).", path,
                        version, hl::kMinVersion))};
    }
    if (version > hl::kCurrentVersion) {
        return Err{IoError::invalid_data(fmt::format(
            "{}: database format version {} is newer than this build supports (max {}). Upgrade mirelo, or "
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
        while (len < hl::kActiveGraphTypeWidth && name[len] != 0) ++len;
        std::string_view text(reinterpret_cast<const char*>(name), len);
        if (is_utf8(text)) h.active_graph_type = std::string(text);
    }
    h.csr_root = load_u32(b + hl::kCsrRoot);
    h.index_specs_root = load_u32(b + hl::kIndexSpecsRoot);
    h.name_table_root = load_u32(b + hl::kNameTableRoot);
    h.file_identity = load_u64(b + hl::kFileIdentity);
    return h;
}

// ---- Pager ----

Pager::Pager(std::string path, int fd, std::vector<uint8_t> image, FileHeader header, std::size_t capacity)
    : path_(std::move(path)), fd_(fd), image_(std::move(image)), header_(std::move(header)), capacity_(capacity) {}

Pager::Pager(Pager&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      image_(std::move(o.image_)),
      header_(std::move(o.header_)),
      cache_(std::move(o.cache_)),
      recency_(std::move(o.recency_)),
      capacity_(o.capacity_) {}

Pager& Pager::operator=(Pager&& o) noexcept {
    if (this != &o) {
        close_file();
        path_ = std::move(o.path_);
        fd_ = std::exchange(o.fd_, -1);
        image_ = std::move(o.image_);
        header_ = std::move(o.header_);
        cache_ = std::move(o.cache_);
        recency_ = std::move(o.recency_);
        capacity_ = o.capacity_;
    }
    return *this;
}

Pager::~Pager() { close_file(); }

void Pager::close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<Pager> Pager::from_first_page(std::string path, int fd, std::vector<uint8_t> image, const Page& first,
                                     std::size_t capacity) {
    auto decoded = FileHeader::decode(first);
    if (!decoded.ok()) {
        if (fd >= 0) ::close(fd);
        return Err{IoError::invalid_data(std::move(decoded).error())};
    }
    if (auto v = check_version(path, decoded->version); !v.ok()) {
        if (fd >= 0) ::close(fd);
        return Err{std::move(v).error()};
    }
    return Pager(std::move(path), fd, std::move(image), std::move(decoded).value(), capacity);
}

Result<Pager> Pager::open(const std::string& path, std::size_t capacity) {
    MIRELO_TRY(int fd, open_read_write(path));
    Page first{};
    if (auto r = read_exact_at(fd, first.data(), kPageSize, 0); !r.ok()) {
        ::close(fd);
        return Err{std::move(r).error()};
    }
    return from_first_page(path, fd, {}, first, capacity);
}

Result<Pager> Pager::create(const std::string& path, std::size_t capacity) {
    MIRELO_TRY(int fd, create_exclusive(path));
    Pager pager(path, fd, {}, FileHeader{}, capacity);
    MIRELO_TRY_STATUS(pager.write_header());
    return pager;
}

Result<Pager> Pager::from_image(std::vector<uint8_t> image, std::size_t capacity) {
    if (image.size() < kPageSize) {
        return Err{IoError::unexpected_eof(
            fmt::format("page at byte {} is past the end of the {} byte image", 0, image.size()))};
    }
    Page first;
    std::memcpy(first.data(), image.data(), kPageSize);
    return from_first_page("<bytes>", -1, std::move(image), first, capacity);
}

Result<Page> Pager::read_page(uint32_t n) {
    if (n >= header_.page_count) {
        return Err{IoError::invalid_input(fmt::format("page {} out of range (total: {})", n, header_.page_count))};
    }
    if (auto it = cache_.find(n); it != cache_.end()) {
        cache_touch(it->second);
        return it->second.bytes;
    }
    Page page;
    const uint64_t offset = uint64_t(n) * kPageSize;
    if (fd_ >= 0) {
        MIRELO_TRY_STATUS(read_exact_at(fd_, page.data(), kPageSize, offset));
    } else {
        if (image_.size() < offset + kPageSize) {
            return Err{IoError::unexpected_eof(
                fmt::format("page at byte {} is past the end of the {} byte image", offset, image_.size()))};
        }
        std::memcpy(page.data(), image_.data() + offset, kPageSize);
    }
    cache_insert(n, page);
    return page;
}

Result<const Page*> Pager::read_page_ref(uint32_t n) {
    if (auto it = cache_.find(n); it != cache_.end()) {
        cache_touch(it->second);
        return &it->second.bytes;
    }
    // A miss reads through read_page, which always leaves the page cached.
    MIRELO_TRY_STATUS(read_page(n));
    return &cache_.find(n)->second.bytes;
}

Status<> Pager::write_page(uint32_t n, const Page& page) {
    MIRELO_TRY_STATUS(write_page_raw(n, page));
    cache_put(n, page);
    return {};
}

Status<> Pager::write_page_raw(uint32_t n, const Page& page) {
    if (fd_ < 0) {
        return Err{IoError::unsupported("this database was opened from bytes and has no file to write to")};
    }
    return write_all_at(fd_, page.data(), kPageSize, uint64_t(n) * kPageSize);
}

void Pager::cache_touch(CacheEntry& entry) { recency_.splice(recency_.end(), recency_, entry.recency); }

void Pager::cache_put(uint32_t n, const Page& page) {
    if (auto it = cache_.find(n); it != cache_.end()) {
        it->second.bytes = page;
        cache_touch(it->second);
    } else {
        cache_insert(n, page);
    }
}

void Pager::cache_insert(uint32_t n, const Page& page) {
    if (!cache_.empty() && cache_.size() >= capacity_) cache_erase(recency_.front());
    recency_.push_back(n);
    cache_.insert_or_assign(n, CacheEntry{page, std::prev(recency_.end())});
}

void Pager::cache_erase(uint32_t n) {
    if (auto it = cache_.find(n); it != cache_.end()) {
        recency_.erase(it->second.recency);
        cache_.erase(it);
    }
}

Status<> Pager::write_header() { return write_page_raw(0, FileHeader::encode(header_)); }

Result<uint32_t> Pager::allocate_page() {
    if (header_.free_list_head != 0) {
        const uint32_t n = header_.free_list_head;
        MIRELO_TRY(Page page, read_page(n));
        const uint32_t next = load_u32(page.data() + free_layout::kNext);
        // A link to itself or past the file would hand the same page to two owners.
        if (next == n || next >= header_.page_count) {
            return Err{IoError::invalid_data(fmt::format("free list page {} links to page {} (total: {})", n,
                                                         next, header_.page_count))};
        }
        header_.free_list_head = next;
        MIRELO_TRY_STATUS(write_header());
        return n;
    }
    if (header_.page_count == std::numeric_limits<uint32_t>::max()) {
        return Err{IoError::other("database file has no page numbers left")};
    }
    const uint32_t n = header_.page_count;
    ++header_.page_count;
    const Page fresh = fresh_free_page(uint8_t(PageType::Free), 0);
    MIRELO_TRY_STATUS(write_page_raw(n, fresh));
    cache_put(n, fresh);
    MIRELO_TRY_STATUS(write_header());
    return n;
}

Status<> Pager::free_page(uint32_t n) {
    if (n == 0) return Err{IoError::invalid_input("cannot free page 0 (file header)")};
    const Page freed = fresh_free_page(0, header_.free_list_head);
    MIRELO_TRY_STATUS(write_page_raw(n, freed));
    cache_put(n, freed);
    header_.free_list_head = n;
    MIRELO_TRY_STATUS(write_header());
    cache_erase(n);
    return {};
}

Status<> Pager::sync() {
    if (fd_ < 0) return {};
    return sync_file(fd_);
}

uint64_t new_file_identity() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    uint8_t input[12];
    store_u64(input, nanos < 0 ? 0 : uint64_t(nanos));
    store_u32(input + 8, uint32_t(::getpid()));
    return siphash13(process_sip_key(), input, sizeof input) | 1;
}

}  // namespace mirelo
