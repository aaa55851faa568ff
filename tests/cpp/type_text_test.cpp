/*
 * Checks how types are turned into short text and into simple types. Variable types go through
 * describe_variable_type or variable_to_simple_type, literal values through
 * simple_type_of_literal, and two predicates are asked about the members of unions. The last test
 * builds a very deep union to show that its description and conversion do not need a stack frame
 * per member.
 */
#include "typing/checker/checker_text.h"

#include <gtest/gtest.h>

namespace mirelo {
namespace {

VariableType node(const char* label) {
    return VariableType::node(DescriptorType{LabelType::label(label), PropertyType::Open{}});
}

TEST(TypeText, ShortTextsOfVariableTypes) {
    SimpleType int_or_null = SimpleType::make_union(SimpleType::Z{}, SimpleType::Null{});
    DescriptorType knows{LabelType::label("KNOWS"), PropertyType::Open{}};
    // The short text leaves details out: open properties are not shown, and neither is the group's
    // lower bound of 1.
    const std::pair<VariableType, const char*> cases[] = {
        {node("Person"), "(:Person)"},
        {VariableType::node(DescriptorType{}), "(:*)"},
        {VariableType::group(VariableType::make_union(node("A"), node("B")), 1),
         "group<(:A) or (:B)>"},
        {VariableType::scalar(int_or_null), "int | null"},
        {VariableType::any_directed_edge(knows), "-[:KNOWS]->"},
        {VariableType::any_undirected_edge(knows), "~[:KNOWS]~"},
        {VariableType::Null{}, "Null"},
        {VariableType::Path{}, "path"},
        {VariableType::Zero{}, "⊥"},
    };
    for (const auto& [t, text] : cases)
        EXPECT_EQ(describe_variable_type(t), text);
}

TEST(TypeText, Conversions) {
    // A group has no precise simple type here and becomes *. In the unions below, a Zero member
    // vanishes, while a Null member widens the result with *.
    EXPECT_EQ(variable_to_simple_type(VariableType::group(node("A"), 0)).fmt(), "*");
    EXPECT_EQ(
        variable_to_simple_type(VariableType::make_union(node("A"), VariableType::Zero{})).fmt(),
        "node");
    EXPECT_EQ(
        variable_to_simple_type(VariableType::make_union(node("A"), VariableType::Null{})).fmt(),
        "node | *");
    // The fields are given as b, a and come out sorted by name.
    Value rec = Value::Record{{{"b", Value::Int{1}}, {"a", Value::Str{"x"}}}};
    EXPECT_EQ(simple_type_of_literal(rec).fmt(), "{a str, b int}");
    // With no elements to take a type from, the element type is *.
    EXPECT_EQ(simple_type_of_literal(Value::List{}).fmt(), "[*]");
    EXPECT_EQ(simple_type_of_literal(Value::Null{}).fmt(), "null");
}

TEST(TypeText, UnionMemberPredicates) {
    auto u = [](SimpleType a, SimpleType b) { return SimpleType::make_union(a, b); };
    // Zero passes, and a union passes when one member is numeric, as in str with int.
    EXPECT_TRUE(may_be_numeric(SimpleType::Zero{}));
    EXPECT_TRUE(may_be_numeric(u(SimpleType::S{}, SimpleType::Z{})));
    EXPECT_FALSE(may_be_numeric(SimpleType::S{}));
    EXPECT_TRUE(includes_any_or_null(u(SimpleType::Z{}, SimpleType::Null{})));
    // Only the type itself and its union members count; a null inside a list does not.
    EXPECT_FALSE(includes_any_or_null(SimpleType::list(SimpleType::Null{})));
}

TEST(TypeText, LongUnionChainsDoNotRecurse) {
    // Restricting to a schema of many node types builds a left-nested union per type.
    VariableType t = node("L0");
    // Each step puts the union so far on the left, giving 49,999 nested unions with L0 at the
    // bottom.
    for (int i = 1; i < 50000; ++i) {
        t = VariableType::make_union(std::move(t), node(("L" + std::to_string(i)).c_str()));
    }
    // The text must still start with the deepest member, so the walk has to restore left-to-right
    // order.
    EXPECT_EQ(describe_variable_type(t).substr(0, 16), "(:L0) or (:L1) o");
    // Either shape is accepted: what matters is that the conversion finishes at this depth.
    EXPECT_TRUE(variable_to_simple_type(t).is<SimpleType::Node>() ||
                variable_to_simple_type(t).is<SimpleType::Union>());
}

}  // namespace
}  // namespace mirelo
