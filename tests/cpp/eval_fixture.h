// A small stored graph, an engine context over it and one binding row, shared by the tests of
// expression evaluation, operators and built-ins. `eval_text` parses an expression through the
// real parser and evaluates it against the row; `run_cases` checks a table of texts against
// the value's debug text or "!" and the exact error message.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "parser/grammar.h"
#include "runtime/binding.h"
#include "runtime/engine.h"
#include "runtime/eval.h"
#include "store_file_fixture.h"
#include "syntax/query.h"

namespace mirelo::eval_test {

// Nodes 0 (Ann), 1 (Bob), 2 (unlabelled); directed edges 0 (a->b, weight 3) and 1 (b->c, no
// properties), undirected edge 2 (a~~c, weight 7).
inline constexpr const char* kGraph = R"({
  "nodes": [
    {"id": "a", "labels": ["Person"], "props": {"name": "Ann", "age": 31, "score": 2.5, "flag": 1}},
    {"id": "b", "labels": ["Person", "Admin"], "props": {"name": "Bob"}},
    {"id": "c", "labels": ["_"], "props": {}}
  ],
  "edges": [
    {"id": "k1", "labels": ["KNOWS"], "endpoints": ["a", "b"], "directionality": "->", "props": {"weight": 3}},
    {"id": "k2", "labels": ["KNOWS"], "endpoints": ["b", "c"], "directionality": "->", "props": {}},
    {"id": "m1", "labels": ["MET"], "endpoints": ["a", "c"], "directionality": "~~", "props": {"weight": 7}}
  ]
})";

// The expression of "RETURN (text)"; a parse failure fails the test.
inline Expr parse_expr_text(const std::string& text) {
    auto q = parse_query("MATCH (n) RETURN (" + text + ")");
    if (!q) {
        ADD_FAILURE() << "parse of " << text << ": " << q.error();
        return Expr::constant(Value{});
    }
    return (*q->returns)[0].expr;
}

// The debug text of a value, or "!" and the message of an error.
inline std::string outcome(const EvalResult& r) {
    return r.ok() ? r->debug_text() : "!" + r.error().message;
}

struct Case {
    std::string text;
    std::string expected;
};

class EvalFixture : public ::testing::Test {
  protected:
    EvalFixture() : store_(kGraph), ctx_(*store_) {
        row_.bind_element("n", ElementBinding::Node{0});
        row_.bind_element("m", ElementBinding::Node{1});
        row_.bind_element("c", ElementBinding::Node{2});
        row_.bind_element("e", ElementBinding::Edge{0});
        row_.bind_element("u", ElementBinding::UndirectedEdge{2});
        row_.bind_element("o", ElementBinding::Null{});
        row_.bind_element(
            "g", ElementBinding::Group{{ElementBinding::Edge{0}, ElementBinding::Edge{1}}});
        row_.bind_element(
            "p", ElementBinding::Path{
                     {ElementBinding::Node{0}, ElementBinding::Edge{0}, ElementBinding::Node{1}}});
        row_.bind_element("both", ElementBinding::Node{1});
        row_.bind_value("both", Value::Int{99});
        row_.bind_value("d", Value::Float{0.5});
    }

    EvalResult eval_text(const std::string& text) {
        return eval_expr(ctx_, row_, parse_expr_text(text));
    }

    void run_cases(const std::vector<Case>& cases) {
        for (const Case& c : cases)
            EXPECT_EQ(outcome(eval_text(c.text)), c.expected) << c.text;
    }

    store_test::StoreFile store_;
    EngineContext ctx_;
    BindingEnv row_;
};

}  // namespace mirelo::eval_test
