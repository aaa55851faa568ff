/*
 * Turns parallel lists of nodes and edges into a queryable graph store. The columns keep the lists
 * compact: label sets are shared through codes, and property maps are stored for the elements that
 * have some. A graph enters either whole through from_parts or element by element through
 * GraphBuilder, and both routes end in derive, which checks the lists and builds the label
 * indexes, the adjacency lists and the empty overlay. The external-id index is filled separately,
 * while nodes are added or in one batch. Element ids are list positions throughout, so the lists
 * of nodes, and those of edges, must grow in step.
 */
#include "model/graph.h"

#include <array>

#include <fmt/format.h>

#include "base/csr_sort.h"

namespace mirelo {

namespace {

using LabelIndex = std::map<std::string, std::vector<uint32_t>, std::less<>>;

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

// Appends each element to the list of every name of its label set. Elements are grouped by
// their set (and, for edges, their direction, which picks the index): a group's lists are looked
// up once, and every list is reserved to its final length before it is filled.
class LabelIndexFiller {
  public:
    // The calls have a fixed order: count once per element, then start_filling once, then add once
    // per element with the same group as before. Elements added in ascending order give ascending
    // lists.
    explicit LabelIndexFiller(size_t groups) : counts_(groups, 0), lists_(groups) {}
    void count(size_t group) { ++counts_[group]; }
    // The lists of every group met, from its label set and its index.
    template <class SetOf>
    void start_filling(SetOf&& set_of) {
        // Lengths are summed per list because several groups can feed one list. With 3 elements
        // labelled A and 2 labelled A and B, list A gets room for 5 and list B for 2.
        boost::unordered_flat_map<std::vector<uint32_t>*, uint64_t> lengths;
        for (size_t g = 0; g < counts_.size(); ++g) {
            // A set can have no elements, for instance one that was interned but not used.
            // Skipping it keeps names without elements out of the index.
            if (counts_[g] == 0)
                continue;
            const auto picked = set_of(g);
            LabelIndex* const index = picked.second;
            for_each_label(*picked.first, [&](std::string_view name) {
                auto it = index->find(name);
                if (it == index->end())
                    it = index->emplace(std::string(name), std::vector<uint32_t>{}).first;
                // The pointer outlives later insertions because a std::map does not move its nodes
                // when it grows. A container that relocates its values would leave lists_
                // dangling.
                lists_[g].push_back(&it->second);
                lengths[&it->second] += counts_[g];
            });
        }
        for (auto& [list, length] : lengths)
            list->reserve(list->size() + length);
    }
    void add(size_t group, uint32_t element) {
        for (std::vector<uint32_t>* list : lists_[group])
            list->push_back(element);
    }

  private:
    std::vector<uint64_t> counts_;
    std::vector<std::vector<std::vector<uint32_t>*>> lists_;
};

// A key naming a label set exactly: its forms in preorder, each name with its length.
void append_name_key(std::string& key, std::string_view name) {
    // The length goes in as four raw bytes, so "ab" adds seven bytes: the letter, the number 2 and
    // the two characters. It marks where a name ends, so a name that itself contains form letters
    // cannot be mistaken for further forms.
    const auto n = static_cast<uint32_t>(name.size());
    key += 'L';
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    key += name;
}

// Walks the tree with an explicit stack instead of recursion, so a deep chain of labels does not
// use up the call stack. Both buffers come from the caller and keep their capacity between calls.
void label_key(const LabelType& labels, std::string& key, std::vector<const LabelType*>& stack) {
    key.clear();
    // Produces the same key as the general walk would for a lone label, without touching the
    // stack.
    if (const auto* l = labels.get_if<LabelType::Label>()) {
        append_name_key(key, l->name);
        return;
    }
    stack.assign(1, &labels);
    while (!stack.empty()) {
        const LabelType* t = stack.back();
        stack.pop_back();
        if (const auto* l = t->get_if<LabelType::Label>()) {
            append_name_key(key, l->name);
        } else if (const auto* a = t->get_if<LabelType::And>()) {
            key += 'A';
            // The right side is pushed first so that the left is popped first, which gives
            // preorder. As each operator letter has a fixed number of operands, the key needs no
            // brackets: A and B becomes 'A', the key of A, the key of B.
            stack.push_back(a->right.get());
            stack.push_back(a->left.get());
        } else if (const auto* o = t->get_if<LabelType::Or>()) {
            key += 'O';
            stack.push_back(o->right.get());
            stack.push_back(o->left.get());
        } else if (const auto* n = t->get_if<LabelType::Neg>()) {
            key += 'N';
            stack.push_back(n->operand.get());
        } else if (t->get_if<LabelType::Star>()) {
            key += 'S';
        } else if (t->get_if<LabelType::Top>()) {
            key += 'T';
        } else {
            // Whatever form is not tested above ends up with this letter. A form added to
            // LabelType needs a letter of its own, or different sets would share one code.
            key += 'E';
        }
    }
}

// The key of LabelType::from_labels(names): a right-nested chain of And.
void names_key(std::span<const std::string_view> names, std::string& key) {
    // For the names a, b, c this writes 'A', a, 'A', b, c, matching what label_key gives for the
    // nested And. The two must stay in agreement, or the same set would get one code from names
    // and another from a LabelType. The list must not be empty, since the last name is read
    // unconditionally.
    key.clear();
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        key += 'A';
        append_name_key(key, names[i]);
    }
    append_name_key(key, names.back());
}

}  // namespace

StringColumn::StringColumn(const std::vector<std::string>& strings) {
    // The texts are measured first so that the block can be reserved at its final size before they
    // are appended.
    size_t bytes = 0;
    for (const std::string& s : strings)
        bytes += s.size();
    reserve(strings.size(), bytes);
    for (const std::string& s : strings)
        push_back(s);
}

StringColumn::StringColumn(std::initializer_list<std::string_view> strings) {
    for (std::string_view s : strings)
        push_back(s);
}

std::string_view StringColumn::at(size_t i) const {
    if (i >= ends_.size())
        throw InternalFault("StringColumn: element out of range");
    return (*this)[i];
}

LabelColumn::LabelColumn(std::vector<LabelType> labels) {
    codes_.reserve(labels.size());
    for (LabelType& l : labels)
        push_back(std::move(l));
}

// Works on the key the caller has just left in key_. `labels` is moved from just when the set is
// new; if it is null, a new set is built from `names`.
uint32_t LabelColumn::shared_code(LabelType* labels, std::span<const std::string_view> names) {
    // Elements come in runs of a few sets: the recent ones are compared before the map is probed.
    for (const auto& [k, code] : recent_) {
        // An unused slot has an empty key and code 0, which must not be taken for a real match.
        if (k == key_ && !k.empty())
            return code;
    }
    uint32_t code = 0;
    if (auto it = shared_.find(key_); it != shared_.end()) {
        code = it->second;
    } else {
        if (sets_.size() >= UINT32_MAX)
            throw InternalFault("LabelColumn: too many label sets");
        code = static_cast<uint32_t>(sets_.size());
        // sets_ and own_ are indexed by the same code, so both grow together here and in
        // mutable_at.
        sets_.push_back(labels != nullptr ? std::move(*labels) : LabelType::from_labels(names));
        own_.push_back(false);
        shared_.emplace(key_, code);
    }
    // The four slots are overwritten in turn. A hit in the loop above returns early and does not
    // refresh its slot, so a set leaves after four later entries however often it was used.
    recent_[recent_next_] = {key_, code};
    recent_next_ = (recent_next_ + 1) % recent_.size();
    return code;
}

void LabelColumn::push_back(LabelType labels) {
    // The key has to be built before shared_code, which may move the labels away.
    label_key(labels, key_, walk_);
    codes_.push_back(shared_code(&labels, {}));
}

uint32_t LabelColumn::intern(LabelType labels) {
    // Registers the set without adding an element, so set_count() can exceed the number of sets in
    // use.
    label_key(labels, key_, walk_);
    return shared_code(&labels, {});
}

void LabelColumn::push_names(std::span<const std::string_view> names) {
    if (names.empty())
        throw InternalFault("LabelColumn: empty label list");
    names_key(names, key_);
    codes_.push_back(shared_code(nullptr, names));
}

void LabelColumn::resize(size_t n) {
    if (n <= codes_.size()) {
        // The fill code 0 is not used here, as shrinking adds no elements. The sets stay in sets_,
        // so the remaining codes keep their meaning.
        codes_.resize(n, 0);
        return;
    }
    LabelType none = LabelType::Star{};
    label_key(none, key_, walk_);
    // One shared Star set serves all the added elements, so growing by a million elements adds at
    // most one set.
    codes_.resize(n, shared_code(&none, {}));
}

const LabelType& LabelColumn::at(size_t i) const {
    if (i >= codes_.size())
        throw InternalFault("LabelColumn: element out of range");
    return (*this)[i];
}

LabelType& LabelColumn::mutable_at(size_t i) {
    if (i >= codes_.size())
        throw InternalFault("LabelColumn: element out of range");
    const uint32_t code = codes_[i];
    // A set already marked as own belongs to this element alone, so repeated calls return the same
    // object and do not copy again.
    if (own_[code])
        return sets_[code];
    if (sets_.size() >= UINT32_MAX)
        throw InternalFault("LabelColumn: too many label sets");
    // Other elements may hold the same code, and shared_ still finds the set by its old key, so
    // the change must go to a copy. With codes 0, 0, 0, a call for element 1 leaves 0, 1, 0. The
    // copy is not entered in shared_, because its contents may change at will.
    LabelType copy = sets_[code];
    sets_.push_back(std::move(copy));
    own_.push_back(true);
    codes_.set(i, static_cast<uint32_t>(sets_.size() - 1));
    return sets_.back();
}

bool LabelColumn::operator==(const LabelColumn& other) const {
    if (size() != other.size())
        return false;
    for (size_t i = 0; i < size(); ++i) {
        // Sets are compared by content, not by code: codes follow the order in which sets first
        // arrived, and own sets have separate codes even when equal to a shared one.
        if (!((*this)[i] == other[i]))
            return false;
    }
    return true;
}

PropertyColumn::PropertyColumn(std::vector<PropertyMap> props) {
    slots_.reserve(props.size());
    for (PropertyMap& p : props)
        push_back(std::move(p));
}

// One map stands in for all elements without properties, which lets reads return a reference
// without allocating.
const PropertyMap& PropertyColumn::empty_map() {
    static const PropertyMap empty;
    return empty;
}

void PropertyColumn::push_back(PropertyMap props) {
    ++size_;
    // Just the size grows; an element past the end of slots_ reads as having no properties.
    if (props.empty())
        return;
    // kNone marks a missing map, so no map may be stored at that index.
    if (maps_.size() >= kNone)
        throw InternalFault("PropertyColumn: too many elements");
    // Fills the gap left by earlier elements without properties. If elements 0 to 2 had none and
    // element 3 brings the first map, slots_ becomes kNone, kNone, kNone, 0.
    slots_.resize(size_ - 1, kNone);
    slots_.push_back(static_cast<uint32_t>(maps_.size()));
    maps_.push_back(std::move(props));
}

void PropertyColumn::resize(size_t n) {
    size_ = n;
    // Cutting slots_ matters when the column grows again: a leftover slot would hand a new element
    // the properties of a dropped one. Growth itself needs no slots.
    if (slots_.size() > n)
        slots_.resize(n);
}

const PropertyMap& PropertyColumn::at(size_t i) const {
    if (i >= size_)
        throw InternalFault("PropertyColumn: element out of range");
    return (*this)[i];
}

PropertyMap& PropertyColumn::mutable_at(size_t i) {
    if (i >= size_)
        throw InternalFault("PropertyColumn: element out of range");
    if (slots_.size() <= i)
        slots_.resize(i + 1, kNone);
    // The element gets a map even if the caller then writes nothing to it. That still compares
    // equal to an element without a map, since comparison goes through the maps' contents.
    if (slots_[i] == kNone) {
        if (maps_.size() >= kNone)
            throw InternalFault("PropertyColumn: too many elements");
        slots_[i] = static_cast<uint32_t>(maps_.size());
        maps_.emplace_back();
    }
    return maps_[slots_[i]];
}

bool PropertyColumn::operator==(const PropertyColumn& other) const {
    if (size() != other.size())
        return false;
    for (size_t i = 0; i < size(); ++i) {
        if ((*this)[i] != other[i])
            return false;
    }
    return true;
}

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
    // A count of exactly UINT32_MAX is accepted because the highest id is then one less. Checking
    // first makes the narrowing casts below lossless.
    if (n > UINT32_MAX || m > UINT32_MAX)
        throw InternalFault("MemoryGraphStore: too many elements");
    // The loops below read a label code for each position without a bounds check, so the lengths
    // must match.
    if (g.node_labels.size() != n || g.edge_labels.size() != m)
        throw InternalFault("MemoryGraphStore: label lists differ in length");
    // The group of a node is its label-set code, so the name lookups happen once per set and not
    // once per node.
    LabelIndexFiller node_index(g.node_labels.set_count());
    for (size_t i = 0; i < n; ++i)
        node_index.count(g.node_labels.code(i));
    node_index.start_filling([&](size_t set) {
        return std::pair(&g.node_labels.set(uint32_t(set)), &g.node_label_index);
    });
    for (size_t i = 0; i < n; ++i)
        node_index.add(g.node_labels.code(i), static_cast<uint32_t>(i));

    // Edge groups: two per label set, directed first.
    LabelIndexFiller edge_index(g.edge_labels.set_count() * 2);
    // Set 3 gives group 6 for directed edges and 7 for undirected ones; start_filling below
    // reverses this by halving and by taking the remainder.
    const auto edge_group = [&](size_t j, bool directed) {
        return size_t(g.edge_labels.code(j)) * 2 + (directed ? 0 : 1);
    };
    for (size_t j = 0; j < m; ++j) {
        // Endpoints are checked during the counting pass, before they are used as row numbers for
        // the adjacency lists. GraphBuilder relies on this check, as it accepts endpoints unseen.
        if (g.edge_src[j] >= n || g.edge_dst[j] >= n)
            throw InternalFault("MemoryGraphStore: edge endpoint is not a node");
        edge_index.count(edge_group(j, g.edge_directed[j]));
    }
    edge_index.start_filling([&](size_t group) {
        return std::pair(
            &g.edge_labels.set(uint32_t(group / 2)),
            group % 2 == 0 ? &g.directed_edge_label_index : &g.undirected_edge_label_index);
    });
    for (size_t j = 0; j < m; ++j)
        edge_index.add(edge_group(j, g.edge_directed[j]), static_cast<EdgeId>(j));

    CsrSortScratch scratch;  // one for the three lists
    // Builds one set of lists from whatever (node, edge) pairs the callback emits. The three calls
    // differ in which edges they pick and which endpoint they file them under.
    const auto adjacency = [&](auto&& pairs_of_edge) {
        std::vector<uint64_t> offsets;
        AdjacencyLists::Ids ids;
        csr_sort(
            n,
            [&](auto&& sink) {
                for (size_t j = 0; j < m; ++j)
                    pairs_of_edge(j, sink);
            },
            offsets, ids, scratch);
        return AdjacencyLists(std::move(offsets), std::move(ids));
    };
    g.out_edges = adjacency([&](size_t j, auto&& sink) {
        if (g.edge_directed[j])
            sink(g.edge_src[j], static_cast<EdgeId>(j));
    });
    g.in_edges = adjacency([&](size_t j, auto&& sink) {
        if (g.edge_directed[j])
            sink(g.edge_dst[j], static_cast<EdgeId>(j));
    });
    g.undirected_edges = adjacency([&](size_t j, auto&& sink) {
        if (!g.edge_directed[j]) {
            // Filed under both ends so that the edge is found from either: edge 5 between nodes 2
            // and 7 emits (2, 5) and (7, 5).
            sink(g.edge_src[j], static_cast<EdgeId>(j));
            sink(g.edge_dst[j], static_cast<EdgeId>(j));
        }
    });
    g.overlay = GraphOverlay::with_id_bases(static_cast<uint32_t>(n), static_cast<uint32_t>(m));
}

// Adds ids[from..] to the index, a later node of an id replacing an earlier one. The table
// places an entry by the top bits of its hash, so entries inserted in order of those bits fill
// it front to back instead of missing the cache on nearly every insert; a stable bucketing by
// the top 16 bits is enough, and keeps equal ids in node order.
void index_in_hash_order(ExternalIdIndex& index, const std::vector<std::string>& ids, size_t from) {
    // Requires `from` to be at most ids.size(), since the subtraction is unsigned. Ids before it
    // are taken as already indexed.
    const size_t count = ids.size() - from;
    if (count > UINT32_MAX)
        throw InternalFault("MemoryGraphStore: too many elements");
    index.reserve(index.size() + count);
    if (count < 4096) {  // the table fits the cache
        for (size_t i = from; i < ids.size(); ++i)
            index.insert_or_assign(ids[i], static_cast<NodeId>(i));
        return;
    }
    constexpr size_t kBuckets = size_t{1} << 16;
    std::vector<uint16_t> bucket(count);
    std::vector<uint32_t> starts(kBuckets + 1, 0);
    // The bucketing must use the index's own hash object, seed included; with any other, the
    // insertion order would be unrelated to the table's layout.
    const auto& hash = index.hash_function();
    for (size_t k = 0; k < count; ++k) {
        bucket[k] = static_cast<uint16_t>(uint64_t{hash(ids[from + k])} >> 48);
        // Counting one place further on makes the running sum below give each bucket's first
        // position. For buckets 2, 0, 2 the starts become 0, 1, 1, 3, and the resulting order is
        // 1, 0, 2.
        ++starts[bucket[k] + 1];
    }
    for (size_t b = 1; b <= kBuckets; ++b)
        starts[b] += starts[b - 1];
    std::vector<uint32_t> order(count);
    // Going through k in ascending order keeps equal ids, which share a bucket, in node order. The
    // later node is then inserted last and wins, as in the short path.
    for (size_t k = 0; k < count; ++k)
        order[starts[bucket[k]]++] = static_cast<uint32_t>(k);
    // Taken in hash order, the ids themselves are read at random: each is fetched ahead.
    constexpr size_t kAhead = 8;
    for (size_t t = 0; t < count; ++t) {
        if (t + kAhead < count)
            __builtin_prefetch(&ids[from + order[t + kAhead]]);
        const uint32_t k = order[t];
        index.insert_or_assign(ids[from + k], static_cast<NodeId>(from + k));
    }
}

}  // namespace

MemoryGraphStore MemoryGraphStore::from_parts(
    std::vector<std::string> node_ids, std::vector<LabelType> node_labels,
    std::vector<PropertyMap> node_props, std::vector<std::string> edge_ids,
    std::vector<LabelType> edge_labels, std::vector<PropertyMap> edge_props,
    std::vector<NodeId> edge_src, std::vector<NodeId> edge_dst, std::vector<bool> edge_directed) {
    const size_t n = node_ids.size();
    const size_t m = edge_ids.size();
    // Checked before anything is moved, and needed because derive reads the edge lists by position
    // and compares just the label lists with the counts.
    if (node_labels.size() != n || node_props.size() != n || edge_labels.size() != m ||
        edge_props.size() != m || edge_src.size() != m || edge_dst.size() != m ||
        edge_directed.size() != m) {
        throw InternalFault("MemoryGraphStore::from_parts: element lists differ in length");
    }
    MemoryGraphStore g;
    // Must come before node_ids is moved into the store on the next line, because the index is
    // filled from the caller's list.
    index_in_hash_order(g.node_id_index, node_ids, 0);
    g.node_ids = std::move(node_ids);
    g.node_labels = LabelColumn(std::move(node_labels));
    g.node_props = PropertyColumn(std::move(node_props));
    g.edge_ids = StringColumn(edge_ids);
    g.edge_labels = LabelColumn(std::move(edge_labels));
    g.edge_props = PropertyColumn(std::move(edge_props));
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
    reserve_edges(edges);
}

void GraphBuilder::reserve_edges(size_t edges, size_t id_bytes) {
    g_.edge_ids.reserve(edges, id_bytes);
    g_.edge_labels.reserve(edges);
    g_.edge_props.reserve(edges);
    reserve_huge(g_.edge_src, edges);
    reserve_huge(g_.edge_dst, edges);
    g_.edge_directed.reserve(edges);
}

// Everything of a new node but its labels, which each add_node form pushes its own way.
NodeId GraphBuilder::append_node(std::string external_id, PropertyMap props) {
    // Stops one short of the full range, so the highest id handed out is UINT32_MAX - 1 and
    // derive's own count check passes.
    if (node_count() >= UINT32_MAX)
        throw InternalFault("GraphBuilder: too many nodes for 32-bit ids");
    const auto id = static_cast<NodeId>(node_count());
    if (!deferred_index_) {
        // The index takes its copy of the id before the string is moved into node_ids below.
        g_.node_id_index.insert_or_assign(external_id, id);
        // Nodes below indexed_nodes_ are in the index. If deferral is switched on after 3 nodes
        // and 2 more follow, this stays at 3 and finish indexes nodes 3 and 4.
        indexed_nodes_ = size_t(id) + 1;
    }
    g_.node_ids.push_back(std::move(external_id));
    g_.node_props.push_back(std::move(props));
    return id;
}

NodeId GraphBuilder::add_node(std::string external_id, LabelType labels, PropertyMap props) {
    const NodeId id = append_node(std::move(external_id), std::move(props));
    g_.node_labels.push_back(std::move(labels));
    return id;
}

NodeId GraphBuilder::add_node(std::string external_id, std::span<const std::string_view> labels,
                              PropertyMap props) {
    const NodeId id = append_node(std::move(external_id), std::move(props));
    g_.node_labels.push_names(labels);
    return id;
}

NodeId GraphBuilder::add_node(std::string external_id, uint32_t label_code, PropertyMap props) {
    const NodeId id = append_node(std::move(external_id), std::move(props));
    // Skips building a key. Codes belong to one column, so a code from edge_label_code would name
    // an unrelated set here.
    g_.node_labels.push_code(label_code);
    return id;
}

// Everything of a new edge but its labels and properties, which each add_edge form pushes its
// own way.
EdgeId GraphBuilder::append_edge(std::string_view external_id, NodeId src, NodeId dst,
                                 bool directed) {
    // Endpoints are stored as given, which lets a producer add an edge before its nodes or correct
    // the ends later through set_edge_ends.
    if (edge_count() >= UINT32_MAX)
        throw InternalFault("GraphBuilder: too many edges for 32-bit ids");
    const auto id = static_cast<EdgeId>(edge_count());
    g_.edge_ids.push_back(external_id);
    g_.edge_src.push_back(src);
    g_.edge_dst.push_back(dst);
    g_.edge_directed.push_back(directed);
    return id;
}

EdgeId GraphBuilder::add_edge(std::string_view external_id, NodeId src, NodeId dst, bool directed,
                              std::span<const std::string_view> labels, PropertyMap props) {
    const EdgeId id = append_edge(external_id, src, dst, directed);
    g_.edge_props.push_back(std::move(props));
    g_.edge_labels.push_names(labels);
    return id;
}

EdgeId GraphBuilder::add_edge(std::string_view external_id, NodeId src, NodeId dst, bool directed,
                              LabelType labels, PropertyMap props) {
    const EdgeId id = append_edge(external_id, src, dst, directed);
    g_.edge_props.push_back(std::move(props));
    g_.edge_labels.push_back(std::move(labels));
    return id;
}

EdgeId GraphBuilder::add_edge(std::string_view external_id, NodeId src, NodeId dst, bool directed,
                              uint32_t label_code, PropertyMap props) {
    const EdgeId id = append_edge(external_id, src, dst, directed);
    g_.edge_props.push_back(std::move(props));
    g_.edge_labels.push_code(label_code);
    return id;
}

EdgeId GraphBuilder::add_directed_edge(std::string_view external_id, NodeId src, NodeId dst,
                                       uint32_t label_code) {
    const EdgeId id = append_edge(external_id, src, dst, true);
    // Takes no PropertyMap at all; the property column just counts one more element.
    g_.edge_props.push_empty();
    g_.edge_labels.push_code(label_code);
    return id;
}

const ExternalIdIndex& GraphBuilder::node_index() const {
    // Throws even if some nodes were indexed before deferral began, because lookups in a partial
    // index would miss the later nodes.
    if (deferred_index_)
        throw InternalFault("GraphBuilder: the external-id index is built at finish");
    return g_.node_id_index;
}

MemoryGraphStore GraphBuilder::finish() && {
    // Without deferral all nodes are indexed already and this adds nothing.
    index_in_hash_order(g_.node_id_index, g_.node_ids, indexed_nodes_);
    indexed_nodes_ = g_.node_ids.size();
    derive(g_);
    // g_ is a member, so returning it without std::move would copy the whole graph. The builder is
    // spent afterwards, which is why finish can be called just on an rvalue.
    return std::move(g_);
}

}  // namespace mirelo
