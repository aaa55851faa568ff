/*
 * Filters rows by path mode, then groups the survivors by endpoint pair and marks which ones the
 * search keeps; a final compaction removes the rest. Everything after the mode filter works with
 * input positions, so the iteration order of the hash maps does not reach the output. The mode
 * filter has to run first: a row it rejects must not use up one of the k places of its pair.
 */
#include "runtime/path_select.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "model/overlay.h"

namespace mirelo {

namespace {

// Endpoint ids plus one; 0 stands for an absent endpoint.
using EndpointPair = std::pair<uint64_t, uint64_t>;

// Adding one keeps node id 0 (key 1) apart from a missing or non-node element (key 0).
uint64_t node_key(const ElementBinding* b) {
    const auto* n = b != nullptr ? b->get_if<ElementBinding::Node>() : nullptr;
    return n != nullptr ? uint64_t{n->id} + 1 : 0;
}

// The pair runs from the first element of the first path to the last element of the last path, so
// a row with several paths is grouped by its outer ends.
EndpointPair endpoints(const BindingRow& row) {
    if (row.paths.empty())
        return {0, 0};
    const BindingPath& first = row.paths.front();
    const BindingPath& last = row.paths.back();
    return {node_key(first.empty() ? nullptr : &first.front()),
            node_key(last.empty() ? nullptr : &last.back())};
}

// Path length in edges, summed over the row's paths; node bindings are free, so
// node-edge-node-edge-node costs 2.
uint64_t cost(const BindingRow& row) {
    uint64_t edges = 0;
    for (const BindingPath& path : row.paths)
        for (const ElementBinding& b : path)
            if (b.is<ElementBinding::Edge>() || b.is<ElementBinding::UndirectedEdge>())
                ++edges;
    return edges;
}

template <class V>
using PairMap = boost::unordered_flat_map<EndpointPair, V, boost::hash<EndpointPair>>;

// Compacts in place; `keep` needs one entry per row. Since `out` never passes `i`, no unread row
// is overwritten, and the test for equal positions avoids moving a row onto itself.
BindingRows keep_marked(BindingRows rows, const std::vector<bool>& keep) {
    size_t out = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!keep[i]) continue;
        if (out != i) rows[out] = std::move(rows[i]);
        ++out;
    }
    rows.resize(out);
    return rows;
}

}  // namespace

bool path_satisfies_mode(const BindingPath& path, PathMode mode) {
    if (mode == PathMode::Walk)
        return true;
    if (mode == PathMode::Trail) {
        IdSet seen;
        for (const ElementBinding& b : path) {
            const EdgeId* id = nullptr;
            if (const auto* e = b.get_if<ElementBinding::Edge>())
                id = &e->id;
            if (const auto* e = b.get_if<ElementBinding::UndirectedEdge>())
                id = &e->id;
            if (id != nullptr && !seen.insert(*id).second)
                return false;
        }
        return true;
    }
    // Under Simple, nodes 1,2,1 lose the closing 1 and pass, while 1,2,1,3 still fails; Acyclic
    // rejects both. The size test stops a lone node from being taken for a closed path.
    std::vector<NodeId> nodes;
    for (const ElementBinding& b : path)
        if (const auto* n = b.get_if<ElementBinding::Node>())
            nodes.push_back(n->id);
    // A closed path may end on its first node under Simple.
    if (mode == PathMode::Simple && nodes.size() >= 2 && nodes.front() == nodes.back())
        nodes.pop_back();
    IdSet seen;
    for (NodeId n : nodes)
        if (!seen.insert(n).second)
            return false;
    return true;
}

BindingRows select_paths(BindingRows rows, const PathPrefix& prefix) {
    const bool all = std::holds_alternative<SearchPrefix::All>(prefix.search.v);
    if (prefix.mode == PathMode::Walk && all)
        return rows;
    if (prefix.mode != PathMode::Walk) {
        std::erase_if(rows, [&](const BindingRow& row) {
            return !std::all_of(row.paths.begin(), row.paths.end(), [&](const BindingPath& p) {
                return path_satisfies_mode(p, prefix.mode);
            });
        });
    }
    if (all)
        return rows;
    std::vector<bool> keep(rows.size(), false);
    if (const auto* any = std::get_if<SearchPrefix::Any>(&prefix.search.v)) {
        PairMap<uint64_t> counts;
        for (size_t i = 0; i < rows.size(); ++i) {
            // A new pair starts at 0, so ANY 2 marks the first two rows of each pair in input
            // order.
            uint64_t& seen = counts[endpoints(rows[i])];
            if (seen < any->count) {
                keep[i] = true;
                ++seen;
            }
        }
        return keep_marked(std::move(rows), keep);
    }
    const auto* paths = std::get_if<SearchPrefix::ShortestPaths>(&prefix.search.v);
    const uint64_t k = paths != nullptr
                           ? paths->count
                           : std::get<SearchPrefix::ShortestGroups>(prefix.search.v).count;
    std::vector<uint64_t> costs(rows.size());
    PairMap<std::vector<size_t>> groups;
    for (size_t i = 0; i < rows.size(); ++i) {
        costs[i] = cost(rows[i]);
        groups[endpoints(rows[i])].push_back(i);
    }
    for (auto& [pair, positions] : groups) {
        if (paths != nullptr) {
            // Stability makes input order break ties: costs 3,1,1 with k = 2 keep the second and
            // third row.
            std::stable_sort(positions.begin(), positions.end(),
                             [&](size_t a, size_t b) { return costs[a] < costs[b]; });
            for (size_t j = 0; j < positions.size() && j < k; ++j)
                keep[positions[j]] = true;
            continue;
        }
        // Groups count distinct costs rather than rows: costs 2,1,3,2 with k = 2 give {1,2} and
        // keep three rows.
        std::vector<uint64_t> distinct;
        for (size_t i : positions)
            distinct.push_back(costs[i]);
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        if (distinct.size() > k)
            distinct.resize(k);
        for (size_t i : positions)
            if (std::binary_search(distinct.begin(), distinct.end(), costs[i]))
                keep[i] = true;
    }
    return keep_marked(std::move(rows), keep);
}

}  // namespace mirelo
