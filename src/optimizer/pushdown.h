// Filter push-down: conjuncts of a WHERE that compare a node variable's property with a
// constant become value predicates of that node's element patterns, and property type tests
// («v.p IS TYPED T») become property entries of the element's declared type. Every other
// conjunct stays in a Filter. Pure rewriting; it never fails and never checks types.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "syntax/query.h"

namespace mirelo {

// Variable name to "is an edge" for the element variables a filter may push into.
using PushdownCandidates = std::map<std::string, bool>;
using TypeTests = std::map<std::string, std::vector<std::pair<std::string, SimpleType>>>;
using ValuePredMap = std::map<std::string, std::vector<ValuePred>>;

PathPattern push_down_filters(PathPattern pattern);

// The operands of the top-level AND chain (copies), left to right.
std::vector<Expr> split_conjuncts(const Expr& condition);
// a AND (b AND (c ...)); a single conjunct comes back as it is.
// requires: !conjuncts.empty() (an internal fault otherwise)
Expr join_conjuncts(std::vector<Expr> conjuncts);

void pushdown_candidates(const PathPattern& pattern, PushdownCandidates& out);
PathPattern push_into_descriptors(PathPattern pattern, const TypeTests& type_tests,
                                  const ValuePredMap& value_preds);
// The first and last node variable of a selective pattern's concatenation spine.
std::pair<std::optional<std::string>, std::optional<std::string>> selective_endpoints(
    const PathPattern& pattern);
void pushdown_spine_variables(const PathPattern& pattern, std::vector<std::string>& out);

// Appends copies of `preds` to `list`, in order.
void extend_value_preds(std::vector<ValuePred>& list, const std::vector<ValuePred>& preds);

}  // namespace mirelo
