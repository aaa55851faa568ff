// Lexer of the query language: turns one statement text into tokens ending with Eof. It alone
// decides how words are written (keywords, letter case, words that are keywords only before
// "(" or "{", two-word keywords); the parser never looks at the text again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace mirelo {

// The 104 token kinds, in their fixed order. Their names are also the tokens' debug form.
enum class TokenKind : uint8_t {
    Name,
    Number,
    FloatLit,
    StringLit,
    True,
    False,
    Null,
    Where,
    And,
    Or,
    Not,
    As,
    In,
    Int,
    Float,
    Bool,
    Str,
    Match,
    Optional,
    Exists,
    Return,
    Distinct,
    All,
    Any,
    Limit,
    OrderBy,
    Asc,
    Desc,
    Ascending,
    Descending,
    NullsFirst,
    NullsLast,
    Typed,
    Create,
    Use,
    Drop,
    Graph,
    TypeKw,
    Default,
    Show,
    Current,
    Types,
    Validate,
    Index,
    Indexes,
    On,
    Using,
    Hash,
    BTree,
    Insert,
    Set,
    Remove,
    Delete,
    Detach,
    NoDetach,
    List,
    GroupBy,
    Count,
    Sum,
    Avg,
    Min,
    Max,
    CollectList,
    Coalesce,
    Duration,
    Floor,
    Cast,
    Record,
    Value,
    LParen,
    RParen,
    LBracket,
    RBracket,
    LBrace,
    RBrace,
    Colon,
    DoubleColon,
    Comma,
    Dot,
    Star,
    Slash,
    Plus,
    Minus,
    Bang,
    Eq,
    Ne,
    Lt,
    Gt,
    Le,
    Ge,
    Tilde,
    Question,
    Pipe,
    Amp,
    Semicolon,
    RightArrow,
    LeftArrow,
    DashLB,
    RBDashGt,
    RBDash,
    LtDashLB,
    TildeLB,
    RBTilde,
    Eof,
};

inline constexpr int kTokenKindCount = 104;

// The kind's name, e.g. "TypeKw".
std::string_view token_kind_name(TokenKind kind);

// One token. Only Name and StringLit use `text`, only Number uses `number`, only FloatLit
// uses `float_value`; tokens carry no source position.
struct Token {
    TokenKind kind = TokenKind::Eof;
    std::string text;
    int64_t number = 0;
    double float_value = 0.0;

    static Token of(TokenKind k) { return Token{k, {}, 0, 0.0}; }
    static Token name(std::string t) { return Token{TokenKind::Name, std::move(t), 0, 0.0}; }
    static Token string_lit(std::string t) {
        return Token{TokenKind::StringLit, std::move(t), 0, 0.0};
    }
    static Token integer(int64_t v) { return Token{TokenKind::Number, {}, v, 0.0}; }
    static Token float_lit(double v) { return Token{TokenKind::FloatLit, {}, 0, v}; }

    Token clone() const { return *this; }
    // Kinds equal and, for valued kinds, values equal (a NaN float equals nothing).
    bool operator==(const Token& other) const;
    // The form used in messages: "RParen", Name("x"), Number(5), FloatLit(2.0), StringLit("it").
    std::string debug() const;
};

// The state of one lexer run over a text converted to Unicode scalar values.
class Lexer {
  public:
    explicit Lexer(std::string_view text);

    // Reads every token from `pos` to the end; the message of the first bad character on failure.
    Status<std::string> lex_all();
    // The first non-whitespace character at or after `pos`; comments are not skipped.
    std::optional<char32_t> peek_char_after_spaces() const;
    // After whitespace, the run of ASCII letters, digits and "_" in lower case and the index
    // just after it; none when the run is empty.
    std::optional<std::pair<std::string, size_t>> peek_word_lower() const;

    std::vector<Token>& tokens() { return tokens_; }

  private:
    char32_t at(size_t i) const { return i < chars_.size() ? chars_[i] : U'\0'; }
    bool has(size_t i) const { return i < chars_.size(); }
    void skip_trivia();
    Status<std::string> lex_number();
    void lex_word();
    void lex_string();
    Status<std::string> lex_punctuation();

    std::vector<char32_t> chars_;
    std::vector<Token> tokens_;
    size_t pos_ = 0;
};

// The whole lexer: the tokens of `text` followed by Eof, or the lexer's message.
Result<std::vector<Token>, std::string> tokenize(std::string_view text);

}  // namespace mirelo
