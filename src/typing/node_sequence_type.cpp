#include "typing/node_sequence_type.h"

#include <utility>

namespace mirelo {

namespace {

// Two partial results of a distributed concat: an empty side is dropped.
NodeSequenceType combine(NodeSequenceType r1, NodeSequenceType r2) {
    if (r1.is_empty()) return r2;
    if (r2.is_empty()) return r1;
    return NodeSequenceType::union_(std::move(r1), std::move(r2));
}

}  // namespace

NodeSequenceType::NodeSequenceType(const NodeSequenceType&) = default;
NodeSequenceType::NodeSequenceType(NodeSequenceType&&) noexcept = default;
NodeSequenceType& NodeSequenceType::operator=(const NodeSequenceType&) = default;
NodeSequenceType& NodeSequenceType::operator=(NodeSequenceType&&) noexcept = default;
NodeSequenceType::~NodeSequenceType() = default;

bool NodeSequenceType::operator==(const NodeSequenceType& other) const {
    if (tag() != other.tag()) return false;
    if (auto* s = get_if<Start>()) return s->desc == other.get_if<Start>()->desc;
    if (auto* s = get_if<Step>()) {
        auto* t = other.get_if<Step>();
        return s->desc == t->desc && *s->previous == *t->previous;
    }
    if (auto* u = get_if<Union>()) {
        auto* w = other.get_if<Union>();
        return *u->first == *w->first && *u->second == *w->second;
    }
    return true;
}

std::string NodeSequenceType::debug() const {
    if (auto* s = get_if<Start>()) return "Start(" + s->desc.debug() + ")";
    if (auto* s = get_if<Step>()) return "Step(" + s->desc.debug() + ", " + s->previous->debug() + ")";
    if (auto* u = get_if<Union>()) return "Union(" + u->first->debug() + ", " + u->second->debug() + ")";
    return "Empty";
}

NodeSequenceType NodeSequenceType::from_variable_type(const VariableType& t,
                                                      EdgeDirection direction) {
    if (auto* n = t.get_if<VariableType::Node>()) return Start{n->desc};
    if (auto* e = t.get_if<VariableType::EdgeDirectional>()) {
        return from_edge(*e->left, *e->right, direction);
    }
    if (auto* e = t.get_if<VariableType::EdgeNonDirectional>()) {
        return from_edge(*e->left, *e->right, EdgeDirection::AnyDirection);
    }
    if (auto* u = t.get_if<VariableType::Union>()) {
        return union_(from_variable_type(*u->first, direction),
                      from_variable_type(*u->second, direction));
    }
    return Empty{};
}

NodeSequenceType NodeSequenceType::from_edge(const VariableType& left, const VariableType& right,
                                             EdgeDirection direction) {
    auto* l = left.get_if<VariableType::Node>();
    auto* r = right.get_if<VariableType::Node>();
    if (l == nullptr || r == nullptr) return Empty{};
    auto forward = [&] { return NodeSequenceType(Step{r->desc, Start{l->desc}}); };
    auto backward = [&] { return NodeSequenceType(Step{l->desc, Start{r->desc}}); };
    switch (direction) {
        case EdgeDirection::Right: return forward();
        case EdgeDirection::Left: return backward();
        case EdgeDirection::AnyDirection:
        case EdgeDirection::Undirected: break;
    }
    return union_(forward(), backward());
}

NodeSequenceType NodeSequenceType::extend(NodeSequenceType s, const VariableType& t) {
    if (auto* n = t.get_if<VariableType::Node>()) {
        NodeSequenceType r = Step{n->desc, std::move(s)};
        if (r.is_empty()) return Empty{};
        return r;
    }
    if (auto* u = t.get_if<VariableType::Union>()) {
        NodeSequenceType first = extend(s, *u->first);
        return union_(std::move(first), extend(std::move(s), *u->second));
    }
    if (auto* g = t.get_if<VariableType::Group>()) return extend(std::move(s), *g->inner);
    return Empty{};
}

NodeSequenceType NodeSequenceType::concat(const Schema& schema, const NodeSequenceType& p,
                                          const NodeSequenceType& q) {
    if (p.is<Empty>()) return Empty{};
    if (auto* qs = q.get_if<Start>()) {
        if (auto* pu = p.get_if<Union>()) {
            return combine(concat(schema, *pu->first, q), concat(schema, *pu->second, q));
        }
        auto* ps = p.get_if<Start>();
        auto* pp = p.get_if<Step>();
        const DescriptorType& dp = ps != nullptr ? ps->desc : pp->desc;
        std::vector<VariableType> candidates =
            schema_node_candidates(schema, VariableType::node(DescriptorType::meet(dp, qs->desc)));
        std::vector<NodeSequenceType> alternatives;
        alternatives.reserve(candidates.size());
        for (VariableType& c : candidates) {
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
        if (r.is_empty()) return Empty{};
        return r;
    }
    if (auto* qu = q.get_if<Union>()) {
        return combine(concat(schema, p, *qu->first), concat(schema, p, *qu->second));
    }
    return Empty{};
}

VariableType NodeSequenceType::first_node_type() const {
    const NodeSequenceType* s = this;
    while (auto* step = s->get_if<Step>()) s = step->previous.get();
    if (auto* start = s->get_if<Start>()) return VariableType::node(start->desc);
    if (auto* u = s->get_if<Union>()) {
        return VariableType::union_(u->first->first_node_type(), u->second->first_node_type());
    }
    return VariableType::Zero{};
}

VariableType NodeSequenceType::last_node_type() const {
    if (auto* s = get_if<Start>()) return VariableType::node(s->desc);
    if (auto* s = get_if<Step>()) return VariableType::node(s->desc);
    if (auto* u = get_if<Union>()) {
        return VariableType::union_(u->first->last_node_type(), u->second->last_node_type());
    }
    return VariableType::Zero{};
}

bool NodeSequenceType::is_empty() const {
    const NodeSequenceType* s = this;
    for (;;) {
        if (auto* step = s->get_if<Step>()) {
            if (step->desc.props.is_empty()) return true;
            s = step->previous.get();
            continue;
        }
        if (auto* start = s->get_if<Start>()) return start->desc.props.is_empty();
        if (auto* u = s->get_if<Union>()) return u->first->is_empty() && u->second->is_empty();
        return true;
    }
}

NodeSequenceType NodeSequenceType::union_(NodeSequenceType a, NodeSequenceType b) {
    if (a.is<Empty>()) return b;
    if (b.is<Empty>()) return a;
    if (a == b) return a;
    return Union{std::move(a), std::move(b)};
}

NodeSequenceType NodeSequenceType::union_all(std::vector<NodeSequenceType> list) {
    if (list.empty()) return Empty{};
    NodeSequenceType acc = std::move(list.front());
    for (std::size_t i = 1; i < list.size(); ++i) acc = union_(std::move(acc), std::move(list[i]));
    return acc;
}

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
