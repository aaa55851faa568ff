// The engine's narrow reads of the graph store: one property of one element and one label test.
// Every evaluation and match goes through here, so that switching to the store's direct reads
// is a change of this file alone.
#pragma once

#include <string_view>

#include "model/value.h"
#include "store/lazy.h"

namespace mirelo {

// The property's value, or Null when the element lacks it. Only that one value is decoded.
inline Value node_property(const LazyGraphStore& store, NodeId id, std::string_view name) {
    std::optional<Value> v = store.node_property(id, name);
    return v ? std::move(*v) : Value{};
}

inline Value edge_property(const LazyGraphStore& store, EdgeId id, std::string_view name) {
    std::optional<Value> v = store.edge_property(id, name);
    return v ? std::move(*v) : Value{};
}

}  // namespace mirelo
