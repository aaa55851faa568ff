// The leapfrog join and its run driver on a small graph: rows and paths against the interpreter
// (the join declined), label and direction rules, limits, index pinning with its trace, outer
// pins, the variable-order switch and trace, pinned OPTIONAL MATCH and the subquery entry.
#include "runtime/ltj/algorithm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pattern_fixture.h"
#include "runtime/engine.h"
#include "runtime/match.h"
#include "runtime/pattern.h"
#include "store_test_support.h"
#include "triple_index_fixture.h"

namespace mirelo {
namespace {

using namespace pattern_test;
using ltj_test::ScopedEnv;
using store_test::labels;
using store_test::props;
using store_test::vi;
using Texts = std::vector<std::string>;

// n0 :Person {id 1, age 30}   n1 :Person {id 2, age 40}   n2 :Person:Admin {id 3, age 40}
// n3 :City {id 4}             n4 (no label) {age 35}
// e0, e1 n0-[:KNOWS]->n1 (parallel)   e2 n1-[:KNOWS&LIKES]->n2   e3 n2-[]->n0 (no label)
// e4 n1-[:KNOWS]->n1 (self-loop)      e5 n3~[:NEAR]~n4   e6 n2-[:LIVES_IN]->n3
// e7 n3-[:KNOWS]->n0   e8 n4~[:NEAR]~n4 (undirected self-loop)
MemoryGraphStore fixture_graph() {
    return MemoryGraphStore::from_parts(
        {"p0", "p1", "p2", "city", "anon"},
        {labels({"Person"}), labels({"Person"}), labels({"Person", "Admin"}), labels({"City"}),
         labels({})},
        {props({{"id", vi(1)}, {"age", vi(30)}}), props({{"id", vi(2)}, {"age", vi(40)}}),
         props({{"id", vi(3)}, {"age", vi(40)}}), props({{"id", vi(4)}}), props({{"age", vi(35)}})},
        {"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8"},
        {labels({"KNOWS"}), labels({"KNOWS"}), labels({"KNOWS", "LIKES"}), labels({}),
         labels({"KNOWS"}), labels({"NEAR"}), labels({"LIVES_IN"}), labels({"KNOWS"}),
         labels({"NEAR"})},
        {props({}), props({}), props({}), props({}), props({}), props({}), props({}), props({}),
         props({})},
        {0, 0, 1, 2, 1, 3, 2, 3, 4}, {1, 1, 2, 0, 1, 4, 3, 0, 4},
        {true, true, true, true, true, false, true, true, false});
}

Texts sorted(Texts t) {
    std::sort(t.begin(), t.end());
    return t;
}

class LtjRunTest : public ::testing::Test {
  protected:
    LtjRunTest()
        : no_auto("MIRELO_DISABLE_AUTO_INDEXES", ""),
          file(fixture_graph(), "ltj_run_test"),
          ctx(file.store()) {}

    // The join's rows in its own order, or "declined".
    Texts ltj(const PathPattern& p, uint64_t limit = 0, std::span<const LtjOuterPin> pins = {}) {
        auto rows = ltj_run_pattern(ctx, p, LtjRequest{limit, true, LtjMode::Plain}, pins);
        return rows ? rows_text(*rows) : Texts{"declined"};
    }
    Texts ltj(const std::string& q, uint64_t limit = 0) { return ltj(compile_pattern(q), limit); }
    Texts interpreter(const PathPattern& p) {
        LtjDeclineScope declined;
        return rows_text(eval_pattern(ctx, p, 0));
    }
    // The join's rows, checked to be the interpreter's as a multiset.
    Texts both(const std::string& q) {
        const PathPattern p = compile_pattern(q);
        Texts got = sorted(ltj(p));
        EXPECT_EQ(got, sorted(interpreter(p))) << q;
        return got;
    }
    void index(const char* label, const char* prop, IndexKind kind) {
        auto made = create_index(*file.store().secondary_indexes_mut(), file.store(),
                                 std::string(label) + "_" + prop, label, prop, kind);
        ASSERT_TRUE(made) << made.error();
    }

    ScopedEnv no_auto;
    GraphFile file;
    EngineContext ctx;
};

TEST_F(LtjRunTest, RowsPathsAndBindingsAgreeWithTheInterpreter) {
    EXPECT_EQ(both("MATCH (a)-[e:KNOWS]->(b)"),
              (Texts{"n0 e0 n1 | a=n0 b=n1 e=e0", "n0 e1 n1 | a=n0 b=n1 e=e1",
                     "n1 e2 n2 | a=n1 b=n2 e=e2", "n1 e4 n1 | a=n1 b=n1 e=e4",
                     "n3 e7 n0 | a=n3 b=n0 e=e7"}));
    // The path runs in pattern order; the edge keeps its real direction (source b).
    EXPECT_EQ(both("MATCH (a:Admin)<-[e]-(b)"), (Texts{"n2 e2 n1 | a=n2 b=n1 e=e2"}));
    // The edge with two labels is found once; the unlabelled e3 under the empty label.
    EXPECT_EQ(both("MATCH (a:Admin)-[e]->(b)"),
              (Texts{"n2 e3 n0 | a=n2 b=n0 e=e3", "n2 e6 n3 | a=n2 b=n3 e=e6"}));
    EXPECT_EQ(both("MATCH (a)-[e:KNOWS&LIKES]->(b)"), (Texts{"n1 e2 n2 | a=n1 b=n2 e=e2"}));
    // An unlabelled edge satisfies no label, not even through a disjunction.
    EXPECT_EQ(both("MATCH (a:Admin)-[e:KNOWS|LIVES_IN]->(b)"),
              (Texts{"n2 e6 n3 | a=n2 b=n3 e=e6"}));
    EXPECT_EQ(both("MATCH (a:Admin)-[e:!KNOWS]->(b)"),
              (Texts{"n2 e3 n0 | a=n2 b=n0 e=e3", "n2 e6 n3 | a=n2 b=n3 e=e6"}));
    // An unlabelled node satisfies no node label, but a negation of one.
    EXPECT_EQ(both("MATCH (a:City|Person)~[e]~(b)"), (Texts{"n3 u5 n4 | a=n3 b=n4 e=u5"}));
    EXPECT_EQ(both("MATCH (a:!City)~[e]~(b)"),
              (Texts{"n4 u5 n3 | a=n4 b=n3 e=u5", "n4 u8 n4 | a=n4 b=n4 e=u8"}));
    // Self-loops: only loops match a repeated variable; an undirected loop is one row.
    EXPECT_EQ(both("MATCH (a)-[e:KNOWS]->(a)"), (Texts{"n1 e4 n1 | a=n1 e=e4"}));
    EXPECT_EQ(both("MATCH (a)~[e]~(b)"),
              (Texts{"n3 u5 n4 | a=n3 b=n4 e=u5", "n4 u5 n3 | a=n4 b=n3 e=u5",
                     "n4 u8 n4 | a=n4 b=n4 e=u8"}));
    // A directed pattern never takes an undirected edge.
    EXPECT_EQ(both("MATCH (a)-[:NEAR]->(b)"), Texts{});
    // An unknown label gives no rows, not a refusal.
    EXPECT_EQ(ltj("MATCH (a)-[:Nope]->(b)"), Texts{});
    EXPECT_EQ(ltj("MATCH (a)"), Texts{"declined"});
    // Two comma-joined chains give two paths per row.
    EXPECT_EQ(both("MATCH (a)-[:LIVES_IN]->(b), (b)-[:NEAR]-(c)"),
              (Texts{"n2 e6 n3 ; n3 u5 n4 | a=n2 b=n3 c=n4"}));
    EXPECT_EQ(both("MATCH (a:City), (a)-[e:KNOWS]->(b)"),
              (Texts{"n3 ; n3 e7 n0 | a=n3 b=n0 e=e7"}));
    // A variable joined to nothing by an edge cannot be enumerated by the join.
    EXPECT_EQ(ltj("MATCH (a:City), (b)-[e:KNOWS]->(c)"), Texts{"declined"});
    // Any direction, with the any-direction index.
    both("MATCH (a:Admin)-[e]-(b)");
    both("MATCH (a)-[e]-(a)");
    // Node conditions of several kinds, on unpinned variables.
    both("MATCH (a:Person WHERE a.age >= 40)-[e]->(b WHERE b.age <> 40)");
    both("MATCH (a WHERE a.age = 35)~[e]~(b:City)");
}

TEST_F(LtjRunTest, LimitsStopInsideTheCombinationsOfOneBinding) {
    EXPECT_EQ(ltj("MATCH (a {id: 1})-[e:KNOWS]->(b)"),
              (Texts{"n0 e0 n1 | a=n0 b=n1 e=e0", "n0 e1 n1 | a=n0 b=n1 e=e1"}));
    EXPECT_EQ(ltj("MATCH (a {id: 1})-[e:KNOWS]->(b)", 1), (Texts{"n0 e0 n1 | a=n0 b=n1 e=e0"}));
    EXPECT_EQ(ltj("MATCH (a)-[e:KNOWS]->(b)", 3).size(), 3u);
}

TEST_F(LtjRunTest, EqualityPinsThroughAnIndexAndTracesThem) {
    index("Person", "id", IndexKind::Hash);
    index("Person", "age", IndexKind::Hash);
    const PathPattern one = compile_pattern("MATCH (a:Person {id: 2})-[e:KNOWS]->(b)");
    {
        ScopedEnv debug("MIRELO_DEBUG_INDEXES", "");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(sorted(ltj(one)),
                  (Texts{"n1 e2 n2 | a=n1 b=n2 e=e2", "n1 e4 n1 | a=n1 b=n1 e=e4"}));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "ltj: pinned 1 variable(s) via secondary index: [\"a=1\"]\n");
        // Nothing has id 9: no rows, without a join.
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ltj("MATCH (a:Person {id: 9})-[e:KNOWS]->(b)"), Texts{});
        // Two nodes have age 40: the predicate stays a filter, nothing is pinned.
        EXPECT_EQ(sorted(ltj("MATCH (a:Person {age: 40})-[e:KNOWS]->(b)")),
                  (Texts{"n1 e2 n2 | a=n1 b=n2 e=e2", "n1 e4 n1 | a=n1 b=n1 e=e4"}));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        // Outer pins are listed too, in pinned-list order.
        const std::vector<LtjOuterPin> pins{{"b", 2}, {"zz", 0}};
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ltj(one, 0, pins), (Texts{"n1 e2 n2 | a=n1 b=n2 e=e2"}));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "ltj: pinned 2 variable(s) via secondary index: [\"a=1\", \"b=2\"]\n");
    }
    ScopedEnv debug("MIRELO_DEBUG_INDEXES", "");
    ScopedEnv no_fold("MIRELO_DISABLE_INDEX_FOLD", "");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sorted(ltj(one)), (Texts{"n1 e2 n2 | a=n1 b=n2 e=e2", "n1 e4 n1 | a=n1 b=n1 e=e4"}));
    EXPECT_EQ(ltj("MATCH (a:Person {id: 9})-[e:KNOWS]->(b)"), Texts{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(LtjRunTest, RangePinsGiveTheSameRowsWithAndWithoutAnOrderedIndex) {
    const char* const queries[] = {
        "MATCH (a:Person WHERE a.age > 30)-[e]->(b)",
        "MATCH (a:Person WHERE a.age <= 30)-[e]->(b)",
        "MATCH (a:Person WHERE a.age >= 99)-[e]->(b)",
        "MATCH (a)-[e]->(b:Person WHERE b.age < 40)",
    };
    Texts plain;
    for (const char* q : queries)
        for (const std::string& r : both(q))
            plain.push_back(r);
    index("Person", "age", IndexKind::Hash);
    index("Person", "age", IndexKind::BTree);
    Texts folded;
    for (const char* q : queries)
        for (const std::string& r : sorted(ltj(q)))
            folded.push_back(r);
    EXPECT_EQ(folded, plain);
    EXPECT_FALSE(plain.empty());
}

TEST_F(LtjRunTest, OuterPinsKeepTheVariablesChecks) {
    const PathPattern p = compile_pattern("MATCH (a:Person)-[e:KNOWS]->(b)");
    const auto pinned = [&](std::vector<LtjOuterPin> pins) { return sorted(ltj(p, 0, pins)); };
    EXPECT_EQ(pinned({{"a", 0}}),
              (Texts{"n0 e0 n1 | a=n0 b=n1 e=e0", "n0 e1 n1 | a=n0 b=n1 e=e1"}));
    // A name the pattern does not hold is ignored.
    EXPECT_EQ(pinned({{"a", 0}, {"nobody", 3}}), pinned({{"a", 0}}));
    // n3 is a City with a KNOWS edge: the pin keeps a's label check.
    EXPECT_EQ(pinned({{"a", 3}}), Texts{});
    // Every variable pinned: no level is left, and the checks still hold.
    EXPECT_EQ(pinned({{"a", 0}, {"b", 1}}),
              (Texts{"n0 e0 n1 | a=n0 b=n1 e=e0", "n0 e1 n1 | a=n0 b=n1 e=e1"}));
    EXPECT_EQ(pinned({{"a", 3}, {"b", 0}}), Texts{});
    const PathPattern aged = compile_pattern("MATCH (a WHERE a.age = 30)-[e:KNOWS]->(b)");
    EXPECT_EQ(sorted(ltj(aged, 0, std::vector<LtjOuterPin>{{"a", 1}, {"b", 1}})), Texts{});
    EXPECT_EQ(ltj(aged, 0, std::vector<LtjOuterPin>{{"a", 0}, {"b", 1}}).size(), 2u);
}

TEST_F(LtjRunTest, VariableOrderSwitchAndTrace) {
    struct Case {
        std::optional<std::string> value;
        bool adaptive;
    };
    const Case cases[] = {{std::nullopt, true}, {"simple", false},  {"Simple", false},
                          {"SIMPLE", false},    {"adaptive", true}, {"", true},
                          {"simpler", true},    {"\xff", true}};
    for (const Case& c : cases) {
        ScopedEnv veo("MIRELO_VEO", c.value);
        EXPECT_EQ(veo_kind_from_env(), c.adaptive) << c.value.value_or("(absent)");
    }
    const std::string triangle = "MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c)-[]->(a)";
    ScopedEnv debug("MIRELO_DEBUG_VEO", "");
    for (const char* kind : {"simple", "adaptive"}) {
        ScopedEnv veo("MIRELO_VEO", kind);
        ::testing::internal::CaptureStderr();
        const Texts rows = both(triangle);
        const std::string trace = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(rows, (Texts{"n0 e0 n1 e2 n2 e3 n0 | a=n0 b=n1 c=n2",
                               "n0 e1 n1 e2 n2 e3 n0 | a=n0 b=n1 c=n2",
                               "n1 e4 n1 e4 n1 e4 n1 | a=n1 b=n1 c=n1"}));
        // Three nodes and the label variable of the unlabelled edge.
        const std::string head = fmt::format("\tltj: veo={} vars=4 visits=", kind);
        EXPECT_EQ(trace.substr(0, head.size()), head) << trace;
        EXPECT_TRUE(trace.ends_with(" rows=3\n")) << trace;
    }
}

TEST_F(LtjRunTest, PinnedOptionalMatchGivesTheOuterJoinsRows) {
    const char* const queries[] = {
        "MATCH (a) OPTIONAL MATCH (a:Person)-[e:KNOWS]->(b:Person) RETURN a",
        "MATCH (a:Person) OPTIONAL MATCH (a:City)-[e]->(b) RETURN a",
        "MATCH (a)-[e]->(b) OPTIONAL MATCH (b WHERE b.age = 40)-[f]->(c)-[g]->(a) RETURN a",
        "MATCH (a)~[e]~(b) OPTIONAL MATCH (a)-[f]-(c) RETURN a",
    };
    for (const char* text : queries) {
        auto compiled = compile_query(Schema::permissive(), text);
        ASSERT_TRUE(compiled) << text;
        const Query& q = compiled->query;
        const NameSet bound = q.matches[0].pattern.element_variables();
        const auto run = [&](OptionalStrategy s) {
            BindingRows left = eval_pattern(ctx, q.matches[0].pattern, 0);
            return sorted(rows_text(
                run_optional_clause(ctx, std::move(left), q.matches[1].pattern, bound, s)));
        };
        Texts outer;
        {
            LtjDeclineScope declined;
            outer = run(OptionalStrategy::OuterJoin);
        }
        EXPECT_EQ(run(OptionalStrategy::Pinned), outer) << text;
        EXPECT_FALSE(outer.empty()) << text;
    }
}

TEST_F(LtjRunTest, SubqueryEntryTakesPinsThroughUnionsAndFilters) {
    const std::vector<LtjOuterPin> pins{{"a", 1}};
    const auto rows = [&](const char* q, uint64_t limit = 0) {
        auto r = run_pattern_ltj(ctx, compile_pattern(q), pins, limit);
        return r ? sorted(rows_text(*r)) : Texts{"declined"};
    };
    EXPECT_EQ(rows("MATCH (a)-[e:KNOWS]->(b) WHERE b.age >= a.age"),
              (Texts{"n1 e2 n2 | a=n1 b=n2 e=e2", "n1 e4 n1 | a=n1 b=n1 e=e4"}));
    EXPECT_EQ(rows("MATCH (a)-[e:KNOWS]->(b) WHERE b.age >= a.age", 1).size(), 1u);
    EXPECT_EQ(rows("MATCH (a)-[:KNOWS]->(b) | (a)<-[:KNOWS]-(c)"),
              (Texts{"n1 e0 n0 | a=n1 b=null c=n0", "n1 e1 n0 | a=n1 b=null c=n0",
                     "n1 e2 n2 | a=n1 b=n2 c=null", "n1 e4 n1 | a=n1 b=n1 c=null",
                     "n1 e4 n1 | a=n1 b=null c=n1"}));
    EXPECT_EQ(rows("MATCH (a)-[:KNOWS]->(b) | (a)<-[:KNOWS]-(c)", 2).size(), 2u);
    EXPECT_EQ(rows("MATCH (a)-[e]-(b)"), Texts{"declined"});
    EXPECT_EQ(rows("MATCH (a)-[:KNOWS]->(b) | (a)-[e]-(c)"), Texts{"declined"});
}

TEST_F(LtjRunTest, AnyDirectionCanBeSwitchedOff) {
    const PathPattern p = compile_pattern("MATCH (a:Admin)-[e]-(b)");
    EXPECT_NE(ltj_try_anydir(ctx, p, 0), std::nullopt);
    ScopedEnv off("MIRELO_DISABLE_ANYDIR_LTJ", "");
    EXPECT_EQ(ltj_try_anydir(ctx, p, 0), std::nullopt);
}

}  // namespace
}  // namespace mirelo
