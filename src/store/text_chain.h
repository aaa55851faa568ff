// Text chains: a JSON document of the catalog or of the declared indexes, cut into a chain of
// Catalog or SecondaryIndex pages (layout in pager/page.h, text_layout). A rewrite puts the new
// chain on pages that are not part of the old one, points the header at it, and only then frees
// the old chain, so page 0 never names freed pages. Readers bound every length by the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "pager/page.h"
#include "pager/pager.h"

namespace mirelo {

// Pages a text of `len` bytes occupies: 4080 bytes on the first page, 4084 on every further one.
uint32_t text_chain_page_count(size_t len);

// Allocates the pages and writes `text` as a chain of `type` pages; returns the first page.
Result<uint32_t> write_text_chain(Pager& pager, PageType type, std::string_view text);

// Frees every page of the chain that starts at `root` (nothing for 0). A chain that loops or
// runs past the file stops the walk: the pages left over are lost, never freed twice.
Status<> free_text_chain(Pager& pager, uint32_t root);

// Replaces the chain whose root is the header field `root_field`: writes `text` as a new chain
// (none when `text` is empty: the root becomes 0), stores its root in the header, writes page 0,
// frees the old chain and syncs the file. Returns the new root.
Result<uint32_t> replace_text_chain(Pager& pager, PageType type, std::string_view text,
                                    uint32_t old_root, uint32_t FileHeader::*root_field);

// The text of the chain at `root`; empty for root 0. The root page must have `expected` type,
// else InvalidData "{what} root page {} has type {}, expected {type}". A chain that ends before
// its stated length gives the shorter text (the decoder reports the damage).
Result<std::string> read_text_chain(Pager& pager, uint32_t root, PageType expected,
                                    std::string_view what);

}  // namespace mirelo
