#include "model/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mirelo {
namespace {

Value I(int64_t v) { return Value::Int{v}; }
Value F(double v) { return Value::Float{v}; }
Value S(std::string v) { return Value::Str{std::move(v)}; }
Value B(bool v) { return Value::Bool{v}; }
Value L(std::vector<Value> v) { return Value::List{std::move(v)}; }
Value P(std::vector<Value> v) { return Value::Path{std::move(v)}; }
Value N(NodeId v) { return Value::Node{v}; }
Value E(EdgeId v) { return Value::Edge{v}; }
Value R(std::vector<std::pair<std::string, Value>> fields) {
    Value::Record r;
    for (auto& [k, v] : fields) r.fields.emplace(k, std::move(v));
    return r;
}
const Value kNull{};
const double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(ValueText, DisplayForms) {
    struct Case {
        Value v;
        const char* text;
    };
    const Case cases[] = {
        {kNull, "NULL"},
        {I(-42), "-42"},
        {F(3.0), "3.0"},
        {F(-0.0), "-0.0"},
        {F(0.1), "0.1"},
        {F(1e-7), "0.0000001"},
        {F(1e20), "100000000000000000000.0"},
        {F(kNan), "NaN"},
        {S("say \"hi\""), "\"say \"hi\"\""},
        {L({I(1), S("a"), F(2)}), "[1, \"a\", 2.0]"},
        {R({{"b", B(true)}, {"a", kNull}}), "{a: NULL, b: true}"},
        {L({}), "[]"},
        {R({}), "{}"},
        {P({N(0), E(5), N(1)}), "<n0, e5, n1>"},
        {Value::Date{19782}, "2024-02-29"},
        {Value::LocalDatetime{1500}, "1970-01-01T00:00:01.500"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.v.to_string(), c.text) << c.v.debug_text();
}

}  // namespace
}  // namespace mirelo
