// The query-level pass of the type checker: MATCH clauses in order, the certainly-empty
// finding, the repetition and isolation rules, NEAREST, GROUP BY / RETURN and ORDER BY.
#include <algorithm>

#include <fmt/format.h>

#include "typing/checker/checker.h"
#include "typing/checker/checker_text.h"

namespace mirelo {

namespace {

// One binding whose type has no values is enough: a result row needs a value for each variable, so
// no row can exist. An environment without bindings gives false.
bool env_has_empty_type(const TypeEnvironment& env) {
    for (const auto& [name, type] : env.bindings()) {
        if (type->is_empty()) return true;
    }
    return false;
}

// Pre-order, left before right, with an explicit stack (here and in the counts below):
// patterns are chains as long as the parser allows.
template <class F>
void each_pattern(const PathPattern& root, F&& f) {
    std::vector<const PathPattern*> todo{&root};
    while (!todo.empty()) {
        const PathPattern* p = todo.back();
        todo.pop_back();
        f(*p);
        std::visit(
            [&](const auto& x) {
                // Children are found by member name instead of by pattern kind: left and right for
                // binary kinds, pattern for wrappers. A kind with neither is a leaf, so a new kind
                // that stores its child under another name would be silently skipped.
                if constexpr (requires { x.left; }) {
                    // The stack pops its newest entry first, so the right side goes in before the
                    // left. For a concatenation of a and b, everything inside a is visited before
                    // b.
                    todo.push_back(x.right.get());
                    todo.push_back(x.left.get());
                } else if constexpr (requires { x.pattern; }) {
                    todo.push_back(x.pattern.get());
                }
            },
            p->v);
    }
}

// The walk goes on into the body of a selected pattern, so nested ones are collected too, outer
// before inner. The pointers refer into p, which must outlive them.
void walk_selected(const PathPattern& p, std::vector<const PathPattern::Selected*>& out) {
    each_pattern(p, [&](const PathPattern& x) {
        if (const auto* s = x.get_if<PathPattern::Selected>()) out.push_back(s);
    });
}

// The node positions along the top-level concatenation, left to right, each with its
// variable or none for an anonymous node: an anonymous endpoint is still the boundary.
// Iterative, so a concatenation as long as the parser allows needs no stack per element.
void walk_spine(const PathPattern& root, std::vector<std::optional<std::string>>& out) {
    std::vector<const PathPattern*> todo{&root};
    while (!todo.empty()) {
        const PathPattern* p = todo.back();
        todo.pop_back();
        if (const auto* n = p->get_if<PathPattern::Node>()) {
            // An anonymous node still takes a slot. For ()-[e]->(b) the result is none, b;
            // dropping the none would make b look like the first endpoint as well as the last.
            out.push_back(n->desc ? n->desc->var : std::nullopt);
        } else if (const auto* c = p->get_if<PathPattern::Concat>()) {
            todo.push_back(c->right.get());
            todo.push_back(c->left.get());
        } else if (const auto* f = p->get_if<PathPattern::Filter>()) {
            // Filters and names wrap a pattern without moving its endpoints, so the walk looks
            // through them. Kinds not tested here, such as edges, add no position and are not
            // entered.
            todo.push_back(f->pattern.get());
        } else if (const auto* n = p->get_if<PathPattern::Named>()) {
            todo.push_back(n->pattern.get());
        }
    }
}

// Tells whether the expression holds an aggregate that collapses rows, as opposed to one that
// folds a group variable's list inside a single row. The search ends at the first aggregate on
// each branch and does not look for others in its argument.
bool vertical_walk(const Expr& e, const std::set<std::string>& group_vars) {
    if (const auto* a = e.get_if<Expr::Agg>()) {
        const auto* general = std::get_if<Aggregate::GeneralSet>(&a->aggregate.v);
        // An aggregate that is not a general set has no argument expression to inspect here, and
        // without group variables no aggregate can range over one, so both cases count as
        // vertical.
        if (!general || group_vars.empty()) return true;
        std::set<std::string> free;
        general->expr->collect_free_vars(free);
        // A single group variable in the argument makes the aggregate horizontal. With group_vars
        // holding e, SUM(e.w) gives false and SUM(p.age) gives true.
        return std::none_of(free.begin(), free.end(),
                            [&](const std::string& v) { return group_vars.contains(v); });
    }
    auto any = [&](const auto& list) {
        return std::any_of(list.begin(), list.end(),
                           [&](const Expr& x) { return vertical_walk(x, group_vars); });
    };
    if (const auto* f = e.get_if<Expr::FieldAccess>()) return vertical_walk(*f->base, group_vars);
    if (const auto* b = e.get_if<Expr::Binop>()) {
        return vertical_walk(*b->left, group_vars) || vertical_walk(*b->right, group_vars);
    }
    if (const auto* u = e.get_if<Expr::Unop>()) return vertical_walk(*u->operand, group_vars);
    if (const auto* n = e.get_if<Expr::IsNull>()) return vertical_walk(*n->operand, group_vars);
    if (const auto* c = e.get_if<Expr::Coalesce>()) return any(c->args);
    if (const auto* c = e.get_if<Expr::Call>()) return any(c->args);
    if (const auto* r = e.get_if<Expr::Record>()) {
        return std::any_of(r->fields.begin(), r->fields.end(),
                           [&](const ExprField& f) { return vertical_walk(f.second, group_vars); });
    }
    if (const auto* c = e.get_if<Expr::Case>()) {
        for (const auto& [cond, result] : c->branches) {
            if (vertical_walk(cond, group_vars) || vertical_walk(result, group_vars)) return true;
        }
        // The else branch is optional and boxed, hence the test followed by two dereferences. The
        // list comprehension's filter below has the same shape.
        return c->else_expr && vertical_walk(**c->else_expr, group_vars);
    }
    if (const auto* l = e.get_if<Expr::ListComprehension>()) {
        return vertical_walk(*l->source, group_vars) ||
               (l->filter && vertical_walk(**l->filter, group_vars)) ||
               vertical_walk(*l->body, group_vars);
    }
    // Constants, variables and any other kind not tested above count as free of vertical
    // aggregates. A new expression kind with operands needs its own case, or aggregates inside it
    // go unnoticed.
    return false;
}

}  // namespace

Checker::Checker(SchemaRef s) : schema(std::move(s)) {}

// The returned pointers refer into the argument, so the pattern must stay alive and unmoved while
// they are used.
std::vector<const PathPattern::Selected*> selected_subpatterns(const PathPattern& pattern) {
    std::vector<const PathPattern::Selected*> out;
    walk_selected(pattern, out);
    return out;
}

// Anonymous positions are dropped here, so the front and back of the result need not be the
// endpoints. The isolation check needs the true endpoints and therefore calls walk_spine itself.
std::vector<std::string> spine_node_variables(const PathPattern& pattern) {
    std::vector<std::optional<std::string>> positions;
    walk_spine(pattern, positions);
    std::vector<std::string> out;
    for (auto& v : positions) {
        if (v) out.push_back(std::move(*v));
    }
    return out;
}

// Adds to counts without clearing it, which lets a caller total several MATCH clauses in one map.
// Each occurrence counts: (a)-[e]->(a) adds 2 for a and 1 for e.
void count_element_variables(const PathPattern& pattern, std::map<std::string, uint64_t>& counts) {
    each_pattern(pattern, [&](const PathPattern& p) {
        if (const Descriptor* d = p.descriptor(); d && d->var) ++counts[*d->var];
    });
}

// Depends on group_vars, which check_query fills before any RETURN item is examined.
bool Checker::contains_vertical_aggregate(const Expr& expr) const {
    return vertical_walk(expr, group_vars);
}

// Literals and group variables are typed here instead of by infer_expr. A group variable yields a
// group type, whereas variable_to_simple_type would turn it into *. An unbound variable has no
// entry in env and falls through to infer_expr.
SimpleType Checker::sort_key_type(const TypeEnvironment& env, const Expr& expr) {
    if (const auto* c = expr.get_if<Expr::Const>()) return simple_type_of_literal(c->value);
    if (const auto* v = expr.get_if<Expr::Var>()) {
        const VariableType* t = env.get(v->name);
        if (t && t->is<VariableType::Group>()) return SimpleType::group(SimpleType::Star{});
    }
    return infer_expr(env, expr);
}

// Compares how often a variable occurs inside each selective pattern with how often it occurs in
// the whole query; a surplus means something outside uses it. For ANY (a)-[e]->(x)-[f]->(b) joined
// with (x), x counts 1 inside and 2 overall and is reported.
void Checker::check_selective_isolation(const Query& query) {
    std::map<std::string, uint64_t> query_counts;
    for (const MatchStatement& m : query.matches) count_element_variables(m.pattern, query_counts);
    for (const MatchStatement& m : query.matches) {
        for (const PathPattern::Selected* s : selected_subpatterns(m.pattern)) {
            // ALL keeps each match instead of choosing among them, so sharing interior variables
            // cannot change a selection.
            if (std::holds_alternative<SearchPrefix::All>(s->prefix.search.v)) continue;
            std::vector<std::optional<std::string>> spine;
            walk_spine(*s->pattern, spine);
            std::optional<std::string> first, last;
            // An endpoint stays unset when it is anonymous or when the spine is empty, and then it
            // exempts no name. A pattern of one node has the same variable as first and last.
            if (!spine.empty()) {
                first = spine.front();
                last = spine.back();
            }
            std::map<std::string, uint64_t> local;
            count_element_variables(*s->pattern, local);
            std::vector<std::string> shared = shared_interior_variables(local, first, last, query_counts);
            if (shared.empty()) continue;
            std::sort(shared.begin(), shared.end());
            std::string names;
            for (size_t i = 0; i < shared.size(); ++i) {
                // The message supplies the outermost backticks, so the separator closes one name
                // and opens the next. All names of one selective pattern go into a single error.
                if (i > 0) names += "`, `";
                names += shared[i];
            }
            errors.push_back(fmt::format(
                "Selective path pattern (a SHORTEST/ANY pattern) shares interior variable(s) `{}` "
                "with the rest of the query. ISO §16.6 SR 7 requires a selective pattern to be "
                "evaluable in isolation: only its boundary (endpoint) variables may join other "
                "patterns. Rename the interior variable(s), or restructure so the shared variable "
                "is an endpoint.",
                names));
        }
    }
}

// Must run before GROUP BY, RETURN and ORDER BY are typed, because it adds the distance variable
// to the environment they read.
void Checker::check_nearest(const NearestClause& nearest, TypeEnvironment& env) {
    const VariableType* t = env.get(nearest.var);
    if (!t) {
        errors.push_back(
            fmt::format("NEAREST refers to `{}`, which is not bound by the pattern", nearest.var));
    } else if (!t->is<VariableType::Node>() && !t->is<VariableType::Union>()) {
        errors.push_back(fmt::format("NEAREST expects `{}` to be a node variable, but it is {}",
                                     nearest.var, t->fmt()));
    }
    SimpleType q = infer_expr(env, nearest.query);
    // The test is for overlap, not for being a list: an error appears only when the type has
    // nothing in common with a list of *. Element types are not examined, so this check does not
    // object to a list of strings.
    if (SimpleType::meet(q, SimpleType::list(SimpleType::Star{})).is_empty()) {
        errors.push_back(
            fmt::format("NEAREST ... TO expects a vector (a list of numbers), got {}", q.fmt()));
    }
    if (nearest.k == 0) warnings.push_back("NEAREST 0 always produces an empty result");
    if (nearest.dist_var) {
        const std::string& d = *nearest.dist_var;
        // The query vector has already been typed at this point, so it cannot refer to the
        // distance variable. On a name clash the pattern's binding is kept and the clause reports
        // an error.
        if (env.contains(d)) {
            errors.push_back(fmt::format(
                "NEAREST ... AS {} would shadow `{}`, which the pattern already binds", d, d));
        } else {
            env.bind(d, VariableType::scalar(SimpleType::F{}));
        }
    }
}

// Needs query.returns to be set, as it is dereferenced without a test. With GROUP BY each item is
// judged alone; without it the items are judged together.
void Checker::check_aggregation(const Query& query, const TypeEnvironment& env) {
    (void)env;
    const auto& items = *query.returns;
    if (query.group_by) {
        std::set<std::string> grouped = group_by_variable_names(*query.group_by);
        for (const ReturnItem& item : items) {
            const Expr& e = item.expr;
            // Any aggregate exempts the item, including one over a group variable; the distinction
            // made by contains_vertical_aggregate plays no part when there is a GROUP BY.
            if (e.contains_aggregate() || e.contains_subquery()) continue;
            // A key that is not a bare variable helps only by equality. With GROUP BY p.name, the
            // item p.name passes here, but p.age fails because p itself is not among the grouped
            // names.
            if (std::any_of(query.group_by->begin(), query.group_by->end(),
                            [&](const Expr& k) { return k == e; })) {
                continue;
            }
            std::set<std::string> free;
            e.collect_free_vars(free);
            // The emptiness test matters because all_of is true for an empty set. An item without
            // variables, such as the constant 1, therefore has to equal a grouping key to pass.
            bool determined = !free.empty() &&
                              std::all_of(free.begin(), free.end(),
                                          [&](const std::string& v) { return grouped.contains(v); });
            if (!determined) {
                errors.push_back(fmt::format(
                    "RETURN item `{}` is not functionally determined by the GROUP BY keys; a "
                    "non-aggregate projection must match a grouping key or depend only on grouped "
                    "binding variables.",
                    e.fmt()));
            }
        }
        return;
    }
    bool some_aggregate = false, some_plain = false;
    // Aggregates over group variables land on the plain side, since they give one value per row.
    // If e is a group variable, RETURN p.name, SUM(e.w) needs no GROUP BY.
    for (const ReturnItem& item : items) {
        (contains_vertical_aggregate(item.expr) ? some_aggregate : some_plain) = true;
    }
    if (some_aggregate && some_plain) {
        errors.push_back(
            "RETURN mixes aggregate and non-aggregate items but no GROUP BY clause is present. Add "
            "`GROUP BY <variable or expression>` after the RETURN list, e.g. `RETURN p.name, "
            "COUNT(*) GROUP BY p`.");
    }
}

// Needs query.order_by to be set. Mixing key forms is reported once, and the keys are still
// checked one by one afterwards so that their own errors appear too.
void Checker::check_order_by(const Query& query, const TypeEnvironment& env) {
    const auto& specs = *query.order_by;
    bool columns = false, exprs = false;
    for (const SortSpec& s : specs) {
        (std::holds_alternative<SortKey::Expr>(s.key.v) ? exprs : columns) = true;
    }
    if (columns && exprs) {
        errors.push_back(
            "ORDER BY mixes RETURN-alias references and free expressions; either use only aliases "
            "(each sort target with `AS <name>` in RETURN) or only free expressions over the "
            "binding table.");
    }
    // Without a RETURN clause the count is 0, which puts each column reference out of bounds
    // instead of dereferencing a missing list.
    size_t item_count = query.returns ? query.returns->size() : 0;
    for (const SortSpec& s : specs) {
        SimpleType t;
        if (const auto* e = std::get_if<SortKey::Expr>(&s.key.v)) {
            t = sort_key_type(env, e->expr);
        } else {
            uint64_t col = std::visit(
                [](const auto& k) -> uint64_t {
                    // The visitor has to compile for each key alternative, including the
                    // expression form already handled above, so a missing col member falls back to
                    // 0.
                    if constexpr (requires { k.col; }) {
                        return k.col;
                    } else {
                        return 0;
                    }
                },
                s.key.v);
            // Columns count from zero: with 2 items, 0 and 1 are valid and 2 is reported. The
            // continue matters, as there is no item to index and no type to test for
            // comparability.
            if (col >= item_count) {
                errors.push_back(fmt::format(
                    "ORDER BY column reference #{} is out of bounds for the RETURN clause (only {} "
                    "item(s) projected)",
                    col, item_count));
                continue;
            }
            const Expr& item = (*query.returns)[col].expr;
            if (const auto* cast = std::get_if<SortKey::ColumnCast>(&s.key.v)) {
                // A cast fixes the key's type by itself, so the projected item is not typed in
                // this branch.
                t = cast->ty;
            } else {
                t = sort_key_type(env, item);
                if (const auto* field = std::get_if<SortKey::ColumnField>(&s.key.v)) {
                    // Each path element replaces t by the type of that field. For an item of type
                    // {a: {b: int}} and the path a, b, t goes from the outer record to {b: int}
                    // and then to int.
                    for (const std::string& f : field->path) {
                        // Unknown and impossible types absorb the remaining path. This also keeps
                        // one bad access to one message, because the error below sets t to Zero.
                        if (t.is<SimpleType::Star>() || t.is<SimpleType::Zero>()) continue;
                        if (const auto* r = t.get_if<SimpleType::Record>()) {
                            auto it = r->fields.find(f);
                            // The field type is taken out before t is assigned, because it lives
                            // inside the record that t holds and that the assignment replaces. An
                            // absent field becomes Zero without a message at this step.
                            SimpleType next = it == r->fields.end() ? SimpleType(SimpleType::Zero{})
                                                                    : it->second;
                            t = std::move(next);
                            continue;
                        }
                        errors.push_back(fmt::format(
                            "ORDER BY field `.{}` accesses a non-record type {}", f, t.fmt()));
                        t = SimpleType::Zero{};
                    }
                }
            }
        }
        if (!is_comparable(t)) {
            errors.push_back(fmt::format(
                "ORDER BY sort key `{}` has type {} which is not a comparable value type per ISO "
                "§22.14 Conformance Rule 1; expected a scalar (Int, Float, Bool, Str) — quaxel does "
                "not implement Feature GA04 'Universal comparison'.",
                s.key.fmt(), t.fmt()));
        }
    }
}

// Runs the checks in dependency order: reset, group variables, patterns, emptiness, pattern rules,
// then the clauses that read the bindings. Errors gather in the member list instead of stopping
// the pass, so one call can report several.
CheckResult Checker::check_query(const Query& query) {
    errors.clear();
    warnings.clear();
    group_vars.clear();
    // Group variables of all clauses are gathered first, since the aggregate test in RETURN
    // consults them whichever clause bound them.
    for (const MatchStatement& m : query.matches) {
        std::set<std::string> g = m.pattern.group_variables();
        group_vars.insert(g.begin(), g.end());
    }

    CheckResult result;
    bool all_simple = std::none_of(query.matches.begin(), query.matches.end(),
                                   [](const MatchStatement& m) { return m.is_optional(); });
    if (query.matches.empty()) {
        result.path_type = NodeSequenceType::Empty{};
    } else if (all_simple) {
        // Without optional clauses the whole MATCH part is checked as one joined pattern, so the
        // path type covers all clauses.
        CheckResult r = check_path_pattern(query.joined_pattern());
        result.path_type = std::move(r.path_type);
        result.env = std::move(r.env);
    } else {
        CheckResult r0 = check_path_pattern(query.matches[0].pattern);
        // An optional first clause has nothing before it, so it is combined with an empty
        // environment; that way its variables still go through the optional rule.
        TypeEnvironment env = query.matches[0].is_optional()
                                  ? TypeEnvironment::concat_optional(*schema, {}, r0.env)
                                  : r0.env;
        for (size_t i = 1; i < query.matches.size(); ++i) {
            const MatchStatement& m = query.matches[i];
            if (m.is_optional()) {
                // The pattern of an optional clause is checked with the earlier bindings as an
                // enclosing scope. The scope is popped before env is reassigned, so it covers just
                // this one pattern.
                scopes.push_back(env);
                CheckResult r = check_path_pattern(m.pattern);
                scopes.pop_back();
                env = TypeEnvironment::concat_optional(*schema, env, r.env);
                continue;
            }
            CheckResult r = check_path_pattern(m.pattern);
            auto reconciled = TypeEnvironment::reconcile(*schema, env, r.env);
            if (reconciled.ok()) {
                TypeEnvironment f = std::move(reconciled).value();
                // Needs the bindings from both before and after the merge, so it has to run before
                // env is overwritten.
                check_schema_collapse(f, env, r.env);
                env = std::move(f);
            } else {
                // After a failed merge env keeps its earlier bindings and the loop goes on, so
                // later clauses are still checked, though without this clause's variables.
                errors.push_back("Concatenation of contexts failed: " + reconciled.error());
            }
        }
        // On this route the path type is that of the first clause alone; later clauses can
        // influence certainly_empty only through the types in env.
        result.path_type = std::move(r0.path_type);
        result.env = std::move(env);
    }
    result.certainly_empty = result.path_type.is_empty() || env_has_empty_type(result.env);

    for (const MatchStatement& m : query.matches) {
        check_unbounded_repetition(errors, m.pattern, std::nullopt, false);
    }
    check_selective_isolation(query);
    if (query.nearest) check_nearest(*query.nearest, result.env);
    if (query.group_by) {
        // The inferred type is discarded; the call is made for the diagnostics that typing an
        // expression records in the checker. The RETURN loop below does the same.
        for (const Expr& k : *query.group_by) infer_expr(result.env, k);
    }
    if (query.returns) {
        for (const ReturnItem& item : *query.returns) infer_expr(result.env, item.expr);
        check_aggregation(query, result.env);
    }
    if (query.order_by) check_order_by(query, result.env);

    // Has to follow the last check, since any of them may add an error. Warnings have no influence
    // on ok.
    result.ok = errors.empty();
    dedup_warnings(warnings);
    return result;
}

}  // namespace mirelo
