#include "optimizer/unroll_repeat.h"

#include <limits>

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

uint64_t add(uint64_t a, uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }
uint64_t mul(uint64_t a, uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > kSaturated / b ? kSaturated : a * b;
}

uint64_t tree_size(const PathPattern& p) {
    uint64_t size = 1;
    for_each_subpattern(p, [&](const PathPattern& c) { size = add(size, tree_size(c)); });
    return size;
}

struct Shape {
    uint64_t alternatives;  // union leaves at the top after distribution
    uint64_t size;          // tree nodes after distribution
};

// Mirrors distribute_concat_over_union without building anything.
Shape distributed_shape(const PathPattern& p) {
    if (const auto* c = p.get_if<PathPattern::Concat>()) {
        Shape a = distributed_shape(*c->left);
        Shape b = distributed_shape(*c->right);
        if (a.alternatives == 1 && b.alternatives == 1) return {1, add(1, add(a.size, b.size))};
        uint64_t n = mul(a.alternatives, b.alternatives);
        // Every alternative of one side is paired with every alternative of the other.
        uint64_t a_leaves = a.size - (a.alternatives - 1);
        uint64_t b_leaves = b.size - (b.alternatives - 1);
        uint64_t size = add(mul(b.alternatives, a_leaves), mul(a.alternatives, b_leaves));
        return {n, add(size, add(n, n - 1))};
    }
    if (const auto* u = p.get_if<PathPattern::Union>()) {
        Shape a = distributed_shape(*u->left);
        Shape b = distributed_shape(*u->right);
        return {add(a.alternatives, b.alternatives), add(1, add(a.size, b.size))};
    }
    if (const auto* j = p.get_if<PathPattern::Join>()) {
        return {1, add(1, add(distributed_shape(*j->left).size, distributed_shape(*j->right).size))};
    }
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
        return rewrite_subpatterns(std::move(pattern), [](PathPattern p) {
            return expand_bounded_edge_repeats(std::move(p));
        });
    }
    const PathPattern& e = *x->pattern;
    bool expand = x->ub && x->lb >= 1 && x->lb <= *x->ub && *x->ub - x->lb <= 7 &&
                  *x->ub <= kMaxUnrolledChain && is_edge(e) && e.element_variables().empty();
    if (!expand) {
        *x->pattern = expand_bounded_edge_repeats(x->pattern.take());
        return pattern;
    }
    PathPattern edge = expand_bounded_edge_repeats(x->pattern.take());
    PathPattern acc = edge_chain(edge, x->lb);
    for (uint64_t k = x->lb + 1; k <= *x->ub; ++k) {
        acc = PathPattern::union_(std::move(acc), edge_chain(edge, k));
    }
    return acc;
}

PathPattern distribute_concat_over_union(PathPattern pattern) {
    if (pattern.is<PathPattern::Named>()) return pattern;
    auto* x = pattern.get_if<PathPattern::Concat>();
    if (!x) {
        return rewrite_subpatterns(std::move(pattern), [](PathPattern p) {
            return distribute_concat_over_union(std::move(p));
        });
    }
    PathPattern a = distribute_concat_over_union(x->left.take());
    PathPattern b = distribute_concat_over_union(x->right.take());
    if (auto* u = a.get_if<PathPattern::Union>()) {
        PathPattern left =
            distribute_concat_over_union(PathPattern::concat(u->left.take(), b.clone()));
        PathPattern right =
            distribute_concat_over_union(PathPattern::concat(u->right.take(), std::move(b)));
        return PathPattern::union_(std::move(left), std::move(right));
    }
    if (auto* u = b.get_if<PathPattern::Union>()) {
        PathPattern left =
            distribute_concat_over_union(PathPattern::concat(a.clone(), u->left.take()));
        PathPattern right =
            distribute_concat_over_union(PathPattern::concat(std::move(a), u->right.take()));
        return PathPattern::union_(std::move(left), std::move(right));
    }
    return PathPattern::concat(std::move(a), std::move(b));
}

uint64_t distributed_size(const PathPattern& pattern) { return distributed_shape(pattern).size; }

PathPattern unroll_repeat(PathPattern pattern) {
    if (env_flag("MIRELO_DISABLE_REPEAT_UNROLL")) return pattern;
    PathPattern expanded = expand_bounded_edge_repeats(std::move(pattern));
    if (distributed_size(expanded) > kMaxDistributedNodes) return expanded;
    return distribute_concat_over_union(std::move(expanded));
}

MatchStatement optimize_match_statement(MatchStatement statement) {
    statement.pattern = unroll_repeat(push_down_filters(std::move(statement.pattern)));
    return statement;
}

std::vector<MatchStatement> optimize_match_statements(std::vector<MatchStatement> statements) {
    for (MatchStatement& s : statements) s = optimize_match_statement(std::move(s));
    return statements;
}

}  // namespace mirelo
