// Placeholders for grammar areas still being written (query clauses, path patterns, data
// manipulation, graph-type bodies): each fails with a message naming the missing rule, so
// everything links and statements that reach them are refused cleanly.
#include <string>

#include "parser/parser.h"

namespace mirelo {

namespace {

// Builds the message from the rule name, for example "not implemented yet: parse_set_item".
// Wrapped in Err, the same value fits each result type below, whatever it would hold on success.
ParseError not_built(const char* rule) { return std::string("not implemented yet: ") + rule; }

}  // namespace

// Fails before reading a token, so the cursor stays where the caller left it.
ParseResult<Query> Parser::parse_query_body() { return Err{not_built("parse_query_body")}; }
ParseResult<MatchStatement> Parser::parse_match_clause(bool) { return Err{not_built("parse_match_clause")}; }
// The list passed in is left untouched, and the error stops the caller before it uses the list.
ParseStatus Parser::parse_more_matches(std::vector<MatchStatement>&) { return Err{not_built("parse_more_matches")}; }
ParseResult<Query> Parser::parse_query_tail(std::vector<MatchStatement>) { return Err{not_built("parse_query_tail")}; }
// An empty optional would mean that the clause is absent; returning an error keeps a written
// clause from being passed over in silence.
ParseResult<std::optional<std::vector<Expr>>> Parser::parse_group_by() { return Err{not_built("parse_group_by")}; }
ParseResult<std::optional<std::vector<SortSpec>>> Parser::parse_order_by(const std::vector<ReturnItem>*) {
    return Err{not_built("parse_order_by")};
}
ParseResult<SortSpec> Parser::parse_sort_spec(const std::vector<ReturnItem>*) { return Err{not_built("parse_sort_spec")}; }
ParseResult<std::optional<uint32_t>> Parser::parse_limit() { return Err{not_built("parse_limit")}; }

// Reports its own rule name, so the message tells which level of the pattern grammar was reached.
ParseResult<PathPattern> Parser::parse_path_pattern() { return Err{not_built("parse_path_pattern")}; }
// The return type has no room for an error, so this rule yields an empty optional and leaves any
// refusal to the rules that can report one.
std::optional<PathMode> Parser::parse_path_mode() { return std::nullopt; }
// Unlike parse_path_mode, this result can carry an error, so it does not pretend that no count was
// written.
ParseResult<std::optional<uint64_t>> Parser::parse_search_count() { return Err{not_built("parse_search_count")}; }
ParseResult<PathPattern> Parser::parse_path_expr() { return Err{not_built("parse_path_expr")}; }
ParseResult<PathPattern> Parser::parse_path_concat() { return Err{not_built("parse_path_concat")}; }
ParseResult<PathPattern> Parser::parse_path_primary() { return Err{not_built("parse_path_primary")}; }
ParseResult<ElementFiller> Parser::parse_element_filler() { return Err{not_built("parse_element_filler")}; }
ParseResult<FillerType> Parser::parse_filler_type() { return Err{not_built("parse_filler_type")}; }
ParseResult<PropertySpec> Parser::parse_property_spec() { return Err{not_built("parse_property_spec")}; }
// Both output parameters stay as they were; a caller must not read them as filled after the error.
ParseStatus Parser::parse_property_entry(PropertyType&, std::vector<ExprField>&) {
    return Err{not_built("parse_property_entry")};
}
ParseResult<LabelType> Parser::parse_label_expr() { return Err{not_built("parse_label_expr")}; }
ParseResult<LabelType> Parser::parse_label_conjunction() { return Err{not_built("parse_label_conjunction")}; }
ParseResult<LabelType> Parser::parse_label_negation() { return Err{not_built("parse_label_negation")}; }
ParseResult<LabelType> Parser::parse_label_primary() { return Err{not_built("parse_label_primary")}; }

// Reached for INSERT, SET and REMOVE at the start of a statement, and for these and the DELETE
// forms after MATCH. The clauses are taken by value and are discarded with the call.
ParseResult<DmStatement> Parser::parse_data_statement(std::vector<MatchStatement>) {
    return Err{not_built("parse_data_statement")};
}
ParseResult<SetItem> Parser::parse_set_item() { return Err{not_built("parse_set_item")}; }
ParseResult<RemoveItem> Parser::parse_remove_item() { return Err{not_built("parse_remove_item")}; }
ParseResult<std::string> Parser::parse_target_variable(std::string_view) {
    return Err{not_built("parse_target_variable")};
}
// A free function, not a Parser member. It refuses whatever pattern it gets, so no pattern counts
// as checked.
ParseStatus check_insert_syntax(const PathPattern&) { return Err{not_built("check_insert_syntax")}; }

// parse_create_graph_type calls this after the name and AS, so errors in those are still reported
// first.
ParseResult<std::vector<GraphTypeElement>> Parser::parse_graph_type_body() {
    return Err{not_built("parse_graph_type_body")};
}
ParseResult<GraphTypeElement> Parser::parse_element_type() { return Err{not_built("parse_element_type")}; }
ParseResult<VariableType> Parser::parse_node_type() { return Err{not_built("parse_node_type")}; }
ParseResult<DescriptorType> Parser::parse_element_type_filler() { return Err{not_built("parse_element_type_filler")}; }
ParseResult<TypeMap> Parser::parse_property_types() { return Err{not_built("parse_property_types")}; }
ParseResult<SimpleType> Parser::parse_schema_type_union() { return Err{not_built("parse_schema_type_union")}; }
ParseResult<SimpleType> Parser::parse_schema_type() { return Err{not_built("parse_schema_type")}; }

}  // namespace mirelo
