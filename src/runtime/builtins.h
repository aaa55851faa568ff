// The built-in functions of the query language: numeric functions, CAST, the DATE and
// LOCAL_DATETIME constructors, VECTOR and the path functions. The front end canonicalises the
// names (upper case, POWER as POW, CEILING as CEIL) and checks the argument counts, so the
// engine dispatches on the exact name; arguments are evaluated in order, when needed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "model/value.h"
#include "runtime/eval.h"

namespace mirelo {

struct Expr;
class EngineContext;

EvalResult call_builtin(EngineContext& ctx, const BindingEnv& row, std::string_view name,
                        std::span<const Expr> args);

// The day count of a record with integer "year", "month" and "day" naming a real date whose
// count fits 32 bits; none otherwise. Other fields are ignored.
std::optional<int32_t> date_from_record(const Value::Record& record);
// The same plus "hour", "minute", "second" and "millisecond" (0 when absent or not integers,
// each within its range); none otherwise.
std::optional<int64_t> datetime_from_record(const Value::Record& record);

// Today and now from the system clock (UTC); a clock before 1970 gives 0.
int32_t current_date();
int64_t current_local_datetime();

}  // namespace mirelo
