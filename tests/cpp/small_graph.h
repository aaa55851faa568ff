// Small graphs for the repetition and shortest-path tests: n nodes labelled N with k = their
// index, and edges given as (source, target, directed), each labelled R with w = its index.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "model/graph.h"
#include "store_test_support.h"

namespace mirelo::small_graph {

struct EdgeSpec {
    NodeId src;
    NodeId dst;
    bool directed = true;
};

inline MemoryGraphStore build(uint32_t n, const std::vector<EdgeSpec>& edges) {
    std::vector<std::string> node_ids, edge_ids;
    std::vector<LabelType> node_labels, edge_labels;
    std::vector<PropertyMap> node_props, edge_props;
    std::vector<NodeId> src, dst;
    std::vector<bool> directed;
    for (uint32_t i = 0; i < n; ++i) {
        node_ids.push_back(fmt::format("n{}", i));
        node_labels.push_back(store_test::labels({"N"}));
        node_props.push_back(store_test::props({{"k", store_test::vi(i)}}));
    }
    for (size_t i = 0; i < edges.size(); ++i) {
        edge_ids.push_back(fmt::format("e{}", i));
        edge_labels.push_back(store_test::labels({"R"}));
        edge_props.push_back(store_test::props({{"w", store_test::vi(int64_t(i))}}));
        src.push_back(edges[i].src);
        dst.push_back(edges[i].dst);
        directed.push_back(edges[i].directed);
    }
    return MemoryGraphStore::from_parts(node_ids, node_labels, node_props, edge_ids, edge_labels,
                                        edge_props, src, dst, directed);
}

}  // namespace mirelo::small_graph
