// Built-in functions, one table per family: numeric, temporal constructors, VECTOR and the
// path functions, with the messages of their refusals.
#include "eval_fixture.h"

#include <memory>

#include "runtime/builtins.h"
#include "store/vector_store.h"
#include "syntax/expr.h"

namespace mirelo::eval_test {
namespace {

using Builtins = EvalFixture;

// Each row pairs an expression with the debug text of its value, or with "!" and the message when
// evaluation is refused. Arguments outside a function's domain and results that are not finite
// give Null, not an error: LOG(1, 5) would divide by ln 1 = 0, and EXP(1000) overflows a double.
TEST_F(Builtins, Numeric) {
    // A NULL argument is handled before the types are checked: POW('a', NULL) is Null, POW(2, 'a')
    // is refused. ABS and SIGN keep the kind of number they are given, while CEIL gives a float
    // even for 3. LOG takes the base first, and ROUND takes halves away from zero. The smallest
    // 64-bit integer has no positive counterpart, so ABS returns it unchanged; it is written as a
    // subtraction because its digits alone do not fit the type.
    run_cases({
        {"SQRT(-1)", "Null"},
        {"LN(0)", "Null"},
        {"LOG(1, 5)", "Null"},
        {"LOG(2, -8)", "Null"},
        {"EXP(1000)", "Null"},
        {"ABS(-3)", "Int(3)"},
        {"ABS(-2.5)", "Float(2.5)"},
        {"ABS(-9223372036854775807 - 1)", "Int(-9223372036854775808)"},
        {"ABS(CAST('-inf' AS FLOAT))", "Null"},
        {"CEIL(3)", "Float(3.0)"},
        {"FLOOR(-1.5)", "Float(-2.0)"},
        {"SIGN(-7)", "Int(-1)"},
        {"SIGN(0)", "Int(0)"},
        {"SIGN(-0.0)", "Float(0.0)"},
        {"SIGN(-2.5)", "Float(-1.0)"},
        {"SIGN(CAST('nan' AS FLOAT))", "Null"},
        {"ROUND(2.5)", "Float(3.0)"},
        {"ROUND(-2.5)", "Float(-3.0)"},
        {"LOG(2, 8)", "Float(3.0)"},
        {"LOG(10, 100)", "Float(2.0)"},
        {"POW(2, 10)", "Float(1024.0)"},
        {"POWER(NULL, 2)", "Null"},
        {"POW('a', NULL)", "Null"},
        {"POW(2, 'a')", "!POW requires numeric arguments"},
        {"SQRT('a')", "!SQRT requires a numeric argument"},
        {"LN(NULL)", "Null"},
        {"SIN(0)", "Float(0.0)"},
        {"DEGREES(0)", "Float(0.0)"},
        {"RADIANS(180)", "Float(3.141592653589793)"},
        {"ABS(n.name)", "!ABS requires a numeric argument"},
        {"ABS(o.name)", "!variable 'o' has no id"},
    });
}

// A Date counts days from 1970-01-01, so January 2 is 1. Year 0 exists: 0000-01-01 is -719528, and
// year -1 begins 365 days earlier, at -719893. The last day that fits 32 bits is 2147483647; its
// final millisecond is 2147483648 * 86400000 - 1 = 185542587187199999.
TEST_F(Builtins, DatesFromTextAndRecords) {
    // One message covers a missing field, a field of the wrong type and a day that does not exist,
    // such as February 29 in 2023. Unknown fields are ignored. For LOCAL_DATETIME an optional
    // field that is not an integer counts as zero, so 'x' milliseconds and 2 seconds give 2000,
    // while an integer out of range, such as hour 24, is refused.
    run_cases({
        {"DATE({year: 2024, month: 2, day: 29}) = DATE('2024-02-29')", "Bool(true)"},
        {"DATE({year: 2023, month: 2, day: 29})",
         "!DATE record needs integer year/month/day fields"},
        {"DATE({year: 2024, month: 13, day: 1})",
         "!DATE record needs integer year/month/day fields"},
        {"DATE({year: 2024, month: 1, day: 1.0})",
         "!DATE record needs integer year/month/day fields"},
        {"DATE({year: 2024, month: 1})", "!DATE record needs integer year/month/day fields"},
        {"DATE({year: 1970, month: 1, day: 2, other: 'x'})", "Date(1)"},
        {"DATE({year: -1, month: 1, day: 1})", "Date(-719893)"},
        // Any 64-bit year is read; a count past 32 bits is refused, not wrapped.
        {"DATE({year: 5881580, month: 7, day: 11})", "Date(2147483647)"},
        {"DATE({year: 5881580, month: 7, day: 12})",
         "!DATE record needs integer year/month/day fields"},
        {"DATE({year: 9223372036854775807, month: 12, day: 31})",
         "!DATE record needs integer year/month/day fields"},
        {"DATE({year: -9223372036854775807 - 1, month: 1, day: 1})",
         "!DATE record needs integer year/month/day fields"},
        {"DATE('2024-13-01')", "!malformed date string '2024-13-01'"},
        {"DATE(5)", "!DATE expects a string or a field record"},
        {"DATE(NULL)", "Null"},
        {"LOCAL_DATETIME({year: 1970, month: 1, day: 1, hour: 1})", "LocalDatetime(3600000)"},
        {"LOCAL_DATETIME({year: 1970, month: 1, day: 1, millisecond: 'x', second: 2})",
         "LocalDatetime(2000)"},
        {"LOCAL_DATETIME({year: 1970, month: 1, day: 1, hour: 24})",
         "!LOCAL_DATETIME record needs integer year/month/day (and optional "
         "hour/minute/second/millisecond) "
         "fields"},
        {"LOCAL_DATETIME({year: 1970, month: 1, day: 1, minute: -1})",
         "!LOCAL_DATETIME record needs integer year/month/day (and optional "
         "hour/minute/second/millisecond) "
         "fields"},
        {"LOCAL_DATETIME({year: 5881580, month: 7, day: 11, hour: 23, minute: 59, second: 59, "
         "millisecond: 999})",
         "LocalDatetime(185542587187199999)"},
        {"LOCAL_DATETIME('2024-01-01') ", "!malformed datetime string '2024-01-01'"},
        {"LOCAL_DATETIME('2024-01-01T10:30:00.5') = LOCAL_DATETIME('2024-01-01T10:30:00.500')",
         "Bool(true)"},
        {"LOCAL_DATETIME(1)", "!LOCAL_DATETIME expects a string or a field record"},
        {"LOCAL_DATETIME(NULL)", "Null"},
    });
}

TEST_F(Builtins, CurrentDateAndTimeAgree) {
    EvalResult now = eval_text("LOCAL_DATETIME()");
    EvalResult today = eval_text("DATE()");
    // Both results must have succeeded and be of the right kind before they are read below.
    ASSERT_TRUE(now.ok() && today.ok());
    ASSERT_TRUE(now->is<Value::LocalDatetime>() && today->is<Value::Date>());
    // Whole days since 1970, at 86400000 milliseconds a day, to compare with the Date.
    int64_t days = now->get<Value::LocalDatetime>().millis / 86400000;
    // The two calls read the clock separately and midnight may fall between them, so one day of
    // difference is allowed.
    EXPECT_LE(std::abs(days - today->get<Value::Date>().days), 1);
    EXPECT_GT(days, 19000);  // after 2022
}

// The checks run in a fixed order: the type of the attribute name, then the node, then the lookup
// of the attribute. 4294967295 gets as far as the lookup because it fits 32 bits; 4294967296 is
// one too many and is refused as a node id, even though `emb` is missing too.
TEST_F(Builtins, VectorWithoutLoadedAttribute) {
    run_cases({
        {"VECTOR(n, 'emb')", "!no vector attribute `emb` is loaded for this database"},
        {"VECTOR(4294967295, 'emb')", "!no vector attribute `emb` is loaded for this database"},
        {"VECTOR(-1, 'emb')", "!VECTOR expects a node or a node id, got Int(-1)"},
        {"VECTOR(4294967296, 'emb')", "!VECTOR expects a node or a node id, got Int(4294967296)"},
        {"VECTOR('x', 'emb')", "!VECTOR expects a node or a node id, got Str(\"x\")"},
        // The attribute name is checked before the node.
        {"VECTOR('x', 5)", "!VECTOR expects a string attribute name, got Int(5)"},
        {"VECTOR(o.name, 'emb')", "!variable 'o' has no id"},
    });
}

// The store is sparse: `ids` names the nodes that have a vector, and `data` holds `dim` floats for
// each of them in the same order. Node 2 stands at position 1, so its vector is data[2] and
// data[3], 0.25 and 3.0. A node that is not in `ids` gives Null, but an attribute that is not
// loaded is an error.
TEST_F(Builtins, VectorOfLoadedAttribute) {
    auto vs = std::make_shared<VectorStore>();
    vs->name = "emb";
    vs->ids = {0, 2};
    vs->dim = 2;
    // These values are exact in binary, so widening them from float to double does not change the
    // printed text.
    vs->data = {1.5f, -2.0f, 0.25f, 3.0f};
    store_->vector_stores.emplace("emb", vs);
    run_cases({
        {"VECTOR(n, 'emb')", "List([Float(1.5), Float(-2.0)])"},
        {"VECTOR(2, 'emb')", "List([Float(0.25), Float(3.0)])"},
        {"VECTOR(m, 'emb')", "Null"},
        {"VECTOR(n, 'other')", "!no vector attribute `other` is loaded for this database"},
    });
}

TEST_F(Builtins, PathFunctions) {
    // A path of a single node is the shortest case: it has length 0, and EDGES gives an empty list
    // and not Null.
    row_.bind_element("p1", ElementBinding::Path{{ElementBinding::Node{2}}});
    // PATH_LENGTH counts edges and CARDINALITY counts nodes and edges together, so `p`, with one
    // edge between two nodes, gives 1 and 3. NULL passes through as Null; a list or a node in
    // place of a path is refused.
    run_cases({
        {"NODES(p)", "List([Node(0), Node(1)])"},
        {"EDGES(p)", "List([Edge(0)])"},
        {"ELEMENTS(p)", "List([Node(0), Edge(0), Node(1)])"},
        {"PATH_LENGTH(p)", "Int(1)"},
        {"CARDINALITY(p)", "Int(3)"},
        {"PATH_LENGTH(p1)", "Int(0)"},
        {"EDGES(p1)", "List([])"},
        {"NODES(NULL)", "Null"},
        {"CARDINALITY([1])", "!CARDINALITY requires a PATH argument"},
        {"NODES(n)", "!NODES requires a PATH argument"},
    });
}

// The calls are built as expression trees, past the parser, so the evaluator itself has to notice
// an unknown name or a missing argument before it reads one.
TEST_F(Builtins, CallsTheFrontEndWouldNotBuild) {
    auto call = [&](std::string name, std::vector<Expr> args) {
        return outcome(eval_expr(ctx_, row_, Expr(Expr::Call{std::move(name), std::move(args)})));
    };
    EXPECT_EQ(call("FOO", {}), "!unknown built-in function `FOO`");
    EXPECT_EQ(call("CAST", {Expr::constant(Value::Int{1})}), "!CAST missing target type");
    // A second argument is not enough for CAST: it has to be a target type, and a plain integer is
    // reported like a missing one.
    EXPECT_EQ(call("CAST", {Expr::constant(Value::Int{1}), Expr::constant(Value::Int{2})}),
              "!CAST missing target type");
    EXPECT_EQ(call("SQRT", {}), "!SQRT is missing an argument");
    EXPECT_EQ(call("POW", {Expr::constant(Value::Int{1})}), "!POW is missing an argument");
    EXPECT_EQ(call("VECTOR", {}), "!VECTOR is missing an argument");
    // Arguments beyond the ones a function reads are ignored.
    EXPECT_EQ(
        call("DATE", {Expr::constant(Value::Str{"2024-01-01"}), Expr::constant(Value::Int{1})}),
        "Date(19723)");
}

}  // namespace
}  // namespace mirelo::eval_test
