// Pattern typing: element patterns against the schema, the combination of sub-pattern results,
// repetition, the unbounded-repetition rule, EXISTS bodies and the schema-collapse warnings.
#include <algorithm>

#include <fmt/format.h>

#include "typing/checker/checker.h"
#include "typing/checker/checker_text.h"

namespace mirelo {

namespace {

// Computes, bottom-up, a path type and a variable environment for a pattern, both carried in a
// CheckResult. check_path_pattern narrows single nodes and edges to the schema, folds chains along
// their left spine and passes repetitions to check_repetition. A pattern that fits nothing gets a
// Zero or Empty type plus a warning, and checking continues. check_exists_body starts from the
// outer environment and pushes it on scopes, where filters inside the body find outer variables.
// check_unbounded_repetition is a separate walk that needs no types, only the pattern and the
// search prefix in force.
DescriptorType any_descriptor() { return DescriptorType{LabelType::Star{}, PropertyType::Open{}}; }

// A path of one unconstrained node and no edge, which is what zero laps of a repetition match.
NodeSequenceType any_node_path() { return NodeSequenceType::Start{any_descriptor()}; }

DescriptorType descriptor_type(const std::optional<Descriptor>& desc) {
    // A pattern without a descriptor puts no demand on label or properties.
    return desc ? desc->dtype : any_descriptor();
}

TypeEnvironment element_env(const std::optional<Descriptor>& desc, VariableType t) {
    if (!desc) return {};
    return TypeEnvironment::for_element(desc->var, std::move(t));
}

std::string debug_var(const std::optional<std::string>& var) {
    if (!var) return "None";
    return "Some(" + type_debug_quote(*var) + ")";
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

struct Arrow {
    std::string_view before;
    std::string_view after;
};

// Indexed by the direction code that check_path_pattern passes: 0 right, 1 left, 2 any direction,
// 3 undirected. The order has to stay in step with those codes.
constexpr Arrow kArrows[] = {{"-[:", "]->"}, {"<-[:", "]-"}, {"-[:", "]-"}, {"~[:", "]~"}};

std::optional<SearchKind> search_kind(const SearchPrefix& s) {
    if (std::holds_alternative<SearchPrefix::All>(s.v)) return SearchKind::All;
    if (std::holds_alternative<SearchPrefix::Any>(s.v)) return SearchKind::Any;
    if (std::holds_alternative<SearchPrefix::ShortestPaths>(s.v)) return SearchKind::ShortestPaths;
    // Whatever is not one of the three kinds above counts as ShortestGroups, so a new prefix
    // alternative needs its own test before this line.
    return SearchKind::ShortestGroups;
}

}  // namespace

void Checker::check_value_filters(const std::optional<Descriptor>& desc) {
    // Typing uses only the descriptor's dtype, so a filter left here would have no influence on
    // the result. The error makes that visible, and checking then goes on.
    if (desc && !desc->value_filters.empty()) {
        errors.push_back(fmt::format(
            "Descriptor for {} still carries value_filters at typecheck time (elaboration bug)",
            debug_var(desc->var)));
    }
}

CheckResult Checker::check_node(const std::optional<Descriptor>& desc) {
    DescriptorType d = descriptor_type(desc);
    check_value_filters(desc);
    VariableType t = VariableType::restrict_to_schema(*schema, VariableType::node(d));
    if (t.is<VariableType::Zero>()) {
        std::vector<std::string> expected;
        // Looks for the reason of the mismatch. If some schema node satisfies the label, the
        // properties must differ: (:Person {age: S}) against a Person whose age is Z lists the
        // schema's properties. If none does, the label itself is unknown.
        for (const VariableType& s : schema->nodes) {
            const DescriptorType* sd = s.descriptor();
            if (sd && LabelType::satisfies(sd->label, d.label)) expected.push_back(sd->props.fmt());
        }
        if (!expected.empty()) {
            warnings.push_back(fmt::format(
                "node pattern (:{} {}) does not match the schema — properties differ (schema "
                "expects {})",
                d.label.fmt(), d.props.fmt(), join(expected, " or ")));
        } else {
            warnings.push_back(fmt::format(
                "node pattern (:{}) does not match any node type in the active schema (label not "
                "in schema)",
                d.label.fmt()));
        }
    }
    CheckResult r;
    // The path type has to be built before the next line moves t into the environment.
    r.path_type = NodeSequenceType::from_variable_type(t, EdgeDirection::Right);
    r.env = element_env(desc, std::move(t));
    return r;
}

// The direction is a code from 0 to 3. It selects the schema edges to try, indexes kArrows for the
// messages and is cast to EdgeDirection for the path type, so these three uses must agree on its
// meaning.
CheckResult Checker::check_edge_descriptor(uint8_t direction, const std::optional<Descriptor>& desc) {
    DescriptorType d = descriptor_type(desc);
    check_value_filters(desc);
    auto directed = [&] {
        return VariableType::restrict_to_schema(*schema, VariableType::any_directed_edge(d));
    };
    auto undirected = [&] {
        return VariableType::restrict_to_schema(*schema, VariableType::any_undirected_edge(d));
    };
    // Codes 0 and 1 narrow to the same directed edges and differ only in the arrow text and in the
    // EdgeDirection given to the path type. Code 2 accepts edges of both sorts.
    VariableType t = direction == 3   ? undirected()
                     : direction == 2 ? VariableType::union_(directed(), undirected())
                                      : directed();
    if (t.is<VariableType::Zero>()) {
        const Arrow& arrow = kArrows[direction];
        std::string label = d.label.fmt();
        // The candidates are narrowed in steps, first by directionality, then by label, then by
        // properties. The warning names the first step that leaves nothing over.
        std::vector<const DescriptorType*> kinds;
        for (const VariableType& s : schema->edges) {
            bool is_directed = s.is<VariableType::EdgeDirectional>();
            // Mirrors the choice made for t above: code 2 admits both sorts, code 3 only edges
            // that are not directed, and codes 0 and 1 only directed ones.
            bool admitted = direction == 2 || (direction == 3 ? !is_directed : is_directed);
            if (admitted && s.descriptor()) kinds.push_back(s.descriptor());
        }
        std::vector<const DescriptorType*> labelled;
        for (const DescriptorType* s : kinds) {
            if (LabelType::satisfies(s->label, d.label)) labelled.push_back(s);
        }
        // One labelled edge with fitting properties is enough. Directionality, label and
        // properties are then ruled out as the cause, which leaves the endpoints.
        bool props_fit = std::any_of(labelled.begin(), labelled.end(), [&](const DescriptorType* s) {
            return PropertyType::may_conform_to(s->props, d.props);
        });
        if (kinds.empty()) {
            warnings.push_back(fmt::format(
                "edge pattern {}{}{} does not match any edge type (no schema edges with this "
                "directionality)",
                arrow.before, label, arrow.after));
        } else if (labelled.empty()) {
            warnings.push_back(
                fmt::format("edge pattern {}{}{} does not match any edge type (label not in schema)",
                            arrow.before, label, arrow.after));
        } else if (props_fit) {
            warnings.push_back(fmt::format(
                "edge pattern {}{}{} does not match the schema — endpoint types do not match",
                arrow.before, label, arrow.after));
        } else {
            std::vector<std::string> expected;
            for (const DescriptorType* s : labelled) expected.push_back(s->props.fmt());
            warnings.push_back(fmt::format(
                "edge pattern {}{} {}{} does not match the schema — properties differ (schema "
                "expects {})",
                arrow.before, label, d.props.fmt(), arrow.after, join(expected, " or ")));
        }
    }
    CheckResult r;
    // As for nodes, the path type reads t before it is moved into the environment.
    r.path_type =
        NodeSequenceType::from_variable_type(t, static_cast<EdgeDirection>(direction));
    r.env = element_env(desc, std::move(t));
    return r;
}

// Joins n copies of the lap end to end: n = 1 returns the lap itself, n = 3 concatenates twice.
// Zero laps is a single node of unconstrained type, not an empty type, because the repetition
// still matches there.
NodeSequenceType repeat_path_type(const Schema& schema, const NodeSequenceType& lap, uint64_t n) {
    if (n == 0) return any_node_path();
    NodeSequenceType acc = lap;
    for (uint64_t i = 1; i < n; ++i) acc = NodeSequenceType::concat(schema, acc, lap);
    return acc;
}

CheckResult Checker::check_repetition(const PathPattern& inner, CheckResult r, uint64_t lb,
                                      std::optional<uint64_t> ub) {
    uint64_t m = inner.min_length();
    // The lower bound is tested first, so one pattern gets at most one of the two errors. With an
    // inner pattern of length 0, `+` gives the first error, `*` the second, and {0,3} neither.
    if (lb >= 1 && m == 0) {
        errors.push_back(
            "Repetition with a lower bound of 1 or more requires an inner pattern that traverses "
            "at least one edge; an inner that matches only the empty path can never complete a "
            "lap, so the repetition matches nothing in any graph.");
    } else if (!ub && m == 0) {
        errors.push_back(
            "Unbounded repetition (`*`, `+`, `{n,}`) requires an inner pattern of length > 0; an "
            "inner that can match the empty path makes the repetition non-terminating.");
    }
    NodeSequenceType laps = NodeSequenceType::Empty{};
    // With an upper bound of 0 no lap is ever made, so laps stays Empty and only the zero-lap path
    // can be added further down.
    if (!(ub && *ub == 0)) {
        // Two laps stand in for higher counts, since the second lap is the first to join a lap's
        // end to a lap's start. `*` tries 0, 1 and 2 laps, {1,1} only 1, and {3,5} only 2. Taking
        // the maximum with i0 keeps the range from being empty.
        uint64_t i0 = std::min<uint64_t>(lb, 2);
        uint64_t e = ub ? std::max(std::min<uint64_t>(*ub, 2), i0) : 2;
        for (uint64_t i = i0; i <= e; ++i) {
            laps = NodeSequenceType::union_(std::move(laps), repeat_path_type(*schema, r.path_type, i));
        }
        if (laps.is_empty()) {
            laps = NodeSequenceType::Empty{};
        } else {
            // The union built above only answers whether some tried count is possible. The path
            // type kept for the repetition is then formed from the first and last node types of
            // one lap, as the number of laps is not fixed.
            laps = NodeSequenceType::extend(
                NodeSequenceType::from_variable_type(r.path_type.first_node_type(),
                                                     EdgeDirection::Right),
                r.path_type.last_node_type());
        }
    }
    CheckResult out;
    // A lower bound of 0 also lets the pattern match a lone node with no lap at all, so that path
    // is added to the union.
    out.path_type = lb >= 1 ? std::move(laps)
                            : NodeSequenceType::union_(any_node_path(), std::move(laps));
    // The variables of one lap are regrouped for use outside the repetition; aggregates in
    // infer_expr unwrap such a Group again.
    out.env = TypeEnvironment::grouped(r.env, lb);
    return out;
}

CheckResult Checker::check_path_pattern(const PathPattern& pattern) {
    auto combine_envs = [&](const CheckResult& a, const CheckResult& b) {
        auto reconciled = TypeEnvironment::reconcile(*schema, a.env, b.env);
        TypeEnvironment env;
        if (reconciled.ok()) {
            env = std::move(reconciled).value();
        } else {
            errors.push_back("Concatenation of contexts failed: " + reconciled.error());
            // When the two sides cannot be reconciled, the left environment is kept so that
            // checking can go on. Variables bound only on the right are then unknown to later
            // steps, which may report them as not found.
            env = a.env;
        }
        check_schema_collapse(env, a.env, b.env);
        return env;
    };
    if (const auto* n = pattern.get_if<PathPattern::Node>()) return check_node(n->desc);
    if (const auto* e = pattern.get_if<PathPattern::EdgeRight>()) return check_edge_descriptor(0, e->desc);
    if (const auto* e = pattern.get_if<PathPattern::EdgeLeft>()) return check_edge_descriptor(1, e->desc);
    if (const auto* e = pattern.get_if<PathPattern::EdgeAnyDirection>()) {
        return check_edge_descriptor(2, e->desc);
    }
    if (const auto* e = pattern.get_if<PathPattern::EdgeUndirected>()) {
        return check_edge_descriptor(3, e->desc);
    }
    // Concatenations, joins and unions fold along their left spine without recursing, so a
    // chain as long as the parser allows needs no stack per link; a run of unions is merged in
    // one pass, linear in the bindings of its alternatives.
    // Filters, path names and prefixes on the spine (as hoisting leaves them along a long
    // concatenation) are walked the same way.
    auto binary = [](const PathPattern& p) -> const PathPattern* {
        // Gives the next pattern down the left spine, or null at a leaf. It also covers kinds with
        // a single child; each kind listed here needs handling in the fold below.
        if (const auto* c = p.get_if<PathPattern::Concat>()) return c->left.get();
        if (const auto* j = p.get_if<PathPattern::Join>()) return j->left.get();
        if (const auto* u = p.get_if<PathPattern::Union>()) return u->left.get();
        if (const auto* f = p.get_if<PathPattern::Filter>()) return f->pattern.get();
        if (const auto* n = p.get_if<PathPattern::Named>()) return n->pattern.get();
        if (const auto* x = p.get_if<PathPattern::Selected>()) return x->pattern.get();
        return nullptr;
    };
    auto filter = [&](const PathPattern::Filter& f, CheckResult r) {
        SimpleType t;
        if (scopes.empty()) {
            t = infer_expr(r.env, f.condition);
        } else {
            // Inside a subquery the condition may use outer variables. The pattern's own bindings
            // are written over a copy of the outer scope, so they win when names clash. The copy
            // serves this condition only, and r.env is passed on without the outer names.
            TypeEnvironment env = scopes.back();
            for (const auto& [name, type] : r.env.bindings()) env.bind(name, type);
            t = infer_expr(env, f.condition);
        }
        // A condition that can be boolean in part, such as B | Null, is accepted. One with no
        // boolean part, such as Z, can never hold, so the path type becomes Empty.
        if (SimpleType::meet(t, SimpleType::B{}).is_empty()) {
            warnings.push_back(
                fmt::format("Filter expression has type {}, which is not a boolean", t.fmt()));
            r.path_type = NodeSequenceType::Empty{};
        }
        return r;
    };
    if (binary(pattern) != nullptr) {
        std::vector<const PathPattern*> spine;
        const PathPattern* leaf = &pattern;
        while (const PathPattern* left = binary(*leaf)) {
            spine.push_back(leaf);
            leaf = left;
        }
        // The leaf is not a spine kind, so this call does not come back into the loop; recursion
        // is spent on leaves and right-hand sides, not on the length of the chain.
        CheckResult acc = check_path_pattern(*leaf);
        for (size_t i = spine.size(); i-- > 0;) {
            const PathPattern& node = *spine[i];
            // Spine entries are applied from the innermost outwards. Selected has an empty branch
            // because a prefix changes no types; without it the node would reach the last branch,
            // which takes its entry to be a union.
            if (const auto* f = node.get_if<PathPattern::Filter>()) {
                acc = filter(*f, std::move(acc));
            } else if (const auto* n = node.get_if<PathPattern::Named>()) {
                // The path name is bound only after its own pattern has been checked, so a filter
                // further out on the spine sees it and one inside the named pattern does not.
                acc.env.bind(n->var, VariableType(VariableType::Path{}));
            } else if (node.is<PathPattern::Selected>()) {
            } else if (const auto* c = node.get_if<PathPattern::Concat>()) {
                CheckResult b = check_path_pattern(*c->right);
                CheckResult r;
                r.env = combine_envs(acc, b);
                r.path_type = NodeSequenceType::bounded(
                    NodeSequenceType::concat(*schema, acc.path_type, b.path_type));
                acc = std::move(r);
            } else if (const auto* j = node.get_if<PathPattern::Join>()) {
                CheckResult b = check_path_pattern(*j->right);
                CheckResult r;
                r.env = combine_envs(acc, b);
                // Both joined patterns must match, so an Empty type on either side empties the
                // whole. Otherwise the left path type stands for the join.
                if (acc.path_type.is_empty() || b.path_type.is_empty()) {
                    r.path_type = NodeSequenceType::Empty{};
                } else {
                    r.path_type = std::move(acc.path_type);
                }
                acc = std::move(r);
            } else {
                std::vector<CheckResult> alternatives;
                alternatives.push_back(std::move(acc));
                // Gathers a run of unions in one go, lowering the outer loop's i as it consumes
                // entries. For a | b | c the spine is [outer, inner] and acc is a: i = 1 adds b,
                // then i drops to 0 and adds c, so the outer loop has nothing left to do.
                for (;;) {
                    alternatives.push_back(
                        check_path_pattern(*spine[i]->get_if<PathPattern::Union>()->right));
                    if (i == 0 || !spine[i - 1]->is<PathPattern::Union>()) break;
                    --i;
                }
                std::vector<const TypeEnvironment*> envs;
                CheckResult r;
                r.path_type = NodeSequenceType::Empty{};
                for (CheckResult& a : alternatives) {
                    r.path_type = NodeSequenceType::union_(std::move(r.path_type), std::move(a.path_type));
                    // Stores pointers into alternatives. This is valid only because the vector has
                    // stopped growing and lives until merge_all has returned.
                    envs.push_back(&a.env);
                }
                r.env = TypeEnvironment::merge_all(envs);
                acc = std::move(r);
            }
        }
        return acc;
    }
    if (const auto* rep = pattern.get_if<PathPattern::Repeat>()) {
        return check_repetition(*rep->pattern, check_path_pattern(*rep->pattern), rep->lb, rep->ub);
    }
    if (const auto* q = pattern.get_if<PathPattern::Questioned>()) {
        // The optional form is a repetition of zero or one lap, so it shares the rules for {0,1}.
        return check_repetition(*q->pattern, check_path_pattern(*q->pattern), 0, 1);
    }
    throw InternalFault("check_path_pattern: every pattern kind is handled above");
}

void check_unbounded_repetition(std::vector<std::string>& errors, const PathPattern& pattern,
                                std::optional<SearchKind> search, bool restrictive) {
    // Pre-order, left before right, with an explicit stack: patterns are long chains.
    struct Item {
        // The search and restrictive fields describe the nearest enclosing prefix, or the caller's
        // values when the pattern has none. They travel with each entry because sibling branches
        // may stand under different prefixes.
        const PathPattern* p;
        std::optional<SearchKind> search;
        bool restrictive;
    };
    std::vector<Item> todo{{&pattern, search, restrictive}};
    while (!todo.empty()) {
        // The entry is copied before it is popped, since later pushes may reuse or reallocate its
        // storage.
        const Item item = todo.back();
        todo.pop_back();
        const std::optional<SearchKind> s = item.search;
        const bool r = item.restrictive;
        const PathPattern* p = item.p;
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, PathPattern::Selected>) {
                    // An inner prefix replaces the inherited search and mode outright and does not
                    // add to them: a Walk mode here ends the effect of a restrictive mode further
                    // out.
                    todo.push_back({x.pattern.get(), search_kind(x.prefix.search), x.prefix.mode != PathMode::Walk});
                } else if constexpr (std::is_same_v<T, PathPattern::Repeat>) {
                    if (!x.ub) {
                        bool shortest = s == SearchKind::ShortestPaths || s == SearchKind::ShortestGroups;
                        // A search kind with a restrictive mode permits any lower bound, so {3,}
                        // passes under TRAIL. Under a plain SHORTEST, `*` and `+` pass but {3,} is
                        // an error, as its lower bound is 2 or more. Remaining cases, such as ALL
                        // in Walk mode, are errors.
                        if (s && r) {
                        } else if (shortest) {
                            if (x.lb >= 2) {
                                errors.push_back(
                                    "SHORTEST over unbounded repetition supports `*` and `+` only; "
                                    "`{n,}` with n >= 2 needs a restrictive path mode (`ACYCLIC` / "
                                    "`SIMPLE` / `TRAIL`) instead.");
                            }
                        } else {
                            errors.push_back(
                                "Unbounded repetition (`*`, `+`, `{n,}`) is only supported under a "
                                "SHORTEST-family path search prefix (`ANY SHORTEST`, `ALL SHORTEST`, "
                                "`SHORTEST n [PATHS]`, `SHORTEST n GROUPS`) or a restrictive path "
                                "mode (`ACYCLIC`, `SIMPLE`, `TRAIL`). Bounded repetition `{n,m}` "
                                "works without any prefix.");
                        }
                    }
                    // The inner pattern is still visited after an error and under the same prefix,
                    // so a nested unbounded repetition is reported as well.
                    todo.push_back({x.pattern.get(), s, r});
                } else if constexpr (requires { x.left; }) {
                    // The stack is last-in first-out, so the right side goes on first to have the
                    // left side's messages come out first.
                    todo.push_back({x.right.get(), s, r});
                    todo.push_back({x.left.get(), s, r});
                } else if constexpr (requires { x.pattern; }) {
                    // Takes the remaining kinds that have one child. Selected and Repeat have a
                    // pattern member too, so their branches must stay ahead of this one or their
                    // rules would be skipped. Kinds with no child push nothing.
                    todo.push_back({x.pattern.get(), s, r});
                }
            },
            p->v);
    }
}

CheckResult Checker::check_exists_body(const Query& body, const TypeEnvironment& outer) {
    TypeEnvironment env = outer;
    // Must precede the pattern checks, because their filters read the outer variables from
    // scopes.back(). The matching pop below restores the stack for the caller.
    scopes.push_back(outer);
    CheckResult out;
    out.path_type = NodeSequenceType::Empty{};
    for (size_t i = 0; i < body.matches.size(); ++i) {
        const MatchStatement& m = body.matches[i];
        CheckResult r = check_path_pattern(m.pattern);
        // Only the first MATCH supplies the path type; later ones contribute through the
        // environment.
        if (i == 0) out.path_type = std::move(r.path_type);
        if (m.is_optional()) {
            // An optional MATCH has its own way of combining, with no failure to report, so it
            // bypasses the reconciliation below.
            env = TypeEnvironment::concat_optional(*schema, env, r.env);
            continue;
        }
        auto reconciled = TypeEnvironment::reconcile(*schema, env, r.env);
        if (reconciled.ok()) {
            env = std::move(reconciled).value();
        } else {
            // After a failure env stays as it was before this MATCH, and the remaining ones are
            // checked against that.
            errors.push_back("EXISTS body: concatenation of contexts failed: " + reconciled.error());
        }
    }
    scopes.pop_back();
    bool empty_var = false;
    // One variable that can have no value is enough to make the body certainly empty, even if the
    // path type is not.
    for (const auto& [name, type] : env.bindings()) empty_var = empty_var || type->is_empty();
    out.certainly_empty = out.path_type.is_empty() || empty_var;
    out.env = std::move(env);
    return out;
}

void Checker::check_schema_collapse(const TypeEnvironment& combined, const TypeEnvironment& left,
                                    const TypeEnvironment& right) {
    // Sorted names keep the warnings in the same order from run to run.
    for (const std::string& v : combined.sorted_names()) {
        if (!combined.get(v)->is_empty()) continue;
        const VariableType* a = left.get(v);
        const VariableType* b = right.get(v);
        // Warns only where this combination caused the emptiness. If a side was already empty the
        // collapse happened earlier, and a second message would blame the wrong step.
        if ((a && a->is_empty()) || (b && b->is_empty()) || (!a && !b)) continue;
        // The variable occurs on one side only, so there is no second type to name; combining
        // under the schema alone emptied it.
        if (!a || !b) {
            warnings.push_back(
                fmt::format("variable {} bound to {} collapses to empty under the active schema", v,
                            describe_variable_type(a ? *a : *b)));
            continue;
        }
        std::string at = describe_variable_type(*a);
        std::string bt = describe_variable_type(*b);
        // Two different types may share one short description, which would read as a variable that
        // cannot be both X and X. The full form is used then to show where they differ.
        if (at == bt) {
            at = a->fmt();
            bt = b->fmt();
        }
        warnings.push_back(fmt::format("variable {} cannot be both {} and {} under the active schema",
                                       v, at, bt));
    }
}

}  // namespace mirelo
