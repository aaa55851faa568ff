/*
 * Runs short query texts through the tokenizer and compares the result, written out as one line of
 * text, with an expected line. A helper turns success and failure alike into such a string, so the
 * table of valid texts and the table of errors share one row type and the same kind of loop. Rows
 * do not depend on each other, and a mismatch does not stop the loop, so one run reports all wrong
 * rows. The remaining tests skip the helper: they compare tokens built by hand and call the
 * lexer's peek functions directly.
 */
#include "parser/lexer.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mirelo {
namespace {

// The tokens of a text in debug form, joined by blanks, without the final Eof.
std::string lex(const std::string& text) {
    // A failure becomes "error: " plus the message, and tokens read before the error are not
    // shown.
    auto r = tokenize(text);
    if (!r.ok())
        return "error: " + r.error();
    const auto& tokens = r.value();
    EXPECT_FALSE(tokens.empty());
    // The end marker is checked here once for every successful text and then left out below, so a
    // text with only blanks or comments is expected as "".
    EXPECT_EQ(tokens.back().kind, TokenKind::Eof);
    std::string out;
    // Adding 1 to i instead of subtracting 1 from the size keeps the unsigned arithmetic from
    // wrapping when the list is empty.
    for (size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (!out.empty())
            out += ' ';
        out += tokens[i].debug();
    }
    return out;
}

// One row: the input and the exact string lex must return for it, either the token list or the
// full error line. Both are C strings, so an input ends at its first zero byte.
struct Case {
    const char* text;
    const char* tokens;
};

// Covers word case, keywords that depend on what follows, punctuation, numbers, strings and
// blanks. Expected texts use the debug form, in which quotes, backslashes and control characters
// inside a value appear escaped even though the language itself has no escapes in strings.
TEST(Lexer, TokenTable) {
    // Longest match decides the dash rows. In "x<---y" the lexer takes "<--" as LeftArrow, and the
    // single dash left is a Minus; taking only "<-" would leave "--y", a comment. "a-->b" gives
    // RightArrow, so the arrow wins over the comment that "--" starts in "a--b". In "1.2.3" the
    // number ends after 1.2, and since a number cannot start with a dot, Dot and Number(3) follow.
    const Case cases[] = {
        {"", ""},
        {"  \n\t -- only a comment", ""},
        {"/* block */ /* unterminated", ""},
        {"MATCH (n) RETURN n", "Match LParen Name(\"n\") RParen Return Name(\"n\")"},
        // Query words exist in exactly lower or exactly upper case; mixed case is a name.
        {"match Match MATCH mAtch", "Match Name(\"Match\") Match Name(\"mAtch\")"},
        {"true false TRUE True", "True False Name(\"TRUE\") Name(\"True\")"},
        {"null NULL Null", "Null Null Name(\"Null\")"},
        {"show indexes SHOW INDEXES", "Name(\"show\") Name(\"indexes\") Show Indexes"},
        {"ANY any", "Any Name(\"any\")"},
        {"int INT INTEGER integer", "Int Int Int Name(\"integer\")"},
        {"str STR STRING string", "Str Name(\"STR\") Str Name(\"string\")"},
        {"bool BOOLEAN boolean float FLOAT", "Bool Bool Name(\"boolean\") Float Float"},
        {"is IS typed TYPED", "Typed Typed Typed Typed"},
        {"CREATE USE DROP GRAPH TYPE DEFAULT CURRENT TYPES VALIDATE",
         "Create Use Drop Graph TypeKw Default Current Types Validate"},
        {"INDEX ON USING HASH BTREE btree", "Index On Using Hash BTree Name(\"btree\")"},
        {"INSERT SET REMOVE DELETE DETACH NODETACH LIST delete",
         "Insert Set Remove Delete Detach NoDetach List Name(\"delete\")"},
        {"asc DESC ascending DESCENDING where optional exists return distinct all limit",
         "Asc Desc Ascending Descending Where Optional Exists Return Distinct All Limit"},
        // Function words are keywords only before "(" (after spaces, not comments).
        {"count(*)", "Count LParen Star RParen"},
        {"COUNT (", "Count LParen"},
        {"count", "Name(\"count\")"},
        {"count {", "Name(\"count\") LBrace"},
        {"COUNT /*x*/ (", "Name(\"COUNT\") LParen"},
        {"sum(avg(min(max(x))))",
         "Sum LParen Avg LParen Min LParen Max LParen Name(\"x\") RParen RParen RParen RParen"},
        {"collect( COLLECT_LIST( array_agg( ARRAY_AGG(",
         "CollectList LParen CollectList LParen "
         "CollectList LParen CollectList LParen"},
        {"coalesce( duration( floor( cast(",
         "Coalesce LParen Duration LParen Floor LParen Cast LParen"},
        {"Count(", "Name(\"Count\") LParen"},
        // RECORD and VALUE only before "{".
        {"VALUE{ VALUE( record { RECORD",
         "Value LBrace Name(\"VALUE\") LParen Record LBrace Name(\"RECORD\")"},
        // Two-word keywords: the first word in one case, the second in any, only spaces between.
        {"ORDER\n BY", "OrderBy"},
        {"group By", "GroupBy"},
        {"Group BY", "Name(\"Group\") Name(\"BY\")"},
        {"GROUP BY2", "Name(\"GROUP\") Name(\"BY2\")"},
        {"NULLS X", "Name(\"NULLS\") Name(\"X\")"},
        {"nulls LAST NULLS first", "NullsLast NullsFirst"},
        {"ORDER /*c*/ BY", "Name(\"ORDER\") Name(\"BY\")"},
        {"ORDER BYx", "Name(\"ORDER\") Name(\"BYx\")"},
        {"ORDER", "Name(\"ORDER\")"},
        {"case when then else end mod rows to nearest shortest",
         "Name(\"case\") Name(\"when\") Name(\"then\") Name(\"else\") Name(\"end\") Name(\"mod\") "
         "Name(\"rows\") Name(\"to\") Name(\"nearest\") Name(\"shortest\")"},
        {"_x1 a_b", "Name(\"_x1\") Name(\"a_b\")"},
        // Punctuation, longest form first, longer runs split greedily from the left.
        {"a--b", "Name(\"a\")"},
        {"a-->b", "Name(\"a\") RightArrow Name(\"b\")"},
        {"x<---y", "Name(\"x\") LeftArrow Minus Name(\"y\")"},
        {"<-->", "LeftArrow Gt"},
        {"-> - -[ <- <-[ <= <> < ]-> ]- ]~ ] :: : != ! >= > ~[ ~",
         "RightArrow Minus DashLB LeftArrow LtDashLB Le Ne Lt RBDashGt RBDash RBTilde RBracket "
         "DoubleColon Colon Ne Bang Ge Gt TildeLB Tilde"},
        {"~~ == ::: ( ) [ { } , . * / + = ? | & ;",
         "Tilde Tilde Eq Eq DoubleColon Colon LParen RParen LBracket LBrace RBrace Comma Dot Star "
         "Slash Plus Eq Question Pipe Amp Semicolon"},
        {"/*/ still comment */x", "Name(\"x\")"},
        // Numbers: no sign, fraction only before a digit, letters start a new token.
        {"-5 007", "Minus Number(5) Number(7)"},
        {"1.2.3", "FloatLit(1.2) Dot Number(3)"},
        {".5", "Dot Number(5)"},
        {"1.", "Number(1) Dot"},
        {"1.e5", "Number(1) Dot Name(\"e5\")"},
        {"1e5x", "FloatLit(100000.0) Name(\"x\")"},
        {"12abc 0x10", "Number(12) Name(\"abc\") Number(0) Name(\"x10\")"},
        {"2.0 1.5 2E-2 1e16 1.5e16 1e-5 0.0001 123456789.25",
         "FloatLit(2.0) FloatLit(1.5) FloatLit(0.02) FloatLit(1e16) FloatLit(1.5e16) "
         "FloatLit(1e-5) "
         "FloatLit(0.0001) FloatLit(123456789.25)"},
        {"1e999 1e-999", "FloatLit(inf) FloatLit(0.0)"},
        {"9223372036854775807", "Number(9223372036854775807)"},
        // Strings have no escapes and may run to the end of the text.
        {"'it''s'", "StringLit(\"it\") StringLit(\"s\")"},
        {"'a\\b'", "StringLit(\"a\\\\b\")"},
        {"'abc", "StringLit(\"abc\")"},
        {"'say \"hi\"\n\t'", "StringLit(\"say \\\"hi\\\"\\n\\t\")"},
        {"'\x01' '\xc3\xa9'", "StringLit(\"\\u{1}\") StringLit(\"\xc3\xa9\")"},
        // Unicode White_Space separates tokens; U+200B does not belong to it.
        {"a\xc2\xa0"
         "b\xe3\x80\x80"
         "c\xe2\x80\xa8"
         "d",
         "Name(\"a\") Name(\"b\") Name(\"c\") Name(\"d\")"},
    };
    // The input is added to the failure message because the line number is the same for every row.
    for (const Case& c : cases)
        EXPECT_EQ(lex(c.text), c.tokens) << "text: " << c.text;
}

// Pins the message and position of each error. The first bad character ends the run: "# % ^"
// reports only the "#" at 0.
TEST(Lexer, Failures) {
    // Positions count characters from 0, not bytes: in the second row the accented letter takes
    // two bytes but one position, so "$" is at 4, not 5. A numeric error points to the start of
    // the number, as in "x 1e" with position 2. The invalid byte 0xff is reported as the
    // replacement character U+FFFD. The integer row is one above the largest signed 64-bit value,
    // which the token table accepts.
    const Case cases[] = {
        {"x $ y", "error: unexpected character: '$' at position 2"},
        {"'\xc3\xa9' $", "error: unexpected character: '$' at position 4"},
        {"RETURN \"x\"", "error: unexpected character: '\"' at position 7"},
        {"a\xe2\x80\x8b"
         "b",
         "error: unexpected character: '\xe2\x80\x8b' at position 1"},
        {"n.\xc3\xa9", "error: unexpected character: '\xc3\xa9' at position 2"},
        {"# % ^", "error: unexpected character: '#' at position 0"},
        {"a \xff", "error: unexpected character: '\xef\xbf\xbd' at position 2"},
        {"9223372036854775808",
         "error: integer literal out of range: '9223372036854775808' at position 0"},
        {"x 1e", "error: exponent without digits in numeric literal: '1e' at position 2"},
        {"2.5E+ ", "error: exponent without digits in numeric literal: '2.5E+' at position 0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lex(c.text), c.tokens) << "text: " << c.text;
}

// Equality needs the same kind and the same value: a name and a string with equal text differ, and
// so do integer 5 and float 5.0.
TEST(Lexer, TokenEqualityComparesValues) {
    EXPECT_EQ(Token::name("a"), Token::name("a"));
    EXPECT_NE(Token::name("a"), Token::name("A"));
    EXPECT_NE(Token::name("a"), Token::string_lit("a"));
    EXPECT_EQ(Token::integer(5), Token::integer(5));
    EXPECT_NE(Token::integer(5), Token::float_lit(5.0));
    // Floats compare by the usual floating-point rules and not by bits, so the two zeros are
    // equal.
    EXPECT_EQ(Token::float_lit(0.0), Token::float_lit(-0.0));
    double nan = std::numeric_limits<double>::quiet_NaN();
    // By the same rules NaN is unequal to itself, so a token that holds it does not even equal an
    // identical token.
    EXPECT_NE(Token::float_lit(nan), Token::float_lit(nan));
    EXPECT_EQ(Token::of(TokenKind::Eof), Token::of(TokenKind::Eof));
    EXPECT_EQ(token_kind_name(TokenKind::Eof), "Eof");
    // Eof has to stay the last enumerator for the count to hold; a new kind belongs before it.
    EXPECT_EQ(static_cast<int>(TokenKind::Eof), kTokenKindCount - 1);
}

// The peeks look past leading blanks without consuming anything, so they can be called one after
// another on the same lexer.
TEST(Lexer, WordPeeks) {
    Lexer lexer("  By_2x (");
    auto word = lexer.peek_word_lower();
    ASSERT_TRUE(word.has_value());
    EXPECT_EQ(word->first, "by_2x");
    // The second value is the offset just past the word, counted from the start of the text: two
    // blanks plus the five characters of "By_2x" make 7.
    EXPECT_EQ(word->second, 7u);
    // Still finds the start of the word after the word peek, and returns the character in its
    // original case, while the word came back in lower case.
    EXPECT_EQ(lexer.peek_char_after_spaces(), U'B');
    // With nothing but blanks left, both peeks return no value instead of an empty word or a zero
    // character.
    Lexer empty(" \n ");
    EXPECT_FALSE(empty.peek_word_lower().has_value());
    EXPECT_FALSE(empty.peek_char_after_spaces().has_value());
}

}  // namespace
}  // namespace mirelo
