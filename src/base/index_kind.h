// The kind of a secondary index. It sits in base because both the syntax tree (CREATE INDEX)
// and the index registry of the store hold it; the numeric codes are the ones stored in the file.
#pragma once

#include <cstdint>
#include <string_view>

namespace mirelo {

enum class IndexKind : uint8_t {
    Hash = 0,   // hash map from key to node ids: equality probes only
    BTree = 1,  // ordered map: equality, range and ordered scans
};

// "Hash" or "BTree": the developer dump and the duplicate-index message use these names.
constexpr std::string_view index_kind_name(IndexKind kind) {
    return kind == IndexKind::Hash ? "Hash" : "BTree";
}

// The stored one-byte code; any code other than 0 reads back as BTree.
constexpr uint8_t index_kind_code(IndexKind kind) {
    return static_cast<uint8_t>(kind);
}
constexpr IndexKind index_kind_from_code(uint8_t code) {
    return code == 0 ? IndexKind::Hash : IndexKind::BTree;
}

}  // namespace mirelo
