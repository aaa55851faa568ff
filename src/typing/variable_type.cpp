/*
 * Implements the algebra of variable types, the trees that say what a pattern variable may be
 * bound to. restrict_to_schema ties the parts together: it filters schema entries with
 * may_conform_to, narrows the survivors with meet, drops those that is_empty reports and joins the
 * rest with union_. That join grows a chain nested on its left side, one level per added entry, so
 * copying, destruction, comparison, folding and fmt handle the left spine in loops. The static
 * operations return new values and keep no state between calls.
 */
#include "typing/variable_type.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace mirelo {

namespace {

DescriptorType unconstrained() {
    return DescriptorType{LabelType::Star{}, PropertyType::Open{}};
}

// True for the alternatives that hold boxes, and must agree with take_children. The destructor
// returns early when this is false, so a boxed alternative left out here would be torn down by
// plain recursion.
bool has_children(const VariableType& t) {
    return t.is<VariableType::EdgeDirectional>() || t.is<VariableType::EdgeNonDirectional>() ||
           t.is<VariableType::Union>() || t.is<VariableType::Group>();
}

// Moves onto the stack just those children that hold boxes themselves. Leaf children stay in place
// and die with their parent, at a depth of one.
void take_children(VariableType& t, std::vector<std::unique_ptr<VariableType>>& stack) {
    auto take = [&](Box<VariableType>& b) {
        // The null test matters because the destructor runs again on nodes whose boxes were
        // released here earlier.
        if (b && has_children(*b))
            stack.push_back(b.release());
    };
    if (auto* e = t.get_if<VariableType::EdgeDirectional>()) {
        take(e->left);
        take(e->right);
    } else if (auto* e = t.get_if<VariableType::EdgeNonDirectional>()) {
        take(e->left);
        take(e->right);
    } else if (auto* u = t.get_if<VariableType::Union>()) {
        take(u->first);
        take(u->second);
    } else if (auto* g = t.get_if<VariableType::Group>()) {
        take(g->inner);
    }
}

// Both endpoints are Nodes and their descriptors may conform.
bool endpoint_conforms(const VariableType& x, const VariableType& y) {
    auto* xn = x.get_if<VariableType::Node>();
    auto* yn = y.get_if<VariableType::Node>();
    // An endpoint that is not a Node fails the test, even against an equal endpoint of the same
    // kind.
    return xn != nullptr && yn != nullptr && DescriptorType::may_conform_to(xn->desc, yn->desc);
}

// Directed: x is the more concrete side and y the demand, so swapping the arguments can change the
// answer. The records are examined only once the labels satisfy.
bool desc_conforms(const DescriptorType& x, const DescriptorType& y) {
    return LabelType::satisfies(x.label, y.label) && PropertyType::may_conform_to(x.props, y.props);
}

template <class Edge>
void edge_debug(std::string_view name, const Edge& e, std::string& out) {
    out += name;
    out += " { desc: ";
    out += e.desc.debug();
    out += ", left: ";
    out += e.left->debug();
    out += ", right: ";
    out += e.right->debug();
    out += " }";
}

// The left spine of a union chain, outermost first, and the first non-union member under it.
std::vector<const VariableType::Union*> left_spine(const VariableType& t,
                                                   const VariableType*& base) {
    // For Union(Union(A, B), C) the spine is the outer union, then the inner one, and base is A.
    // Callers visit base first and then the spine in reverse, reading each second, which gives A,
    // B, C.
    std::vector<const VariableType::Union*> spine;
    const VariableType* x = &t;
    while (auto* u = x->get_if<VariableType::Union>()) {
        spine.push_back(u);
        x = u->first.get();
    }
    base = x;
    return spine;
}

// Folds f over the members of a union chain as the recursive definition
// f(Union(x, y)) = union(f(x), f(y)) would, without recursing down the left spine.
template <class F>
VariableType fold_union(const VariableType& t, F f) {
    const VariableType* base = nullptr;
    auto spine = left_spine(t, base);
    // For Union(Union(A, B), C) this computes union_(union_(f(A), f(B)), f(C)). A second operand
    // may itself be a union and is passed to f whole, so f has to accept unions.
    VariableType acc = f(*base);
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
        acc = VariableType::union_(std::move(acc), f(*(*it)->second));
    }
    return acc;
}

// Whether f holds for some non-union member of t, first members first.
template <class F>
bool any_member(const VariableType& t, F f) {
    // Unlike fold_union, this opens unions on both sides, so f sees only non-union members.
    // Pushing second before first makes first come off the stack next, which keeps the written
    // order and lets an early match end the walk.
    std::vector<const VariableType*> stack{&t};
    while (!stack.empty()) {
        const VariableType* x = stack.back();
        stack.pop_back();
        if (auto* u = x->get_if<VariableType::Union>()) {
            stack.push_back(u->second.get());
            stack.push_back(u->first.get());
        } else if (f(*x)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- DescriptorType ----

bool DescriptorType::operator==(const DescriptorType& other) const {
    return label == other.label && props == other.props;
}

void DescriptorType::fmt(std::string& out) const {
    const TypeMap* f = props.fields();
    // The order of the tests matters: f is dereferenced only once the record is known to be Open.
    // An open record that does list fields still prints in the long form.
    if (label.is<LabelType::Star>() && props.is<PropertyType::Open>() && f->empty()) {
        out += "*";
        return;
    }
    label.fmt(out);
    out += " ";
    props.fmt(out);
}

std::string DescriptorType::fmt() const {
    std::string out;
    fmt(out);
    return out;
}

std::string DescriptorType::debug() const {
    return "DescriptorType { label: " + label.debug() + ", props: " + props.debug() + " }";
}

bool DescriptorType::may_conform_to(const DescriptorType& x, const DescriptorType& y) {
    return desc_conforms(x, y);
}

DescriptorType DescriptorType::meet(const DescriptorType& x, const DescriptorType& y) {
    return DescriptorType{LabelType::meet(x.label, y.label), PropertyType::meet(x.props, y.props)};
}

// ---- VariableType ----

VariableType::~VariableType() {
    if (!has_children(*this))
        return;
    // Takes nested subtrees apart on a heap-allocated stack, so the call depth does not grow with
    // the depth of the tree.
    std::vector<std::unique_ptr<VariableType>> stack;
    take_children(*this, stack);
    while (!stack.empty()) {
        // The pointer is moved out before pop_back, so the node outlives its stack slot while its
        // own children are taken. It is destroyed at the end of the pass, with nothing but leaves
        // or null boxes below it.
        std::unique_ptr<VariableType> node = std::move(stack.back());
        stack.pop_back();
        take_children(*node, stack);
    }
}

VariableType VariableType::make_union(VariableType first, VariableType second) {
    return Union{std::move(first), std::move(second)};
}

VariableType VariableType::group(VariableType inner, uint64_t min_count) {
    return Group{std::move(inner), min_count};
}

const DescriptorType* VariableType::descriptor() const {
    if (auto* n = get_if<Node>())
        return &n->desc;
    if (auto* e = get_if<EdgeDirectional>())
        return &e->desc;
    if (auto* e = get_if<EdgeNonDirectional>())
        return &e->desc;
    return nullptr;
}

// Copies a left-nested union chain (restrictions to large schemas fold into one) without
// recursing once per member.
VariableType::VariableType(const VariableType& other) : v(Zero{}) {
    // dst is the slot to fill next and src the subtree that belongs there; both step down the left
    // side together.
    VariableType* dst = this;
    const VariableType* src = &other;
    while (auto* u = src->get_if<Union>()) {
        // The Zero is a placeholder for the left operand, overwritten by the next pass or by the
        // assignment after the loop. The second operand is copied by an ordinary recursive call,
        // so a chain nested to the right still recurses once per level.
        dst->v = Union{VariableType(Zero{}), *u->second};
        dst = dst->get_if<Union>()->first.get();
        src = u->first.get();
    }
    // src is no longer a union here, so this copies a leaf, an edge or a group, and recursion
    // follows only the nesting inside that member.
    dst->v = src->v;
}
// Being noexcept lets std::vector move elements when it grows; otherwise it would copy whole
// trees.
VariableType::VariableType(VariableType&&) noexcept = default;
VariableType& VariableType::operator=(const VariableType& other) {
    // The full copy is made before the old value is released, so assigning a type from one of its
    // own subtrees works. The inner assignment is the move form, so this does not call itself.
    if (this != &other)
        *this = VariableType(other);
    return *this;
}
VariableType& VariableType::operator=(VariableType&&) noexcept = default;

bool VariableType::operator==(const VariableType& other) const {
    // Compares pairs of subtrees from an explicit stack instead of recursing. The comparison is
    // structural and ordered: Union(A, B) differs from Union(B, A), and an undirected edge differs
    // from the same edge with its endpoints swapped.
    std::vector<std::pair<const VariableType*, const VariableType*>> stack{{this, &other}};
    auto edge = [&](const auto& e, const auto& f) {
        if (!(e.desc == f.desc))
            return false;
        stack.emplace_back(e.right.get(), f.right.get());
        stack.emplace_back(e.left.get(), f.left.get());
        return true;
    };
    while (!stack.empty()) {
        auto [a, b] = stack.back();
        stack.pop_back();
        // Equal tags guarantee that the get_if calls on b below find the same alternative. Null,
        // Path and Zero carry no data, so for them this test settles equality.
        if (a->tag() != b->tag())
            return false;
        if (auto* n = a->get_if<Node>()) {
            if (!(n->desc == b->get_if<Node>()->desc))
                return false;
        } else if (auto* e = a->get_if<EdgeDirectional>()) {
            if (!edge(*e, *b->get_if<EdgeDirectional>()))
                return false;
        } else if (auto* e = a->get_if<EdgeNonDirectional>()) {
            if (!edge(*e, *b->get_if<EdgeNonDirectional>()))
                return false;
        } else if (auto* u = a->get_if<Union>()) {
            auto* w = b->get_if<Union>();
            stack.emplace_back(u->second.get(), w->second.get());
            stack.emplace_back(u->first.get(), w->first.get());
        } else if (auto* g = a->get_if<Group>()) {
            auto* h = b->get_if<Group>();
            if (g->min_count != h->min_count)
                return false;
            stack.emplace_back(g->inner.get(), h->inner.get());
        } else if (auto* sc = a->get_if<Scalar>()) {
            if (!(sc->type == b->get_if<Scalar>()->type))
                return false;
        }
    }
    return true;
}

void VariableType::fmt(std::string& out) const {
    if (auto* n = get_if<Node>()) {
        out += "⸨";
        n->desc.fmt(out);
        out += "⸩";
    } else if (auto* e = get_if<EdgeDirectional>()) {
        e->left->fmt(out);
        out += "-[";
        e->desc.fmt(out);
        out += "]->";
        e->right->fmt(out);
    } else if (auto* e = get_if<EdgeNonDirectional>()) {
        e->left->fmt(out);
        out += "-[";
        e->desc.fmt(out);
        out += "]-";
        e->right->fmt(out);
    } else if (is<Union>()) {
        const VariableType* base = nullptr;
        // Members print without parentheses, so Union(Union(A, B), C) and Union(A, Union(B, C))
        // both read "A + B + C". Use debug() where the nesting matters.
        auto spine = left_spine(*this, base);
        base->fmt(out);
        for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
            out += " + ";
            (*it)->second->fmt(out);
        }
    } else if (auto* g = get_if<Group>()) {
        out += "group<";
        g->inner->fmt(out);
        out += ">";
        // A minimum of 0 is left out: group<X> stands for zero or more, while a minimum of 2
        // prints group<X>[2..].
        if (g->min_count != 0)
            out += fmt::format("[{}..]", g->min_count);
    } else if (is<Null>()) {
        out += "Null";
    } else if (is<Path>()) {
        out += "path";
    } else if (auto* s = get_if<Scalar>()) {
        s->type.fmt(out);
    } else {
        out += "⊥";
    }
}

std::string VariableType::fmt() const {
    std::string out;
    fmt(out);
    return out;
}

std::string VariableType::debug() const {
    std::string out;
    if (auto* n = get_if<Node>()) {
        out += "Node(" + n->desc.debug() + ")";
    } else if (auto* e = get_if<EdgeDirectional>()) {
        edge_debug("EdgeDirectional", *e, out);
    } else if (auto* e = get_if<EdgeNonDirectional>()) {
        edge_debug("EdgeNonDirectional", *e, out);
    } else if (auto* u = get_if<Union>()) {
        out += "Union(" + u->first->debug() + ", " + u->second->debug() + ")";
    } else if (auto* g = get_if<Group>()) {
        out += fmt::format("Group({}, {})", g->inner->debug(), g->min_count);
    } else if (is<Null>()) {
        out += "Null";
    } else if (is<Path>()) {
        out += "Path";
    } else if (auto* s = get_if<Scalar>()) {
        out += "Scalar(" + s->type.debug() + ")";
    } else {
        out += "Zero";
    }
    return out;
}

bool VariableType::may_conform_to(const VariableType& x0, const VariableType& y0) {
    const VariableType* x = &x0;
    const VariableType* y = &y0;
    for (;;) {
        // Zero on the x side conforms to everything, vacuously. Zero on the y side accepts only
        // Zero or a union with a Zero member.
        if (x->is<Zero>())
            return true;
        // One conforming member of x is enough. x is split before y: for A + B against C + D, A is
        // tried against all of C + D, and then B if A fails. Below this point x is not a union.
        if (x->is<Union>()) {
            return any_member(*x, [&](const VariableType& m) { return may_conform_to(m, *y); });
        }
        if (x->tag() == y->tag()) {
            if (auto* n = x->get_if<Node>())
                return desc_conforms(n->desc, y->get_if<Node>()->desc);
            if (auto* e = x->get_if<EdgeDirectional>()) {
                auto* f = y->get_if<EdgeDirectional>();
                return desc_conforms(e->desc, f->desc) && endpoint_conforms(*e->left, *f->left) &&
                       endpoint_conforms(*e->right, *f->right);
            }
            if (auto* e = x->get_if<EdgeNonDirectional>()) {
                auto* f = y->get_if<EdgeNonDirectional>();
                if (!desc_conforms(e->desc, f->desc))
                    return false;
                // The endpoints must fit as a pair, either straight or crossed. One endpoint
                // matched straight and the other crossed is not accepted.
                if (endpoint_conforms(*e->left, *f->left) &&
                    endpoint_conforms(*e->right, *f->right)) {
                    return true;
                }
                return endpoint_conforms(*e->left, *f->right) &&
                       endpoint_conforms(*e->right, *f->left);
            }
            if (auto* g = x->get_if<Group>()) {
                auto* h = y->get_if<Group>();
                // x must promise at least as many repetitions as y asks for: [2..] passes against
                // [1..], but [0..] fails. The inner types are then compared by another pass of the
                // loop.
                if (h->min_count > g->min_count)
                    return false;
                x = g->inner.get();
                y = h->inner.get();
                continue;
            }
            if (auto* s = x->get_if<Scalar>()) {
                return SimpleType::may_conform_to(s->type, y->get_if<Scalar>()->type);
            }
            return true;  // Null, Path
        }
        // Reached when the tags differ. The first member is tried by recursion and the second by
        // looping, so Null against Node + Null fails on Node and then succeeds on Null.
        if (auto* u = y->get_if<Union>()) {
            if (may_conform_to(*x, *u->first))
                return true;
            y = u->second.get();
            continue;
        }
        return false;
    }
}

// Nodes and edges ask their record. A union joins the answers of its members in order, a group
// wraps the inner answer as a group, and Null reads as Null. Paths, scalars and Zero yield Zero,
// meaning no property type.
SimpleType VariableType::attribute_type(std::string_view name) const {
    if (const DescriptorType* d = descriptor())
        return d->props.lookup(name);
    if (is<Union>()) {
        const VariableType* base = nullptr;
        auto spine = left_spine(*this, base);
        SimpleType acc = base->attribute_type(name);
        for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
            acc = SimpleType::union_(std::move(acc), (*it)->second->attribute_type(name));
        }
        return acc;
    }
    if (auto* g = get_if<Group>())
        return SimpleType::group(g->inner->attribute_type(name));
    if (is<Null>())
        return SimpleType::Null{};
    return SimpleType::Zero{};
}

VariableType VariableType::any_directed_edge(DescriptorType desc) {
    return EdgeDirectional{std::move(desc), node(unconstrained()), node(unconstrained())};
}

VariableType VariableType::any_undirected_edge(DescriptorType desc) {
    return EdgeNonDirectional{std::move(desc), node(unconstrained()), node(unconstrained())};
}

VariableType VariableType::union_(VariableType a, VariableType b) {
    // Dropping Zero here is what removes failed alternatives from folds: a member whose meet or
    // restriction is Zero leaves no trace in the result.
    if (a.is<Zero>())
        return b;
    if (b.is<Zero>())
        return a;
    // Only whole operands are compared, so duplicates deeper in a chain stay: joining A + B with B
    // gives A + B + B. Callers must not rely on members being distinct.
    if (a == b)
        return a;
    return Union{std::move(a), std::move(b)};
}

VariableType VariableType::meet_directed_edges(const DescriptorType& d1, const VariableType& l1,
                                               const VariableType& r1, const DescriptorType& d2,
                                               const VariableType& l2, const VariableType& r2) {
    auto* ln1 = l1.get_if<Node>();
    auto* ln2 = l2.get_if<Node>();
    if (ln1 == nullptr || ln2 == nullptr)
        return Zero{};
    auto* rn1 = r1.get_if<Node>();
    auto* rn2 = r2.get_if<Node>();
    if (rn1 == nullptr || rn2 == nullptr)
        return Zero{};
    // The parts may still come out empty, for example when two records contradict each other. The
    // edge is returned anyway, and callers that care test is_empty.
    return EdgeDirectional{DescriptorType::meet(d1, d2),
                           node(DescriptorType::meet(ln1->desc, ln2->desc)),
                           node(DescriptorType::meet(rn1->desc, rn2->desc))};
}

VariableType VariableType::meet(const VariableType& a, const VariableType& b) {
    // Distributes over the members of a, so (A + B) met with C becomes the join of A with C and B
    // with C. From here on a is not a union.
    if (a.is<Union>())
        return fold_union(a, [&](const VariableType& m) { return meet(m, b); });
    if (a.tag() == b.tag()) {
        if (auto* n = a.get_if<Node>()) {
            return node(DescriptorType::meet(n->desc, b.get_if<Node>()->desc));
        }
        if (auto* e = a.get_if<EdgeDirectional>()) {
            auto* f = b.get_if<EdgeDirectional>();
            return meet_directed_edges(e->desc, *e->left, *e->right, f->desc, *f->left, *f->right);
        }
        if (auto* e = a.get_if<EdgeNonDirectional>()) {
            auto* f = b.get_if<EdgeNonDirectional>();
            // Undirected endpoints can correspond in two ways, so both are computed, borrowing the
            // directed form as a carrier: m1 pairs left with left, m2 pairs left with right.
            VariableType m1 =
                meet_directed_edges(e->desc, *e->left, *e->right, f->desc, *f->left, *f->right);
            VariableType m2 =
                meet_directed_edges(e->desc, *e->left, *e->right, f->desc, *f->right, *f->left);
            auto* d1 = m1.get_if<EdgeDirectional>();
            auto* d2 = m2.get_if<EdgeDirectional>();
            if (d1 == nullptr || d2 == nullptr)
                return Zero{};
            // If both pairings give the same edge, as when f's two endpoints are equal, union_
            // keeps one. Otherwise both stay as alternatives, even if one of them is empty.
            return union_(
                EdgeNonDirectional{std::move(d1->desc), std::move(d1->left), std::move(d1->right)},
                EdgeNonDirectional{std::move(d2->desc), std::move(d2->left), std::move(d2->right)});
        }
        if (auto* g = a.get_if<Group>()) {
            auto* h = b.get_if<Group>();
            // Both minimums must hold, so the larger wins: [1..] met with [3..] gives [3..].
            return group(meet(*g->inner, *h->inner), std::max(g->min_count, h->min_count));
        }
    }
    if (b.is<Null>())
        return a.is<Null>() ? VariableType(Null{}) : VariableType(Zero{});
    // The operands are swapped, so b's members take the first side of the nested meets, which
    // decides whose labels and record come first. This must precede the test for a Null a: Null
    // met with Node + Null goes through here and yields Null, where that test would give Zero.
    if (b.is<Union>())
        return fold_union(b, [&](const VariableType& m) { return meet(m, a); });
    if (a.is<Null>())
        return Zero{};
    if (a.is<Path>() && b.is<Path>())
        return Path{};
    if (auto* s = a.get_if<Scalar>()) {
        if (auto* t = b.get_if<Scalar>())
            return scalar(SimpleType::meet(s->type, t->type));
    }
    return Zero{};
}

// For nodes and edges emptiness is judged by the records, not the labels; one empty endpoint makes
// the whole edge empty. A union is empty only when each of its members is. Null and Path are not
// empty.
bool VariableType::is_empty() const {
    if (auto* n = get_if<Node>())
        return n->desc.props.is_empty();
    if (auto* e = get_if<EdgeDirectional>()) {
        return e->desc.props.is_empty() || e->left->is_empty() || e->right->is_empty();
    }
    if (auto* e = get_if<EdgeNonDirectional>()) {
        return e->desc.props.is_empty() || e->left->is_empty() || e->right->is_empty();
    }
    if (is<Union>())
        return !any_member(*this, [](const VariableType& m) { return !m.is_empty(); });
    // A group that allows zero repetitions has a value even if its inner type is empty, so
    // group<⊥> with minimum 0 is not empty, while with minimum 1 it is.
    if (auto* g = get_if<Group>())
        return g->min_count > 0 && g->inner->is_empty();
    if (auto* s = get_if<Scalar>())
        return s->type.is_empty();
    return is<Zero>();
}

VariableType VariableType::restrict_to_schema(const Schema& schema, const VariableType& a) {
    const std::vector<VariableType>* list = nullptr;
    if (a.is<Node>()) {
        list = &schema.nodes;
    } else if (a.is<EdgeDirectional>() || a.is<EdgeNonDirectional>()) {
        list = &schema.edges;
    }
    if (list != nullptr) {
        VariableType r = Zero{};
        for (const VariableType& s : *list) {
            // The schema entry goes first because conformance is directed. This also skips
            // directed entries for an undirected pattern and the reverse, since their tags differ.
            if (!may_conform_to(s, a))
                continue;
            // With the entry as first operand, its labels and record lead in the result.
            // Conforming is only a "may", so the meet can still be empty and is tested before it
            // joins r. Survivors A, B, C build Union(Union(A, B), C); with none, r stays Zero.
            VariableType m = meet(s, a);
            if (!m.is_empty())
                r = union_(std::move(r), std::move(m));
        }
        return r;
    }
    if (a.is<Union>()) {
        return fold_union(a, [&](const VariableType& m) { return restrict_to_schema(schema, m); });
    }
    // The minimum is kept even when the inner type shrinks to Zero, so a group that must repeat
    // becomes empty and one with minimum 0 does not.
    if (auto* g = a.get_if<Group>())
        return group(restrict_to_schema(schema, *g->inner), g->min_count);
    // Null, Path, Scalar and Zero do not depend on the schema's lists and pass through unchanged.
    return a;
}

// ---- Schema ----

std::shared_ptr<const Schema> Schema::create(std::vector<VariableType> nodes,
                                             std::vector<VariableType> edges) {
    // Both lists are taken by value and moved on, so a caller that moves its vectors in copies no
    // type trees.
    return std::make_shared<const Schema>(Schema{std::move(nodes), std::move(edges)});
}

std::shared_ptr<const Schema> Schema::permissive() {
    std::vector<VariableType> nodes;
    nodes.push_back(VariableType::node(unconstrained()));
    std::vector<VariableType> edges;
    // Both edge forms are listed because an entry of one form does not conform to a pattern of the
    // other; with just one, restriction would turn the other form into Zero.
    edges.push_back(VariableType::any_directed_edge(unconstrained()));
    edges.push_back(VariableType::any_undirected_edge(unconstrained()));
    return create(std::move(nodes), std::move(edges));
}

std::string Schema::debug() const {
    std::string out = "Schema { nodes: [";
    for (std::size_t i = 0; i < nodes.size(); ++i)
        out += (i ? ", " : "") + nodes[i].debug();
    out += "], edges: [";
    for (std::size_t i = 0; i < edges.size(); ++i)
        out += (i ? ", " : "") + edges[i].debug();
    out += "] }";
    return out;
}

}  // namespace mirelo
