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

void collect(const Query& q, std::vector<uint32_t>& out);

void collect(const Expr& e, std::vector<uint32_t>& out) {
    std::visit(
        [&](const auto& x) {
            if constexpr (requires { x.id; })
                out.push_back(x.id);
        },
        e.v);
    for_each_child_expr(e, [&](const Expr& c) { collect(c, out); });
    for_subquery_body(e, [&](const Box<Query>& body) { collect(*body, out); });
}

void collect(const PathPattern& p, std::vector<uint32_t>& out) {
    for_each_subpattern(p, [&](const PathPattern& sub) { collect(sub, out); });
    if (const auto* f = std::get_if<PathPattern::Filter>(&p.v))
        collect(f->condition, out);
}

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

constexpr const char* kNested =
    "MATCH (a)-[e]->(b) WHERE EXISTS { (a)-[]->(c) WHERE VALUE { MATCH (c)-[]->(d) RETURN count(d) "
    "} > 1 } "
    "AND NOT EXISTS { (b)-[]->(a) } "
    "RETURN a, VALUE { MATCH (b)-[]->(x) RETURN count(x) } AS n ORDER BY a.name";

TEST(SubqueryIds, EverySubqueryGetsItsOwnIdThatCopiesKeepAndEqualityIgnores) {
    Query q = parsed(kNested);
    EXPECT_EQ(ids_of(q), (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(number_subqueries(q), 4u);
    std::vector<uint32_t> ids = ids_of(q);
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4}));

    Query copy = q;
    EXPECT_EQ(ids_of(copy), ids);
    EXPECT_EQ(ids_of(q.clone()), ids);

    Query fresh = parsed(kNested);
    EXPECT_EQ(fresh, q);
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
    ASSERT_FALSE(ids.empty());
    std::sort(ids.begin(), ids.end());
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(ids[i], i + 1);
}

TEST(SubqueryIds, LongChainsStayOffTheStack) {
    std::string text = "MATCH (a) WHERE ";
    for (int i = 0; i < 1500; ++i)
        text += "EXISTS { (a)-[]->() } OR ";
    text += "false RETURN a";
    Query q = parsed(text);
    EXPECT_EQ(number_subqueries(q), 1500u);
}

}  // namespace
}  // namespace mirelo
