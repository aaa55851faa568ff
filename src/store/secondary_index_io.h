// The stored definitions of declared secondary indexes: one JSON array in a chain of
// SecondaryIndex pages. Only definitions are stored; every open rebuilds the entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/index_kind.h"
#include "base/result.h"
#include "pager/pager.h"
#include "store/secondary_index.h"

namespace mirelo {

struct PersistedSpec {
    std::string name;
    std::string label;
    std::string prop;
    uint8_t kind = 0;  // IndexKind code; on reading anything but 0 is BTree

    bool operator==(const PersistedSpec&) const = default;
};

// [{"name":..,"label":..,"prop":..,"kind":0|1},...] for the declared (not automatic) indexes.
std::string index_specs_to_json(const std::vector<PersistedSpec>& specs);
// The definitions in document order; the message carries " at line {} column {}".
Result<std::vector<PersistedSpec>, std::string> index_specs_from_json(std::string_view text);

// The stored definitions; empty for root 0 or a chain without text.
Result<std::vector<PersistedSpec>> load_index_specs(Pager& pager, uint32_t root);
// Writes the declared indexes of `infos` as a new chain (none when there is no declared index),
// stores its root (or 0) in the header's index-definition root and writes page 0, then frees the
// chain at `old_root` and syncs. Returns the new root.
Result<uint32_t> write_index_specs(Pager& pager, const std::vector<IndexInfo>& infos,
                                   uint32_t old_root);

}  // namespace mirelo
