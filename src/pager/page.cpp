/*
 * Maps a stored type byte to a page kind and a page kind to the word that messages print; the
 * pager chains the two when it rejects a page named by the free list.
 */
#include "pager/page.h"

namespace mirelo {

PageType page_type_from_byte(uint8_t b) {
    return b > uint8_t(PageType::NameTable) ? PageType::Free : PageType(b);
}

std::string_view page_type_name(PageType t) {
    switch (t) {
        case PageType::FileHeader:
            return "FileHeader";
        case PageType::NodeData:
            return "NodeData";
        case PageType::EdgeData:
            return "EdgeData";
        case PageType::Adjacency:
            return "Adjacency";
        case PageType::LabelIndex:
            return "LabelIndex";
        case PageType::StringTable:
            return "StringTable";
        case PageType::Overflow:
            return "Overflow";
        case PageType::Free:
            return "Free";
        case PageType::Catalog:
            return "Catalog";
        case PageType::SecondaryIndex:
            return "SecondaryIndex";
        case PageType::NameTable:
            return "NameTable";
    }
    // Reached for a value outside the named kinds, since the switch has no default.
    return "Free";
}

}  // namespace mirelo
