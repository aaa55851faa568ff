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

std::set<std::string> bound_set(const PathPattern& p) {
    std::set<std::string> bound = p.element_variables();
    collect_path_variables(p, bound);
    return bound;
}

bool can_merge(const std::vector<Expr>& pending, const std::vector<MatchStatement>& out,
               const PathPattern& p) {
    return !pending.empty() && !out.empty() && out.back().kind == MatchKind::Simple &&
           !out.back().pattern.contains_selected() && !p.contains_selected();
}

}  // namespace

void collect_path_variables(const PathPattern& pattern, std::set<std::string>& out) {
    if (const auto* n = pattern.get_if<PathPattern::Named>()) out.insert(n->var);
    for_each_subpattern(pattern, [&](const PathPattern& p) { collect_path_variables(p, out); });
}

std::pair<PathPattern, std::vector<Expr>> apply_ready_filters(PathPattern pattern,
                                                              std::vector<Expr> pending) {
    if (pending.empty()) return {std::move(pattern), {}};
    std::set<std::string> bound = bound_set(pattern);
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
                pending.push_back(std::move(x.condition));
                return apply_ready_filters(std::move(p), std::move(pending));
            },
            [&](PathPattern::Named& x) -> Out {
                auto [p, pending] = strip_filters(x.pattern.take());
                return apply_ready_filters(
                    PathPattern(PathPattern::Named{std::move(x.var), Box<PathPattern>(std::move(p))}),
                    std::move(pending));
            },
            // Union branches, quantifiers, optional parts and prefixes are barriers; elements
            // have no children.
            [&](auto& x) -> Out {
                rewrite_children(x, barrier);
                return {PathPattern(std::move(x)), {}};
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
        out.push_back({m.kind, wrap_in_filters(std::move(pending), std::move(p))});
    }
    query.matches = std::move(out);
    return query;
}

}  // namespace mirelo
