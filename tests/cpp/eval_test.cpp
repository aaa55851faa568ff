// Expression evaluation by form: lookups through comprehension variables, the row and outer
// scopes; attribute reads of every binding kind; and the forms that absorb errors.
#include "eval_fixture.h"

#include "syntax/expr.h"

namespace mirelo::eval_test {
namespace {

using EvalExpr = EvalFixture;

TEST_F(EvalExpr, VariablesAndAttributes) {
    run_cases({
        {"n", "Node(0)"},
        {"u", "Edge(2)"},
        {"o", "Null"},
        {"g", "List([Edge(0), Edge(1)])"},
        {"p", "Path([Node(0), Edge(0), Node(1)])"},
        {"n.name", "Str(\"Ann\")"},
        {"n.missing", "Null"},
        {"e.weight", "Int(3)"},
        {"u.weight", "Int(7)"},
        // A group reads each lap's property; a lap without it gives Null.
        {"g.weight", "List([Int(3), Null])"},
        {"o.name", "!variable 'o' has no id"},
        {"p.name", "!variable 'p' has no id"},
        {"zz", "!variable 'zz' not bound"},
        {"zz.a", "!variable 'zz' not bound"},
        // A computed value wins over an element of the same name; attributes read only elements.
        {"both", "Int(99)"},
        {"both.name", "Str(\"Bob\")"},
        {"d", "Float(0.5)"},
        {"d.x", "!variable 'd' not bound"},
    });
}

TEST_F(EvalExpr, FieldAccess) {
    run_cases({
        {"[r IN [{a: {b: 3}}] | r.a.b]", "List([Int(3)])"},
        {"[r IN [{a: {b: 3}}] | r.a.c]", "List([Null])"},
        {"[r IN [{a: NULL}] | r.a.b]", "List([Null])"},
        {"n.name.z", "!field access on non-record value: \"Ann\""},
        {"o.name.z", "!variable 'o' has no id"},
    });
}

TEST_F(EvalExpr, FormsThatAbsorbErrors) {
    run_cases({
        {"o.name IS NULL", "Bool(true)"},
        {"o.name IS NOT NULL", "Bool(false)"},
        {"n.name IS NULL", "Bool(false)"},
        {"COALESCE(o.name, 5)", "Int(5)"},
        {"COALESCE(NULL, o.name)", "Null"},
        {"COALESCE(NULL, n.name, 1 / 0)", "Str(\"Ann\")"},
        // Record fields: a failing one is Null, a repeated name keeps the last value.
        {"{a: o.name, b: n.age}", "Record({\"a\": Null, \"b\": Int(31)})"},
        {"{a: n.name, a: 2}", "Record({\"a\": Int(2)})"},
    });
}

TEST_F(EvalExpr, SearchedCase) {
    run_cases({
        {"CASE WHEN n.flag THEN 'a' END", "!CASE WHEN condition must be bool, got 1"},
        {"CASE WHEN NULL THEN 'a' ELSE 'b' END", "Str(\"b\")"},
        {"CASE WHEN false THEN 1 END", "Null"},
        // The first true branch ends the search: the failing condition after it is never seen.
        {"CASE WHEN true THEN 1 WHEN n.flag THEN 2 END", "Int(1)"},
        {"CASE WHEN 1 / 0 = 1 THEN 'x' ELSE 'y' END", "Str(\"y\")"},
        {"CASE WHEN true THEN 1 / 0 END", "!division by zero"},
    });
}

TEST_F(EvalExpr, ListComprehensions) {
    run_cases({
        {"[x IN NULL | x]", "List([])"},
        {"[x IN o.name | x]", "List([])"},
        {"[x IN [1, NULL, 3] WHERE x > 1 | x * 2]", "List([Int(6)])"},
        {"[x IN [0, 1] | 10 / x]", "List([Null, Int(10)])"},
        {"[x IN 5 | x]", "!list comprehension source is not a list: 5"},
        {"[x IN p | x]", "!list comprehension source is not a list: <n0, e0, n1>"},
        // An inner variable hides the outer one of the same name; outer ones stay visible.
        {"[x IN [1, 2] | [x IN [10] | x + 1]]", "List([List([Int(11)]), List([Int(11)])])"},
        {"[x IN [1, 2] | [y IN [10] | x + y]]", "List([List([Int(11)]), List([Int(12)])])"},
        // A comprehension variable hides a row binding, also for attribute reads.
        {"[n IN [5] | n]", "List([Int(5)])"},
        {"[r IN [{a: 1}, {b: 2}] | r.a]", "List([Int(1), Null])"},
        {"[x IN NODES(p) | x.name]", "List([Str(\"Ann\"), Str(\"Bob\")])"},
        {"[x IN EDGES(p) | x.weight]", "List([Int(3)])"},
        {"[x IN [1] | x.a]", "List([Null])"},
        {"[x IN [1, 2] WHERE x.a | x]", "List([])"},
    });
}

TEST_F(EvalExpr, AttributeOfNonElementLocalFails) {
    // The failure of a comprehension body becomes a Null element; seen directly, it is this.
    auto q = parse_expr_text("[x IN [1] | x.a]");
    const auto* lc = q.get_if<Expr::ListComprehension>();
    ASSERT_NE(lc, nullptr);
    ctx_.locals.borrow_mut()->emplace_back("x", Value::Int{1});
    EXPECT_EQ(outcome(eval_expr(ctx_, row_, *lc->body)),
              "!attribute 'a' access on non-element value: 1");
    ctx_.locals.borrow_mut()->clear();
}

TEST_F(EvalExpr, ComprehensionPopsItsVariableOnEveryPath) {
    for (const char* text : {"[x IN [1, 2] | 1 / 0]", "[x IN [1, 2] WHERE 1 / 0 = 1 | x]",
                             "[x IN [1] | [y IN 5 | y]]"}) {
        (void)eval_text(text);
        EXPECT_TRUE(ctx_.locals.borrow()->empty()) << text;
        EXPECT_FALSE(ctx_.locals.is_borrowed()) << text;
    }
}

TEST_F(EvalExpr, OuterScopesAreSearchedInnermostFirst) {
    BindingEnv outer;
    outer.bind_element("s", ElementBinding::Node{0});
    outer.bind_element("t", ElementBinding::Node{0});
    outer.bind_value("w", Value::Int{5});  // scopes are searched in their element maps only
    BindingEnv inner;
    inner.bind_element("s", ElementBinding::Node{1});
    ctx_.scopes.borrow_mut()->push_back(std::move(outer));
    ctx_.scopes.borrow_mut()->push_back(std::move(inner));
    run_cases({
        {"s.name", "Str(\"Bob\")"},
        {"t.name", "Str(\"Ann\")"},
        {"s", "Node(1)"},
        {"w", "!variable 'w' not bound"},
        // The row comes before the scopes.
        {"n.name", "Str(\"Ann\")"},
    });
    auto found = lookup_variable(ctx_, "t");
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(*found == ElementBinding(ElementBinding::Node{0}));
    EXPECT_FALSE(lookup_variable(ctx_, "n").has_value());
    ctx_.scopes.borrow_mut()->clear();
}

TEST_F(EvalExpr, BareTypesAndAggregatesOutsideProjection) {
    EXPECT_EQ(outcome(eval_expr(ctx_, row_, Expr::type(SimpleType::Z{}))),
              "!bare type in expression");
    run_cases({
        {"count(*)", "!aggregate not valid outside a RETURN projection"},
        {"sum(e.weight)", "!aggregate not valid outside a RETURN projection"},
    });
}

TEST_F(EvalExpr, AggregatesOverGroupVariables) {
    *ctx_.group_vars.borrow_mut() = {"g", "n", "o"};
    run_cases({
        {"sum(g.weight)", "Int(3)"},
        {"count(g.weight)", "Int(1)"},
        {"avg(g.weight)", "Float(3.0)"},
        {"collect_list(g.weight)", "List([Int(3)])"},
        // DISTINCT keeps the first of key-equal elements: 1 and 1.0 are different keys.
        {"collect_list(DISTINCT [x IN [1, 1.0, 1, NULL] WHERE g IS NOT NULL | x])",
         "List([Int(1), Float(1.0)])"},
        {"count(DISTINCT [x IN [2, 2, 3] WHERE g IS NOT NULL | x])", "Int(2)"},
        // A value that is not a list makes the aggregate Null; a failing argument fails it.
        {"sum(n.age)", "Null"},
        {"sum(o.name)", "!variable 'o' has no id"},
        {"sum(e.weight)", "!aggregate not valid outside a RETURN projection"},
        {"count(*)", "!aggregate not valid outside a RETURN projection"},
    });
}

TEST_F(EvalExpr, WhereRuleKeepsOnlyTrue) {
    for (const Case& c : std::vector<Case>{{"true", "1"},
                                           {"false", "0"},
                                           {"NULL", "0"},
                                           {"1", "0"},
                                           {"1 / 0 = 1", "0"},
                                           {"n.age > 30", "1"}}) {
        EXPECT_EQ(eval_condition(ctx_, row_, parse_expr_text(c.text)) ? "1" : "0", c.expected)
            << c.text;
    }
}

}  // namespace
}  // namespace mirelo::eval_test
