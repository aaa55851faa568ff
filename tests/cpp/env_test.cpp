/*
 * Pins how environment variables act as switches and how unsigned numbers are read from text. The
 * EnvTest cases share one variable, which each sets or clears itself before reading; TearDown
 * removes it, so no value reaches the next test. The number cases work on plain strings and leave
 * the environment alone.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"

namespace mirelo {
namespace {

constexpr const char* kVar = "MIRELO_TEST_ENV_SWITCH";

class EnvTest : public ::testing::Test {
  protected:
    void TearDown() override { ::unsetenv(kVar); }
};

TEST_F(EnvTest, SwitchIsSetByAnyUtf8ValueAndNotByOtherBytes) {
    ::unsetenv(kVar);
    EXPECT_FALSE(env_flag(kVar));
    EXPECT_FALSE(env_value(kVar).has_value());

    ::setenv(kVar, "", 1);
    EXPECT_TRUE(env_flag(kVar));
    EXPECT_EQ(env_value(kVar), std::optional<std::string>(""));

    ::setenv(kVar, "caf\xc3\xa9", 1);
    EXPECT_TRUE(env_flag(kVar));

    ::setenv(kVar, "\xff", 1);
    // A lone 0xff byte is not valid UTF-8, so the variable reads as if it were unset.
    EXPECT_FALSE(env_flag(kVar));
    EXPECT_FALSE(env_value(kVar).has_value());
}

TEST_F(EnvTest, ExactValueSwitches) {
    ::setenv(kVar, "1", 1);
    EXPECT_TRUE(env_equals(kVar, "1"));
    for (const char* other : {"", "01", "1 ", "true"}) {
        ::setenv(kVar, other, 1);
        EXPECT_FALSE(env_equals(kVar, "1")) << other;
    }
    ::unsetenv(kVar);
    EXPECT_FALSE(env_equals(kVar, ""));
}

TEST(EnvNumbers, UnsignedDecimalWithOptionalPlus) {
    EXPECT_EQ(parse_unsigned_decimal("3"), 3u);
    EXPECT_EQ(parse_unsigned_decimal("+3"), 3u);
    EXPECT_EQ(parse_unsigned_decimal("007"), 7u);
    // This is the largest 64-bit value; one more, in the list below, must be refused instead of
    // wrapping to 0.
    EXPECT_EQ(parse_unsigned_decimal("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+", "-", "-3", "3.0", " 3", "18446744073709551616", "++3", "3x"}) {
        EXPECT_FALSE(parse_unsigned_decimal(bad).has_value()) << bad;
    }
    EXPECT_EQ(trim_ascii_whitespace(" \t3\r\n"), "3");
    EXPECT_EQ(trim_ascii_whitespace("   "), "");
}

}  // namespace
}  // namespace mirelo
