#include "store/io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_map.hpp>

#include "base/file_io.h"
#include "base/siphash.h"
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
    // The list of `label`, started empty when the label is new.
    std::size_t slot(uint32_t label) {
        // Graphs have few labels, and while there are few a scan finds one before a hash would.
        if (entries_.size() <= kScanned) {
            for (std::size_t i = 0; i < entries_.size(); ++i) {
                if (entries_[i].first == label)
                    return i;
            }
        } else if (auto it = index_.find(label); it != index_.end()) {
            return it->second;
        }
        index_.emplace(label, entries_.size());
        entries_.emplace_back(label, std::vector<uint32_t>{});
        return entries_.size() - 1;
    }
    void add(std::size_t slot, uint32_t id) { entries_[slot].second.push_back(id); }
    // Room for `more` further ids in the list of `slot`: lists sized ahead never regrow, so they
    // are neither copied nor touched twice. Growth stays geometric when many sets share a label.
    void expect(std::size_t slot, std::size_t more) {
        std::vector<uint32_t>& ids = entries_[slot].second;
        if (ids.size() + more > ids.capacity())
            ids.reserve(std::max(ids.size() + more, 2 * ids.capacity()));
    }
    const std::vector<std::pair<uint32_t, std::vector<uint32_t>>>& entries() const {
        return entries_;
    }

  private:
    static constexpr std::size_t kScanned = 8;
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
    if (g.edge_labels.size() != edges || g.edge_props.size() != edges ||
        g.edge_src.size() != edges || g.edge_dst.size() != edges ||
        g.edge_directed.size() != edges) {
        return Err{IoError::invalid_input("graph edge lists disagree in length")};
    }
    for (std::size_t e = 0; e < edges; ++e) {
        if (g.edge_src[e] >= nodes || g.edge_dst[e] >= nodes) {
            return Err{
                IoError::invalid_input(fmt::format("edge {} names a node outside the graph", e))};
        }
    }
    return {};
}

// The name-table id of every external id, nodes first, then edges: equal strings share the id of
// the first, and ids follow first appearance. Found by a radix sort of (hash, position) keys
// rather than by probing a table: external ids are mostly distinct, a table of them outgrows the
// cache, and every probe of a new id would miss it, while the sort's passes read in order. Only
// the repeats are kept: every other name's id follows from its position.
class NameIds {
  public:
    // Empty when the names outnumber 32-bit positions; the writer then interns them one by one.
    static std::optional<NameIds> of(const MemoryGraphStore& g) {
        const std::size_t n = g.node_ids.size() + g.edge_ids.size();
        if (n > std::numeric_limits<uint32_t>::max())
            return std::nullopt;
        NameIds result;
        result.repeats_ = repeats(g, uint32_t(n));
        return result;
    }

    // The id of the name at `position`. requires: positions are asked in ascending order, once
    // each, from 0
    uint32_t next(std::size_t position) {
        if (passed_ < repeats_.size() && repeats_[passed_].position == position)
            return repeats_[passed_++].id;
        return uint32_t(position - passed_);
    }

  private:
    struct Repeat {
        uint32_t position;
        uint32_t id;  // of its first appearance
    };

    static std::string_view name(const MemoryGraphStore& g, uint32_t position) {
        const std::size_t nodes = g.node_ids.size();
        return position < nodes ? g.node_ids[position] : g.edge_ids[position - nodes];
    }

    // The positions whose name appeared before, in ascending order, each with its first's id.
    static std::vector<Repeat> repeats(const MemoryGraphStore& g, uint32_t n) {
        // Key: the high half of a seeded hash above the position. A stable sort on bits of the
        // high half leaves the keys sharing them together with their positions ascending. A
        // collision costs only a comparison of two names, so the importers' cheap id hash serves.
        ExternalIdHash hash;
        hash.seed = fresh_sip_key().k0;
        // Neither array needs zeroing: every element is written before it is read.
        auto keys = std::make_unique_for_overwrite<uint64_t[]>(n);
        for (uint32_t i = 0; i < n; ++i)
            keys[i] = (uint64_t{hash(name(g, i))} & ~uint64_t{0xFFFFFFFF}) | i;
        keys = sort_by_high_half(std::move(keys), n);
        // Keys sharing the sorted bits lie together, in runs of a few keys; one that shares its
        // whole hash with a key before it in its run is found through a small table, by hash
        // bits the sort left alone, of the run each value last appeared in. Runs are contiguous,
        // so only the same run can have written a slot since. Such a key, rare except for a
        // repeat, looks back through its run for the nearest key of the same hash and name.
        // A repeat's key then carries its first's position, so a later repeat of the same name
        // stops at the nearest one. The pass reads the keys in order and branches only on the
        // rare finds.
        std::vector<std::pair<uint32_t, uint32_t>> found;  // (position, first position)
        constexpr int kSlotBits = 10;
        std::array<uint32_t, std::size_t{1} << kSlotBits> last_run;
        last_run.fill(~uint32_t{0});  // no run's sorted bits
        auto run_of = [](uint64_t key) { return uint32_t(key >> (64 - kSortedBits)); };
        for (std::size_t k = 0; k < n; ++k) {
            const uint64_t key = keys[k];
            uint32_t& slot = last_run[(key >> 32) & ((uint64_t{1} << kSlotBits) - 1)];
            const bool seen = slot == run_of(key);
            slot = run_of(key);
            if (!seen)
                continue;
            const auto position = uint32_t(key);
            for (std::size_t j = k; j-- > 0 && run_of(keys[j]) == run_of(key);) {
                const auto first = uint32_t(keys[j]);
                if ((keys[j] >> 32) == (key >> 32) && name(g, first) == name(g, position)) {
                    found.emplace_back(position, first);
                    keys[k] = (key & ~uint64_t{0xFFFFFFFF}) | first;
                    break;
                }
            }
        }
        keys.reset();
        // A first appearance's id is its position less the repeats before it.
        std::sort(found.begin(), found.end());
        std::vector<Repeat> result;
        result.reserve(found.size());
        for (const auto& [position, first] : found) {
            const auto before = std::lower_bound(found.begin(), found.end(),
                                                 std::pair<uint32_t, uint32_t>{first, 0});
            result.push_back({position, first - uint32_t(before - found.begin())});
        }
        return result;
    }

    // Two stable counting passes of 11 bits over the top of the high half (few enough buckets
    // for the scattered writes to stay in cache), counted in one read. Keys sharing those bits
    // then lie together; the rest of the hash is not sorted.
    static constexpr int kBits = 11, kPasses = 2, kSortedBits = kBits * kPasses;
    static std::unique_ptr<uint64_t[]> sort_by_high_half(std::unique_ptr<uint64_t[]> keys,
                                                         std::size_t n) {
        constexpr uint64_t kMask = (uint64_t{1} << kBits) - 1;
        constexpr int kLow = 64 - kSortedBits;
        auto scratch = std::make_unique_for_overwrite<uint64_t[]>(n);
        std::array<std::array<std::size_t, std::size_t{1} << kBits>, kPasses> counts{};
        for (std::size_t i = 0; i < n; ++i) {
            for (int d = 0; d < kPasses; ++d)
                ++counts[d][(keys[i] >> (kLow + kBits * d)) & kMask];
        }
        for (int d = 0; d < kPasses; ++d) {
            std::size_t sum = 0;
            for (std::size_t& c : counts[d])
                sum += std::exchange(c, sum);
            const int at = kLow + kBits * d;
            for (std::size_t i = 0; i < n; ++i)
                scratch[counts[d][(keys[i] >> at) & kMask]++] = keys[i];
            keys.swap(scratch);
        }
        return keys;
    }

    std::vector<Repeat> repeats_;
    std::size_t passed_ = 0;  // repeats before the next position
};

// The labels of one label column as the writer meets its elements: the main-table ids of the
// names of each distinct set, interned when an element first holds the set, and the element lists
// under each label. Elements share few sets, so most elements intern no label and look up no
// list; the ids are the ones interning each name again would find, in the same order.
class ColumnLabels {
  public:
    explicit ColumnLabels(const LabelColumn& column) : column_(column), sets_(column.set_count()) {
        for (std::size_t i = 0; i < column.size(); ++i)
            ++sets_[column.code(i)].elements;
    }

    // The ids of the element's label names, valid until the next call; the element joins the
    // lists of its labels. requires: elements are visited in ascending order
    Result<std::span<const uint32_t>> visit(uint32_t element, StringTable& strings, Pager& pager) {
        SetIds& set = sets_[column_.code(element)];
        if (!set.known) {
            set.first = ids_.size();
            MIRELO_TRY_STATUS(intern_names(column_.set(column_.code(element)), strings, pager));
            set.count = ids_.size() - set.first;
            for (std::size_t i = set.first; i < ids_.size(); ++i) {
                slots_.push_back(lists_.slot(ids_[i]));
                // All of the set's elements are still ahead.
                lists_.expect(slots_.back(), set.elements);
            }
            set.known = true;
        }
        for (std::size_t i = set.first; i < set.first + set.count; ++i)
            lists_.add(slots_[i], element);
        return std::span<const uint32_t>(ids_.data() + set.first, set.count);
    }
    const LabelLists& lists() const { return lists_; }

  private:
    struct SetIds {
        std::size_t first = 0;  // where its ids (and their lists) start in ids_ (slots_)
        std::size_t count = 0;
        std::size_t elements = 0;  // of the column holding the set
        bool known = false;
    };

    Status<> intern_names(const LabelType& set, StringTable& strings, Pager& pager) {
        if (const auto* single = set.get_if<LabelType::Label>()) {
            MIRELO_TRY(uint32_t id, StringTableWriter::intern(strings, single->name, pager));
            ids_.push_back(id);
            return {};
        }
        for (std::string_view name : set.conjunct_label_refs()) {
            MIRELO_TRY(uint32_t id, StringTableWriter::intern(strings, name, pager));
            ids_.push_back(id);
        }
        return {};
    }

    const LabelColumn& column_;
    std::vector<SetIds> sets_;  // by set code
    std::vector<uint32_t> ids_;
    std::vector<std::size_t> slots_;  // beside ids_: the label's list in lists_
    LabelLists lists_;
};

// The CSR arrays of the graph's edges, each list in edge order (a directed edge under its source
// in the outgoing and its target in the incoming arrays, an undirected edge under its source and
// then its target), counted and filled straight from the edge lists: pair lists would be two
// more passes over as many bytes again as the arrays. requires: every endpoint is below the node
// count
CsrArrays csr_of_edges(const MemoryGraphStore& g) {
    const std::size_t nodes = g.node_ids.size(), edges = g.edge_ids.size();
    const std::vector<uint32_t>& src = g.edge_src;
    const std::vector<uint32_t>& dst = g.edge_dst;
    const std::vector<bool>& directed = g.edge_directed;
    CsrArrays csr;
    std::vector<uint32_t>& out = csr.out_offsets;
    std::vector<uint32_t>& in = csr.in_offsets;
    std::vector<uint32_t>& both = csr.undirected_offsets;
    // Counts and slots are met in the endpoints' random order and outgrow the cache on large
    // graphs, so each edge fetches the ones of an edge this far ahead.
    constexpr std::size_t kAhead = 64;
    auto fetch = [](const uint32_t* at) { __builtin_prefetch(at, 1); };
    // Node v's count goes to offsets[v + 1]; the sums then hold each list's start.
    out.assign(nodes + 1, 0);
    in.assign(nodes + 1, 0);
    both.assign(nodes + 1, 0);
    for (std::size_t j = 0; j < edges; ++j) {
        if (const std::size_t k = j + kAhead; k < edges) {
            fetch(&(directed[k] ? out : both)[src[k] + 1]);
            fetch(&(directed[k] ? in : both)[dst[k] + 1]);
        }
        if (directed[j]) {
            ++out[src[j] + 1];
            ++in[dst[j] + 1];
        } else {
            ++both[src[j] + 1];
            ++both[dst[j] + 1];
        }
    }
    for (std::vector<uint32_t>* offsets : {&out, &in, &both}) {
        for (std::size_t v = 0; v < nodes; ++v)
            (*offsets)[v + 1] += (*offsets)[v];
    }
    csr.out_edges.resize(out[nodes]);
    csr.in_edges.resize(in[nodes]);
    csr.undirected_edges.resize(both[nodes]);
    // Each start serves as its list's cursor and so ends as the next list's start; one shift
    // then restores the starts. A cursor is fetched first, then, half-way, the slot it names.
    for (std::size_t j = 0; j < edges; ++j) {
        if (const std::size_t k = j + kAhead; k < edges) {
            fetch(&(directed[k] ? out : both)[src[k]]);
            fetch(&(directed[k] ? in : both)[dst[k]]);
        }
        if (const std::size_t k = j + kAhead / 2; k < edges) {
            if (directed[k]) {
                fetch(csr.out_edges.data() + out[src[k]]);
                fetch(csr.in_edges.data() + in[dst[k]]);
            } else {
                fetch(csr.undirected_edges.data() + both[src[k]]);
                fetch(csr.undirected_edges.data() + both[dst[k]]);
            }
        }
        const auto e = uint32_t(j);
        if (directed[j]) {
            csr.out_edges[out[src[j]]++] = e;
            csr.in_edges[in[dst[j]]++] = e;
        } else {
            csr.undirected_edges[both[src[j]]++] = e;
            csr.undirected_edges[both[dst[j]]++] = e;
        }
    }
    for (std::vector<uint32_t>* offsets : {&out, &in, &both}) {
        std::copy_backward(offsets->begin(), offsets->end() - 1, offsets->end());
        (*offsets)[0] = 0;
    }
    return csr;
}

struct Writer {
    explicit Writer(Pager& p) : pager(p) {}

    Pager& pager;
    StringTable strings{PageType::StringTable};
    StringTable names{PageType::NameTable};
    std::optional<NameIds> name_ids;
    uint32_t names_written = 0;
    // Reused from element to element.
    std::vector<uint8_t> cell;

    // The name-table id of the external id at `position` (nodes, then edges), writing the
    // name when this is its first appearance.
    Result<uint32_t> name_id(std::size_t position, std::string_view ext_id) {
        if (!name_ids)
            return StringTableWriter::intern(names, ext_id, pager);
        const uint32_t id = name_ids->next(position);
        if (id == names_written) {
            MIRELO_TRY_STATUS(StringTableWriter::append(names, ext_id, pager));
            ++names_written;
        }
        return id;
    }

    // The external id, the label names and the properties, interned in that order, as the
    // head of a record in `cell`.
    Status<> element(std::size_t position, std::string_view ext_id, ColumnLabels& column,
                     uint32_t element, const PropertyMap& props) {
        MIRELO_TRY(uint32_t ext, name_id(position, ext_id));
        MIRELO_TRY(std::span<const uint32_t> labels, column.visit(element, strings, pager));
        return write_record_head(cell, ext, labels, props, strings, pager);
    }

    Status<> write(const MemoryGraphStore& g) {
        pager.begin_bulk_append();
        MIRELO_TRY_STATUS(StringTableWriter::begin(strings, pager));
        MIRELO_TRY_STATUS(StringTableWriter::begin(names, pager));
        const auto node_count = uint32_t(g.node_ids.size());
        const auto edge_count = uint32_t(g.edge_ids.size());
        name_ids = NameIds::of(g);
        if (!name_ids)
            StringTableWriter::reserve(names, std::size_t(node_count) + edge_count);

        // Each large list is dropped as soon as it is written: memory handed back is what the
        // file's next pages are then cached in, and fresh memory costs more than memory reused.
        std::vector<RecordLocator> node_locators, edge_locators;
        uint32_t node_label_root = 0, edge_label_root = 0;
        {
            // Label lists are filled while the records are written: interning a label a second
            // time would only find the id the record already holds.
            ColumnLabels node_labels(g.node_labels), edge_labels(g.edge_labels);
            RecordChain node_records(PageType::NodeData);
            node_locators.reserve(node_count);
            for (uint32_t i = 0; i < node_count; ++i) {
                MIRELO_TRY_STATUS(element(i, g.node_ids[i], node_labels, i, g.node_props[i]));
                MIRELO_TRY(RecordLocator loc, node_records.append_cell(pager, cell));
                node_locators.push_back(loc);
            }

            RecordChain edge_records(PageType::EdgeData);
            edge_locators.reserve(edge_count);
            for (uint32_t j = 0; j < edge_count; ++j) {
                MIRELO_TRY_STATUS(element(std::size_t(node_count) + j, g.edge_ids[j], edge_labels,
                                          j, g.edge_props[j]));
                append_edge_tail(cell, g.edge_src[j], g.edge_dst[j], g.edge_directed[j]);
                MIRELO_TRY(RecordLocator loc, edge_records.append_cell(pager, cell));
                edge_locators.push_back(loc);
            }
            name_ids.reset();
            MIRELO_TRY_STATUS(node_records.finish(pager));
            MIRELO_TRY_STATUS(edge_records.finish(pager));
            MIRELO_TRY_STATUS(StringTableWriter::finish(strings, pager));
            MIRELO_TRY_STATUS(StringTableWriter::finish(names, pager));

            MIRELO_TRY(node_label_root, write_label_index(pager, node_labels.lists().entries()));
            MIRELO_TRY(edge_label_root, write_label_index(pager, edge_labels.lists().entries()));
        }
        uint32_t csr_root = 0;
        {
            const CsrArrays csr = csr_of_edges(g);
            MIRELO_TRY(csr_root, write_csr_adjacency(pager, csr));
        }

        MIRELO_TRY(uint32_t string_root, write_u32_chain(pager, strings.pages()));
        MIRELO_TRY(uint32_t name_root, write_u32_chain(pager, names.pages()));
        MIRELO_TRY(uint32_t locators_root, write_record_locators(pager, node_locators));
        // Given back as soon as written (assigning `{}` would keep the capacity).
        node_locators = std::vector<RecordLocator>();
        MIRELO_TRY(uint32_t topology_root, write_edge_topology(pager, edge_locators, g.edge_src,
                                                               g.edge_dst, g.edge_directed));
        edge_locators = std::vector<RecordLocator>();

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
        MIRELO_TRY_STATUS(pager.end_bulk_append());
        MIRELO_TRY_STATUS(pager.write_header());
        return pager.sync();
    }
};

}  // namespace

Status<> write_graph_file(const MemoryGraphStore& graph, const std::string& path) {
    MIRELO_TRY_STATUS(check_shape(graph));
    MIRELO_TRY(Pager pager, Pager::create(path, kWriterCache));
    Status<> written = Writer(pager).write(graph);
    if (!written.ok()) {
        // The file is ours, created above; left behind it would block every later write there.
        (void)remove_file(path);
        return written;
    }
    return {};
}

}  // namespace mirelo
