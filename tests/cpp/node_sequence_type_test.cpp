/*
 * Checks the algebra of node sequences: building them from variable types, reading their ends,
 * testing emptiness, joining them by union, extend and concat, and widening them when they grow.
 * Inputs and expected trees are built with the short helpers below, and most checks compare whole
 * trees, so the nesting and order of union branches matter as much as the nodes in them. Where the
 * label text of a meet is the point, the formatted type is compared instead. Concat also needs a
 * schema, because the node shared by both sides is narrowed to the node types declared there.
 */
#include "typing/node_sequence_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirelo {
namespace {

using Seq = NodeSequenceType;
const SimpleType kInt = SimpleType::Z{};
const SimpleType kStr = SimpleType::S{};

// With the default open record a label alone puts no limit on properties, which is why D("A")
// prints as "A {*}".
DescriptorType D(std::string label, PropertyType props = PropertyType::Open{}) {
    return DescriptorType{LabelType::label(std::move(label)), std::move(props)};
}
DescriptorType AnyD() { return DescriptorType{}; }
// The Zero record is what makes a node uninhabited here. The emptiness and dropped-branch cases
// depend on it, since labels alone don't empty a sequence.
DescriptorType ZeroD(std::string label) { return D(std::move(label), PropertyType::Zero{}); }
VariableType N(DescriptorType d) { return VariableType::node(std::move(d)); }
VariableType N(std::string label) { return N(D(std::move(label))); }
Seq Start(DescriptorType d) { return Seq::Start{std::move(d)}; }
// The last node comes first in the argument list and the prefix second, so nested calls read
// backwards: Step(D("B"), Start(D("A"))) is A followed by B.
Seq Step(DescriptorType d, Seq prev) { return Seq::Step{std::move(d), std::move(prev)}; }
// Builds the union node directly, unlike Seq::union_, which drops Empty and merges equal operands.
// Expected values use it to fix the exact tree shape.
Seq Un(Seq a, Seq b) { return Seq::Union{std::move(a), std::move(b)}; }
const Seq kEmpty = Seq::Empty{};
// The edge's own descriptor is unrestricted and doesn't show up in the expected sequences, which
// hold only the endpoint nodes.
VariableType Dir(VariableType l, VariableType r) {
    return VariableType::EdgeDirectional{AnyD(), std::move(l), std::move(r)};
}
VariableType Und(VariableType l, VariableType r) {
    return VariableType::EdgeNonDirectional{AnyD(), std::move(l), std::move(r)};
}

TEST(NodeSequenceFromType, ElementTypesAndDirections) {
    Seq fwd = Step(D("B"), Start(D("A")));
    Seq bwd = Step(D("A"), Start(D("B")));
    struct Case {
        VariableType type;
        EdgeDirection direction;
        Seq expected;
    };
    // For a directed edge, Right keeps the endpoint order and Left swaps it, while the other two
    // directions give both orders with the forward one first. An undirected edge gives both even
    // when Right or Left is asked for. An endpoint must be a single node type: a union, null or
    // grouped type in a place where one node is needed gives Empty.
    const std::vector<Case> cases = {
        {N("A"), EdgeDirection::Right, Start(D("A"))},
        {Dir(N("A"), N("B")), EdgeDirection::Right, fwd},
        {Dir(N("A"), N("B")), EdgeDirection::Left, bwd},
        {Dir(N("A"), N("B")), EdgeDirection::AnyDirection, Un(fwd, bwd)},
        {Dir(N("A"), N("B")), EdgeDirection::Undirected, Un(fwd, bwd)},
        {Und(N("A"), N("B")), EdgeDirection::Right, Un(fwd, bwd)},
        {Und(N("A"), N("B")), EdgeDirection::Left, Un(fwd, bwd)},
        // Equal endpoints give one Step, even in any direction.
        {Dir(N("A"), N("A")), EdgeDirection::AnyDirection, Step(D("A"), Start(D("A")))},
        {VariableType::make_union(N("A"), Dir(N("A"), N("B"))), EdgeDirection::Right,
         Un(Start(D("A")), fwd)},
        {Dir(VariableType::make_union(N("A"), N("B")), N("B")), EdgeDirection::Right, kEmpty},
        {Dir(N("A"), VariableType::Null{}), EdgeDirection::Right, kEmpty},
        {VariableType::group(N("A"), 1), EdgeDirection::Right, kEmpty},
        {VariableType::Null{}, EdgeDirection::Right, kEmpty},
        {VariableType::Path{}, EdgeDirection::Right, kEmpty},
        {VariableType::scalar(kInt), EdgeDirection::Right, kEmpty},
        {VariableType::Zero{}, EdgeDirection::Right, kEmpty},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Seq::from_variable_type(c.type, c.direction), c.expected)
            << c.type.fmt() << " gave " << Seq::from_variable_type(c.type, c.direction).debug();
    }
    EXPECT_EQ(Seq::from_edge(N("A"), N("B"), EdgeDirection::Right), fwd);
    // Pins the number behind the enumerator, so inserting or reordering directions fails here.
    EXPECT_EQ(static_cast<int>(EdgeDirection::Undirected), 3);
}

TEST(NodeSequenceEnds, FirstLastAndEmptiness) {
    Seq abc = Step(D("C"), Step(D("B"), Start(D("A"))));
    EXPECT_EQ(abc.first_node_type(), N("A"));
    EXPECT_EQ(abc.last_node_type(), N("C"));
    EXPECT_EQ(kEmpty.first_node_type(), VariableType::Zero{});
    EXPECT_EQ(kEmpty.last_node_type(), VariableType::Zero{});
    Seq u = Un(Step(D("B"), Start(D("A"))), Start(D("C")));
    // End types follow branch order, A before C. Equal ends collapse, as in the check two lines
    // on, where both branches end in A and the result is plain A rather than a union.
    EXPECT_EQ(u.first_node_type().fmt(), "⸨A {*}⸩ + ⸨C {*}⸩");
    EXPECT_EQ(u.last_node_type().fmt(), "⸨B {*}⸩ + ⸨C {*}⸩");
    EXPECT_EQ(Un(Start(D("A")), Step(D("A"), Start(D("B")))).last_node_type(), N("A"));

    struct Case {
        Seq seq;
        bool empty;
    };
    // A Step is empty if its own node or its prefix is empty, whereas a union is empty only when
    // both branches are. A closed record with one Zero field counts the same as the Zero record.
    const std::vector<Case> cases = {
        {kEmpty, true},
        {Start(D("A")), false},
        {Start(ZeroD("A")), true},
        {Start(D("A", PropertyType::closed({{"x", SimpleType::Zero{}}}))), true},
        {Step(D("B"), Start(ZeroD("A"))), true},
        {Step(ZeroD("B"), Start(D("A"))), true},
        {Step(D("B"), Start(D("A"))), false},
        {Un(Start(ZeroD("A")), Start(D("B"))), false},
        {Un(Start(ZeroD("A")), kEmpty), true},
        // Labels never make a sequence empty.
        {Start(DescriptorType{LabelType::make_and(LabelType::label("A"),
                                                  LabelType::make_neg(LabelType::label("A"))),
                              PropertyType::Open{}}),
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.seq.is_empty(), c.empty) << c.seq.debug();
}

TEST(NodeSequenceCombine, UnionAndExtend) {
    EXPECT_EQ(Seq::union_(kEmpty, Start(D("A"))), Start(D("A")));
    EXPECT_EQ(Seq::union_(Start(D("A")), kEmpty), Start(D("A")));
    EXPECT_EQ(Seq::union_(Start(D("A")), Start(D("A"))), Start(D("A")));
    EXPECT_EQ(Seq::union_(Start(D("A")), Start(D("B"))), Un(Start(D("A")), Start(D("B"))));
    EXPECT_EQ(Seq::union_all({}), kEmpty);
    // The fold runs from the left and compares a new member with the whole union so far, not with
    // its branches. A skips Empty and takes B to give (A, B). The final A differs from that pair,
    // so it is appended and the duplicate stays.
    EXPECT_EQ(Seq::union_all({Start(D("A")), kEmpty, Start(D("B")), Start(D("A"))}),
              Un(Un(Start(D("A")), Start(D("B"))), Start(D("A"))));

    Seq a = Start(D("A"));
    struct Case {
        VariableType type;
        Seq expected;
    };
    // Extending distributes over a union of node types and drops the branches that are empty. A
    // group of depth 0 acts as the bare node. Types that aren't nodes, such as a path or an edge,
    // give Empty instead of leaving the prefix unchanged.
    const std::vector<Case> cases = {
        {N("B"), Step(D("B"), a)},
        {VariableType::group(N("B"), 0), Step(D("B"), a)},
        {VariableType::make_union(N("B"), N("C")), Un(Step(D("B"), a), Step(D("C"), a))},
        {N(ZeroD("B")), kEmpty},
        {VariableType::make_union(N(ZeroD("B")), N("C")), Step(D("C"), a)},
        {VariableType::Null{}, kEmpty},
        {VariableType::Path{}, kEmpty},
        {Dir(N("A"), N("B")), kEmpty},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Seq::extend(a, c.type), c.expected) << c.type.fmt();
    }
    // The checker's path-type cons: a first node and the last node of another sequence.
    Seq t = Step(D("C"), Start(D("B")));
    EXPECT_EQ(Seq::extend(Seq::from_variable_type(t.first_node_type(), EdgeDirection::Right),
                          t.last_node_type()),
              Step(D("C"), Start(D("B"))));
}

TEST(NodeSequenceConcat, JunctionMetAndNarrowedToSchema) {
    PropertyType name = PropertyType::closed({{"name", kStr}});
    PropertyType pop = PropertyType::closed({{"name", kStr}, {"pop", kInt}});
    VariableType person = N(D("Person", name));
    VariableType city = N(D("City", pop));
    SchemaRef schema = Schema::create({person, city}, {});
    SchemaRef none = Schema::create({}, {});
    // Argument order is visible in the resulting label, so the expected values must nest their
    // meets exactly as concat does, with the schema type on the left.
    auto meet = [](const DescriptorType& a, const DescriptorType& b) {
        return DescriptorType::meet(a, b);
    };
    DescriptorType person_d = D("Person", name);
    DescriptorType city_d = D("City", pop);

    // Start(*) joined to (B)->(C): the junction becomes every schema node type, in schema order.
    Seq junction_any = Step(D("C"), Start(AnyD()));
    EXPECT_EQ(Seq::concat(*schema, Start(AnyD()), junction_any),
              Step(D("C"), Un(Start(meet(person_d, meet(AnyD(), AnyD()))),
                              Start(meet(city_d, meet(AnyD(), AnyD()))))));
    // The junction descriptor is met p's side first, then with the schema type.
    SchemaRef permissive = Schema::permissive();
    Seq ab = Seq::concat(*permissive, Start(D("A")), Start(D("B")));
    ASSERT_TRUE(ab.is<Seq::Start>());
    EXPECT_EQ(ab.get_if<Seq::Start>()->desc.fmt(), "(* & (A & B)) {*}");
    // The open record only asks for name, yet the result is the schema's closed record with pop as
    // well. The City labels from both sides and the schema reduce to a single City.
    Seq narrowed = Seq::concat(*schema, Start(D("City", PropertyType::open({{"name", kStr}}))),
                               Start(D("City")));
    EXPECT_EQ(narrowed, Start(D("City", pop)));
    // No fitting node type: Empty.
    EXPECT_EQ(Seq::concat(*none, Start(D("A")), Step(D("C"), Start(D("B")))), kEmpty);
    EXPECT_EQ(Seq::concat(*schema, Start(D("Town")), Start(AnyD())), kEmpty);
    // The nodes of p before its last are kept; those of q after its first are appended.
    Seq p = Step(AnyD(), Start(D("Q")));
    Seq q = Step(D("Z"), Start(D("City")));
    Seq pq = Seq::concat(*schema, p, q);
    // Neither Q nor Z is declared in the schema, yet both survive, because only the junction is
    // checked against it.
    EXPECT_EQ(pq.first_node_type(), N("Q"));
    EXPECT_EQ(pq.last_node_type(), N("Z"));
    ASSERT_TRUE(pq.is<Seq::Step>());
    // The outer Step is Z, so its prefix ends at the junction. Only City fits there, and the
    // unrestricted end of p takes on its closed record.
    const Seq& mid = *pq.get_if<Seq::Step>()->previous;
    EXPECT_EQ(mid.last_node_type().fmt(), "⸨(City & *) {name:str,pop:int}⸩");
    // Empty on either side.
    EXPECT_EQ(Seq::concat(*schema, kEmpty, Start(AnyD())), kEmpty);
    EXPECT_EQ(Seq::concat(*schema, Start(AnyD()), kEmpty), kEmpty);
    // Unions distribute; an empty branch is dropped.
    Seq either = Un(Start(D("Person")), Start(D("Town")));
    EXPECT_EQ(Seq::concat(*schema, either, Start(AnyD())).last_node_type().fmt(),
              "⸨(Person & *) {name:str}⸩");
    EXPECT_EQ(Seq::concat(*schema, Start(AnyD()), Un(Start(D("Town")), Start(D("City"))))
                  .last_node_type()
                  .fmt(),
              "⸨(City & *) {name:str,pop:int}⸩");
    // A step whose own node is empty empties the whole result.
    EXPECT_EQ(Seq::concat(*schema, Start(AnyD()), Step(ZeroD("B"), Start(AnyD()))), kEmpty);
}

TEST(NodeSequenceConcat, CandidatesInSchemaOrder) {
    VariableType a = N(D("A", PropertyType::closed({})));
    VariableType b = N(D("B", PropertyType::closed({})));
    // B is declared before A so that schema order differs from alphabetical order and the two
    // can't be confused.
    SchemaRef schema = Schema::create({b, a}, {});
    std::vector<VariableType> c = schema_node_candidates(*schema, N(AnyD()));
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].fmt(), "⸨(B & *) {}⸩");
    EXPECT_EQ(c[1].fmt(), "⸨(A & *) {}⸩");
    EXPECT_TRUE(schema_node_candidates(*schema, N("C")).empty());
}

TEST(NodeSequenceDepth, JunctionWithManyCandidates) {
    // The unrestricted junction matches each of these labels, so the joined sequence carries a
    // union of 150000 members. Copying, comparing, testing or destroying it with one stack frame
    // per nested union could exhaust the stack.
    constexpr int kTypes = 150000;
    std::vector<VariableType> nodes;
    for (int i = 0; i < kTypes; ++i) nodes.push_back(N("L" + std::to_string(i)));
    SchemaRef schema = Schema::create(std::move(nodes), {});
    Seq joined = Seq::concat(*schema, Start(AnyD()), Step(D("Z"), Start(AnyD())));
    Seq copy = joined;
    EXPECT_TRUE(copy == joined);
    EXPECT_FALSE(joined.is_empty());
    EXPECT_EQ(joined.last_node_type(), N("Z"));
    VariableType first = joined.first_node_type();
    EXPECT_TRUE(first.is<VariableType::Union>());
    // Sends the large union back in as input, so building from a type and extending are exercised
    // at the same size as concat.
    Seq extended = Seq::extend(Seq::from_variable_type(first, EdgeDirection::Right), N("Q"));
    EXPECT_FALSE(extended.is_empty());
}

TEST(NodeSequenceWiden, KeepsTheEndsOfEveryNonEmptySequence) {
    // A, B, A and C, B, A share their ends (A ... A and C ... A): one pair each; the member
    // through an empty record is dropped; a one-node member stays one node.
    Seq aba = Step(D("A"), Step(D("B"), Start(D("A"))));
    Seq cba = Step(D("A"), Step(D("B"), Start(D("C"))));
    // Has the same ends as cba, C and A, but another middle node. Widening forgets the middle, so
    // both yield one pair.
    Seq caa = Step(D("A"), Step(D("A"), Start(D("C"))));
    Seq dead = Step(D("B"), Step(ZeroD("Z"), Start(D("A"))));
    struct Case {
        Seq input;
        Seq expected;
    };
    const std::vector<Case> cases = {
        {Un(Un(aba, cba), Un(caa, dead)), Un(Step(D("A"), Start(D("A"))), Step(D("A"), Start(D("C"))))},
        {Un(Start(D("A")), aba), Un(Start(D("A")), Step(D("A"), Start(D("A"))))},
        // Ends under a union inside a step: one pair per first node.
        {Step(D("B"), Un(Start(D("A")), Start(D("C")))), Un(Step(D("B"), Start(D("A"))), Step(D("B"), Start(D("C"))))},
        {dead, kEmpty},
        {kEmpty, kEmpty},
    };
    for (const auto& c : cases) {
        Seq w = c.input.widened();
        EXPECT_EQ(w, c.expected) << c.input.debug();
        // Emptiness is checked against the input rather than the expected value, since widening
        // must not turn an empty sequence into a possible one or the reverse.
        EXPECT_EQ(w.is_empty(), c.input.is_empty()) << c.input.debug();
        EXPECT_EQ(w.first_node_type().fmt(), c.expected.first_node_type().fmt());
    }
}

TEST(NodeSequenceWiden, TooManyPairsKeepOnlyTheLastNodes) {
    Seq many = kEmpty;
    // The inclusive bound makes one more distinct first node than kMaxWidenedEnds allows. All
    // members end in L, so the fallback keeps L and replaces the first node with the unrestricted
    // descriptor.
    for (size_t i = 0; i <= Seq::kMaxWidenedEnds; ++i) {
        many = Seq::union_(std::move(many), Step(D("L"), Start(D("F" + std::to_string(i)))));
    }
    EXPECT_EQ(many.widened(), Step(D("L"), Start(AnyD())));
    // Small sequences are left as they are; long ones shrink below the bound.
    Seq small = Step(D("B"), Start(D("A")));
    EXPECT_EQ(Seq::bounded(small), small);
    EXPECT_LE(Seq::bounded(many).size_at_most(Seq::kWidenAbove), Seq::kWidenAbove);
}

}  // namespace
}  // namespace mirelo
