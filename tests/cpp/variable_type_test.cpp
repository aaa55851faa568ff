/*
 * Builds variable types by hand and checks how they print, compare and combine under conformance,
 * attribute lookup, union, meet, emptiness and restriction to a schema. Short helpers turn labels,
 * property records and nested types into values, and the tests feed these through tables whose
 * expected results are mostly printed text. A change to fmt() therefore shows up as failures in
 * the algebra tests as well. The tests share just the constant leaf types and do not depend on
 * each other's order.
 */
#include "typing/variable_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirelo {
namespace {

const SimpleType kInt = SimpleType::Z{};
const SimpleType kStr = SimpleType::S{};
const SimpleType kNull = SimpleType::Null{};
const SimpleType kZero = SimpleType::Zero{};
// The two families of constants are not interchangeable: kZero needs Sc to become a VariableType,
// and Sc(kZero) is not kZeroVar even though both print as ⊥.
const VariableType kNullVar = VariableType::Null{};
const VariableType kPath = VariableType::Path{};
const VariableType kZeroVar = VariableType::Zero{};

DescriptorType D(LabelType label, PropertyType props = PropertyType::Open{}) {
    return DescriptorType{std::move(label), std::move(props)};
}
// Wraps a plain name into a single label, so the inner call picks the LabelType overload instead
// of calling itself.
DescriptorType D(std::string label, PropertyType props = PropertyType::Open{}) {
    return D(LabelType::label(std::move(label)), std::move(props));
}
DescriptorType AnyD() {
    return D(LabelType::Star{});
}
VariableType N(DescriptorType d) {
    return VariableType::node(std::move(d));
}
VariableType N(std::string label, PropertyType props = PropertyType::Open{}) {
    return N(D(std::move(label), std::move(props)));
}
VariableType Dir(DescriptorType d, VariableType l, VariableType r) {
    return VariableType::EdgeDirectional{std::move(d), std::move(l), std::move(r)};
}
VariableType Und(DescriptorType d, VariableType l, VariableType r) {
    return VariableType::EdgeNonDirectional{std::move(d), std::move(l), std::move(r)};
}
// Keeps both sides exactly as given. A zero member stays, as in path + Null + ⊥, whereas union_
// would drop it.
VariableType U(VariableType a, VariableType b) {
    return VariableType::make_union(std::move(a), std::move(b));
}
// m is the guaranteed number of repetitions, a lower bound: 3 prints as [3..] and 0 prints no
// suffix.
VariableType G(VariableType t, uint64_t m) {
    return VariableType::group(std::move(t), m);
}
VariableType Sc(SimpleType t) {
    return VariableType::scalar(std::move(t));
}
PropertyType O(TypeMap m) {
    return PropertyType::open(std::move(m));
}
// A closed record rules out unlisted keys: reading one gives null, where an open record gives *.
// C({}) thus means no properties at all, unlike the open default.
PropertyType C(TypeMap m) {
    return PropertyType::closed(std::move(m));
}

TEST(VariableTypeText, Forms) {
    struct Case {
        VariableType type;
        std::string text;
    };
    // A star label with an empty open record shortens to *, but it keeps its braces once the
    // record lists a key or is closed. A named label prints {*} even with nothing listed.
    const std::vector<Case> cases = {
        {N(AnyD()), "⸨*⸩"},
        {N("Person", C({{"name", kStr}})), "⸨Person {name:str}⸩"},
        {N(D(LabelType::make_and(LabelType::label("A"), LabelType::label("B")),
             O({{"age", kInt}}))),
         "⸨(A & B) {age:int,*}⸩"},
        {N(D(LabelType::make_and(LabelType::label("A"), LabelType::label("B")),
             C({{"age", kInt}}))),
         "⸨(A & B) {age:int}⸩"},
        {N(D(LabelType::Star{}, O({{"name", kStr}}))), "⸨* {name:str,*}⸩"},
        {N(D(LabelType::Star{}, C({}))), "⸨* {}⸩"},
        {N("Person"), "⸨Person {*}⸩"},
        {Dir(D("KNOWS"), N("A"), N("B")), "⸨A {*}⸩-[KNOWS {*}]->⸨B {*}⸩"},
        {Und(AnyD(), N(AnyD()), N(AnyD())), "⸨*⸩-[*]-⸨*⸩"},
        {U(N("A"), kNullVar), "⸨A {*}⸩ + Null"},
        {U(U(kPath, kNullVar), kZeroVar), "path + Null + ⊥"},
        {G(kPath, 0), "group<path>"},
        {G(kPath, 3), "group<path>[3..]"},
        {kNullVar, "Null"},
        {kPath, "path"},
        {Sc(SimpleType::make_union(kInt, kNull)), "int | null"},
        {kZeroVar, "⊥"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.type.fmt(), c.text) << c.type.debug();
        EXPECT_EQ(fmt::format("{}", c.type), c.text);
    }
    EXPECT_EQ(G(Sc(kInt), 2).debug(), "Group(Scalar(Z), 2)");
}

TEST(VariableTypeText, PermissiveSchema) {
    SchemaRef s = Schema::permissive();
    // The sizes are asserted, not expected, because the indexing below would run past the end of a
    // shorter list.
    ASSERT_EQ(s->nodes.size(), 1u);
    ASSERT_EQ(s->edges.size(), 2u);
    EXPECT_EQ(s->nodes[0].fmt(), "⸨*⸩");
    EXPECT_EQ(s->edges[0].fmt(), "⸨*⸩-[*]->⸨*⸩");
    EXPECT_EQ(s->edges[1].fmt(), "⸨*⸩-[*]-⸨*⸩");
    EXPECT_EQ(*s, *Schema::permissive());
    // Every element conforms to it, in both directions of the equivalence test.
    VariableType node = N("Person", C({{"name", kStr}}));
    VariableType edge = Dir(D("R", C({})), N("A", C({})), N(D(LabelType::Star{}, C({}))));
    EXPECT_TRUE(VariableType::may_conform_to(node, s->nodes[0]));
    EXPECT_TRUE(VariableType::may_conform_to(s->nodes[0], node));
    EXPECT_TRUE(VariableType::may_conform_to(edge, s->edges[0]));
    EXPECT_TRUE(VariableType::may_conform_to(s->edges[0], edge));
    EXPECT_FALSE(VariableType::may_conform_to(edge, s->edges[1]));
}

TEST(VariableTypeEquality, StructuralAndDeepCopy) {
    EXPECT_EQ(G(N("A"), 1), G(N("A"), 1));
    EXPECT_NE(G(N("A"), 1), G(N("A"), 2));
    // Union equality is positional: A + Null and Null + A hold the same members but are different
    // values.
    EXPECT_NE(U(N("A"), kNullVar), U(kNullVar, N("A")));
    EXPECT_NE(Dir(AnyD(), N("A"), N("B")), Und(AnyD(), N("A"), N("B")));
    EXPECT_NE(Dir(AnyD(), N("A"), N("B")), Dir(AnyD(), N("B"), N("A")));
    EXPECT_NE(Sc(kInt), Sc(kStr));
    EXPECT_EQ(kPath, VariableType(VariableType::Path{}));
    VariableType original = Dir(AnyD(), N("A"), N("B"));
    VariableType copy = original.clone();
    // Writes through the copy's left endpoint. If clone() shared endpoints, the label Z would also
    // show in the original's text.
    copy.get_if<VariableType::EdgeDirectional>()->left->get_if<VariableType::Node>()->desc.label =
        LabelType::label("Z");
    EXPECT_EQ(original.fmt(), "⸨A {*}⸩-[*]->⸨B {*}⸩");
    EXPECT_EQ(copy.fmt(), "⸨Z {*}⸩-[*]->⸨B {*}⸩");
}

TEST(DescriptorTypeAlgebra, TextAndMayConformTo) {
    EXPECT_EQ(AnyD().fmt(), "*");
    EXPECT_EQ(D("Person").fmt(), "Person {*}");
    EXPECT_EQ(D(LabelType::Star{}, C({})).fmt(), "* {}");
    struct Case {
        DescriptorType x, y;
        bool conforms;
    };
    // Conformance asks whether a value could fit, not whether it must. A star without properties
    // may be a City and passes; a closed record with name cannot fit a closed empty one.
    const std::vector<Case> cases = {
        {D("Person", C({{"name", kStr}})), D("Person", O({})), true},
        {D("Person", C({{"name", kStr}})), D("Person", C({})), false},
        {D("Person", C({{"name", kStr}})), D("City", O({})), false},
        {D(LabelType::Star{}, C({})), D("City", O({})), true},
        {D("Person", PropertyType::Zero{}), D("City", O({})), false},  // labels decide first
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DescriptorType::may_conform_to(c.x, c.y), c.conforms)
            << c.x.fmt() << " <: " << c.y.fmt();
    }
}

TEST(VariableTypeAlgebra, MayConformTo) {
    VariableType a = N("A"), b = N("B");
    struct Case {
        VariableType x, y;
        bool conforms;
    };
    // One fitting member is enough on either side of a union: B + A conforms to A through its
    // second member, and ⊥ + A conforms to ⊥ through its first. For groups both parts count:
    // group<A>[1..] meets the bound of group<B>, yet the element types differ. An undirected A to
    // A edge fails against A to B because either orientation leaves an A facing B.
    const std::vector<Case> cases = {
        {kZeroVar, N("A"), true},
        {kZeroVar, kZeroVar, true},
        {N("A"), kZeroVar, false},
        {U(kZeroVar, N("A")), kZeroVar, true},
        {kNullVar, U(N("A"), kNullVar), true},
        {kNullVar, kNullVar, true},
        {N("A"), kPath, false},
        {kPath, kPath, true},
        {N("A"), N("A"), true},
        {N("A"), N("B"), false},
        {N("A", C({{"x", kInt}})), N("A", C({})), false},
        {U(N("B"), N("A")), N("A"), true},
        {N("A"), U(N("B"), N("A")), true},
        {N("A"), U(N("B"), Sc(kInt)), false},
        // Directed edges keep their orientation.
        {Dir(AnyD(), a, b), Dir(AnyD(), a, b), true},
        {Dir(AnyD(), a, b), Dir(AnyD(), b, a), false},
        {Dir(D("R"), a, b), Dir(D("S"), a, b), false},
        {Dir(AnyD(), a, b), Und(AnyD(), a, b), false},
        // Undirected edges match in either orientation, the same one tried first.
        {Und(AnyD(), a, b), Und(AnyD(), b, a), true},
        {Und(AnyD(), a, b), Und(AnyD(), a, b), true},
        {Und(AnyD(), a, a), Und(AnyD(), a, b), false},
        // An endpoint that is not a Node never conforms, even when each member would.
        {Dir(AnyD(), U(a, b), b), Dir(AnyD(), a, b), false},
        {Dir(AnyD(), a, b), Dir(AnyD(), U(a, N("C")), b), false},
        // Groups: fewer guaranteed repetitions do not conform to more.
        {G(a, 2), G(a, 1), true},
        {G(a, 2), G(a, 2), true},
        {G(a, 1), G(a, 2), false},
        {G(a, 1), G(b, 0), false},
        {Sc(kInt), Sc(SimpleType::make_union(kStr, kInt)), true},
        {Sc(kInt), Sc(kStr), false},
        // Same variant decides alone: no union member of y is tried.
        {Sc(kInt), U(Sc(kStr), Sc(kInt)), true},
        {G(a, 1), U(G(a, 2), G(a, 0)), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VariableType::may_conform_to(c.x, c.y), c.conforms)
            << c.x.fmt() << " <: " << c.y.fmt();
    }
}

TEST(VariableTypeAlgebra, AttributeType) {
    struct Case {
        VariableType type;
        std::string name;
        std::string result;
    };
    // A union joins its members' answers: int from A and null from Null give int | null, while int
    // twice collapses to int. A group wraps its element's answer and drops the bound. Path and
    // scalars answer ⊥, but Null answers null.
    const std::vector<Case> cases = {
        {N("A", O({{"age", kInt}})), "age", "int"},
        {N("A", O({{"age", kInt}})), "name", "*"},
        {N("A", C({{"age", kInt}})), "name", "null"},
        {N("A", PropertyType::Zero{}), "name", "⊥"},
        {Dir(D("R", C({{"w", kStr}})), N("A"), N("B")), "w", "str"},
        {Und(D("R", C({})), N("A"), N("B")), "w", "null"},
        {U(N("A", C({{"a", kInt}})), kNullVar), "a", "int | null"},
        {U(N("A", C({{"a", kInt}})), N("B", C({{"a", kInt}}))), "a", "int"},
        {G(N("A", C({{"a", kInt}})), 1), "a", "group<int>"},
        {kNullVar, "a", "null"},
        {kPath, "a", "⊥"},
        {Sc(kInt), "a", "⊥"},
        {kZeroVar, "a", "⊥"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.type.attribute_type(c.name).fmt(), c.result) << c.type.fmt();
}

TEST(VariableTypeAlgebra, AnyEdges) {
    VariableType d = VariableType::any_directed_edge(D("R"));
    VariableType u = VariableType::any_undirected_edge(D("R"));
    EXPECT_EQ(d.fmt(), "⸨*⸩-[R {*}]->⸨*⸩");
    EXPECT_EQ(u.fmt(), "⸨*⸩-[R {*}]-⸨*⸩");
    EXPECT_TRUE(d.is<VariableType::EdgeDirectional>());
    EXPECT_TRUE(u.is<VariableType::EdgeNonDirectional>());
}

TEST(VariableTypeAlgebra, Union) {
    VariableType t = N("A");
    // Zero vanishes from either side and equal sides collapse to one. Otherwise the left-to-right
    // order is kept, so swapping the arguments changes the text.
    EXPECT_EQ(VariableType::union_(kZeroVar, t), t);
    EXPECT_EQ(VariableType::union_(t, kZeroVar), t);
    EXPECT_EQ(VariableType::union_(t, t), t);
    EXPECT_EQ(VariableType::union_(kNullVar, kNullVar), kNullVar);
    EXPECT_EQ(VariableType::union_(t, kNullVar).fmt(), "⸨A {*}⸩ + Null");
    EXPECT_EQ(VariableType::union_(kNullVar, t).fmt(), "Null + ⸨A {*}⸩");
    // No flattening: a member equal to a is not found.
    EXPECT_EQ(VariableType::union_(t, U(t, kPath)), U(t, U(t, kPath)));
}

TEST(VariableTypeAlgebra, Meet) {
    VariableType person = N("Person");
    VariableType city = N("City");
    struct Case {
        VariableType a, b;
        std::string result;
    };
    // Contradictory labels are kept, as in City & Person, and not reduced to ⊥. Two open records
    // collect the keys of both. Groups take the larger bound, so [1..] and [3..] give [3..]. Edges
    // are met part by part, but a union as endpoint turns the whole edge into ⊥. For an undirected
    // A to A edge met with itself, both orientations give the same edge, so one copy remains.
    const std::vector<Case> cases = {
        // A union on the right is met member first: the member's labels come first.
        {person, U(person, city), "⸨Person {*}⸩ + ⸨(City & Person) {*}⸩"},
        {U(person, city), person, "⸨Person {*}⸩ + ⸨(City & Person) {*}⸩"},
        {N("A", O({{"x", kInt}})), N("B", O({{"y", kStr}})), "⸨(A & B) {x:int,y:str,*}⸩"},
        // An unsatisfiable record meet still gives a Node.
        {N("A", C({{"x", kInt}})), N("A", C({{"x", kStr}})), "⸨A {x:⊥}⸩"},
        {kPath, kPath, "path"},
        {kNullVar, kNullVar, "Null"},
        {kNullVar, person, "⊥"},
        {person, kNullVar, "⊥"},
        {person, kPath, "⊥"},
        {Sc(kInt), Sc(kStr), "⊥"},
        {Sc(SimpleType::make_union(kInt, kStr)), Sc(kStr), "str"},
        {kZeroVar, kZeroVar, "⊥"},
        {G(person, 1), G(N("X"), 3), "group<⸨(Person & X) {*}⸩>[3..]"},
        {G(person, 2), person, "⊥"},
        {Dir(D("R"), N("A"), N("B")), Dir(D("S"), N("C"), N("D")),
         "⸨(A & C) {*}⸩-[(R & S) {*}]->⸨(B & D) {*}⸩"},
        {Dir(D("R"), U(N("A"), N("B")), N("B")), Dir(D("R"), N("A"), N("B")), "⊥"},
        {Dir(D("R"), N("A"), N("B")), Und(D("R"), N("A"), N("B")), "⊥"},
        // Undirected: the same orientation, then b's endpoints swapped.
        {Und(AnyD(), N("A"), N("B")), Und(AnyD(), N("C"), N("D")),
         "⸨(A & C) {*}⸩-[*]-⸨(B & D) {*}⸩ + ⸨(A & D) {*}⸩-[*]-⸨(B & C) {*}⸩"},
        {Und(AnyD(), N("A"), N("A")), Und(AnyD(), N("A"), N("A")), "⸨A {*}⸩-[*]-⸨A {*}⸩"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VariableType::meet(c.a, c.b).fmt(), c.result) << c.a.fmt() << " ∩ " << c.b.fmt();
    }
    EXPECT_EQ(VariableType::meet(Sc(kInt), Sc(kStr)), Sc(kZero));  // a Scalar, not Zero
    EXPECT_TRUE(VariableType::meet(kNullVar, kNullVar).is<VariableType::Null>());
}

TEST(VariableTypeAlgebra, IsEmpty) {
    struct Case {
        VariableType type;
        bool empty;
    };
    // A node is empty when its record cannot be satisfied, and an edge when one of its parts is
    // empty. A union needs both members empty. A group over ⊥ with bound 0 is not empty, because
    // the empty list still belongs to it; bound 1 would need an element that cannot exist.
    const std::vector<Case> cases = {
        {kZeroVar, true},
        {kNullVar, false},
        {kPath, false},
        {N("A"), false},
        {N("A", PropertyType::Zero{}), true},
        {N("A", C({{"x", kZero}})), true},
        {Dir(AnyD(), N("A"), N("A", PropertyType::Zero{})), true},
        {Und(D("R", PropertyType::Zero{}), N("A"), N("A")), true},
        {Dir(AnyD(), N("A"), N("B")), false},
        {U(kZeroVar, N("A")), false},
        {U(kZeroVar, Sc(kZero)), true},
        {G(kZeroVar, 0), false},
        {G(kZeroVar, 1), true},
        {Sc(kZero), true},
        {Sc(kInt), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.type.is_empty(), c.empty) << c.type.fmt();
}

TEST(VariableTypeAlgebra, RestrictToSchema) {
    VariableType person = N("Person", C({{"name", kStr}}));
    VariableType city = N("City", C({{"name", kStr}, {"pop", kInt}}));
    VariableType lives = Dir(D("LIVES_IN", C({})), person, city);
    // The endpoints carry the full closed records, which is where name and pop in the restricted
    // edge come from.
    SchemaRef schema = Schema::create({person, city}, {lives});
    SchemaRef nodes_only = Schema::create({person}, {});
    struct Case {
        SchemaRef schema;
        VariableType a;
        std::string result;
    };
    // The result unites the meets of the pattern with the fitting schema types, in schema order
    // and with the schema's label first: a star gives Person & * and then City & *. An open
    // pattern takes over the closed schema record, so City gains name and pop. A union is
    // restricted member by member, and a group keeps its bound even when its element turns ⊥.
    // Null, path and scalars pass through unchanged.
    const std::vector<Case> cases = {
        {schema, N(AnyD()), "⸨(Person & *) {name:str}⸩ + ⸨(City & *) {name:str,pop:int}⸩"},
        {schema, N("City"), "⸨City {name:str,pop:int}⸩"},
        {schema, N("Town"), "⊥"},
        // A schema type that may conform but whose meet is empty is skipped.
        {schema, N(D(LabelType::Star{}, O({{"name", SimpleType::make_union(kStr, kInt)}}))),
         "⸨(Person & *) {name:str}⸩ + ⸨(City & *) {name:str,pop:int}⸩"},
        {schema, VariableType::any_directed_edge(AnyD()),
         "⸨(Person & *) {name:str}⸩-[(LIVES_IN & *) {}]->⸨(City & *) {name:str,pop:int}⸩"},
        {schema, VariableType::any_undirected_edge(AnyD()), "⊥"},
        {nodes_only, VariableType::any_directed_edge(AnyD()), "⊥"},
        {schema, U(N("City"), kNullVar), "⸨City {name:str,pop:int}⸩ + Null"},
        {schema, G(N("Town"), 2), "group<⊥>[2..]"},
        {schema, kNullVar, "Null"},
        {schema, kPath, "path"},
        {schema, Sc(kInt), "int"},
        {schema, kZeroVar, "⊥"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VariableType::restrict_to_schema(*c.schema, c.a).fmt(), c.result) << c.a.fmt();
    }
}

TEST(VariableTypeDepth, RestrictionToAHugeSchema) {
    // A schema of many node types folds a restriction into one long union chain; every
    // operation on it must work without recursing once per member.
    constexpr int kTypes = 150000;
    std::vector<VariableType> nodes;
    // Distinct labels keep the members from being merged as equal, so the chain reaches its full
    // length.
    for (int i = 0; i < kTypes; ++i)
        nodes.push_back(N("L" + std::to_string(i), C({})));
    SchemaRef schema = Schema::create(std::move(nodes), {});
    VariableType any = N(AnyD());
    VariableType r = VariableType::restrict_to_schema(*schema, any);
    // Copying, comparing and, at the end of the scope, destroying are operations on the chain too:
    // a recursive destructor could exhaust the stack after the last check had passed.
    VariableType copy = r;
    EXPECT_TRUE(copy == r);
    EXPECT_FALSE(r.is_empty());
    EXPECT_TRUE(r.fmt().starts_with("⸨(L0 & *) {}⸩ + ⸨(L1 & *) {}⸩ + "));
    // L149999 is the last label, so the search has to reach the far end. Against path no member
    // fits, and the whole chain is scanned.
    EXPECT_TRUE(VariableType::may_conform_to(r, N("L149999")));
    EXPECT_FALSE(VariableType::may_conform_to(r, kPath));
    // Meet keeps contradictory labels such as L0 & L5, so the result is as long as r. The lookup
    // then joins 150000 answers, each null from a closed empty record, into a single null.
    VariableType narrowed = VariableType::meet(r, N("L5"));
    EXPECT_EQ(narrowed.attribute_type("x").fmt(), "null");
    EXPECT_EQ(VariableType::meet(N("M"), r).attribute_type("x").fmt(), "null");
}

}  // namespace
}  // namespace mirelo
