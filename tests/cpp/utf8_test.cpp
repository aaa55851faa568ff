#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace mirelo {
namespace {

TEST(Utf8, ReportsTheInvalidSequenceItsLengthAndWhereTheValidPrefixEnds) {
    struct Case {
        std::string bytes;
        std::string message;  // empty: valid
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain ascii text, longer than eight bytes", ""},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", ""},
        {std::string("a\0b", 3), ""},
        // A byte that never starts a sequence, a lone continuation, overlong leads.
        {"abc\xff", "invalid utf-8 sequence of 1 bytes from index 3"},
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        // The length counts the lead and the continuation bytes that still fit it.
        {"xy\xe2\x82z", "invalid utf-8 sequence of 2 bytes from index 2"},
        {"\xf0\x9f\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xc3z", "invalid utf-8 sequence of 1 bytes from index 0"},
        // Second-byte ranges: overlong three- and four-byte forms, surrogates, past U+10FFFF.
        {"\xe0\x9f\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xf0\x8f\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        // Input that ends inside a sequence that was valid so far.
        {"0123456789\xe2\x82", "incomplete utf-8 byte sequence from index 10"},
        {"\xf0", "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        auto r = check_utf8(c.bytes);
        EXPECT_EQ(r.ok() ? "" : r.error().message(), c.message) << c.message;
        EXPECT_EQ(is_utf8(c.bytes), c.message.empty());
    }
}

TEST(Utf8, ValidationFailureIsInvalidData) {
    auto r = validate_utf8("ok\xe2\x82");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().message, "incomplete utf-8 byte sequence from index 2");
    EXPECT_TRUE(validate_utf8("\xc3\xa9").ok());
}

// Each encoded length at both of its ends, read back by the validator as one sequence.
TEST(Utf8, AppendsEachCodePointAsOneValidSequence) {
    const std::pair<char32_t, std::string_view> cases[] = {
        {U'\0', std::string_view("\0", 1)},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [c, bytes] : cases) {
        std::string out = "a";
        append_utf8(out, c);
        EXPECT_EQ(out.substr(1), bytes) << uint32_t(c);
        Utf8Error error;
        EXPECT_EQ(utf8_sequence_at(out, 1, error), bytes.size()) << uint32_t(c);
    }
}

}  // namespace
}  // namespace mirelo
