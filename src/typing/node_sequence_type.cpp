/*
 * Models the nodes a path can run through as a linked type: a Start holds the first node, each
 * Step adds a later node on top of its previous sequence, and a Union holds alternatives. The
 * outermost Step is therefore the last node of the path. Sequences are built from edge types,
 * lengthened by extend and glued together by concat, which narrows the shared node against the
 * schema. When alternatives multiply, bounded replaces a large type by a coarser one from widened.
 * Copying, comparing and destroying follow long chains with loops or heap stacks to spare the call
 * stack.
 */
#include "typing/node_sequence_type.h"

#include <memory>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>

#include "base/siphash.h"

namespace mirelo {

namespace {

// Two partial results of a distributed concat: an empty side is dropped.
NodeSequenceType combine(NodeSequenceType r1, NodeSequenceType r2) {
    // Uses the deep is_empty test, so a side made of unsatisfiable sequences is dropped too,
    // whereas union_ itself drops just the literal Empty.
    if (r1.is_empty()) return r2;
    if (r2.is_empty()) return r1;
    return NodeSequenceType::union_(std::move(r1), std::move(r2));
}

bool has_children(const NodeSequenceType& t) {
    return t.is<NodeSequenceType::Step>() || t.is<NodeSequenceType::Union>();
}

void take_children(NodeSequenceType& t, std::vector<std::unique_ptr<NodeSequenceType>>& stack) {
    auto take = [&](Box<NodeSequenceType>& b) {
        // A box can be null once its content has been moved or released. Children without
        // descendants stay in place, since destroying them cannot recurse far.
        if (b && has_children(*b)) stack.push_back(b.release());
    };
    if (auto* s = t.get_if<NodeSequenceType::Step>()) {
        take(s->previous);
    } else if (auto* u = t.get_if<NodeSequenceType::Union>()) {
        take(u->first);
        take(u->second);
    }
}

// Folds f over the members of a union chain as f(Union(x, y)) = union(f(x), f(y)) would,
// without recursing down the left spine (a junction may have many schema candidates).
template <class F>
VariableType fold_union(const NodeSequenceType& t, F f) {
    std::vector<const NodeSequenceType::Union*> spine;
    const NodeSequenceType* x = &t;
    while (auto* u = x->get_if<NodeSequenceType::Union>()) {
        spine.push_back(u);
        x = u->first.get();
    }
    VariableType acc = f(*x);
    // The spine was gathered from the outside in, so it is replayed backwards to join members in
    // their original order: ((a, b), c) gives f(a), then b, then c.
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
        acc = VariableType::union_(std::move(acc), f(*(*it)->second));
    }
    return acc;
}

// The same fold into a sequence, joining partial results with `join`.
template <class F, class J>
NodeSequenceType fold_seq(const NodeSequenceType& t, F f, J join) {
    std::vector<const NodeSequenceType::Union*> spine;
    const NodeSequenceType* x = &t;
    while (auto* u = x->get_if<NodeSequenceType::Union>()) {
        spine.push_back(u);
        x = u->first.get();
    }
    NodeSequenceType acc = f(*x);
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
        // The caller picks the join; concat passes combine so that members with no possible
        // sequence disappear from the result.
        acc = join(std::move(acc), f(*(*it)->second));
    }
    return acc;
}

// The same over a union of variable types.
template <class F>
NodeSequenceType fold_variable_union(const VariableType& t, F f) {
    std::vector<const VariableType::Union*> spine;
    const VariableType* x = &t;
    while (auto* u = x->get_if<VariableType::Union>()) {
        spine.push_back(u);
        x = u->first.get();
    }
    NodeSequenceType acc = f(*x);
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
        // Members that map to Empty vanish in union_, so a union with some unsuitable members
        // still yields the sequences of the others.
        acc = NodeSequenceType::union_(std::move(acc), f(*(*it)->second));
    }
    return acc;
}

}  // namespace

// Copies along the first member of unions and the previous sequence of steps iteratively.
NodeSequenceType::NodeSequenceType(const NodeSequenceType& other) : v(Empty{}) {
    NodeSequenceType* dst = this;
    const NodeSequenceType* src = &other;
    for (;;) {
        if (auto* u = src->get_if<Union>()) {
            // An Empty placeholder goes in as the first member, and the next round overwrites it
            // with the real one. The second member is copied by this same constructor, so only
            // that side recurses.
            dst->v = Union{NodeSequenceType(Empty{}), *u->second};
            dst = dst->get_if<Union>()->first.get();
            src = u->first.get();
        } else if (auto* s = src->get_if<Step>()) {
            dst->v = Step{s->desc, NodeSequenceType(Empty{})};
            // The target has to be looked up again after the assignment, as the new Step has just
            // been created inside dst.
            dst = dst->get_if<Step>()->previous.get();
            src = s->previous.get();
        } else {
            // Only Start and Empty arrive here, so copying the variant does not descend any
            // further.
            dst->v = src->v;
            return;
        }
    }
}
NodeSequenceType::NodeSequenceType(NodeSequenceType&&) noexcept = default;
NodeSequenceType& NodeSequenceType::operator=(const NodeSequenceType& other) {
    // The copy is complete before the old value is dropped, so assigning a sequence from a part of
    // itself works, and a copy that throws leaves the target as it was.
    if (this != &other) *this = NodeSequenceType(other);
    return *this;
}
NodeSequenceType& NodeSequenceType::operator=(NodeSequenceType&&) noexcept = default;
// The default destructor would recurse once per step and could exhaust the call stack on a long
// chain. Owned children are moved to a heap stack instead, so each node dies after its deeper
// descendants have been detached.
NodeSequenceType::~NodeSequenceType() {
    if (!has_children(*this)) return;
    std::vector<std::unique_ptr<NodeSequenceType>> stack;
    take_children(*this, stack);
    while (!stack.empty()) {
        std::unique_ptr<NodeSequenceType> node = std::move(stack.back());
        stack.pop_back();
        // Must happen before node goes out of scope at the end of the round. Its own destructor
        // then finds null boxes or leaves and takes nothing more.
        take_children(*node, stack);
    }
}

// Equality is structural, so a union of A and B differs from a union of B and A, even though both
// allow the same sequences.
bool NodeSequenceType::operator==(const NodeSequenceType& other) const {
    std::vector<std::pair<const NodeSequenceType*, const NodeSequenceType*>> stack{{this, &other}};
    while (!stack.empty()) {
        auto [a, b] = stack.back();
        stack.pop_back();
        // Once the tags agree, the lookups on b below cannot return null.
        if (a->tag() != b->tag()) return false;
        if (auto* s = a->get_if<Start>()) {
            if (!(s->desc == b->get_if<Start>()->desc)) return false;
        } else if (auto* s = a->get_if<Step>()) {
            auto* t = b->get_if<Step>();
            if (!(s->desc == t->desc)) return false;
            stack.emplace_back(s->previous.get(), t->previous.get());
        } else if (auto* u = a->get_if<Union>()) {
            auto* w = b->get_if<Union>();
            stack.emplace_back(u->second.get(), w->second.get());
            stack.emplace_back(u->first.get(), w->first.get());
        }
    }
    return true;
}

// Prints the last node first, following the nesting: a path from A to B reads Step(B, Start(A)).
// It recurses once per level, unlike the comparison above.
std::string NodeSequenceType::debug() const {
    if (auto* s = get_if<Start>()) return "Start(" + s->desc.debug() + ")";
    if (auto* s = get_if<Step>()) return "Step(" + s->desc.debug() + ", " + s->previous->debug() + ")";
    if (auto* u = get_if<Union>()) return "Union(" + u->first->debug() + ", " + u->second->debug() + ")";
    return "Empty";
}

// Gives the node sequence a single element covers: one node for a node, two for an edge. Kinds
// without nodes of this sort, such as scalars and groups, give Empty.
NodeSequenceType NodeSequenceType::from_variable_type(const VariableType& t,
                                                      EdgeDirection direction) {
    if (auto* n = t.get_if<VariableType::Node>()) return Start{n->desc};
    if (auto* e = t.get_if<VariableType::EdgeDirectional>()) {
        return from_edge(*e->left, *e->right, direction);
    }
    if (auto* e = t.get_if<VariableType::EdgeNonDirectional>()) {
        // A non-directional edge can be crossed both ways, so the requested direction is
        // disregarded.
        return from_edge(*e->left, *e->right, EdgeDirection::AnyDirection);
    }
    if (t.is<VariableType::Union>()) {
        return fold_variable_union(
            t, [&](const VariableType& m) { return from_variable_type(m, direction); });
    }
    return Empty{};
}

NodeSequenceType NodeSequenceType::from_edge(const VariableType& left, const VariableType& right,
                                             EdgeDirection direction) {
    auto* l = left.get_if<VariableType::Node>();
    auto* r = right.get_if<VariableType::Node>();
    // Both endpoints must be plain node types; a union or any other kind at either end gives
    // Empty.
    if (l == nullptr || r == nullptr) return Empty{};
    // With left A and right B, forward is A then B, stored as Step{B, Start{A}}, and backward is B
    // then A.
    auto forward = [&] { return NodeSequenceType(Step{r->desc, Start{l->desc}}); };
    auto backward = [&] { return NodeSequenceType(Step{l->desc, Start{r->desc}}); };
    switch (direction) {
        case EdgeDirection::Right: return forward();
        case EdgeDirection::Left: return backward();
        case EdgeDirection::AnyDirection:
        case EdgeDirection::Undirected: break;
    }
    // Both remaining directions allow either order. If the two endpoints have equal descriptors,
    // union_ folds the two sequences into one.
    return union_(forward(), backward());
}

// Appends t as the new last node. A union of nodes gives one lengthened copy of s per member, and
// a group contributes its inner type once.
NodeSequenceType NodeSequenceType::extend(NodeSequenceType s, const VariableType& t) {
    if (auto* n = t.get_if<VariableType::Node>()) {
        NodeSequenceType r = Step{n->desc, std::move(s)};
        // An unsatisfiable record anywhere in the only alternative makes the whole sequence
        // impossible, so it shrinks to a plain Empty that later steps can recognise cheaply.
        if (r.is_empty()) return Empty{};
        return r;
    }
    if (t.is<VariableType::Union>()) {
        return fold_variable_union(t, [&](const VariableType& m) { return extend(s, m); });
    }
    if (auto* g = t.get_if<VariableType::Group>()) return extend(std::move(s), *g->inner);
    return Empty{};
}

// Glues q behind p so that the last node of p and the first node of q become one. It recurses down
// q to its Start, merges there, and puts the later nodes of q back on top. For p = A, B and q = C,
// D the result is A, then B met with C, then D.
NodeSequenceType NodeSequenceType::concat(const Schema& schema, const NodeSequenceType& p,
                                          const NodeSequenceType& q) {
    if (p.is<Empty>()) return Empty{};
    if (auto* qs = q.get_if<Start>()) {
        if (p.is<Union>()) {
            return fold_seq(
                p, [&](const NodeSequenceType& m) { return concat(schema, m, q); }, combine);
        }
        // Empty and Union were handled above, so p is a Start or a Step here and exactly one of
        // the pointers is set.
        auto* ps = p.get_if<Start>();
        auto* pp = p.get_if<Step>();
        const DescriptorType& dp = ps != nullptr ? ps->desc : pp->desc;
        // The merged descriptor is resolved to node types of the schema, each becoming its own
        // alternative. No candidate leaves the list empty, which union_all turns into Empty.
        std::vector<VariableType> candidates =
            schema_node_candidates(schema, VariableType::node(DescriptorType::meet(dp, qs->desc)));
        std::vector<NodeSequenceType> alternatives;
        alternatives.reserve(candidates.size());
        for (VariableType& c : candidates) {
            // The candidate list holds node types alone, so the lookup cannot be null.
            DescriptorType d = std::move(c.get_if<VariableType::Node>()->desc);
            if (ps != nullptr) {
                alternatives.emplace_back(Start{std::move(d)});
            } else {
                alternatives.emplace_back(Step{std::move(d), *pp->previous});
            }
        }
        return union_all(std::move(alternatives));
    }
    if (auto* qs = q.get_if<Step>()) {
        NodeSequenceType r = Step{qs->desc, concat(schema, p, *qs->previous)};
        // If the junction further down failed, the nodes stacked on top cannot rescue it, so the
        // whole result becomes Empty.
        if (r.is_empty()) return Empty{};
        return r;
    }
    if (q.is<Union>()) {
        return fold_seq(
            q, [&](const NodeSequenceType& m) { return concat(schema, p, m); }, combine);
    }
    return Empty{};
}

// The first node lies at the bottom of the chain. A union found there is answered member by
// member, which covers sequences that share later nodes but start differently.
VariableType NodeSequenceType::first_node_type() const {
    const NodeSequenceType* s = this;
    while (auto* step = s->get_if<Step>()) s = step->previous.get();
    if (auto* start = s->get_if<Start>()) return VariableType::node(start->desc);
    if (s->is<Union>()) {
        return fold_union(*s, [](const NodeSequenceType& m) { return m.first_node_type(); });
    }
    return VariableType::Zero{};
}

// The last node is the outermost descriptor, so the previous sequence is not looked at.
VariableType NodeSequenceType::last_node_type() const {
    if (auto* s = get_if<Start>()) return VariableType::node(s->desc);
    if (auto* s = get_if<Step>()) return VariableType::node(s->desc);
    if (is<Union>()) {
        return fold_union(*this, [](const NodeSequenceType& m) { return m.last_node_type(); });
    }
    return VariableType::Zero{};
}

bool NodeSequenceType::is_empty() const {
    // Empty unless some union member has a sequence whose every record is satisfiable.
    std::vector<const NodeSequenceType*> members{this};
    while (!members.empty()) {
        const NodeSequenceType* s = members.back();
        members.pop_back();
        if (auto* u = s->get_if<Union>()) {
            members.push_back(u->second.get());
            members.push_back(u->first.get());
            continue;
        }
        bool empty = false;
        for (;;) {
            if (auto* step = s->get_if<Step>()) {
                // Only the property record decides here; labels are not consulted. One
                // unsatisfiable record anywhere along the chain rules out that member.
                if (step->desc.props.is_empty()) {
                    empty = true;
                    break;
                }
                s = step->previous.get();
                continue;
            }
            if (auto* start = s->get_if<Start>()) {
                empty = start->desc.props.is_empty();
            } else if (s->is<Union>()) {
                // A union below some steps needs its own answer, since the steps above are already
                // known to be satisfiable. Unions at the top level go through the members stack
                // instead and cost no recursion.
                empty = s->is_empty();
            } else {
                empty = true;
            }
            break;
        }
        if (!empty) return false;
    }
    return true;
}

NodeSequenceType NodeSequenceType::union_(NodeSequenceType a, NodeSequenceType b) {
    if (a.is<Empty>()) return b;
    if (b.is<Empty>()) return a;
    // Compares the two sides as wholes: A with A gives A, but joining A to an existing union of A
    // and B keeps the repeated A.
    if (a == b) return a;
    return Union{std::move(a), std::move(b)};
}

NodeSequenceType NodeSequenceType::union_all(std::vector<NodeSequenceType> list) {
    if (list.empty()) return Empty{};
    NodeSequenceType acc = std::move(list.front());
    // Adding members one at a time nests unions to the left, the shape that the folds above walk
    // in a loop.
    for (std::size_t i = 1; i < list.size(); ++i) acc = union_(std::move(acc), std::move(list[i]));
    return acc;
}

std::size_t NodeSequenceType::size_at_most(std::size_t limit) const {
    std::size_t n = 0;
    std::vector<const NodeSequenceType*> stack{this};
    // Stops as soon as the limit is passed, so the result is at most limit + 1 and the cost stays
    // bounded on huge types. With limit 3, a chain of ten nodes returns 4. Empty counts as
    // nothing.
    while (!stack.empty() && n <= limit) {
        const NodeSequenceType* s = stack.back();
        stack.pop_back();
        if (auto* step = s->get_if<Step>()) {
            ++n;
            stack.push_back(step->previous.get());
        } else if (auto* u = s->get_if<Union>()) {
            ++n;
            stack.push_back(u->second.get());
            stack.push_back(u->first.get());
        } else if (s->is<Start>()) {
            ++n;
        }
    }
    return n;
}

// Forgets the interior nodes and keeps distinct pairs of first and last node: A, B, C becomes A,
// C. If even the pairs are too many, only the last nodes survive. The collected descriptors point
// into this object and are copied when the result is built.
NodeSequenceType NodeSequenceType::widened() const {
    struct Ends {
        const DescriptorType* first;
        const DescriptorType* last;  // null for a one-node sequence
    };
    // Descriptors are told apart by their debug text, which is injective.
    std::vector<Ends> ends;
    boost::unordered_flat_set<std::string, StringHash, std::equal_to<>> seen;
    bool too_many = false;
    auto add = [&](Ends e) {
        std::string key = e.first->debug();
        // The separator keeps the two texts apart. A one-node sequence has nothing after it, so
        // its key differs from that of a pair with the same first node.
        key += '\0';
        if (e.last) key += e.last->debug();
        if (seen.contains(key)) return;
        // Known pairs return above, so repeats do not count against the cap; only a further
        // distinct pair sets the flag and ends the walk.
        if (ends.size() == kMaxWidenedEnds) {
            too_many = true;
            return;
        }
        seen.insert(std::move(key));
        ends.push_back(e);
    };
    // (sequence, the last node above it or null): empty members are skipped on the way.
    std::vector<std::pair<const NodeSequenceType*, const DescriptorType*>> stack{{this, nullptr}};
    while (!stack.empty() && !too_many) {
        auto [s, last] = stack.back();
        stack.pop_back();
        if (auto* u = s->get_if<Union>()) {
            stack.emplace_back(u->second.get(), last);
            stack.emplace_back(u->first.get(), last);
        } else if (auto* step = s->get_if<Step>()) {
            // The outermost Step is met first and holds the last node, so last is set once and
            // then passed down unchanged. An unsatisfiable step cuts off everything below it,
            // because each of those sequences would contain it.
            if (!step->desc.props.is_empty()) stack.emplace_back(step->previous.get(), last ? last : &step->desc);
        } else if (auto* start = s->get_if<Start>()) {
            if (!start->desc.props.is_empty()) add(Ends{&start->desc, last});
        }
    }
    std::vector<NodeSequenceType> out;
    if (!too_many) {
        for (const Ends& e : ends) {
            if (e.last) {
                out.emplace_back(Step{*e.last, Start{*e.first}});
            } else {
                out.emplace_back(Start{*e.first});
            }
        }
        return union_all(std::move(out));
    }
    // Too many distinct pairs: keep the last nodes only, after any first node.
    const DescriptorType any{LabelType::Star{}, PropertyType::Open{}};
    std::vector<const DescriptorType*> lasts;
    boost::unordered_flat_set<std::string, StringHash, std::equal_to<>> seen_last;
    std::vector<const NodeSequenceType*> walk{this};
    while (!walk.empty()) {
        const NodeSequenceType* s = walk.back();
        walk.pop_back();
        const DescriptorType* d = nullptr;
        if (auto* u = s->get_if<Union>()) {
            walk.push_back(u->second.get());
            walk.push_back(u->first.get());
            continue;
        }
        if (auto* step = s->get_if<Step>()) d = &step->desc;
        if (auto* start = s->get_if<Start>()) d = &start->desc;
        // Checks the whole sequence, not just its last node, so an impossible alternative does not
        // contribute its last node to the result.
        if (d == nullptr || s->is_empty()) continue;
        if (seen_last.insert(d->debug()).second) lasts.push_back(d);
    }
    for (const DescriptorType* d : lasts) out.emplace_back(Step{*d, Start{any}});
    return union_all(std::move(out));
}

NodeSequenceType NodeSequenceType::bounded(NodeSequenceType s) {
    // The count stops just past the limit, which is enough to tell small from large; a type of
    // exactly kWidenAbove parts is returned unchanged.
    if (s.size_at_most(kWidenAbove) <= kWidenAbove) return s;
    return s.widened();
}

// Narrows a node type to the schema and flattens the outcome into single node types, in union
// order. Other kinds are left out, so an empty list means the schema has no fitting node.
std::vector<VariableType> schema_node_candidates(const Schema& schema, const VariableType& n) {
    VariableType t = VariableType::restrict_to_schema(schema, n);
    std::vector<VariableType> out;
    std::vector<const VariableType*> stack{&t};
    while (!stack.empty()) {
        const VariableType* x = stack.back();
        stack.pop_back();
        if (x->is<VariableType::Node>()) {
            out.push_back(*x);
        } else if (auto* u = x->get_if<VariableType::Union>()) {
            stack.push_back(u->second.get());
            stack.push_back(u->first.get());
        }
    }
    return out;
}

}  // namespace mirelo
