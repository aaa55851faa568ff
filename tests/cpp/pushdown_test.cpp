#include "optimizer/pushdown.h"

#include <gtest/gtest.h>

#include "elaborate/elaborate.h"
#include "parser/grammar.h"

namespace mirelo {
namespace {

// Element descriptors in walk order with their value predicates: "b[k Eq 5]".
void preds_text(const PathPattern& p, std::string& out) {
    if (const Descriptor* d = p.descriptor()) {
        if (d->value_preds.empty()) return;
        if (!out.empty()) out += ' ';
        out += d->var.value_or("?");
        out += '[';
        for (size_t i = 0; i < d->value_preds.size(); ++i) {
            const ValuePred& vp = d->value_preds[i];
            if (i > 0) out += ", ";
            out += vp.prop + " " + std::string(binop_name(vp.op)) + " " + vp.value.to_string();
        }
        out += ']';
        return;
    }
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (requires { x.left; }) {
                preds_text(*x.left, out);
                preds_text(*x.right, out);
            } else if constexpr (requires { x.pattern; }) {
                preds_text(*x.pattern, out);
            } else {
                (void)sizeof(T);
            }
        },
        p.v);
}

struct Pushed {
    std::string pattern;
    std::string preds;
};

Pushed pushed(std::string_view text, size_t statement = 0) {
    auto q = parse_query(text);
    EXPECT_TRUE(q.ok()) << text << ": " << (q.ok() ? "" : q.error());
    if (!q.ok()) return {};
    Query e = elaborate_query(std::move(q).value());
    PathPattern p = push_down_filters(std::move(e.matches.at(statement).pattern));
    Pushed out{p.fmt(), ""};
    preds_text(p, out.preds);
    return out;
}

struct Case {
    const char* query;
    const char* pattern;
    const char* preds;
    size_t statement = 0;
};

TEST(Pushdown, ConstantComparisonsAndTypeTestsMoveIntoElements) {
    const Case cases[] = {
        {"MATCH (n:Person) WHERE n.age > 30 RETURN n", "(n: Person {*})", "n[age Gt 30]"},
        // The mirror image is turned round.
        {"MATCH (n) WHERE 30 < n.age AND 2 >= n.k RETURN n", "(n: *)", "n[age Gt 30, k Le 2]"},
        // Only the moved conjuncts leave; the rest is rebuilt nested to the right.
        {"MATCH (n)-[]->(m) WHERE n.age > 30 AND n.name = m.name RETURN n",
         "(n: *) -[*]-> (m: *) WHERE (n.name = m.name)", "n[age Gt 30]"},
        {"MATCH (n)-[]->(m) WHERE (n.a = 1 AND m.b = n.b) AND (n.c = 2 AND m.d = n.d) RETURN n",
         "(n: *) -[*]-> (m: *) WHERE ((m.b = n.b) and (m.d = n.d))", "n[a Eq 1, c Eq 2]"},
        // An OR is one conjunct and keeps its exact shape.
        {"MATCH (n) WHERE n.age > 30 OR n.age < 10 RETURN n",
         "(n: *) WHERE ((n.age > 30) or (n.age < 10))", ""},
        // Edges take type tests but no value predicates.
        {"MATCH (a)-[e]->(b) WHERE e.w > 1 RETURN a", "(a: *) -[e: *]-> (b: *) WHERE (e.w > 1)", ""},
        {"MATCH (a)-[e]->(b) WHERE e.w IS INT RETURN a", "(a: *) -[e: * {w:int,*}]-> (b: *)", ""},
        // Selective patterns take predicates on their endpoints only.
        {"MATCH ANY SHORTEST (a)-[]->{1,5}(b) WHERE a.x = 1 AND b.y = 2 RETURN a",
         "SHORTEST 1 PATHS (a: *) (-[*]->){1,5} (b: *)", "a[x Eq 1] b[y Eq 2]"},
        {"MATCH ANY SHORTEST (a)-[]->(m)-[]->(b) WHERE m.x = 1 AND m.t IS INT RETURN a",
         "SHORTEST 1 PATHS (a: *) -[*]-> (m: *) -[*]-> (b: *) WHERE ((m.x = 1) and (m.t TYPED int))",
         ""},
        // A variable of another statement is not a candidate.
        {"MATCH (a) OPTIONAL MATCH (b) WHERE a.x = 1 AND a.y IS INT RETURN a",
         "(b: *) WHERE ((a.x = 1) and (a.y TYPED int))", "", 1},
        // Every occurrence of a variable takes the predicate.
        {"MATCH (a)-[]->(b), (b)-[]->(c) WHERE b.k = 5 RETURN a",
         "(a: *) -[*]-> (b: *), (b: *) -[*]-> (c: *)", "b[k Eq 5] b[k Eq 5]"},
        // Elaborated inline filters are pushed like written ones.
        {"MATCH (n {name: 'Ann'}) RETURN n", "(n: * {name:str,*})", "n[name Eq \"Ann\"]"},
        // Only a variable that every match binds to one element takes the predicate: a union
        // branch, an optional part or a quantified part may leave it unbound or a group.
        {"MATCH (a) | (b) WHERE a.x = 1 AND a.t IS INT RETURN a",
         "((a: *) | (b: *)) WHERE ((a.x = 1) and (a.t TYPED int))", ""},
        {"MATCH (a)-[]->(b) | (a)-[]->(c) WHERE a.x = 1 RETURN a",
         "((a: *) -[*]-> (b: *) | (a: *) -[*]-> (c: *))", "a[x Eq 1] a[x Eq 1]"},
        {"MATCH (a) ((a)-[]->(b))? WHERE b.x = 1 AND a.y = 2 RETURN a",
         "(a: *) ((a: *) -[*]-> (b: *))? WHERE (b.x = 1)", "a[y Eq 2] a[y Eq 2]"},
        {"MATCH (a) ((x)-[]->(y)){1,3} (b) WHERE x.k = 1 AND b.k = 2 RETURN a",
         "(a: *) ((x: *) -[*]-> (y: *)){1,3} (b: *) WHERE (x.k = 1)", "b[k Eq 2]"},
        {"MATCH ANY SHORTEST (a) ((b))? WHERE b.k = 1 RETURN a",
         "SHORTEST 1 PATHS (a: *) ((b: *))? WHERE (b.k = 1)", ""},
        // Comparisons of two properties or with computed values stay.
        {"MATCH (n) WHERE n.a = n.b AND n.c = 1 + 2 RETURN n",
         "(n: *) WHERE ((n.a = n.b) and (n.c = (1 + 2)))", ""},
    };
    for (const Case& c : cases) {
        Pushed p = pushed(c.query, c.statement);
        EXPECT_EQ(p.pattern, c.pattern) << c.query;
        EXPECT_EQ(p.preds, c.preds) << c.query;
    }
}

TEST(Pushdown, ConjunctRoutines) {
    Expr a = Expr::var("a"), b = Expr::var("b"), c = Expr::var("c");
    Expr chain = Expr::binop(BinOp::And, Expr::binop(BinOp::And, a, b), c);
    std::vector<Expr> parts = split_conjuncts(chain);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(join_conjuncts(std::move(parts)).fmt(), "(a and (b and c))");
    EXPECT_EQ(split_conjuncts(a).size(), 1u);
    EXPECT_THROW(join_conjuncts({}), InternalFault);
}

}  // namespace
}  // namespace mirelo
