#include "model/graph.h"

#include <fmt/format.h>

namespace mirelo {

namespace {

// Counting sort of (node, edge) pairs into per-node lists; edges arrive ascending, so every
// list comes out ascending.
class AdjacencyBuilder {
public:
    explicit AdjacencyBuilder(size_t node_count) : offsets_(node_count + 1, 0) {}
    void count(NodeId node) { ++offsets_[node + 1]; }
    void start_filling() {
        for (size_t i = 1; i < offsets_.size(); ++i) offsets_[i] += offsets_[i - 1];
        ids_.resize(offsets_.back());
        cursor_.assign(offsets_.begin(), offsets_.end() - 1);
    }
    void add(NodeId node, EdgeId edge) { ids_[cursor_[node]++] = edge; }
    AdjacencyLists finish() {
        cursor_ = {};
        return AdjacencyLists(std::move(offsets_), std::move(ids_));
    }

private:
    std::vector<uint64_t> offsets_;
    std::vector<uint64_t> cursor_;
    std::vector<EdgeId> ids_;
};

using LabelIndex = std::map<std::string, std::vector<uint32_t>, std::less<>>;

std::vector<uint32_t>& label_list(LabelIndex& index, std::string_view name) {
    auto it = index.find(name);
    if (it == index.end()) it = index.emplace(std::string(name), std::vector<uint32_t>{}).first;
    return it->second;
}

// Most elements carry one label; only conjunctions need the list of names.
template <class F>
void for_each_label(const LabelType& labels, F&& f) {
    if (const auto* single = labels.get_if<LabelType::Label>()) {
        f(std::string_view(single->name));
        return;
    }
    for (std::string_view name : labels.conjunct_label_refs()) f(name);
}

}  // namespace

std::string GraphLoadError::to_string() const {
    if (const auto* io = std::get_if<Io>(&error)) return fmt::format("I/O error: {}", io->error.message);
    return fmt::format("parse error: {}", std::get<Parse>(error).message);
}

MemoryGraphStore MemoryGraphStore::from_parts(std::vector<std::string> node_ids, std::vector<LabelType> node_labels,
                                              std::vector<PropertyMap> node_props, std::vector<std::string> edge_ids,
                                              std::vector<LabelType> edge_labels, std::vector<PropertyMap> edge_props,
                                              std::vector<NodeId> edge_src, std::vector<NodeId> edge_dst,
                                              std::vector<bool> edge_directed) {
    const size_t n = node_ids.size();
    ExternalIdIndex index;
    index.reserve(n);
    for (size_t i = 0; i < n; ++i) index.insert_or_assign(node_ids[i], static_cast<NodeId>(i));
    return from_parts_with_index(std::move(node_ids), std::move(node_labels), std::move(node_props),
                                 std::move(edge_ids), std::move(edge_labels), std::move(edge_props),
                                 std::move(edge_src), std::move(edge_dst), std::move(edge_directed), std::move(index));
}

MemoryGraphStore MemoryGraphStore::from_parts_with_index(
    std::vector<std::string> node_ids, std::vector<LabelType> node_labels, std::vector<PropertyMap> node_props,
    std::vector<std::string> edge_ids, std::vector<LabelType> edge_labels, std::vector<PropertyMap> edge_props,
    std::vector<NodeId> edge_src, std::vector<NodeId> edge_dst, std::vector<bool> edge_directed,
    ExternalIdIndex node_id_index) {
    const size_t n = node_ids.size();
    const size_t m = edge_ids.size();
    if (node_labels.size() != n || node_props.size() != n || edge_labels.size() != m || edge_props.size() != m ||
        edge_src.size() != m || edge_dst.size() != m || edge_directed.size() != m) {
        throw InternalFault("MemoryGraphStore::from_parts: element lists differ in length");
    }
    if (n > UINT32_MAX || m > UINT32_MAX) throw InternalFault("MemoryGraphStore::from_parts: too many elements");

    MemoryGraphStore g;
    g.node_id_index = std::move(node_id_index);

    for (size_t i = 0; i < n; ++i) {
        for_each_label(node_labels[i], [&](std::string_view name) {
            label_list(g.node_label_index, name).push_back(static_cast<NodeId>(i));
        });
    }

    AdjacencyBuilder out(n), in(n), undirected(n);
    for (size_t j = 0; j < m; ++j) {
        if (edge_src[j] >= n || edge_dst[j] >= n) {
            throw InternalFault("MemoryGraphStore::from_parts: edge endpoint is not a node");
        }
        if (edge_directed[j]) {
            out.count(edge_src[j]);
            in.count(edge_dst[j]);
        } else {
            undirected.count(edge_src[j]);
            undirected.count(edge_dst[j]);
        }
    }
    out.start_filling();
    in.start_filling();
    undirected.start_filling();
    for (size_t j = 0; j < m; ++j) {
        const auto e = static_cast<EdgeId>(j);
        auto& label_index = edge_directed[j] ? g.directed_edge_label_index : g.undirected_edge_label_index;
        for_each_label(edge_labels[j], [&](std::string_view name) { label_list(label_index, name).push_back(e); });
        if (edge_directed[j]) {
            out.add(edge_src[j], e);
            in.add(edge_dst[j], e);
        } else {
            undirected.add(edge_src[j], e);
            undirected.add(edge_dst[j], e);
        }
    }
    g.out_edges = out.finish();
    g.in_edges = in.finish();
    g.undirected_edges = undirected.finish();
    g.overlay = GraphOverlay::with_id_bases(static_cast<uint32_t>(n), static_cast<uint32_t>(m));

    g.node_ids = std::move(node_ids);
    g.node_labels = std::move(node_labels);
    g.node_props = std::move(node_props);
    g.edge_ids = std::move(edge_ids);
    g.edge_labels = std::move(edge_labels);
    g.edge_props = std::move(edge_props);
    g.edge_src = std::move(edge_src);
    g.edge_dst = std::move(edge_dst);
    g.edge_directed = std::move(edge_directed);
    return g;
}

}  // namespace mirelo
