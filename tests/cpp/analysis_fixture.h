// Shared fixtures of the query-analysis tests and the compile benchmark: schemas built from a
// graph-type text, the declared people graph type, and the match statements of a query as
// one line of text. Free of GoogleTest so the benchmark can use it too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "parser/grammar.h"
#include "syntax/query.h"
#include "typing/variable_type.h"

namespace mirelo::analysis_fixture {

// The node and edge types of one CREATE GRAPH TYPE statement, in written order.
inline SchemaRef schema_of(std::string_view create_graph_type) {
    auto st = parse_statement(create_graph_type);
    if (!st.ok()) throw InternalFault("fixture graph type does not parse: " + st.error());
    std::vector<VariableType> nodes, edges;
    for (const GraphTypeElement& e : st->get_if<Statement::CreateGraphType>()->elements) {
        if (const auto* n = std::get_if<GraphTypeElement::Node>(&e.v)) {
            nodes.push_back(n->type);
        } else {
            edges.push_back(std::get<GraphTypeElement::Edge>(e.v).type);
        }
    }
    return Schema::create(std::move(nodes), std::move(edges));
}

// Person and City nodes, directed KNOWS and LIVES_IN edges, no undirected edges.
inline SchemaRef declared_schema() {
    return schema_of(
        "CREATE GRAPH TYPE g AS { (:Person {name STRING, age INT, score FLOAT}), (:City {name "
        "STRING}), (:Person {name STRING, age INT, score FLOAT})-[:KNOWS {since INT}]->(:Person "
        "{name STRING, age INT, score FLOAT}), (:Person {name STRING, age INT, score "
        "FLOAT})-[:LIVES_IN]->(:City {name STRING}) }");
}

// A and B nodes with a directed edge type for every ordered pair of them: a path of n hops
// has 2^n possible node sequences, the costliest shape for path typing.
inline SchemaRef crossed_schema() {
    return schema_of(
        "CREATE GRAPH TYPE g AS { (:A {a INT}), (:B {b INT}), (:A {a INT})-[:R]->(:B {b INT}), "
        "(:B {b INT})-[:R]->(:A {a INT}), (:A {a INT})-[:R]->(:A {a INT}), "
        "(:B {b INT})-[:R]->(:B {b INT}) }");
}

// The worst shapes of one statement: «MATCH (a)-[]->()...» with `hops` edges, a union of
// `branches` patterns with distinct variables, and a sum of `terms` property lookups.
inline std::string long_path_query(int hops) {
    std::string q = "MATCH (a)";
    for (int i = 0; i < hops; ++i) q += "-[]->()";
    return q + " RETURN a";
}
inline std::string distinct_union_query(int branches) {
    std::string q = "MATCH (v0)";
    for (int i = 1; i < branches; ++i) q += " | (v" + std::to_string(i) + ")";
    return q + " RETURN 1";
}
inline std::string long_sum_query(int terms) {
    std::string q = "MATCH (a) RETURN 1";
    for (int i = 1; i < terms; ++i) q += " + a.x";
    return q;
}

// The match statements as one text: "MATCH p; OPTIONAL p".
inline std::string matches_text(const Query& q) {
    std::string out;
    for (const MatchStatement& m : q.matches) {
        if (!out.empty()) out += "; ";
        out += m.is_optional() ? "OPTIONAL " : "MATCH ";
        m.pattern.fmt(out);
    }
    return out;
}

}  // namespace mirelo::analysis_fixture
