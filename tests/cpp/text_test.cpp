/*
 * Pins the exact text that the number and quoting helpers produce, and what the number parsers
 * accept. Floats have two forms, a display form without exponents and a debug form that may use
 * one, and a random test reads both back bit for bit. The append helpers add to a string the
 * caller owns, while the parsers return an optional that is empty when the text is refused.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

namespace mirelo {
namespace {

// NaN can stand in the float table because its text is compared; as a value it would not equal
// itself.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(FloatText, DisplayAndDebugForms) {
    struct Case {
        double v;
        // Null marks values whose display form is too long for the table; three of them are
        // checked after the loop.
        const char* display;
        const char* debug;
    };
    // The rows sit on both sides of the debug form's switch to an exponent: 0.0001 and
    // 9999999999999998.0 stay positional, while 9.999999999999999e-5 and 1e16 do not. Whole
    // numbers keep ".0" in positional form.
    const Case cases[] = {
        {3.0, "3.0", "3.0"},
        {-0.0, "-0.0", "-0.0"},
        {0.0, "0.0", "0.0"},
        {0.1, "0.1", "0.1"},
        {1.5, "1.5", "1.5"},
        {-2.25, "-2.25", "-2.25"},
        {1e-7, "0.0000001", "1e-7"},
        {1.5e-7, "0.00000015", "1.5e-7"},
        {0.0001, "0.0001", "0.0001"},
        {9.999999999999999e-5, "0.00009999999999999999", "9.999999999999999e-5"},
        {1e15, "1000000000000000.0", "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0", "9999999999999998.0"},
        {1e16, "10000000000000000.0", "1e16"},
        {1e20, "100000000000000000000.0", "1e20"},
        {-1.2345e20, "-123450000000000000000.0", "-1.2345e20"},
        {1e100, nullptr, "1e100"},
        {5e-324, nullptr, "5e-324"},
        {1.7976931348623157e308, nullptr, "1.7976931348623157e308"},
        {kNan, "NaN", "NaN"},
        {kInf, "inf", "inf"},
        {-kInf, "-inf", "-inf"},
    };
    for (const auto& c : cases) {
        if (c.display) {
            EXPECT_EQ(float_display(c.v), c.display) << c.debug;
        }
        EXPECT_EQ(float_debug(c.v), c.debug);
    }
    // The extremes print every digit in display form.
    EXPECT_EQ(float_display(1e100), "1" + std::string(100, '0') + ".0");
    EXPECT_EQ(float_display(5e-324), "0." + std::string(323, '0') + "5");
    std::string big = float_display(1.7976931348623157e308);
    // The largest double has 309 digits before the point, 17 significant ones and 292 zeros, and
    // ".0" adds two characters.
    EXPECT_EQ(big.size(), 309u + 2);
    EXPECT_EQ(big.substr(0, 17), "17976931348623157");
    EXPECT_EQ(big.substr(17), std::string(292, '0') + ".0");
}

// Both forms must read back as the very same double.
TEST(FloatText, FormsRoundTrip) {
    // The fixed seed makes failures repeatable. Random bit patterns, unlike evenly spread values,
    // reach the whole range of exponents, including tiny and huge numbers.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        double v = std::bit_cast<double>(rng());
        if (!std::isfinite(v))
            continue;
        for (const std::string& s : {float_display(v), float_debug(v)}) {
            double back = 0;
            auto r = std::from_chars(s.data(), s.data() + s.size(), back);
            // The parse must use up the whole text, or a valid prefix would hide wrong trailing
            // characters.
            ASSERT_EQ(r.ptr, s.data() + s.size()) << s;
            // Comparing bits also tells -0.0 from 0.0, which == treats as equal.
            ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(v)) << s;
        }
    }
}

TEST(IntText, PaddedAndPlain) {
    struct Case {
        int64_t v;
        unsigned width;
        const char* text;
    };
    // The width is a minimum that includes the sign: -1 at width 4 gives "-001", and longer
    // numbers are never cut. The int64_t minimum is included because its negation does not fit the
    // type.
    const Case cases[] = {
        {5, 4, "0005"},
        {-1, 4, "-001"},
        {12345, 4, "12345"},
        {-12345, 4, "-12345"},
        {0, 2, "00"},
        {7, 0, "7"},
        {std::numeric_limits<int64_t>::min(), 4, "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        std::string s;
        append_int_padded(s, c.v, c.width);
        EXPECT_EQ(s, c.text);
    }
    std::string s;
    append_int(s, std::numeric_limits<int64_t>::min());
    s += ' ';
    append_uint(s, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(s, "-9223372036854775808 18446744073709551615");
}

TEST(IntText, ParseDecimal) {
    struct Case {
        const char* text;
        uint64_t max;
        std::optional<uint64_t> want;
    };
    // The limit is inclusive, and leading zeros are allowed. 18446744073709551616 is 2^64, which
    // would wrap to 0 in uint64_t, so overflow has to be refused even when the limit is
    // UINT64_MAX.
    const Case cases[] = {
        {"0", 10, 0},
        {"007", 10, 7},
        {"4294967295", 4294967295u, 4294967295u},
        {"4294967296", 4294967295u, std::nullopt},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt},
        {"99999999999999999999999", UINT64_MAX, std::nullopt},
        {"", 10, std::nullopt},
        {"+1", 10, std::nullopt},
        {"1 ", 10, std::nullopt},
        {"-0", 10, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_decimal(c.text, c.max), c.want) << c.text;
}

TEST(FloatText, ParseFloatText) {
    struct Case {
        const char* text;
        std::optional<double> want;
    };
    // Well-formed numbers out of range give infinity or zero instead of a refusal. Digits and
    // exponent count together: 123456789.0e301 is about 1.2e309 and overflows, although 1e301
    // alone would fit. A zero stays zero whatever its exponent. Signs, hexadecimal and the words
    // for infinity and NaN are refused.
    const Case cases[] = {
        {"1.5", 1.5},
        {"1e5", 100000.0},
        {"2.5E-3", 0.0025},
        {"007.25", 7.25},
        {"123.456e+2", 12345.6},
        {"1e400", kInf},
        {"123456789.0e301", kInf},
        {"1e-400", 0.0},
        {"0.0000000001e-320", 0.0},
        {"0.0e99999", 0.0},
        {"1e99999999999999999999", kInf},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1e", std::nullopt},
        {"", std::nullopt},
        {"-1.0", std::nullopt},
        {" 1.0", std::nullopt},
        {"0x1p3", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_float_text(c.text), c.want) << c.text;
}

TEST(DebugQuoted, Escapes) {
    struct Case {
        // A std::string carries its length, so the row with an embedded zero byte is not cut
        // short.
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"it", R"("it")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\t\r\n", R"("\t\r\n")"},
        {std::string("x\0y", 3), R"("x\0y")"},
        {"\x1b\x7f", R"("\u{1b}\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},  // C1 control
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"a\xe2\x80\x8b"
         "b",
         R"("a\u{200b}b")"},  // zero-width space
        {"\xff"
         "a",
         R"("\x{ff}a")"},                             // not UTF-8
        {"\xe2\x82", R"("\x{e2}\x{82}")"},            // truncated sequence
        {"\xed\xa0\x80", R"("\x{ed}\x{a0}\x{80}")"},  // surrogate
        {"\xc0\xaf", R"("\x{c0}\x{af}")"},            // overlong
    };
    for (const auto& c : cases) {
        std::string s;
        append_debug_quoted(s, c.in);
        EXPECT_EQ(s, c.out);
    }
}

}  // namespace
}  // namespace mirelo
