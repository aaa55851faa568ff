// The in-memory graph: a whole graph as parallel element lists (ids are positions) with the
// adjacency lists and indexes derived from them. It is the hand-over format from the
// importers and from save to the file writer, which reads only the nine element lists.
// Derived fields are computed once at construction and never change afterwards.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/siphash.h"
#include "model/label_type.h"
#include "model/overlay.h"
#include "model/value.h"

namespace mirelo {

class JsonDocument;

// A stored record counts its labels in 16 bits, so the importers refuse an element with more.
inline constexpr size_t kMaxLabelsPerElement = UINT16_MAX;

// Per-node lists of edge ids held in one array (offsets plus ids), ascending within a node.
class AdjacencyLists {
  public:
    AdjacencyLists() = default;
    // requires: offsets has one entry more than there are nodes, starts at 0, never
    // decreases and ends at ids.size()
    AdjacencyLists(std::vector<uint64_t> offsets, std::vector<EdgeId> ids)
        : offsets_(std::move(offsets)), ids_(std::move(ids)) {}

    size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
    // requires: node < size()
    std::span<const EdgeId> operator[](NodeId node) const {
        return {ids_.data() + offsets_[node], ids_.data() + offsets_[node + 1]};
    }

  private:
    std::vector<uint64_t> offsets_;
    std::vector<EdgeId> ids_;
};

using ExternalIdIndex = boost::unordered_flat_map<std::string, NodeId, StringHash, std::equal_to<>>;

// Failure of the JSON importers and of writing a graph as a database file.
struct GraphLoadError {
    struct Io {
        IoError error;
    };
    struct Parse {
        std::string message;
    };
    std::variant<Io, Parse> error;

    static GraphLoadError io(IoError e) { return {Io{std::move(e)}}; }
    static GraphLoadError parse(std::string m) { return {Parse{std::move(m)}}; }
    // "I/O error: {}" or "parse error: {}".
    std::string to_string() const;
};

struct MemoryGraphStore {
    // The nine element lists.
    std::vector<std::string> node_ids;
    std::vector<LabelType> node_labels;
    std::vector<PropertyMap> node_props;
    std::vector<std::string> edge_ids;
    std::vector<LabelType> edge_labels;
    std::vector<PropertyMap> edge_props;
    std::vector<NodeId> edge_src;  // first endpoint of an undirected edge
    std::vector<NodeId> edge_dst;  // second endpoint of an undirected edge
    std::vector<bool> edge_directed;

    // Derived from the lists above.
    AdjacencyLists out_edges;
    AdjacencyLists in_edges;
    AdjacencyLists undirected_edges;  // an undirected self-loop is listed twice
    std::map<std::string, std::vector<NodeId>, std::less<>> node_label_index;
    std::map<std::string, std::vector<EdgeId>, std::less<>> directed_edge_label_index;
    std::map<std::string, std::vector<EdgeId>, std::less<>> undirected_edge_label_index;
    ExternalIdIndex node_id_index;  // the last node of each external id
    GraphOverlay overlay;           // empty, bases = element counts

    size_t node_count() const { return node_ids.size(); }
    size_t edge_count() const { return edge_ids.size(); }

    // Takes the nine lists, written column by column as small fixtures are, and derives the
    // rest. Unequal lengths, an endpoint at or above the node count, or more elements than
    // 32-bit ids can number are an internal fault. Producers use GraphBuilder instead.
    static MemoryGraphStore from_parts(std::vector<std::string> node_ids,
                                       std::vector<LabelType> node_labels,
                                       std::vector<PropertyMap> node_props,
                                       std::vector<std::string> edge_ids,
                                       std::vector<LabelType> edge_labels,
                                       std::vector<PropertyMap> edge_props,
                                       std::vector<NodeId> edge_src, std::vector<NodeId> edge_dst,
                                       std::vector<bool> edge_directed);

    // A JSON graph document ("nodes" and "edges" arrays). Errors are Parse, with the
    // reader's positioned syntax message or the refusal text.
    static Result<MemoryGraphStore, GraphLoadError> from_json_str(std::string text);
    // The same over a parsed document.
    static Result<MemoryGraphStore, GraphLoadError> from_json_value(JsonDocument& doc);
    // Reads the whole file (Io on failure or text that is not UTF-8), then as from_json_str.
    static Result<MemoryGraphStore, GraphLoadError> from_json_file(const std::string& path);

    // A folder holding "varavev_import_config.json" and the CSV files it lists.
    static Result<MemoryGraphStore, IoError> from_csv_dir(const std::string& dir);
};

// A graph built one element at a time: ids are the order of adding, and finish derives the
// adjacency and label indexes. The external-id index is kept as nodes are added (the later node
// of a shared id wins), so an importer resolves edge endpoints through it.
class GraphBuilder {
  public:
    void reserve(size_t nodes, size_t edges);
    size_t node_count() const { return g_.node_ids.size(); }
    size_t edge_count() const { return g_.edge_ids.size(); }
    const ExternalIdIndex& node_index() const { return g_.node_id_index; }
    // The labels of a node already added, for producers that merge repeated nodes.
    LabelType& node_labels(NodeId id) { return g_.node_labels.at(id); }

    // requires: node_count() < UINT32_MAX (an internal fault otherwise)
    NodeId add_node(std::string external_id, LabelType labels, PropertyMap props);
    // For a directed edge src is the source; endpoints are checked by finish.
    // requires: edge_count() < UINT32_MAX (an internal fault otherwise)
    EdgeId add_edge(std::string external_id, NodeId src, NodeId dst, bool directed,
                    LabelType labels, PropertyMap props);

    // An endpoint at or above the node count is an internal fault.
    MemoryGraphStore finish() &&;

  private:
    MemoryGraphStore g_;  // the element lists and the external-id index so far
};

}  // namespace mirelo
