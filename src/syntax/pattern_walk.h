// Generic steps of the pattern walks shared by elaboration, hoisting, push-down and unrolling:
// visiting the direct sub-patterns of a pattern, and rewriting them in place while the node's
// own fields (bounds, prefix, path variable, condition) stay. Children are taken left first.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>
#include <vector>

#include "syntax/pattern.h"

namespace mirelo {

// Calls f on each direct sub-pattern, left before right; element patterns have none. f gets
// PathPattern& when the pattern is mutable, const PathPattern& otherwise.
template <class P, class F>
    requires std::same_as<std::remove_const_t<P>, PathPattern>
void for_each_subpattern(P& pattern, F&& f) {
    std::visit(
        [&](auto& x) {
            if constexpr (requires { x.left; x.right; }) {
                f(*x.left);
                f(*x.right);
            } else if constexpr (requires { x.pattern; }) {
                f(*x.pattern);
            }
        },
        pattern.v);
}

// Replaces each direct sub-pattern p of one pattern alternative by f(p), left before right;
// every other field stays. An element alternative has no sub-patterns and is left alone.
template <class Alternative, class F>
void rewrite_children(Alternative& x, F&& f) {
    if constexpr (requires { x.left; x.right; }) {
        *x.left = f(x.left.take());
        *x.right = f(x.right.take());
    } else if constexpr (requires { x.pattern; }) {
        *x.pattern = f(x.pattern.take());
    }
}

// The left child of a Concat, Union or Join, or null: chains of them are left-deep, as long as
// the parser allows, and the walks below go down their left spine without recursing.
inline Box<PathPattern>* chain_left(PathPattern& p) {
    if (auto* c = p.get_if<PathPattern::Concat>()) return &c->left;
    if (auto* u = p.get_if<PathPattern::Union>()) return &u->left;
    if (auto* j = p.get_if<PathPattern::Join>()) return &j->left;
    return nullptr;
}
inline const PathPattern* chain_left(const PathPattern& p) {
    if (auto* c = p.get_if<PathPattern::Concat>()) return c->left.get();
    if (auto* u = p.get_if<PathPattern::Union>()) return u->left.get();
    if (auto* j = p.get_if<PathPattern::Join>()) return j->left.get();
    return nullptr;
}
inline Box<PathPattern>& chain_right(PathPattern& p) {
    if (auto* c = p.get_if<PathPattern::Concat>()) return c->right;
    if (auto* u = p.get_if<PathPattern::Union>()) return u->right;
    return p.get_if<PathPattern::Join>()->right;
}

inline const PathPattern& chain_right(const PathPattern& p) {
    if (auto* c = p.get_if<PathPattern::Concat>()) return *c->right;
    if (auto* u = p.get_if<PathPattern::Union>()) return *u->right;
    return *p.get_if<PathPattern::Join>()->right;
}

// The spine of a chain also runs through the filters that hoisting leaves along it.
inline Box<PathPattern>* spine_child(PathPattern& p) {
    if (auto* f = p.get_if<PathPattern::Filter>()) return &f->pattern;
    return chain_left(p);
}
inline const PathPattern* spine_child(const PathPattern& p) {
    if (auto* f = p.get_if<PathPattern::Filter>()) return f->pattern.get();
    return chain_left(p);
}

// Rewrites a chain the way a recursive rewrite would, in the same order: `child` takes the
// lowest pattern of the spine that is neither a chain node nor a filter and then each right
// child, left to right; `rebuild` takes each spine node (filters included) once its children
// are rewritten, innermost first.
// requires: spine_child(pattern) != nullptr
template <class F, class G>
PathPattern rewrite_chain(PathPattern pattern, F&& child, G&& rebuild) {
    std::vector<PathPattern> spine;
    while (Box<PathPattern>* next = spine_child(pattern)) {
        PathPattern inner = next->take();
        spine.push_back(std::move(pattern));
        pattern = std::move(inner);
    }
    PathPattern acc = child(std::move(pattern));
    for (size_t i = spine.size(); i-- > 0;) {
        PathPattern node = std::move(spine[i]);
        **spine_child(node) = std::move(acc);
        if (chain_left(node)) {
            Box<PathPattern>& right = chain_right(node);
            *right = child(right.take());
        }
        acc = rebuild(std::move(node));
    }
    return acc;
}

// Calls f on every pattern of the tree in pre-order, left before right, without recursing;
// f returns whether to go on into the pattern's sub-patterns.
template <class F>
void visit_preorder(const PathPattern& root, F&& f) {
    std::vector<const PathPattern*> todo{&root};
    while (!todo.empty()) {
        const PathPattern* p = todo.back();
        todo.pop_back();
        if (!f(*p)) continue;
        std::visit(
            [&](const auto& x) {
                if constexpr (requires { x.left; x.right; }) {
                    todo.push_back(x.right.get());
                    todo.push_back(x.left.get());
                } else if constexpr (requires { x.pattern; }) {
                    todo.push_back(x.pattern.get());
                }
            },
            p->v);
    }
}

// The same for a whole pattern, whatever its variant.
template <class F>
PathPattern rewrite_subpatterns(PathPattern pattern, F&& f) {
    std::visit([&](auto& x) { rewrite_children(x, f); }, pattern.v);
    return pattern;
}

}  // namespace mirelo
