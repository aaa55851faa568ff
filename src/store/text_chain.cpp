/*
 * Stores a text as a linked list of pages and reads, frees or replaces such a list. Each page
 * carries the number of the next one, with 0 as the end, and the first also carries the total
 * length. A replacement runs in a fixed order: write the new list, switch the header field, free
 * the old list, sync. The functions keep no state between calls; it all lives in the pager.
 */
#include "store/text_chain.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace mirelo {

uint32_t text_chain_page_count(size_t len) {
    if (len <= text_layout::kFirstCapacity)
        return 1;
    // Beyond the first 4080 bytes the rest needs ceil((len - 4080) / 4084) pages, which simplifies
    // to (len + 3) / 4084. So 8164 bytes fill two pages exactly, and 8165 need a third.
    return static_cast<uint32_t>((len + 3) / text_layout::kCapacity + 1);
}

Result<uint32_t> write_text_chain(Pager& pager, PageType type, std::string_view text) {
    if (text.size() > UINT32_MAX) {
        return Err{IoError::invalid_input("text too long for a page chain")};
    }
    const uint32_t count = text_chain_page_count(text.size());
    std::vector<uint32_t> pages;
    pages.reserve(count);
    // All page numbers are drawn before the first write, because each page stores the number of
    // its successor.
    for (uint32_t i = 0; i < count; ++i) {
        MIRELO_TRY(uint32_t n, pager.allocate_page());
        pages.push_back(n);
    }
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        Page page{};
        page[0] = static_cast<uint8_t>(type);
        store_u16(page.data() + text_layout::kMarker, static_cast<uint16_t>(kPageSize));
        store_u32(page.data() + text_layout::kNext, i + 1 < count ? pages[i + 1] : 0);
        size_t offset = text_layout::kData, capacity = text_layout::kCapacity;
        if (i == 0) {
            store_u32(page.data() + text_layout::kTotalLength, static_cast<uint32_t>(text.size()));
            offset = text_layout::kFirstData;
            capacity = text_layout::kFirstCapacity;
        }
        // A text of 5000 bytes puts 4080 on the first page and 920 on the second. An empty text
        // still writes one page, with a stated length of 0.
        size_t n = std::min(capacity, text.size() - at);
        std::copy_n(text.data() + at, n, page.data() + offset);
        at += n;
        MIRELO_TRY_STATUS(pager.write_page(pages[i], page));
    }
    return pages.front();
}

Status<> free_text_chain(Pager& pager, uint32_t root) {
    // A page met twice would go onto the free list twice and be handed to two owners.
    std::unordered_set<uint32_t> seen;
    for (uint32_t n = root; n != 0 && n < pager.header().page_count && seen.insert(n).second;) {
        MIRELO_TRY(Page page, pager.read_page(n));
        // The link is taken out before the page is given up.
        uint32_t next = load_u32(page.data() + text_layout::kNext);
        MIRELO_TRY_STATUS(pager.free_page(n));
        n = next;
    }
    return {};
}

Result<uint32_t> replace_text_chain(Pager& pager, PageType type, std::string_view text,
                                    uint32_t old_root, uint32_t FileHeader::*root_field) {
    uint32_t root = 0;
    if (!text.empty()) {
        MIRELO_TRY(uint32_t first, write_text_chain(pager, type, text));
        root = first;
    }
    // A failure before this line leaves the header naming the old chain. The field loses the old
    // root here, so the caller has to pass it in separately.
    pager.header().*root_field = root;
    MIRELO_TRY_STATUS(pager.write_header());
    MIRELO_TRY_STATUS(free_text_chain(pager, old_root));
    MIRELO_TRY_STATUS(pager.sync());
    return root;
}

Result<std::string> read_text_chain(Pager& pager, uint32_t root, PageType expected,
                                    std::string_view what) {
    if (root == 0)
        return std::string();
    MIRELO_TRY(Page page, pager.read_page(root));
    PageType found = page_type_from_byte(page[0]);
    if (found != expected) {
        return Err{IoError::invalid_data(fmt::format("{} root page {} has type {}, expected {}",
                                                     what, root, page_type_name(found),
                                                     page_type_name(expected)))};
    }
    const uint32_t total = load_u32(page.data() + text_layout::kTotalLength);
    // A file of 10 pages admits a stated length of at most 40840 bytes; the product is taken in 64
    // bits so that it cannot wrap.
    const uint32_t page_count = pager.header().page_count;
    // The stated length may not exceed what the file could hold, so a damaged length never
    // sizes an allocation.
    if (uint64_t(total) > uint64_t(page_count) * text_layout::kCapacity) {
        return Err{IoError::invalid_data(fmt::format(
            "{} chain at page {} states {} bytes, more than the {} pages of the file hold", what,
            root, total, page_count))};
    }
    std::string text;
    text.reserve(total);
    size_t n = std::min<size_t>(total, text_layout::kFirstCapacity);
    text.append(reinterpret_cast<const char*>(page.data() + text_layout::kFirstData), n);
    uint32_t next = load_u32(page.data() + text_layout::kNext);
    std::unordered_set<uint32_t> seen{root};
    // The walk ends at the stated length, so a link on the last page needed is not followed.
    while (text.size() < total && next != 0) {
        if (!seen.insert(next).second) {
            return Err{IoError::invalid_data(fmt::format("{} chain at page {} loops", what, root))};
        }
        MIRELO_TRY(Page further, pager.read_page(next));
        n = std::min<size_t>(total - text.size(), text_layout::kCapacity);
        text.append(reinterpret_cast<const char*>(further.data() + text_layout::kData), n);
        next = load_u32(further.data() + text_layout::kNext);
    }
    return text;
}

}  // namespace mirelo
