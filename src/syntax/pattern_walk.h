// Generic steps of the pattern walks shared by elaboration, hoisting, push-down and unrolling:
// visiting the direct sub-patterns of a pattern, and rewriting them in place while the node's
// own fields (bounds, prefix, path variable, condition) stay. Children are taken left first.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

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

// The same for a whole pattern, whatever its variant.
template <class F>
PathPattern rewrite_subpatterns(PathPattern pattern, F&& f) {
    std::visit([&](auto& x) { rewrite_children(x, f); }, pattern.v);
    return pattern;
}

}  // namespace mirelo
