// The engine's narrow reads of the graph store: one property of one element and one label test.
// Every evaluation and match goes through here, so that switching to the store's direct reads
// is a change of this file alone.
#pragma once

#include <string_view>

#include "model/value.h"
#include "store/lazy.h"

namespace mirelo {

// The property's value, or Null when the element lacks it.
inline Value node_property(const LazyGraphStore& store, NodeId id, std::string_view name) {
    PropertyMap props = store.node_properties(id);
    auto it = props.find(name);
    return it == props.end() ? Value{} : std::move(it->second);
}

inline Value edge_property(const LazyGraphStore& store, EdgeId id, std::string_view name) {
    PropertyMap props = store.edge_properties(id);
    auto it = props.find(name);
    return it == props.end() ? Value{} : std::move(it->second);
}

}  // namespace mirelo
