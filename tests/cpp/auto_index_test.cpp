/*
 * Writes small graphs to a file, opens them again as a LazyGraphStore and checks the secondary
 * indexes found in its registry_cell. Opening builds a BTree and a Hash index for a label and
 * property whose keys identify the label's nodes, and then replays the index definitions stored in
 * the file. Table cases and a slow reference model check the automatic part; the fixture tests
 * then change the overlay and call create_index by hand. The store shares one registry between
 * automatic and created indexes, so an automatic one can block a create until it is dropped.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "model/graph.h"
#include "store/io.h"
#include "store/lazy.h"
#include "store/secondary_index_io.h"
#include "store_test_support.h"

namespace mirelo {
namespace {

using namespace store_test;

using Ids = std::vector<NodeId>;

// The position of a spec in its vector is the node's id in the tests, so reordering specs changes
// the expected Ids.
struct NodeSpec {
    LabelType labels;
    PropertyMap props;
};

// Only the first three arguments of from_parts are filled; the six empty ones are the edge
// columns, so the graph has no edges.
MemoryGraphStore nodes_only(const std::vector<NodeSpec>& nodes) {
    std::vector<std::string> ids;
    std::vector<LabelType> ls;
    std::vector<PropertyMap> ps;
    for (size_t i = 0; i < nodes.size(); ++i) {
        ids.push_back("n" + std::to_string(i));
        ls.push_back(nodes[i].labels);
        ps.push_back(nodes[i].props);
    }
    return MemoryGraphStore::from_parts(std::move(ids), std::move(ls), std::move(ps), {}, {}, {},
                                        {}, {}, {});
}

std::string temp_path(const std::string& name) {
    return store_test::temp_path("auto_index", name);
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed open
// gives null, so callers must check the pointer with ASSERT_TRUE before they use it.
std::unique_ptr<LazyGraphStore> open_graph(const MemoryGraphStore& g, const std::string& name) {
    const std::string path = temp_path(name);
    EXPECT_TRUE(write_graph_file(g, path).ok());
    auto r = LazyGraphStore::open(path);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? std::move(r).value() : nullptr;
}

// (name, entries) of every descriptor, sorted; the pairs come in hash-map order.
std::vector<std::pair<std::string, uint64_t>> described(const SecondaryIndexes& r) {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const IndexInfo& i : r.infos)
        out.emplace_back(i.name, i.entries);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(AutoIndexes, OnlyPairsWhoseValuesIdentifyEveryNodeOfTheLabel) {
    // The case below stores this NaN and its negation, which differ in the sign bit. They must
    // still count as the same key, although NaN == NaN is false in C++.
    const double nan = std::nan("");
    // The want lists are in name order because described() sorts, which puts each btree entry
    // before its hash entry. A label's node without a usable key, or two equal keys, leaves that
    // label and property with no index at all, not a partial one.
    struct Case {
        const char* name;
        std::vector<NodeSpec> nodes;
        std::vector<std::pair<std::string, uint64_t>> want;
    } cases[] = {
        {"unique emails",
         {{labels({"Person"}), props({{"email", vs("a")}})},
          {labels({"Person"}), props({{"email", vs("b")}})},
          {labels({"Person"}), props({{"email", vs("c")}})}},
         {{"Person_email_auto_btree", 3}, {"Person_email_auto_hash", 3}}},
        {"one node lacks the property",
         {{labels({"Person"}), props({{"email", vs("a")}})}, {labels({"Person"}), props({})}},
         {}},
        {"a list has no key",
         {{labels({"Person"}), props({{"email", vs("a")}})},
          {labels({"Person"}), props({{"email", Value(Value::List{{vs("b")}})}})}},
         {}},
        {"7 and 7.0 collide",
         {{labels({"Person"}), props({{"id", vi(7)}})},
          {labels({"Person"}), props({{"id", vf(7.0)}})}},
         {}},
        {"7 and \"7\" do not collide",
         {{labels({"Person"}), props({{"id", vi(7)}})},
          {labels({"Person"}), props({{"id", vs("7")}})}},
         {{"Person_id_auto_btree", 2}, {"Person_id_auto_hash", 2}}},
        {"NaNs collide",
         {{labels({"Person"}), props({{"x", vf(nan)}})},
          {labels({"Person"}), props({{"x", vf(-nan)}})}},
         {}},
        {"each label judged on its own",
         {{labels({"A", "B"}), props({{"p", vi(1)}})},
          {labels({"A"}), props({{"p", vi(2)}})},
          {labels({"B"}), props({})}},
         {{"A_p_auto_btree", 2}, {"A_p_auto_hash", 2}}},
        {"a one-node label indexes every keyed property",
         {{labels({"Solo"}), props({{"a", vi(1)}, {"b", vs("x")}, {"c", Value(Value::List{})}})}},
         {{"Solo_a_auto_btree", 1},
          {"Solo_a_auto_hash", 1},
          {"Solo_b_auto_btree", 1},
          {"Solo_b_auto_hash", 1}}},
        {"a label carried twice by one node", {{labels({"A", "A"}), props({{"p", vi(1)}})}}, {}},
        {"a collision stays one after later unique keys",
         {{labels({"P"}), props({{"k", vi(1)}})},
          {labels({"P"}), props({{"k", vi(1)}})},
          {labels({"P"}), props({{"k", vi(2)}})}},
         {}},
        {"unlabelled nodes", {{labels({}), props({{"p", vi(1)}})}}, {}},
        {"no nodes", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = open_graph(nodes_only(c.nodes), "auto.db");
        ASSERT_TRUE(s);
        auto registry = s->registry_cell.borrow();
        EXPECT_EQ(described(*registry), c.want);
        for (const IndexInfo& info : registry->infos)
            EXPECT_TRUE(info.is_auto);
        // Each pair registers BTREE then HASH, one after the other.
        for (size_t i = 0; i + 1 < registry->infos.size(); i += 2) {
            // The loop tests i + 1 < size, not i < size - 1, which would wrap around for the cases
            // that expect an empty registry.
            EXPECT_EQ(registry->infos[i].kind, IndexKind::BTree);
            EXPECT_EQ(registry->infos[i + 1].kind, IndexKind::Hash);
            EXPECT_EQ(registry->infos[i].label, registry->infos[i + 1].label);
            EXPECT_EQ(registry->infos[i].prop, registry->infos[i + 1].prop);
        }
    }
}

TEST(AutoIndexes, AnswerProbesOverTheStoredNodes) {
    auto s = open_graph(nodes_only({{labels({"P"}), props({{"k", vi(3)}})},
                                    {labels({"P"}), props({{"k", vf(1.5)}})},
                                    {labels({"P"}), props({{"k", vs("z")}})},
                                    {labels({"P"}), props({{"k", vi(-2)}})},
                                    {labels({"P"}), props({{"k", vs("a")}})},
                                    {labels({"P"}), props({{"k", vi(10)}})},
                                    {labels({"P"}), props({{"k", vs("\xc3\xa9")}})}}),
                        "probe.db");
    ASSERT_TRUE(s);
    auto registry = s->registry_cell.borrow();
    // The stored value is the integer 3 and the probe is the float 3.0; equality goes by numeric
    // value, not by type.
    EXPECT_EQ(registry->lookup_eq("P", "k", vf(3.0)), Ids{0});
    // Numbers by value across integers and floats, then texts bytewise (the two-byte text last).
    EXPECT_EQ(registry->lookup_range("P", "k", ValueBound::unbounded(), ValueBound::unbounded()),
              (Ids{3, 1, 0, 5, 4, 2, 6}));
}

// The automatic indexes as the plain reading of their rule gives them: per (label, property),
// every node carrying the label (counted per occurrence) has a keyed value and no two keys are
// equal; the entries then hold each key with its one node, in key order.
std::map<std::pair<std::string, std::string>, std::vector<KeyEntry>> reference_auto_indexes(
    const std::vector<NodeSpec>& nodes) {
    // Counts label occurrences whether or not the node has any property; this is the total that a
    // property's keyed values must reach below.
    std::map<std::string, size_t> label_counts;
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<IndexKey, NodeId>>> seen;
    for (size_t n = 0; n < nodes.size(); ++n) {
        for (const std::string& label : nodes[n].labels.conjunct_labels()) {
            ++label_counts[label];
            for (const auto& [prop, value] : nodes[n].props) {
                // Nulls and lists yield no key and are left out here, so the pair ends up with
                // fewer entries than the label has nodes.
                if (auto key = index_key_of_value(value))
                    seen[{label, prop}].emplace_back(std::move(*key), NodeId(n));
            }
        }
    }
    std::map<std::pair<std::string, std::string>, std::vector<KeyEntry>> out;
    for (auto& [pair, keyed] : seen) {
        // With three nodes of a label and one null value, keyed holds 2 entries against a count of
        // 3, and the pair is dropped. A node that carries the label twice adds 2 to both sides and
        // passes here, but its two equal keys fail the distinct test.
        if (keyed.size() != label_counts[pair.first])
            continue;
        // Sorting does two jobs: it brings equal keys next to each other, so comparing neighbours
        // is enough to find a repeat, and it gives the entries the order that the BTree walk is
        // compared with.
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
            return IndexKey::cmp(a.first, b.first) < 0;
        });
        bool distinct = true;
        for (size_t i = 1; i < keyed.size(); ++i)
            distinct = distinct && IndexKey::cmp(keyed[i - 1].first, keyed[i].first) != 0;
        if (!distinct)
            continue;
        std::vector<KeyEntry> entries;
        // The keys are moved out of seen, which is fine only because the distinct test has
        // finished with them and no later pass reads this list. As the keys are distinct, each
        // posting list holds a single node.
        for (auto& [key, n] : keyed)
            entries.emplace_back(std::move(key), PostingList(n));
        out.emplace(pair, std::move(entries));
    }
    return out;
}

// Random nodes over three labels and five properties whose values are unique, repeat early,
// repeat only far apart (past what the build's table of recent keys remembers), mix integers
// with equal floats, or are missing, null or lists on some nodes.
std::vector<NodeSpec> random_nodes(std::mt19937_64& rng, size_t count) {
    const char* const names[] = {"A", "B", "C"};
    // With count - 1 the last node gets id 0, the same as node 0, so a label carried by both loses
    // its index on id. With count + 1 the position is never reached and all ids stay unique.
    const uint64_t far_repeat = rng() % 2 ? count - 1 : count + 1;  // at most one late repeat
    std::vector<NodeSpec> nodes;
    for (size_t i = 0; i < count; ++i) {
        std::vector<std::string_view> ls;
        for (int l = 0; l < 3; ++l) {
            if (rng() % 3 == 0)
                ls.push_back(names[l]);
        }
        PropertyMap p;
        p.emplace("id", vi(i == far_repeat ? 0 : int64_t(i)));
        // The number at the end keeps codes unique. The long form puts the difference after 26
        // equal bytes, so comparing only a short prefix of the text would report false repeats.
        std::string code = (rng() % 2 ? "a-shared-prefix-of-twenty-" : "c") + std::to_string(i);
        p.emplace("code", vs(std::move(code)));
        // Values stay distinct although the types mix: node 3 gets 3.0, node 4 gets 4, node 5 gets
        // 5.5 and node 10 gets 10.0. Node i's value is i or i + 0.5, so it never meets another
        // node's.
        p.emplace("x", i % 7 == 3 ? vf(double(i)) : (i % 5 == 0 ? vf(double(i) + 0.5) : vi(i)));
        // Two possible values mean that a label with three or more nodes must repeat one, so such
        // a label gets no index on flag.
        p.emplace("flag", vb(rng() % 2 == 0));
        // About one node in 50 has a list or no value here, and about one in 40 of the others has
        // null. Small labels can therefore be fully keyed on opt, while large ones almost surely
        // have a gap.
        if (rng() % 50 != 0)
            p.emplace("opt", rng() % 40 == 0 ? Value() : vi(int64_t(rng())));
        else if (rng() % 2)
            p.emplace("opt", vl({vi(1)}));
        // Each label is drawn with chance 1/3, so about 8 nodes in 27 have none; these take the
        // type from labels({}), not from from_labels with an empty list.
        nodes.push_back({ls.empty() ? labels({}) : LabelType::from_labels(ls), std::move(p)});
    }
    return nodes;
}

TEST(AutoIndexes, EqualThePlainReadingOfTheRuleOnRandomGraphs) {
    // The fixed seed makes the graphs the same on each run. Adding or reordering a draw in
    // random_nodes changes all later nodes and graphs.
    std::mt19937_64 rng(5);
    const size_t sizes[] = {1, 2, 3, 10, 40, 150, 400, 6000};
    for (const size_t count : sizes) {
        SCOPED_TRACE(count);
        const std::vector<NodeSpec> nodes = random_nodes(rng, count);
        const auto want = reference_auto_indexes(nodes);
        // Below 10 nodes an empty result is allowed, since a single node may well be unlabelled.
        // From 10 on it would mean that the test compares nothing with nothing.
        if (count >= 10) {
            EXPECT_FALSE(want.empty());
        }
        auto s = open_graph(nodes_only(nodes), "random.db");
        ASSERT_TRUE(s);
        auto registry = s->registry_cell.borrow();
        std::vector<std::pair<std::string, uint64_t>> names;
        for (const auto& [pair, entries] : want) {
            for (const char* kind : {"auto_btree", "auto_hash"})
                names.emplace_back(pair.first + "_" + pair.second + "_" + kind, entries.size());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(described(*registry), names);
        for (const auto& [pair, entries] : want) {
            SCOPED_TRACE(pair.first + "." + pair.second);
            const IndexPairView key(pair.first, pair.second);
            ASSERT_TRUE(registry->btree.contains(key));
            ASSERT_TRUE(registry->hash.contains(key));
            const OrderedKeyMap& ordered = registry->btree.find(key)->second;
            // The form of std::equal with four iterators also fails on different lengths, so
            // missing and extra keys are both caught. The hash index is compared as a whole with a
            // map built from the same entries.
            EXPECT_TRUE(std::equal(ordered.begin(), ordered.end(), entries.begin(), entries.end()));
            EXPECT_EQ(registry->hash.find(key)->second,
                      HashKeyMap(std::make_shared<const std::vector<KeyEntry>>(entries)));
        }
    }
}

// Person starts without an automatic index on age: 30 and 30.0 are equal keys and n2's list has
// none. City has one node, so both kinds already exist for its age. Tests rely on this difference
// when they expect a create to succeed or be refused.
class IndexCreationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // n0 :Person {age 30}  n1 :Person {age 30.0}  n2 :Person {age null-free list}
        // n3 :Person {age "x"} n4 :City {age 30}
        s = open_graph(nodes_only({{labels({"Person"}), props({{"age", vi(30)}})},
                                   {labels({"Person"}), props({{"age", vf(30.0)}})},
                                   {labels({"Person"}), props({{"age", Value(Value::List{})}})},
                                   {labels({"Person"}), props({{"age", vs("x")}})},
                                   {labels({"City"}), props({{"age", vi(30)}})}}),
                       "create.db");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use s without
        // checking it again.
        ASSERT_TRUE(s);
    }
    // The mutable borrow of the registry ends when this returns, before a test borrows it to look
    // at the result.
    Result<IndexInfo, std::string> create(std::string name, std::string_view label,
                                          std::string_view prop, IndexKind kind) {
        auto registry = s->registry_cell.borrow_mut();
        return create_index(*registry, *s, std::move(name), label, prop, kind);
    }
    // Adds the node to the overlay of the open store, not to the file. Its id is node_id_base plus
    // its position there: the first added node gets the base itself, the next one the base plus 1.
    NodeId add_node(LabelType l, PropertyMap p) {
        auto ov = s->overlay.borrow_mut();
        ov->nodes.push_back(OverlayNode{std::move(l), std::move(p)});
        return ov->node_id_base + NodeId(ov->nodes.size() - 1);
    }
    std::unique_ptr<LazyGraphStore> s;
};

TEST_F(IndexCreationTest, IndexesTheCurrentGraphAndCountsDistinctKeys) {
    const NodeId a = add_node(labels({"Person"}), props({{"age", vi(30)}}));
    add_node(labels({"Person"}), props({{"age", Value()}}));
    {
        // n3 now holds 31; n0 loses the label.
        auto ov = s->overlay.borrow_mut();
        // Overrides are keyed by node id. The enclosing block gives the overlay back before
        // create() reads the store.
        PropertyOverride o;
        o.changes.emplace("age", vi(31));
        ov->node_property_overrides.emplace(3, o);
        LabelOverride l;
        l.remove("Person");
        ov->node_label_overrides.emplace(0, l);
    }
    auto info = create("by_age", "Person", "age", IndexKind::BTree);
    ASSERT_TRUE(info.ok()) << info.error();
    // Two entries for three indexed nodes: key 30 holds n1 (30.0) and the added node a, key 31
    // holds n3. n0 lost the label, and n2's list and the added null have no key. Unlike an
    // automatic index, a created one accepts repeated keys.
    EXPECT_EQ(*info, (IndexInfo{"by_age", "Person", "age", 2, IndexKind::BTree, false}));
    auto registry = s->registry_cell.borrow();
    EXPECT_EQ(registry->infos.back(), *info);
    EXPECT_EQ(registry->lookup_eq("Person", "age", vi(30)), (Ids{1, a}));
    EXPECT_EQ(registry->lookup_eq("Person", "age", vi(31)), Ids{3});
    // n3's stored "x" is hidden by its override, so the old value must not be found.
    EXPECT_EQ(registry->lookup_eq("Person", "age", vs("x")), Ids{});
}

TEST_F(IndexCreationTest, DuplicatesAreRefusedPerKind) {
    ASSERT_TRUE(create("h", "Person", "age", IndexKind::Hash).ok());
    auto again = create("h2", "Person", "age", IndexKind::Hash);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "a Hash index already exists on (:Person {age}); drop it first");
    // The other kind on the same pair, and a repeated name on another pair, are fine.
    ASSERT_TRUE(create("h", "Person", "age", IndexKind::BTree).ok());
    // No node has a property called name, yet the create succeeds. The name h is now used three
    // times, since the conflict test looks at label, property and kind only.
    ASSERT_TRUE(create("h", "Person", "name", IndexKind::Hash).ok());
    // The automatic indexes count as well: City has one node, so (City, age) has both kinds.
    auto city = create("c", "City", "age", IndexKind::Hash);
    ASSERT_FALSE(city.ok());
    EXPECT_EQ(city.error(), "a Hash index already exists on (:City {age}); drop it first");
    // Dropping goes by index name and frees just the Hash kind on (City, age); the same create
    // that was refused above then works.
    ASSERT_TRUE(s->registry_cell.borrow_mut()->drop_index("City_age_auto_hash"));
    ASSERT_TRUE(create("c", "City", "age", IndexKind::Hash).ok());
    auto b = create("b", "Person", "age", IndexKind::BTree);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), "a BTree index already exists on (:Person {age}); drop it first");
    // The trace is 2 automatic indexes, plus 3 named h, minus the dropped one, plus c, which makes
    // 5. The three refused creates must leave no descriptor behind.
    EXPECT_EQ(s->registry_cell.borrow()->infos.size(), 2u + 3u);  // one auto dropped, one created
}

TEST_F(IndexCreationTest, LabelsWithoutNodesGiveEmptyIndexes) {
    // An unknown label or property is not an error: the index is made with zero entries.
    auto none = create("n", "Nobody", "age", IndexKind::Hash);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->entries, 0u);
    auto missing = create("m", "Person", "nothing", IndexKind::BTree);
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->entries, 0u);
    // A label only an overlay node carries is found by the filtered scan.
    const NodeId a = add_node(labels({"Robot"}), props({{"serial", vi(9)}}));
    // Robot has one node with one key, as City has, but the node was added after the open, so no
    // automatic index exists to refuse this create.
    ASSERT_TRUE(create("r", "Robot", "serial", IndexKind::Hash).ok());
    EXPECT_EQ(s->registry_cell.borrow()->lookup_eq("Robot", "serial", vi(9)), Ids{a});
}

// Both nodes have age 1, so age gets no automatic index and the declared Hash on it is new. The
// emails differ, so that pair has both kinds before the replay starts.
TEST(DeclaredIndexReplay, StoredDefinitionsAreRebuiltAndDuplicatesOfAutoIndexesSkipped) {
    const std::string path = temp_path("replay.db");
    ASSERT_TRUE(write_graph_file(
                    nodes_only({{labels({"Person"}), props({{"email", vs("a")}, {"age", vi(1)}})},
                                {labels({"Person"}), props({{"email", vs("b")}, {"age", vi(1)}})}}),
                    path)
                    .ok());
    {
        // The block closes the pager before the same file is opened as a store.
        auto pg = Pager::open(path, 16);
        ASSERT_TRUE(pg.ok());
        // The entry counts are stored as 0; the count of 1 expected after the open shows that it
        // comes from the rebuild, not from the file.
        const std::vector<IndexInfo> declared{
            {"by_email", "Person", "email", 0, IndexKind::BTree, false},  // an automatic one exists
            {"by_age", "Person", "age", 0, IndexKind::Hash, false},
            {"by_age", "Person", "age", 0, IndexKind::Hash, false},  // a duplicate of the previous
        };
        ASSERT_TRUE(write_index_specs(*pg, declared, 0).ok());
    }
    auto r = LazyGraphStore::open(path);
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto registry = (*r)->registry_cell.borrow();
    // Two automatic indexes on email and one by_age remain. The two skipped definitions neither
    // add a descriptor nor make the open fail.
    ASSERT_EQ(registry->infos.size(), 3u);
    EXPECT_TRUE(registry->infos[0].is_auto);
    EXPECT_TRUE(registry->infos[1].is_auto);
    EXPECT_EQ(registry->infos[2],
              (IndexInfo{"by_age", "Person", "age", 1, IndexKind::Hash, false}));
    // One key with two nodes: this is why entries is 1 while the probe returns both ids.
    EXPECT_EQ(registry->lookup_eq("Person", "age", vi(1)), (Ids{0, 1}));
}

}  // namespace
}  // namespace mirelo
