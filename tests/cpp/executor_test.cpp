// Whole queries through compile_query and the executor: grouping and aggregates, DISTINCT,
// ORDER BY routing, limits, OPTIONAL MATCH under each strategy, and the answers of certainly
// empty queries.
#include <gtest/gtest.h>

#include <cstdlib>

#include "executor_fixture.h"
#include "runtime/match.h"
#include "runtime/order.h"
#include "runtime/pattern.h"

namespace mirelo {
namespace {

using executor_test::QueryCase;
using executor_test::run_cases;
using executor_test::run_query_text;
using store_test::StoreFile;

// Ann(n0) knows Bob(n1) and Cid(n2), Bob knows Cid, Cid lives in Oslo(n4); Dee(n3) has no city.
constexpr const char* kPeople = R"({"nodes": [
    {"id": "p0", "labels": ["Person"], "props": {"name": "Ann", "city": "Oslo", "age": 30, "score": 1.5, "tag": 3}},
    {"id": "p1", "labels": ["Person"], "props": {"name": "Bob", "city": "Rome", "age": 25, "tag": "a"}},
    {"id": "p2", "labels": ["Person"], "props": {"name": "Cid", "city": "Oslo", "age": 41, "score": 2, "tag": 1}},
    {"id": "p3", "labels": ["Person"], "props": {"name": "Dee", "age": 25}},
    {"id": "c0", "labels": ["City"], "props": {"name": "Oslo"}}
  ], "edges": [
    {"id": "e0", "labels": ["KNOWS"], "endpoints": ["p0", "p1"], "directionality": "->", "props": {"since": 2010}},
    {"id": "e1", "labels": ["KNOWS"], "endpoints": ["p0", "p2"], "directionality": "->", "props": {"since": 2015}},
    {"id": "e2", "labels": ["KNOWS"], "endpoints": ["p1", "p2"], "directionality": "->", "props": {"since": 2020}},
    {"id": "e3", "labels": ["LIVES"], "endpoints": ["p2", "c0"], "directionality": "->"}
  ]})";

class EnvVar {
  public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar() { unsetenv(name_); }

  private:
    const char* name_;
};

TEST(Executor, GroupingAndAggregates) {
    StoreFile s(kPeople);
    run_cases(
        *s,
        {
            {"MATCH (n:Person) RETURN n.city, count(*) GROUP BY n.city",
             R"(["Oslo", 2]["Rome", 1][NULL, 1])"},
            {"MATCH (n:Person) RETURN count(*), sum(n.age), avg(n.age), min(n.name), max(n.score)",
             R"([4, 121, 30.25, "Ann", 2])"},
            {"MATCH (n:Person) RETURN sum(n.score), collect_list(n.score), count(n.score)",
             "[3.5, [1.5, 2], 2]"},
            {"MATCH (n:Person) RETURN count(DISTINCT n.age), count(n.age)", "[3, 4]"},
            {"MATCH (n:Person) RETURN min(n.tag), max(n.tag)", "[1, 3]"},
            {"MATCH (n:Person) RETURN round(avg(n.age))", "[30.0]"},
            {"MATCH (n:Person) RETURN n.city, collect_list(n.name) GROUP BY n.city",
             R"(["Oslo", ["Ann", "Cid"]]["Rome", ["Bob"]][NULL, ["Dee"]])"},
            // an item that depends only on the grouped variable is read from the group's first row
            {"MATCH (a:Person)-[:KNOWS]->(b) RETURN a, a.name, count(*) GROUP BY a",
             R"([n0, "Ann", 2][n1, "Bob", 1])"},
            {"MATCH (a:Person)-[e:KNOWS]->(b) WHERE e.since > 2012 RETURN b.name, count(*) GROUP "
             "BY b.name",
             R"(["Cid", 2])"},
            {"MATCH (n:Person) RETURN DISTINCT n.city", R"(["Oslo"]["Rome"][NULL])"},
            {"MATCH (a:Person)-[:KNOWS]->(b) RETURN DISTINCT a.city GROUP BY a, b",
             R"(["Oslo"]["Rome"])"},
            // a failing item is null in its row, the row stays
            {"MATCH (n:Person) WHERE n.age < 31 RETURN n.name, 10 / (n.age - 25)",
             R"(["Ann", 2]["Bob", NULL]["Dee", NULL])"},
        });
}

TEST(Executor, OrderByAndLimits) {
    StoreFile s(kPeople);
    run_cases(
        *s,
        {
            {"MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age DESC, n.name",
             R"(["Cid", 41]["Ann", 30]["Bob", 25]["Dee", 25])"},
            {"MATCH (n:Person) RETURN n.name AS name, n.city AS city ORDER BY city, name",
             R"(["Ann", "Oslo"]["Cid", "Oslo"]["Bob", "Rome"]["Dee", NULL])"},
            {"MATCH (n:Person) RETURN n.name ORDER BY n.city NULLS FIRST, n.name",
             R"(["Dee"]["Ann"]["Cid"]["Bob"])"},
            {"MATCH (n:Person) RETURN n.name ORDER BY n.name DESC LIMIT 2", R"(["Dee"]["Cid"])"},
            {"MATCH (n:Person) RETURN n.name LIMIT 0", ""},
            {"MATCH (n:Person) LIMIT 0", ""},
            {"MATCH (n:Person) RETURN n.name LIMIT 5", R"(["Ann"]["Bob"]["Cid"])", 3},
            {"MATCH (n:Person) RETURN n.name LIMIT 2", R"(["Ann"]["Bob"])", 5},
            {"MATCH (n:Person) RETURN n.name", R"(["Ann"]["Bob"]["Cid"]["Dee"])", 4},
            {"MATCH (n:Person) RETURN n.name", R"(["Ann"]["Bob"])", 2},
            {"MATCH (n:Person) ORDER BY n.age, n.name LIMIT 2", "{n=n1}{n=n3}"},
            // DISTINCT with ORDER BY and LIMIT: all rows sorted, duplicates removed, then the cut
            {"MATCH (n:Person) RETURN DISTINCT n.age ORDER BY n.age LIMIT 2", "[25][30]"},
            // expression keys under grouping: the column they equal, or evaluated per group
            {"MATCH (n:Person) RETURN n.city GROUP BY n.city ORDER BY n.city",
             R"(["Oslo"]["Rome"][NULL])"},
            {"MATCH (n:Person) RETURN n.city, count(*) AS c GROUP BY n.city ORDER BY c, n.city",
             R"(["Rome", 1][NULL, 1]["Oslo", 2])"},
            {"MATCH (n:Person) RETURN count(*) AS c ORDER BY c", "[4]"},
            {"MATCH (n:Person) RETURN count(*) ORDER BY n.age", "[4]"},
            {"MATCH (n:Person) RETURN n.city, count(*) GROUP BY n.city ORDER BY 100 - max(n.age) "
             "DESC",
             R"(["Rome", 1][NULL, 1]["Oslo", 2])"},
            {"MATCH (n:Person) RETURN n.city GROUP BY n.city ORDER BY coalesce(min(n.name), 'z') "
             "DESC",
             R"([NULL]["Rome"]["Oslo"])"},
        });
}

// The analysis leaves these keys as expressions over a grouping RETURN; the executor must not
// hand them to the sort of projected rows as they are.
TEST(Executor, GroupedOrderByKeysStayExpressions) {
    StoreFile s(kPeople);
    for (const char* text :
         {"MATCH (n:Person) RETURN n.city GROUP BY n.city ORDER BY n.city",
          "MATCH (n:Person) RETURN n.city GROUP BY n.city ORDER BY coalesce(min(n.name), 'z')"}) {
        auto compiled = compile_query(s->active_graph_type(), text);
        ASSERT_TRUE(compiled) << text;
        ASSERT_TRUE(std::holds_alternative<SortKey::Expr>(compiled->query.order_by->front().key.v))
            << text;
    }
}

// An ordered index on the key gives the rows the sort would give, absent keys (no such
// property, a variable bound to Null) placed by the NULLS rule, under every limit.
TEST(Executor, IndexOrderAgreesWithTheSort) {
    StoreFile s(kPeople);
    for (const char* prop : {"score", "age"}) {
        auto made = create_index(*s->secondary_indexes_mut(), *s, std::string("by_") + prop,
                                 "Person", prop, IndexKind::BTree);
        ASSERT_TRUE(made) << made.error();
    }
    ASSERT_TRUE(s->index_ordered_node_ids("Person", "score", true));
    auto compiled = compile_query(s->active_graph_type(), "MATCH (n:Person) RETURN n");
    ASSERT_TRUE(compiled);
    const auto& matches = compiled->query.matches;
    EngineContext ctx(*s);
    BindingRows rows = eval_pattern(ctx, matches[0].pattern, 0);
    rows.insert(rows.begin() + 1,
                BindingRow(BindingPath{}, BindingEnv::single("n", ElementBinding::Null{})));
    for (const char* attr : {"score", "age", "name"}) {
        for (SortDir dir : {SortDir::Asc, SortDir::Desc}) {
            for (auto nulls : {std::optional<NullsOrder>{}, std::optional{NullsOrder::First}}) {
                const std::vector<SortSpec> specs = {
                    {SortKey{SortKey::Expr{Expr::attr("n", attr)}}, dir, nulls}};
                for (uint64_t limit = 0; limit <= rows.size() + 1; ++limit) {
                    auto cut = [&](BindingRows r) {
                        if (limit && r.size() > limit)
                            r.resize(limit);
                        return executor_test::result_text(QueryResult::bindings(std::move(r)));
                    };
                    EXPECT_EQ(cut(order_bindings(ctx, rows, specs, matches, limit)),
                              cut(sort_bindings(ctx, rows, specs, limit)))
                        << attr << " " << static_cast<int>(dir) << " " << nulls.has_value() << " "
                        << limit;
                }
            }
        }
    }
}

TEST(Executor, ForcedSortStrategiesAgree) {
    StoreFile s(kPeople);
    const char* queries[] = {
        "MATCH (n:Person) RETURN n.name ORDER BY n.age, n.name LIMIT 1",
        "MATCH (n:Person) RETURN n.name, n.age AS a ORDER BY a DESC LIMIT 3",
        "MATCH (a:Person)-[:KNOWS]->(b) RETURN b.name ORDER BY a.name DESC, b.name",
    };
    for (const char* q : queries) {
        const std::string plain = run_query_text(*s, q);
        for (const char* force : {"topk", "pdqsort", "driftsort", "TopK"}) {
            EnvVar env("MIRELO_ORDERBY_FORCE", force);
            EXPECT_EQ(run_query_text(*s, q), plain) << q << " under " << force;
        }
    }
}

TEST(Executor, OptionalMatch) {
    StoreFile s(kPeople);
    const std::vector<QueryCase> cases = {
        {"MATCH (a:Person) OPTIONAL MATCH (a)-[e:KNOWS]->(b) RETURN a.name, b.name",
         R"(["Ann", "Bob"]["Ann", "Cid"]["Bob", "Cid"]["Cid", NULL]["Dee", NULL])"},
        // the WHERE reads a variable of the first clause
        {"MATCH (a:Person) OPTIONAL MATCH (b:Person) WHERE b.age > a.age RETURN a.name, b.name",
         R"(["Ann", "Cid"]["Bob", "Ann"]["Bob", "Cid"]["Cid", NULL]["Dee", "Ann"]["Dee", "Cid"])"},
        // no shared variable: every left row with every optional row, or Nulls
        {"MATCH (c:City) OPTIONAL MATCH (b:Person) WHERE b.age > 35 RETURN c.name, b.name",
         R"(["Oslo", "Cid"])"},
        {"MATCH (c:City) OPTIONAL MATCH (b:Person) WHERE b.age > 99 RETURN c.name, b.name",
         R"(["Oslo", NULL])"},
        // a shared variable bound to Null by an earlier OPTIONAL MATCH gets Nulls
        {"MATCH (a:Person) OPTIONAL MATCH (a)-[:LIVES]->(c) OPTIONAL MATCH (c)<-[:LIVES]-(d) "
         "RETURN a.name, c.name, d.name",
         R"(["Ann", NULL, NULL]["Bob", NULL, NULL]["Cid", "Oslo", "Cid"]["Dee", NULL, NULL])"},
        {"MATCH (a:Person) OPTIONAL MATCH (a)-[e:KNOWS]->(b) RETURN a.name, count(b) GROUP BY "
         "a.name",
         R"(["Ann", 2]["Bob", 1]["Cid", 0]["Dee", 0])"},
        // a lone OPTIONAL MATCH behaves like MATCH
        {"OPTIONAL MATCH (a:Person)-[:LIVES]->(c) RETURN a.name", R"(["Cid"])"},
        // three clauses, the limit applies after all of them
        {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) OPTIONAL MATCH (b)-[:LIVES]->(c) "
         "RETURN a.name, c.name",
         R"(["Ann", NULL]["Ann", "Oslo"])", 2},
    };
    run_cases(*s, cases);
    EnvVar off("MIRELO_DISABLE_OPTIONAL_PUSHDOWN", "");
    run_cases(*s, cases);
}

// Every strategy of one OPTIONAL MATCH clause gives the same rows where it applies: the outer
// scope and the pinned join for any clause, the outer join for clauses that read no earlier
// variable in their WHERE.
TEST(Executor, OptionalStrategiesAgree) {
    StoreFile s(kPeople);
    const char* clauses[] = {
        "MATCH (a:Person) OPTIONAL MATCH (a)-[e:KNOWS]->(b) RETURN a",
        "MATCH (a:Person) OPTIONAL MATCH (a)<-[e]-(b) WHERE e.since > 2012 RETURN a",
        "MATCH (a) OPTIONAL MATCH (b)-[:LIVES]->(a) RETURN a",
        "MATCH (a:Person) OPTIONAL MATCH (b:City) RETURN a",
    };
    for (const char* text : clauses) {
        auto compiled = compile_query(s->active_graph_type(), text);
        ASSERT_TRUE(compiled) << text;
        const Query& q = compiled->query;
        ASSERT_EQ(q.matches.size(), 2u) << text;
        std::string reference;
        for (auto strategy : {OptionalStrategy::OuterJoin, OptionalStrategy::OuterScope,
                              OptionalStrategy::Pinned, OptionalStrategy::Auto}) {
            EngineContext ctx(*s);
            BindingRows left = eval_pattern(ctx, q.matches[0].pattern, 0);
            BindingRows rows =
                run_optional_clause(ctx, std::move(left), q.matches[1].pattern,
                                    q.matches[0].pattern.element_variables(), strategy);
            std::string got = executor_test::result_text(QueryResult::bindings(std::move(rows)));
            if (reference.empty())
                reference = got;
            EXPECT_EQ(got, reference) << text << " strategy " << static_cast<int>(strategy);
        }
        EXPECT_FALSE(reference.empty());
    }
}

TEST(Executor, CertainlyEmptyAnswersLikeAnEmptyMatch) {
    StoreFile s(kPeople);
    auto compiled = compile_query(s->active_graph_type(), "MATCH (n:Missing) RETURN count(*)");
    ASSERT_TRUE(compiled);
    ASSERT_TRUE(compiled->certainly_empty);
    run_cases(
        *s,
        {
            {"MATCH (n:Missing) RETURN count(*), sum(n.age), collect_list(n.age), max(n.age)",
             "[0, NULL, [], NULL]"},
            {"MATCH (n:Missing) RETURN count(*) AS c ORDER BY c LIMIT 3", "[0]"},
            {"MATCH (n:Missing) RETURN n.age, count(*) GROUP BY n.age", ""},
            {"MATCH (n:Missing) RETURN n.age", ""},
            {"MATCH (n:Missing)", ""},
            {"MATCH (n:Missing) RETURN count(*) LIMIT 0", ""},
            // the same answers from a match that simply finds nothing
            {"MATCH (n:Person) WHERE n.age > 99 RETURN count(*), sum(n.age), collect_list(n.age)",
             "[0, NULL, []]"},
        });
}

}  // namespace
}  // namespace mirelo
