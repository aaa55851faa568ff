// The statement context and its work budget: the budget's check rate and latching, what a
// fresh context holds, and the per-statement resets.
#include "runtime/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>

#include "eval_fixture.h"
#include "syntax/expr.h"

namespace mirelo {
namespace {

// The 1-based number of the first tick that reports stop within `n` ticks, or 0.
uint64_t first_stop(Budget& b, uint64_t n) {
    // The loop ends at the first stop, so ticks made later in a test carry on from the state left
    // here.
    for (uint64_t i = 1; i <= n; ++i) {
        if (b.tick())
            return i;
    }
    return 0;
}

TEST(BudgetTicks, UnarmedNeverStopsAndLeavesTheCountdown) {
    Budget b;
    b.start(std::nullopt);
    EXPECT_EQ(first_stop(b, 20000), 0u);
    // 20000 is not a multiple of 4097, so a countdown that moved would now stand at 484. Reading
    // 4096 shows that unarmed ticks do not touch it.
    EXPECT_EQ(b.countdown, 4096u);
    EXPECT_FALSE(b.exhausted);
}

// A zero timeout is already over at the first look at the clock. That look comes only once the
// countdown has run from 4096 down to 0, so 4096 ticks pass and the next one stops.
TEST(BudgetTicks, PassedDeadlineStopsOnThe4097thTickAndLatches) {
    Budget b;
    b.start(Duration{0, 0});
    EXPECT_EQ(first_stop(b, 10000), 4097u);
    EXPECT_TRUE(b.exhausted);
    EXPECT_TRUE(b.tick());
    EXPECT_TRUE(b.tick());
    b.start(std::nullopt);  // start clears the latch
    EXPECT_FALSE(b.exhausted);
    EXPECT_EQ(first_stop(b, 10000), 0u);
}

TEST(BudgetTicks, StopFlagIsReadEvery4097Ticks) {
    Budget b;
    auto flag = std::make_shared<std::atomic<uint8_t>>(0);
    *b.cancel.borrow_mut() = flag;
    b.start(std::nullopt);
    // Three whole cycles, 12291 ticks, bring the countdown back to 4096, so the next stop is again
    // counted from a full cycle.
    EXPECT_EQ(first_stop(b, 3 * 4097), 0u);  // a clear flag never stops, the countdown cycles
    EXPECT_EQ(b.countdown, 4096u);
    flag->store(1);
    EXPECT_EQ(first_stop(b, 10000), 4097u);
    EXPECT_TRUE(b.tick());
    // start re-arms but keeps the flag, which is still set.
    b.start(std::nullopt);
    // A latch left set would give 1 here and a dropped flag would give 0.
    EXPECT_EQ(first_stop(b, 10000), 4097u);
}

TEST(BudgetTicks, HugeTimeoutMeansNoDeadlineInPractice) {
    Budget b;
    // Added to the current time, this many seconds would overflow. The deadline must still be
    // stored and must not wrap into the past, which would show as a stop on tick 4097; 20000 ticks
    // cover four checks.
    b.start(Duration{std::numeric_limits<uint64_t>::max(), 999'999'999});
    ASSERT_TRUE(b.deadline.has_value());
    EXPECT_EQ(first_stop(b, 20000), 0u);
    b.start(Duration{3600, 4'000'000'000u});
    EXPECT_EQ(first_stop(b, 20000), 0u);
}

using EngineContextTest = eval_test::EvalFixture;

TEST_F(EngineContextTest, FreshContextAndTripleIndexCell) {
    EXPECT_FALSE(*ctx_.triple_index_cell.borrow());
    EXPECT_FALSE(*ctx_.anydir_index_cell.borrow());
    EXPECT_TRUE(ctx_.exists_memo.borrow()->empty());
    EXPECT_TRUE(ctx_.locals.borrow()->empty());
    EXPECT_TRUE(ctx_.scopes.borrow()->empty());
    EXPECT_TRUE(ctx_.group_vars.borrow()->empty());
    EXPECT_TRUE(std::holds_alternative<RepeatSearch::None>(ctx_.repeat_search.v));
    EXPECT_FALSE(ctx_.timeout.has_value());
    EXPECT_FALSE(ctx_.budget.deadline.has_value());
    EXPECT_EQ(ctx_.budget.countdown, 4096u);
    EXPECT_EQ(ctx_.vsearch_stats.borrow()->nn_pops, 0u);
    EXPECT_FALSE(ctx_.vsearch_stats.borrow()->fallback.has_value());

    // The index type is opaque here; an aliasing pointer stands in for a real one.
    auto owner = std::make_shared<int>(7);
    // The pointer shares ownership with the int, so the last release destroys an int and not a
    // TripleIndex. The test only compares its address.
    std::shared_ptr<const TripleIndex> index(owner,
                                             reinterpret_cast<const TripleIndex*>(owner.get()));
    EngineContext cached = EngineContext::with_triple_index(*store_, index);
    EXPECT_EQ(cached.triple_index_cell.borrow()->get(), index.get());
    EXPECT_FALSE(*cached.anydir_index_cell.borrow());
}

TEST_F(EngineContextTest, ResetsBeforeAQueryAndAPatternRun) {
    auto query = parse_query("MATCH ((a)-[e]->(b)){1,3} MATCH (c)-[f]->((x)-[y]->(z)){2} RETURN 1");
    ASSERT_TRUE(query.ok()) << query.error();
    ctx_.exists_memo.borrow_mut()->emplace(1, ExistsMemoEntry{ExistsMemoEntry::Answer{true}});
    ctx_.value_memo.borrow_mut()->emplace(2, ValueMemoEntry{});
    ctx_.budget.exhausted = true;
    ctx_.repeat_search.v = RepeatSearch::Restricted{PathMode::Trail};

    ctx_.reset_for_query(*query);
    // Only variables inside a repeated part count, also when the repeat has a fixed count such as
    // {2}; c and f stand outside it and are left out.
    EXPECT_EQ(*ctx_.group_vars.borrow(), (NameSet{"a", "b", "e", "x", "y", "z"}));
    EXPECT_TRUE(ctx_.exists_memo.borrow()->empty());
    EXPECT_TRUE(ctx_.value_memo.borrow()->empty());
    EXPECT_FALSE(ctx_.budget.exhausted);

    // The memo and the flag are dirtied again because reset_for_query has just cleared them;
    // run_pattern has to do its own reset.
    ctx_.exists_memo.borrow_mut()->emplace(1, ExistsMemoEntry{ExistsMemoEntry::Answer{true}});
    ctx_.budget.exhausted = true;
    BindingRows rows =
        ctx_.run_pattern(query->matches[0].pattern.is<PathPattern::Node>()
                             ? query->matches[0].pattern
                             : parse_query("MATCH (p:Person) RETURN 1")->matches[0].pattern);
    // One row each for the nodes a and b; c does not carry the Person label.
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_TRUE(ctx_.exists_memo.borrow()->empty());
    EXPECT_FALSE(ctx_.budget.exhausted);
    EXPECT_TRUE(std::holds_alternative<RepeatSearch::None>(ctx_.repeat_search.v));
    // A pattern run leaves the query's group variables alone.
    EXPECT_EQ(ctx_.group_vars.borrow()->size(), 6u);
}

TEST_F(EngineContextTest, AggregatesOverGroupVariables) {
    auto agg = [](const std::string& text) {
        // The parsed expression is a temporary, so the aggregate is returned by value. A text that
        // is not an aggregate would make get_if return null here.
        return eval_test::parse_expr_text(text).get_if<Expr::Agg>()->aggregate;
    };
    EXPECT_FALSE(ctx_.aggregates_group_var(agg("sum(e.weight)")));  // no group variables
    *ctx_.group_vars.borrow_mut() = {"e"};
    EXPECT_TRUE(ctx_.aggregates_group_var(agg("sum(e.weight)")));
    EXPECT_TRUE(ctx_.aggregates_group_var(agg("count(DISTINCT e)")));
    // One group variable anywhere in the argument is enough, even beside an ordinary one.
    EXPECT_TRUE(ctx_.aggregates_group_var(agg("max(n.x + e.weight)")));
    EXPECT_FALSE(ctx_.aggregates_group_var(agg("sum(n.weight)")));
    EXPECT_FALSE(ctx_.aggregates_group_var(agg("count(*)")));
    EXPECT_FALSE(ctx_.aggregates_group_var(agg("collect_list([e IN [1] | e])")));  // bound inside
}

}  // namespace
}  // namespace mirelo
