// Aggregate folding and null dropping: the integer-to-float switch and wrapping of SUM, AVG,
// MIN and MAX passing over values that do not compare, COLLECT_LIST without null items.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "runtime/project.h"

namespace mirelo {
namespace {

// These one-letter helpers only shorten the tables below, where the variant of each input matters
// as much as its number.
Value I(int64_t i) {
    return Value::Int{i};
}
Value F(double f) {
    return Value::Float{f};
}
Value S(std::string s) {
    return Value::Str{std::move(s)};
}
Value Rec(ValueRecord fields) {
    return Value::Record{std::move(fields)};
}

// Results are compared as debug text, which shows the variant, so an Int cannot pass for a Float
// and a NaN can be checked although it is not equal to itself.
TEST(FoldAggregate, Table) {
    // Adding 2 to this limit wraps: 2^63 - 1 + 2 becomes -2^63 + 1, the -9223372036854775807
    // expected below.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        AggregateKind kind;
        std::vector<Value> values;
        const char* expected;  // debug text
    };
    // MIN and MAX hold the first value until a later one compares better. In 3, "a", 1 the string
    // is passed over and 1 wins; in "a", 3 nothing compares with the string, so it stays, as does
    // a leading NaN. COLLECT_LIST drops a record whose fields are all null but keeps one without
    // fields.
    const std::vector<Case> cases = {
        {AggregateKind::Count, {I(1), S("a")}, "Int(2)"},
        {AggregateKind::Count, {}, "Int(0)"},
        {AggregateKind::Sum, {I(1), I(2)}, "Int(3)"},
        {AggregateKind::Sum, {I(1), F(2.5)}, "Float(3.5)"},
        {AggregateKind::Sum, {F(2.5), I(1)}, "Float(3.5)"},
        {AggregateKind::Sum, {S("a"), Value::Bool{true}}, "Null"},
        {AggregateKind::Sum, {}, "Null"},
        {AggregateKind::Sum, {I(kMax), I(2)}, "Int(-9223372036854775807)"},
        // the integer sum so far, wrapped, becomes the float start
        {AggregateKind::Sum, {I(kMax), I(2), F(0.5)}, "Float(-9.223372036854776e18)"},
        {AggregateKind::Sum, {S("x"), I(4)}, "Int(4)"},
        {AggregateKind::Avg, {I(1), I(2)}, "Float(1.5)"},
        {AggregateKind::Avg, {S("a")}, "Null"},
        {AggregateKind::Min, {I(3), S("a"), I(1)}, "Int(1)"},
        {AggregateKind::Min, {S("a"), I(3)}, "Str(\"a\")"},
        {AggregateKind::Min, {F(2.5), I(2), F(NAN)}, "Int(2)"},
        {AggregateKind::Max, {I(1), F(1.5), S("z")}, "Float(1.5)"},
        {AggregateKind::Max, {}, "Null"},
        {AggregateKind::Max, {F(NAN), I(3)}, "Float(NaN)"},
        {AggregateKind::CollectList,
         {Rec({{"a", Value{}}, {"b", Value{}}}), Rec({{"a", I(1)}, {"b", Value{}}}), Rec({})},
         "List([Record({\"a\": Int(1), \"b\": Null}), Record({})])"},
        {AggregateKind::CollectList, {}, "List([])"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const Value& v : c.values)
            shown += v.to_string() + " ";
        EXPECT_EQ(fold_aggregate(c.kind, c.values).debug_text(), c.expected)
            << aggregate_kind_text(c.kind) << " of " << shown;
    }
}

}  // namespace
}  // namespace mirelo
