#include "model/graph.h"

#include <array>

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
        for (size_t i = 1; i < offsets_.size(); ++i)
            offsets_[i] += offsets_[i - 1];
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

// The list of one label in an index, through a few recently used entries first: a graph has
// few labels, met again on every element, and map nodes never move.
class LabelLists {
  public:
    explicit LabelLists(LabelIndex& index) : index_(index) {}
    std::vector<uint32_t>& operator()(std::string_view name) {
        for (auto& [key, list] : recent_) {
            if (list != nullptr && key == name)
                return *list;
        }
        auto it = index_.find(name);
        if (it == index_.end())
            it = index_.emplace(std::string(name), std::vector<uint32_t>{}).first;
        recent_[next_] = {it->first, &it->second};
        next_ = (next_ + 1) % recent_.size();
        return it->second;
    }

  private:
    LabelIndex& index_;
    std::array<std::pair<std::string_view, std::vector<uint32_t>*>, 8> recent_{};
    std::size_t next_ = 0;
};

// Most elements carry one label; only conjunctions need the list of names.
template <class F>
void for_each_label(const LabelType& labels, F&& f) {
    if (const auto* single = labels.get_if<LabelType::Label>()) {
        f(std::string_view(single->name));
        return;
    }
    for (std::string_view name : labels.conjunct_label_refs())
        f(name);
}

}  // namespace

std::string GraphLoadError::to_string() const {
    if (const auto* io = std::get_if<Io>(&error))
        return fmt::format("I/O error: {}", io->error.message);
    return fmt::format("parse error: {}", std::get<Parse>(error).message);
}

namespace {

// The adjacency lists, label indexes and overlay bases of a graph whose element lists are set.
void derive(MemoryGraphStore& g) {
    const size_t n = g.node_ids.size();
    const size_t m = g.edge_ids.size();
    if (n > UINT32_MAX || m > UINT32_MAX)
        throw InternalFault("MemoryGraphStore: too many elements");
    LabelLists node_lists(g.node_label_index);
    for (size_t i = 0; i < n; ++i) {
        for_each_label(g.node_labels[i], [&](std::string_view name) {
            node_lists(name).push_back(static_cast<NodeId>(i));
        });
    }
    AdjacencyBuilder out(n), in(n), undirected(n);
    for (size_t j = 0; j < m; ++j) {
        if (g.edge_src[j] >= n || g.edge_dst[j] >= n) {
            throw InternalFault("MemoryGraphStore: edge endpoint is not a node");
        }
        if (g.edge_directed[j]) {
            out.count(g.edge_src[j]);
            in.count(g.edge_dst[j]);
        } else {
            undirected.count(g.edge_src[j]);
            undirected.count(g.edge_dst[j]);
        }
    }
    out.start_filling();
    in.start_filling();
    undirected.start_filling();
    LabelLists directed_lists(g.directed_edge_label_index),
        undirected_lists(g.undirected_edge_label_index);
    for (size_t j = 0; j < m; ++j) {
        const auto e = static_cast<EdgeId>(j);
        LabelLists& lists = g.edge_directed[j] ? directed_lists : undirected_lists;
        for_each_label(g.edge_labels[j], [&](std::string_view name) { lists(name).push_back(e); });
        if (g.edge_directed[j]) {
            out.add(g.edge_src[j], e);
            in.add(g.edge_dst[j], e);
        } else {
            undirected.add(g.edge_src[j], e);
            undirected.add(g.edge_dst[j], e);
        }
    }
    g.out_edges = out.finish();
    g.in_edges = in.finish();
    g.undirected_edges = undirected.finish();
    g.overlay = GraphOverlay::with_id_bases(static_cast<uint32_t>(n), static_cast<uint32_t>(m));
}

}  // namespace

MemoryGraphStore MemoryGraphStore::from_parts(
    std::vector<std::string> node_ids, std::vector<LabelType> node_labels,
    std::vector<PropertyMap> node_props, std::vector<std::string> edge_ids,
    std::vector<LabelType> edge_labels, std::vector<PropertyMap> edge_props,
    std::vector<NodeId> edge_src, std::vector<NodeId> edge_dst, std::vector<bool> edge_directed) {
    const size_t n = node_ids.size();
    const size_t m = edge_ids.size();
    if (node_labels.size() != n || node_props.size() != n || edge_labels.size() != m ||
        edge_props.size() != m || edge_src.size() != m || edge_dst.size() != m ||
        edge_directed.size() != m) {
        throw InternalFault("MemoryGraphStore::from_parts: element lists differ in length");
    }
    MemoryGraphStore g;
    g.node_id_index.reserve(n);
    for (size_t i = 0; i < n; ++i)
        g.node_id_index.insert_or_assign(node_ids[i], static_cast<NodeId>(i));
    g.node_ids = std::move(node_ids);
    g.node_labels = std::move(node_labels);
    g.node_props = std::move(node_props);
    g.edge_ids = std::move(edge_ids);
    g.edge_labels = std::move(edge_labels);
    g.edge_props = std::move(edge_props);
    g.edge_src = std::move(edge_src);
    g.edge_dst = std::move(edge_dst);
    g.edge_directed = std::move(edge_directed);
    derive(g);
    return g;
}

void GraphBuilder::reserve(size_t nodes, size_t edges) {
    g_.node_ids.reserve(nodes);
    g_.node_labels.reserve(nodes);
    g_.node_props.reserve(nodes);
    g_.node_id_index.reserve(nodes);
    g_.edge_ids.reserve(edges);
    g_.edge_labels.reserve(edges);
    g_.edge_props.reserve(edges);
    g_.edge_src.reserve(edges);
    g_.edge_dst.reserve(edges);
    g_.edge_directed.reserve(edges);
}

NodeId GraphBuilder::add_node(std::string external_id, LabelType labels, PropertyMap props) {
    if (node_count() >= UINT32_MAX)
        throw InternalFault("GraphBuilder: too many nodes for 32-bit ids");
    const auto id = static_cast<NodeId>(node_count());
    g_.node_id_index.insert_or_assign(external_id, id);
    g_.node_ids.push_back(std::move(external_id));
    g_.node_labels.push_back(std::move(labels));
    g_.node_props.push_back(std::move(props));
    return id;
}

EdgeId GraphBuilder::add_edge(std::string external_id, NodeId src, NodeId dst, bool directed,
                              LabelType labels, PropertyMap props) {
    if (edge_count() >= UINT32_MAX)
        throw InternalFault("GraphBuilder: too many edges for 32-bit ids");
    const auto id = static_cast<EdgeId>(edge_count());
    g_.edge_ids.push_back(std::move(external_id));
    g_.edge_labels.push_back(std::move(labels));
    g_.edge_props.push_back(std::move(props));
    g_.edge_src.push_back(src);
    g_.edge_dst.push_back(dst);
    g_.edge_directed.push_back(directed);
    return id;
}

MemoryGraphStore GraphBuilder::finish() && {
    derive(g_);
    return std::move(g_);
}

}  // namespace mirelo
