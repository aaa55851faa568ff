/*
 * Checks the graph type catalog and the text form of schemas and types, with no database behind
 * them. The catalog tests drive one object through create, activate, validate, replace and drop,
 * so each expectation depends on the state left by the calls before it. The text tests build types
 * by hand and compare the exact output, including field order, brackets and generated node names.
 * Those names link the two halves of a printed schema: node types define them and edge types refer
 * to them.
 */
#include "store/graph_type.h"
#include "store/graph_type_text.h"

#include <gtest/gtest.h>

#include "small_stack.h"

namespace mirelo {
namespace {

VariableType node(LabelType label, PropertyType props) {
    return VariableType::node(DescriptorType{std::move(label), std::move(props)});
}
LabelType L(const char* n) {
    return LabelType::label(n);
}

TEST(GraphTypeCatalogTest, ReservedNamesAndRefusals) {
    GraphTypeCatalog cat;
    // DEFAULT is reserved in any letter case. The drop is refused with the reserved message even
    // though the catalog is empty, so that check wins over "not found".
    for (const char* name : {"default", "Default", "dEfAuLt", "DEFAULT"}) {
        EXPECT_EQ(
            cat.create_graph_type(name, {}, {}).error(),
            "DEFAULT is a reserved graph type name and cannot be created with CREATE GRAPH TYPE");
        EXPECT_EQ(cat.drop_graph_type(name).error(),
                  "DEFAULT is a reserved graph type and cannot be dropped");
    }
    EXPECT_TRUE(cat.types.empty());
    // Only the whole word is reserved; one letter more or fewer gives an ordinary name.
    EXPECT_TRUE(cat.create_graph_type("DEFAULTS", {}, {}).ok());
    EXPECT_TRUE(cat.create_graph_type("DEFAUL", {}, {}).ok());
    EXPECT_TRUE(cat.create_graph_type("social", {}, {}).ok());
    // Other names match exactly: "social" exists, but "Social" does not find it. The failed call
    // must also leave no type active, as checked at the end.
    EXPECT_EQ(cat.set_active("Social").error(), "graph type 'Social' not found");
    EXPECT_EQ(cat.drop_graph_type("nope").error(), "graph type 'nope' not found");
    EXPECT_FALSE(cat.active);
}

TEST(GraphTypeCatalogTest, LifecycleOfTypesActiveNameAndValidations) {
    GraphTypeCatalog cat;
    EXPECT_TRUE(cat.entries().empty());
    // "b" and "B" are two separate types. Entries come back in byte order, which puts uppercase
    // before lowercase: B, a, b.
    for (const char* n : {"b", "B", "a"})
        ASSERT_TRUE(cat.create_graph_type(n, {}, {}).ok());
    std::vector<std::string> order;
    for (auto e : cat.entries())
        order.push_back(*e.name);
    EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "b"}));

    ASSERT_TRUE(cat.set_active("a").ok());
    cat.record_validation("a", {1, 2, 3, 4});
    cat.record_validation("ghost", {0, 0, 1, 0});  // any name
    // A validation is kept under its name even when no type of that name was created.
    EXPECT_EQ(cat.validation("ghost"), (ValidationStatus{0, 0, 1, 0}));
    // Re-creating replaces silently, drops the validation and keeps it active.
    ASSERT_TRUE(cat.create_graph_type("a", {node(L("P"), PropertyType::open({}))}, {}).ok());
    EXPECT_FALSE(cat.validation("a"));
    EXPECT_EQ(cat.active, "a");
    EXPECT_EQ(cat.find("a")->nodes.size(), 1u);
    // Index 1 is "a" in the order B, a, b.
    EXPECT_TRUE(cat.entries()[1].active);

    // Dropping the active type also clears the active name, so no entry may still be flagged.
    ASSERT_TRUE(cat.drop_graph_type("a").ok());
    EXPECT_FALSE(cat.active);
    for (auto e : cat.entries())
        EXPECT_FALSE(e.active);

    // Unlike set_active, this succeeds while no DEFAULT entry exists. It sets the name at once and
    // marks the default as pending until install_default supplies the schema.
    cat.activate_default();
    EXPECT_EQ(cat.active, "DEFAULT");
    EXPECT_TRUE(cat.default_pending);
    // Recorded before the install to show that installing discards an older validation, just as
    // re-creating a type does.
    cat.record_validation("DEFAULT", {});
    cat.install_default(Schema::create({}, {}));
    EXPECT_FALSE(cat.default_pending);
    EXPECT_FALSE(cat.validation("DEFAULT"));
    cat.active.reset();
    cat.activate_default();
    EXPECT_FALSE(cat.default_pending);  // a DEFAULT entry exists
    // The DEFAULT entry exists by now, yet set_active still compares case exactly; the
    // case-insensitive rule belongs to create and drop.
    EXPECT_EQ(cat.set_active("default").error(), "graph type 'default' not found");
}

TEST(GraphTypeTextTest, WorkedExample) {
    // Given as name, age but printed as age, name: properties are sorted by key. An open property
    // type adds a trailing *, a closed one does not.
    VariableType person = node(
        L("Person"), PropertyType::open({{"name", SimpleType::S{}}, {"age", SimpleType::Z{}}}));
    VariableType city = node(L("City"), PropertyType::closed({{"name", SimpleType::S{}}}));
    // Without a label there is nothing to derive a name from, so this third node type becomes t3.
    VariableType coded = node(LabelType::Star{}, PropertyType::closed({{"code", SimpleType::S{}}}));
    // Left out of the node list on purpose, so the edge that ends here has to spell it out as
    // (:Company).
    VariableType company = node(L("Company"), PropertyType::open({}));
    auto edge = [](bool directed, const char* label, PropertyType props, VariableType l,
                   VariableType r) {
        DescriptorType d{L(label), std::move(props)};
        if (directed)
            return VariableType(
                VariableType::EdgeDirectional{std::move(d), std::move(l), std::move(r)});
        return VariableType(
            VariableType::EdgeNonDirectional{std::move(d), std::move(l), std::move(r)});
    };
    std::vector<VariableType> nodes = {person, city, coded};
    std::vector<VariableType> edges = {
        edge(true, "LIVES_IN", PropertyType::closed({{"since", SimpleType::Date{}}}), person, city),
        edge(false, "KNOWS", PropertyType::open({}), person, person),
        edge(true, "WORKS_FOR", PropertyType::open({}), coded, company)};
    EXPECT_EQ(format_schema(*Schema::create(nodes, edges)),
              "Node types:\n"
              "    person = (:Person {age INT, name STRING, *})\n"
              "    city = (:City {name STRING})\n"
              "    t3 = ({code STRING})\n"
              "\n"
              "Edge types:\n"
              "    (person)-[:LIVES_IN {since DATE}]->(city)\n"
              "    (person)~[:KNOWS]~(person)\n"
              "    (t3)-[:WORKS_FOR]->(:Company)\n");
    // With no edges nothing refers to the names, so the "person =" prefixes disappear.
    EXPECT_EQ(format_schema(*Schema::create(nodes, {})),
              "Node types:\n    (:Person {age INT, name STRING, *})\n    (:City {name STRING})\n   "
              " ({code STRING})\n");
    // With no node types there are no names to use, so both endpoints are written in full.
    EXPECT_EQ(format_schema(*Schema::create({}, {edges[1]})),
              "Edge types:\n    (:Person {age INT, name STRING, *})~[:KNOWS]~(:Person {age INT, "
              "name STRING, *})\n");
    EXPECT_EQ(format_schema(*Schema::create({}, {})), "(empty schema)\n");
}

TEST(GraphTypeTextTest, NamesAndForms) {
    VariableType p1 = node(L("Person"), PropertyType::open({}));
    VariableType p2 = node(L("Person"), PropertyType::closed({}));
    // The path entry and the repeated p1 get no names of their own but still take up positions.
    // A|B is therefore fifth and becomes t5, while the map holds only four names.
    Schema s{
        {VariableType(VariableType::Path{}), p1, p2, p1,
         node(LabelType::make_or(L("A"), L("B")), PropertyType::open({})),
         node(LabelType::from_labels({"Big-City", "Ünï"}), PropertyType(PropertyType::Zero{}))},
        {}};
    auto names = assign_node_type_names(s);
    EXPECT_EQ(names.at("(:Person)"), "person");
    // Both Person types reduce to "person"; the later one gets a numeric suffix to stay distinct.
    EXPECT_EQ(names.at("(:Person {})"), "person_2");
    EXPECT_EQ(names.at("(:A|B)"), "t5");
    // Lowercasing reaches beyond ASCII (Ü becomes ü), and both the hyphen and the join between
    // labels turn into underscores.
    EXPECT_EQ(names.at("(:Big-City&Ünï ⊥)"), "big_city_ünï");
    EXPECT_EQ(names.size(), 4u);

    // An AND or OR nested in another operator keeps its brackets even when the operators match, so
    // the text shows the tree's shape: three labels nest to the right as A&(B&C). A negated single
    // label needs none.
    struct Case {
        LabelType label;
        const char* text;
    } labels[] = {
        {LabelType::make_and(LabelType::make_or(L("A"), L("B")), L("C")), "(A|B)&C"},
        {LabelType::make_neg(LabelType::make_and(L("A"), L("B"))), "!(A&B)"},
        {LabelType::from_labels({"A", "B", "C"}), "A&(B&C)"},
        {LabelType::make_and(L("A"), LabelType::make_or(L("B"), L("C"))), "A&(B|C)"},
        {LabelType::make_neg(L("A")), "!A"},
        {LabelType::Empty{}, "ε"},
        {LabelType::Top{}, ""},
    };
    for (const auto& c : labels)
        EXPECT_EQ(format_label_expr(c.label), c.text);
    EXPECT_EQ(format_node_descriptor(DescriptorType{LabelType::Star{}, PropertyType::open({})}),
              "()");

    SimpleType u = SimpleType::make_union(SimpleType::make_union(SimpleType::Z{}, SimpleType::F{}),
                                          SimpleType::S{});
    EXPECT_EQ(format_schema_type(u), "(INT | FLOAT) | STRING");
    EXPECT_EQ(format_schema_type(SimpleType::list(SimpleType::record(
                  {{"b", SimpleType::LocalDatetime{}}, {"a", SimpleType::Star{}}}))),
              "LIST<{a ANY, b LOCAL DATETIME}>");
    using ST = SimpleType;
    // A union is bracketed only when it sits directly inside another union. Within a record field,
    // LIST<> or group<>, the surrounding delimiters already bound it.
    const struct {
        SimpleType type;
        const char* text;
    } types[] = {
        {ST::make_union(ST::Z{}, ST::make_union(ST::F{}, ST::S{})), "INT | (FLOAT | STRING)"},
        {ST::record({}), "{}"},
        {ST::make_union(ST::record({{"a", ST::make_union(ST::Z{}, ST::Null{})}}),
                        ST::list(ST::B{})),
         "{a INT | NULL} | LIST<BOOL>"},
        {ST::group(ST::make_union(ST::Node{}, ST::Edge{})), "group<NODE | EDGE>"},
        {ST::make_union(ST::make_union(ST::Path{}, ST::Date{}),
                        ST::make_union(ST::Zero{}, ST::Star{})),
         "(PATH | DATE) | (⊥ | ANY)"},
        {ST::record({{"x", ST::record({{"y", ST::F{}}})}, {"z", ST::LocalDatetime{}}}),
         "{x {y FLOAT}, z LOCAL DATETIME}"},
    };
    for (const auto& c : types)
        EXPECT_EQ(format_schema_type(c.type), c.text);
    // The outer group comes from the variable type and the inner one from the simple type; the 3
    // does not show in the text.
    EXPECT_EQ(
        format_schema_entry(
            VariableType::group(VariableType::scalar(SimpleType::group(SimpleType::Null{})), 3),
            nullptr),
        "group<group<NULL>>");
    EXPECT_EQ(format_schema_entry(VariableType::make_union(VariableType(VariableType::Null{}),
                                                           VariableType(VariableType::Zero{})),
                                  nullptr),
              "(Null) | (⊥)");
}

// A type as deep as the data it was inferred from prints without recursion.
TEST(GraphTypeTextTest, DeepTypesPrint) {
    // The type is built, printed and destroyed inside the lambda, so all three steps must cope
    // with this depth.
    small_stack::run([] {
        constexpr int kDepth = 200000;
        SimpleType t = SimpleType::Z{};
        // Each pass adds a union and a list around the previous type; two passes give
        // LIST<LIST<INT | NULL> | NULL>. No brackets appear because every union sits directly in a
        // list.
        for (int i = 0; i < kDepth; ++i)
            t = SimpleType::list(SimpleType::make_union(std::move(t), SimpleType::Null{}));
        std::string expected;
        for (int i = 0; i < kDepth; ++i)
            expected += "LIST<";
        expected += "INT";
        for (int i = 0; i < kDepth; ++i)
            expected += " | NULL>";
        EXPECT_EQ(format_schema_type(t), expected);
    });
}

}  // namespace
}  // namespace mirelo
