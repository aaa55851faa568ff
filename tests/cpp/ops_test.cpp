// Operators, comparisons and casts, one table per family: text of an expression against the
// debug text of its value or "!" and the exact message.
#include "eval_fixture.h"

#include "runtime/ops.h"
#include "syntax/expr.h"

namespace mirelo::eval_test {
namespace {

using Ops = EvalFixture;

// Written as a difference because the magnitude 9223372036854775808 is one above the largest
// 64-bit integer. The parentheses keep it a single operand: without them, "MIN * -1" would
// multiply only the trailing 1 and give -9223372036854775806 without overflowing.
constexpr const char* kLeast = "(-9223372036854775807 - 1)";
std::string least(const std::string& pattern) {
    std::string out = pattern;
    // The search restarts from the front after each replacement and ends because the replacement
    // text contains no "MIN".
    for (size_t at; (at = out.find("MIN")) != std::string::npos;)
        out.replace(at, 3, kLeast);
    return out;
}

// Integer overflow wraps modulo 2^64, so doubling 9223372036854775807 gives 2^64 - 2, which reads
// as -2. Division truncates toward zero and MOD takes the sign of the dividend: -7 / 2 is -3 and
// MOD(-7, 3) is -1. MOD of the least integer by -1 is an error even though the matching quotient
// wraps. A null operand doesn't hide a bad type on the other side, so NULL * 'a' still fails.
TEST_F(Ops, Arithmetic) {
    run_cases({
        {"1 + 2.5", "Float(3.5)"},
        {"2.5 * 2", "Float(5.0)"},
        {"9223372036854775807 + 1", "Int(-9223372036854775808)"},
        {"9223372036854775807 * 2", "Int(-2)"},
        {least("MIN - 1"), "Int(9223372036854775807)"},
        {least("MIN * -1"), "Int(-9223372036854775808)"},
        {least("-MIN"), "Int(-9223372036854775808)"},
        {"7 / 2", "Int(3)"},
        {"-7 / 2", "Int(-3)"},
        {"7.0 / 0", "Float(inf)"},
        {"0.0 / 0", "Float(NaN)"},
        {"7 / 0", "!division by zero"},
        // The one integer quotient that does not fit wraps, like every integer overflow.
        {least("MIN / -1"), "Int(-9223372036854775808)"},
        {"MOD(-7, 3)", "Int(-1)"},
        {"MOD(7, -3)", "Int(1)"},
        {"MOD(7, 0)", "!MOD divisor must not be zero"},
        {least("MOD(MIN, -1)"), "!MOD result out of range"},
        {least("MOD(MIN, 1)"), "Int(0)"},
        {"MOD(7.5, 2)", "!cannot cast 7.5 to int | null"},
        {"'a' + 1", "!cannot cast \"a\" to int | float | null"},
        {"1 + 'a'", "!cannot cast \"a\" to int | float | null"},
        // Both operands are evaluated; the left error is reported first, then the right one,
        // and only then the coercion.
        {"1 / 0 + 'a'", "!division by zero"},
        {"'a' + 1 / 0", "!division by zero"},
        {"NULL + 1", "Null"},
        {"NULL * 'a'", "!cannot cast \"a\" to int | float | null"},
        {"-(2.5)", "Float(-2.5)"},
        {"-(0.0)", "Float(-0.0)"},
        {"-NULL", "Null"},
        {"-'a'", "!cannot cast \"a\" to int | float"},
        {"NOT NULL", "Null"},
        {"NOT false", "Bool(true)"},
        {"NOT 1", "!cannot cast 1 to bool"},
    });
}

// An integer added to a local datetime counts milliseconds: 1000 moves it one second, and taking
// 60000 from midnight lands at 23:59 the day before. The integer may stand on either side of a
// plus but only to the right of a minus. The lower saturation case subtracts twice because the
// first subtraction still leaves a value in range. Dates take no integer offset, and a date and a
// datetime can't be compared with each other.
TEST_F(Ops, TemporalArithmetic) {
    const std::string t = "LOCAL_DATETIME('2024-01-01T00:00')";
    run_cases({
        {t + " + 1000 = LOCAL_DATETIME('2024-01-01T00:00:01')", "Bool(true)"},
        {"1000 + " + t + " = LOCAL_DATETIME('2024-01-01T00:00:01')", "Bool(true)"},
        {t + " - 60000 = LOCAL_DATETIME('2023-12-31T23:59')", "Bool(true)"},
        // Far out of range the result saturates instead of wrapping.
        {t + " + 9223372036854775807", "LocalDatetime(9223372036854775807)"},
        {t + " - 9223372036854775807 - 9223372036854775807", "LocalDatetime(-9223372036854775808)"},
        {"1000 - " + t, "!cannot cast 2024-01-01T00:00:00 to int | float | null"},
        {t + " + " + t, "!cannot cast 2024-01-01T00:00:00 to int | float | null"},
        {t + " * 2", "!cannot cast 2024-01-01T00:00:00 to int | float | null"},
        {"DATE('2024-01-01') + 1", "!cannot cast 2024-01-01 to int | float | null"},
        {"DATE('2024-01-01') < DATE('2024-01-02')", "Bool(true)"},
        {"DATE('2024-01-01') = DATE('2024-01-01')", "Bool(true)"},
        {t + " >= " + t, "Bool(true)"},
        {"DATE('2024-01-01') < " + t, "!Lt is not defined between these operands"},
        {"DATE('2024-01-01') = " + t,
         "!= is not defined between 2024-01-01 and 2024-01-01T00:00:00"},
    });
}

// The first "!" of an expected text marks an error and the rest is the message, so "!!= is not
// defined" is the message for <> and "!= is not defined" the one for =. Order tests name the
// operator in words instead. Lists of different length are unequal. For equal lengths a differing
// pair decides even beside a null: [1, NULL] = [2, 2] is false, while [1, NULL] = [1, 2] stays
// unknown.
TEST_F(Ops, Comparisons) {
    run_cases({
        {"NULL < 1", "Null"},
        {"NULL = NULL", "Null"},
        {"1 = 1.0", "Bool(true)"},
        {"2 > 1.5", "Bool(true)"},
        {"1 <> 2", "Bool(true)"},
        {"'ab' < 'b'", "Bool(true)"},
        {"'a' < 'ab'", "Bool(true)"},
        {"false < true", "Bool(true)"},
        {"1 < 'a'", "!Lt is not defined between these operands"},
        {"true >= 1", "!Ge is not defined between these operands"},
        {"1 = 'a'", "!= is not defined between 1 and \"a\""},
        {"1 <> 'a'", "!!= is not defined between 1 and \"a\""},
        {"n = n", "Bool(true)"},
        {"n = m", "Bool(false)"},
        {"n = e", "Bool(false)"},
        {"n < m", "!Lt is not defined between these operands"},
        {"[1, 2] = [1, 2.0]", "Bool(true)"},
        {"[1] = [1, 2]", "Bool(false)"},
        {"[1, NULL] = [1, 2]", "Null"},
        {"[1, NULL] = [2, 2]", "Bool(false)"},
        // NaN: unequal to itself, and an operand of an order test it compares as equal.
        {"CAST('nan' AS FLOAT) = CAST('nan' AS FLOAT)", "Bool(false)"},
        {"CAST('nan' AS FLOAT) < 1", "Bool(false)"},
        {"CAST('nan' AS FLOAT) <= 1", "Bool(true)"},
    });
}

// A false operand settles AND and a true one settles OR whatever the null on the other side might
// be; otherwise null makes the result unknown. An error on either side still wins over an operand
// that would have settled the result.
TEST_F(Ops, ThreeValuedLogic) {
    run_cases({
        {"NULL AND false", "Bool(false)"},
        {"false AND NULL", "Bool(false)"},
        {"NULL AND true", "Null"},
        {"true AND true", "Bool(true)"},
        {"NULL OR true", "Bool(true)"},
        {"NULL OR false", "Null"},
        {"false OR false", "Bool(false)"},
        {"true AND 1", "!cannot cast 1 to bool | null"},
        // No short circuit: both sides are evaluated before they are combined.
        {"false AND 1 / 0 = 1", "!division by zero"},
        {"true OR o.name = 1", "!variable 'o' has no id"},
    });
}

// A match anywhere in the list wins, even after an element of another type. Without a match, an
// element that can't be compared makes the test an error, ahead of the unknown a null would give.
// The last such element is the one reported: 2 IN ['a', 'b', NULL] names "b". An empty list gives
// false even for NULL, since nothing is compared.
TEST_F(Ops, Membership) {
    run_cases({
        {"2 IN [1, NULL]", "Null"},
        {"1 IN [1, NULL]", "Bool(true)"},
        {"1 IN ['a', 1]", "Bool(true)"},
        {"1.0 IN [1]", "Bool(true)"},
        {"2 IN ['a', 1]", "!IN is not defined between 2 and \"a\""},
        {"2 IN ['a', 'b', NULL]", "!IN is not defined between 2 and \"b\""},
        {"2 IN []", "Bool(false)"},
        {"NULL IN []", "Bool(false)"},
        {"NULL IN [1]", "Null"},
        {"1 IN NULL", "Null"},
        {"1 IN 5", "!'in' requires a list on the right"},
        {"[1] IN [[1], [2]]", "Bool(true)"},
    });
}

// IS and AS look at the type a value already has and convert nothing, so 1 IS FLOAT is false and
// '5' AS INT fails, although CAST accepts numeric text. Null fails the IS test but passes through
// AS.
TEST_F(Ops, TypeTestsAndConversions) {
    run_cases({
        {"5 IS INT", "Bool(true)"},
        {"NULL IS INT", "Bool(false)"},
        {"1 IS FLOAT", "Bool(false)"},
        {"1 / 0 IS INT", "!division by zero"},
        {"NULL AS INT", "Null"},
        {"5 AS INT", "Int(5)"},
        {"'5' AS INT", "!cannot cast \"5\" to int"},
    });
    // Built by hand so that the right operand is a plain integer constant instead of a type, which
    // leads evaluation to the operand errors checked below.
    Expr is = Expr::binop(BinOp::Is, Expr::constant(Value::Int{1}), Expr::constant(Value::Int{2}));
    Expr as = Expr::binop(BinOp::As, Expr::constant(Value::Int{1}), Expr::constant(Value::Int{2}));
    EXPECT_EQ(outcome(eval_expr(ctx_, row_, is)), "!invalid 'is' operands");
    EXPECT_EQ(outcome(eval_expr(ctx_, row_, as)), "!invalid 'as' operands");
}

// Text is trimmed of surrounding white space, Unicode spaces included, and must then be a number
// as a whole. Integer text out of range is refused, whereas a float out of range saturates: 1e300
// gives the largest integer. 9223372036854775807.0 does too, because the nearest double is 2^63,
// one above that limit. NaN becomes 0 and -2.9 loses its fraction. Float text overflows to
// infinity instead of failing, and needs digits both before an exponent and in it.
TEST_F(Ops, Casts) {
    run_cases({
        {"CAST(' 42 ' AS INT)", "Int(42)"},
        {"CAST('\u00a0\u300042\u2003\n' AS INT)", "Int(42)"},
        {"CAST('+7' AS INT)", "Int(7)"},
        {"CAST('-9223372036854775808' AS INT)", "Int(-9223372036854775808)"},
        {"CAST('9223372036854775808' AS INT)", "!cannot cast '9223372036854775808' to INTEGER"},
        {"CAST('4 2' AS INT)", "!cannot cast '4 2' to INTEGER"},
        {"CAST(' +' AS INT)", "!cannot cast ' +' to INTEGER"},
        {"CAST('1.5' AS INT)", "!cannot cast '1.5' to INTEGER"},
        {"CAST('' AS INT)", "!cannot cast '' to INTEGER"},
        {"CAST(-2.9 AS INT)", "Int(-2)"},
        {"CAST(1e300 AS INT)", "Int(9223372036854775807)"},
        {"CAST(-1e300 AS INT)", "Int(-9223372036854775808)"},
        {"CAST(9223372036854775807.0 AS INT)", "Int(9223372036854775807)"},
        {"CAST(CAST('nan' AS FLOAT) AS INT)", "Int(0)"},
        {"CAST(true AS INT)", "!cannot cast true to int"},
        {"CAST(' 2.5e3 ' AS FLOAT)", "Float(2500.0)"},
        {"CAST('-Infinity' AS FLOAT)", "Float(-inf)"},
        {"CAST('iNf' AS FLOAT)", "Float(inf)"},
        {"CAST('1e400' AS FLOAT)", "Float(inf)"},
        {"CAST('.5' AS FLOAT)", "Float(0.5)"},
        {"CAST('-1E-2' AS FLOAT)", "Float(-0.01)"},
        {"CAST('e5' AS FLOAT)", "!cannot cast 'e5' to FLOAT"},
        {"CAST('1e' AS FLOAT)", "!cannot cast '1e' to FLOAT"},
        {"CAST('--1' AS FLOAT)", "!cannot cast '--1' to FLOAT"},
        {"CAST('1-2' AS FLOAT)", "!cannot cast '1-2' to FLOAT"},
        {"CAST('nanx' AS FLOAT)", "!cannot cast 'nanx' to FLOAT"},
        {"CAST(3 AS FLOAT)", "Float(3.0)"},
        {"CAST([1] AS FLOAT)", "!cannot cast [1] to float"},
        {"CAST(NULL AS INT)", "Null"},
    });
}

TEST(OpsCasts, OnlyNumericTargetsConvert) {
    // The parser admits only INT and FLOAT targets; other targets still refuse every non-null.
    EXPECT_EQ(outcome(cast_value(Value::Int{1}, SimpleType::S{})), "!cannot cast 1 to str");
    EXPECT_EQ(outcome(cast_value(Value::Str{"1"}, SimpleType::B{})), "!cannot cast \"1\" to bool");
    // Null gets through even for a target that refuses other values, so the null case must come
    // before the refusal.
    EXPECT_EQ(outcome(cast_value(Value{}, SimpleType::S{})), "Null");
}

TEST(OpsTypes, ValueTypesOfStoredValues) {
    struct TypeCase {
        Value value;
        std::string type;
    };
    // A list's element type keeps one member per element, in order and without merging repeats,
    // hence "int | float | int". Nulls inside a list add nothing, so null and 1 give [int], and an
    // empty list has an unrestricted element type.
    std::vector<TypeCase> cases = {
        {Value{}, "⊥"},
        {Value::Int{1}, "int"},
        {Value::List{}, "[*]"},
        {Value::List{{Value::Int{1}, Value::Float{2}, Value::Int{3}}}, "[int | float | int]"},
        {Value::List{{Value{}, Value::Int{1}}}, "[int]"},
        {Value::Record{{{"a", Value::Str{"x"}}, {"b", Value::Bool{true}}}}, "{a str, b bool}"},
        {Value::Node{1}, "node"},
        {Value::Date{0}, "date"},
    };
    for (const TypeCase& c : cases)
        EXPECT_EQ(value_simple_type(c.value).fmt(), c.type) << c.value.debug_text();
    PropertyMap props;
    props.emplace("x", Value::Int{1});
    // Unlike a null in a list, a null property isn't skipped: it stays in the closed record as a
    // Zero field.
    props.emplace("a", Value{});
    EXPECT_EQ(property_map_type(props),
              PropertyType::closed({{"a", SimpleType::Zero{}}, {"x", SimpleType::Z{}}}));
}

}  // namespace
}  // namespace mirelo::eval_test
