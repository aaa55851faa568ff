/*
 * Tests secondary indexes from the bottom up: keys made from values, the sort that groups node ids
 * under equal keys, the hash and ordered maps built from the sorted entries, and the registry that
 * answers lookups. The sort and both maps are compared on random input with a plain reference
 * built by reference_entries, which relies on IndexKey::cmp. That order is therefore checked
 * first, against a hand-written ascending list. The random generators have fixed seeds, and most
 * loops print the failing case or round.
 */
#include "store/secondary_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "store_test_support.h"

namespace mirelo {
namespace {

using namespace store_test;

// 2^63 is one more than kMax and is exact as a double, while kMax itself is not and rounds up to
// this value.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Builds a float key straight from the bits, without the step that turns whole floats into integer
// keys. fbits(2.0) is therefore a key that index_key_of_value does not produce.
IndexKey fbits(double f) {
    return {IndexKey::FloatBits{float_to_key_bits(f)}};
}

// Values that compare equal must get the same key, or a lookup for 2.0 would miss a stored 2.
// Whole floats within the int64 range become integers, so -2^63 does and 2^63, one past the end,
// stays a float. Both NaN patterns end as one key. Null, lists, records, graph elements, paths and
// temporal values have no key.
TEST(IndexKeyTest, ValuesNormalise) {
    const double nan_a = std::bit_cast<double>(0x7FF8000000000001ULL);
    const double nan_b = std::bit_cast<double>(0xFFF0000000000ABCULL);
    struct Case {
        Value value;
        std::optional<IndexKey> key;
    } cases[] = {
        {vi(2), IndexKey::of_int(2)},
        {vf(2.0), IndexKey::of_int(2)},
        {vf(0.0), IndexKey::of_int(0)},
        {vf(-0.0), IndexKey::of_int(0)},
        {vf(-kTwoTo63), IndexKey::of_int(kMin)},
        {vf(kTwoTo63), fbits(kTwoTo63)},
        {vf(2.5), fbits(2.5)},
        {vf(INFINITY), fbits(INFINITY)},
        {vf(nan_a), IndexKey{IndexKey::FloatBits{0xFFF8000000000000ULL}}},
        {vf(nan_b), IndexKey{IndexKey::FloatBits{0xFFF8000000000000ULL}}},
        {vs("x"), IndexKey::of_str("x")},
        {vb(true), IndexKey::of_bool(true)},
        {Value(), std::nullopt},
        {Value(Value::List{{vi(1)}}), std::nullopt},
        {Value(Value::Record{}), std::nullopt},
        {Value(Value::Node{1}), std::nullopt},
        {Value(Value::Edge{1}), std::nullopt},
        {Value(Value::Path{}), std::nullopt},
        {Value(Value::Date{3}), std::nullopt},
        {Value(Value::LocalDatetime{3}), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(index_key_of_value(c.value), c.key) << c.value.debug_text();
    }
    // Floats with a fraction are not cut down to an integer.
    EXPECT_NE(*index_key_of_value(vf(2.5)), IndexKey::of_int(2));
    // Negative floats must survive the encoding too, since their bits are reordered to sort
    // correctly.
    EXPECT_EQ(key_bits_to_float(float_to_key_bits(-1.25)), -1.25);
}

// The keys below are listed in ascending order; integers next to 2^63 and -2^63 sit between
// floats that a conversion to double would make equal to several of them at once.
std::vector<IndexKey> ascending_keys() {
    // Numbers come first, with NaN above infinity, then texts, then booleans. The text starting
    // with byte 0xc3 stands after "ab", which holds only if bytes are compared as unsigned.
    return {
        fbits(-INFINITY),
        fbits(-1e300),
        fbits(std::nextafter(-kTwoTo63, -INFINITY)),
        IndexKey::of_int(kMin),
        IndexKey::of_int(kMin + 1),
        fbits(-1.5),
        IndexKey::of_int(-1),
        IndexKey::of_int(0),
        IndexKey::of_int(1),
        fbits(1.5),
        IndexKey::of_int(2),
        IndexKey::of_int(kMax - 1),
        IndexKey::of_int(kMax),
        fbits(kTwoTo63),
        fbits(1e300),
        fbits(INFINITY),
        *index_key_of_value(vf(NAN)),
        IndexKey::of_str(""),
        IndexKey::of_str("A"),
        IndexKey::of_str("a"),
        IndexKey::of_str("ab"),
        IndexKey::of_str("\xc3\xa9"),
        IndexKey::of_bool(false),
        IndexKey::of_bool(true),
    };
}

TEST(IndexKeyTest, CmpIsAStrictTotalOrderOverMixedKeys) {
    auto keys = ascending_keys();
    for (size_t i = 0; i < keys.size(); ++i) {
        for (size_t j = 0; j < keys.size(); ++j) {
            // The list is ascending and has no equal keys, so comparing the two positions gives
            // the expected result. Running through all pairs covers both directions and each key
            // against itself.
            auto o = IndexKey::cmp(keys[i], keys[j]);
            EXPECT_EQ(o, i <=> j) << i << " vs " << j;
        }
    }
    auto shuffled = keys;
    std::mt19937 rng(7);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::sort(shuffled.begin(), shuffled.end(), IndexKeyLess{});
    // No two keys are equal, so there is exactly one correct sorted order.
    EXPECT_EQ(shuffled, keys);
}

TEST(IndexKeyTest, HandMadeKeysStayConsistent) {
    // Patterns index_key_of_value never makes: an integral float in range, and a NaN with the
    // sign bit set, which encodes below -inf. cmp must still not contradict itself.
    IndexKey two_as_float = fbits(2.0);
    // An integer and a float key of the same number are equivalent even though they are stored
    // differently.
    EXPECT_EQ(IndexKey::cmp(IndexKey::of_int(2), two_as_float), std::weak_ordering::equivalent);
    EXPECT_EQ(IndexKey::cmp(IndexKey::of_int(3), two_as_float), std::weak_ordering::greater);
    IndexKey low_nan{IndexKey::FloatBits{~0xFFF8000000000000ULL}};
    EXPECT_TRUE(IndexKey::cmp(low_nan, fbits(-INFINITY)) < 0);
    // The NaN is below -inf, and -inf is below every integer, so it must also be below the
    // smallest integer. Otherwise the order would contain a cycle.
    EXPECT_TRUE(IndexKey::cmp(low_nan, IndexKey::of_int(kMin)) < 0);
    EXPECT_TRUE(IndexKey::cmp(IndexKey::of_int(0), low_nan) > 0);
}

// The plain way: a stable comparison sort by IndexKey::cmp, equal keys grouped in order.
std::vector<KeyEntry> reference_entries(const std::vector<IndexKey>& keys,
                                        const std::vector<NodeId>& ids) {
    // Sorts positions rather than keys, so that each id stays with its key. The stable sort keeps
    // arrival order among equal keys: keys 3, 2, 3 with ids 1, 2, 3 give 2 with [2] and 3 with [1,
    // 3].
    std::vector<size_t> order(keys.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return IndexKey::cmp(keys[a], keys[b]) < 0; });
    std::vector<KeyEntry> out;
    for (size_t i : order) {
        // Equal keys are neighbours after the sort, so checking the last group is enough.
        if (!out.empty() && IndexKey::cmp(out.back().first, keys[i]) == 0)
            out.back().second.push(ids[i]);
        else
            out.emplace_back(keys[i], PostingList(ids[i]));
    }
    return out;
}

// Keys that stress the fixed-width prefixes of the sort: texts sharing sixteen bytes or ending
// in zero bytes, integers that round to one float, floats between them, NaN, both infinities.
IndexKey random_key(std::mt19937_64& rng, int family) {
    // The two long stems share their first sixteen bytes and differ only after them. The stem with
    // a zero byte needs its length given, since a plain literal would end at that byte.
    const std::string stems[] = {
        "", "user", "0123456789abcdef", "0123456789abcdefXY", std::string("a\0", 2), "\xff\xfe"};
    // Family 0 draws a case from 0 to 3, where 0 falls through to the booleans. The other families
    // go straight to their own case.
    switch (family == 0 ? int(rng() % 4) : family) {
        case 1: {
            const int64_t near[] = {0, 1, -1, kMax, kMin, kMax - 1, int64_t(1) << 53};
            // One step either side of each, wrapping at the ends of the range.
            const uint64_t step = uint64_t(near[rng() % 7]) + rng() % 3 - 1;
            // Two times in three the key comes from the 50 values between -25 and 24, so many keys
            // repeat and the grouping gets real work.
            return IndexKey::of_int(rng() % 3 ? int64_t(rng() % 50) - 25 : int64_t(step));
        }
        case 2: {
            const double specials[] = {INFINITY, -INFINITY, std::nan(""), -0.0,
                                       2.5,      kTwoTo63,  -kTwoTo63,    1e300};
            if (rng() % 3 == 0)
                return IndexKey::of_float(specials[rng() % 8]);
            // Gives quarters from -6.25 to 5.75. Some are whole, such as 8 / 4 = 2, and so meet
            // equal integers from the line below.
            if (rng() % 2 == 0)
                return IndexKey::of_float(double(int64_t(rng() % 50) - 25) / 4);
            return IndexKey::of_int(int64_t(rng() % 20) - 10);
        }
        case 3: {
            std::string t = stems[rng() % 6];
            const size_t extra = rng() % 6;
            for (size_t i = 0; i < extra; ++i)
                t.push_back("a0\0\xc3z"[rng() % 5]);
            return IndexKey::of_str(std::move(t));
        }
        default:
            return IndexKey::of_bool(rng() % 2 == 0);
    }
}

TEST(SortedKeyEntriesTest, AgreeWithAComparisonSortOnRandomKeys) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 60; ++round) {
        // Family 0 mixes every kind; 1 is integers alone (their own path); 2 mixes integers and
        // floats; 3 is texts alone.
        const int family = round % 4;
        // n can be 0, so empty input is covered as well. The last ten rounds allow up to 4999
        // keys.
        const size_t n = rng() % (round < 50 ? 300 : 5000);
        std::vector<IndexKey> keys;
        std::vector<NodeId> ids;
        for (size_t i = 0; i < n; ++i) {
            keys.push_back(random_key(rng, family));
            // Ids are neither sorted nor unique, so the sort must keep arrival order and may not
            // drop repeats.
            ids.push_back(NodeId(rng() % 1000));
        }
        const std::vector<KeyEntry> want = reference_entries(keys, ids);
        const std::vector<KeyEntry> got = sorted_key_entries(keys, ids);
        ASSERT_EQ(got, want) << "round " << round;

        // The packed form, with texts under ids of a table where some texts have two ids.
        std::vector<std::string> table;
        std::vector<PackedKeyedId> packed;
        for (size_t i = 0; i < n; ++i) {
            if (const auto* t = std::get_if<IndexKey::Str>(&keys[i].v)) {
                auto at = std::find(table.begin(), table.end(), t->text);
                // Even a text already in the table is added again one time in three. "user" may
                // then have ids 0 and 4, and the sort must still put both under one key, which
                // grouping by text id alone would not do.
                if (at == table.end() || rng() % 3 == 0)
                    at = table.insert(table.end(), t->text);
                // A packed text key is the position of the text in the table, so it means nothing
                // without that table.
                packed.push_back({uint64_t(at - table.begin()), ids[i], PackedKeyedId::Kind::Str});
            } else {
                packed.push_back(PackedKeyedId::of_key(keys[i], ids[i]));
            }
        }
        const std::vector<KeyEntry> got_packed = sorted_key_entries(packed, StringColumn(table));
        ASSERT_EQ(got_packed, want) << "round " << round;

        // Both index forms over the same entries answer like the reference.
        auto shared = std::make_shared<const std::vector<KeyEntry>>(got);
        const OrderedKeyMap ordered(shared);
        const HashKeyMap hashed(shared);
        // The size counts distinct keys, not ids.
        EXPECT_EQ(hashed.size(), want.size());
        for (const auto& [key, list] : want) {
            const PostingList* found = hashed.get(key);
            ASSERT_TRUE(found);
            EXPECT_EQ(*found, list);
        }
        for (int probe = 0; probe < 50; ++probe) {
            // Probes come from the same generator as the keys, so some are found and some fall
            // between keys or past either end.
            const IndexKey k = random_key(rng, family);
            auto lower = std::partition_point(want.begin(), want.end(), [&](const KeyEntry& e) {
                return IndexKey::cmp(e.first, k) < 0;
            });
            auto upper = std::partition_point(want.begin(), want.end(), [&](const KeyEntry& e) {
                return IndexKey::cmp(e.first, k) <= 0;
            });
            // The iterators belong to different containers, so their distances from the start are
            // compared instead.
            EXPECT_EQ(ordered.lower_bound(k) - ordered.begin(), lower - want.begin());
            EXPECT_EQ(ordered.upper_bound(k) - ordered.begin(), upper - want.begin());
            // An absent key has both bounds at the same place, while a present one has exactly one
            // entry between them.
            const bool present = lower != upper;
            EXPECT_EQ(hashed.get(k) != nullptr, present);
            EXPECT_EQ(ordered.find(k) != ordered.end(), present);
        }
    }
}

// A value whose key is `key` (every key random_key makes has one).
Value value_of(const IndexKey& key) {
    // Goes back from a key to a value, so that the public lookups, which take values, can be
    // probed with random keys. The order of the tests does not matter, as a key holds one kind.
    if (const auto* i = std::get_if<IndexKey::Int>(&key.v))
        return vi(i->value);
    if (const auto* f = std::get_if<IndexKey::FloatBits>(&key.v))
        return vf(key_bits_to_float(f->bits));
    if (const auto* t = std::get_if<IndexKey::Str>(&key.v))
        return vs(t->text);
    return vb(std::get<IndexKey::Bool>(key.v).value);
}

// Indexes over entries that name their texts by id in a shared column (as the automatic
// indexes of an open do): every kind mixed, texts stored under two ids, and the column kept
// alive by the indexes alone. Iteration, probes and range walks answer like the reference.
TEST(SortedKeyEntriesTest, IndexesOverTextIdsAnswerLikeTheReference) {
    std::mt19937_64 rng(23);
    for (int round = 0; round < 40; ++round) {
        // Alternates between mixed kinds and texts alone, so text ids are in play in every kind of
        // round.
        const int family = round % 2 == 0 ? 0 : 3;
        const size_t n = rng() % (round < 30 ? 200 : 3000);
        std::vector<IndexKey> keys;
        std::vector<NodeId> ids;
        std::vector<std::string> table;
        std::vector<PackedKeyedId> packed;
        for (size_t i = 0; i < n; ++i) {
            keys.push_back(random_key(rng, family));
            ids.push_back(NodeId(i));
            if (const auto* t = std::get_if<IndexKey::Str>(&keys.back().v)) {
                auto at = std::find(table.begin(), table.end(), t->text);
                if (at == table.end() || rng() % 3 == 0)
                    at = table.insert(table.end(), t->text);
                packed.push_back({uint64_t(at - table.begin()), ids[i], PackedKeyedId::Kind::Str});
            } else {
                packed.push_back(PackedKeyedId::of_key(keys.back(), ids[i]));
            }
        }
        const std::vector<KeyEntry> want = reference_entries(keys, ids);
        SecondaryIndexes r;
        {
            // The column and the entries are local to this block. From its end on, just the two
            // registered maps can keep them alive, and the checks below read texts through them.
            auto column = std::make_shared<const StringColumn>(table);
            auto entries =
                std::make_shared<const IndexEntries>(sorted_index_entries(packed, column));
            // The last two arguments are the hash map and the ordered map. The one that does not
            // match the kind is passed as nullopt.
            r.register_index("L", "p", IndexKind::BTree, true, entries->size(), std::nullopt,
                             OrderedKeyMap(entries));
            r.register_index("L", "p", IndexKind::Hash, true, entries->size(), HashKeyMap(entries),
                             std::nullopt);
        }
        const OrderedKeyMap& ordered = r.btree.find(IndexPairView("L", "p"))->second;
        const HashKeyMap& hashed = r.hash.find(IndexPairView("L", "p"))->second;
        // The form of std::equal with four iterators also fails when the lengths differ.
        ASSERT_TRUE(std::equal(ordered.begin(), ordered.end(), want.begin(), want.end()))
            << "round " << round;
        // The right side holds its own texts while the left side refers to the column, so equality
        // has to compare contents rather than ids.
        EXPECT_EQ(hashed, HashKeyMap(std::make_shared<const std::vector<KeyEntry>>(want)));
        EXPECT_EQ(ordered, OrderedKeyMap(std::make_shared<const std::vector<KeyEntry>>(want)));
        for (const auto& [key, list] : want) {
            const PostingList* found = hashed.get(key);
            ASSERT_TRUE(found);
            EXPECT_EQ(*found, list);
        }
        // ordered_entries hands out plain id vectors, so the posting lists are copied into that
        // form first.
        std::vector<std::pair<IndexKey, std::vector<NodeId>>> copied;
        for (const auto& [key, list] : want)
            copied.emplace_back(key, list.ids());
        EXPECT_EQ(r.ordered_entries("L", "p"), copied);
        for (int probe = 0; probe < 30; ++probe) {
            const IndexKey a = random_key(rng, family), b = random_key(rng, family);
            EXPECT_EQ(ordered.find(a) != ordered.end(), hashed.get(a) != nullptr);
            using B = ValueBound;
            // The two bounds are drawn independently, so the lower one may lie above the upper
            // one. No key passes both tests then, and the lookup must return an empty list.
            const B lo = rng() % 2 ? B::included(value_of(a)) : B::excluded(value_of(a));
            const B hi = rng() % 2 ? B::included(value_of(b)) : B::excluded(value_of(b));
            std::vector<NodeId> expected;
            // Filters every entry instead of searching. The expected ids follow key order, and
            // arrival order within a key.
            for (const auto& [key, list] : want) {
                // The bounds can be dereferenced because value_of returns only values that have a
                // key.
                if (key_above_lower(key, *bound_to_index_key(lo)) &&
                    key_below_upper(key, *bound_to_index_key(hi)))
                    list.append_to(expected);
            }
            EXPECT_EQ(r.lookup_range("L", "p", lo, hi), expected);
            // A key that is not in the index gives an empty list, not nullopt, because the index
            // itself exists.
            EXPECT_EQ(r.lookup_eq("L", "p", value_of(a)),
                      hashed.get(a) ? hashed.get(a)->ids() : std::vector<NodeId>{});
        }
    }
}

TEST(SortedKeyEntriesTest, EmptyIndexesAnswerNothing) {
    const HashKeyMap hashed;
    const OrderedKeyMap ordered;
    // A map built from no pairs must act like a default-constructed one and compare equal to it.
    const HashKeyMap built = HashKeyMap::from_pairs({});
    for (int64_t i = 0; i < 64; ++i) {
        EXPECT_EQ(hashed.get(IndexKey::of_int(i)), nullptr);
        EXPECT_EQ(built.get(IndexKey::of_int(i)), nullptr);
        EXPECT_EQ(ordered.find(IndexKey::of_int(i)), ordered.end());
    }
    EXPECT_EQ(hashed, built);
}

// The order is by bytes and not by number, so "user10" comes before "user2". All names differ,
// which is why the entry count equals the input count and the comparison of neighbours is strict.
TEST(SortedKeyEntriesTest, ArrivalOrderedNamesSortAsTexts) {
    // Names in arrival order ("user0", "user1", ...) are the input that once made the sort slow;
    // the order must still be bytewise.
    std::vector<IndexKey> keys;
    std::vector<NodeId> ids;
    for (NodeId i = 0; i < 20000; ++i) {
        keys.push_back(IndexKey::of_str("user" + std::to_string(i)));
        ids.push_back(i);
    }
    const std::vector<KeyEntry> got = sorted_key_entries(keys, ids);
    ASSERT_EQ(got.size(), keys.size());
    for (size_t i = 1; i < got.size(); ++i) {
        ASSERT_LT(std::get<IndexKey::Str>(got[i - 1].first.v).text,
                  std::get<IndexKey::Str>(got[i].first.v).text);
    }
    EXPECT_EQ(got.front(), (KeyEntry{IndexKey::of_str("user0"), PostingList(0)}));
}

// A list with one id stores it inline, and the second push moves it to other storage. The ids stay
// in the order they were pushed, here 7, 3, 9, and are not sorted.
TEST(PostingListTest, KeepsFirstIdInlineAndArrivalOrder) {
    PostingList p(7);
    EXPECT_TRUE(p.is_inline());
    EXPECT_EQ(p.ids(), std::vector<NodeId>{7});
    p.push(3);
    EXPECT_FALSE(p.is_inline());
    p.push(9);
    EXPECT_EQ(p.ids(), (std::vector<NodeId>{7, 3, 9}));
    EXPECT_EQ(p.size(), 3u);
}

TEST(PostingListTest, CopiesAreIndependentAndMovesLeaveOneId) {
    PostingList many(1);
    for (NodeId id = 2; id <= 100; ++id)
        many.push(id);
    PostingList copy = many;
    // Pushing to the copy must leave the original at 100 ids, which fails if the two share
    // storage.
    copy.push(101);
    EXPECT_EQ(many.size(), 100u);
    EXPECT_EQ(copy.size(), 101u);
    PostingList moved = std::move(copy);
    EXPECT_EQ(moved.size(), 101u);
    EXPECT_EQ(moved.ids().back(), 101u);
    // A list holds at least one id, even after a move, so there is no empty state to handle.
    EXPECT_EQ(copy.size(), 1u);  // a moved-from list stays usable
    PostingList one(5);
    // The assignments replace an inline list with a long one, then a long one with an inline one,
    // and finally move a long list over another long one.
    one = many;
    EXPECT_EQ(one, many);
    one = PostingList(8);
    EXPECT_TRUE(one.is_inline());
    EXPECT_EQ(one.ids(), std::vector<NodeId>{8});
    many = std::move(moved);
    EXPECT_EQ(many.size(), 101u);
}

using Entries = std::vector<std::pair<Value, NodeId>>;

// Each value must have a key, because the optional is dereferenced without a check. Null or a date
// cannot be used here.
HashKeyMap hash_of(const Entries& entries) {
    std::vector<std::pair<IndexKey, NodeId>> pairs;
    for (const auto& [v, id] : entries)
        pairs.emplace_back(*index_key_of_value(v), id);
    return HashKeyMap::from_pairs(std::move(pairs));
}
OrderedKeyMap btree_of(const Entries& entries) {
    std::vector<std::pair<IndexKey, NodeId>> pairs;
    for (const auto& [v, id] : entries)
        pairs.emplace_back(*index_key_of_value(v), id);
    return OrderedKeyMap::from_pairs(std::move(pairs));
}

// Person.age has both kinds, built from different data so a probe shows which one answered;
// City.pop has a BTREE index only, Tag.name a HASH index only.
SecondaryIndexes fixture() {
    // Nine entries under seven keys: 3 has ids 1 and 9, and 2 has ids 3 and 4 because 2.0 becomes
    // the same key. In key order the ids are 2, 3, 4, 1, 9, 8, 5, 6, 7, the result of an unbounded
    // range.
    SecondaryIndexes r;
    Entries ages = {{vi(3), 1},     {vf(1.5), 2},  {vi(2), 3}, {vf(2.0), 4}, {vs("x"), 5},
                    {vb(false), 6}, {vb(true), 7}, {vi(5), 8}, {vi(3), 9}};
    r.register_index("Person", "age", IndexKind::BTree, true, 7, std::nullopt, btree_of(ages));
    r.register_index("Person", "age", IndexKind::Hash, true, 1, hash_of({{vi(3), 100}}),
                     std::nullopt);
    r.register_index("City", "pop", IndexKind::BTree, true, 2, std::nullopt,
                     btree_of({{vi(10), 20}, {vi(30), 21}}));
    r.register_index("Tag", "name", IndexKind::Hash, true, 1, hash_of({{vs("t"), 40}}),
                     std::nullopt);
    return r;
}

TEST(SecondaryIndexesTest, RegisterNamesAndDescribes) {
    auto r = fixture();
    ASSERT_EQ(r.infos.size(), 4u);
    // The name is put together from the label, the property and the kind, and the 7 is the count
    // passed at registration.
    EXPECT_EQ(r.infos[0],
              (IndexInfo{"Person_age_auto_btree", "Person", "age", 7, IndexKind::BTree, true}));
    EXPECT_EQ(r.infos[1].name, "Person_age_auto_hash");
    auto pairs = r.indexed_pairs();
    // Person.age has two indexes but is one pair, so four indexes give three pairs.
    EXPECT_EQ(pairs.size(), 3u);
    EXPECT_TRUE(pairs.contains(IndexPair("City", "pop")));
    EXPECT_FALSE(pairs.contains(IndexPair("city", "pop")));
}

TEST(SecondaryIndexesTest, LookupEq) {
    auto r = fixture();
    using Ids = std::optional<std::vector<NodeId>>;
    // An empty list means that an index was searched and has no match. nullopt means that no index
    // could answer, either because the pair has none or because the probe has no key. Mixing up
    // the two would turn "unknown" into "no rows".
    struct Case {
        std::string label, prop;
        Value probe;
        Ids expected;
    } cases[] = {
        {"Person", "age", vi(3), Ids(std::vector<NodeId>{100})},  // the HASH index answers first
        {"Person", "age", vi(2), Ids(std::vector<NodeId>{})},     // ... even when it lacks the key
        {"City", "pop", vf(10.0), Ids(std::vector<NodeId>{20})},  // BTREE only
        {"City", "pop", vs("10"), Ids(std::vector<NodeId>{})},    // a text probe on a numeric index
        {"City", "pop", Value(), std::nullopt},                   // null has no key
        {"Tag", "name", vs("t"), Ids(std::vector<NodeId>{40})},
        {"Tag", "Name", vs("t"), std::nullopt},  // case-sensitive pair
        {"Nope", "x", vi(1), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(r.lookup_eq(c.label, c.prop, c.probe), c.expected) << c.label << "." << c.prop;
    }
}

TEST(SecondaryIndexesTest, LookupRangeAndOrderedEntries) {
    auto r = fixture();
    using B = ValueBound;
    using Ids = std::optional<std::vector<NodeId>>;
    // Bounds are compared as keys, so an excluded 2.0 also shuts out the integer 2: from 1.2 up to
    // 2.0 just id 2, with value 1.5, remains. All kinds share one order, so a range from "a" with
    // no upper end runs on into the booleans. Crossed bounds give an empty list, and a bound
    // without a key gives nullopt.
    struct Case {
        B lo, hi;
        Ids expected;
    } cases[] = {
        {B::unbounded(), B::unbounded(), Ids(std::vector<NodeId>{2, 3, 4, 1, 9, 8, 5, 6, 7})},
        {B::included(vi(2)), B::included(vi(3)), Ids(std::vector<NodeId>{3, 4, 1, 9})},
        {B::excluded(vi(2)), B::excluded(vi(5)), Ids(std::vector<NodeId>{1, 9})},
        {B::included(vf(1.2)), B::excluded(vf(2.0)), Ids(std::vector<NodeId>{2})},
        {B::included(vi(3)), B::included(vi(3)), Ids(std::vector<NodeId>{1, 9})},
        {B::excluded(vi(5)), B::excluded(vi(3)), Ids(std::vector<NodeId>{})},
        {B::excluded(vi(3)), B::included(vi(3)), Ids(std::vector<NodeId>{})},
        {B::included(vs("a")), B::unbounded(), Ids(std::vector<NodeId>{5, 6, 7})},
        {B::included(vb(false)), B::excluded(vb(true)), Ids(std::vector<NodeId>{6})},
        {B::included(Value()), B::unbounded(), std::nullopt},
        {B::unbounded(), B::included(Value(Value::Date{1})), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(r.lookup_range("Person", "age", c.lo, c.hi), c.expected);
    }
    // A hash index has no order, so it cannot answer a range, not even one without bounds.
    EXPECT_EQ(r.lookup_range("Tag", "name", B::unbounded(), B::unbounded()), std::nullopt);

    auto entries = r.ordered_entries("City", "pop");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[1].first, IndexKey::of_int(30));
    EXPECT_EQ((*entries)[1].second, std::vector<NodeId>{21});
    EXPECT_EQ(r.ordered_entries("Tag", "name"), std::nullopt);
}

TEST(SecondaryIndexesTest, DropRemovesFirstOfTheNameAndOnlyItsKind) {
    // The infos are in registration order: the two Person.age indexes, then City.pop, then
    // Tag.name. Giving the last two the same name makes the position decide which is dropped
    // first.
    auto r = fixture();
    r.infos[2].name = "dup";  // City.pop BTREE
    r.infos[3].name = "dup";  // Tag.name HASH
    EXPECT_TRUE(r.drop_index("dup"));
    EXPECT_FALSE(r.btree.contains(IndexPairView("City", "pop")));
    EXPECT_TRUE(r.hash.contains(IndexPairView("Tag", "name")));
    ASSERT_EQ(r.infos.size(), 3u);
    // The entries after the dropped one move up, so Tag is now at position 2.
    EXPECT_EQ(r.infos[2].label, "Tag");
    EXPECT_TRUE(r.drop_index("dup"));
    // Both entries of that name are gone by now, and dropping an unknown name returns false.
    EXPECT_FALSE(r.drop_index("dup"));

    EXPECT_TRUE(r.drop_index("Person_age_auto_hash"));
    // The BTREE index of the same pair now answers equality probes.
    EXPECT_EQ(r.lookup_eq("Person", "age", vi(3)), (std::vector<NodeId>{1, 9}));
    EXPECT_EQ(r.infos.size(), 1u);
}

// The kinds are listed as hash, then btree. Case does not matter, but spaces are not trimmed, so "
// hash" is rejected. Unset, empty and unknown values all build both kinds, and just the unknown
// ones warn. The warning quotes the value in lower case, as "HASHES" shows.
TEST(AutoIndexKindsTest, ParsesSwitchValues) {
    struct Case {
        std::optional<std::string> value;
        AutoIndexKinds kinds;
        std::string warning;
    } cases[] = {
        {std::nullopt, {true, true}, ""},
        {"", {true, true}, ""},
        {"ALL", {true, true}, ""},
        {"both", {true, true}, ""},
        {"BTree", {false, true}, ""},
        {"hash", {true, false}, ""},
        {"None", {false, false}, ""},
        {" hash",
         {true, true},
         "warning: MIRELO_AUTO_INDEX_KINDS=` hash` is not one of both|hash|btree|none; building "
         "both"},
        {"HASHES",
         {true, true},
         "warning: MIRELO_AUTO_INDEX_KINDS=`hashes` is not one of both|hash|btree|none; building "
         "both"},
    };
    for (const auto& c : cases) {
        // Starts out empty, so an accepted value shows up as no text at all.
        std::string warning;
        EXPECT_EQ(parse_auto_index_kinds(c.value, &warning), c.kinds)
            << c.value.value_or("<unset>");
        EXPECT_EQ(warning, c.warning);
    }
}

}  // namespace
}  // namespace mirelo
