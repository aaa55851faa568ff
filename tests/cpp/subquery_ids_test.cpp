/*
 * Checks that number_subqueries gives the subqueries of a query or data-changing statement the ids
 * 1 to n and returns n. The collect overloads call one another to gather the ids in a tree
 * independently of the code under test, going from queries to patterns to expressions and back
 * into subquery bodies. The tests compare those ids before and after numbering, across copies,
 * after compilation and for SET, DELETE and INSERT.
 */
#include "syntax/subquery_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/compile.h"
#include "parser/grammar.h"
#include "syntax/expr_walk.h"
#include "syntax/pattern_walk.h"

namespace mirelo {
namespace {

// Declared ahead because the expression overload below descends into subquery bodies, which are
// queries again.
void collect(const Query& q, std::vector<uint32_t>& out);

// Records a node's own id before those of its children and then its body, so an outer subquery
// precedes the ones nested in it.
void collect(const Expr& e, std::vector<uint32_t>& out) {
    std::visit(
        [&](const auto& x) {
            // Chosen at compile time for each alternative: those with an id member report it, and
            // the rest add nothing.
            if constexpr (requires { x.id; })
                out.push_back(x.id);
        },
        e.v);
    for_each_child_expr(e, [&](const Expr& c) { collect(c, out); });
    for_subquery_body(e, [&](const Box<Query>& body) { collect(*body, out); });
}

// Sub-patterns come before the filter's own condition, so subqueries in an inner WHERE are listed
// first.
void collect(const PathPattern& p, std::vector<uint32_t>& out) {
    for_each_subpattern(p, [&](const PathPattern& sub) { collect(sub, out); });
    if (const auto* f = std::get_if<PathPattern::Filter>(&p.v))
        collect(f->condition, out);
}

// Goes through match patterns, return items and sort expressions in that order. Ids in other
// clauses are not gathered, and sort keys that are not expressions are skipped.
void collect(const Query& q, std::vector<uint32_t>& out) {
    for (const MatchStatement& m : q.matches)
        collect(m.pattern, out);
    if (q.returns) {
        for (const ReturnItem& item : *q.returns)
            collect(item.expr, out);
    }
    if (q.order_by) {
        for (const SortSpec& s : *q.order_by) {
            if (const auto* e = std::get_if<SortKey::Expr>(&s.key.v))
                collect(e->expr, out);
        }
    }
}

std::vector<uint32_t> ids_of(const Query& q) {
    std::vector<uint32_t> out;
    collect(q, out);
    return out;
}

Query parsed(const std::string& text) {
    auto q = parse_query(text);
    EXPECT_TRUE(q.ok()) << text;
    return std::move(q).value();
}

// Holds four subqueries. In visiting order they are the outer EXISTS (1), the VALUE nested inside
// it (2), the NOT EXISTS (3) and the VALUE in RETURN (4).
constexpr const char* kNested =
    "MATCH (a)-[e]->(b) WHERE EXISTS { (a)-[]->(c) WHERE VALUE { MATCH (c)-[]->(d) RETURN count(d) "
    "} > 1 } "
    "AND NOT EXISTS { (b)-[]->(a) } "
    "RETURN a, VALUE { MATCH (b)-[]->(x) RETURN count(x) } AS n ORDER BY a.name";

TEST(SubqueryIds, EverySubqueryGetsItsOwnIdThatCopiesKeepAndEqualityIgnores) {
    Query q = parsed(kNested);
    // The parser leaves every id at 0; numbering is a separate step.
    EXPECT_EQ(ids_of(q), (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(number_subqueries(q), 4u);
    std::vector<uint32_t> ids = ids_of(q);
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4}));

    Query copy = q;
    EXPECT_EQ(ids_of(copy), ids);
    EXPECT_EQ(ids_of(q.clone()), ids);

    Query fresh = parsed(kNested);
    // The fresh tree still has zeros where q has 1 to 4, so equality must leave ids out.
    EXPECT_EQ(fresh, q);
    // Stops the test before the dereferences below if either return list is absent.
    ASSERT_TRUE(q.returns && fresh.returns);
    EXPECT_EQ((*fresh.returns)[1].expr.fmt(), (*q.returns)[1].expr.fmt());

    // Numbering again gives the same ids, so compiling twice never shifts them.
    EXPECT_EQ(number_subqueries(q), 4u);
    EXPECT_EQ(ids_of(q), ids);
}

TEST(SubqueryIds, CompiledQueriesAreNumbered) {
    auto compiled = compile_query(Schema::permissive(), kNested);
    ASSERT_TRUE(compiled.ok());
    std::vector<uint32_t> ids = ids_of(compiled->query);
    // Without this an empty list would pass the loop unnoticed.
    ASSERT_FALSE(ids.empty());
    // Sorting drops the visiting order, so the check is only that the ids are 1 to n with no gap
    // or repeat.
    std::sort(ids.begin(), ids.end());
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(ids[i], i + 1);
}

TEST(SubqueryIds, DataManipulationStatementsAreNumberedThroughout) {
    // The SET text has three subqueries: in WHERE, in a single property and in a whole property
    // map. The DELETE text has two, one of them inside CASE, and the INSERT text has two, on the
    // edge and on the new node.
    const char* texts[] = {
        "MATCH (a) WHERE EXISTS { (a)-[]->(b) } SET a.k = VALUE { MATCH (a)-[]->(c) RETURN count(c) }, "
        "a = {x: VALUE { MATCH (d) RETURN count(d) }}",
        "MATCH (a) WHERE NOT EXISTS { (a)-[]->(b) } DELETE CASE WHEN EXISTS { (a)-[]->() } THEN a END",
        "MATCH (a) INSERT (a)-[:R {w: VALUE { MATCH (d) RETURN count(d) }}]->(b {k: VALUE { MATCH (e) "
        "RETURN count(e) }})",
    };
    for (const char* text : texts) {
        auto parsed_statement = parse_statement(text);
        ASSERT_TRUE(parsed_statement.ok()) << text;
        DmStatement dm = std::get<Statement::Dm>(parsed_statement->v).statement;
        const uint32_t n = number_subqueries(dm);
        // Guards against a sample whose subqueries were missed altogether.
        EXPECT_GE(n, 2u) << text;
        // Every id once: the walk reaches the MATCH part and every expression of the operation.
        std::vector<uint32_t> ids;
        for (const MatchStatement& m : dm.matches)
            collect(m.pattern, ids);
        std::visit(
            [&](const auto& op) {
                using T = std::decay_t<decltype(op)>;
                if constexpr (std::is_same_v<T, DmOp::Set>) {
                    for (const SetItem& item : op.items) {
                        // Only these two kinds of SET item are searched for value expressions.
                        if (const auto* p = std::get_if<SetItem::Property>(&item.v))
                            collect(p->value, ids);
                        else if (const auto* a = std::get_if<SetItem::AllProperties>(&item.v))
                            for (const auto& f : a->props)
                                collect(f.second, ids);
                    }
                } else if constexpr (std::is_same_v<T, DmOp::Delete>) {
                    for (const Expr& e : op.targets)
                        collect(e, ids);
                } else if constexpr (std::is_same_v<T, DmOp::Insert>) {
                    // INSERT keeps property values in descriptors, which the pattern overload of
                    // collect does not read. This loop therefore walks the patterns itself with a
                    // worklist and takes the values from each descriptor it finds.
                    std::vector<const PathPattern*> todo;
                    for (const PathPattern& p : op.patterns)
                        todo.push_back(&p);
                    while (!todo.empty()) {
                        const PathPattern* p = todo.back();
                        todo.pop_back();
                        if (const Descriptor* d = p->descriptor())
                            for (const auto& f : d->value_filters)
                                collect(f.second, ids);
                        for_each_subpattern(*p, [&](const PathPattern& sub) { todo.push_back(&sub); });
                    }
                }
            },
            dm.op.v);
        // The worklist takes the last pattern pushed first, so ids arrive out of numbering order.
        std::sort(ids.begin(), ids.end());
        // The size check comes first: a missed or doubly visited subquery shows up here, and a
        // stop keeps the loop from adding noise.
        ASSERT_EQ(ids.size(), n) << text;
        for (size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(ids[i], i + 1) << text;
    }
}

TEST(SubqueryIds, LongChainsStayOffTheStack) {
    std::string text = "MATCH (a) WHERE ";
    for (int i = 0; i < 1500; ++i)
        text += "EXISTS { (a)-[]->() } OR ";
    // The closing false completes the last OR. Only the count is compared, one per repetition; the
    // recursive collect is not run on this chain.
    text += "false RETURN a";
    Query q = parsed(text);
    EXPECT_EQ(number_subqueries(q), 1500u);
}

}  // namespace
}  // namespace mirelo
