/*
 * Checks how environments that map variable names to types are built and combined. Most tests
 * build their inputs with Env, run one combining operation and compare the outcome through Text,
 * which lists the bindings in name order. Reconcile meets the types of shared variables and can
 * fail, so its result is tested before it is read, while the other combinations hand back an
 * environment directly. The expected texts also fix the order of union members: a type bound only
 * on the left of a merge prints before Null, one bound only on the right prints after it.
 */
#include "typing/type_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirelo {
namespace {

const SimpleType kStr = SimpleType::S{};
const SimpleType kInt = SimpleType::Z{};
const VariableType kNull = VariableType::Null{};
const VariableType kPath = VariableType::Path{};

// Properties default to Open, which prints as {*}; a closed type prints its fields instead, as in
// {name:str}.
DescriptorType D(std::string label, PropertyType props = PropertyType::Open{}) {
    return DescriptorType{LabelType::label(std::move(label)), std::move(props)};
}
VariableType N(std::string label, PropertyType props = PropertyType::Open{}) {
    return VariableType::node(D(std::move(label), std::move(props)));
}

// Binds in list order, so a name given twice would keep its last type, because bind replaces.
TypeEnvironment Env(std::vector<std::pair<std::string, VariableType>> bindings) {
    TypeEnvironment env;
    for (auto& [name, type] : bindings) env.bind(name, type);
    return env;
}

// Bindings as "name: text" in name order, so results read independently of hash order.
std::string Text(const TypeEnvironment& env) {
    std::string out;
    for (const std::string& name : env.sorted_names()) {
        if (!out.empty()) out += "; ";
        // The names come from env itself, so get finds each of them and the pointer can be
        // dereferenced.
        out += name + ": " + env.get(name)->fmt();
    }
    return out;
}

TEST(TypeEnvironmentBasics, BindReplacesAndCopiesShare) {
    TypeEnvironment env;
    EXPECT_TRUE(env.empty());
    env.bind("n", N("A"));
    env.bind("n", N("B"));
    EXPECT_EQ(env.size(), 1u);
    EXPECT_EQ(env.get("n")->fmt(), "⸨B {*}⸩");
    EXPECT_EQ(env.get("m"), nullptr);
    // Copying the environment does not copy the types: both sides hand out the same shared value
    // until one of them is bound again.
    TypeEnvironment copy = env;
    EXPECT_EQ(copy.get_shared("n"), env.get_shared("n"));  // the same value, shared
    // Rebinding swaps the entry in the copy only. The shared type is not changed in place, so env
    // still shows B.
    copy.bind("n", kPath);
    EXPECT_EQ(env.get("n")->fmt(), "⸨B {*}⸩");
    // Equality looks at names and types, not at the order of binding.
    EXPECT_EQ(Env({{"a", kNull}, {"b", kPath}}), Env({{"b", kPath}, {"a", kNull}}));
    EXPECT_NE(Env({{"a", kNull}}), Env({{"a", kPath}}));
    EXPECT_EQ(Env({{"b", kPath}, {"a", kNull}}).debug(), "{\"a\": Null, \"b\": Path}");
}

TEST(TypeEnvironmentBasics, ForElementBindsOnlyANamedVariable) {
    TypeEnvironment env = TypeEnvironment::for_element("n", N("A"));
    EXPECT_EQ(Text(env), "n: ⸨A {*}⸩");
    // An element without a variable has no name to bind, so the result is empty rather than an
    // entry under some placeholder.
    EXPECT_TRUE(TypeEnvironment::for_element(std::nullopt, N("A")).empty());
}

TEST(TypeEnvironmentReconcile, MeetsSharedVariablesUnderTheSchema) {
    PropertyType name = PropertyType::closed({{"name", kStr}});
    // Both node types demand the same closed properties, so a restricted result shows {name:str}
    // even where the inputs said {*}.
    SchemaRef schema = Schema::create({N("Person", name), N("City", name)}, {});
    SchemaRef permissive = Schema::permissive();
    struct Case {
        SchemaRef schema;
        TypeEnvironment a, b;
        std::string result;
    };
    // A shared variable gets the meet of its two types, restricted to the schema. Person {*} met
    // with an unlabelled node gives the label Person & *, and the schema's Person type then
    // supplies {name:str}. Under the permissive schema A and B meet as a node carrying both
    // labels. Closed properties with name as int on one side and str on the other leave nothing,
    // which prints as ⊥ but is no error.
    const std::vector<Case> cases = {
        // Variables of one side only keep their type, unrestricted.
        {schema, Env({{"n", N("Town")}}), Env({{"m", kPath}}), "m: path; n: ⸨Town {*}⸩"},
        {schema, Env({{"n", N("Person")}}), Env({{"n", VariableType::node(DescriptorType{})}}),
         "n: ⸨(Person & *) {name:str}⸩"},
        {permissive, Env({{"n", N("A")}}), Env({{"n", N("B")}}), "n: ⸨(* & (A & B)) {*}⸩"},
        // A meet that is empty but not Zero is accepted (and restricted away to Zero here).
        {schema, Env({{"n", N("Person", PropertyType::closed({{"name", kInt}}))}}),
         Env({{"n", N("Person", name)}}), "n: ⊥"},
        // When an input is already empty, even a Zero meet is accepted.
        {schema, Env({{"n", VariableType::Zero{}}}), Env({{"n", kPath}}), "n: ⊥"},
        {schema, Env({{"p", kPath}}), Env({{"p", kPath}}), "p: path"},
        {schema, Env({{"x", kNull}}), Env({{"x", kNull}}), "x: Null"},
        {schema, Env({}), Env({}), ""},
    };
    for (const auto& c : cases) {
        auto r = TypeEnvironment::reconcile(*c.schema, c.a, c.b);
        // Stops the test on a failed result, since *r below needs a value.
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(Text(*r), c.result);
    }
}

TEST(TypeEnvironmentReconcile, ZeroMeetFailsNamingTheVariable) {
    SchemaRef schema = Schema::permissive();
    // Only n conflicts: k is a path on both sides and meets itself. The message can therefore name
    // just one variable, whatever order the bindings are visited in.
    TypeEnvironment a = Env({{"n", N("Person")}, {"k", kPath}});
    auto r = TypeEnvironment::reconcile(*schema, a, Env({{"n", kPath}, {"k", kPath}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Cannot reconcile types for variable n: ⸨Person {*}⸩ and path");
    // A scalar and a node have no common values either. The message gives the type from the first
    // environment before the one from the second.
    auto s = TypeEnvironment::reconcile(*schema, Env({{"x", VariableType::scalar(kInt)}}),
                                        Env({{"x", N("A")}}));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Cannot reconcile types for variable x: int and ⸨A {*}⸩");
    // The inputs are unchanged.
    EXPECT_EQ(Text(a), "k: path; n: ⸨Person {*}⸩");
}

// A variable missing from one side may be unset in the merged result, so its type gains Null in
// the position of the side that lacks it. Variables bound on both sides get the union of their
// types, and equal types collapse to one: a is X on both sides in the first case and stays X.
TEST(TypeEnvironmentMerge, OneSidedVariablesBecomeNullable) {
    VariableType x = N("X"), y = N("Y");
    struct Case {
        TypeEnvironment a, b;
        std::string result;
    };
    const std::vector<Case> cases = {
        {Env({{"a", x}, {"b", y}}), Env({{"a", x}}), "a: ⸨X {*}⸩; b: ⸨Y {*}⸩ + Null"},
        {Env({{"a", x}}), Env({{"b", y}}), "a: ⸨X {*}⸩ + Null; b: Null + ⸨Y {*}⸩"},
        {Env({{"a", x}}), Env({{"a", y}}), "a: ⸨X {*}⸩ + ⸨Y {*}⸩"},
        {Env({{"a", kNull}}), Env({}), "a: Null"},
        {Env({}), Env({}), ""},
        // A type a merge already made nullable takes no second Null.
        {Env({{"a", VariableType::union_(x, kNull)}}), Env({}), "a: ⸨X {*}⸩ + Null"},
        {Env({}), Env({{"b", VariableType::union_(kNull, y)}}), "b: Null + ⸨Y {*}⸩"},
    };
    for (const auto& c : cases) EXPECT_EQ(Text(TypeEnvironment::merge(c.a, c.b)), c.result);
}

// The left environment holds what is already matched, the right one what the optional part adds.
// Variables new on the right gain Null, since the optional part may not match; variables only on
// the left keep their type.
TEST(TypeEnvironmentOptional, KeepsOrNarrowsAndNullsTheRest) {
    PropertyType name = PropertyType::closed({{"name", kStr}});
    VariableType person = N("Person", name);
    SchemaRef schema = Schema::create({person, N("City", name)}, {});
    struct Case {
        TypeEnvironment a, b;
        std::string result;
    };
    // A shared variable becomes the union of its left type and the restricted meet. Person {*} on
    // both sides restricts to Person {name:str}, which differs from the left type, so both members
    // appear. Person met with City fits neither schema type, so nothing is added.
    const std::vector<Case> cases = {
        {Env({}), Env({{"x", person}}), "x: ⸨Person {name:str}⸩ + Null"},
        // Restricting the meet gives the type back: the union keeps one copy.
        {Env({{"x", person}}), Env({{"x", person}}), "x: ⸨Person {name:str}⸩"},
        {Env({{"x", N("Person")}}), Env({{"x", N("Person")}}),
         "x: ⸨Person {*}⸩ + ⸨Person {name:str}⸩"},
        // No schema type fits the meet: the binding stays as it was.
        {Env({{"x", person}}), Env({{"x", N("City")}}), "x: ⸨Person {name:str}⸩"},
        {Env({{"x", person}, {"p", kPath}}), Env({{"y", kPath}}),
         "p: path; x: ⸨Person {name:str}⸩; y: path + Null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text(TypeEnvironment::concat_optional(*schema, c.a, c.b)), c.result);
    }
}

TEST(TypeEnvironmentGrouped, EveryBindingBecomesAGroup) {
    TypeEnvironment env = Env({{"e", VariableType::any_directed_edge(DescriptorType{})}, {"n", N("A")}});
    // The second argument is the group's lower bound. Zero prints without a suffix, while 2 prints
    // as [2..].
    EXPECT_EQ(Text(TypeEnvironment::grouped(env, 0)),
              "e: group<⸨*⸩-[*]->⸨*⸩>; n: group<⸨A {*}⸩>");
    EXPECT_EQ(Text(TypeEnvironment::grouped(env, 2)),
              "e: group<⸨*⸩-[*]->⸨*⸩>[2..]; n: group<⸨A {*}⸩>[2..]");
    EXPECT_TRUE(TypeEnvironment::grouped(TypeEnvironment{}, 1).empty());
}


TEST(TypeEnvironmentMerge, AChainOfAlternativesKeepsEachTypeSmall) {
    // Alternatives with distinct variables, merged left to right as a union chain is.
    TypeEnvironment acc = Env({{"v0", N("X")}});
    // Makes 199 merges. v0 is missing from the right side of each one, yet must end with a single
    // Null; otherwise its type would grow with the length of the chain.
    for (int i = 1; i < 200; ++i) acc = TypeEnvironment::merge(acc, Env({{"v" + std::to_string(i), N("X")}}));
    EXPECT_EQ(acc.get("v0")->fmt(), "⸨X {*}⸩ + Null");
    // v199 arrives in the last merge from the right, so Null stands first.
    EXPECT_EQ(acc.get("v199")->fmt(), "Null + ⸨X {*}⸩");
}

TEST(TypeEnvironmentMerge, MergeAllIsTheLeftFoldOfMerge) {
    VariableType x = N("X"), y = N("Y");
    // The chains cover a single environment, empty ones at the start and in the middle, a variable
    // that goes missing and returns, and one already bound to Null.
    const std::vector<std::vector<TypeEnvironment>> chains = {
        {Env({{"a", x}})},
        {Env({{"a", x}}), Env({{"b", y}})},
        {Env({{"a", x}}), Env({}), Env({{"a", y}}), Env({{"a", x}, {"b", y}})},
        {Env({}), Env({{"a", x}}), Env({}), Env({}), Env({{"a", y}}), Env({{"b", x}})},
        {Env({{"a", x}, {"b", y}}), Env({{"b", y}}), Env({{"a", kNull}}), Env({{"b", x}})},
    };
    for (const auto& chain : chains) {
        TypeEnvironment folded = chain[0];
        // Holds pointers into chain, which stays unchanged while they are in use.
        std::vector<const TypeEnvironment*> all{&chain[0]};
        for (size_t i = 1; i < chain.size(); ++i) {
            folded = TypeEnvironment::merge(folded, chain[i]);
            all.push_back(&chain[i]);
        }
        // Comparing the printed text also checks that merge_all keeps the union members in the
        // order the fold gives them.
        EXPECT_EQ(Text(TypeEnvironment::merge_all(all)), Text(folded)) << chain.size();
    }
}

}  // namespace
}  // namespace mirelo
