/*
 * Checks the type and messages the checker gives single expressions, then the signature and
 * conformance helpers on their own. Each table row goes through typed, which puts the expression
 * into one fixed MATCH query, checks that query to get an environment, and infers the expression
 * again in that environment. run compares the printed type and both message lists exactly, so the
 * wording and order of messages count. The last test calls the helpers directly, with no query.
 */
#include "typing/checker/checker.h"

#include <gtest/gtest.h>

#include "analysis_fixture.h"
#include "elaborate/elaborate.h"

namespace mirelo {
namespace {

using Texts = std::vector<std::string>;

struct Typed {
    std::string type;
    Texts errors;
    Texts warnings;
};

// The type of one RETURN expression over «(x:P)-[e]->{1,3}(y), (n)» with x.i an int,
// x.f a float, x.s a string and x.r a record; n is a P or a Q (open, no listed properties), and the
// messages typing it records.
Typed typed(const std::string& expr) {
    // Built on the first call and reused by later ones; each call still makes its own Checker, so
    // no messages pass from row to row.
    static SchemaRef schema = analysis_fixture::schema_of(
        "CREATE GRAPH TYPE g AS { (:P {i INT, f FLOAT, s STRING, r {a INT}, l [INT]}), (:Q), "
        "()-[{w INT}]->() }");
    std::string text = "MATCH (x:P)-[e]->{1,3}(y), (n) RETURN " + expr;
    auto q = parse_query(text);
    EXPECT_TRUE(q.ok()) << text << ": " << (q.ok() ? "" : q.error());
    // EXPECT_TRUE records a failure but does not leave the function, so this return keeps a failed
    // parse from reaching value() below.
    if (!q.ok())
        return {};
    Query query = elaborate_query(std::move(q).value());
    Checker checker(schema);
    CheckResult r = checker.check_query(query);
    // check_query has already left its own messages in the checker. Without clearing both lists, a
    // row would see those of the whole query mixed with those of infer_expr.
    checker.errors.clear();
    checker.warnings.clear();
    // Only the first RETURN item is typed, so an expr with a comma at its top level would have its
    // later items ignored.
    SimpleType t = checker.infer_expr(r.env, query.returns->front().expr);
    // A variable such as v in [v IN x.l | v] must be gone once inference ends, also in the rows
    // where the source or the WHERE has the wrong type.
    EXPECT_TRUE(checker.comprehension_vars.empty());
    return {t.fmt(), checker.errors, checker.warnings};
}

// The empty defaults are compared too: a row that names no errors or warnings asserts that there
// are none.
struct Case {
    const char* expr;
    const char* type;
    Texts errors = {};
    Texts warnings = {};
};

void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        Typed t = typed(c.expr);
        EXPECT_EQ(t.type, c.type) << c.expr;
        EXPECT_EQ(t.errors, c.errors) << c.expr;
        EXPECT_EQ(t.warnings, c.warnings) << c.expr;
    }
}

// Only the unknown variable z is an error; an unknown attribute or field is a warning. The results
// differ as well: x.nope becomes null, while x.r.b becomes ⊥. Since e is repeated by {1,3}, e.w is
// a group<int> and not a plain int.
TEST(CheckerExpr, VariablesAttributesAndFields) {
    run({
        {"x", "node"},
        {"e", "*"},  // a group variable
        {"z", "⊥", {"Variable z not found in context"}},
        {"x.i", "int"},
        {"x.nope",
         "null",
         {},
         {"Attribute nope not found in ⸨P {f:float,i:int,l:[int],r:{a int},s:str}⸩"}},
        {"e.w", "group<int>"},
        {"x.r.a", "int"},
        {"x.r.b", "⊥", {}, {"Field b not found in record {a int}"}},
        {"x.i.b", "⊥", {}, {"Field access <expr>.b on non-record type int"}},
        {"{a: x.i, b: x.s}", "{a int, b str}"},
        {"[1, 2]", "[*]"},
    });
}

// An operator with no fitting signature gives ⊥ and a warning, not an error. A null operand is
// carried into the result, so NULL + 1 adds null to the int | float that 1 + 2 has.
TEST(CheckerExpr, Operators) {
    run({
        {"1 + 2", "int | float"},
        {"1 + 'a'", "⊥", {}, {"Binop Add between types int and str is not defined"}},
        {"NULL + 1", "int | float | null"},
        {"x < y", "⊥", {}, {"Binop Lt between types node and node is not defined"}},
        {"x = y", "bool"},
        {"true AND 1", "bool"},
        {"1 AND 'a'", "⊥", {}, {"Binop And between types int and str is not defined"}},
        {"MOD(7, 2)", "int"},
        {"MOD(7.0, 2)", "⊥", {}, {"Binop Mod between types float and int is not defined"}},
        {"-x.i", "int | float"},
        {"NOT NULL", "⊥", {}, {"Unop Not on type null is not defined"}},
        {"x.i IS NULL", "bool"},
        {"x.i IS INT", "bool"},
        // int and float compare numerically, in both orders and for every comparison.
        {"x.f > 50", "bool"},
        {"50 <= x.f", "bool"},
        {"x.i = 2.5", "bool"},
        {"x.i <> x.f", "bool"},
        {"x.s > 50", "⊥", {}, {"Binop Gt between types str and int is not defined"}},
        {"x.l = [1.5]", "bool | null"},  // a list constant is [*], which admits null
    });
}

// A bad argument to SQRT, VECTOR, PATH_LENGTH or DATE is an error, yet the call keeps its usual
// result type. In [x IN x.l | x] the source still reads the outer node x, while the body sees the
// list element; otherwise the result would be a list of nodes. SUM and COLLECT_LIST take the
// group<int> of e.w apart and work on its ints.
TEST(CheckerExpr, CallsAndSpecialForms) {
    run({
        {"ABS(x.i)", "int"},
        {"ABS(x.f)", "float"},
        {"ROUND(3)", "float"},
        {"ABS(n.i)", "float | null"},
        {"SQRT('a')", "float", {"SQRT expects a numeric argument, got str"}},
        {"CAST(x.s AS INT)", "int"},
        {"VECTOR(x, 1)", "[float]", {"VECTOR expects a string attribute name, got int"}},
        {"PATH_LENGTH(x)", "int", {"PATH_LENGTH expects a PATH argument, got node"}},
        {"DATE(1)", "date", {"DATE expects a string or a field record, got int"}},
        {"COALESCE(x.i, x.s)", "int | str"},
        {"CASE WHEN x.i > 1 THEN 1 WHEN x.s = 'a' THEN 'b' END", "int | str"},
        {"CASE WHEN 1 THEN 1 END", "int", {}, {"CASE WHEN condition has non-bool type int"}},
        {"[v IN x.l WHERE v > 0 | v * 2]", "[int | float | null]"},
        {"[x IN x.l | x]", "[*]"},
        {"[v IN x.i | v]", "[*]", {}, {"list comprehension source has non-list type int"}},
        {"[v IN x.l WHERE 1 | v]", "[*]", {}, {"list comprehension WHERE has non-bool type int"}},
        {"COUNT(*)", "int"},
        {"SUM(e.w)", "int | float"},
        {"COLLECT_LIST(e.w)", "[int]"},
        {"MAX(x.s)", "str"},
        {"AVG(x.i)", "float"},
        {"EXISTS { MATCH (x)-[]->(q) }", "bool"},
        {"VALUE { MATCH (x)-[]->(q:P) RETURN q.s }", "str"},
    });
}

TEST(CheckerExpr, SignaturesAndConformance) {
    // Two nodes have no Lt, but a null operand makes the signature apply, with null in its result.
    // IS below gives a plain bool even for null.
    BinopSignature cmp = binop_signature(BinOp::Lt, SimpleType::Null{}, SimpleType::Node{});
    EXPECT_EQ(cmp.result.fmt(), "bool | null");
    EXPECT_EQ(binop_signature(BinOp::Is, SimpleType::Null{}, SimpleType::Z{}).result.fmt(), "bool");
    EXPECT_EQ(unop_signature(UnaryOp::Neg).second.fmt(), "int | float");
    // One unfit member spoils a union: Z with Date passes, Z with Zero does not.
    EXPECT_TRUE(is_comparable(SimpleType::make_union(SimpleType::Z{}, SimpleType::Date{})));
    EXPECT_FALSE(is_comparable(SimpleType::make_union(SimpleType::Z{}, SimpleType::Zero{})));
    EXPECT_FALSE(is_comparable(SimpleType::list(SimpleType::Z{})));

    SimpleType num = SimpleType::make_union(SimpleType::Z{}, SimpleType::F{});
    Value one = Value::Int{1};
    // Conformance does not widen: Int 1 is no F, though int and float compare freely in the
    // operator rows. It fits num through the union's Z member.
    EXPECT_FALSE(value_conforms_to(one, SimpleType::F{}));
    EXPECT_TRUE(value_conforms_to(one, num));
    // Lists are judged by their elements: Int 1 fits Z but Str "a" does not, so the list fails.
    // The empty list below has no element that could fail.
    Value mixed = Value::List{{Value::Int{1}, Value::Str{"a"}}};
    EXPECT_FALSE(value_conforms_to(mixed, SimpleType::list(SimpleType::Z{})));
    EXPECT_TRUE(value_conforms_to(Value::List{}, SimpleType::list(SimpleType::S{})));
    EXPECT_FALSE(value_conforms_to(Value::Date{3}, SimpleType::Date{}));
    EXPECT_TRUE(value_conforms_to(Value::Date{3}, SimpleType::Star{}));
    EXPECT_FALSE(value_conforms_to(Value::Null{}, SimpleType::Zero{}));
    Value rec = Value::Record{{{"a", Value::Int{1}}}};
    EXPECT_TRUE(value_conforms_to(rec, SimpleType::record({{"a", SimpleType::Z{}}})));
    // A field named in the record type must be present in the value: rec has a but lacks b.
    EXPECT_FALSE(value_conforms_to(
        rec, SimpleType::record({{"a", SimpleType::Z{}}, {"b", SimpleType::Z{}}})));
}

}  // namespace
}  // namespace mirelo
