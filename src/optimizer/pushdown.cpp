/*
 * Moves parts of a filter's condition into the element patterns below it. push_down_filters walks
 * from the outside in; at a filter, push_down_filter splits the condition, works out which
 * variables may take a conjunct, sorts the conjuncts into type tests, value predicates and a
 * residual, and has push_into_descriptors write the first two into the matching elements. The
 * residual is put back as a filter when the pattern is rebuilt from the inside out. Long filter
 * and concatenation chains are handled with explicit vectors, so recursion depth does not grow
 * along their left side.
 */
#include "optimizer/pushdown.h"

#include <set>

#include "base/overloaded.h"
#include "base/result.h"
#include "syntax/pattern_walk.h"

namespace mirelo {

namespace {

// Every search prefix except All counts as selective. Candidate collection, binding analysis and
// pushing must all use this same test, or a conjunct could be removed from the filter without
// reaching an element.
bool is_selective(const PathPrefix& prefix) {
    return !std::holds_alternative<SearchPrefix::All>(prefix.search.v);
}

// Only nested ANDs are opened, on both sides and in order: (a AND b) AND (c OR d) gives a, b and c
// OR d. The conjuncts are copied, so the source condition stays whole.
void collect_conjuncts(const Expr& e, std::vector<Expr>& out) {
    if (const auto* b = e.get_if<Expr::Binop>(); b && b->op == BinOp::And) {
        collect_conjuncts(*b->left, out);
        collect_conjuncts(*b->right, out);
        return;
    }
    out.push_back(e);
}

// Gives the operator to use when the two operands change places. It also serves as the test for a
// comparison: nullopt means that the operator cannot become a value predicate.
std::optional<BinOp> comparison_mirror(BinOp op) {
    switch (op) {
        case BinOp::Lt: return BinOp::Gt;
        case BinOp::Gt: return BinOp::Lt;
        case BinOp::Le: return BinOp::Ge;
        case BinOp::Ge: return BinOp::Le;
        case BinOp::Eq: return BinOp::Eq;
        case BinOp::Ne: return BinOp::Ne;
        default: return std::nullopt;
    }
}

// The predicate a conjunct reads as «property op constant», or none.
std::optional<std::pair<std::string, ValuePred>> as_value_pred(const Expr& e) {
    const auto* b = e.get_if<Expr::Binop>();
    if (!b) return std::nullopt;
    std::optional<BinOp> mirrored = comparison_mirror(b->op);
    if (!mirrored) return std::nullopt;
    const auto* la = b->left->get_if<Expr::AttrLookup>();
    const auto* rc = b->right->get_if<Expr::Const>();
    // The property is already on the left, so the operator is kept as written. The mirrored one is
    // needed only in the opposite case below.
    if (la && rc) return std::pair{la->var, ValuePred{la->attr, b->op, rc->value}};
    const auto* lc = b->left->get_if<Expr::Const>();
    const auto* ra = b->right->get_if<Expr::AttrLookup>();
    // With the constant on the left the operator turns round: 5 < v.age becomes v.age > 5. Two
    // constants or two lookups fit neither case and give none.
    if (lc && ra) return std::pair{ra->var, ValuePred{ra->attr, *mirrored, lc->value}};
    return std::nullopt;
}

// Shared by node and edge patterns. Type tests apply to both, while value predicates are added
// only when `node` is true. An element without a descriptor or a variable is returned unchanged.
template <class Element>
PathPattern push_into_element(Element element, const TypeTests& type_tests,
                              const ValuePredMap& value_preds, bool node) {
    if (element.desc && element.desc->var) {
        Descriptor& d = *element.desc;
        if (auto it = type_tests.find(*d.var); it != type_tests.end()) {
            for (const auto& [attr, type] : it->second) d.dtype.props.insert(attr, type);
        }
        if (node) {
            if (auto it = value_preds.find(*d.var); it != value_preds.end()) {
                extend_value_preds(d.value_preds, it->second);
            }
        }
    }
    return PathPattern(std::move(element));
}

// Keeps the entries of at most two variables. An absent name matches nothing, so with both absent
// the result is an empty map and nothing is pushed further down.
template <class Map>
Map restrict_to(const Map& map, const std::optional<std::string>& first,
                const std::optional<std::string>& last) {
    Map out;
    for (const auto& [var, entries] : map) {
        if ((first && var == *first) || (last && var == *last)) out.emplace(var, entries);
    }
    return out;
}

// The element variables bound to one element in every match of the pattern. A union branch,
// an optional part or a quantified part may leave a variable unbound (or bind it to a group),
// and a condition above them drops those rows: a predicate pushed into such an occurrence
// would let them through.
std::set<std::string> certainly_bound(const PathPattern& pattern) {
    if (const Descriptor* d = pattern.descriptor()) {
        if (d->var) return {*d->var};
        return {};
    }
    if (spine_child(pattern)) {
        std::vector<const PathPattern*> spine;
        const PathPattern* leaf = &pattern;
        while (const PathPattern* next = spine_child(*leaf)) {
            spine.push_back(leaf);
            leaf = next;
        }
        std::set<std::string> acc = certainly_bound(*leaf);
        // Folds from the innermost node outwards, with acc holding what the left side binds. A
        // union keeps only names bound on both sides, so (a)->(b) | (a)->(c) leaves just a; other
        // chain nodes add the names of their right child.
        for (size_t i = spine.size(); i-- > 0;) {
            const PathPattern& node = *spine[i];
            if (!chain_left(node)) continue;  // a filter binds what its pattern binds
            std::set<std::string> right = certainly_bound(chain_right(node));
            if (node.is<PathPattern::Union>()) {
                std::erase_if(acc, [&](const std::string& v) { return !right.contains(v); });
            } else {
                acc.merge(right);
            }
        }
        return acc;
    }
    return std::visit(
        Overloaded{
            [](const PathPattern::Union& x) {
                std::set<std::string> left = certainly_bound(*x.left), out;
                for (const std::string& v : certainly_bound(*x.right)) {
                    if (left.contains(v)) out.insert(v);
                }
                return out;
            },
            [](const PathPattern::Questioned&) { return std::set<std::string>{}; },
            [](const PathPattern::Repeat&) { return std::set<std::string>{}; },
            [](const PathPattern::Selected& x) {
                std::set<std::string> inner = certainly_bound(*x.pattern);
                if (!is_selective(x.prefix)) return inner;
                // The spine walk also goes through optional parts, so a name it returns may be
                // unbound in some matches. Checking against `inner` drops such a name.
                auto [first, last] = selective_endpoints(*x.pattern);
                std::set<std::string> out;
                for (const auto& v : {first, last}) {
                    if (v && inner.contains(*v)) out.insert(*v);
                }
                return out;
            },
            [](const auto& x) {
                std::set<std::string> out;
                if constexpr (requires { x.left; x.right; }) {
                    out = certainly_bound(*x.left);
                    out.merge(certainly_bound(*x.right));
                } else if constexpr (requires { x.pattern; }) {
                    out = certainly_bound(*x.pattern);
                }
                return out;
            },
        },
        pattern.v);
}

// One filter: the inner pattern with the moved conjuncts applied (still to be pushed down
// itself) and the condition that stays above it, if any.
std::pair<PathPattern, std::optional<Expr>> push_down_filter(PathPattern::Filter& x) {
    // These are copies. x.condition is still intact further down, where it is handed back if
    // nothing could be moved.
    std::vector<Expr> conjuncts = split_conjuncts(x.condition);
    PushdownCandidates candidates;
    pushdown_candidates(*x.pattern, candidates);
    // Pushing into every occurrence is the same filter only for a variable that every match
    // binds to one element; a group variable also names one element per lap.
    const std::set<std::string> bound = certainly_bound(*x.pattern);
    const std::set<std::string> groups = x.pattern->group_variables();
    // What remains in candidates is the one gate for moving a conjunct. A variable erased here
    // keeps all its conditions in the residual filter.
    std::erase_if(candidates, [&](const auto& entry) {
        return !bound.contains(entry.first) || groups.contains(entry.first);
    });
    TypeTests type_tests;
    ValuePredMap value_preds;
    std::vector<Expr> residual;
    for (Expr& c : conjuncts) {
        if (const auto* b = c.get_if<Expr::Binop>(); b && b->op == BinOp::Is) {
            const auto* attr = b->left->get_if<Expr::AttrLookup>();
            const auto* type = b->right->get_if<Expr::Type>();
            // The map's edge flag is not consulted here, because a type test may go into a node or
            // an edge.
            if (attr && type && candidates.contains(attr->var)) {
                type_tests[attr->var].emplace_back(attr->attr, type->type);
                continue;
            }
        } else if (auto pred = as_value_pred(c)) {
            auto it = candidates.find(pred->first);
            // The flag must be false, meaning a node, since push_into_element ignores value
            // predicates for edges. For a.age > 5 AND a.x = b.x the first conjunct moves into a,
            // and the second stays because it has no constant operand. A comparison on an edge
            // property stays as well.
            if (it != candidates.end() && !it->second) {
                value_preds[pred->first].push_back(std::move(pred->second));
                continue;
            }
        }
        residual.push_back(std::move(c));
    }
    // With nothing moved, the original condition goes back untouched instead of being rebuilt with
    // a different AND nesting.
    if (type_tests.empty() && value_preds.empty()) return {x.pattern.take(), std::move(x.condition)};
    PathPattern p2 = push_into_descriptors(x.pattern.take(), type_tests, value_preds);
    // No condition at all tells the caller to drop the filter. This test also keeps join_conjuncts
    // from being called with an empty list.
    if (residual.empty()) return {std::move(p2), std::nullopt};
    return {std::move(p2), join_conjuncts(std::move(residual))};
}

}  // namespace

std::vector<Expr> split_conjuncts(const Expr& condition) {
    std::vector<Expr> out;
    collect_conjuncts(condition, out);
    return out;
}

Expr join_conjuncts(std::vector<Expr> conjuncts) {
    if (conjuncts.empty()) throw InternalFault("assertion failed: !exprs.is_empty()");
    Expr acc = std::move(conjuncts.back());
    // Starts from the last conjunct and wraps the earlier ones around it. For a, b, c, acc is c,
    // then b AND c, then a AND (b AND c), so the left-to-right order survives.
    for (size_t i = conjuncts.size() - 1; i-- > 0;) {
        acc = Expr::binop(BinOp::And, std::move(conjuncts[i]), std::move(acc));
    }
    return acc;
}

// Collects named nodes from left to right. Edges, unions, joins, repeats and nested selected
// patterns add nothing, and a variable used twice is listed twice.
void pushdown_spine_variables(const PathPattern& pattern, std::vector<std::string>& out) {
    std::visit(Overloaded{
                   [&](const PathPattern::Node& x) {
                       if (x.desc && x.desc->var) out.push_back(*x.desc->var);
                   },
                   [&](const PathPattern::Concat& x) {
                       pushdown_spine_variables(*x.left, out);
                       pushdown_spine_variables(*x.right, out);
                   },
                   [&](const PathPattern::Filter& x) { pushdown_spine_variables(*x.pattern, out); },
                   [&](const PathPattern::Questioned& x) { pushdown_spine_variables(*x.pattern, out); },
                   [&](const PathPattern::Named& x) { pushdown_spine_variables(*x.pattern, out); },
                   [&](const auto&) {},
               },
               pattern.v);
}

std::pair<std::optional<std::string>, std::optional<std::string>> selective_endpoints(
    const PathPattern& pattern) {
    std::vector<std::string> spine;
    pushdown_spine_variables(pattern, spine);
    // Without a named node on the spine both results are absent, as front() and back() need a
    // non-empty vector. With a single named node both results are that same name.
    if (spine.empty()) return {};
    return {spine.front(), spine.back()};
}

// Fills `out` with variables that a condition above the pattern might be pushed to;
// push_down_filter then narrows the set. When a name occurs more than once, the entry written last
// decides the edge flag.
void pushdown_candidates(const PathPattern& pattern, PushdownCandidates& out) {
    visit_preorder(pattern, [&](const PathPattern& p) {
        if (const Descriptor* d = p.descriptor()) {
            if (d->var) out[*d->var] = !p.is<PathPattern::Node>();
            return false;
        }
        if (const auto* x = p.get_if<PathPattern::Selected>(); x && is_selective(x->prefix)) {
            // Only the endpoints of a selective pattern can take a condition from outside it.
            auto [first, last] = selective_endpoints(*x->pattern);
            if (first) out[*first] = false;
            if (last) out[*last] = false;
            // Returning false stops the walk from going deeper, so variables inside the selective
            // pattern do not become candidates through it.
            return false;
        }
        return true;
    });
}

// Writes the tests and predicates into every reachable element that has a matching variable, not
// just the first. Conditions of filters on the way are left alone. The callers pass only variables
// that have been cleared as candidates.
PathPattern push_into_descriptors(PathPattern pattern, const TypeTests& type_tests,
                                  const ValuePredMap& value_preds) {
    auto inner = [&](PathPattern p) { return push_into_descriptors(std::move(p), type_tests, value_preds); };
    // The rebuilt chain nodes are returned as they are, because only the descriptors in the leaves
    // change.
    if (spine_child(pattern)) return rewrite_chain(std::move(pattern), inner, [](PathPattern p) { return p; });
    return std::visit(
        Overloaded{
            [&](PathPattern::Node& x) {
                return push_into_element(std::move(x), type_tests, value_preds, true);
            },
            [&](PathPattern::EdgeRight& x) {
                return push_into_element(std::move(x), type_tests, value_preds, false);
            },
            [&](PathPattern::EdgeLeft& x) {
                return push_into_element(std::move(x), type_tests, value_preds, false);
            },
            [&](PathPattern::EdgeUndirected& x) {
                return push_into_element(std::move(x), type_tests, value_preds, false);
            },
            [&](PathPattern::EdgeAnyDirection& x) {
                return push_into_element(std::move(x), type_tests, value_preds, false);
            },
            [&](PathPattern::Selected& x) {
                if (is_selective(x.prefix)) {
                    // The names must be read before take() empties the box. Narrowing both maps to
                    // them leaves other elements inside the selective pattern without new
                    // conditions, even if a name also occurs outside.
                    auto [first, last] = selective_endpoints(*x.pattern);
                    TypeTests tt = restrict_to(type_tests, first, last);
                    ValuePredMap vp = restrict_to(value_preds, first, last);
                    *x.pattern = push_into_descriptors(x.pattern.take(), tt, vp);
                } else {
                    rewrite_children(x, inner);
                }
                return PathPattern(std::move(x));
            },
            [&](auto& x) {
                rewrite_children(x, inner);
                return PathPattern(std::move(x));
            },
        },
        pattern.v);
}

PathPattern push_down_filters(PathPattern pattern) {
    // Down the spine of filters and chain nodes without recursing: a filter is rewritten before
    // its inner pattern (push_down_filter gives the inner pattern to push down next and the
    // condition left over), a chain node's right child after its left; then rebuilt in order.
    struct Wrap {
        std::optional<Expr> condition;    // a filter kept above the pattern
        std::optional<PathPattern> node;  // a chain node whose left child is the pattern
    };
    std::vector<Wrap> wraps;
    for (;;) {
        if (auto* f = pattern.get_if<PathPattern::Filter>()) {
            // The inner pattern may itself begin with a filter, which the next turn handles. For
            // two stacked filters the outer condition is pushed first, through the inner filter,
            // and then the inner one.
            auto [inner, residual] = push_down_filter(*f);
            if (residual) wraps.push_back(Wrap{std::move(residual), std::nullopt});
            pattern = std::move(inner);
        } else if (Box<PathPattern>* left = chain_left(pattern)) {
            // The left child is taken out before the node is stored, so the stored node has an
            // empty left box until the rebuild fills it.
            PathPattern inner = left->take();
            wraps.push_back(Wrap{std::nullopt, std::move(pattern)});
            pattern = std::move(inner);
        } else {
            break;
        }
    }
    auto inner = [](PathPattern p) { return push_down_filters(std::move(p)); };
    // The pattern is now neither a filter nor a chain node. Its own subpatterns, such as the body
    // of a repeat, start a separate push-down.
    pattern = rewrite_subpatterns(std::move(pattern), inner);
    // The last wrap stored is the innermost, so going backwards restores the nesting. Filters
    // whose conjuncts all moved left no wrap and vanish here.
    for (size_t i = wraps.size(); i-- > 0;) {
        if (wraps[i].condition) {
            pattern = PathPattern::filter(std::move(pattern), std::move(*wraps[i].condition));
            continue;
        }
        PathPattern node = std::move(*wraps[i].node);
        **chain_left(node) = std::move(pattern);
        Box<PathPattern>& right = chain_right(node);
        *right = push_down_filters(right.take());
        pattern = std::move(node);
    }
    return pattern;
}

// Existing predicates are kept, so a node below two filters collects from both. As outer filters
// are pushed first, their predicates come earlier in the list.
void extend_value_preds(std::vector<ValuePred>& list, const std::vector<ValuePred>& preds) {
    list.reserve(list.size() + preds.size());
    for (const ValuePred& p : preds) list.push_back(p);
}

}  // namespace mirelo
