// Elaboration: the first rewrite of a parsed query. Inline property filters of element patterns
// become WHERE filters (anonymous filtered elements get fresh "_quaxel_elab_" names), GROUP BY
// aliases resolve to their RETURN expressions, subquery bodies are elaborated on their own, and
// the result is hoisted. Pure tree rewriting; it never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "syntax/query.h"

namespace mirelo {

// The state of one elaborate_query call, shared by all its match statements.
struct ElabContext {
    std::set<std::string> names;  // variables declared before elaboration; never updated
    uint64_t counter = 0;
};

Query elaborate_query(Query query);
PathPattern elaborate_pattern(PathPattern pattern, ElabContext& context);
// Elaborates the body of every subquery reachable outside aggregate arguments.
Expr elaborate_expr(Expr expr);

// ((v.k1 = e1) AND (v.k2 = e2)) AND ...: left-nested, in written order.
// requires: !filters.empty() (an internal fault otherwise)
Expr elaborate_filters(const std::string& var, std::vector<ExprField> filters);
// var.prop = value
Expr property_equality_filter(const std::string& var, const std::string& prop, Expr value);
// The property type a constant filter value implies: numbers int | float, str, bool; else none.
std::optional<SimpleType> value_filter_type(const Expr& expr);
// The next "_quaxel_elab_{n}" not among the context's names.
std::string fresh_elab_name(ElabContext& context);
// Adds the element and path variables a pattern declares (filters and subqueries not searched).
void collect_pattern_names(const PathPattern& pattern, std::set<std::string>& names);
// A GROUP BY key naming a RETURN alias (and no pattern variable) becomes that item's expression,
// unless the item aggregates.
Expr resolve_group_by_key(Expr key, const std::set<std::string>& names,
                          const std::optional<std::vector<ReturnItem>>& returns);

// pattern wrapped in one Filter per condition, the first innermost.
PathPattern wrap_in_filters(std::vector<Expr> conditions, PathPattern pattern);
// (conditions whose variables all lie in `bound`, the rest), each in input order.
std::pair<std::vector<Expr>, std::vector<Expr>> partition_by_bound_variables(
    std::vector<Expr> conditions, const std::set<std::string>& bound);
// The variables an expression reads, outside subquery bodies and aggregate arguments.
std::set<std::string> expr_variable_set(const Expr& expr);

}  // namespace mirelo
