/*
 * Copies, destroys, compares, prints and analyses path pattern trees. A chain nests on its left,
 * so the special members, equality and min_length follow that left or inner child (the spine) in a
 * loop and recurse just for right children and a few inner patterns. The yes/no searches and the
 * variable collectors use an explicit stack filled by push_children instead. Text output is plain
 * recursion that appends to one caller-supplied string. Lengths are computed in saturating
 * arithmetic, so large repeat bounds cannot wrap to a small number.
 */
#include "syntax/pattern.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/overloaded.h"

namespace mirelo {

namespace {

// Doubles as the saturation value: a length equal to it means "this many or more", not an exact
// count.
constexpr uint64_t kMaxLength = std::numeric_limits<uint64_t>::max();

// Compares against kMaxLength - b, which cannot wrap, instead of testing the sum afterwards. With
// a = kMaxLength - 1 and b = 3 the limit is kMaxLength - 3, a exceeds it, and the result is
// kMaxLength.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMaxLength - b ? kMaxLength : a + b; }
uint64_t saturating_mul(uint64_t a, uint64_t b) {
    // Must come before the division below, which needs b to be non-zero. For a = 2^63 and b = 2,
    // kMaxLength / 2 is 2^63 - 1, so a exceeds it and the product saturates.
    if (a == 0 || b == 0) return 0;
    return a > kMaxLength / b ? kMaxLength : a * b;
}

// An element without a descriptor uses its short spelling, so a right edge prints as "-->" when
// bare and as "-[", descriptor, "]->" otherwise.
void element_fmt(std::string& out, const std::optional<Descriptor>& desc, std::string_view open,
                 std::string_view close, std::string_view bare) {
    if (!desc) {
        out += bare;
        return;
    }
    out += open;
    desc->fmt(out);
    out += close;
}

}  // namespace

// Appends without clearing out, as the other appending fmt overloads here do; an unnamed element
// prints its type alone, with no colon.
void Descriptor::fmt(std::string& out) const {
    if (var) {
        out += *var;
        out += ": ";
    }
    dtype.fmt(out);
}

std::string Descriptor::fmt() const {
    std::string out;
    fmt(out);
    return out;
}

std::string_view path_mode_text(PathMode mode) {
    switch (mode) {
        case PathMode::Walk: return "WALK";
        case PathMode::Trail: return "TRAIL";
        case PathMode::Simple: return "SIMPLE";
        case PathMode::Acyclic: return "ACYCLIC";
    }
    // Reached just for a value outside the four enumerators, since each of them returns in the
    // switch.
    return "WALK";
}

void PathPrefix::fmt(std::string& out) const {
    // The mode carries its own leading space, so leaving out the default Walk leaves no gap: count
    // 2 gives "SHORTEST 2 PATHS" for Walk and "SHORTEST 2 TRAIL PATHS" for Trail. The All form
    // ignores this string and spells out the mode even when it is Walk.
    std::string m = mode == PathMode::Walk ? "" : fmt::format(" {}", path_mode_text(mode));
    std::visit(Overloaded{
                   [&](const SearchPrefix::All&) { out += path_mode_text(mode); },
                   [&](const SearchPrefix::Any& a) { out += fmt::format("ANY {}{}", a.count, m); },
                   [&](const SearchPrefix::ShortestPaths& s) {
                       out += fmt::format("SHORTEST {}{} PATHS", s.count, m);
                   },
                   [&](const SearchPrefix::ShortestGroups& s) {
                       out += fmt::format("SHORTEST {}{} GROUPS", s.count, m);
                   },
               },
               search.v);
}

std::string PathPrefix::fmt() const {
    std::string out;
    fmt(out);
    return out;
}

// Copy, destruction and equality go down the spine of a pattern (the left child of a chain
// node, the inner pattern of the others) in a loop: chains are as long as the parser allows.
namespace {

// The spine child of a pattern: the left child of Concat, Union and Join, the inner pattern of
// the one-child forms; null for elements.
Box<PathPattern>* spine_box(PathPattern& p) {
    return std::visit(
        [](auto& x) -> Box<PathPattern>* {
            // Forms are recognised by member name, not by type: a new form with a member called
            // left or pattern joins the spine automatically, and the copy constructor and
            // operator== then need to handle it too.
            if constexpr (requires { x.left; }) {
                return &x.left;
            } else if constexpr (requires { x.pattern; }) {
                return &x.pattern;
            } else {
                return nullptr;
            }
        },
        p.v);
}
const Box<PathPattern>* spine_box(const PathPattern& p) {
    // The cast only reuses the mutable overload; nothing is written, and the result is const again
    // for the caller.
    return spine_box(const_cast<PathPattern&>(p));
}

}  // namespace

// Builds the copy from the top down: dst is the node being filled and src its counterpart in the
// source. For ((a b) c) the passes write a chain node holding c, then one holding b, then the
// element a. The source must still own its spine children, as the loop follows them without a null
// check.
PathPattern::PathPattern(const PathPattern& other) : v(Node{}) {
    PathPattern* dst = this;
    const PathPattern* src = &other;
    for (;;) {
        const Box<PathPattern>* next = spine_box(*src);
        if (next == nullptr) {
            // An element has no spine child, so a plain variant copy ends the loop without
            // re-entering this constructor.
            dst->v = src->v;
            return;
        }
        // Copy the node with an element in place of its spine child, then fill that in.
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                // Copying x.right is the one place that recurses into another pattern, so stack
                // depth follows nesting on the right, not chain length. Each form with a spine
                // child needs a branch here: without one, dst would stay an element and the step
                // to its spine child below would follow a null pointer.
                if constexpr (requires { x.left; }) {
                    dst->v = T{Box<PathPattern>(PathPattern(Node{})), x.right};
                } else if constexpr (std::is_same_v<T, Filter>) {
                    dst->v = Filter{Box<PathPattern>(PathPattern(Node{})), x.condition};
                } else if constexpr (std::is_same_v<T, Repeat>) {
                    dst->v = Repeat{Box<PathPattern>(PathPattern(Node{})), x.lb, x.ub};
                } else if constexpr (std::is_same_v<T, Questioned>) {
                    dst->v = Questioned{Box<PathPattern>(PathPattern(Node{}))};
                } else if constexpr (std::is_same_v<T, Selected>) {
                    dst->v = Selected{x.prefix, Box<PathPattern>(PathPattern(Node{}))};
                } else if constexpr (std::is_same_v<T, Named>) {
                    dst->v = Named{x.var, Box<PathPattern>(PathPattern(Node{}))};
                }
            },
            src->v);
        // dst moves to the placeholder element just created, which the next pass overwrites.
        dst = spine_box(*dst)->get();
        src = next->get();
    }
}
PathPattern::PathPattern(PathPattern&&) noexcept = default;
PathPattern& PathPattern::operator=(const PathPattern& other) {
    // The copy is complete before the old tree is released, so a pattern can be assigned from one
    // of its own sub-patterns, and a copy that throws leaves the target unchanged.
    if (this != &other) *this = PathPattern(other);
    return *this;
}
PathPattern& PathPattern::operator=(PathPattern&&) noexcept = default;
PathPattern::~PathPattern() {
    // Detach the spine child before each node dies, so only the (shallow) right children of
    // chain nodes are destroyed recursively; no allocation.
    auto detach = [](PathPattern& p) -> std::unique_ptr<PathPattern> {
        Box<PathPattern>* next = spine_box(p);
        // The box may be empty after a move or an earlier release; null then ends the loop just as
        // an element does.
        return next != nullptr && *next ? next->release() : nullptr;
    };
    // In the loop, detach(*next) takes the grandchild out before the assignment deletes the old
    // node. That node's own destructor then finds an empty box and stops, so recursion along the
    // spine stays one level deep.
    std::unique_ptr<PathPattern> next = detach(*this);
    while (next) next = detach(*next);
}

bool PathPattern::operator==(const PathPattern& other) const {
    const PathPattern* a = this;
    const PathPattern* b = &other;
    for (;;) {
        // Guards the std::get below, which throws if b holds another form. Grouping counts as
        // well: (a b) c and a (b c) are unequal.
        if (a->v.index() != b->v.index()) return false;
        const bool same_node = std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                const T& y = std::get<T>(b->v);
                if constexpr (requires { x.left; }) {
                    // Compares just what the node holds beside its spine child, which the loop
                    // takes next; the right subtree is compared recursively.
                    return x.right == y.right;
                } else if constexpr (std::is_same_v<T, Filter>) {
                    return x.condition == y.condition;
                } else if constexpr (std::is_same_v<T, Repeat>) {
                    return x.lb == y.lb && x.ub == y.ub;
                } else if constexpr (std::is_same_v<T, Questioned>) {
                    // Nothing to compare but the inner pattern, which the next pass handles.
                    return true;
                } else if constexpr (std::is_same_v<T, Selected>) {
                    return x.prefix == y.prefix;
                } else if constexpr (std::is_same_v<T, Named>) {
                    return x.var == y.var;
                } else {
                    return x == y;
                }
            },
            a->v);
        if (!same_node) return false;
        const Box<PathPattern>* na = spine_box(*a);
        // Both sides hold the same form at this point, so b has no spine child either, and below
        // this line b's spine box is known to exist.
        if (na == nullptr) return true;
        a = na->get();
        b = spine_box(*b)->get();
    }
}

// Add to long chains on the left, as in concat(concat(a, b), c): the loops over the spine absorb
// left nesting, while right nesting costs a level of recursion per link.
PathPattern PathPattern::concat(PathPattern left, PathPattern right) {
    return Concat{Box<PathPattern>(std::move(left)), Box<PathPattern>(std::move(right))};
}
PathPattern PathPattern::union_(PathPattern left, PathPattern right) {
    return Union{Box<PathPattern>(std::move(left)), Box<PathPattern>(std::move(right))};
}
PathPattern PathPattern::join(PathPattern left, PathPattern right) {
    return Join{Box<PathPattern>(std::move(left)), Box<PathPattern>(std::move(right))};
}
PathPattern PathPattern::filter(PathPattern pattern, Expr condition) {
    return Filter{Box<PathPattern>(std::move(pattern)), std::move(condition)};
}

const Descriptor* PathPattern::descriptor() const {
    return const_cast<PathPattern*>(this)->descriptor();
}

// Null means either an element written without a descriptor or a pattern that is not an element;
// callers that care must check the form. The pointer refers into this pattern and is valid until
// the pattern is changed or destroyed.
Descriptor* PathPattern::descriptor() {
    return std::visit(Overloaded{
                          [](Node& x) { return x.desc ? &*x.desc : nullptr; },
                          [](EdgeRight& x) { return x.desc ? &*x.desc : nullptr; },
                          [](EdgeLeft& x) { return x.desc ? &*x.desc : nullptr; },
                          [](EdgeUndirected& x) { return x.desc ? &*x.desc : nullptr; },
                          [](EdgeAnyDirection& x) { return x.desc ? &*x.desc : nullptr; },
                          [](auto&) -> Descriptor* { return nullptr; },
                      },
                      v);
}

// Concat, Join, Filter, Selected and Named add no parentheses, so the text does not always show
// grouping: (a b) c and a (b c) print alike although operator== tells them apart.
void PathPattern::fmt(std::string& out) const {
    std::visit(Overloaded{
                   [&](const Node& x) { element_fmt(out, x.desc, "(", ")", "()"); },
                   [&](const EdgeRight& x) { element_fmt(out, x.desc, "-[", "]->", "-->"); },
                   [&](const EdgeLeft& x) { element_fmt(out, x.desc, "<-[", "]-", "<--"); },
                   [&](const EdgeUndirected& x) { element_fmt(out, x.desc, "~[", "]~", "~~"); },
                   [&](const EdgeAnyDirection& x) { element_fmt(out, x.desc, "-[", "]-", "--"); },
                   [&](const Concat& x) {
                       x.left->fmt(out);
                       out += ' ';
                       x.right->fmt(out);
                   },
                   [&](const Union& x) {
                       out += '(';
                       x.left->fmt(out);
                       out += " | ";
                       x.right->fmt(out);
                       out += ')';
                   },
                   [&](const Filter& x) {
                       x.pattern->fmt(out);
                       out += " WHERE ";
                       x.condition.fmt(out);
                   },
                   [&](const Repeat& x) {
                       out += '(';
                       x.pattern->fmt(out);
                       if (x.ub) {
                           // Doubled braces are fmt's escape for literal ones: bounds 1 and 3
                           // print as "){1,3}", and a missing upper bound as "){1,}".
                           out += fmt::format("){{{},{}}}", x.lb, *x.ub);
                       } else {
                           out += fmt::format("){{{},}}", x.lb);
                       }
                   },
                   [&](const Questioned& x) {
                       out += '(';
                       x.pattern->fmt(out);
                       out += ")?";
                   },
                   [&](const Join& x) {
                       x.left->fmt(out);
                       out += ", ";
                       x.right->fmt(out);
                   },
                   [&](const Selected& x) {
                       x.prefix.fmt(out);
                       out += ' ';
                       x.pattern->fmt(out);
                   },
                   [&](const Named& x) {
                       out += x.var;
                       out += " = ";
                       x.pattern->fmt(out);
                   },
               },
               v);
}

std::string PathPattern::fmt() const {
    std::string out;
    fmt(out);
    return out;
}

namespace {

// Pushes the sub-patterns of p, right first, so that they pop left to right.
template <class Stack>
void push_children(const PathPattern& p, Stack& todo) {
    std::visit(
        [&](const auto& x) {
            // Elements match neither branch and push nothing. The stack holds borrowed pointers,
            // so the tree must not change while a walk is running.
            if constexpr (requires { x.left; x.right; }) {
                todo.push_back(x.right.get());
                todo.push_back(x.left.get());
            } else if constexpr (requires { x.pattern; }) {
                todo.push_back(x.pattern.get());
            }
        },
        p.v);
}

// Whether some pattern of the tree satisfies pred; iterative, as trees may be long chains.
template <class Pred>
bool any_pattern(const PathPattern& root, Pred pred) {
    std::vector<const PathPattern*> todo{&root};
    while (!todo.empty()) {
        const PathPattern* p = todo.back();
        todo.pop_back();
        // The root itself is tested too, and the first match ends the walk. Filter conditions are
        // expressions, not sub-patterns, so patterns in a subquery inside a condition are not
        // seen.
        if (pred(*p)) return true;
        push_children(*p, todo);
    }
    return false;
}

}  // namespace

bool PathPattern::contains_selected() const {
    return any_pattern(*this, [](const PathPattern& p) { return p.is<Selected>(); });
}

bool PathPattern::contains_filter() const {
    return any_pattern(*this, [](const PathPattern& p) { return p.is<Filter>(); });
}

bool PathPattern::contains_undirected() const {
    // Matches just the "~~" form; an edge of any direction, "--", does not count.
    return any_pattern(*this, [](const PathPattern& p) { return p.is<EdgeUndirected>(); });
}

// The fewest edges a match can have: a node counts 0, an edge 1, a chain adds its parts, and Union
// and Join take the smaller side.
uint64_t PathPattern::min_length() const {
    // Chains (and the filters and names on them) along their left spine without recursing.
    auto spine_child = [](const PathPattern& p) -> const PathPattern* {
        if (const auto* c = p.get_if<Concat>()) return c->left.get();
        if (const auto* u = p.get_if<Union>()) return u->left.get();
        if (const auto* j = p.get_if<Join>()) return j->left.get();
        if (const auto* f = p.get_if<Filter>()) return f->pattern.get();
        if (const auto* n = p.get_if<Named>()) return n->pattern.get();
        if (const auto* x = p.get_if<Selected>()) return x->pattern.get();
        // Repeat and Questioned end the spine here, because their length is not simply passed up
        // from the inner pattern: one multiplies it and the other is 0 whatever it holds.
        return nullptr;
    };
    if (spine_child(*this) != nullptr) {
        std::vector<const PathPattern*> spine;
        const PathPattern* leaf = this;
        while (const PathPattern* next = spine_child(*leaf)) {
            spine.push_back(leaf);
            leaf = next;
        }
        // The leaf has no spine child, so this call goes straight to the visit at the end and
        // cannot loop back here.
        uint64_t acc = leaf->min_length();
        // Runs from the deepest node up to the root, since each step needs the length of its left
        // side. For the chain () --> () the leaf gives 0, the edge makes it 1, and the last node
        // leaves it at 1. Filter, Named and Selected match no branch and pass acc through.
        for (size_t i = spine.size(); i-- > 0;) {
            if (const auto* c = spine[i]->get_if<Concat>()) {
                acc = saturating_add(acc, c->right->min_length());
            } else if (const auto* u = spine[i]->get_if<Union>()) {
                acc = std::min(acc, u->right->min_length());
            } else if (const auto* j = spine[i]->get_if<Join>()) {
                acc = std::min(acc, j->right->min_length());
            }
        }
        return acc;
    }
    // Elements, Repeat and Questioned are computed here. Repeat uses its lower bound alone: a body
    // of length 3 repeated at least twice gives 6, and a lower bound of 0 gives 0.
    return std::visit(Overloaded{
                          [](const Node&) -> uint64_t { return 0; },
                          [](const EdgeRight&) -> uint64_t { return 1; },
                          [](const EdgeLeft&) -> uint64_t { return 1; },
                          [](const EdgeUndirected&) -> uint64_t { return 1; },
                          [](const EdgeAnyDirection&) -> uint64_t { return 1; },
                          [](const Concat& x) { return saturating_add(x.left->min_length(), x.right->min_length()); },
                          [](const Union& x) { return std::min(x.left->min_length(), x.right->min_length()); },
                          [](const Join& x) { return std::min(x.left->min_length(), x.right->min_length()); },
                          [](const Filter& x) { return x.pattern->min_length(); },
                          [](const Repeat& x) { return saturating_mul(x.lb, x.pattern->min_length()); },
                          [](const Questioned&) -> uint64_t { return 0; },
                          [](const Selected& x) { return x.pattern->min_length(); },
                          [](const Named& x) { return x.pattern->min_length(); },
                      },
                      v);
}

namespace {

// Each stack entry carries its own flag for lying under a Repeat, so one branch does not affect
// its siblings. With only_groups set, names outside a Repeat are skipped. Visiting order does not
// matter, because the result is a set.
void collect_element_variables(const PathPattern& root, std::set<std::string>& out, bool in_repeat,
                               bool only_groups) {
    std::vector<std::pair<const PathPattern*, bool>> todo{{&root, in_repeat}};
    while (!todo.empty()) {
        // Copies the entry, as pop_back destroys the original.
        auto [p, repeated] = todo.back();
        todo.pop_back();
        if (const Descriptor* d = p->descriptor()) {
            if (d->var && (!only_groups || repeated)) out.insert(*d->var);
            continue;
        }
        // Once set, the flag holds for the whole subtree. Any Repeat sets it, even one with bounds
        // {1,1}; Questioned does not.
        const bool inner = repeated || p->is<PathPattern::Repeat>();
        std::vector<const PathPattern*> children;
        push_children(*p, children);
        for (const PathPattern* c : children) todo.emplace_back(c, inner);
    }
}

}  // namespace

// Covers variables on nodes and edges; the path name of a Named pattern is not included. A name
// used several times appears once.
std::set<std::string> PathPattern::element_variables() const {
    std::set<std::string> out;
    collect_element_variables(*this, out, false, false);
    return out;
}

// For (x) followed by a repeated (y) -[e]-> (z), this gives e, y and z, while element_variables
// adds x. A name used both inside and outside a Repeat is included.
std::set<std::string> PathPattern::group_variables() const {
    std::set<std::string> out;
    // The walk starts as not repeated, so the answer is relative to this pattern: called on the
    // body of a Repeat, it reports just the names under a further Repeat within it.
    collect_element_variables(*this, out, false, true);
    return out;
}

}  // namespace mirelo
