/*
 * Turns short bounded repeats of a single edge into unions of fixed-length chains, then moves
 * concatenation inside those unions so that each alternative is a complete path. unroll_repeat
 * runs the steps in order and calculates the size of the distributed tree before building it;
 * above the limit it stops after the first step. The size calculation follows the same cases as
 * the distribution, so a change to one needs the matching change in the other. Patterns of path
 * variables pass through both steps unchanged.
 */
#include "optimizer/unroll_repeat.h"

#include <limits>
#include <optional>
#include <vector>

#include "base/env.h"
#include "base/result.h"
#include "syntax/pattern_walk.h"
#include "optimizer/pushdown.h"

namespace mirelo {

namespace {

bool is_edge(const PathPattern& p) {
    return p.is<PathPattern::EdgeRight>() || p.is<PathPattern::EdgeLeft>() ||
           p.is<PathPattern::EdgeUndirected>() || p.is<PathPattern::EdgeAnyDirection>();
}

constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

// Sums and products stop at the largest value instead of wrapping, so a huge size cannot look
// small to the limit check. The comparison is arranged so that it cannot overflow itself.
uint64_t add(uint64_t a, uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }
uint64_t mul(uint64_t a, uint64_t b) {
    // This test must come first, because the next line divides by b.
    if (a == 0 || b == 0) return 0;
    return a > kSaturated / b ? kSaturated : a * b;
}

uint64_t tree_size(const PathPattern& p) {
    uint64_t size = 0;
    visit_preorder(p, [&](const PathPattern&) {
        size = add(size, 1);
        return true;
    });
    return size;
}

// A tree with n alternatives has n - 1 union nodes at its top. For (A | B) | C with one-node
// parts, alternatives is 3 and size is 5.
struct Shape {
    uint64_t alternatives;  // union leaves at the top after distribution
    uint64_t size;          // tree nodes after distribution
};

// Mirrors distribute_concat_over_union without building anything.
Shape distributed_shape(const PathPattern& p) {
    if (spine_child(p)) {
        // Along the left spine without recursing, innermost first.
        std::vector<const PathPattern*> spine;
        const PathPattern* leaf = &p;
        while (const PathPattern* next = spine_child(*leaf)) {
            spine.push_back(leaf);
            leaf = next;
        }
        Shape a = distributed_shape(*leaf);
        for (size_t i = spine.size(); i-- > 0;) {
            const PathPattern& node = *spine[i];
            if (!chain_left(node)) {
                // A filter counts as one alternative whatever lies below it, because distribution
                // does not lift unions out through a filter. A join is treated the same way.
                a = {1, add(1, a.size)};  // a filter
                continue;
            }
            Shape b = distributed_shape(chain_right(node));
            if (node.is<PathPattern::Union>()) {
                a = {add(a.alternatives, b.alternatives), add(1, add(a.size, b.size))};
            } else if (node.is<PathPattern::Join>()) {
                a = {1, add(1, add(a.size, b.size))};
            } else if (a.alternatives == 1 && b.alternatives == 1) {
                a = {1, add(1, add(a.size, b.size))};
            } else {
                // For (A | B)(C | D) with one-node parts, both sides have 2 alternatives and size
                // 3. Removing the unions leaves 2 and 2, so the copies take 2 * 2 + 2 * 2 = 8
                // nodes. Adding 4 concatenations and 3 unions gives 15.
                uint64_t n = mul(a.alternatives, b.alternatives);
                // Every alternative of one side is paired with every alternative of the other.
                uint64_t a_leaves = a.size - (a.alternatives - 1);
                uint64_t b_leaves = b.size - (b.alternatives - 1);
                uint64_t size = add(mul(b.alternatives, a_leaves), mul(a.alternatives, b_leaves));
                a = {n, add(size, add(n, n - 1))};
            }
        }
        return a;
    }
    // Distribution returns a Named pattern as it is, so its present size is counted without
    // looking for alternatives.
    if (p.is<PathPattern::Named>()) return {1, tree_size(p)};
    return std::visit(
        [](const auto& x) -> Shape {
            if constexpr (requires { x.pattern; }) {
                return {1, add(1, distributed_shape(*x.pattern).size)};
            } else {
                return {1, 1};
            }
        },
        p.v);
}

}  // namespace

PathPattern edge_chain(const PathPattern& edge, uint64_t k) {
    if (k == 0) throw InternalFault("edge chain of length 0");
    PathPattern acc = edge.clone();
    for (uint64_t i = 1; i < k; ++i) {
        // Builds from the right, with an anonymous node between neighbouring edges. For k = 3 the
        // result is e (() (e (() e))), with three edges and two nodes.
        PathPattern gap = PathPattern::concat(PathPattern(PathPattern::Node{}), std::move(acc));
        acc = PathPattern::concat(edge.clone(), std::move(gap));
    }
    return acc;
}

PathPattern expand_bounded_edge_repeats(PathPattern pattern) {
    // A path variable's pattern is never entered.
    if (pattern.is<PathPattern::Named>()) return pattern;
    auto* x = pattern.get_if<PathPattern::Repeat>();
    if (!x) {
        auto inner = [](PathPattern p) { return expand_bounded_edge_repeats(std::move(p)); };
        if (spine_child(pattern)) return rewrite_chain(std::move(pattern), inner, [](PathPattern p) { return p; });
        return rewrite_subpatterns(std::move(pattern), inner);
    }
    const PathPattern& e = *x->pattern;
    // lb <= ub is tested before the subtraction, which therefore cannot go below zero. A lower
    // bound of 0 is refused because edge_chain has no chain of length 0. {2,4} expands, while
    // {1,9} differs by 8 and stays a repeat. An edge that declares a variable also stays, since
    // copies would repeat that variable within one path.
    bool expand = x->ub && x->lb >= 1 && x->lb <= *x->ub && *x->ub - x->lb <= 7 &&
                  *x->ub <= kMaxUnrolledChain && is_edge(e) && e.element_variables().empty();
    if (!expand) {
        *x->pattern = expand_bounded_edge_repeats(x->pattern.take());
        return pattern;
    }
    PathPattern edge = expand_bounded_edge_repeats(x->pattern.take());
    PathPattern acc = edge_chain(edge, x->lb);
    // Adds the longer chains on the right, shortest first: {2,4} becomes (2 edges | 3 edges) | 4
    // edges.
    for (uint64_t k = x->lb + 1; k <= *x->ub; ++k) {
        acc = PathPattern::union_(std::move(acc), edge_chain(edge, k));
    }
    return acc;
}

namespace {

// The union tree rebuilt in its own shape with f applied to each maximal non-union part, left
// to right. Iterative: the tree goes into pre-order tokens (a union or a part) and back.
template <class F>
PathPattern map_union_leaves(PathPattern tree, F&& f) {
    if (!tree.is<PathPattern::Union>()) return f(std::move(tree));
    std::vector<std::optional<PathPattern>> tokens;  // nullopt marks a union
    std::vector<PathPattern> todo;
    todo.push_back(std::move(tree));
    while (!todo.empty()) {
        PathPattern p = std::move(todo.back());
        todo.pop_back();
        if (auto* u = p.get_if<PathPattern::Union>()) {
            tokens.emplace_back(std::nullopt);
            // The right side is pushed first so that the left is popped first, which makes f run
            // from left to right.
            todo.push_back(u->right.take());
            todo.push_back(u->left.take());
        } else {
            tokens.emplace_back(f(std::move(p)));
        }
    }
    std::vector<PathPattern> built;
    // Reading the tokens backwards puts both sides of a union on the stack before its marker is
    // reached, with the left one on top. For A | B the tokens are union, A, B, read as B, A,
    // union.
    for (size_t i = tokens.size(); i-- > 0;) {
        if (tokens[i]) {
            built.push_back(std::move(*tokens[i]));
            continue;
        }
        PathPattern left = std::move(built.back());
        built.pop_back();
        PathPattern right = std::move(built.back());
        built.pop_back();
        built.push_back(PathPattern::union_(std::move(left), std::move(right)));
    }
    return std::move(built.back());
}

// distribute_concat_over_union of the concatenation of two distributed patterns: the shape of
// a's unions, each part of a followed by the shape of b's unions.
PathPattern distribute_pair(PathPattern a, PathPattern b) {
    if (!a.is<PathPattern::Union>() && !b.is<PathPattern::Union>()) {
        return PathPattern::concat(std::move(a), std::move(b));
    }
    return map_union_leaves(std::move(a), [&](PathPattern ai) {
        // b is cloned for each part of a because the walk consumes its tree. (A | B)(C | D)
        // becomes (AC | AD) | (BC | BD).
        return map_union_leaves(b.clone(), [&](PathPattern bj) {
            return PathPattern::concat(ai.clone(), std::move(bj));
        });
    });
}

}  // namespace

PathPattern distribute_concat_over_union(PathPattern pattern) {
    if (pattern.is<PathPattern::Named>()) return pattern;
    auto inner = [](PathPattern p) { return distribute_concat_over_union(std::move(p)); };
    if (!spine_child(pattern)) return rewrite_subpatterns(std::move(pattern), inner);
    // Only a concatenation is rewritten; filters, joins and unions come back unchanged.
    // distribute_pair relies on both of its sides having been distributed already.
    return rewrite_chain(std::move(pattern), inner, [](PathPattern node) {
        auto* x = node.get_if<PathPattern::Concat>();
        if (!x) return node;
        return distribute_pair(x->left.take(), x->right.take());
    });
}

uint64_t distributed_size(const PathPattern& pattern) { return distributed_shape(pattern).size; }

PathPattern unroll_repeat(PathPattern pattern) {
    if (env_flag("MIRELO_DISABLE_REPEAT_UNROLL")) return pattern;
    PathPattern expanded = expand_bounded_edge_repeats(std::move(pattern));
    // Beyond the limit the result keeps its expanded chains, but concatenations stay above the
    // unions.
    if (distributed_size(expanded) > kMaxDistributedNodes) return expanded;
    return distribute_concat_over_union(std::move(expanded));
}

MatchStatement optimize_match_statement(MatchStatement statement) {
    // Push-down comes first so that the copies made by distribution already carry the predicates.
    statement.pattern = unroll_repeat(push_down_filters(std::move(statement.pattern)));
    return statement;
}

std::vector<MatchStatement> optimize_match_statements(std::vector<MatchStatement> statements) {
    for (MatchStatement& s : statements) s = optimize_match_statement(std::move(s));
    return statements;
}

}  // namespace mirelo
