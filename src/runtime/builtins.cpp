/*
 * Evaluates calls to the query language's built-in functions. call_builtin maps the name to an
 * enum tag, evaluates the arguments the function needs against the row, and hands the values to a
 * helper for its family: one or two numbers, dates, vectors or paths. The helpers report wrong
 * argument types as error values, while the numeric, date and path helpers answer Null with Null.
 * The record and clock functions supply the day and millisecond counts for the DATE and
 * LOCAL_DATETIME constructors.
 */
#include "runtime/builtins.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_map.hpp>

#include "model/temporal.h"
#include "runtime/engine.h"
#include "runtime/ops.h"
#include "store/lazy.h"
#include "syntax/expr.h"

namespace mirelo {

namespace {

// A tag without its own case in call_builtin falls to numeric_one, so a new function of another
// shape needs a case there.
enum class Builtin : uint8_t {
    Ln,
    Exp,
    Sqrt,
    Sin,
    Cos,
    Tan,
    Ceil,
    Floor,
    Round,
    Radians,
    Degrees,
    Abs,
    Sign,
    Pow,
    Log,
    Cast,
    Date,
    LocalDatetime,
    Vector,
    Nodes,
    Edges,
    Elements,
    PathLength,
    Cardinality,
};

// Built once, on the first call. The keys view string literals, which outlive the map, and the
// match is exact and case-sensitive.
const boost::unordered_flat_map<std::string_view, Builtin>& builtin_names() {
    static const boost::unordered_flat_map<std::string_view, Builtin> kNames = {
        {"LN", Builtin::Ln},
        {"EXP", Builtin::Exp},
        {"SQRT", Builtin::Sqrt},
        {"SIN", Builtin::Sin},
        {"COS", Builtin::Cos},
        {"TAN", Builtin::Tan},
        {"CEIL", Builtin::Ceil},
        {"FLOOR", Builtin::Floor},
        {"ROUND", Builtin::Round},
        {"RADIANS", Builtin::Radians},
        {"DEGREES", Builtin::Degrees},
        {"ABS", Builtin::Abs},
        {"SIGN", Builtin::Sign},
        {"POW", Builtin::Pow},
        {"LOG", Builtin::Log},
        {"CAST", Builtin::Cast},
        {"DATE", Builtin::Date},
        {"LOCAL_DATETIME", Builtin::LocalDatetime},
        {"VECTOR", Builtin::Vector},
        {"NODES", Builtin::Nodes},
        {"EDGES", Builtin::Edges},
        {"ELEMENTS", Builtin::Elements},
        {"PATH_LENGTH", Builtin::PathLength},
        {"CARDINALITY", Builtin::Cardinality},
    };
    return kNames;
}

// An infinite or NaN result is Null, never an error.
Value finite_or_null(double v) {
    // For example LN(0) gives minus infinity and SQRT(-1) gives NaN, and both come back as Null.
    return std::isfinite(v) ? Value{Value::Float{v}} : Value{};
}

// Integers beyond 2^53 in magnitude may be rounded here, so numeric_one handles integer ABS and
// SIGN before calling it.
std::optional<double> as_number(const Value& v) {
    if (const auto* i = v.get_if<Value::Int>())
        return static_cast<double>(i->value);
    if (const auto* f = v.get_if<Value::Float>())
        return f->value;
    return std::nullopt;
}

// The argument at `i`; the front end checks the counts, so a missing one is refused plainly.
EvalResult argument(EngineContext& ctx, const BindingEnv& row, std::string_view name,
                    std::span<const Expr> args, size_t i) {
    if (i >= args.size())
        return eval_error(fmt::format("{} is missing an argument", name));
    return eval_expr(ctx, row, args[i]);
}

// Null is passed through before the type is looked at. Apart from ABS and SIGN an integer is
// computed as a double, so CEIL(3) returns the Float 3.0.
EvalResult numeric_one(Builtin f, std::string_view name, const Value& v) {
    if (v.is_null())
        return v;
    if (const auto* i = v.get_if<Value::Int>()) {
        if (f == Builtin::Abs) {
            // Through unsigned arithmetic: the least integer is its own absolute value.
            uint64_t u = static_cast<uint64_t>(i->value);
            // For -5, u is 2^64 - 5 and 0 - u wraps round to 5. Negating the signed value directly
            // would overflow for the least integer.
            return Value::Int{static_cast<int64_t>(i->value < 0 ? 0 - u : u)};
        }
        // Each comparison counts as 0 or 1: 7 gives 1 - 0 = 1, -7 gives 0 - 1 = -1, and 0 gives 0.
        if (f == Builtin::Sign)
            return Value::Int{(i->value > 0) - (i->value < 0)};
    }
    std::optional<double> x = as_number(v);
    if (!x)
        return eval_error(fmt::format("{} requires a numeric argument", name));
    switch (f) {
        case Builtin::Ln:
            return finite_or_null(std::log(*x));
        case Builtin::Exp:
            return finite_or_null(std::exp(*x));
        case Builtin::Sqrt:
            return finite_or_null(std::sqrt(*x));
        case Builtin::Sin:
            return finite_or_null(std::sin(*x));
        case Builtin::Cos:
            return finite_or_null(std::cos(*x));
        case Builtin::Tan:
            return finite_or_null(std::tan(*x));
        case Builtin::Ceil:
            return finite_or_null(std::ceil(*x));
        case Builtin::Floor:
            return finite_or_null(std::floor(*x));
        // Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
        case Builtin::Round:
            return finite_or_null(std::round(*x));
        case Builtin::Radians:
            return finite_or_null(*x * 0.017453292519943295);
        case Builtin::Degrees:
            return finite_or_null(*x * 57.29577951308232);
        case Builtin::Abs:
            return finite_or_null(std::fabs(*x));
        case Builtin::Sign:
            // NaN has to be caught first, since copysign would turn it into 1 or -1.
            if (std::isnan(*x))
                return Value{};
            // The zero test covers -0.0 as well, for which copysign would give -1.
            return Value::Float{*x == 0.0 ? 0.0 : std::copysign(1.0, *x)};
        default:
            throw InternalFault("numeric_one: not a one-argument numeric function");
    }
}

// A Null on either side wins over a type error, so POW of Null and a string is Null. Any tag other
// than Pow is treated as Log.
EvalResult numeric_two(Builtin f, std::string_view name, const Value& a, const Value& b) {
    if (a.is_null() || b.is_null())
        return Value{};
    std::optional<double> x = as_number(a), y = as_number(b);
    if (!x || !y)
        return eval_error(fmt::format("{} requires numeric arguments", name));
    if (f == Builtin::Pow)
        return finite_or_null(std::pow(*x, *y));
    // LOG(2, 8) is ln 8 / ln 2, about 3. Base 1 divides by zero, and the infinity or NaN that
    // results becomes Null.
    return finite_or_null(std::log(*y) / std::log(*x));  // the first argument is the base
}

EvalResult date_of(const Value& v) {
    if (v.is_null())
        return v;
    if (const auto* s = v.get_if<Value::Str>()) {
        if (auto d = parse_date(s->value))
            return Value::Date{*d};
        return eval_error(fmt::format("malformed date string '{}'", s->value));
    }
    if (const auto* r = v.get_if<Value::Record>()) {
        if (auto d = date_from_record(*r))
            return Value::Date{*d};
        return eval_error("DATE record needs integer year/month/day fields");
    }
    return eval_error("DATE expects a string or a field record");
}

EvalResult datetime_of(const Value& v) {
    if (v.is_null())
        return v;
    if (const auto* s = v.get_if<Value::Str>()) {
        if (auto t = parse_local_datetime(s->value))
            return Value::LocalDatetime{*t};
        return eval_error(fmt::format("malformed datetime string '{}'", s->value));
    }
    if (const auto* r = v.get_if<Value::Record>()) {
        if (auto t = datetime_from_record(*r))
            return Value::LocalDatetime{*t};
        return eval_error(
            "LOCAL_DATETIME record needs integer year/month/day (and optional "
            "hour/minute/second/millisecond) fields");
    }
    return eval_error("LOCAL_DATETIME expects a string or a field record");
}

// The attribute name is checked before the node, so when both are wrong the error is about the
// name. A Null node is refused, whereas an accepted id without a stored vector gives Null.
EvalResult vector_of(const EngineContext& ctx, const Value& node, const Value& attr) {
    const auto* name = attr.get_if<Value::Str>();
    if (!name)
        return eval_error(
            fmt::format("VECTOR expects a string attribute name, got {}", attr.debug_text()));
    std::optional<NodeId> id;
    if (const auto* n = node.get_if<Value::Node>()) {
        id = n->id;
    } else if (const auto* i = node.get_if<Value::Int>();
               i && i->value >= 0 && i->value <= 0xFFFFFFFF) {
        // The range test above comes before the narrowing cast; without it an id of 4294967296
        // could turn into 0.
        id = static_cast<NodeId>(i->value);
    }
    if (!id)
        return eval_error(
            fmt::format("VECTOR expects a node or a node id, got {}", node.debug_text()));
    const VectorStore* store = ctx.store.vector_store(name->value);
    if (!store)
        return eval_error(
            fmt::format("no vector attribute `{}` is loaded for this database", name->value));
    auto row = store->vector_of(*id);
    if (!row)
        return Value{};
    Value::List out;
    out.items.reserve(row->size());
    for (float c : *row)
        out.items.push_back(Value::Float{static_cast<double>(c)});
    return Value{std::move(out)};
}

// For a path of three nodes and two edges PATH_LENGTH counts the edges, 2, and CARDINALITY counts
// all items, 5. CARDINALITY has no case of its own and uses the default branch.
EvalResult path_function(Builtin f, std::string_view name, const Value& v) {
    if (v.is_null())
        return v;
    const auto* path = v.get_if<Value::Path>();
    if (!path)
        return eval_error(fmt::format("{} requires a PATH argument", name));
    const auto& items = path->items;
    auto count_if = [&](auto pred) {
        int64_t n = 0;
        for (const Value& x : items)
            n += pred(x) ? 1 : 0;
        return n;
    };
    auto collect_if = [&](auto pred) {
        Value::List out;
        for (const Value& x : items) {
            if (pred(x))
                out.items.push_back(x);
        }
        return Value{std::move(out)};
    };
    auto is_node = [](const Value& x) { return x.is<Value::Node>(); };
    auto is_edge = [](const Value& x) { return x.is<Value::Edge>(); };
    switch (f) {
        case Builtin::Nodes:
            return collect_if(is_node);
        case Builtin::Edges:
            return collect_if(is_edge);
        case Builtin::Elements:
            return Value{Value::List{items}};
        case Builtin::PathLength:
            return Value::Int{count_if(is_edge)};
        default:
            return Value::Int{static_cast<int64_t>(items.size())};
    }
}

const Value* field(const Value::Record& r, std::string_view name) {
    auto it = r.fields.find(name);
    return it == r.fields.end() ? nullptr : &it->second;
}

// An absent field and one of another type look the same to the caller.
std::optional<int64_t> int_field(const Value::Record& r, std::string_view name) {
    const Value* v = field(r, name);
    if (!v || !v->is<Value::Int>())
        return std::nullopt;
    return v->get<Value::Int>().value;
}

}  // namespace

std::optional<int32_t> date_from_record(const Value::Record& record) {
    auto year = int_field(record, "year"), month = int_field(record, "month"),
         day = int_field(record, "day");
    if (!year || !month || !day)
        return std::nullopt;
    // Tested on the 64-bit values before the casts below; a month of 4294967297 would otherwise
    // narrow to 1.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31)
        return std::nullopt;
    auto m = static_cast<uint32_t>(*month), d = static_cast<uint32_t>(*day);
    if (!is_valid_civil_date(*year, m, d))
        return std::nullopt;
    int64_t days = days_from_civil(*year, m, d);  // saturates, never overflows
    // The count is narrowed after this test, so a far-off year gives none instead of a wrapped
    // date.
    if (days < std::numeric_limits<int32_t>::min() || days > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(days);
}

// The date fields are required and the time fields optional. Day count 1 with 01:02:03.004 gives
// 86400000 + 3600000 + 120000 + 3000 + 4 = 90123004.
std::optional<int64_t> datetime_from_record(const Value::Record& record) {
    auto days = date_from_record(record);
    if (!days)
        return std::nullopt;
    int64_t hour = int_field(record, "hour").value_or(0),
            minute = int_field(record, "minute").value_or(0),
            second = int_field(record, "second").value_or(0),
            milli = int_field(record, "millisecond").value_or(0);
    // Second 60 is refused, so a leap second cannot be expressed.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
        milli < 0 || milli > 999) {
        return std::nullopt;
    }
    // A 32-bit day count times a day's milliseconds stays far inside 64 bits.
    return int64_t{*days} * 86400000 + hour * 3600000 + minute * 60000 + second * 1000 + milli;
}

int64_t current_local_datetime() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return millis < 0 ? 0 : static_cast<int64_t>(millis);
}

// Division truncates, which equals rounding down here because the millisecond count is not
// negative. The cap keeps an extreme clock from wrapping in the 32-bit result.
int32_t current_date() {
    int64_t days = current_local_datetime() / 86400000;
    return days > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                      : static_cast<int32_t>(days);
}

// An argument that fails to evaluate ends the call with that error before a helper runs.
EvalResult call_builtin(EngineContext& ctx, const BindingEnv& row, std::string_view name,
                        std::span<const Expr> args) {
    const auto& names = builtin_names();
    auto it = names.find(name);
    if (it == names.end())
        return eval_error(fmt::format("unknown built-in function `{}`", name));
    const Builtin f = it->second;
    switch (f) {
        case Builtin::Pow:
        case Builtin::Log: {
            MIRELO_TRY(Value a, argument(ctx, row, name, args, 0));
            // Both arguments are evaluated before numeric_two looks for Null, so an error in the
            // second one surfaces even when the first is Null.
            MIRELO_TRY(Value b, argument(ctx, row, name, args, 1));
            return numeric_two(f, name, a, b);
        }
        case Builtin::Cast: {
            MIRELO_TRY(Value v, argument(ctx, row, name, args, 0));
            // The target type is an expression node that is read directly, not evaluated. It is
            // looked at after the value, so an error in the value is reported first.
            const auto* type = args.size() > 1 ? args[1].get_if<Expr::Type>() : nullptr;
            if (!type)
                return eval_error("CAST missing target type");
            return cast_value(v, type->type);
        }
        case Builtin::Date:
            if (args.empty())
                return Value::Date{current_date()};
            {
                // The inner braces limit v to this branch; without them the case labels below
                // would jump past its initialisation, which does not compile.
                MIRELO_TRY(Value v, eval_expr(ctx, row, args[0]));
                return date_of(v);
            }
        case Builtin::LocalDatetime:
            if (args.empty())
                return Value::LocalDatetime{current_local_datetime()};
            {
                MIRELO_TRY(Value v, eval_expr(ctx, row, args[0]));
                return datetime_of(v);
            }
        case Builtin::Vector: {
            MIRELO_TRY(Value node, argument(ctx, row, name, args, 0));
            MIRELO_TRY(Value attr, argument(ctx, row, name, args, 1));
            return vector_of(ctx, node, attr);
        }
        case Builtin::Nodes:
        case Builtin::Edges:
        case Builtin::Elements:
        case Builtin::PathLength:
        case Builtin::Cardinality: {
            MIRELO_TRY(Value v, argument(ctx, row, name, args, 0));
            return path_function(f, name, v);
        }
        // The tags left over are the one-argument numeric functions.
        default: {
            MIRELO_TRY(Value v, argument(ctx, row, name, args, 0));
            return numeric_one(f, name, v);
        }
    }
}

}  // namespace mirelo
