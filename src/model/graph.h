// The in-memory graph: a whole graph as parallel element lists (ids are positions) with the
// adjacency lists and indexes derived from them. It is the hand-over format from the
// importers and from save to the file writer, which reads only the nine element lists.
// Derived fields are computed once at construction and never change afterwards.
#pragma once

#include <algorithm>
#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/huge_pages.h"
#include "base/result.h"
#include "base/siphash.h"
#include "model/label_type.h"
#include "model/overlay.h"
#include "model/value.h"

namespace mirelo {

class JsonDocument;

// A stored record counts its labels in 16 bits, so the importers refuse an element with more.
inline constexpr size_t kMaxLabelsPerElement = UINT16_MAX;

// An allocator whose resize leaves new elements default-initialised (for integers: not written),
// for arrays that are filled whole right after they are sized.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        std::allocator_traits<std::allocator<T>>::construct(static_cast<std::allocator<T>&>(*this),
                                                            p, std::forward<Args>(args)...);
    }
};

// Per-node lists of edge ids held in one array (offsets plus ids), ascending within a node.
class AdjacencyLists {
  public:
    // Not zeroed as it grows: every id is written once, after the lists are sized.
    using Ids = std::vector<EdgeId, DefaultInitAllocator<EdgeId>>;

    AdjacencyLists() = default;
    // requires: offsets has one entry more than there are nodes, starts at 0, never
    // decreases and ends at ids.size()
    AdjacencyLists(std::vector<uint64_t> offsets, Ids ids)
        : offsets_(std::move(offsets)), ids_(std::move(ids)) {}

    size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
    // requires: node < size()
    std::span<const EdgeId> operator[](NodeId node) const {
        return {ids_.data() + offsets_[node], ids_.data() + offsets_[node + 1]};
    }

  private:
    std::vector<uint64_t> offsets_;
    Ids ids_;
};

// A forward iterator over the elements of a column, by position. `Reference` is what an element
// reads as: a reference into the column, or a value such as a view.
template <class Column, class T, class Reference = const T&>
class ColumnIterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<std::is_reference_v<Reference>, const T*, void>;
    using reference = Reference;
    ColumnIterator() = default;
    ColumnIterator(const Column* column, size_t i) : column_(column), i_(i) {}
    reference operator*() const { return (*column_)[i_]; }
    pointer operator->() const requires std::is_reference_v<Reference> { return &(*column_)[i_]; }
    ColumnIterator& operator++() {
        ++i_;
        return *this;
    }
    ColumnIterator operator++(int) {
        ColumnIterator old = *this;
        ++i_;
        return old;
    }
    bool operator==(const ColumnIterator& o) const { return i_ == o.i_; }

  private:
    const Column* column_ = nullptr;
    size_t i_ = 0;
};

// Where each text of a StringColumn ends, in 4 bytes per element: the low 32 bits of each end,
// and for each multiple of 2^32 that the texts pass, the first element whose end reaches it.
class TextEnds {
  public:
    size_t size() const { return low_.size(); }
    bool empty() const { return low_.empty(); }
    void reserve(size_t n) { reserve_huge(low_, n); }
    // requires: end is not below the last end pushed
    void push_back(uint64_t end) {
        while (steps_.size() < (end >> 32))
            steps_.push_back(low_.size());
        low_.push_back(static_cast<uint32_t>(end));
    }
    // requires: i < size()
    uint64_t operator[](size_t i) const {
        if (steps_.empty())
            return low_[i];
        const auto high = static_cast<uint64_t>(std::upper_bound(steps_.begin(), steps_.end(), i) -
                                                steps_.begin());
        return (high << 32) | low_[i];
    }
    bool operator==(const TextEnds&) const = default;

  private:
    std::vector<uint32_t> low_;
    std::vector<size_t> steps_;  // per multiple k * 2^32 (k from 1), in order
};

// Texts of a list of elements, held back to back in one block and found by where each ends: a
// std::string per element costs 32 bytes (and an allocation past 15) where an external id is
// mostly a few bytes. Element i reads as a view that stays valid until the column grows.
class StringColumn {
  public:
    using const_iterator = ColumnIterator<StringColumn, std::string_view, std::string_view>;
    using iterator = const_iterator;
    using value_type = std::string_view;

    StringColumn() = default;
    explicit StringColumn(const std::vector<std::string>& strings);
    StringColumn(std::initializer_list<std::string_view> strings);

    size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    // The length of all texts together.
    size_t text_size() const { return text_.size(); }
    // Room for `count` texts of `bytes` in all.
    void reserve(size_t count, size_t bytes = 0) {
        ends_.reserve(count);
        text_.reserve(bytes);
        advise_huge_pages(text_.data(), text_.capacity());
    }
    void push_back(std::string_view s) {
        text_.append(s);
        ends_.push_back(text_.size());
    }

    // requires: i < size()
    std::string_view operator[](size_t i) const {
        const uint64_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(text_.data() + begin, ends_[i] - begin);
    }
    std::string_view at(size_t i) const;

    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    bool operator==(const StringColumn& other) const = default;
    friend bool operator==(const StringColumn& column, const std::vector<std::string>& strings) {
        return std::equal(column.begin(), column.end(), strings.begin(), strings.end());
    }

  private:
    std::string text_;
    TextEnds ends_;  // per element, where its text ends in text_
};

// Which label set each element of a LabelColumn holds: a byte per element while there are at
// most 256 sets (as there nearly always are), four bytes once a code needs them.
class LabelCodes {
  public:
    size_t size() const { return wide_ ? wide_codes_.size() : narrow_.size(); }
    bool empty() const { return size() == 0; }
    void reserve(size_t n) {
        reserved_ = std::max(reserved_, n);
        if (wide_) {
            reserve_huge(wide_codes_, n);
        } else {
            reserve_huge(narrow_, n);
        }
    }
    // requires: i < size()
    uint32_t operator[](size_t i) const { return wide_ ? wide_codes_[i] : narrow_[i]; }
    void push_back(uint32_t code) {
        if (!wide_ && code > UINT8_MAX)
            widen();
        if (wide_) {
            wide_codes_.push_back(code);
        } else {
            narrow_.push_back(static_cast<uint8_t>(code));
        }
    }
    // requires: i < size()
    void set(size_t i, uint32_t code) {
        if (!wide_ && code > UINT8_MAX)
            widen();
        if (wide_) {
            wide_codes_[i] = code;
        } else {
            narrow_[i] = static_cast<uint8_t>(code);
        }
    }
    void resize(size_t n, uint32_t code) {
        if (!wide_ && code > UINT8_MAX && n > size())
            widen();
        if (wide_) {
            wide_codes_.resize(n, code);
        } else {
            narrow_.resize(n, static_cast<uint8_t>(code));
        }
    }

  private:
    void widen() {
        reserve_huge(wide_codes_, std::max(reserved_, narrow_.size()));
        wide_codes_.assign(narrow_.begin(), narrow_.end());
        narrow_ = std::vector<uint8_t>();  // `{}` would keep the capacity
        wide_ = true;
    }
    bool wide_ = false;
    std::vector<uint8_t> narrow_;
    std::vector<uint32_t> wide_codes_;
    size_t reserved_ = 0;
};

// The label sets of a list of elements, each distinct set held once: a graph has few label sets,
// and a LabelType costs 40 bytes. Element i reads as the set it was given; a set that an element
// changes in place (mutable_at) becomes that element's own. References stay valid as the column
// grows.
class LabelColumn {
  public:
    using const_iterator = ColumnIterator<LabelColumn, LabelType>;
    using iterator = const_iterator;
    using value_type = LabelType;

    LabelColumn() = default;
    explicit LabelColumn(std::vector<LabelType> labels);
    LabelColumn(std::initializer_list<LabelType> labels)
        : LabelColumn(std::vector<LabelType>(labels)) {}

    size_t size() const { return codes_.size(); }
    bool empty() const { return codes_.empty(); }
    void reserve(size_t n) { codes_.reserve(n); }
    // Added elements carry no labels (Star).
    void resize(size_t n);
    void push_back(LabelType labels);
    // LabelType::from_labels(names), built only when no element holds it yet.
    // requires: names is not empty
    void push_names(std::span<const std::string_view> names);
    // The code of a shared set, for adding many elements that hold it without keying each.
    uint32_t intern(LabelType labels);
    // requires: code came from intern on this column
    void push_code(uint32_t code) { codes_.push_back(code); }

    // requires: i < size()
    const LabelType& operator[](size_t i) const { return sets_[codes_[i]]; }
    const LabelType& at(size_t i) const;
    // Element i's own set, to change in place.
    LabelType& mutable_at(size_t i);

    // The distinct sets and which one each element holds.
    uint32_t code(size_t i) const { return codes_[i]; }
    size_t set_count() const { return sets_.size(); }
    const LabelType& set(uint32_t code) const { return sets_[code]; }

    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    // Element by element.
    bool operator==(const LabelColumn& other) const;

  private:
    // The code of the shared set under key_, made from `labels` (moved from) or `names` when new.
    uint32_t shared_code(LabelType* labels, std::span<const std::string_view> names);

    LabelCodes codes_;
    std::deque<LabelType> sets_;
    // Sets no element changed, by their key; an element's own set is not shared.
    boost::unordered_flat_map<std::string, uint32_t, StringHash, std::equal_to<>> shared_;
    std::vector<bool> own_;               // per set
    std::string key_;                     // scratch
    std::vector<const LabelType*> walk_;  // scratch
    std::array<std::pair<std::string, uint32_t>, 4> recent_{};
    size_t recent_next_ = 0;
};

// The properties of a list of elements; an element without any costs four bytes, and nothing
// at all after the last element that has some.
class PropertyColumn {
  public:
    using const_iterator = ColumnIterator<PropertyColumn, PropertyMap>;
    using iterator = const_iterator;
    using value_type = PropertyMap;

    PropertyColumn() = default;
    explicit PropertyColumn(std::vector<PropertyMap> props);

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void reserve(size_t n) { reserve_huge(slots_, n); }
    // Added elements have no properties.
    void resize(size_t n);
    void push_back(PropertyMap props);
    void push_empty() { ++size_; }

    // requires: i < size()
    const PropertyMap& operator[](size_t i) const {
        return i >= slots_.size() || slots_[i] == kNone ? empty_map() : maps_[slots_[i]];
    }
    const PropertyMap& at(size_t i) const;
    PropertyMap& mutable_at(size_t i);

    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    bool operator==(const PropertyColumn& other) const;

  private:
    static constexpr uint32_t kNone = UINT32_MAX;
    static const PropertyMap& empty_map();
    size_t size_ = 0;
    std::vector<uint32_t> slots_;   // per element up to the last with properties: its map or kNone
    std::deque<PropertyMap> maps_;  // references stay valid as it grows
};

// The hash of the external-id index: a seeded multiply-fold over 8-byte words, a few times
// cheaper than SipHash on short ids, looked up twice per imported edge. The ids come from the
// user's own input, where chosen collisions gain nothing; the per-process seed still keeps an
// unlucky id set from being unlucky in every run.
struct ExternalIdHash {
    using is_transparent = void;
    using is_avalanching = void;
    uint64_t seed = process_sip_key().k0;
    size_t operator()(std::string_view s) const {
        uint64_t h = seed ^ (static_cast<uint64_t>(s.size()) * kMul);
        const char* p = s.data();
        size_t n = s.size();
        for (; n >= 8; p += 8, n -= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            h = fold(h ^ w);
        }
        uint64_t tail = 0;
        for (size_t i = 0; i < n; ++i)
            tail |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
        return static_cast<size_t>(fold(fold(h ^ tail) ^ kMul));
    }

  private:
    static constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
    static uint64_t fold(uint64_t x) {
        const unsigned __int128 m = static_cast<unsigned __int128>(x) * 0xA0761D6478BD642FULL;
        return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
    }
};

using ExternalIdIndex =
    boost::unordered_flat_map<std::string, NodeId, ExternalIdHash, std::equal_to<>>;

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
    LabelColumn node_labels;
    PropertyColumn node_props;
    StringColumn edge_ids;
    LabelColumn edge_labels;
    PropertyColumn edge_props;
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
    // `id_bytes`: about how long the edges' external ids are in all, when known.
    void reserve_edges(size_t edges, size_t id_bytes = 0);
    size_t node_count() const { return g_.node_ids.size(); }
    size_t edge_count() const { return g_.edge_ids.size(); }
    // The length of the edges' external ids so far, together.
    size_t edge_id_bytes() const { return g_.edge_ids.text_size(); }
    // requires: index_nodes_at_finish was not called
    const ExternalIdIndex& node_index() const;
    // Nodes added from now on enter the external-id index only at finish, all at once, for a
    // producer that resolves ids through an index of its own while it adds them.
    void index_nodes_at_finish() { deferred_index_ = true; }
    // The labels of a node already added, for producers that merge repeated nodes.
    LabelType& node_labels(NodeId id) { return g_.node_labels.mutable_at(id); }

    // requires: node_count() < UINT32_MAX (an internal fault otherwise)
    NodeId add_node(std::string external_id, LabelType labels, PropertyMap props);
    // The labels as LabelType::from_labels(labels). requires: as above, and labels not empty
    NodeId add_node(std::string external_id, std::span<const std::string_view> labels,
                    PropertyMap props);
    // The nodes' label set `labels`, interned once for many add_node calls.
    uint32_t node_label_code(LabelType labels) { return g_.node_labels.intern(std::move(labels)); }
    // requires: as above, and label_code from node_label_code
    NodeId add_node(std::string external_id, uint32_t label_code, PropertyMap props);
    // For a directed edge src is the source; endpoints are checked by finish.
    // requires: edge_count() < UINT32_MAX (an internal fault otherwise)
    EdgeId add_edge(std::string_view external_id, NodeId src, NodeId dst, bool directed,
                    LabelType labels, PropertyMap props);
    // The labels as LabelType::from_labels(labels). requires: as above, and labels not empty
    EdgeId add_edge(std::string_view external_id, NodeId src, NodeId dst, bool directed,
                    std::span<const std::string_view> labels, PropertyMap props);

    // The edges' label set `labels`, interned once for many add_edge calls.
    uint32_t edge_label_code(LabelType labels) { return g_.edge_labels.intern(std::move(labels)); }
    // requires: as above, and label_code from edge_label_code
    EdgeId add_edge(std::string_view external_id, NodeId src, NodeId dst, bool directed,
                    uint32_t label_code, PropertyMap props);

    // A directed edge without properties, the importers' common case.
    // requires: as above, and label_code from edge_label_code
    EdgeId add_directed_edge(std::string_view external_id, NodeId src, NodeId dst,
                             uint32_t label_code);

    // Sets the endpoints of an edge added before they were known; its direction stays.
    // requires: edge < edge_count() (an internal fault otherwise)
    void set_edge_ends(EdgeId edge, NodeId src, NodeId dst) {
        if (edge >= edge_count())
            throw InternalFault("GraphBuilder: no such edge");
        g_.edge_src[edge] = src;
        g_.edge_dst[edge] = dst;
    }

    // An endpoint at or above the node count is an internal fault.
    MemoryGraphStore finish() &&;

  private:
    NodeId append_node(std::string external_id, PropertyMap props);
    EdgeId append_edge(std::string_view external_id, NodeId src, NodeId dst, bool directed);

    MemoryGraphStore g_;  // the element lists and the external-id index so far
    bool deferred_index_ = false;
    size_t indexed_nodes_ = 0;  // the nodes in g_.node_id_index
};

}  // namespace mirelo
