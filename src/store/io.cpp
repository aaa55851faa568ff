#include "store/io.h"

#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <fmt/format.h>

#include "base/file_io.h"
#include "pager/pager.h"
#include "store/disk_index.h"
#include "store/record.h"
#include "store/string_table.h"

namespace mirelo {

namespace {

constexpr std::size_t kWriterCache = 2000;

// Ids of the elements carrying each label, in ascending element id; labels in order of first
// appearance (the file leaves the order of labels open).
class LabelLists {
public:
    void add(uint32_t label, uint32_t id) {
        auto [it, fresh] = index_.try_emplace(label, entries_.size());
        if (fresh) entries_.emplace_back(label, std::vector<uint32_t>{});
        entries_[it->second].second.push_back(id);
    }
    const std::vector<std::pair<uint32_t, std::vector<uint32_t>>>& entries() const { return entries_; }

private:
    boost::unordered_flat_map<uint32_t, std::size_t> index_;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> entries_;
};

Status<> check_shape(const MemoryGraphStore& g) {
    const std::size_t nodes = g.node_ids.size(), edges = g.edge_ids.size();
    constexpr std::size_t kIds = std::numeric_limits<uint32_t>::max();
    if (nodes > kIds || edges > kIds) {
        return Err{IoError::invalid_input("graph has more elements than 32-bit ids can number")};
    }
    if (g.node_labels.size() != nodes || g.node_props.size() != nodes) {
        return Err{IoError::invalid_input("graph node lists disagree in length")};
    }
    if (g.edge_labels.size() != edges || g.edge_props.size() != edges || g.edge_src.size() != edges ||
        g.edge_dst.size() != edges || g.edge_directed.size() != edges) {
        return Err{IoError::invalid_input("graph edge lists disagree in length")};
    }
    for (std::size_t e = 0; e < edges; ++e) {
        if (g.edge_src[e] >= nodes || g.edge_dst[e] >= nodes) {
            return Err{IoError::invalid_input(fmt::format("edge {} names a node outside the graph", e))};
        }
    }
    return {};
}

struct Writer {
    Pager& pager;
    StringTable strings{PageType::StringTable};
    StringTable names{PageType::NameTable};

    // What a node record and an edge record share.
    struct Element {
        uint32_t ext_id = 0;
        std::vector<uint32_t> labels;
        PropertyPairs props;
    };

    // Interns the external id and the label names and encodes the properties, in that order.
    Result<Element> element(const std::string& ext_id, const LabelType& label_set, const PropertyMap& props) {
        Element e;
        MIRELO_TRY(e.ext_id, StringTableWriter::intern(names, ext_id, pager));
        for (std::string_view name : label_set.conjunct_label_refs()) {
            MIRELO_TRY(uint32_t id, StringTableWriter::intern(strings, name, pager));
            e.labels.push_back(id);
        }
        MIRELO_TRY(e.props, encode_props(props, strings, pager));
        return e;
    }

    Status<> write(const MemoryGraphStore& g) {
        MIRELO_TRY_STATUS(StringTableWriter::begin(strings, pager));
        MIRELO_TRY_STATUS(StringTableWriter::begin(names, pager));
        const auto node_count = uint32_t(g.node_ids.size());
        const auto edge_count = uint32_t(g.edge_ids.size());

        // Label lists are filled while the records are written: interning a label a second
        // time would only find the id the record already holds.
        LabelLists node_labels, edge_labels;

        RecordChain node_records(PageType::NodeData);
        std::vector<RecordLocator> node_locators;
        node_locators.reserve(node_count);
        for (uint32_t i = 0; i < node_count; ++i) {
            MIRELO_TRY(Element e, element(g.node_ids[i], g.node_labels[i], g.node_props[i]));
            const std::vector<uint8_t> cell = encode_node_record(e.ext_id, e.labels, e.props);
            MIRELO_TRY(RecordLocator loc, node_records.append_cell(pager, cell));
            node_locators.push_back(loc);
            for (uint32_t l : e.labels) node_labels.add(l, i);
        }

        RecordChain edge_records(PageType::EdgeData);
        std::vector<RecordLocator> edge_locators;
        edge_locators.reserve(edge_count);
        for (uint32_t j = 0; j < edge_count; ++j) {
            MIRELO_TRY(Element e, element(g.edge_ids[j], g.edge_labels[j], g.edge_props[j]));
            const std::vector<uint8_t> cell =
                encode_edge_record(e.ext_id, e.labels, e.props, g.edge_src[j], g.edge_dst[j], g.edge_directed[j]);
            MIRELO_TRY(RecordLocator loc, edge_records.append_cell(pager, cell));
            edge_locators.push_back(loc);
            for (uint32_t l : e.labels) edge_labels.add(l, j);
        }
        MIRELO_TRY_STATUS(node_records.finish(pager));
        MIRELO_TRY_STATUS(edge_records.finish(pager));
        MIRELO_TRY_STATUS(StringTableWriter::finish(strings, pager));
        MIRELO_TRY_STATUS(StringTableWriter::finish(names, pager));

        MIRELO_TRY(uint32_t node_label_root, write_label_index(pager, node_labels.entries()));
        MIRELO_TRY(uint32_t edge_label_root, write_label_index(pager, edge_labels.entries()));

        std::vector<U32Pair> out, in, undirected;
        for (uint32_t j = 0; j < edge_count; ++j) {
            if (g.edge_directed[j]) {
                out.emplace_back(g.edge_src[j], j);
                in.emplace_back(g.edge_dst[j], j);
            } else {
                undirected.emplace_back(g.edge_src[j], j);
                undirected.emplace_back(g.edge_dst[j], j);
            }
        }
        CsrArrays csr;
        std::tie(csr.out_offsets, csr.out_edges) = build_csr_offsets(node_count, out);
        std::tie(csr.in_offsets, csr.in_edges) = build_csr_offsets(node_count, in);
        std::tie(csr.undirected_offsets, csr.undirected_edges) = build_csr_offsets(node_count, undirected);
        MIRELO_TRY(uint32_t csr_root, write_csr_adjacency(pager, csr));

        MIRELO_TRY(uint32_t string_root, write_u32_chain(pager, strings.pages()));
        MIRELO_TRY(uint32_t name_root, write_u32_chain(pager, names.pages()));
        MIRELO_TRY(uint32_t locators_root, write_record_locators(pager, node_locators));
        MIRELO_TRY(uint32_t topology_root,
                   write_edge_topology(pager, edge_locators, g.edge_src, g.edge_dst, g.edge_directed));

        FileHeader& h = pager.header();
        h.node_label_index_root = node_label_root;
        h.edge_label_index_root = edge_label_root;
        h.legacy_adjacency_root = 0;
        h.csr_root = csr_root;
        h.string_table_root = string_root;
        h.name_table_root = name_root;
        h.node_locators_root = locators_root;
        h.edge_topology_root = topology_root;
        h.node_count = node_count;
        h.edge_count = edge_count;
        h.file_identity = new_file_identity();
        MIRELO_TRY_STATUS(pager.write_header());
        return pager.sync();
    }
};

}  // namespace

Status<> write_graph_file(const MemoryGraphStore& graph, const std::string& path) {
    MIRELO_TRY_STATUS(check_shape(graph));
    MIRELO_TRY(Pager pager, Pager::create(path, kWriterCache));
    Status<> written = Writer{pager}.write(graph);
    if (!written.ok()) {
        // The file is ours, created above; left behind it would block every later write there.
        (void)remove_file(path);
        return written;
    }
    return {};
}

}  // namespace mirelo
