// The parser's cursor, its two entries and the statement grammar: the choice by the first
// token, index, graph-type and SHOW statements, and the hand-over to the clause parsers.
#include <fmt/format.h>

#include "parser/grammar.h"
#include "parser/parser.h"

namespace mirelo {

namespace {

// Folds only A to Z, independent of locale; other bytes must match exactly. Different lengths are
// refused first, so the loop can index both strings with i.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

}  // namespace

// Reading past the end yields the last token, which tokenize makes Eof, so callers can look ahead
// without a bounds check. The token list must not be empty.
const Token& Parser::peek(size_t offset) const {
    size_t i = pos_ + offset;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
}

// Consumes the token only on a match. On a mismatch the cursor stays, so callers can test one
// alternative after another.
bool Parser::eat(const Token& t) {
    if (!check(t))
        return false;
    advance();
    return true;
}

// The mandatory form of eat: a mismatch becomes an error naming both tokens, and the cursor does
// not move.
ParseStatus Parser::expect(const Token& t) {
    if (eat(t))
        return {};
    return Err{fmt::format("expected {}, got {}", t.debug(), current().debug())};
}

// Returns a copy, so callers may move the text out of it without damaging the token list.
Token Parser::advance() {
    Token t = current();
    // The cursor stops on the last token. With 3 tokens and pos_ at 2, further calls keep
    // returning Eof, so a failed rule cannot run off the end.
    if (pos_ + 1 < tokens_.size())
        ++pos_;
    return t;
}

// Matches words that the lexer leaves as Name tokens, such as NEAREST. A real keyword has another
// kind and never matches here, whatever its spelling.
bool Parser::check_word(std::string_view word) const {
    return at(TokenKind::Name) && ascii_iequals(current().text, word);
}

bool Parser::eat_word(std::string_view word) {
    if (!check_word(word))
        return false;
    advance();
    return true;
}

// The token is consumed even when it is not a number, so callers must treat failure as final. A
// FloatLit is refused too; only integer literals are Number tokens.
ParseResult<int64_t> Parser::parse_number() {
    Token t = advance();
    if (t.kind != TokenKind::Number)
        return Err{fmt::format("expected number, got {}", t.debug())};
    return t.number;
}

// The flag is true when the name was the DEFAULT keyword. Callers use it to tell the built-in type
// from a named one, and parse_drop refuses on it.
ParseResult<std::pair<std::string, bool>> Parser::parse_graph_type_name() {
    Token t = advance();
    if (t.kind == TokenKind::Name)
        return std::make_pair(std::move(t.text), false);
    if (t.kind == TokenKind::Default)
        return std::make_pair(std::string("DEFAULT"), true);
    return Err{fmt::format("expected graph type name, got {}", t.debug())};
}

// Counts nesting in the parser-wide depth_ and keeps this guard's own share in levels_. The test
// comes before both increments, so a refused level changes neither counter and the two stay in
// step.
ParseStatus Parser::DepthGuard::deeper() {
    if (p_.depth_ >= kMaxParseDepth) {
        return Err{fmt::format("statement nests too deeply (more than {} levels)", kMaxParseDepth)};
    }
    ++p_.depth_;
    ++levels_;
    return {};
}

// Works like deeper, but for chains built by loops, such as comma-joined patterns or repeated
// MATCH clauses. These do not nest while being parsed, yet they produce deep trees, so they have a
// separate limit.
ParseStatus Parser::DepthGuard::link() {
    if (p_.links_ >= kMaxParseLinks) {
        return Err{fmt::format(
            "statement chains too many operators or pattern elements (more than {} links)",
            kMaxParseLinks)};
    }
    ++p_.links_;
    ++links_;
    return {};
}

// Accepts at most one semicolon and then requires Eof; without this test, trailing text would be
// ignored. The position in the message is a token index, whereas lexer errors give a character
// index.
ParseStatus Parser::parse_statement_end() {
    eat(TokenKind::Semicolon);
    if (!at(TokenKind::Eof)) {
        return Err{fmt::format("unexpected token {} at position {}", current().debug(), pos_)};
    }
    return {};
}

// Chooses by the first token without consuming it. Each rule it calls reads that token again,
// which is why parse_create, parse_drop and the like begin with an unchecked advance.
ParseResult<Statement> Parser::parse_statement_body() {
    switch (current().kind) {
        case TokenKind::Match:
        case TokenKind::Optional:
            return parse_match_statement();
        case TokenKind::Create:
            return parse_create();
        case TokenKind::Use:
            return parse_use();
        case TokenKind::Drop:
            return parse_drop();
        case TokenKind::Show:
            return parse_show();
        case TokenKind::Validate:
            return parse_validate();
        case TokenKind::Insert:
        case TokenKind::Set:
        case TokenKind::Remove: {
            // The empty list stands for a data statement with no MATCH before it.
            MIRELO_TRY(DmStatement dm, parse_data_statement({}));
            return Statement{Statement::Dm{std::move(dm)}};
        }
        case TokenKind::Delete:
        case TokenKind::Detach:
        case TokenKind::NoDetach:
            // These words are refused only as the first token. After a MATCH clause,
            // parse_match_statement hands them to parse_data_statement.
            return Err{fmt::format("{} requires a preceding MATCH clause (\u00a713.5)",
                                   current().debug())};
        // A query may start with a bare pattern, so an unknown first token is not an error yet;
        // the query rules report it if it fits nothing.
        default: {
            MIRELO_TRY(Query q, parse_query_body());
            return Statement{Statement::Query{std::move(q)}};
        }
    }
}

// Queries and data changes can share the same MATCH prefix, so the clauses are read first and the
// next token decides. Here MATCH is mandatory, unlike in parse_query_body, because the caller has
// already seen MATCH or OPTIONAL.
ParseResult<Statement> Parser::parse_match_statement() {
    bool optional = eat(TokenKind::Optional);
    MIRELO_TRY_STATUS(expect(TokenKind::Match));
    MIRELO_TRY(MatchStatement first, parse_match_clause(optional));
    std::vector<MatchStatement> matches;
    matches.push_back(std::move(first));
    MIRELO_TRY_STATUS(parse_more_matches(matches));
    switch (current().kind) {
        case TokenKind::Insert:
        case TokenKind::Set:
        case TokenKind::Remove:
        case TokenKind::Delete:
        case TokenKind::Detach:
        case TokenKind::NoDetach: {
            MIRELO_TRY(DmStatement dm, parse_data_statement(std::move(matches)));
            return Statement{Statement::Dm{std::move(dm)}};
        }
        // Anything that is not a data keyword goes to the query tail, including Eof, since each
        // tail clause may be absent.
        default: {
            MIRELO_TRY(Query q, parse_query_tail(std::move(matches)));
            return Statement{Statement::Query{std::move(q)}};
        }
    }
}

ParseResult<Statement> Parser::parse_create() {
    advance();  // CREATE
    // Only looks at the token: parse_create_index must still see HASH or BTREE itself to record
    // the kind.
    switch (current().kind) {
        case TokenKind::Hash:
        case TokenKind::BTree:
        case TokenKind::Index:
            return parse_create_index();
        case TokenKind::Graph:
            return parse_create_graph_type();
        default:
            return Err{fmt::format(
                "after CREATE, expected GRAPH or INDEX (with optional HASH/BTREE), got {}",
                current().debug())};
    }
}

// Reads [HASH|BTREE] INDEX [name] ON :Label(prop) [USING HASH|BTREE]. The kind may come from
// either place, so both are kept until they can be compared.
ParseResult<Statement> Parser::parse_create_index() {
    std::optional<IndexKind> prefix_kind;
    if (at(TokenKind::Hash) || at(TokenKind::BTree)) {
        // The test above admits two kinds only, so anything that is not Hash is BTree.
        prefix_kind = advance().kind == TokenKind::Hash ? IndexKind::Hash : IndexKind::BTree;
    }
    MIRELO_TRY_STATUS(expect(TokenKind::Index));
    Statement::CreateIndex out;
    if (at(TokenKind::Name))
        out.name = advance().text;
    MIRELO_TRY_STATUS(expect(TokenKind::On));
    MIRELO_TRY_STATUS(expect(TokenKind::Colon));
    Token label = advance();
    if (label.kind != TokenKind::Name)
        return Err{fmt::format("expected label name, got {}", label.debug())};
    out.label = std::move(label.text);
    MIRELO_TRY_STATUS(expect(TokenKind::LParen));
    Token prop = advance();
    if (prop.kind != TokenKind::Name)
        return Err{fmt::format("expected property name, got {}", prop.debug())};
    out.prop = std::move(prop.text);
    MIRELO_TRY_STATUS(expect(TokenKind::RParen));
    std::optional<IndexKind> using_kind;
    if (eat(TokenKind::Using)) {
        Token k = advance();
        if (k.kind != TokenKind::Hash && k.kind != TokenKind::BTree) {
            return Err{fmt::format("expected HASH or BTREE after USING, got {}", k.debug())};
        }
        using_kind = k.kind == TokenKind::Hash ? IndexKind::Hash : IndexKind::BTree;
        // Naming the same kind twice is accepted: HASH INDEX with USING HASH passes, while HASH
        // INDEX with USING BTREE fails.
        if (prefix_kind && *prefix_kind != *using_kind) {
            return Err{std::string("conflicting index kinds: prefix says one, USING says another")};
        }
    }
    // The prefix wins, then USING, then Hash when neither was written. After the conflict check,
    // two given kinds are equal, so the order between them does not matter.
    out.kind = prefix_kind.value_or(using_kind.value_or(IndexKind::Hash));
    return Statement{std::move(out)};
}

ParseResult<Statement> Parser::parse_create_graph_type() {
    advance();  // GRAPH
    MIRELO_TRY_STATUS(expect(TokenKind::TypeKw));
    Token name = advance();
    // The lexer makes a keyword only of the spelling DEFAULT. Others, such as Default, arrive as a
    // Name, so the second test is needed to reserve the word in any letter case.
    if (name.kind == TokenKind::Default ||
        (name.kind == TokenKind::Name && ascii_iequals(name.text, "default"))) {
        return Err{std::string("DEFAULT is a reserved graph type name")};
    }
    if (name.kind != TokenKind::Name)
        return Err{fmt::format("expected graph type name, got {}", name.debug())};
    MIRELO_TRY_STATUS(expect(TokenKind::As));
    MIRELO_TRY(std::vector<GraphTypeElement> elements, parse_graph_type_body());
    return Statement{Statement::CreateGraphType{std::move(name.text), std::move(elements)}};
}

// DEFAULT is allowed here; the flag travels on in the statement, so later code need not compare
// the name.
ParseResult<Statement> Parser::parse_use() {
    advance();  // USE
    MIRELO_TRY_STATUS(expect(TokenKind::Graph));
    MIRELO_TRY_STATUS(expect(TokenKind::TypeKw));
    MIRELO_TRY(auto name, parse_graph_type_name());
    return Statement{Statement::UseGraphType{std::move(name.first), name.second}};
}

ParseResult<Statement> Parser::parse_drop() {
    advance();  // DROP
    if (eat(TokenKind::Graph)) {
        MIRELO_TRY_STATUS(expect(TokenKind::TypeKw));
        MIRELO_TRY(auto name, parse_graph_type_name());
        // The keyword is recognized by the flag and refused while parsing, before any statement is
        // built.
        if (name.second)
            return Err{std::string("DEFAULT is a reserved graph type and cannot be dropped")};
        return Statement{Statement::DropGraphType{std::move(name.first)}};
    }
    if (eat(TokenKind::Index)) {
        Token name = advance();
        if (name.kind != TokenKind::Name)
            return Err{fmt::format("expected index name, got {}", name.debug())};
        return Statement{Statement::DropIndex{std::move(name.text)}};
    }
    return Err{fmt::format("after DROP, expected GRAPH or INDEX, got {}", current().debug())};
}

// TYPES and TYPE are separate tokens, so SHOW GRAPH TYPES is tested before the form that needs a
// name. CURRENT takes no name.
ParseResult<Statement> Parser::parse_show() {
    advance();  // SHOW
    if (eat(TokenKind::Indexes))
        return Statement{Statement::ShowIndexes{}};
    if (eat(TokenKind::Current)) {
        MIRELO_TRY_STATUS(expect(TokenKind::Graph));
        MIRELO_TRY_STATUS(expect(TokenKind::TypeKw));
        return Statement{Statement::ShowCurrentGraphType{}};
    }
    MIRELO_TRY_STATUS(expect(TokenKind::Graph));
    if (eat(TokenKind::Types))
        return Statement{Statement::ShowGraphTypes{}};
    MIRELO_TRY_STATUS(expect(TokenKind::TypeKw));
    MIRELO_TRY(auto name, parse_graph_type_name());
    // The flag is dropped here: for the keyword, the statement simply carries the name DEFAULT.
    return Statement{Statement::ShowGraphType{std::move(name.first)}};
}

ParseResult<Statement> Parser::parse_validate() {
    advance();  // VALIDATE
    MIRELO_TRY_STATUS(expect(TokenKind::Graph));
    MIRELO_TRY_STATUS(expect(TokenKind::TypeKw));
    MIRELO_TRY(auto name, parse_graph_type_name());
    return Statement{Statement::ValidateGraphType{std::move(name.first)}};
}

// The whole text is tokenized before any grammar rule runs, so a bad character near the end is
// reported ahead of an earlier grammar error. The end check runs last, once the body has taken
// what it can.
Result<Statement, std::string> parse_statement(std::string_view text) {
    MIRELO_TRY(std::vector<Token> tokens, tokenize(text));
    Parser parser(std::move(tokens));
    MIRELO_TRY(Statement statement, parser.parse_statement_body());
    MIRELO_TRY_STATUS(parser.parse_statement_end());
    return statement;
}

// Enters at the query rule and bypasses the dispatch on the first token, so statements such as
// CREATE or SHOW are not recognized through this entry.
Result<Query, std::string> parse_query(std::string_view text) {
    MIRELO_TRY(std::vector<Token> tokens, tokenize(text));
    Parser parser(std::move(tokens));
    MIRELO_TRY(Query query, parser.parse_query_body());
    MIRELO_TRY_STATUS(parser.parse_statement_end());
    return query;
}

}  // namespace mirelo
