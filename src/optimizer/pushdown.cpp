#include "optimizer/pushdown.h"

#include "base/overloaded.h"
#include "base/result.h"
#include "syntax/pattern_walk.h"

namespace mirelo {

namespace {

bool is_selective(const PathPrefix& prefix) {
    return !std::holds_alternative<SearchPrefix::All>(prefix.search.v);
}

void collect_conjuncts(const Expr& e, std::vector<Expr>& out) {
    if (const auto* b = e.get_if<Expr::Binop>(); b && b->op == BinOp::And) {
        collect_conjuncts(*b->left, out);
        collect_conjuncts(*b->right, out);
        return;
    }
    out.push_back(e);
}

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
    if (la && rc) return std::pair{la->var, ValuePred{la->attr, b->op, rc->value}};
    const auto* lc = b->left->get_if<Expr::Const>();
    const auto* ra = b->right->get_if<Expr::AttrLookup>();
    if (lc && ra) return std::pair{ra->var, ValuePred{ra->attr, *mirrored, lc->value}};
    return std::nullopt;
}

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

template <class Map>
Map restrict_to(const Map& map, const std::optional<std::string>& first,
                const std::optional<std::string>& last) {
    Map out;
    for (const auto& [var, entries] : map) {
        if ((first && var == *first) || (last && var == *last)) out.emplace(var, entries);
    }
    return out;
}

PathPattern push_down_filter(PathPattern::Filter& x) {
    std::vector<Expr> conjuncts = split_conjuncts(x.condition);
    PushdownCandidates candidates;
    pushdown_candidates(*x.pattern, candidates);
    TypeTests type_tests;
    ValuePredMap value_preds;
    std::vector<Expr> residual;
    for (Expr& c : conjuncts) {
        if (const auto* b = c.get_if<Expr::Binop>(); b && b->op == BinOp::Is) {
            const auto* attr = b->left->get_if<Expr::AttrLookup>();
            const auto* type = b->right->get_if<Expr::Type>();
            if (attr && type && candidates.contains(attr->var)) {
                type_tests[attr->var].emplace_back(attr->attr, type->type);
                continue;
            }
        } else if (auto pred = as_value_pred(c)) {
            auto it = candidates.find(pred->first);
            if (it != candidates.end() && !it->second) {
                value_preds[pred->first].push_back(std::move(pred->second));
                continue;
            }
        }
        residual.push_back(std::move(c));
    }
    if (type_tests.empty() && value_preds.empty()) {
        return PathPattern::filter(push_down_filters(x.pattern.take()), std::move(x.condition));
    }
    PathPattern p2 = push_into_descriptors(x.pattern.take(), type_tests, value_preds);
    if (residual.empty()) return push_down_filters(std::move(p2));
    return PathPattern::filter(push_down_filters(std::move(p2)), join_conjuncts(std::move(residual)));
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
    for (size_t i = conjuncts.size() - 1; i-- > 0;) {
        acc = Expr::binop(BinOp::And, std::move(conjuncts[i]), std::move(acc));
    }
    return acc;
}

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
    if (spine.empty()) return {};
    return {spine.front(), spine.back()};
}

void pushdown_candidates(const PathPattern& pattern, PushdownCandidates& out) {
    if (const Descriptor* d = pattern.descriptor()) {
        if (d->var) out[*d->var] = !pattern.is<PathPattern::Node>();
        return;
    }
    if (const auto* x = pattern.get_if<PathPattern::Selected>(); x && is_selective(x->prefix)) {
        // Only the endpoints of a selective pattern can take a condition from outside it.
        auto [first, last] = selective_endpoints(*x->pattern);
        if (first) out[*first] = false;
        if (last) out[*last] = false;
        return;
    }
    for_each_subpattern(pattern, [&](const PathPattern& p) { pushdown_candidates(p, out); });
}

PathPattern push_into_descriptors(PathPattern pattern, const TypeTests& type_tests,
                                  const ValuePredMap& value_preds) {
    auto inner = [&](PathPattern p) { return push_into_descriptors(std::move(p), type_tests, value_preds); };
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
    if (auto* f = pattern.get_if<PathPattern::Filter>()) return push_down_filter(*f);
    return rewrite_subpatterns(std::move(pattern),
                               [](PathPattern p) { return push_down_filters(std::move(p)); });
}

void extend_value_preds(std::vector<ValuePred>& list, const std::vector<ValuePred>& preds) {
    list.reserve(list.size() + preds.size());
    for (const ValuePred& p : preds) list.push_back(p);
}

}  // namespace mirelo
