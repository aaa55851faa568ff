/*
 * Rewrites a parsed query into a plainer form in which property values given inside a pattern
 * element become ordinary filter conditions around it. Elaborating a query first collects its
 * pattern names, then rewrites the patterns, then the expressions in its other clauses, and
 * finally hands the result to the hoisting step. Patterns and expressions call each other's
 * rewriters, and a subquery body goes through the whole query step again. Values are moved in and
 * returned, so a caller must use the result and not its argument. The helpers at the end wrap
 * patterns in conditions and sort conditions by the variables they use.
 */
#include "elaborate/elaborate.h"

#include <utility>

#include <fmt/format.h>

#include "base/overloaded.h"
#include "base/result.h"
#include "elaborate/hoist.h"
#include "syntax/expr_walk.h"
#include "syntax/pattern_walk.h"

namespace mirelo {

namespace {

constexpr std::string_view kElabPrefix = "_quaxel_elab_";

// Lifts the value filters out of the element: one that binds x and asks for a = 1 comes back as
// the element wrapped in the filter x.a = 1. An element without such filters is returned as it
// came.
template <class Element>
PathPattern elaborate_element(Element element, ElabContext& context) {
    if (!element.desc || element.desc->value_filters.empty()) return PathPattern(std::move(element));
    Descriptor& desc = *element.desc;
    std::vector<ExprField> taken = std::move(desc.value_filters);
    // A moved-from vector has no guaranteed contents, so it is cleared; elaborating the element
    // again then finds nothing to lift.
    desc.value_filters.clear();
    // The condition has to refer to the element by name, so an anonymous one is given a generated
    // name.
    if (!desc.var) desc.var = fresh_elab_name(context);
    // Must run before taken is moved into elaborate_filters, since it reads the values. The
    // element's type thus still records what the constants imply.
    for (const auto& [prop, value] : taken) {
        if (auto t = value_filter_type(value)) desc.dtype.props.insert(prop, std::move(*t));
    }
    // Copied because desc points into element, which is moved from before the condition is used.
    std::string var = *desc.var;
    Expr condition = elaborate_filters(var, std::move(taken));
    return PathPattern::filter(PathPattern(std::move(element)), std::move(condition));
}

Box<Query> elaborate_body(Box<Query> body) { return Box<Query>(elaborate_query(body.take())); }

}  // namespace

// The counter moves on with each try, so one context never yields a name twice even though results
// are not added to names. If the query already uses the prefix followed by 0, the first result
// ends in 1.
std::string fresh_elab_name(ElabContext& context) {
    for (;;) {
        uint64_t n = context.counter++;
        std::string candidate = fmt::format("{}{}", kElabPrefix, n);
        if (!context.names.contains(candidate)) return candidate;
    }
}

std::optional<SimpleType> value_filter_type(const Expr& expr) {
    const auto* c = expr.get_if<Expr::Const>();
    if (!c) return std::nullopt;
    const Value& v = c->value;
    // A number of either kind gives the union of both number types, so the literal 1 does not
    // narrow the property to integers.
    if (v.is<Value::Int>() || v.is<Value::Float>()) {
        return SimpleType::make_union(SimpleType::Z{}, SimpleType::F{});
    }
    if (v.is<Value::Str>()) return SimpleType(SimpleType::S{});
    if (v.is<Value::Bool>()) return SimpleType(SimpleType::B{});
    return std::nullopt;
}

Expr property_equality_filter(const std::string& var, const std::string& prop, Expr value) {
    return Expr::binop(BinOp::Eq, Expr::attr(var, prop), std::move(value));
}

// Joins the equalities from the left: three filters become ((f0 AND f1) AND f2). An empty list
// throws, as there is no neutral condition to return.
Expr elaborate_filters(const std::string& var, std::vector<ExprField> filters) {
    if (filters.empty()) throw InternalFault("at least one filter");
    Expr acc = property_equality_filter(var, filters[0].first, std::move(filters[0].second));
    for (size_t i = 1; i < filters.size(); ++i) {
        acc = Expr::binop(BinOp::And, std::move(acc),
                          property_equality_filter(var, filters[i].first,
                                                   std::move(filters[i].second)));
    }
    return acc;
}

void collect_pattern_names(const PathPattern& pattern, std::set<std::string>& names) {
    visit_preorder(pattern, [&](const PathPattern& p) {
        if (const Descriptor* d = p.descriptor()) {
            if (d->var) names.insert(*d->var);
        } else if (const auto* n = p.get_if<PathPattern::Named>()) {
            names.insert(n->var);
        }
        return true;
    });
}

PathPattern elaborate_pattern(PathPattern pattern, ElabContext& context) {
    auto inner = [&](PathPattern p) { return elaborate_pattern(std::move(p), context); };
    if (spine_child(pattern)) {
        return rewrite_chain(std::move(pattern), inner, [](PathPattern p) {
            // The counterpart of the Filter arm below for patterns handled as a chain: the
            // condition needs elaborating as well as the pattern it wraps.
            if (auto* f = p.get_if<PathPattern::Filter>()) f->condition = elaborate_expr(std::move(f->condition));
            return p;
        });
    }
    // The arms move out of pattern.v, so pattern is spent after this visit.
    return std::visit(
        Overloaded{
            [&](PathPattern::Node& x) { return elaborate_element(std::move(x), context); },
            [&](PathPattern::EdgeRight& x) { return elaborate_element(std::move(x), context); },
            [&](PathPattern::EdgeLeft& x) { return elaborate_element(std::move(x), context); },
            [&](PathPattern::EdgeUndirected& x) { return elaborate_element(std::move(x), context); },
            [&](PathPattern::EdgeAnyDirection& x) {
                return elaborate_element(std::move(x), context);
            },
            [&](PathPattern::Filter& x) {
                PathPattern p = elaborate_pattern(x.pattern.take(), context);
                return PathPattern::filter(std::move(p), elaborate_expr(std::move(x.condition)));
            },
            [&](auto& x) {
                rewrite_children(x, inner);
                return PathPattern(std::move(x));
            },
        },
        pattern.v);
}

Expr elaborate_expr(Expr expr) {
    auto sub = [](Expr& e) { e = elaborate_expr(std::move(e)); };
    if (auto* top = expr.get_if<Expr::Binop>()) {
        // Operator chains are left-deep: their left spine is walked in a loop, innermost
        // operand first, then each right operand on the way back up, as recursion would.
        std::vector<Expr::Binop*> spine{top};
        while (auto* b = spine.back()->left->get_if<Expr::Binop>()) spine.push_back(b);
        // This operand is not a Binop, so the recursion does not deepen with the length of the
        // chain. For ((a AND b) AND c) the order is a, b, c. The pointers in spine stay valid
        // because only operands are replaced, not the nodes on the spine.
        sub(*spine.back()->left);
        for (size_t i = spine.size(); i-- > 0;) sub(*spine[i]->right);
        return expr;
    }
    for_each_child_expr(expr, sub);
    for_subquery_body(expr, [](Box<Query>& body) { body = elaborate_body(std::move(body)); });
    // An aggregate argument may hold a subquery like any other expression.
    if (auto* agg = expr.get_if<Expr::Agg>()) {
        if (auto* g = std::get_if<Aggregate::GeneralSet>(&agg->aggregate.v)) sub(*g->expr);
    }
    return expr;
}

// Decides what a grouping key that is a bare name stands for. A pattern variable wins over a
// return alias of the same name; an alias is replaced by its expression, so grouping by a with
// n.age returned as a groups by n.age. Keys that are not bare names are simply elaborated.
Expr resolve_group_by_key(Expr key, const std::set<std::string>& names,
                          const std::optional<std::vector<ReturnItem>>& returns) {
    const auto* v = key.get_if<Expr::Var>();
    if (!v) return elaborate_expr(std::move(key));
    if (names.contains(v->name)) return key;
    if (returns) {
        for (const ReturnItem& item : *returns) {
            if (item.alias && *item.alias == v->name) {
                // An aggregate is computed over the groups and so cannot define them; the key
                // stays a plain name.
                if (item.expr.contains_aggregate()) return key;
                // Cloned because the return item keeps its own expression, which elaborate_query
                // has already elaborated by this point.
                return item.expr.clone();
            }
        }
    }
    return key;
}

Query elaborate_query(Query query) {
    ElabContext context;
    // Names from all match statements are gathered before the first rewrite, so a generated name
    // cannot clash with one used in a later statement. Each query, a subquery included, has its
    // own context and counts from 0.
    for (const MatchStatement& m : query.matches) collect_pattern_names(m.pattern, context.names);
    for (MatchStatement& m : query.matches) {
        m.pattern = elaborate_pattern(std::move(m.pattern), context);
    }
    if (query.returns) {
        for (ReturnItem& item : *query.returns) item.expr = elaborate_expr(std::move(item.expr));
    }
    if (query.order_by) {
        for (SortSpec& spec : *query.order_by) {
            if (auto* e = std::get_if<SortKey::Expr>(&spec.key.v)) {
                e->expr = elaborate_expr(std::move(e->expr));
            }
        }
    }
    if (query.group_by) {
        std::set<std::string> names;
        // Collected again after the rewrite, so this set also holds the generated names, which
        // context.names lacks.
        for (const MatchStatement& m : query.matches) collect_pattern_names(m.pattern, names);
        for (Expr& key : *query.group_by) {
            key = resolve_group_by_key(std::move(key), names, query.returns);
        }
    }
    if (query.nearest) query.nearest->query = elaborate_expr(std::move(query.nearest->query));
    // Runs last so that hoisting sees the lifted property filters as ordinary conditions.
    return hoist_match_statements(std::move(query));
}

// The first condition ends up innermost: c0 and c1 give Filter(Filter(pattern, c0), c1). With no
// conditions the pattern comes back unchanged.
PathPattern wrap_in_filters(std::vector<Expr> conditions, PathPattern pattern) {
    for (Expr& c : conditions) pattern = PathPattern::filter(std::move(pattern), std::move(c));
    return pattern;
}

std::set<std::string> expr_variable_set(const Expr& expr) {
    std::set<std::string> out;
    expr.collect_free_vars(out);
    return out;
}

// The first list receives the conditions whose free variables are all in bound, the second the
// rest, each in the original order. With x bound, x.a = 1 goes first and x.a = y.b second; a
// condition without variables counts as covered.
std::pair<std::vector<Expr>, std::vector<Expr>> partition_by_bound_variables(
    std::vector<Expr> conditions, const std::set<std::string>& bound) {
    std::pair<std::vector<Expr>, std::vector<Expr>> out;
    for (Expr& c : conditions) {
        bool covered = true;
        for (const std::string& v : expr_variable_set(c)) {
            if (!bound.contains(v)) {
                covered = false;
                break;
            }
        }
        (covered ? out.first : out.second).push_back(std::move(c));
    }
    return out;
}

}  // namespace mirelo
