// ORDER BY over projected rows: absent keys, directions, keys that do not compare, the choice of
// strategy under MIRELO_ORDERBY_FORCE, and the comparator standing as a strict weak order over
// columns of mixed kinds (every standard sort and the heap rely on it).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "runtime/order.h"
#include "runtime/order_keys.h"

namespace mirelo {
namespace {

Value I(int64_t i) {
    return Value::Int{i};
}
Value F(double f) {
    return Value::Float{f};
}
Value S(std::string s) {
    return Value::Str{std::move(s)};
}
Value N() {
    return Value{};
}

// Leaving nulls unset hands the placement of absent keys to the sort's own default, which the
// cases below show as last under both ASC and DESC.
SortSpec col(uint64_t c, SortDir dir = SortDir::Asc,
             std::optional<NullsOrder> nulls = std::nullopt) {
    return SortSpec{SortKey{SortKey::Column{c}}, dir, nulls};
}

// Joins all rows into one string, so a single comparison checks both the order and the contents.
// Strings keep their quotes and floats their decimal point, which lets the expected text tell 2
// from 2.0 and "10" from 10.
std::string text(const OutputRows& rows) {
    std::string out;
    for (const OutputRow& r : rows) {
        out += "[";
        for (size_t i = 0; i < r.size(); ++i)
            out += (i ? ", " : "") + r[i].to_string();
        out += "]";
    }
    return out;
}

// Sets the forcing variable for one scope; a null value unsets it, which differs from setting it
// to an empty string. The destructor unsets the variable rather than putting back an earlier
// value, so scopes must not be nested. The variable belongs to the whole process, so it also
// reaches code on other threads.
class ForceEnv {
  public:
    explicit ForceEnv(const char* value) {
        if (value)
            setenv("MIRELO_ORDERBY_FORCE", value, 1);
        else
            unsetenv("MIRELO_ORDERBY_FORCE");
    }
    ~ForceEnv() { unsetenv("MIRELO_ORDERBY_FORCE"); }
};

struct Case {
    const char* name;
    OutputRows rows;
    std::vector<SortSpec> specs;
    // Zero means no limit: the whole result is then compared. Any other value cuts the result
    // before the comparison.
    uint64_t limit;
    const char* expected;
};

TEST(SortProjectedRows, KeysDirectionsAndAbsentValues) {
    // Rows are listed in an input order that differs from the expected one wherever order matters.
    // For keys that do not compare, 2 and "a" tie on column 0, so column 1 decides and 0 goes
    // before 1. In the precision case 9007199254740993 is 2^53 + 1, which a double cannot hold;
    // comparing as doubles would tie all three rows and leave it first, as in the input.
    const std::vector<Case> cases = {
        {"absent last under ASC", {{I(2)}, {N()}, {I(1)}}, {col(0)}, 0, "[1][2][NULL]"},
        {"absent last under DESC",
         {{I(2)}, {N()}, {I(1)}},
         {col(0, SortDir::Desc)},
         0,
         "[2][1][NULL]"},
        {"NULLS FIRST",
         {{I(2)}, {N()}, {I(1)}},
         {col(0, SortDir::Desc, NullsOrder::First)},
         0,
         "[NULL][2][1]"},
        {"column past the row is absent", {{I(2)}, {I(1)}}, {col(0), col(5)}, 0, "[1][2]"},
        {"second key breaks ties only",
         {{I(1), S("b")}, {I(0), S("z")}, {I(1), S("a")}},
         {col(0), col(1)},
         0,
         "[0, \"z\"][1, \"a\"][1, \"b\"]"},
        {"values that do not compare fall to the next key",
         {{I(2), I(1)}, {S("a"), I(0)}},
         {col(0), col(1)},
         0,
         "[\"a\", 0][2, 1]"},
        {"NaN and a number tie",
         {{F(NAN), I(1)}, {I(3), I(0)}},
         {col(0), col(1)},
         0,
         "[3, 0][NaN, 1]"},
        {"integers and floats compare by value",
         {{F(2.5)}, {I(2)}, {F(1.0)}, {I(3)}},
         {col(0)},
         0,
         "[1.0][2][2.5][3]"},
        {"integers beyond float precision stay apart",
         {{I(9007199254740993)}, {F(9007199254740992.0)}, {I(9007199254740992)}},
         {col(0)},
         0,
         "[9007199254740992.0][9007199254740992][9007199254740993]"},
        {"equal keys keep input order",
         {{I(1), S("x")}, {I(0), S("y")}, {I(1), S("w")}},
         {col(0)},
         0,
         "[0, \"y\"][1, \"x\"][1, \"w\"]"},
        {"top-k keeps the head of the full order",
         {{I(5)}, {I(3)}, {N()}, {I(9)}, {I(1)}, {I(7)}, {I(3)}},
         {col(0)},
         2,
         "[1][3]"},
    };
    // Every case runs under each strategy with the same expected text, so even the unstable sort
    // must keep tied rows in input order. The cast gives the list one element type; a bare nullptr
    // beside string literals would not deduce.
    for (const char* force : {static_cast<const char*>(nullptr), "topk", "pdqsort", "driftsort"}) {
        ForceEnv env(force);
        for (const Case& c : cases) {
            OutputRows got = sort_projected_rows(c.rows, c.specs, c.limit);
            // The sort may hand back more rows than the limit, and only the head is compared.
            // Taking the minimum keeps resize from padding a short result with empty rows.
            if (c.limit)
                got.resize(std::min<size_t>(got.size(), c.limit));
            EXPECT_EQ(text(got), c.expected) << c.name << " under " << (force ? force : "(unset)");
        }
    }
}

TEST(SortProjectedRows, CastAndFieldColumns) {
    // In r1 and r2 the path a.b leads to an integer. In r3 the value under a is the plain integer
    // 0, so the path finds nothing there and the key is absent: the row goes last, although 0 is
    // smaller than 1 and 2.
    ValueRecord r1{{"a", Value::Record{{{"b", I(2)}}}}};
    ValueRecord r2{{"a", Value::Record{{{"b", I(1)}}}}};
    ValueRecord r3{{"a", I(0)}};
    OutputRows rows = {{Value::Record{r1}}, {Value::Record{r3}}, {Value::Record{r2}}};
    SortSpec field{SortKey{SortKey::ColumnField{0, {"a", "b"}}}, SortDir::Asc, std::nullopt};
    EXPECT_EQ(text(sort_projected_rows(rows, {&field, 1}, 0)),
              "[{a: {b: 1}}][{a: {b: 2}}][{a: 0}]");

    // As text "10" would come before "9"; cast to integers, 9 comes before 10. "x" has no integer
    // value, so its key counts as absent and goes last. The output rows keep their original
    // strings, since the cast only makes the key.
    OutputRows texts = {{S("10")}, {S("9")}, {S("x")}};
    SortSpec cast{SortKey{SortKey::ColumnCast{0, SimpleType::Z{}}}, SortDir::Asc, std::nullopt};
    EXPECT_EQ(text(sort_projected_rows(texts, {&cast, 1}, 0)), "[\"9\"][\"10\"][\"x\"]");
}

TEST(SortStrategy, ForcingValuesAreExact) {
    struct Row {
        const char* force;
        size_t n;
        uint64_t limit;
        SortStrategy expected;
    };
    // With 10 rows and nothing forced, a limit of 3 picks top-k while 5 does not. Forcing topk
    // lifts that restriction for 5, but not for 10, where the limit covers all rows. "TopK"
    // differs in case, so it is ignored and the choice for limit 5 stays the unforced one.
    const Row rows[] = {
        {nullptr, 10, 3, SortStrategy::TopK},
        {nullptr, 10, 5, SortStrategy::Unstable},
        {nullptr, 10, 0, SortStrategy::Unstable},
        {"topk", 10, 5, SortStrategy::TopK},
        {"topk", 10, 10, SortStrategy::Unstable},
        {"TopK", 10, 5, SortStrategy::Unstable},
        {"pdqsort", 10, 3, SortStrategy::Unstable},
        {"driftsort", 10, 3, SortStrategy::Stable},
        {"", 10, 3, SortStrategy::TopK},
    };
    for (const Row& r : rows) {
        ForceEnv env(r.force);
        EXPECT_EQ(choose_sort_strategy(r.n, r.limit), r.expected)
            << (r.force ? r.force : "(unset)") << " " << r.limit;
        // Being forced depends on the spelling alone: topk with limit 10 counts as forced even
        // though the strategy chosen is Unstable. The null test must come first, because a
        // std::string cannot be built from a null pointer.
        EXPECT_EQ(orderby_strategy_forced(),
                  r.force && (std::string(r.force) == "topk" || std::string(r.force) == "pdqsort" ||
                              std::string(r.force) == "driftsort"));
    }
}

// Random columns mixing every kind: the comparator must be a strict weak order (irreflexive,
// transitive, with transitive incomparability), and every strategy must give the same rows.
TEST(SortComparatorTest, StrictWeakOrderOverMixedKinds) {
    // The fixed seed makes every run draw the same values, so a failing round can be repeated.
    std::mt19937_64 rng(7);
    // The small ranges make equal keys common, which is what tests ties. Integers run from 0 to 4
    // and floats from 0.5 to 4.5, so the two interleave without being equal; NaN, lists and nodes
    // bring in pairs of kinds that may not compare.
    auto pick = [&]() -> Value {
        switch (rng() % 9) {
            case 0:
                return N();
            case 1:
                return I(static_cast<int64_t>(rng() % 5));
            case 2:
                return F(static_cast<double>(rng() % 5) + 0.5);
            case 3:
                return F(NAN);
            case 4:
                return S(std::string(1, static_cast<char>('a' + rng() % 3)));
            case 5:
                return Value::Bool{rng() % 2 == 0};
            case 6:
                return Value::List{{I(1)}};
            case 7:
                return Value::Date{static_cast<int32_t>(rng() % 3)};
            default:
                return Value::Node{static_cast<NodeId>(rng() % 3)};
        }
    };
    for (int round = 0; round < 40; ++round) {
        const size_t n = 30;
        SortKeyTable table;
        table.width = 2;
        OutputRows rows;
        for (size_t i = 0; i < n; ++i) {
            // The third column is the row's input position and is not a sort key. It makes each
            // row distinct, so the text shows when two strategies place tied rows differently.
            OutputRow r = {pick(), pick(), I(static_cast<int64_t>(i))};
            table.keys.push_back(r[0]);
            table.keys.push_back(r[1]);
            rows.push_back(std::move(r));
        }
        // Direction changes every round and null placement every third round, so six rounds go
        // through all combinations of the two.
        std::vector<SortSpec> specs = {
            col(0, round % 2 ? SortDir::Desc : SortDir::Asc),
            col(1, SortDir::Asc, round % 3 ? std::nullopt : std::optional{NullsOrder::First})};
        SortComparator cmp(table, specs);
        auto lt = [&](size_t a, size_t b) { return cmp.compare_rows(a, b) < 0; };
        for (size_t a = 0; a < n; ++a) {
            ASSERT_FALSE(lt(a, a));
            for (size_t b = 0; b < n; ++b) {
                // Swapping the arguments must give the exact negation, so a tie has to be zero
                // both ways.
                ASSERT_EQ(cmp.compare_rows(a, b), -cmp.compare_rows(b, a));
                for (size_t c = 0; c < n; ++c) {
                    if (lt(a, b) && lt(b, c)) {
                        ASSERT_TRUE(lt(a, c)) << round;
                    }
                    // Two rows are tied when neither is less than the other. Ties must carry over
                    // from a to b to c, or a sort could not treat tied rows as one group.
                    const bool ab = !lt(a, b) && !lt(b, a);
                    const bool bc = !lt(b, c) && !lt(c, b);
                    if (ab && bc) {
                        ASSERT_TRUE(!lt(a, c) && !lt(c, a)) << round;
                    }
                }
            }
        }
        // The first pass, under driftsort, fills the reference, and the later strategies are
        // measured against it. Seven rows never print as an empty string, so it is set once a
        // round.
        std::string reference;
        for (const char* force :
             {"driftsort", "pdqsort", "topk", static_cast<const char*>(nullptr)}) {
            ForceEnv env(force);
            OutputRows got = sort_projected_rows(rows, specs, 7);
            got.resize(7);
            if (reference.empty())
                reference = text(got);
            EXPECT_EQ(text(got), reference) << (force ? force : "(unset)");
        }
    }
}

// A single key of integers takes a path of its own; a second key that is the same in every row
// sends the same rows through the general comparator, which must agree.
TEST(SortProjectedRows, IntegerKeyAgreesWithGeneralComparator) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 30; ++round) {
        OutputRows rows;
        const size_t n = 1 + rng() % 60;
        // About one key in five is absent and the rest lie between -3 and 3, so ties are frequent
        // in up to 60 rows. Column 1 is constant and column 2 holds the input position, which
        // exposes any change in the order of ties.
        for (size_t i = 0; i < n; ++i)
            rows.push_back({rng() % 5 == 0 ? N() : I(static_cast<int64_t>(rng() % 7) - 3), I(0),
                            I(static_cast<int64_t>(i))});
        const SortDir dir = round % 2 ? SortDir::Desc : SortDir::Asc;
        const auto nulls = round % 3 == 0 ? std::optional{NullsOrder::First} : std::nullopt;
        // Ranges from 0 to n + 1, so rounds can have no limit, a limit inside the rows, one equal
        // to their number, or one beyond it.
        const uint64_t limit = rng() % (n + 2);
        const std::vector<SortSpec> one = {col(0, dir, nulls)};
        const std::vector<SortSpec> two = {col(0, dir, nulls), col(1)};
        for (const char* force : {static_cast<const char*>(nullptr), "topk", "driftsort"}) {
            ForceEnv env(force);
            OutputRows a = sort_projected_rows(rows, one, limit);
            OutputRows b = sort_projected_rows(rows, two, limit);
            if (limit) {
                a.resize(std::min<size_t>(a.size(), limit));
                b.resize(std::min<size_t>(b.size(), limit));
            }
            EXPECT_EQ(text(a), text(b)) << "round " << round << " limit " << limit;
        }
    }
}

}  // namespace
}  // namespace mirelo
