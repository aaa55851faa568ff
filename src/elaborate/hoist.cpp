/*
 * Moves WHERE conditions through a pattern tree from the bottom up, carrying along those that
 * still lack a variable. strip_filters returns each subtree with its pending conditions, and
 * apply_ready_filters places the ones the rebuilt node now binds and passes the rest to the
 * parent. barrier ends this flow by wrapping whatever is pending around the subpattern itself.
 * hoist_match_statements runs the walk once per statement and, while a plain one still has pending
 * conditions, joins it to the statement before it. Pending lists keep written order throughout,
 * left operand before right.
 */
#include "elaborate/hoist.h"

#include "base/overloaded.h"
#include "base/result.h"
#include "elaborate/elaborate.h"
#include "syntax/pattern_walk.h"

namespace mirelo {

namespace {

// Strips the inner pattern and wraps every pending condition around it: conditions never
// cross a union branch, quantifier, optional part or path prefix.
PathPattern barrier(PathPattern inner) {
    auto [p, pending] = strip_filters(std::move(inner));
    return wrap_in_filters(std::move(pending), std::move(p));
}

// Path variables count as bound too; otherwise a condition reading one would never become ready
// and would stay pending to the end.
std::set<std::string> bound_set(const PathPattern& p) {
    std::set<std::string> bound = p.element_variables();
    collect_path_variables(p, bound);
    return bound;
}

// Tests only the preceding statement's kind; the caller has already tested the current one's. With
// nothing pending there is no reason to join, so independent statements stay separate.
bool can_merge(const std::vector<Expr>& pending, const std::vector<MatchStatement>& out,
               const PathPattern& p) {
    return !pending.empty() && !out.empty() && out.back().kind == MatchKind::Simple &&
           !out.back().pattern.contains_selected() && !p.contains_selected();
}

}  // namespace

void collect_path_variables(const PathPattern& pattern, std::set<std::string>& out) {
    visit_preorder(pattern, [&](const PathPattern& p) {
        if (const auto* n = p.get_if<PathPattern::Named>()) out.insert(n->var);
        return true;
    });
}

std::pair<PathPattern, std::vector<Expr>> apply_ready_filters(PathPattern pattern,
                                                              std::vector<Expr> pending) {
    // Spelled out: a braced {} would pick the copying pair constructor.
    if (pending.empty()) return {std::move(pattern), std::vector<Expr>{}};
    std::set<std::string> bound = bound_set(pattern);
    // For (a WHERE a.x = b.y) followed by (b), the condition is in `rest` at a, where only a is
    // bound, and in `ready` at the Concat, which binds both.
    auto [ready, rest] = partition_by_bound_variables(std::move(pending), bound);
    return {wrap_in_filters(std::move(ready), std::move(pattern)), std::move(rest)};
}

std::pair<PathPattern, std::vector<Expr>> strip_filters(PathPattern pattern) {
    auto binary = [](Box<PathPattern>& left, Box<PathPattern>& right, auto rebuild) {
        auto [a, pa] = strip_filters(left.take());
        auto [b, pb] = strip_filters(right.take());
        for (Expr& e : pb) pa.push_back(std::move(e));
        return apply_ready_filters(rebuild(std::move(a), std::move(b)), std::move(pa));
    };
    using Out = std::pair<PathPattern, std::vector<Expr>>;
    if (chain_left(pattern)) {
        // A chain is stripped along its left spine without recursing, in the recursive order.
        std::vector<PathPattern> spine;
        // Ends with the outermost node first in `spine` and the leftmost operand in `pattern`, so
        // the loop below runs backwards to rebuild from the inside out.
        while (Box<PathPattern>* left = chain_left(pattern)) {
            PathPattern inner = left->take();
            spine.push_back(std::move(pattern));
            pattern = std::move(inner);
        }
        Out acc = strip_filters(std::move(pattern));
        for (size_t i = spine.size(); i-- > 0;) {
            PathPattern node = std::move(spine[i]);
            Box<PathPattern>& right = chain_right(node);
            if (node.is<PathPattern::Union>()) {
                **chain_left(node) = wrap_in_filters(std::move(acc.second), std::move(acc.first));
                *right = barrier(right.take());
                // The left branch has just taken its own pending conditions and the right one went
                // through barrier, so nothing is left to pass upwards.
                acc = Out{std::move(node), std::vector<Expr>{}};
                continue;
            }
            auto [b, pb] = strip_filters(right.take());
            for (Expr& e : pb) acc.second.push_back(std::move(e));
            **chain_left(node) = std::move(acc.first);
            *right = std::move(b);
            acc = apply_ready_filters(std::move(node), std::move(acc.second));
        }
        return acc;
    }
    return std::visit(
        Overloaded{
            [&](PathPattern::Concat& x) -> Out {
                return binary(x.left, x.right, [](PathPattern a, PathPattern b) {
                    return PathPattern::concat(std::move(a), std::move(b));
                });
            },
            [&](PathPattern::Join& x) -> Out {
                return binary(x.left, x.right, [](PathPattern a, PathPattern b) {
                    return PathPattern::join(std::move(a), std::move(b));
                });
            },
            [&](PathPattern::Filter& x) -> Out {
                auto [p, pending] = strip_filters(x.pattern.take());
                // The Filter node itself disappears here. Its condition goes after the inner ones,
                // so if all are ready at once the inner ones are again innermost.
                pending.push_back(std::move(x.condition));
                return apply_ready_filters(std::move(p), std::move(pending));
            },
            [&](PathPattern::Named& x) -> Out {
                auto [p, pending] = strip_filters(x.pattern.take());
                // The Named node is rebuilt before the test, since only then is its variable bound
                // for the conditions that read it.
                return apply_ready_filters(
                    PathPattern(PathPattern::Named{std::move(x.var), Box<PathPattern>(std::move(p))}),
                    std::move(pending));
            },
            // Union branches, quantifiers, optional parts and prefixes are barriers; elements
            // have no children.
            [&](auto& x) -> Out {
                rewrite_children(x, barrier);
                return {PathPattern(std::move(x)), std::vector<Expr>{}};
            },
        },
        pattern.v);
}

Query hoist_match_statements(Query query) {
    std::vector<MatchStatement> out;
    out.reserve(query.matches.size());
    for (MatchStatement& m : query.matches) {
        auto [p, pending] = strip_filters(std::move(m.pattern));
        if (m.kind == MatchKind::Simple) {
            // Each round joins one more earlier statement. With (a), (b) and (c) WHERE c.x = a.x,
            // the first round joins (b) and the condition stays pending; the second joins (a),
            // which binds it and ends the loop.
            while (can_merge(pending, out, p)) {
                MatchStatement last = std::move(out.back());
                out.pop_back();
                if (last.kind != MatchKind::Simple) {
                    throw InternalFault("internal error: entered unreachable code: guarded by can_merge");
                }
                auto applied = apply_ready_filters(
                    PathPattern::join(std::move(last.pattern), std::move(p)), std::move(pending));
                p = std::move(applied.first);
                pending = std::move(applied.second);
            }
        }
        // Conditions that are still pending are kept as the statement's outermost filters, whether
        // or not their variables are bound there.
        out.push_back({m.kind, wrap_in_filters(std::move(pending), std::move(p))});
    }
    query.matches = std::move(out);
    return query;
}

}  // namespace mirelo
