/*
 * Translates a path pattern into the atoms, edges and node filters of a leapfrog join, or refuses
 * it. The pattern is split at its commas, each operand is flattened into a run of nodes and edges,
 * and each edge becomes one atom over numbered variables. Node conditions become pins on those
 * variables, while edge conditions stay with the edge. The index is consulted only to turn label
 * names into ids and to choose the rarest of several. A refusal anywhere unwinds the whole walk,
 * so no partial pattern is returned.
 */
#include "runtime/ltj/pattern_extract.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_map.hpp>

#include "base/env.h"
#include "syntax/pattern_walk.h"
#include "runtime/ltj/iterator.h"

namespace mirelo {

namespace {

bool any_label(const LabelType& t) {
    return t.is<LabelType::Star>() || t.is<LabelType::Top>();
}

// Only an open record without fields asks nothing; any other record type has to be kept as a test.
bool any_record(const PropertyType& props) {
    const auto* open = props.get_if<PropertyType::Open>();
    return open != nullptr && open->fields.empty();
}

// Unelaborated property specifications are left to the interpreter.
bool join_can_test(const Descriptor& d) {
    return d.value_filters.empty();
}

// A descriptor holding only the record type of `d`, or none when it asks nothing.
std::optional<Descriptor> record_of(const Descriptor& d) {
    if (any_record(d.dtype.props))
        return std::nullopt;
    Descriptor r;
    r.dtype.props = d.dtype.props;
    return r;
}

// One step of a flattened chain. The direction means nothing for a node, and desc points into the
// caller's pattern, null where no descriptor was written.
struct Element {
    bool is_node = false;
    LtjDirection direction = LtjDirection::Right;
    const Descriptor* desc = nullptr;
};

// Thrown from any depth of the walk and caught in extract_ltj_pattern. It carries nothing itself;
// a reason, if there is one, is left in too_many_ beforehand.
struct Refused {};

// Holds the pattern while it is built. Call walk_join first, then check_edge_names, which needs
// all node names to be known, and the take functions last, since they move the results out.
class Extractor {
  public:
    explicit Extractor(const TripleIndex& index) : index_(index) {}

    // Walks the root: a comma join is taken apart into its operands, left to right.
    void walk_join(const PathPattern& root) {
        std::vector<const PathPattern*> stack{&root};
        while (!stack.empty()) {
            const PathPattern* p = stack.back();
            stack.pop_back();
            if (const auto* j = p->get_if<PathPattern::Join>()) {
                // The right side goes on the stack first so that the left is popped first: for (A,
                // B), C the operands come out as A, B, C, and atoms and variables are numbered in
                // that order.
                stack.push_back(j->right.get());
                stack.push_back(j->left.get());
                joined_ = true;
                continue;
            }
            // The operand's atoms are those appended between start and end. A lone node appends
            // none, so its segment is empty and its variable is remembered separately.
            const size_t start = out_.atoms.size();
            const std::optional<uint8_t> node = walk_operand(*p);
            const size_t end = out_.atoms.size();
            // Every operand gives its path, as the interpreter's comma join keeps one path per
            // operand: a lone node pattern gives the path of that one node.
            out_.segments.push_back(LtjSegment{start, end, std::nullopt});
            lone_nodes_.push_back(end == start ? node : std::nullopt);
        }
        // Without a comma there is a single path, and the segment pushed for it is dropped; empty
        // segments thus mean that the pattern was not a comma join.
        if (!joined_) {
            out_.segments.clear();
            lone_nodes_.clear();
        }
    }

    void check_edge_names() {
        // The views point into the names held by out_.edges, which does not change during this
        // loop. by_name_ holds node names only, so finding an edge's name there means that a node
        // uses it too.
        std::vector<std::string_view> seen;
        for (const LtjEdge& e : out_.edges) {
            if (!e.name)
                continue;
            // The same edge name twice, or an edge named like a node, asks the rows to agree on
            // one element: the interpreter's compatibility test decides that.
            if (by_name_.contains(*e.name) ||
                std::find(seen.begin(), seen.end(), *e.name) != seen.end())
                throw Refused{};
            seen.push_back(*e.name);
        }
    }

    LtjPattern take() { return std::move(out_); }
    std::vector<std::optional<uint8_t>> take_lone_nodes() { return std::move(lone_nodes_); }
    const std::string& too_many() const { return too_many_; }

  private:
    // The node variable when the operand is a lone node pattern.
    std::optional<uint8_t> walk_operand(const PathPattern& p) {
        if (const auto* n = p.get_if<PathPattern::Node>())
            return node_var(n->desc ? &*n->desc : nullptr);
        if (p.is<PathPattern::Concat>()) {
            chain(p);
            return std::nullopt;
        }
        throw Refused{};
    }

    // Lists the nodes and edges of nested concatenations from left to right, using a stack with
    // the right side pushed first. Any other form inside the chain, a comma join included, refuses
    // the pattern.
    static std::vector<Element> flatten_concat(const PathPattern& concat) {
        std::vector<Element> out;
        std::vector<const PathPattern*> stack{&concat};
        while (!stack.empty()) {
            const PathPattern* p = stack.back();
            stack.pop_back();
            const auto desc = [](const std::optional<Descriptor>& d) { return d ? &*d : nullptr; };
            if (const auto* c = p->get_if<PathPattern::Concat>()) {
                stack.push_back(c->right.get());
                stack.push_back(c->left.get());
            } else if (const auto* n = p->get_if<PathPattern::Node>()) {
                out.push_back({true, LtjDirection::Right, desc(n->desc)});
            } else if (const auto* r = p->get_if<PathPattern::EdgeRight>()) {
                out.push_back({false, LtjDirection::Right, desc(r->desc)});
            } else if (const auto* l = p->get_if<PathPattern::EdgeLeft>()) {
                out.push_back({false, LtjDirection::Left, desc(l->desc)});
            } else if (const auto* u = p->get_if<PathPattern::EdgeUndirected>()) {
                out.push_back({false, LtjDirection::Undirected, desc(u->desc)});
            } else if (const auto* a = p->get_if<PathPattern::EdgeAnyDirection>()) {
                out.push_back({false, LtjDirection::AnyDirection, desc(a->desc)});
            } else {
                throw Refused{};
            }
        }
        return out;
    }

    // Turns a chain into one atom per edge, each starting at the node variable where the previous
    // one ended. The chain must begin with a node.
    void chain(const PathPattern& concat) {
        const std::vector<Element> elems = flatten_concat(concat);
        if (elems.empty() || !elems[0].is_node)
            throw Refused{};
        uint8_t prev = node_var(elems[0].desc);
        size_t i = 1;
        while (i < elems.size()) {
            const Element& edge = elems[i];
            if (edge.is_node)
                throw Refused{};  // two node patterns in a row
            // Value conditions on a node can become pins, but there is no such filter for an edge
            // here, so an edge that has them refuses the pattern.
            if (edge.desc && (!edge.desc->value_preds.empty() || !join_can_test(*edge.desc)))
                throw Refused{};
            uint8_t next;
            size_t step;
            // An edge not followed by a node gets a generated variable as its far end. In
            // (a)->->(b) the first edge ends in a fresh variable and advances by 1; the second
            // takes b and advances by 2.
            if (i + 1 < elems.size() && elems[i + 1].is_node) {
                next = node_var(elems[i + 1].desc);
                step = 2;
            } else {
                next = fresh_var();
                step = 1;
            }
            LtjEdge e;
            if (edge.desc && edge.desc->var)
                e.name = *edge.desc->var;
            if (edge.desc)
                e.record = record_of(*edge.desc);
            e.direction = edge.direction;
            const LtjTerm label = label_term(edge.desc, e.label_filter);
            LtjAtom atom;
            // A left edge swaps its ends, so (a)<-(b) gives source b and target a. Undirected and
            // any-direction edges are laid out like right edges, and only the edge's direction
            // field tells them apart.
            if (edge.direction == LtjDirection::Left)
                atom = LtjAtom{LtjTerm::variable(next), label, LtjTerm::variable(prev)};
            else
                atom = LtjAtom{LtjTerm::variable(prev), label, LtjTerm::variable(next)};
            e.source = atom.source.var;
            e.target = atom.target.var;
            out_.atoms.push_back(atom);
            out_.edges.push_back(std::move(e));
            prev = next;
            i += step;
        }
    }

    // Opens a cursor with just the label fixed and takes its count, which is a planning estimate.
    // An unknown count compares as the largest, so it never displaces a known one.
    uint64_t label_count(uint32_t id) const {
        return TripleCursor::open(AtomConstants{std::nullopt, id, std::nullopt}, index_).count(0);
    }

    // Gives the atom's label column and sets the filter to what that column leaves untested.
    // Without plain conjunct labels the column is a fresh variable tested by the label expression;
    // otherwise it is a constant.
    LtjTerm label_term(const Descriptor* desc, LtjEdgeLabelFilter& filter) {
        if (desc == nullptr) {
            const uint8_t x = fresh_var();
            filter.v = LtjEdgeLabelFilter::Expr{LabelType::Star{}, x};
            return LtjTerm::variable(x);
        }
        const std::vector<std::string_view> labels = desc->dtype.label.conjunct_label_refs();
        if (labels.empty()) {
            const uint8_t x = fresh_var();
            filter.v = LtjEdgeLabelFilter::Expr{desc->dtype.label, x};
            return LtjTerm::variable(x);
        }
        // A single label is fully tested by the constant. With several, the constant covers just
        // one, so the whole expression is kept as a filter.
        filter.v = labels.size() == 1
                       ? LtjEdgeLabelFilter::Variant{LtjEdgeLabelFilter::None{}}
                       : LtjEdgeLabelFilter::Variant{LtjEdgeLabelFilter::All{desc->dtype.label}};
        if (index_.label_names().empty())
            return LtjTerm::constant(kNoLabelId);
        size_t j = 0;
        std::optional<uint32_t> id;
        // The step ++j also runs after a hit, so j ends one past the label found. For A, B, C with
        // A unknown, B is found at 1, j becomes 2 and only C is left to compare.
        for (; j < labels.size() && !id; ++j)
            id = index_.label_id(labels[j]);
        if (!id)
            return LtjTerm::constant(kNoLabelId);
        const std::span<const std::string_view> rest(labels.data() + j, labels.size() - j);
        return LtjTerm::constant(pick_rarest_label(rest, label_count(*id), *id));
    }

    uint32_t pick_rarest_label(std::span<const std::string_view> rest, uint64_t count,
                               uint32_t id) const {
        for (std::string_view name : rest) {
            const auto other = index_.label_id(name);
            if (!other)
                continue;
            const uint64_t c = label_count(*other);
            // On equal counts the smaller id wins, so the choice does not depend on the order the
            // labels were written in. Starting from id 7 with count 10, id 9 with 4 replaces it,
            // then id 3 with 4 replaces that.
            if (c < count || (c == count && *other < id)) {
                count = c;
                id = *other;
            }
        }
        return id;
    }

    // Returns the node's variable and adds a pin for each condition on it. A name used again gets
    // the same variable, so the conditions of all its occurrences pile up on that variable and
    // must hold together.
    uint8_t node_var(const Descriptor* desc) {
        const uint8_t var = desc && desc->var ? var_number(*desc->var) : fresh_var();
        if (desc == nullptr)
            return var;
        if (!join_can_test(*desc))
            throw Refused{};
        const LabelType& label = desc->dtype.label;
        const std::vector<std::string_view> names = label.conjunct_label_refs();
        if (!names.empty()) {
            for (std::string_view name : names)
                out_.pins.push_back(
                    LtjPin{{var}, LtjNodeFilter{LtjNodeFilter::Label{std::string(name), var}}});
        } else if (!any_label(label)) {
            out_.pins.push_back(LtjPin{{var}, LtjNodeFilter{LtjNodeFilter::LabelExpr{label, var}}});
        }
        if (auto record = record_of(*desc))
            out_.pins.push_back(
                LtjPin{{var}, LtjNodeFilter{LtjNodeFilter::Record{std::move(*record), var}}});
        for (const ValuePred& p : desc->value_preds)
            out_.pins.push_back(
                LtjPin{{var}, LtjNodeFilter{LtjNodeFilter::Property{p.prop, p.value, p.op, var}}});
        return var;
    }

    uint8_t new_var(std::string name) {
        // Checked before the name is added, so variable numbers stay below kMaxLtjVariables. The
        // text has to be stored before the throw.
        if (out_.names.size() >= kMaxLtjVariables) {
            too_many_ = fmt::format(
                "the pattern needs more than {} join variables (named and unnamed nodes and edge "
                "label variables together); the leapfrog join takes at most {}",
                kMaxLtjVariables, kMaxLtjVariables);
            throw Refused{};
        }
        out_.names.push_back(std::move(name));
        return static_cast<uint8_t>(out_.names.size() - 1);
    }

    uint8_t var_number(const std::string& name) {
        if (auto it = by_name_.find(name); it != by_name_.end())
            return it->second;
        const uint8_t v = new_var(name);
        by_name_.emplace(name, v);
        return v;
    }

    // A generated variable never shares a number with a named one, even one written "_ltj_0".
    uint8_t fresh_var() {
        // The name is not entered in by_name_, so a node really called "_ltj_0" finds no entry
        // there and gets a number of its own.
        const uint8_t v = new_var(fmt::format("_ltj_{}", counter_++));
        out_.generated.push_back(v);
        return v;
    }

    const TripleIndex& index_;
    LtjPattern out_;
    // Runs parallel to out_.segments: one entry per operand, set only for a lone node.
    std::vector<std::optional<uint8_t>> lone_nodes_;
    boost::unordered_flat_map<std::string, uint8_t, StringHash, std::equal_to<>> by_name_;
    uint64_t counter_ = 0;
    bool joined_ = false;
    // Stays empty when the pattern is refused for any reason other than the variable limit.
    std::string too_many_;
};

}  // namespace

bool LtjPattern::is_generated(uint8_t var) const {
    return std::find(generated.begin(), generated.end(), var) != generated.end();
}

Result<LtjPattern, LtjRefusal> extract_ltj_pattern(const PathPattern& pattern,
                                                   const TripleIndex& index) {
    Extractor x(index);
    try {
        x.walk_join(pattern);
        x.check_edge_names();
    } catch (const Refused&) {
        return Err{LtjRefusal{x.too_many()}};
    }
    LtjPattern p = x.take();
    // A pattern of nodes alone has nothing to join and is refused without a text.
    if (p.atoms.empty())
        return Err{LtjRefusal{}};
    std::vector<std::optional<uint8_t>> lone = x.take_lone_nodes();
    // Both lists are empty when there was no comma, so the loop then does nothing.
    for (size_t i = 0; i < p.segments.size(); ++i)
        p.segments[i].lone_node = lone[i];
    return p;
}

// Searches all subpatterns with an explicit stack and stops at the first hit. It also descends
// into forms that the extraction refuses.
bool pattern_has_any_direction_edge(const PathPattern& pattern) {
    std::vector<const PathPattern*> stack{&pattern};
    while (!stack.empty()) {
        const PathPattern* p = stack.back();
        stack.pop_back();
        if (p->is<PathPattern::EdgeAnyDirection>())
            return true;
        for_each_subpattern(*p, [&](const PathPattern& child) { stack.push_back(&child); });
    }
    return false;
}

bool anydir_ltj_disabled() {
    return env_flag("MIRELO_DISABLE_ANYDIR_LTJ");
}

}  // namespace mirelo
