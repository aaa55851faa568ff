// What the binary and unary operators compute at run time: IS and AS, the coercion of operands
// to the operator's operand type, arithmetic (integers wrap, local datetimes saturate, no
// undefined behaviour at any operand), comparisons, three-valued AND and OR, IN, and the
// conversions of CAST. Also the value types the element scans compare with descriptors.
#pragma once

#include <optional>
#include <utility>

#include "model/value.h"
#include "runtime/eval.h"
#include "typing/property_type.h"
#include "typing/simple_type.h"

namespace mirelo {

struct Expr;
class EngineContext;
enum class UnaryOp : uint8_t;

// `Binop` and `Unop` expressions: operands evaluated (both, always), coerced, combined.
EvalResult eval_binary(EngineContext& ctx, const BindingEnv& row, BinOp op, const Expr& left,
                       const Expr& right);
EvalResult eval_unary(EngineContext& ctx, const BindingEnv& row, UnaryOp op, const Expr& operand);

// The value when it is Null or conforms to `type`; else "cannot cast {} to {}".
EvalResult value_as_type(const Value& value, const SimpleType& type);
// The operand kinds that skip coercion: local datetime arithmetic with an integer and
// comparisons among dates and local datetimes.
bool bypasses_coercion(BinOp op, ValueKind left, ValueKind right);
// The operator applied to already coerced operands.
EvalResult eval_binop(BinOp op, const Value& left, const Value& right);

// Two Ints or two Floats as they are, an Int beside a Float as two Floats; none otherwise.
std::optional<std::pair<Value, Value>> promote_numeric(const Value& a, const Value& b);

// CAST: only the integer and float targets convert; Null casts to Null.
EvalResult cast_value(const Value& value, const SimpleType& target);

// The type of a stored property value matched against a descriptor.
SimpleType value_simple_type(const Value& value);
// The closed record of a property map's value types.
PropertyType property_map_type(const PropertyMap& props);

}  // namespace mirelo
