// The type checker of read queries: types every MATCH clause against the active graph type,
// binds each pattern variable, types every expression, and enforces the language's rules.
// It records errors (the compile fails) and warnings (reported; a pattern that cannot match
// under the graph type is a warning plus the certainly-empty finding, never an error) and
// never changes the query. One Checker serves one query on one thread; the schema is shared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "syntax/query.h"
#include "typing/node_sequence_type.h"
#include "typing/type_environment.h"
#include "typing/variable_type.h"

namespace mirelo {

// What a query, pattern or EXISTS-body check yields; messages stay in the Checker.
struct CheckResult {
    NodeSequenceType path_type;  // the node types along the paths the part can match
    TypeEnvironment env;
    bool ok = true;
    bool certainly_empty = false;
};

class Checker {
  public:
    // The schema's node and edge lists are shared, never copied.
    explicit Checker(SchemaRef schema);

    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    std::vector<std::string> comprehension_vars;  // empty between expressions
    std::vector<TypeEnvironment> scopes;          // enclosing environments, innermost last
    SchemaRef schema;
    std::set<std::string> group_vars;  // variables declared inside a quantifier

    // Types one elaborated query; starts by dropping earlier messages.
    CheckResult check_query(const Query& query);

    // Pattern typing.
    CheckResult check_path_pattern(const PathPattern& pattern);
    // requires: direction <= 3 (Right, Left, AnyDirection, Undirected)
    CheckResult check_edge_descriptor(uint8_t direction, const std::optional<Descriptor>& desc);
    CheckResult check_repetition(const PathPattern& inner, CheckResult inner_result, uint64_t lb,
                                 std::optional<uint64_t> ub);
    CheckResult check_exists_body(const Query& body, const TypeEnvironment& outer);
    void check_schema_collapse(const TypeEnvironment& combined, const TypeEnvironment& left,
                               const TypeEnvironment& right);

    // Expression typing: never fails; problems are recorded and give ⊥ or *.
    SimpleType infer_expr(const TypeEnvironment& env, const Expr& expr);
    SimpleType sort_key_type(const TypeEnvironment& env, const Expr& expr);
    // Whether an aggregate over rows (not over a group variable's list) occurs outside
    // subqueries.
    bool contains_vertical_aggregate(const Expr& expr) const;

  private:
    CheckResult check_node(const std::optional<Descriptor>& desc);
    void check_value_filters(const std::optional<Descriptor>& desc);
    SimpleType infer_call(const TypeEnvironment& env, const Expr::Call& call);
    SimpleType infer_binop(const TypeEnvironment& env, const Expr::Binop& b);
    void check_aggregation(const Query& query, const TypeEnvironment& env);
    void check_order_by(const Query& query, const TypeEnvironment& env);
    void check_selective_isolation(const Query& query);
    void check_nearest(const NearestClause& nearest, TypeEnvironment& env);
};

// The kinds of a path search prefix as the repetition rule sees them.
enum class SearchKind : uint8_t { All, Any, ShortestPaths, ShortestGroups };

// Records one error per unbounded quantifier that is not under a SHORTEST-family search or a
// restrictive path mode.
void check_unbounded_repetition(std::vector<std::string>& errors, const PathPattern& pattern,
                                std::optional<SearchKind> search, bool restrictive);
// The path type of n consecutive laps of one pattern.
NodeSequenceType repeat_path_type(const Schema& schema, const NodeSequenceType& lap, uint64_t n);

// Query tree helpers of the isolation rule.
std::vector<const PathPattern::Selected*> selected_subpatterns(const PathPattern& pattern);
std::vector<std::string> spine_node_variables(const PathPattern& pattern);
void count_element_variables(const PathPattern& pattern, std::map<std::string, uint64_t>& counts);

// Operator signatures: (expected left, expected right, result).
struct BinopSignature {
    SimpleType left;
    SimpleType right;
    SimpleType result;
};
BinopSignature binop_signature(BinOp op, const SimpleType& left, const SimpleType& right);
// (expected operand, result).
std::pair<SimpleType, SimpleType> unop_signature(UnaryOp op);
// Every union member is int, float, bool, str, *, null, date or local datetime.
bool is_comparable(const SimpleType& t);
// Whether a value has the type (CAST and IS TYPED); an Int never conforms to float.
bool value_conforms_to(const Value& value, const SimpleType& type);

// Support routines.
std::set<std::string> group_by_variable_names(const std::vector<Expr>& keys);
// Keeps the first occurrence of every text, in order.
void dedup_warnings(std::vector<std::string>& warnings);
std::vector<std::string> shared_interior_variables(
    const std::map<std::string, uint64_t>& pattern_counts, const std::optional<std::string>& first,
    const std::optional<std::string>& last, const std::map<std::string, uint64_t>& query_counts);
std::vector<std::string> property_type_texts(const std::vector<const PropertyType*>& types);

}  // namespace mirelo
