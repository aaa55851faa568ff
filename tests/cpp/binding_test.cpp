// Binding rows and envs: the combination rules the joins, repetition and OPTIONAL MATCH rely
// on, and the equality and hash of element bindings used as memo keys.
#include "runtime/binding.h"

#include <gtest/gtest.h>

#include <boost/unordered/unordered_flat_set.hpp>

#include "base/result.h"

namespace mirelo {
namespace {

// These short builders keep the case tables below readable. They check nothing, so a table can
// also hold forms such as an empty path.
ElementBinding N(NodeId id) {
    return ElementBinding::Node{id};
}
ElementBinding E(EdgeId id) {
    return ElementBinding::Edge{id};
}
ElementBinding U(EdgeId id) {
    return ElementBinding::UndirectedEdge{id};
}
ElementBinding G(std::vector<ElementBinding> items) {
    return ElementBinding::Group{std::move(items)};
}
ElementBinding P(std::vector<ElementBinding> items) {
    return ElementBinding::Path{std::move(items)};
}
// A name bound to null is still a bound name; the tests below keep it apart from a name with no
// binding.
const ElementBinding kNull = ElementBinding::Null{};

// The env's element bindings as "name=debug" texts in name order, then its values.
std::string text(const BindingEnv& env) {
    // The map sorts by name, so the expected texts do not depend on the order in which the env
    // stores its bindings. Each entry ends in a space, hence the space that closes the expected
    // texts.
    std::map<std::string, std::string> parts;
    for (const auto& e : env.elements())
        parts[e.name] = e.binding.to_value().debug_text();
    std::string out;
    for (const auto& [k, v] : parts)
        out += k + "=" + v + " ";
    // One name may be bound both as an element and as a value. Without the clear, the elements
    // would be printed a second time with the "$" prefix.
    parts.clear();
    for (const auto& e : env.values())
        parts[e.name] = e.value.debug_text();
    for (const auto& [k, v] : parts)
        out += "$" + k + "=" + v + " ";
    return out;
}

// The key is fixed and the hasher is new for each call, so two results can be compared with each
// other.
uint64_t hash_of(const ElementBinding& b) {
    SipHasher13 h(SipKey{3, 4});
    b.hash(h);
    return h.finish();
}

// Inequality has to hold in both directions, and equal bindings must hash alike or the memo set
// would miss them. Different hashes for different bindings are more than a hash owes; the fixed
// key makes that check repeatable for these pairs.
TEST(ElementBindingOps, InequalityHashAndValue) {
    struct Case {
        ElementBinding a, b;
        bool differ;
    };
    // The kind counts as well as the content: a node and an edge with id 1 differ, as do an empty
    // group and an empty path. Length and nested items count too, down to the node inside an inner
    // group.
    const Case cases[] = {
        {N(1), N(1), false},
        {N(1), N(2), true},
        {N(1), E(1), true},
        {E(1), U(1), true},
        {kNull, kNull, false},
        {G({}), G({}), false},
        {G({}), P({}), true},
        {G({N(1)}), G({N(1), N(1)}), true},
        {G({E(1), G({N(2)})}), G({E(1), G({N(2)})}), false},
        {G({E(1), G({N(2)})}), G({E(1), G({N(3)})}), true},
        {P({N(1), E(2), N(3)}), P({N(1), E(2), N(3)}), false},
        {P({N(1), E(2), N(3)}), P({N(1), U(2), N(3)}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.to_value().debug_text() + " vs " + c.b.to_value().debug_text());
        EXPECT_EQ(c.a.ne(c.b), c.differ);
        EXPECT_EQ(c.b.ne(c.a), c.differ);
        EXPECT_EQ(hash_of(c.a) == hash_of(c.b), !c.differ);
    }
    // The value form drops whether an edge is directed: U(4) prints as Edge(4), while E(1) and
    // U(1) are different bindings. The memo keys therefore have to compare bindings and not their
    // printed values.
    EXPECT_EQ(U(4).to_value().debug_text(), "Edge(4)");
    EXPECT_EQ(kNull.to_value().debug_text(), "Null");
    EXPECT_EQ(G({N(1), kNull}).to_value().debug_text(), "List([Node(1), Null])");
    EXPECT_EQ(P({N(1), E(2), N(3)}).to_value().debug_text(), "Path([Node(1), Edge(2), Node(3)])");

    // The second insert repeats the first. An empty path in place of the empty group makes a new
    // key, and so does the shorter key that is a prefix of the others, which gives 3.
    boost::unordered_flat_set<BindingKey, BindingKeyHash, BindingKeyEqual> keys;
    keys.insert({N(1), G({})});
    keys.insert({N(1), G({})});
    keys.insert({N(1), P({})});
    keys.insert({N(1)});
    EXPECT_EQ(keys.size(), 3u);
}

TEST(BindingEnvOps, BindAndLookUp) {
    // Without a name there is nothing to bind to, so the env stays empty.
    EXPECT_TRUE(BindingEnv::single(std::optional<std::string>{}, N(1)).empty());
    BindingEnv env = BindingEnv::single(std::optional<std::string>{"a"}, N(1));
    env.bind_element("a", N(2));  // replaces
    // Elements and values are kept apart, so this leaves the element "a" as it is.
    env.bind_value("a", Value::Int{5});
    EXPECT_EQ(text(env), "a=Node(2) $a=Int(5) ");
    EXPECT_EQ(env.element("b"), nullptr);
    EXPECT_EQ(env.value("b"), nullptr);

    env.bind_element("n", kNull);
    // The order of these two calls matters. "x" is made null first and then counts as bound, so
    // the second call fills in "y" alone; the other way round "x" would be an empty group. The
    // null that "n" already had is left by both.
    env.bind_missing_as_null({"a", "n", "x"});
    env.bind_missing_as_empty_group({"a", "n", "x", "y"});
    EXPECT_EQ(text(env), "a=Node(2) n=Null x=Null y=List([]) $a=Int(5) ");
    EXPECT_TRUE(env.element("y")->is<ElementBinding::Group>());
    // "a" is bound as an element and as a value but is listed once. The names of values count too,
    // as "v" shows below.
    EXPECT_EQ(env.bound_names(), (NameSet{"a", "n", "x", "y"}));
    env.bind_value("v", Value::Int{1});
    EXPECT_EQ(env.bound_names(), (NameSet{"a", "n", "v", "x", "y"}));

    // Wrapping adds one group level to each element, also to one that is a group already, so "g"
    // becomes a list in a list. Values such as "d" are left alone.
    BindingEnv w = BindingEnv::single("a", N(1));
    w.bind_element("g", G({E(3)}));
    w.bind_value("d", Value::Float{1});
    w.wrap_groups();
    EXPECT_EQ(text(w), "a=List([Node(1)]) g=List([List([Edge(3)])]) $d=Float(1.0) ");
}

// Names that one side alone binds are kept from either side, "y" from the first and "e" from the
// second; on a clash the second replaces the first, for elements and values alike.
TEST(BindingEnvOps, MergedLetsTheSecondWin) {
    BindingEnv a = BindingEnv::single("x", N(1));
    a.bind_element("y", N(2));
    a.bind_value("d", Value::Int{1});
    BindingEnv b = BindingEnv::single("x", N(9));
    b.bind_value("d", Value::Int{2});
    b.bind_value("e", Value::Int{3});
    EXPECT_EQ(text(BindingEnv::merged(a, b)), "x=Node(9) y=Node(2) $d=Int(2) $e=Int(3) ");
    EXPECT_EQ(text(a), "x=Node(1) y=Node(2) $d=Int(1) ");  // inputs untouched
}

// Unlike merged, merge follows the first env. Groups bound in both are joined, the first's items
// ahead; "x" keeps the first's node, "only" is dropped because the first does not bind it, and no
// value is carried over from either side.
TEST(BindingEnvOps, MergeConcatenatesGroupsOfTheFirst) {
    BindingEnv first = BindingEnv::single("g", G({E(1)}));
    first.bind_element("x", N(1));
    first.bind_element("h", G({N(1)}));
    first.bind_value("d", Value::Int{1});
    BindingEnv second = BindingEnv::single("g", G({E(2), E(3)}));
    second.bind_element("x", N(7));
    second.bind_element("h", N(8));  // not a group: the first's binding stays
    second.bind_element("only", N(5));
    second.bind_value("d", Value::Int{2});
    EXPECT_EQ(text(BindingEnv::merge(first, second)),
              "g=List([Edge(1), Edge(2), Edge(3)]) h=List([Node(1)]) x=Node(1) ");
}

// Two envs are compatible when the names they share are bound to equal things, so a name on one
// side alone does not matter. Null is no wildcard here: it agrees with null but not with a node.
// The loop asks in both directions because the answer must not depend on the order.
TEST(BindingEnvOps, Compatibility) {
    struct Case {
        BindingEnv a, b;
        bool compatible;
    };
    auto env = [](std::vector<std::pair<std::string, ElementBinding>> elements,
                  std::vector<std::pair<std::string, Value>> values = {}) {
        BindingEnv e;
        for (auto& [k, v] : elements)
            e.bind_element(k, v);
        for (auto& [k, v] : values)
            e.bind_value(k, v);
        return e;
    };
    const Case cases[] = {
        {env({}), env({}), true},
        {env({{"x", N(1)}}), env({{"y", N(2)}}), true},
        {env({{"x", N(1)}}), env({{"x", N(1)}, {"y", N(2)}}), true},
        {env({{"x", N(1)}}), env({{"x", N(2)}}), false},
        {env({{"x", kNull}}), env({{"x", N(1)}}), false},
        {env({{"x", kNull}}), env({{"x", kNull}}), true},
        {env({{"x", E(1)}}), env({{"x", U(1)}}), false},
        {env({{"g", G({})}}), env({{"g", G({})}}), true},
        {env({}, {{"d", Value::Int{1}}}), env({}, {{"d", Value::Int{1}}}), true},
        // Values compare structurally: Int 1 and Float 1.0 are different bindings.
        {env({}, {{"d", Value::Int{1}}}), env({}, {{"d", Value::Float{1}}}), false},
        // An element and a value of one name never meet.
        {env({{"d", N(1)}}), env({}, {{"d", Value::Int{1}}}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text(c.a) + "| " + text(c.b));
        EXPECT_EQ(BindingEnv::compatible(c.a, c.b), c.compatible);
        EXPECT_EQ(BindingEnv::compatible(c.b, c.a), c.compatible);
    }
}

TEST(BindingRowOps, PathsExtendConcatAndJoin) {
    BindingRow row(BindingPath{N(0)}, BindingEnv::single("a", N(0)));
    // The added piece begins with the node where the path ends, and that node is kept once: [0]
    // and [0, 5, 1] give [0, 5, 1]. The env passed in replaces the row's own, so "a" is gone.
    BindingRow ext = row.extend_last_path({N(0), E(5), N(1)}, BindingEnv::single("b", N(1)));
    ASSERT_EQ(ext.paths.size(), 1u);
    EXPECT_EQ(P(ext.last_path()).to_value().debug_text(), "Path([Node(0), Edge(5), Node(1)])");
    EXPECT_EQ(text(ext.env), "b=Node(1) ");
    EXPECT_EQ(text(row.with_env(BindingEnv{}).env), "");

    // A row without paths can be extended and stays without paths, but asking for its last path or
    // its start is a fault. concat depends on the side: it throws when the second row lacks a path
    // and gives a row without paths when the first does.
    BindingRow no_paths;
    EXPECT_TRUE(no_paths.extend_last_path({N(0), E(5), N(1)}, BindingEnv{}).paths.empty());
    EXPECT_THROW((void)no_paths.last_path(), InternalFault);
    EXPECT_THROW((void)no_paths.starts_in(std::set<NodeId>{0}), InternalFault);
    EXPECT_THROW((void)BindingRow::concat(row, no_paths), InternalFault);
    EXPECT_TRUE(BindingRow::concat(no_paths, row).paths.empty());

    // Each lap binds "e" to a single edge. lap_rows turns these into groups so that concat can
    // join them to [1, 2]; merging plain edges would keep the first. The node shared by both laps,
    // 1, appears once in the joined path.
    BindingRows laps =
        lap_rows({BindingRow(BindingPath{N(0), E(1), N(1)}, BindingEnv::single("e", E(1))),
                  BindingRow(BindingPath{N(1), E(2), N(2)}, BindingEnv::single("e", E(2)))});
    BindingRow two = BindingRow::concat(laps[0], laps[1]);
    EXPECT_EQ(P(two.last_path()).to_value().debug_text(),
              "Path([Node(0), Edge(1), Node(1), Edge(2), Node(2)])");
    EXPECT_EQ(text(two.env), "e=List([Edge(1), Edge(2)]) ");
    EXPECT_TRUE(two.starts_in(std::set<NodeId>{0}));
    EXPECT_FALSE(two.starts_in(std::set<NodeId>{1}));
    // A path with no items starts nowhere and gives false, whereas a row with no path at all
    // throws.
    EXPECT_FALSE(BindingRow(BindingPath{}, BindingEnv{}).starts_in(std::set<NodeId>{0}));

    // A join lines up the paths of both rows, left before right, without linking them. The env is
    // the one handed in; "a" and "b" are not merged into it.
    BindingRow joined = BindingRow::join(row, ext, BindingEnv::single("z", N(3)));
    ASSERT_EQ(joined.paths.size(), 2u);
    EXPECT_EQ(P(joined.paths[0]).to_value().debug_text(), "Path([Node(0)])");
    EXPECT_EQ(P(joined.last_path()).to_value().debug_text(), "Path([Node(0), Edge(5), Node(1)])");
    EXPECT_EQ(text(joined.env), "z=Node(3) ");

    BindingRows a = {row}, b = {ext, two};
    // The rows of b are moved behind those of a, 1 + 2 = 3, and b must come back empty.
    rows_append(a, std::move(b));
    EXPECT_EQ(a.size(), 3u);
    EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace mirelo
