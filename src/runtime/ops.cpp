/*
 * Computes the operators of the expression language on run-time values, converts values for CAST
 * and derives the type of a value. eval_binary and eval_unary take expressions: they evaluate the
 * operands through eval_expr, pass errors on and check operand types. eval_binop then works on
 * plain values and relies on that check only for the choice of error, since it tests the kinds
 * again before arithmetic and ordering. Failures travel back as EvalResult errors, and a Null
 * operand gives Null except where AND, OR, IN or a type test can still decide. The only lasting
 * state is the table of operand types, built on first use.
 */
#include "runtime/ops.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "runtime/engine.h"
#include "syntax/expr.h"
#include "typing/checker.h"

namespace mirelo {

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Two's complement arithmetic through unsigned integers, which wrap by definition.
int64_t wrap_add(int64_t a, int64_t b) {
    // kMax + 1 comes back as kMin; adding the signed values directly would be undefined behaviour.
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrap_sub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrap_mul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Overflow needs two operands of the same sign, so the sign of b alone tells which end was passed:
// kMax - 1 plus 5 stops at kMax.
int64_t saturating_add(int64_t a, int64_t b) {
    int64_t out = 0;
    if (!__builtin_add_overflow(a, b, &out))
        return out;
    return b > 0 ? kMax : kMin;
}
// Subtracting a negative number can only overflow upward, so 0 - kMin gives kMax; a positive b can
// only overflow downward.
int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out))
        return out;
    return b < 0 ? kMax : kMin;
}

bool is_number(const Value& v) {
    return v.is<Value::Int>() || v.is<Value::Float>();
}
bool is_temporal(ValueKind k) {
    return k == ValueKind::Date || k == ValueKind::LocalDatetime;
}

// The operand coercion type of each operator: the left operand type of its signature over
// two operands of any type.
const SimpleType& operand_type(BinOp op) {
    // Indexed by the numeric value of the operator, so the entries must stand in the declaration
    // order of BinOp and cover each enumerator. A new operator needs its entry at the matching
    // place, or later operators read the wrong type. The table is built once, on the first call.
    static const SimpleType kTypes[] = {
        binop_signature(BinOp::Add, SimpleType{}, SimpleType{}).left,
        binop_signature(BinOp::Sub, SimpleType{}, SimpleType{}).left,
        binop_signature(BinOp::Mul, SimpleType{}, SimpleType{}).left,
        binop_signature(BinOp::Div, SimpleType{}, SimpleType{}).left,
        binop_signature(BinOp::Mod, SimpleType{}, SimpleType{}).left,
        binop_signature(BinOp::Lt, SimpleType{}, SimpleType{}).left,
        binop_signature(BinOp::Gt, SimpleType{}, SimpleType{}).left,
        binop_signature(BinOp::Le, SimpleType{}, SimpleType{}).left,
        binop_signature(BinOp::Ge, SimpleType{}, SimpleType{}).left,
        binop_signature(BinOp::Eq, SimpleType{}, SimpleType{}).left,
        binop_signature(BinOp::Ne, SimpleType{}, SimpleType{}).left,
        binop_signature(BinOp::And, SimpleType{}, SimpleType{}).left,
        binop_signature(BinOp::Or, SimpleType{}, SimpleType{}).left,
        binop_signature(BinOp::Is, SimpleType{}, SimpleType{}).left,
        binop_signature(BinOp::As, SimpleType{}, SimpleType{}).left,
        binop_signature(BinOp::In, SimpleType{}, SimpleType{}).left,
    };
    return kTypes[static_cast<size_t>(op)];
}

// Whether a value passes the coercion of `op` without the general conformance test: the
// common operand kinds, decided by their tag alone.
bool passes_quickly(BinOp op, ValueKind k) {
    switch (op) {
        case BinOp::Add:
        case BinOp::Sub:
        case BinOp::Mul:
        case BinOp::Div:
            return k == ValueKind::Int || k == ValueKind::Float || k == ValueKind::Null;
        // Unlike the arithmetic operators above, a Float is not waved through here and has to face
        // the general test.
        case BinOp::Mod:
            return k == ValueKind::Int || k == ValueKind::Null;
        case BinOp::And:
        case BinOp::Or:
            return k == ValueKind::Bool || k == ValueKind::Null;
        default:
            return true;  // comparisons and IN take any value
    }
}

Err<EvalError> cannot_cast(const Value& v, const SimpleType& t) {
    return eval_error(fmt::format("cannot cast {} to {}", v, t));
}

// Also the answer for arithmetic on operands that are not numbers, not just for comparisons.
Err<EvalError> not_ordered(BinOp op) {
    return eval_error(fmt::format("{} is not defined between these operands", binop_name(op)));
}

// The value must be an Int or a Float; callers test with is_number first. Large integers round to
// the nearest double, so 9007199254740993 becomes 9007199254740992.
double to_double(const Value& v) {
    if (const auto* i = v.get_if<Value::Int>())
        return static_cast<double>(i->value);
    return v.get<Value::Float>().value;
}

// The Unicode White_Space characters that can end a text.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point starting at s[i] and its length; a malformed sequence counts as one byte
// that is not white space.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte give the length of the UTF-8 sequence: 110 means two bytes,
    // 1110 three, 11110 four. A continuation byte in first place matches none and gives 0.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // The length test keeps the loop below from reading past the end. Reporting one byte lets a
    // forward scan always advance.
    if (n == 0 || i + n > s.size())
        return {0xFFFD, 1};
    if (n == 1)
        return {b, 1};
    // The mask keeps the payload bits of the first byte, and each further byte adds six. For E3 80
    // 80, n is 3 and the mask 0x0F leaves 3; two shifts by six give 0x3000, the ideographic space.
    char32_t c = b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb >> 6) != 2)
            return {0xFFFD, 1};
        c = (c << 6) | (cb & 0x3F);
    }
    return {c, n};
}

// Returns a view into `s`, so the text must outlive the result. Text made up of white space alone
// gives an empty view.
std::string_view trim_unicode_space(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        auto [c, n] = decode_at(s, start);
        if (!is_unicode_space(c))
            break;
        start += n;
    }
    size_t end = s.size();
    while (end > start) {
        // Step back to the first byte of the last code point.
        size_t i = end - 1;
        // At most three continuation bytes are skipped, as a sequence has no more than four bytes,
        // and the step never goes back into the part trimmed at the front. For 'A' C2 A0 it moves
        // from A0 to C2, which decodes to 0xA0 with length 2, and both bytes are dropped.
        while (i > start && (static_cast<unsigned char>(s[i]) >> 6) == 2 && end - i < 4)
            --i;
        auto [c, n] = decode_at(s, i);
        // If the decoded length does not reach `end` exactly, the tail is malformed and stays in
        // the text.
        if (i + n != end || !is_unicode_space(c))
            break;
        end = i;
    }
    return s.substr(start, end - start);
}

std::optional<int64_t> parse_int_text(std::string_view t) {
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    // A negative number may have a magnitude one larger than a positive one, so that
    // -9223372036854775808 can be read.
    const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(kMax);
    auto magnitude = parse_decimal(t, limit);
    if (!magnitude)
        return std::nullopt;
    // Negated as unsigned: for a magnitude of 2^63 the result is again 2^63, which converts to
    // kMin. Negating it as a signed value would overflow.
    return negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
}

// Only `a` is folded, and only its ASCII letters; `lower` must already be in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

std::optional<double> parse_float_cast_text(std::string_view t) {
    bool negative = false;
    // Takes off one sign. A second one, as in '+-5', is then at position 0 and is refused by the
    // loop below, while the sign in '1e-5' follows the exponent letter and passes.
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    std::optional<double> v;
    if (equals_ignoring_case(t, "inf") || equals_ignoring_case(t, "infinity")) {
        v = std::numeric_limits<double>::infinity();
    } else if (equals_ignoring_case(t, "nan")) {
        v = std::numeric_limits<double>::quiet_NaN();
    } else {
        // The shared reader takes digits with an optional fraction and exponent; a sign may
        // follow only the exponent letter.
        for (size_t i = 0; i < t.size(); ++i) {
            if ((t[i] == '+' || t[i] == '-') && (i == 0 || (t[i - 1] != 'e' && t[i - 1] != 'E')))
                return std::nullopt;
        }
        // At least one digit is required before the shared reader is asked, so '.' or 'e' alone is
        // no number.
        if (t.find_first_of("0123456789") == std::string_view::npos)
            return std::nullopt;
        v = parse_float_text(t);
    }
    // Applied last so that the sign also reaches the named values: '-inf' gives negative infinity.
    if (v && negative)
        *v = -*v;
    return v;
}

// Float to integer, truncating toward zero and saturating; NaN gives 0.
int64_t saturating_trunc(double f) {
    // Must come first: NaN fails both range tests below and would reach the cast, where converting
    // it is undefined.
    if (f != f)
        return 0;
    // Compared with 2^63 because kMax itself has no exact double. The lower test is strict, since
    // -2^63 is exact and converts to kMin without loss.
    if (f >= 9223372036854775808.0)
        return kMax;
    if (f < -9223372036854775808.0)
        return kMin;
    return static_cast<int64_t>(f);
}

// An equal item decides at once. Otherwise an incomparable item gives an error, an unknown one
// gives Null, and only a list of plain mismatches gives false. An empty list gives false even for
// a Null on the left, because no comparison takes place.
EvalResult in_list(const Value& left, const Value& right) {
    if (right.is_null())
        return Value{};
    const auto* list = right.get_if<Value::List>();
    if (!list)
        return eval_error("'in' requires a list on the right");
    bool unknown = false;
    // The full list must be scanned before an error is reported, because a later item may still be
    // equal. If several items are incomparable, the message names the last.
    const Value* incomparable = nullptr;
    for (const Value& item : list->items) {
        switch (ternary_equals(left, item)) {
            case EqOutcome::True:
                return Value::Bool{true};
            case EqOutcome::Unknown:
                unknown = true;
                break;
            case EqOutcome::Incomparable:
                incomparable = &item;
                break;
            case EqOutcome::False:
                break;
        }
    }
    if (incomparable)
        return eval_error(fmt::format("IN is not defined between {} and {}", left, *incomparable));
    if (unknown)
        return Value{};
    return Value::Bool{false};
}

// Bool true/false, or -1 for Null.
int truth(const Value& v) {
    if (const auto* b = v.get_if<Value::Bool>())
        return b->value ? 1 : 0;
    return -1;
}

}  // namespace

// A check, not a conversion: on success the value comes back as it was. cast_value is the one that
// converts.
EvalResult value_as_type(const Value& value, const SimpleType& type) {
    if (value.is_null() || value_conforms_to(value, type))
        return value;
    return cannot_cast(value, type);
}

bool bypasses_coercion(BinOp op, ValueKind l, ValueKind r) {
    switch (op) {
        // Addition takes the integer on either side, subtraction only on the right, as an integer
        // minus a datetime has no meaning. Without this exemption a datetime would be tested
        // against the operand type of the arithmetic operator.
        case BinOp::Add:
            return (l == ValueKind::LocalDatetime && r == ValueKind::Int) ||
                   (l == ValueKind::Int && r == ValueKind::LocalDatetime);
        case BinOp::Sub:
            return l == ValueKind::LocalDatetime && r == ValueKind::Int;
        case BinOp::Lt:
        case BinOp::Gt:
        case BinOp::Le:
        case BinOp::Ge:
        case BinOp::Eq:
        case BinOp::Ne:
            return is_temporal(l) && is_temporal(r);
        default:
            return false;
    }
}

// Two Ints are not turned into Floats, since neighbouring integers above 2^53 would become equal.
std::optional<std::pair<Value, Value>> promote_numeric(const Value& a, const Value& b) {
    if (!is_number(a) || !is_number(b))
        return std::nullopt;
    if (a.kind() == b.kind())
        return std::pair{a, b};
    return std::pair{Value{Value::Float{to_double(a)}}, Value{Value::Float{to_double(b)}}};
}

EvalResult eval_binop(BinOp op, const Value& left, const Value& right) {
    // AND, OR and IN come before the general Null test because they can have an answer despite a
    // Null.
    if (op == BinOp::And || op == BinOp::Or) {
        int a = truth(left), b = truth(right);
        if (op == BinOp::And) {
            // One false operand settles AND whatever the other is: false AND Null is false, but
            // true AND Null is Null. OR below mirrors this with true.
            if (a == 0 || b == 0)
                return Value::Bool{false};
            if (a == 1 && b == 1)
                return Value::Bool{true};
            return Value{};
        }
        if (a == 1 || b == 1)
            return Value::Bool{true};
        if (a == 0 && b == 0)
            return Value::Bool{false};
        return Value{};
    }
    if (op == BinOp::In)
        return in_list(left, right);
    // From here on no operand is Null. As this precedes the zero tests, Null divided by 0 gives
    // Null and not an error.
    if (left.is_null() || right.is_null())
        return Value{};

    switch (op) {
        case BinOp::Add:
        case BinOp::Sub:
        case BinOp::Mul: {
            const auto* lt = left.get_if<Value::LocalDatetime>();
            const auto* rt = right.get_if<Value::LocalDatetime>();
            // The integer counts milliseconds and the result stops at the ends of the range
            // instead of wrapping. Multiplication is excluded and ends in the error further down.
            if (lt && right.is<Value::Int>() && op != BinOp::Mul) {
                int64_t n = right.get<Value::Int>().value;
                return Value::LocalDatetime{op == BinOp::Add ? saturating_add(lt->millis, n)
                                                             : saturating_sub(lt->millis, n)};
            }
            // Addition only: an integer minus a datetime falls through to the number test and is
            // refused.
            if (rt && left.is<Value::Int>() && op == BinOp::Add) {
                return Value::LocalDatetime{
                    saturating_add(left.get<Value::Int>().value, rt->millis)};
            }
            // Two Ints stay in integer arithmetic, which is exact up to the wrap; through doubles,
            // results above 2^53 could be rounded.
            if (left.is<Value::Int>() && right.is<Value::Int>()) {
                int64_t a = left.get<Value::Int>().value, b = right.get<Value::Int>().value;
                return Value::Int{op == BinOp::Add   ? wrap_add(a, b)
                                  : op == BinOp::Sub ? wrap_sub(a, b)
                                                     : wrap_mul(a, b)};
            }
            if (!is_number(left) || !is_number(right))
                return not_ordered(op);
            double a = to_double(left), b = to_double(right);
            return Value::Float{op == BinOp::Add ? a + b : op == BinOp::Sub ? a - b : a * b};
        }
        case BinOp::Div: {
            if (left.is<Value::Int>() && right.is<Value::Int>()) {
                int64_t a = left.get<Value::Int>().value, b = right.get<Value::Int>().value;
                if (b == 0)
                    return eval_error("division by zero");
                // The one quotient that does not fit wraps, as every other integer overflow does.
                if (a == kMin && b == -1)
                    return Value::Int{kMin};
                // Truncates toward zero: 7 / 2 gives 3 and -7 / 2 gives -3.
                return Value::Int{a / b};
            }
            if (!is_number(left) || !is_number(right))
                return not_ordered(op);
            // One Float is enough to leave integer division, so 7 / 2.0 gives 3.5. Zero is not
            // tested here: under IEEE arithmetic 1.0 / 0.0 is infinity.
            return Value::Float{to_double(left) / to_double(right)};
        }
        case BinOp::Mod: {
            if (!left.is<Value::Int>() || !right.is<Value::Int>())
                return not_ordered(op);
            int64_t a = left.get<Value::Int>().value, b = right.get<Value::Int>().value;
            if (b == 0)
                return eval_error("MOD divisor must not be zero");
            // C++ leaves this remainder undefined because the matching quotient does not fit, so
            // the pair is answered before the % below.
            if (a == kMin && b == -1)
                return eval_error("MOD result out of range");
            // The result takes the sign of the dividend: -7 MOD 3 gives -1.
            return Value::Int{a % b};
        }
        case BinOp::Lt:
        case BinOp::Gt:
        case BinOp::Le:
        case BinOp::Ge: {
            // An Int and a Float can be ordered against each other; other values need the same
            // kind, and only the four kinds listed here have an order.
            bool ordered = (is_number(left) && is_number(right)) ||
                           (left.kind() == right.kind() &&
                            (left.is<Value::Str>() || left.is<Value::Bool>() ||
                             left.is<Value::Date>() || left.is<Value::LocalDatetime>()));
            if (!ordered)
                return not_ordered(op);
            return Value::Bool{compare_values(left, op, right)};
        }
        case BinOp::Eq:
        case BinOp::Ne: {
            switch (ternary_equals(left, right)) {
                case EqOutcome::True:
                    return Value::Bool{op == BinOp::Eq};
                case EqOutcome::False:
                    return Value::Bool{op == BinOp::Ne};
                case EqOutcome::Unknown:
                    return Value{};
                case EqOutcome::Incomparable:
                    // Leaves only the inner switch, so control goes on to the error that names
                    // both values.
                    break;
            }
            return eval_error(
                fmt::format("{} is not defined between {} and {}", binop_symbol(op), left, right));
        }
        default:
            // IS and AS end here, since they need a type on the right and not a value; eval_binary
            // answers them itself.
            return not_ordered(op);
    }
}

EvalResult eval_binary(EngineContext& ctx, const BindingEnv& row, BinOp op, const Expr& left,
                       const Expr& right) {
    // The right side is a type and is read straight from the expression, never evaluated, so this
    // has to come before the general path.
    if (op == BinOp::Is || op == BinOp::As) {
        EvalResult l = eval_expr(ctx, row, left);
        if (!l.ok())
            return l;
        const auto* type = right.get_if<Expr::Type>();
        if (!type)
            return eval_error(op == BinOp::Is ? "invalid 'is' operands" : "invalid 'as' operands");
        // IS puts Null to the conformance test like any other value, while AS below lets Null
        // through for every type.
        if (op == BinOp::Is)
            return Value::Bool{value_conforms_to(*l, type->type)};
        if (l->is_null() || value_conforms_to(*l, type->type))
            return l;
        return cannot_cast(*l, type->type);
    }
    // Both sides are evaluated before either result is looked at, so AND and OR do not
    // short-circuit: false AND a failing operand is an error. If both fail, the left error is
    // returned.
    EvalResult l = eval_expr(ctx, row, left);
    EvalResult r = eval_expr(ctx, row, right);
    if (!l.ok())
        return l;
    if (!r.ok())
        return r;
    // Only the errors of these checks matter; the values returned by value_as_type are dropped,
    // since they equal the operands. The left operand is tested first, so its error wins.
    if (!bypasses_coercion(op, l->kind(), r->kind())) {
        if (!passes_quickly(op, l->kind()))
            MIRELO_TRY_STATUS(value_as_type(*l, operand_type(op)));
        if (!passes_quickly(op, r->kind()))
            MIRELO_TRY_STATUS(value_as_type(*r, operand_type(op)));
    }
    return eval_binop(op, *l, *r);
}

EvalResult eval_unary(EngineContext& ctx, const BindingEnv& row, UnaryOp op, const Expr& operand) {
    MIRELO_TRY(Value v, eval_expr(ctx, row, operand));
    // Null stays Null under both NOT and negation.
    if (v.is_null())
        return v;
    if (op == UnaryOp::Not) {
        if (const auto* b = v.get_if<Value::Bool>())
            return Value::Bool{!b->value};
        return cannot_cast(v, unop_signature(op).first);
    }
    // Goes through wrap_sub because -kMin does not fit: it gives kMin again, where a plain minus
    // would be undefined.
    if (const auto* i = v.get_if<Value::Int>())
        return Value::Int{wrap_sub(0, i->value)};
    // A real negation rather than 0 - x, so 0.0 becomes -0.0.
    if (const auto* f = v.get_if<Value::Float>())
        return Value::Float{-f->value};
    return cannot_cast(v, unop_signature(op).first);
}

EvalResult cast_value(const Value& value, const SimpleType& target) {
    if (value.is_null())
        return value;
    // A kind with no branch for the target, such as a Bool, drops out of the chain to the general
    // error at the end.
    if (target.is<SimpleType::Z>()) {
        if (value.is<Value::Int>())
            return value;
        // An out-of-range Float does not fail but stops at the nearest limit: 1e30 gives kMax, and
        // 2.9 gives 2.
        if (const auto* f = value.get_if<Value::Float>())
            return Value::Int{saturating_trunc(f->value)};
        if (const auto* s = value.get_if<Value::Str>()) {
            // White space around the number is ignored, so ' 42 ' gives 42. The error below quotes
            // the text untrimmed.
            if (auto i = parse_int_text(trim_unicode_space(s->value)))
                return Value::Int{*i};
            return eval_error(fmt::format("cannot cast '{}' to INTEGER", s->value));
        }
    } else if (target.is<SimpleType::F>()) {
        // Can lose precision above 2^53, as in to_double.
        if (const auto* i = value.get_if<Value::Int>())
            return Value::Float{static_cast<double>(i->value)};
        if (value.is<Value::Float>())
            return value;
        if (const auto* s = value.get_if<Value::Str>()) {
            if (auto f = parse_float_cast_text(trim_unicode_space(s->value)))
                return Value::Float{*f};
            return eval_error(fmt::format("cannot cast '{}' to FLOAT", s->value));
        }
    }
    return cannot_cast(value, target);
}

// Works recursively, so nested lists and records are described down to their innermost values.
SimpleType value_simple_type(const Value& value) {
    switch (value.kind()) {
        case ValueKind::Null:
            return SimpleType::Zero{};
        case ValueKind::Int:
            return SimpleType::Z{};
        case ValueKind::Float:
            return SimpleType::F{};
        case ValueKind::Str:
            return SimpleType::S{};
        case ValueKind::Bool:
            return SimpleType::B{};
        case ValueKind::List: {
            const auto& items = value.get<Value::List>().items;
            // An empty list shows nothing about its elements, so Star is used instead of the Zero
            // that the fold below would leave.
            if (items.empty())
                return SimpleType::list(SimpleType::Star{});
            // The union grows item by item from Zero, the type that Null has: for [1, 2.5] first Z
            // and then F are joined to it. A Null item adds Zero once more.
            SimpleType element = SimpleType::Zero{};
            for (const Value& item : items)
                element = SimpleType::union_(std::move(element), value_simple_type(item));
            return SimpleType::list(std::move(element));
        }
        case ValueKind::Record: {
            TypeMap fields;
            for (const auto& [name, field] : value.get<Value::Record>().fields)
                fields.emplace(name, value_simple_type(field));
            return SimpleType::record(std::move(fields));
        }
        case ValueKind::Node:
            return SimpleType::Node{};
        case ValueKind::Edge:
            return SimpleType::Edge{};
        case ValueKind::Path:
            return SimpleType::Path{};
        case ValueKind::Date:
            return SimpleType::Date{};
        case ValueKind::LocalDatetime:
            return SimpleType::LocalDatetime{};
    }
    // Reached only if the kind matches no enumerator above; such a value is typed like Null.
    return SimpleType::Zero{};
}

// Each property is typed by its current value, so two maps with the same names can differ in type.
// An empty map gives a closed type without fields.
PropertyType property_map_type(const PropertyMap& props) {
    TypeMap fields;
    for (const auto& [name, value] : props)
        fields.emplace(name, value_simple_type(value));
    return PropertyType::closed(std::move(fields));
}

}  // namespace mirelo
