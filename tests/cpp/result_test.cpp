/*
 * Follows an error through a chain of Result calls. parse_positive makes the error, and
 * doubled_text and check pass it on through the MIRELO_TRY macros, one as a Result and the other
 * as a Status. The tests also cover reading the wrong side of a Result, move-only payloads, and
 * the mapping from errno to error kinds.
 */
#include "base/result.h"

#include <cerrno>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace mirelo {
namespace {

Result<int> parse_positive(int x) {
    if (x <= 0)
        return Err{IoError::invalid_input("not positive")};
    return x;
}

Result<std::string> doubled_text(int x) {
    MIRELO_TRY(int v, parse_positive(x));
    return std::to_string(v * 2);
}

Status<> check(int x) {
    // The parsed number is dropped here, so a caller learns just whether x was positive.
    MIRELO_TRY_STATUS(parse_positive(x));
    return {};
}

TEST(Result, PropagatesValuesAndErrors) {
    EXPECT_EQ(doubled_text(21).value(), "42");
    auto bad = doubled_text(-1);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(bad.error().message, "not positive");
    EXPECT_TRUE(check(3).ok());
    EXPECT_EQ(check(0).error().message, "not positive");
}

TEST(Result, WrongAccessIsAnInternalFault) {
    EXPECT_THROW((void)doubled_text(-1).value(), InternalFault);
    EXPECT_THROW((void)doubled_text(1).error(), InternalFault);
}

TEST(Result, HoldsMoveOnlyValuesAndCustomErrors) {
    Result<std::unique_ptr<int>, std::string> r = std::make_unique<int>(7);
    EXPECT_EQ(*r.value(), 7);
    Result<std::unique_ptr<int>, std::string> e = Err{std::string("boom")};
    EXPECT_EQ(e.error(), "boom");
}

TEST(IoError, MapsErrnoKinds) {
    EXPECT_EQ(IoError::from_errno(ENOENT).kind, IoErrorKind::NotFound);
    EXPECT_EQ(IoError::from_errno(EEXIST).kind, IoErrorKind::AlreadyExists);
    // ENOENT is 2 on Linux, and the message must carry that number.
    EXPECT_NE(IoError::from_errno(ENOENT).message.find("os error 2"), std::string::npos);
}

}  // namespace
}  // namespace mirelo
