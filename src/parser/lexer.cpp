/*
 * Turns statement text into a flat list of tokens that ends in Eof. tokenize builds a Lexer, which
 * decodes the UTF-8 into code points up front; lex_all then skips blanks and comments and lets the
 * next character choose between string, number, word and punctuation. These steps share chars_,
 * pos_ and tokens_: each starts at pos_ and either appends one token and moves past it or returns
 * an error. Words become keywords through tables of exact spellings, some only when a certain
 * bracket follows. The first error ends the run, and its position counts code points, not bytes.
 */
#include "parser/lexer.h"

#include <array>
#include <charconv>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"

namespace mirelo {

namespace {

// Indexed by the numeric value of TokenKind, so the order here must follow the enum exactly. A
// swapped pair would still compile and would put wrong names into error messages.
constexpr std::array<std::string_view, kTokenKindCount> kKindNames = {
    "Name",      "Number",     "FloatLit",   "StringLit", "True",       "False",     "Null",
    "Where",     "And",        "Or",         "Not",       "As",         "In",        "Int",
    "Float",     "Bool",       "Str",        "Match",     "Optional",   "Exists",    "Return",
    "Distinct",  "All",        "Any",        "Limit",     "OrderBy",    "Asc",       "Desc",
    "Ascending", "Descending", "NullsFirst", "NullsLast", "Typed",      "Create",    "Use",
    "Drop",      "Graph",      "TypeKw",     "Default",   "Show",       "Current",   "Types",
    "Validate",  "Index",      "Indexes",    "On",        "Using",      "Hash",      "BTree",
    "Insert",    "Set",        "Remove",     "Delete",    "Detach",     "NoDetach",  "List",
    "GroupBy",   "Count",      "Sum",        "Avg",       "Min",        "Max",       "CollectList",
    "Coalesce",  "Duration",   "Floor",      "Cast",      "Record",     "Value",     "LParen",
    "RParen",    "LBracket",   "RBracket",   "LBrace",    "RBrace",     "Colon",     "DoubleColon",
    "Comma",     "Dot",        "Star",       "Slash",     "Plus",       "Minus",     "Bang",
    "Eq",        "Ne",         "Lt",         "Gt",        "Le",         "Ge",        "Tilde",
    "Question",  "Pipe",       "Amp",        "Semicolon", "RightArrow", "LeftArrow", "DashLB",
    "RBDashGt",  "RBDash",     "LtDashLB",   "TildeLB",   "RBTilde",    "Eof",
};

// When a word takes its keyword kind: always, or only when "(" or "{" follows after spaces.
enum class Before : uint8_t { Anything, Paren, Brace };

// One exact spelling of a keyword. Several entries may share a kind, as "is" and "typed" do, so
// the parser cannot tell which spelling was written.
struct Keyword {
    std::string_view word;
    TokenKind kind;
    Before before;
};

using K = TokenKind;
// Short names that keep the tables below readable. An entry marked P, such as "sum", is a keyword
// only before "(", so a variable called sum remains possible.
constexpr Before A = Before::Anything;
constexpr Before P = Before::Paren;
constexpr Before B = Before::Brace;

// Every written form of a keyword, exact letter case, grouped by length (2 to 12 letters).
constexpr Keyword kKeywords2[] = {
    {"or", K::Or, A}, {"OR", K::Or, A},    {"as", K::As, A},    {"AS", K::As, A}, {"in", K::In, A},
    {"IN", K::In, A}, {"is", K::Typed, A}, {"IS", K::Typed, A}, {"ON", K::On, A},
};
// Mixed case never matches: "And" becomes a Name. USE, SET and ANY are listed in capitals only, so
// their lower-case forms stay ordinary names.
constexpr Keyword kKeywords3[] = {
    {"and", K::And, A}, {"AND", K::And, A}, {"not", K::Not, A}, {"NOT", K::Not, A},
    {"int", K::Int, A}, {"INT", K::Int, A}, {"str", K::Str, A}, {"all", K::All, A},
    {"ALL", K::All, A}, {"ANY", K::Any, A}, {"asc", K::Asc, A}, {"ASC", K::Asc, A},
    {"USE", K::Use, A}, {"SET", K::Set, A}, {"sum", K::Sum, P}, {"SUM", K::Sum, P},
    {"avg", K::Avg, P}, {"AVG", K::Avg, P}, {"min", K::Min, P}, {"MIN", K::Min, P},
    {"max", K::Max, P}, {"MAX", K::Max, P},
};
// TYPE, SHOW, DROP, HASH and LIST have no lower-case entry, which leaves words like "type" and
// "list" free for variables and properties.
constexpr Keyword kKeywords4[] = {
    {"true", K::True, A}, {"null", K::Null, A}, {"NULL", K::Null, A}, {"bool", K::Bool, A},
    {"BOOL", K::Bool, A}, {"desc", K::Desc, A}, {"DESC", K::Desc, A}, {"TYPE", K::TypeKw, A},
    {"SHOW", K::Show, A}, {"DROP", K::Drop, A}, {"HASH", K::Hash, A}, {"LIST", K::List, A},
    {"cast", K::Cast, P}, {"CAST", K::Cast, P},
};
// "value" is a keyword only before "{", so a property called value still lexes as a Name
// elsewhere.
constexpr Keyword kKeywords5[] = {
    {"false", K::False, A}, {"where", K::Where, A}, {"WHERE", K::Where, A}, {"float", K::Float, A},
    {"FLOAT", K::Float, A}, {"match", K::Match, A}, {"MATCH", K::Match, A}, {"limit", K::Limit, A},
    {"LIMIT", K::Limit, A}, {"typed", K::Typed, A}, {"TYPED", K::Typed, A}, {"GRAPH", K::Graph, A},
    {"TYPES", K::Types, A}, {"INDEX", K::Index, A}, {"USING", K::Using, A}, {"BTREE", K::BTree, A},
    {"count", K::Count, P}, {"COUNT", K::Count, P}, {"floor", K::Floor, P}, {"FLOOR", K::Floor, P},
    {"value", K::Value, B}, {"VALUE", K::Value, B},
};
// STRING gives the same kind as "str" in the three-letter table.
constexpr Keyword kKeywords6[] = {
    {"exists", K::Exists, A}, {"EXISTS", K::Exists, A}, {"return", K::Return, A},
    {"RETURN", K::Return, A}, {"STRING", K::Str, A},    {"CREATE", K::Create, A},
    {"INSERT", K::Insert, A}, {"REMOVE", K::Remove, A}, {"DELETE", K::Delete, A},
    {"DETACH", K::Detach, A}, {"record", K::Record, B}, {"RECORD", K::Record, B},
};
// "collect", "array_agg" and "collect_list" share one kind but sit in three tables, because the
// tables are split by length.
constexpr Keyword kKeywords7[] = {
    {"INTEGER", K::Int, A},         {"BOOLEAN", K::Bool, A},    {"DEFAULT", K::Default, A},
    {"CURRENT", K::Current, A},     {"INDEXES", K::Indexes, A}, {"collect", K::CollectList, P},
    {"COLLECT", K::CollectList, P},
};
constexpr Keyword kKeywords8[] = {
    {"optional", K::Optional, A}, {"OPTIONAL", K::Optional, A}, {"distinct", K::Distinct, A},
    {"DISTINCT", K::Distinct, A}, {"VALIDATE", K::Validate, A}, {"NODETACH", K::NoDetach, A},
    {"coalesce", K::Coalesce, P}, {"COALESCE", K::Coalesce, P}, {"duration", K::Duration, P},
    {"DURATION", K::Duration, P},
};
constexpr Keyword kKeywords9[] = {
    {"ascending", K::Ascending, A},
    {"ASCENDING", K::Ascending, A},
    {"array_agg", K::CollectList, P},
    {"ARRAY_AGG", K::CollectList, P},
};
constexpr Keyword kKeywords10[] = {
    {"descending", K::Descending, A},
    {"DESCENDING", K::Descending, A},
};
constexpr Keyword kKeywords12[] = {
    {"collect_list", K::CollectList, P},
    {"COLLECT_LIST", K::CollectList, P},
};

// Taking the array by reference lets N be deduced from each table. The scan is linear, which suits
// such short tables. The returned pointer refers to a constant table and stays valid for the whole
// run.
template <size_t N>
const Keyword* find_in(const Keyword (&table)[N], std::string_view word) {
    for (const Keyword& k : table)
        if (k.word == word)
            return &k;
    return nullptr;
}

// The length picks the table, so a word is compared only with spellings of its own length. A new
// keyword must go into the table that fits its length, or it is never found; a new length also
// needs a case here.
const Keyword* find_keyword(std::string_view word) {
    switch (word.size()) {
        case 2:
            return find_in(kKeywords2, word);
        case 3:
            return find_in(kKeywords3, word);
        case 4:
            return find_in(kKeywords4, word);
        case 5:
            return find_in(kKeywords5, word);
        case 6:
            return find_in(kKeywords6, word);
        case 7:
            return find_in(kKeywords7, word);
        case 8:
            return find_in(kKeywords8, word);
        case 9:
            return find_in(kKeywords9, word);
        case 10:
            return find_in(kKeywords10, word);
        case 12:
            return find_in(kKeywords12, word);
        default:
            return nullptr;
    }
}

// These are the code points with the Unicode White_Space property; the range 2000 to 200A is
// tested in the default branch. A zero-width space, 200B, is not among them and ends up as an
// unexpected character.
bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Limited to ASCII, so digits of other scripts do not start a number, and lex_number can narrow
// each character to one byte.
bool is_ascii_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}
bool is_ascii_letter(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}
// Names consist of ASCII letters, digits and underscores. An accented letter outside a string
// therefore ends the word and is then refused by lex_punctuation.
bool is_word_char(char32_t c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == U'_';
}

// Digits and underscores have no case, so they pass both this test and all_upper. "group" passes
// here, "GROUP" passes the other, and "Group" fails both.
bool all_lower(std::string_view w) {
    for (char c : w)
        if (c >= 'A' && c <= 'Z')
            return false;
    return true;
}
bool all_upper(std::string_view w) {
    for (char c : w)
        if (c >= 'a' && c <= 'z')
            return false;
    return true;
}

// Decodes UTF-8; a malformed sequence becomes U+FFFD, which no token accepts.
std::vector<char32_t> decode_utf8(std::string_view s) {
    std::vector<char32_t> out;
    // Each step consumes at least one byte and adds one code point, so the byte count is an upper
    // bound and the vector never has to grow.
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        // char may be signed, in which case bytes from 0x80 up would be negative and the
        // comparisons below would go wrong.
        auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        // The lead byte gives the sequence length. Bytes 0x80 to 0xBF only continue a sequence, so
        // finding one here gives length 0, which is treated as malformed.
        size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
        // Keeps the payload bits of the lead byte. For the bytes C3 A9, the length is 2 and c
        // starts as 3; the loop then forms (3 << 6) | 0x29, which is E9.
        char32_t c = len == 4 ? (b0 & 0x07) : len == 3 ? (b0 & 0x0F) : (b0 & 0x1F);
        // A lead byte of F5 or more would exceed the Unicode range. The length test keeps the loop
        // from reading past the end when the text stops inside a sequence.
        bool ok = len != 0 && b0 < 0xF5 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80)
                ok = false;
            c = (c << 6) | (b & 0x3F);
        }
        constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, values above 10FFFF and surrogates. C0 AF would decode to 2F,
        // which is below the minimum 80 for two bytes, so a slash cannot be written that way.
        if (ok && (c < kMinForLength[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)))
            ok = false;
        if (ok) {
            out.push_back(c);
            i += len;
        } else {
            // Skips one byte only, so the bytes after a bad lead are examined afresh. E2 followed
            // by "(" gives FFFD and then the parenthesis, which is not swallowed.
            out.push_back(0xFFFD);
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string_view token_kind_name(TokenKind kind) {
    return kKindNames[static_cast<size_t>(kind)];
}

// The payload counts only for names, strings and the two number kinds. For other kinds an equal
// kind is enough, so the remaining fields are ignored.
bool Token::operator==(const Token& other) const {
    if (kind != other.kind)
        return false;
    switch (kind) {
        case TokenKind::Name:
        case TokenKind::StringLit:
            return text == other.text;
        case TokenKind::Number:
            return number == other.number;
        case TokenKind::FloatLit:
            return float_value == other.float_value;
        default:
            return true;
    }
}

// The form that parser errors show: 5 prints as Number(5) and a comma as Comma. Payloads are added
// for the same four kinds that operator== compares.
std::string Token::debug() const {
    std::string_view kname = token_kind_name(kind);
    switch (kind) {
        case TokenKind::Name:
        case TokenKind::StringLit: {
            std::string out = fmt::format("{}(", kname);
            append_debug_quoted(out, text);
            out += ')';
            return out;
        }
        case TokenKind::Number:
            return fmt::format("{}({})", kname, number);
        case TokenKind::FloatLit:
            return fmt::format("{}({})", kname, float_debug(float_value));
        default:
            return std::string(kname);
    }
}

// Decoding once gives one element per character, so looking ahead is plain indexing. The text
// itself is not kept afterwards.
Lexer::Lexer(std::string_view text) : chars_(decode_utf8(text)) {}

// Looks past white space without moving pos_. Comments are not skipped, so only spaces may stand
// between a word and the bracket that makes it a keyword. At the end of the text it returns
// nothing.
std::optional<char32_t> Lexer::peek_char_after_spaces() const {
    size_t i = pos_;
    while (has(i) && is_white_space(chars_[i]))
        ++i;
    if (!has(i))
        return std::nullopt;
    return chars_[i];
}

// Returns the next word in lower case together with the index just after it. pos_ stays put, so
// lex_word can drop the result or accept it by jumping to that index.
std::optional<std::pair<std::string, size_t>> Lexer::peek_word_lower() const {
    size_t i = pos_;
    while (has(i) && is_white_space(chars_[i]))
        ++i;
    std::string word;
    while (has(i) && is_word_char(chars_[i])) {
        // is_word_char admits ASCII only, so narrowing to char loses nothing.
        char c = static_cast<char>(chars_[i]);
        word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        ++i;
    }
    if (word.empty())
        return std::nullopt;
    return std::make_pair(std::move(word), i);
}

// Loops because blanks and comments can alternate in any number. It returns at the first character
// that starts a token, or at the end of the text.
void Lexer::skip_trivia() {
    for (;;) {
        if (!has(pos_))
            return;
        char32_t c = chars_[pos_];
        if (is_white_space(c)) {
            ++pos_;
        } else if (c == U'-' && at(pos_ + 1) == U'-' && (!has(pos_ + 2) || at(pos_ + 2) != U'>')) {
            // Two dashes open a comment unless ">" follows, since "-->" is an arrow token. The
            // dashes in "<--" do not get here, because lex_punctuation takes that arrow whole.
            while (has(pos_) && chars_[pos_] != U'\n')
                ++pos_;
            if (has(pos_))
                ++pos_;
        } else if (c == U'/' && at(pos_ + 1) == U'*') {
            size_t i = pos_ + 2;
            while (has(i) && !(chars_[i] == U'*' && at(i + 1) == U'/' && has(i + 1)))
                ++i;
            // Without a closing mark, the comment runs to the end of the text, and pos_ is set to
            // the size instead of going beyond it.
            pos_ = has(i) ? i + 2 : chars_.size();
        } else {
            return;
        }
    }
}

// The first character alone selects the rule, and the four groups do not overlap. No separator is
// needed between tokens: "12abc" gives Number 12 and then the Name abc.
Status<std::string> Lexer::lex_all() {
    for (;;) {
        skip_trivia();
        // Trivia must be skipped before this test, or trailing blanks would be handed to
        // lex_punctuation as unexpected characters.
        if (!has(pos_))
            return {};
        char32_t c = chars_[pos_];
        if (c == U'\'') {
            lex_string();
        } else if (is_ascii_digit(c)) {
            MIRELO_TRY_STATUS(lex_number());
        } else if (is_ascii_letter(c) || c == U'_') {
            lex_word();
        } else {
            MIRELO_TRY_STATUS(lex_punctuation());
        }
    }
}

// Keeps each code point up to the next single quote, line breaks included. There are no escapes: a
// backslash is an ordinary character, and 'a''b' gives two string tokens.
void Lexer::lex_string() {
    size_t i = pos_ + 1;
    std::string text;
    while (has(i) && chars_[i] != U'\'')
        append_utf8(text, chars_[i++]);
    // Steps over the closing quote if there is one; at the end of the text there is nothing to
    // step over.
    pos_ = has(i) ? i + 1 : i;
    tokens_.push_back(Token::string_lit(std::move(text)));
}

// Scans digits, an optional fraction and an optional exponent, then converts the written text. A
// fraction or an exponent makes a FloatLit; digits alone make a Number. A sign in front is not
// part of the literal.
Status<std::string> Lexer::lex_number() {
    size_t start = pos_;
    size_t i = pos_;
    while (has(i) && is_ascii_digit(chars_[i]))
        ++i;
    bool is_float = false;
    bool exponent_empty = false;
    // The dot belongs to the number only when a digit follows. "1.5" is one FloatLit, while "1.x"
    // gives Number 1, Dot and the Name x.
    if (at(i) == U'.' && has(i + 1) && is_ascii_digit(chars_[i + 1])) {
        is_float = true;
        ++i;
        while (has(i) && is_ascii_digit(chars_[i]))
            ++i;
    }
    // Right after the digits, an e is taken as an exponent: "2e3" is a FloatLit, and "5em" is an
    // error, not a number followed by a name.
    if (has(i) && (chars_[i] == U'e' || chars_[i] == U'E')) {
        is_float = true;
        ++i;
        if (has(i) && (chars_[i] == U'+' || chars_[i] == U'-'))
            ++i;
        size_t digits_start = i;
        while (has(i) && is_ascii_digit(chars_[i]))
            ++i;
        // Recorded now and reported below, once the written text is available for the message.
        exponent_empty = i == digits_start;
    }
    // Every character of the literal is ASCII, so one byte per character.
    std::string written;
    for (size_t k = start; k < i; ++k)
        written += static_cast<char>(chars_[k]);
    if (exponent_empty) {
        return Err{fmt::format("exponent without digits in numeric literal: '{}' at position {}",
                               written, start)};
    }
    pos_ = i;
    if (is_float) {
        std::optional<double> value = parse_float_text(written);
        // The scan above admits only well-formed literals, so a failed conversion is treated as a
        // program fault and thrown, not returned as an error in the user's text.
        if (!value)
            throw InternalFault("a lexed numeric literal did not convert to a float");
        tokens_.push_back(Token::float_lit(*value));
        return {};
    }
    int64_t value = 0;
    auto res = std::from_chars(written.data(), written.data() + written.size(), value);
    // The text is one or more digits, so being out of range is the only failure left.
    // 9223372036854775807 passes and 9223372036854775808 is refused, even after a minus sign,
    // which is a separate token.
    if (res.ec == std::errc::result_out_of_range) {
        return Err{
            fmt::format("integer literal out of range: '{}' at position {}", written, start)};
    }
    tokens_.push_back(Token::integer(value));
    return {};
}

// Takes the longest run of word characters, then tries the two-word keywords, the tables and
// finally a plain name. The two-word forms come first because their first words are in no table
// and would otherwise become names.
void Lexer::lex_word() {
    size_t start = pos_;
    while (has(pos_) && is_word_char(chars_[pos_]))
        ++pos_;
    std::string word;
    for (size_t k = start; k < pos_; ++k)
        word += static_cast<char>(chars_[k]);

    // Two-word keywords: the first word in one letter case, the second in any, only spaces between.
    bool one_case = all_lower(word) || all_upper(word);
    if (one_case && (word == "GROUP" || word == "group" || word == "ORDER" || word == "order" ||
                     word == "NULLS" || word == "nulls")) {
        if (auto next = peek_word_lower()) {
            std::optional<TokenKind> kind;
            // Setting bit 0x20 turns an ASCII capital into its lower-case letter, so G (0x47)
            // becomes g (0x67) and one test covers both spellings.
            char first = static_cast<char>(word[0] | 0x20);
            if (first == 'g' && next->first == "by")
                kind = TokenKind::GroupBy;
            if (first == 'o' && next->first == "by")
                kind = TokenKind::OrderBy;
            if (first == 'n' && next->first == "first")
                kind = TokenKind::NullsFirst;
            if (first == 'n' && next->first == "last")
                kind = TokenKind::NullsLast;
            if (kind) {
                // Jumping past the second word is what joins the pair into one token. If the pair
                // does not fit, as in "order x", pos_ stays after the first word, which becomes a
                // Name, and x is lexed on its own.
                pos_ = next->second;
                tokens_.push_back(Token::of(*kind));
                return;
            }
        }
    }

    if (const Keyword* kw = find_keyword(word)) {
        bool applies = true;
        if (kw->before != Before::Anything) {
            // pos_ is already past the word, so this sees what follows it: "count(" and "count ("
            // give the keyword, "count," gives a Name.
            auto next = peek_char_after_spaces();
            // At the end of the text there is no next character, so the keyword does not apply and
            // the word becomes a Name.
            applies = next && *next == (kw->before == Before::Paren ? U'(' : U'{');
        }
        if (applies) {
            tokens_.push_back(Token::of(kw->kind));
            return;
        }
    }
    tokens_.push_back(Token::name(std::move(word)));
}

// Takes the longest operator that fits, using up to two characters of lookahead. Within a case, a
// longer form must be tested before the shorter one it begins with.
Status<std::string> Lexer::lex_punctuation() {
    char32_t c = chars_[pos_];
    char32_t c1 = at(pos_ + 1);
    char32_t c2 = at(pos_ + 2);
    size_t len = 1;
    TokenKind kind;
    switch (c) {
        case U'-':
            // "->" and "-->" both become RightArrow, so the parser sees one kind for the two
            // spellings.
            if (c1 == U'>') {
                kind = TokenKind::RightArrow;
                len = 2;
            } else if (c1 == U'[') {
                kind = TokenKind::DashLB;
                len = 2;
            } else if (c1 == U'-' && c2 == U'>') {
                kind = TokenKind::RightArrow;
                len = 3;
            } else
                kind = TokenKind::Minus;
            break;
        case U'<':
            // "<-[" and "<--" are tested before plain "<-", which is a prefix of both. Since "<-"
            // is one token, "a<-1" gives LeftArrow, not Lt and Minus.
            if (c1 == U'-' && c2 == U'[') {
                kind = TokenKind::LtDashLB;
                len = 3;
            } else if (c1 == U'-' && c2 == U'-') {
                kind = TokenKind::LeftArrow;
                len = 3;
            } else if (c1 == U'-') {
                kind = TokenKind::LeftArrow;
                len = 2;
            } else if (c1 == U'=') {
                kind = TokenKind::Le;
                len = 2;
            } else if (c1 == U'>') {
                kind = TokenKind::Ne;
                len = 2;
            } else
                kind = TokenKind::Lt;
            break;
        case U']':
            // Tested before "]-"; otherwise "]->" would split into RBDash and Gt, and the edge
            // would lose its direction.
            if (c1 == U'-' && c2 == U'>') {
                kind = TokenKind::RBDashGt;
                len = 3;
            } else if (c1 == U'-') {
                kind = TokenKind::RBDash;
                len = 2;
            } else if (c1 == U'~') {
                kind = TokenKind::RBTilde;
                len = 2;
            } else
                kind = TokenKind::RBracket;
            break;
        case U':':
            if (c1 == U':') {
                kind = TokenKind::DoubleColon;
                len = 2;
            } else
                kind = TokenKind::Colon;
            break;
        case U'!':
            // "!=" and "<>" share the kind Ne.
            if (c1 == U'=') {
                kind = TokenKind::Ne;
                len = 2;
            } else
                kind = TokenKind::Bang;
            break;
        case U'>':
            if (c1 == U'=') {
                kind = TokenKind::Ge;
                len = 2;
            } else
                kind = TokenKind::Gt;
            break;
        case U'~':
            // Opens an undirected edge in brackets; "]~" above closes it.
            if (c1 == U'[') {
                kind = TokenKind::TildeLB;
                len = 2;
            } else
                kind = TokenKind::Tilde;
            break;
        case U'(':
            kind = TokenKind::LParen;
            break;
        case U')':
            kind = TokenKind::RParen;
            break;
        case U'[':
            kind = TokenKind::LBracket;
            break;
        case U'{':
            kind = TokenKind::LBrace;
            break;
        case U'}':
            kind = TokenKind::RBrace;
            break;
        case U',':
            kind = TokenKind::Comma;
            break;
        case U'.':
            kind = TokenKind::Dot;
            break;
        case U'*':
            kind = TokenKind::Star;
            break;
        case U'/':
            kind = TokenKind::Slash;
            break;
        case U'+':
            kind = TokenKind::Plus;
            break;
        case U'=':
            kind = TokenKind::Eq;
            break;
        case U'?':
            kind = TokenKind::Question;
            break;
        case U'|':
            kind = TokenKind::Pipe;
            break;
        case U'&':
            kind = TokenKind::Amp;
            break;
        case U';':
            kind = TokenKind::Semicolon;
            break;
        // Non-ASCII characters outside strings end here, as does the replacement character that
        // stands for malformed bytes. The character is encoded back to UTF-8 for the message.
        default: {
            std::string ch;
            append_utf8(ch, c);
            return Err{fmt::format("unexpected character: '{}' at position {}", ch, pos_)};
        }
    }
    // Reached only when a case has set the kind, because the default returns. len is 1 unless a
    // longer form was matched.
    pos_ += len;
    tokens_.push_back(Token::of(kind));
    return {};
}

// Eof is appended only after the whole text was lexed, so the list always has at least one token,
// which Parser::peek relies on. The vector can be moved out because the Lexer ends with this call.
Result<std::vector<Token>, std::string> tokenize(std::string_view text) {
    Lexer lexer(text);
    MIRELO_TRY_STATUS(lexer.lex_all());
    std::vector<Token> tokens = std::move(lexer.tokens());
    tokens.push_back(Token::of(TokenKind::Eof));
    return tokens;
}

}  // namespace mirelo
