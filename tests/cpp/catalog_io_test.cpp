/*
 * Checks how schemas and graph type catalogs are written as JSON, read back and stored through a
 * pager. The small builders at the top make the types that the tests share. The first tests pin
 * the written bytes and the texts of refusals, positions included; the later ones nest documents
 * thousands of levels deep and read them on a small stack. Most round trips go from text to value
 * and back to text, so equal bytes stand for equal values. The last tests store catalogs as page
 * chains and load them again.
 */
#include "store/catalog_io.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

#include "scratch_pager.h"
#include "small_stack.h"
#include "store/text_chain.h"

namespace mirelo {
namespace {

// Returns SimpleType and not the alternative itself because `nest` below takes its working type
// from the argument it is given.
SimpleType Z() {
    return SimpleType::Z{};
}
SimpleType S() {
    return SimpleType::S{};
}

VariableType node(LabelType label, PropertyType props) {
    return VariableType::node(DescriptorType{std::move(label), std::move(props)});
}

// The fields are given as name, age but come out as age, name in the expected texts, since
// property maps are written in key order.
VariableType person() {
    return node(LabelType::label("Person"), PropertyType::closed({{"name", S()}, {"age", Z()}}));
}
VariableType city() {
    return node(LabelType::label("City"), PropertyType::open({}));
}

// An edge type holds its two end types in full and not by reference, so the text of this schema
// contains Person and City twice.
Schema worked_schema() {
    Schema s;
    s.nodes = {person(), city()};
    s.edges = {VariableType(VariableType::EdgeDirectional{
        DescriptorType{LabelType::label("LIVES_IN"),
                       PropertyType::closed({{"since", SimpleType::Date{}}})},
        person(), city()})};
    return s;
}

// Runs the writer of a single type on its own, so a small piece can be compared without a schema
// around it.
template <class T, class W>
std::string write_one(const T& value, W&& writer) {
    std::string out;
    JsonWriter w(out);
    writer(value, w);
    return out;
}

TEST(CatalogJsonTest, WorkedExamplesAreByteExact) {
    const std::string schema_text =
        R"({"nodes":[{"Node":{"label":{"Label":"Person"},"props":{"Closed":{"age":"Z","name":"S"}}}},{"Node":{"label":{"Label":"City"},"props":{"Open":{}}}}],"edges":[{"EdgeDirectional":{"desc":{"label":{"Label":"LIVES_IN"},"props":{"Closed":{"since":"Date"}}},"left":{"Node":{"label":{"Label":"Person"},"props":{"Closed":{"age":"Z","name":"S"}}}},"right":{"Node":{"label":{"Label":"City"},"props":{"Open":{}}}}}}]})";
    // The length is pinned separately, so a slip in editing the long literal shows up even if the
    // writer's output was changed to match.
    EXPECT_EQ(schema_text.size(), 404u);
    EXPECT_EQ(schema_to_json(worked_schema()), schema_text);

    // A variant without content is written as a bare string, one with a single part as an object
    // with one member, and one with two parts as an object holding an array.
    EXPECT_EQ(write_one(SimpleType::make_union(Z(), SimpleType::Null{}), simple_type_to_json),
              R"({"Union":["Z","Null"]})");
    EXPECT_EQ(write_one(SimpleType::list(S()), simple_type_to_json), R"({"List":"S"})");
    EXPECT_EQ(write_one(SimpleType::group(SimpleType::F{}), simple_type_to_json),
              R"({"Group":"F"})");
    EXPECT_EQ(write_one(SimpleType::record({{"x", SimpleType::F{}}, {"label", S()}}),
                        simple_type_to_json),
              R"({"Record":{"label":"S","x":"F"}})");
    // A list of labels becomes a chain that nests to the right, so its depth grows with the number
    // of labels. The deep tests below build on this.
    EXPECT_EQ(write_one(LabelType::from_labels({"A", "B", "C"}), label_type_to_json),
              R"({"And":[{"Label":"A"},{"And":[{"Label":"B"},{"Label":"C"}]}]})");
    EXPECT_EQ(write_one(LabelType::make_neg(LabelType::Star{}), label_type_to_json),
              R"({"Neg":"Star"})");
    // A group of variables carries a count next to its type, whereas the group of simple types
    // above has the type alone.
    EXPECT_EQ(
        write_one(VariableType::group(person(), 2), variable_type_to_json),
        R"({"Group":[{"Node":{"label":{"Label":"Person"},"props":{"Closed":{"age":"Z","name":"S"}}}},2]})");
    EXPECT_EQ(write_one(VariableType::scalar(
                            SimpleType::make_union(SimpleType::Date{}, SimpleType::Null{})),
                        variable_type_to_json),
              R"({"Scalar":{"Union":["Date","Null"]}})");
    EXPECT_EQ(schema_to_json(Schema{}), R"({"nodes":[],"edges":[]})");
    EXPECT_EQ(catalog_to_json(GraphTypeCatalog{}),
              R"({"version":1,"types":{},"active":null,"validations":{}})");
}

// Brings a schema text into the form the writer gives. A failed read comes back as text too, so it
// shows up as a plain mismatch with its message.
std::string reencode(std::string_view text) {
    auto s = read_stored_json<Schema>(text, schema_from_json);
    if (!s.ok())
        return "error: " + s.error();
    return schema_to_json(*s);
}

// One node or edge type of every form the writer knows.
Schema every_form_schema() {
    // The first label needs escapes for a quote, a backslash and a newline, the second has letters
    // outside ASCII. The keys ages, Age and age test the order: upper case comes before lower
    // case, and a prefix before the longer word. UINT64_MAX as a count would lose digits if it
    // passed through a double.
    Schema all;
    all.nodes = {
        node(LabelType::make_or(LabelType::label("a\"b\\c\nd"), LabelType::Top{}),
             PropertyType(PropertyType::Zero{})),
        node(LabelType::make_and(LabelType::Empty{}, LabelType::label("Ünï")),
             PropertyType::open({{"ages", Z()}, {"Age", Z()}, {"age", SimpleType::Star{}}})),
        VariableType(VariableType::Null{}),
        VariableType(VariableType::Path{}),
        VariableType(VariableType::Zero{}),
        VariableType::make_union(person(), VariableType::scalar(SimpleType::Zero{})),
        VariableType::group(city(), UINT64_MAX),
    };
    // Schemas hold variable types, so these simple types are wrapped as scalars below. The empty
    // record is the case of a map with nothing in it.
    std::vector<SimpleType> simple = {SimpleType::B{},
                                      SimpleType::Node{},
                                      SimpleType::Edge{},
                                      SimpleType::Path{},
                                      SimpleType::LocalDatetime{},
                                      SimpleType::record({}),
                                      SimpleType::list(SimpleType::record({{"k", Z()}}))};
    for (auto& t : simple)
        all.nodes.push_back(VariableType::scalar(t));
    all.edges = {VariableType(VariableType::EdgeNonDirectional{
        DescriptorType{LabelType::Star{}, PropertyType::open({})}, city(), person()})};
    return all;
}

TEST(CatalogJsonTest, EveryFormRoundTripsAndNonCanonicalTextsNormalise) {
    const Schema all = every_form_schema();
    std::string text = schema_to_json(all);
    // Writing what was read must give the same bytes, so a form that the reader dropped or mixed
    // up would show here.
    EXPECT_EQ(reencode(text), text);
    // Ordered byte by byte; escapes as written; non-ASCII raw.
    EXPECT_NE(text.find(R"("Age":"Z","age":"Star","ages":"Z")"), std::string::npos);
    EXPECT_NE(text.find(R"("a\"b\\c\nd")"), std::string::npos);
    EXPECT_NE(text.find("\"Ünï\""), std::string::npos);

    // Members in another order, whitespace, unknown members, positional records, unit variants
    // in object form and repeated map keys all read to the same value.
    const std::string loose =
        " {\"edges\" : [ ] ,\"comment\":[1,{\"x\":[true,null]}], \"nodes\":[\n"
        "{\"Node\":[{\"Label\":\"City\"},{\"Open\":{}}]},"
        "{\"Node\":{\"props\":{\"Closed\":{\"a\":\"Z\",\"a\":\"S\"}},\"label\":{\"Star\":null}}},"
        "{\"EdgeDirectional\":[{\"label\":\"Top\",\"props\":\"Zero\"},\"Null\",\"Path\"]}\t]}\r\n";
    // The result shows how the loose forms settle: nodes come before edges, the unknown "comment"
    // is gone, {"Star":null} is plain "Star", and of the two "a" members the later one, "S", is
    // kept. An array in place of an object is read in field order, here desc, left, right.
    EXPECT_EQ(
        reencode(loose),
        R"({"nodes":[{"Node":{"label":{"Label":"City"},"props":{"Open":{}}}},{"Node":{"label":"Star","props":{"Closed":{"a":"S"}}}},{"EdgeDirectional":{"desc":{"label":"Top","props":"Zero"},"left":"Null","right":"Path"}}],"edges":[]})");
}

// Reads `text` as the given type and gives the error text (or "ok").
template <class Read>
std::string refusal(std::string_view text, Read&& read) {
    using T = typename decltype(read(std::declval<JsonValue&>()))::value_type;
    // An accepted text gives just "ok"; what it was read as does not matter in this table.
    auto r = read_stored_json<T>(text, read);
    return r.ok() ? "ok" : r.error();
}

// Columns count bytes from 1. A fault in a value or a key is placed at its last byte: "star" with
// its quotes takes 6 bytes, so column 6. A container of the wrong kind is reported at its opening
// bracket, a missing field at the closing one, and a text that ends too soon at its last byte. A
// newline starts a new line and restarts the column.
TEST(CatalogJsonTest, RefusalTexts) {
    struct Case {
        const char* text;
        int reader;  // 0 simple, 1 property, 2 label, 3 descriptor, 4 variable, 5 schema
        // The same text can be good for one reader and bad for another: "Node" is a complete
        // simple type, but a variable type of that name needs content. A count of -1 is an invalid
        // value, being an integer out of range, while 2.0 is an invalid type although it is whole.
        const char* message;
    } cases[] = {
        {R"("star")", 2,
         "unknown variant `star`, expected one of `Label`, `Star`, `Top`, `Empty`, `And`, `Or`, "
         "`Neg` at line 1 column 6"},
        {R"("Q")", 0,
         "unknown variant `Q`, expected one of `Z`, `F`, `B`, `S`, `Star`, `Null`, `Zero`, "
         "`Union`, `Group`, `List`, `Record`, `Node`, `Edge`, `Path`, `Date`, `LocalDatetime` at "
         "line 1 column 3"},
        {R"({"Shut":{}})", 1,
         "unknown variant `Shut`, expected one of `Open`, `Closed`, `Zero` at line 1 column 7"},
        {R"("Nodes")", 4,
         "unknown variant `Nodes`, expected one of `Node`, `EdgeDirectional`, "
         "`EdgeNonDirectional`, `Union`, `Group`, `Null`, `Path`, `Scalar`, `Zero` at line 1 "
         "column 7"},
        {R"("Node")", 0, "ok"},
        {R"("Node")", 4, "invalid type: unit variant, expected newtype variant at line 1 column 6"},
        {R"("Union")", 0, "invalid type: unit variant, expected tuple variant at line 1 column 7"},
        {R"("EdgeDirectional")", 4,
         "invalid type: unit variant, expected struct variant at line 1 column 17"},
        {R"({"Zero":null})", 1, "ok"},
        {R"({"Zero":{}})", 1, "invalid type: map, expected unit at line 1 column 9"},
        {R"({"Label":"A","Neg":"Star"})", 2, "expected value at line 1 column 13"},
        {R"({})", 2, "expected value at line 1 column 2"},
        {R"({1:"Z"})", 0,
         "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
        {R"(5)", 0, "expected value at line 1 column 1"},
        {R"([])", 2, "expected value at line 1 column 1"},
        {R"({"Label":5})", 2, "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"Open":[]})", 1, "invalid type: sequence, expected a map at line 1 column 9"},
        {R"({"Union":["Z"]})", 0,
         "invalid length 1, expected tuple variant SimpleType::Union with 2 elements at line 1 "
         "column 14"},
        {R"({"Union":["Z","F","B"]})", 0, "trailing characters at line 1 column 19"},
        {R"({"Union":["Z","F",]})", 0, "trailing comma at line 1 column 19"},
        {R"({"Union":"Z"})", 0,
         "invalid type: string \"Z\", expected tuple variant SimpleType::Union at line 1 column "
         "12"},
        {R"({"And":[]})", 2,
         "invalid length 0, expected tuple variant LabelType::And with 2 elements at line 1 column "
         "9"},
        {R"({"Or":{}})", 2,
         "invalid type: map, expected tuple variant LabelType::Or at line 1 column 7"},
        {R"({"Union":[]})", 4,
         "invalid length 0, expected tuple variant VariableType::Union with 2 elements at line 1 "
         "column 11"},
        {R"({"Group":["Null",0]})", 4, "ok"},
        {R"({"Group":["Null",18446744073709551615]})", 4, "ok"},
        {R"({"Group":["Null",-1]})", 4,
         "invalid value: integer `-1`, expected u64 at line 1 column 19"},
        {R"({"Group":["Null",1.5]})", 4,
         "invalid type: floating point `1.5`, expected u64 at line 1 column 20"},
        {R"({"Group":["Null",2.0]})", 4,
         "invalid type: floating point `2.0`, expected u64 at line 1 column 20"},
        {R"({"Group":["Null","2"]})", 4,
         "invalid type: string \"2\", expected u64 at line 1 column 20"},
        {R"({"Group":"Null"})", 4,
         "invalid type: string \"Null\", expected tuple variant VariableType::Group at line 1 "
         "column 15"},
        {R"([{"Label":"City"}])", 3,
         "invalid length 1, expected struct DescriptorType with 2 elements at line 1 column 18"},
        {R"({})", 3, "missing field `label` at line 1 column 2"},
        {R"({"label":"Star"})", 3, "missing field `props` at line 1 column 16"},
        {R"({"label":"Star","label":"Top"})", 3, "duplicate field `label` at line 1 column 23"},
        {R"("x")", 3,
         "invalid type: string \"x\", expected struct DescriptorType at line 1 column 3"},
        {R"({"EdgeDirectional":{"desc":{"label":"Star","props":"Zero"}}})", 4,
         "missing field `left` at line 1 column 59"},
        {R"({"EdgeNonDirectional":5})", 4,
         "invalid type: integer `5`, expected struct variant VariableType::EdgeNonDirectional at "
         "line 1 column 23"},
        {R"({"EdgeDirectional":[]})", 4,
         "invalid length 0, expected struct variant VariableType::EdgeDirectional with 3 elements "
         "at line 1 column 21"},
        {R"({"nodes":{}})", 5, "invalid type: map, expected a sequence at line 1 column 10"},
        {R"({"nodes":[]})", 5, "missing field `edges` at line 1 column 12"},
        {R"([[]])", 5,
         "invalid length 1, expected struct Schema with 2 elements at line 1 column 4"},
        {R"(null)", 5, "invalid type: null, expected struct Schema at line 1 column 4"},
        {"{\"nodes\":[\n \"Zero\",\n \"Zap\"]}", 5,
         "unknown variant `Zap`, expected one of `Node`, `EdgeDirectional`, `EdgeNonDirectional`, "
         "`Union`, `Group`, `Null`, `Path`, `Scalar`, `Zero` at line 3 column 6"},
        {R"({"nodes":[],"edges":[])", 5, "EOF while parsing an object at line 1 column 22"},
        {R"({"List":)", 0, "EOF while parsing a value at line 1 column 8"},
        {R"("Zer)", 0, "EOF while parsing a string at line 1 column 4"},
        {R"({"nodes":[],"edges":[]]})", 5, "expected `,` or `}` at line 1 column 23"},
    };
    for (const auto& c : cases) {
        std::string got;
        // The readers return different result types, so they cannot share one function pointer
        // type in the table; the number picks the reader here.
        switch (c.reader) {
            case 0:
                got = refusal(c.text, simple_type_from_json);
                break;
            case 1:
                got = refusal(c.text, property_type_from_json);
                break;
            case 2:
                got = refusal(c.text, label_type_from_json);
                break;
            case 3:
                got = refusal(c.text, descriptor_type_from_json);
                break;
            case 4:
                got = refusal(c.text, variable_type_from_json);
                break;
            default:
                got = refusal(c.text, schema_from_json);
                break;
        }
        EXPECT_EQ(got, c.message) << c.text;
    }
}

// The types are created out of name order, to show that the text sorts them. "ghost" has a
// validation record but no graph type, and the catalog must keep it all the same. Version 3
// differs from the default of 1, so a version that was lost on the way would be noticed.
GraphTypeCatalog sample_catalog() {
    GraphTypeCatalog cat;
    cat.version = 3;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(cat.create_graph_type("social", worked_schema().nodes, worked_schema().edges).ok());
    EXPECT_TRUE(cat.create_graph_type("empty", {}, {}).ok());
    cat.active = "social";
    cat.record_validation("social", {4, 5, 6, 1700000000});
    cat.record_validation("ghost", {0, 0, 0, 0});
    return cat;
}

TEST(CatalogDocumentTest, RoundTripsAndKeepsBytes) {
    GraphTypeCatalog cat = sample_catalog();
    std::string text = catalog_to_json(cat);
    EXPECT_EQ(text.substr(0, 40), R"({"version":3,"types":{"empty":{"nodes":[)");
    EXPECT_NE(
        text.find(
            R"("active":"social","validations":{"ghost":{"against_node_count":0,"against_edge_count":0,"violations":0,"validated_at_unix":0},"social":{"against_node_count":4,"against_edge_count":5,"violations":6,"validated_at_unix":1700000000}}})"),
        std::string::npos);
    auto back = catalog_from_json(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->version, 3u);
    EXPECT_EQ(back->active, "social");
    EXPECT_EQ(back->validation("social"), (ValidationStatus{4, 5, 6, 1700000000}));
    // The lookup has to be checked first, since the next line reads through its result.
    ASSERT_TRUE(back->find("social"));
    EXPECT_EQ(*back->find("social"), worked_schema());
    // The text has no member for this flag, so its value after loading comes from the reader
    // alone.
    EXPECT_FALSE(back->default_pending);
    EXPECT_EQ(catalog_to_json(*back), text);
}

// "types" is the one member an object must have. A repeated member of the document is an error,
// but a repeated key inside the "types" map is not: the later entry replaces the earlier. The
// positional form may leave out the validations but not "active". As the version has a default,
// both [] and [1] lack the types first and report length 1.
TEST(CatalogDocumentTest, AcceptedAndRefusedDocuments) {
    struct Case {
        const char* text;
        const char* outcome;  // "ok:<re-encoded>" or the error
    } cases[] = {
        {R"({"types":{}})", R"(ok:{"version":1,"types":{},"active":null,"validations":{}})"},
        {R"({"types":{},"comment":"x","active":null})",
         R"(ok:{"version":1,"types":{},"active":null,"validations":{}})"},
        {R"([7,{},"a"])", R"(ok:{"version":7,"types":{},"active":"a","validations":{}})"},
        {R"([7,{},null,{"v":[1,2,3,4]}])",
         R"(ok:{"version":7,"types":{},"active":null,"validations":{"v":{"against_node_count":1,"against_edge_count":2,"violations":3,"validated_at_unix":4}}})"},
        {R"({"types":{"t":{"nodes":[],"edges":[]},"t":{"nodes":["Null"],"edges":[]}}})",
         R"(ok:{"version":1,"types":{"t":{"nodes":["Null"],"edges":[]}},"active":null,"validations":{}})"},
        {"  {\"types\":{}}\n ", R"(ok:{"version":1,"types":{},"active":null,"validations":{}})"},
        {R"({"version":1})", "missing field `types` at line 1 column 13"},
        {R"({"types":{},"active":"a","active":"b"})",
         "duplicate field `active` at line 1 column 33"},
        {R"([])",
         "invalid length 1, expected struct GraphTypeCatalog with 4 elements at line 1 column 2"},
        {R"([1])",
         "invalid length 1, expected struct GraphTypeCatalog with 4 elements at line 1 column 3"},
        {R"([1,{}])",
         "invalid length 2, expected struct GraphTypeCatalog with 4 elements at line 1 column 6"},
        {R"([1,{},null,{},5])", "trailing characters at line 1 column 15"},
        {R"("x")",
         "invalid type: string \"x\", expected struct GraphTypeCatalog at line 1 column 3"},
        {R"({"types":{}} x)", "trailing characters at line 1 column 14"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {R"({"version":-1,"types":{}})",
         "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        {R"({"version":4294967296,"types":{}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        {R"({"types":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
        {R"({"types":{},"active":3})",
         "invalid type: integer `3`, expected a string at line 1 column 22"},
        {R"({"types":{},"validations":{"v":{"against_node_count":1}}})",
         "missing field `against_edge_count` at line 1 column 55"},
        {R"({"types":{},"validations":{"v":[1,2,3]}})",
         "invalid length 3, expected struct ValidationStatus with 4 elements at line 1 column 38"},
    };
    // An accepted document is compared by its re-encoded text, which also shows the defaults that
    // were filled in: version 1, no active type and no validations.
    for (const auto& c : cases) {
        auto r = catalog_from_json(c.text);
        std::string got = r.ok() ? "ok:" + catalog_to_json(*r) : r.error();
        EXPECT_EQ(got, c.outcome) << c.text;
    }
}

// Puts all labels on a single node type. They form a nested chain, so the depth of the document
// follows from `labels`.
std::string nested_and_catalog(int labels) {
    std::vector<std::string> names;
    for (int i = 0; i < labels; ++i)
        names.push_back("L" + std::to_string(i));
    GraphTypeCatalog cat;
    EXPECT_TRUE(cat.create_graph_type(
                       "deep", {node(LabelType::from_labels(names), PropertyType::open({}))}, {})
                    .ok());
    return catalog_to_json(cat);
}

TEST(CatalogDocumentTest, EveryDepthTheWriterProducesReadsBack) {
    // Two levels per label: 509 labels were the most a catalog could hold when depth was capped.
    for (int labels : {61, 62, 100, 509, 510, 5000}) {
        std::string text = nested_and_catalog(labels);
        auto back = catalog_from_json(text);
        ASSERT_TRUE(back.ok()) << labels << ": " << back.error();
        EXPECT_EQ(catalog_to_json(*back), text);
    }
    // Deep documents written by hand read too, as do deep members that are skipped.
    std::string deep = R"({"types":{"t":{"nodes":[{"Scalar":)";
    for (int i = 0; i < 3000; ++i)
        deep += R"({"List":)";
    deep += "\"Z\"" + std::string(3000, '}') + R"(}],"edges":[]}}})";
    auto lists = catalog_from_json(deep);
    ASSERT_TRUE(lists.ok()) << lists.error();
    // The members that were left out are added on writing. The expected text is therefore the
    // input without its outer braces, with the version in front and the active type and
    // validations behind.
    EXPECT_EQ(catalog_to_json(*lists), R"({"version":1,)" + deep.substr(1, deep.size() - 2) +
                                           R"(,"active":null,"validations":{}})");
    std::string skipped =
        "{\"types\":{},\"x\":" + std::string(3000, '[') + std::string(3000, ']') + "}";
    ASSERT_TRUE(catalog_from_json(skipped).ok());
    // The prefix takes 16 bytes, the brackets 6000 and the closing brace 1, so the extra bracket
    // stands at column 6018. The position stays exact after a long skipped member.
    EXPECT_EQ(catalog_from_json(skipped + "]").error(),
              "trailing characters at line 1 column 6018");
}

// One node type that nests `n` times in one of the forms the reader walks.
struct DeepShape {
    const char* name;
    // A plain function pointer, so the lambdas in the table below cannot capture anything; the
    // depth is their one input.
    VariableType (*build)(int n);
    int levels;  // how deep the small-stack test builds it
};

// Wraps `inner` n times, so 2 levels of lists around Z are a list of lists of Z, and 0 gives
// `inner` back. The value is moved into each wrap, because a copy at each level would make
// building a deep shape quadratic in n.
template <class T, class Wrap>
T nest(int n, T inner, Wrap&& wrap) {
    for (int i = 0; i < n; ++i)
        inner = wrap(std::move(inner));
    return inner;
}

// The order matters to two tests below: the recorded sizes and hashes are matched to these entries
// by index, and the small-stack test takes entry 0 to be the lists. A new shape needs a recorded
// row at the same place.
const DeepShape kDeepShapes[] = {
    {"lists", [](int n) { return VariableType::scalar(nest(n, Z(), SimpleType::list)); }, 20000},
    {"records",
     [](int n) {
         return VariableType::scalar(nest(n, Z(), [](SimpleType t) {
             TypeMap fields;
             fields.emplace("f", std::move(t));
             return SimpleType::record(std::move(fields));
         }));
     },
     20000},
    {"simple unions",
     [](int n) {
         // The deep part is the left member, so a second member follows it at each level on the
         // way out. The or chains further down have it on the right.
         return VariableType::scalar(
             nest(n, Z(), [](SimpleType t) { return SimpleType::make_union(std::move(t), S()); }));
     },
     20000},
    {"simple groups", [](int n) { return VariableType::scalar(nest(n, S(), SimpleType::group)); },
     20000},
    {"label chains",
     [](int n) {
         std::vector<std::string> names;
         for (int i = 0; i < n; ++i)
             names.push_back("L" + std::to_string(i));
         return node(LabelType::from_labels(names), PropertyType::open({}));
     },
     20000},
    {"negations",
     [](int n) {
         // Double negations are kept as they are and do not cancel out, otherwise this shape would
         // not be deep.
         return node(nest(n, LabelType(LabelType::Star{}), LabelType::make_neg),
                     PropertyType(PropertyType::Zero{}));
     },
     1000},
    {"or chains",
     [](int n) {
         return node(nest(n, LabelType::label("A"),
                          [](LabelType t) {
                              return LabelType::make_or(LabelType::label("B"), std::move(t));
                          }),
                     PropertyType::open({}));
     },
     20000},
    {"property records",
     [](int n) {
         TypeMap props;
         props.emplace("p", nest(n, Z(), [](SimpleType t) {
                           TypeMap fields;
                           // "a" sorts before "f", so each level has a finished field ahead of the
                           // one that goes deeper. The plain records above have the deep field
                           // alone.
                           fields.emplace("a", S());
                           fields.emplace("f", std::move(t));
                           return SimpleType::record(std::move(fields));
                       }));
         return node(LabelType::label("A"), PropertyType::closed(std::move(props)));
     },
     20000},
    {"variable groups",
     [](int n) {
         return nest(n, VariableType(VariableType::Null{}),
                     [](VariableType t) { return VariableType::group(std::move(t), 1); });
     },
     1000},
    {"variable unions",
     [](int n) {
         return nest(n, city(), [](VariableType t) {
             return VariableType::make_union(std::move(t), VariableType::Path{});
         });
     },
     1000},
    {"edges between edges",
     [](int n) {
         return nest(n, VariableType(VariableType::Null{}), [](VariableType t) {
             DescriptorType desc{LabelType::Star{}, PropertyType(PropertyType::Zero{})};
             // The two kinds of edge alternate, and with them the side that goes deeper: a
             // directed edge holds the inner type on its left, an undirected one on its right.
             // Both end types are thus read and written at depth.
             if (t.is<VariableType::EdgeDirectional>()) {
                 return VariableType(VariableType::EdgeNonDirectional{
                     std::move(desc), VariableType::Path{}, std::move(t)});
             }
             return VariableType(VariableType::EdgeDirectional{std::move(desc), std::move(t),
                                                               VariableType::Null{}});
         });
     },
     1000},
};

std::string deep_catalog(const DeepShape& shape, int n) {
    std::vector<VariableType> nodes;
    nodes.push_back(shape.build(n));  // moved: copies of some deep shapes recur per level
    GraphTypeCatalog cat;
    EXPECT_TRUE(cat.create_graph_type("deep", std::move(nodes), {}).ok());
    return catalog_to_json(cat);
}

// 64-bit FNV-1a, where the product wraps around as unsigned arithmetic does. The bytes have to be
// read as unsigned: a signed char would extend its sign for the non-ASCII letters in the labels
// and change the upper bits of the hash.
uint64_t fnv1a(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes)
        h = (h ^ c) * 0x100000001b3ULL;
    return h;
}

// The catalog is a file format: these bytes were recorded from the writer before it lost its
// depth limit (each deep shape at the most levels it stored then) and must not change.
TEST(CatalogDocumentTest, WrittenBytesStayAsRecorded) {
    EXPECT_EQ(
        catalog_to_json(sample_catalog()),
        R"({"version":3,"types":{"empty":{"nodes":[],"edges":[]},"social":{"nodes":[{"Node":{"label":{"Label":"Person"},"props":{"Closed":{"age":"Z","name":"S"}}}},{"Node":{"label":{"Label":"City"},"props":{"Open":{}}}}],"edges":[{"EdgeDirectional":{"desc":{"label":{"Label":"LIVES_IN"},"props":{"Closed":{"since":"Date"}}},"left":{"Node":{"label":{"Label":"Person"},"props":{"Closed":{"age":"Z","name":"S"}}}},"right":{"Node":{"label":{"Label":"City"},"props":{"Open":{}}}}}}]}},"active":"social","validations":{"ghost":{"against_node_count":0,"against_edge_count":0,"violations":0,"validated_at_unix":0},"social":{"against_node_count":4,"against_edge_count":5,"violations":6,"validated_at_unix":1700000000}}})");
    GraphTypeCatalog every;
    const Schema all = every_form_schema();
    ASSERT_TRUE(every.create_graph_type("all", all.nodes, all.edges).ok());
    const std::string every_text = catalog_to_json(every);
    // The size stands next to the hash because it tells something when the check fails: how many
    // bytes were gained or lost, which a hash cannot show.
    EXPECT_EQ(every_text.size(), 864u);
    EXPECT_EQ(fnv1a(every_text), 16643656940928999891ULL);
    struct Pin {
        int levels;
        size_t size;
        uint64_t fnv;
    };
    // The sizes can be worked out by hand. A list level adds 9 bytes, {"List": and its closing
    // brace, and the catalog around them with the "Z" takes 99, so 1019 levels give 1019 * 9 + 99
    // = 9270. A negation adds 8 bytes to a frame of 125: 1018 * 8 + 125 = 8269.
    static constexpr Pin kPins[] = {
        {1019, 9270, 0xfa05ce4dd55049efULL},   // lists
        {509, 8752, 0xdd456f04044486d0ULL},    // records
        {509, 8243, 0xdd358a005462fc0bULL},    // simple unions
        {1019, 10289, 0x586d61d19de87e43ULL},  // simple groups
        {509, 13746, 0x1868855f0fcf12ecULL},   // label chains
        {1018, 8269, 0xe4040dba5f6e2d9bULL},   // negations
        {508, 11821, 0x12aa16fb37072578ULL},   // or chains
        {508, 12846, 0xdaaa91cfe525211aULL},   // property records
        {510, 7231, 0xdec108276ca4b01aULL},    // variable groups
        {508, 9792, 0xf5d14fbe3abe0e0eULL},    // variable unions
        {509, 43100, 0xb43d499c9ff9dda6ULL},   // edges between edges
    };
    // This compares the number of entries and not their order; a swapped pair shows up as a wrong
    // size or hash below.
    static_assert(std::size(kPins) == std::size(kDeepShapes));
    for (size_t i = 0; i < std::size(kPins); ++i) {
        const std::string text = deep_catalog(kDeepShapes[i], kPins[i].levels);
        EXPECT_EQ(text.size(), kPins[i].size) << kDeepShapes[i].name;
        EXPECT_EQ(fnv1a(text), kPins[i].fnv) << kDeepShapes[i].name;
    }
}

// Every shape, as deep as the data can make it (thousands of labels on one element, lists in
// lists) or as a schema text can (hundreds of levels), is written and read back to the same bytes
// on a thread with a small stack, and a fault at the bottom is reported where it stands.
TEST(CatalogDocumentTest, DeepCatalogsRoundTripOnASmallStack) {
    // An ASSERT that fails inside the lambda returns from the lambda alone. That ends the test as
    // well, since nothing comes after the call.
    small_stack::run([] {
        for (const auto& shape : kDeepShapes) {
            const std::string text = deep_catalog(shape, shape.levels);
            auto back = catalog_from_json(text);
            ASSERT_TRUE(back.ok()) << shape.name << ": " << back.error();
            EXPECT_EQ(catalog_to_json(*back), text) << shape.name;
        }

        const std::string lists = deep_catalog(kDeepShapes[0], kDeepShapes[0].levels);
        // The lists hold a single "Z", at the innermost level. `bottom` is an offset from 0 while
        // columns count from 1, so the closing quote of these 3 bytes is at column bottom + 3,
        // where the unknown variant is reported.
        const size_t bottom = lists.find("\"Z\"");
        ASSERT_NE(bottom, std::string::npos);
        std::string unknown = lists;
        unknown.replace(bottom, 3, "\"Q\"");
        const std::string refused = catalog_from_json(unknown).error();
        EXPECT_TRUE(refused.starts_with("unknown variant `Q`, expected one of `Z`, ")) << refused;
        EXPECT_TRUE(refused.ends_with(fmt::format(" at line 1 column {}", bottom + 3))) << refused;
        // Cut here, the text is `bottom` bytes long and ends where a value is due, so the end is
        // reported at column `bottom`.
        EXPECT_EQ(catalog_from_json(lists.substr(0, bottom)).error(),
                  fmt::format("EOF while parsing a value at line 1 column {}", bottom));
        // The comma lands at offset bottom + 3, which is column bottom + 4. An object for a
        // variant has one member, so the reader stops at the comma and does not look at what
        // follows.
        std::string extra = lists;
        extra.insert(bottom + 3, ",\"Z\"");
        EXPECT_EQ(catalog_from_json(extra).error(),
                  fmt::format("expected value at line 1 column {}", bottom + 4));
    });
}

// Names the suite and adds nothing; pager_ and reopen() come from the base fixture.
class CatalogChainTest : public ScratchPagerTest {};

TEST_F(CatalogChainTest, WriteThenLoadAndRewrite) {
    // Root 0 stands for no stored catalog and loads as the default one, not as an error.
    auto fresh = load_catalog(*pager_, 0);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh->version, 1u);
    EXPECT_TRUE(fresh->types.empty());
    EXPECT_FALSE(fresh->active);

    auto root = write_catalog(*pager_, GraphTypeCatalog{}, 0);
    ASSERT_TRUE(root.ok());
    // write_catalog records the new root in the header itself, so the caller has no second step to
    // forget.
    EXPECT_EQ(pager_->header().catalog_root, *root);
    Page page = *pager_->read_page(*root);
    EXPECT_EQ(page[0], 8);
    // 55 is the length in bytes of the default catalog's JSON text, the one that ends the worked
    // examples above. It is stored as a 32-bit number at offset 12 of the page.
    EXPECT_EQ(load_u32(page.data() + 12), 55u);

    // The old root is passed along on a rewrite. The new catalog gets a root of its own and is not
    // written over the old first page.
    auto root2 = write_catalog(*pager_, sample_catalog(), *root);
    ASSERT_TRUE(root2.ok());
    EXPECT_NE(*root2, *root);
    // Reads through a second pager, starting from the root in its header, so the result does not
    // depend on what `pager_` holds in memory.
    Pager reader = reopen();
    EXPECT_EQ(reader.header().catalog_root, *root2);
    auto loaded = load_catalog(reader, reader.header().catalog_root);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(catalog_to_json(*loaded), catalog_to_json(sample_catalog()));
}

TEST_F(CatalogChainTest, DamagedStoredCatalogsAreInvalidData) {
    // Writes the text straight into a chain, since write_catalog could not produce a catalog
    // without its types. The reader's message must come through whole, with "catalog: " in front
    // and as invalid data.
    auto root = write_text_chain(*pager_, PageType::Catalog, R"({"version":1})");
    ASSERT_TRUE(root.ok());
    auto r = load_catalog(*pager_, *root);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              IoError::invalid_data("catalog: missing field `types` at line 1 column 13"));
    // A chain with an empty text counts as no catalog and loads as the default. The JSON reader on
    // its own refuses a blank text, so load_catalog has to treat this case separately.
    auto empty = write_text_chain(*pager_, PageType::Catalog, "");
    auto none = load_catalog(*pager_, *empty);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->types.empty());
}

}  // namespace
}  // namespace mirelo
