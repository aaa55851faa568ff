// The recursive-descent parser's state (internal to src/parser): the token list of one
// statement, always ending with Eof, the index of the current token, the cursor operations
// every grammar area uses, and the grammar rules of all areas as members. Every rule returns
// its node or one message; the first error ends the parse and nothing is recovered.
//
// Nesting: every rule that can recur through its own input (an expression inside parentheses,
// a sub-pattern, a list, a subquery) starts with
//     DepthGuard depth(*this);
//     MIRELO_TRY_STATUS(depth.deeper());
// and every loop that folds a chain into a left-deep tree («a + b + c», «p | q | r») calls
// `MIRELO_TRY_STATUS(depth.link())` once per folded link. The guard gives its levels and links
// back when it goes out of scope. Nesting bounds the parser's own stack; nesting and links
// together bound the depth of every tree it builds, so no later pass recurring over the tree
// can overflow the stack either.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "parser/lexer.h"
#include "syntax/query.h"

namespace mirelo {

using ParseError = std::string;
template <class T>
using ParseResult = Result<T, ParseError>;
using ParseStatus = Status<ParseError>;

// The deepest nesting of rules a statement may have, and the most folded links (operators of
// one chain, elements of one concatenation) open at once along any path of its tree. Chains
// are walked in loops by every later pass; nesting is recursion in the parser and the passes,
// and 64 levels keep a whole compile within a 1 MiB stack even in a sanitizer build.
inline constexpr int kMaxParseDepth = 64;
inline constexpr int kMaxParseLinks = 2048;

// The inside of a node or edge pattern and the WHERE written inside it, if any.
struct ElementFiller {
    Descriptor descriptor;
    std::optional<Expr> condition;
};

// A filler's type and the «{k: expr}» entries of its property specification.
struct FillerType {
    DescriptorType dtype;
    std::vector<ExprField> value_filters;
};

// A property specification: Open or Closed properties and the value filters.
struct PropertySpec {
    PropertyType props;
    std::vector<ExprField> value_filters;
};

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    // ---- cursor ----------------------------------------------------------------------------
    const Token& current() const { return tokens_[pos_]; }
    // The token `offset` places ahead of the current one; Eof past the end.
    const Token& peek(size_t offset = 1) const;
    size_t pos() const { return pos_; }
    // requires: p <= the position of Eof. Used only to retry from a remembered position.
    void set_pos(size_t p) { pos_ = p; }
    bool at(TokenKind kind) const { return current().kind == kind; }

    bool check(const Token& t) const { return current() == t; }
    bool check(TokenKind kind) const { return check(Token::of(kind)); }
    bool eat(const Token& t);
    bool eat(TokenKind kind) { return eat(Token::of(kind)); }
    // Consumes the token or fails with "expected {}, got {}", consuming nothing.
    ParseStatus expect(const Token& t);
    ParseStatus expect(TokenKind kind) { return expect(Token::of(kind)); }
    // Takes the current token and moves on; Eof is never passed.
    Token advance();
    // A Name equal to `word` with ASCII letters compared case-insensitively.
    bool check_word(std::string_view word) const;
    bool eat_word(std::string_view word);
    ParseResult<int64_t> parse_number();
    // A Name (flag false) or the DEFAULT keyword (text "DEFAULT", flag true).
    ParseResult<std::pair<std::string, bool>> parse_graph_type_name();

    // Counts nesting levels for the rest of its scope; see the header comment.
    class DepthGuard {
    public:
        explicit DepthGuard(Parser& p) : p_(p) {}
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;
        ~DepthGuard() {
            p_.depth_ -= levels_;
            p_.links_ -= links_;
        }
        // One more level of nesting; fails past kMaxParseDepth.
        ParseStatus deeper();
        // One more folded link; fails past kMaxParseLinks.
        ParseStatus link();

    private:
        Parser& p_;
        int levels_ = 0;
        int links_ = 0;
    };

    // ---- statements ------------------------------------------------------------------------
    ParseResult<Statement> parse_statement_body();
    // One optional semicolon, then Eof or "unexpected token {} at position {}".
    ParseStatus parse_statement_end();

    // ---- query clauses ---------------------------------------------------------------------
    ParseResult<Query> parse_query_body();
    ParseResult<MatchStatement> parse_match_clause(bool optional);
    ParseStatus parse_more_matches(std::vector<MatchStatement>& matches);
    ParseResult<Query> parse_query_tail(std::vector<MatchStatement> matches);
    ParseResult<std::optional<std::vector<Expr>>> parse_group_by();
    // `items` is null when the query has no RETURN.
    ParseResult<std::optional<std::vector<SortSpec>>> parse_order_by(const std::vector<ReturnItem>* items);
    ParseResult<SortSpec> parse_sort_spec(const std::vector<ReturnItem>* items);
    ParseResult<std::optional<uint32_t>> parse_limit();

    // ---- path patterns and label expressions -----------------------------------------------
    ParseResult<PathPattern> parse_path_pattern();
    std::optional<PathMode> parse_path_mode();
    ParseResult<std::optional<uint64_t>> parse_search_count();
    ParseResult<PathPattern> parse_path_expr();
    ParseResult<PathPattern> parse_path_concat();
    ParseResult<PathPattern> parse_path_primary();
    ParseResult<ElementFiller> parse_element_filler();
    ParseResult<FillerType> parse_filler_type();
    ParseResult<PropertySpec> parse_property_spec();
    // Adds a typed entry to `props` or a «k: expr» entry to `value_filters`.
    ParseStatus parse_property_entry(PropertyType& props, std::vector<ExprField>& value_filters);
    ParseResult<LabelType> parse_label_expr();
    ParseResult<LabelType> parse_label_conjunction();
    ParseResult<LabelType> parse_label_negation();
    ParseResult<LabelType> parse_label_primary();

    // ---- data manipulation -----------------------------------------------------------------
    ParseResult<DmStatement> parse_data_statement(std::vector<MatchStatement> matches);
    ParseResult<SetItem> parse_set_item();
    ParseResult<RemoveItem> parse_remove_item();
    // `clause` is "SET" or "REMOVE".
    ParseResult<std::string> parse_target_variable(std::string_view clause);

    // ---- graph-type bodies -----------------------------------------------------------------
    ParseResult<std::vector<GraphTypeElement>> parse_graph_type_body();
    ParseResult<GraphTypeElement> parse_element_type();
    ParseResult<VariableType> parse_node_type();
    ParseResult<DescriptorType> parse_element_type_filler();
    ParseResult<TypeMap> parse_property_types();
    ParseResult<SimpleType> parse_schema_type_union();
    ParseResult<SimpleType> parse_schema_type();

    // ---- expressions -----------------------------------------------------------------------
    ParseResult<Expr> parse_expr();
    ParseResult<Expr> parse_comparison();
    // The comparison level without AS and IN, for RETURN items, CAST operands, NEAREST vectors.
    ParseResult<Expr> parse_restricted_comparison();
    ParseResult<Expr> parse_additive();
    ParseResult<Expr> parse_multiplicative();
    ParseResult<Expr> parse_unary();
    ParseResult<Expr> parse_primary();
    // Consumes a postfix IS [NOT] NULL and wraps `operand` in IsNull; false when there is none.
    bool parse_is_null(Expr& operand);
    ParseResult<ReturnItem> parse_return_item();
    ParseResult<std::vector<ReturnItem>> parse_return_items();
    ParseResult<SimpleType> parse_value_type();
    // The current token is the opening brace.
    ParseResult<Expr> parse_record();
    // Just after "["; absent when the text is no comprehension (the caller restores the position).
    ParseResult<std::optional<Expr>> parse_list_comprehension();

    // ---- built-in calls, special forms, subqueries -----------------------------------------
    // A Name was consumed and the current token is "(": a built-in call, or absent.
    ParseResult<std::optional<Expr>> parse_builtin_call(std::string_view name);
    ParseResult<Expr> parse_mod_call();
    ParseResult<Expr> parse_floor();
    ParseResult<Expr> parse_cast();
    ParseResult<Expr> parse_coalesce();
    ParseResult<Expr> parse_case();
    ParseResult<Aggregate> parse_aggregate();
    ParseResult<Expr> parse_duration();
    ParseResult<Expr> parse_value_subquery();
    ParseResult<Query> parse_exists_body();
    bool next_is_when() const;

private:
    ParseResult<Expr> parse_comparison_level(bool restricted);
    ParseResult<Expr> parse_name_primary();
    ParseResult<Expr> parse_list_primary();
    ParseResult<TypeMap> parse_record_type_fields();
    ParseResult<MatchStatement> parse_first_subquery_clause();
    ParseResult<Statement> parse_match_statement();
    ParseResult<Statement> parse_create();
    ParseResult<Statement> parse_create_index();
    ParseResult<Statement> parse_create_graph_type();
    ParseResult<Statement> parse_use();
    ParseResult<Statement> parse_drop();
    ParseResult<Statement> parse_show();
    ParseResult<Statement> parse_validate();

    std::vector<Token> tokens_;
    size_t pos_ = 0;
    int depth_ = 0;
    int links_ = 0;
};

// A constant, or a negation of constants, folded to its value; absent for anything else.
std::optional<Value> fold_negative_literal(const Expr& e);

// Canonical names of the built-in functions, by the written name ignoring ASCII case.
std::optional<std::string_view> builtin_path_name(std::string_view name);
std::optional<std::string_view> builtin_temporal_name(std::string_view name);
// The canonical name and the number of arguments.
std::optional<std::pair<std::string_view, size_t>> builtin_numeric_name(std::string_view name);

// The first restriction an INSERT pattern breaks, or nothing.
ParseStatus check_insert_syntax(const PathPattern& pattern);

}  // namespace mirelo
