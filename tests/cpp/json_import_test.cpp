#include "model/json_import.h"

#include <gtest/gtest.h>

#include <cmath>

#include "model/graph.h"

namespace mirelo {
namespace {

using Ids = std::vector<uint32_t>;

Ids ids(std::span<const EdgeId> s) { return {s.begin(), s.end()}; }

std::string error_text(const Result<MemoryGraphStore, GraphLoadError>& r) {
    if (r) return "(accepted)";
    return r.error().to_string();
}

MemoryGraphStore load(const std::string& text) {
    auto r = MemoryGraphStore::from_json_str(text);
    if (!r) ADD_FAILURE() << error_text(r);
    return r ? std::move(r).value() : MemoryGraphStore::from_parts({}, {}, {}, {}, {}, {}, {}, {}, {});
}

const Value* prop(const PropertyMap& props, const std::string& name) {
    auto it = props.find(name);
    return it == props.end() ? nullptr : &it->second;
}

TEST(JsonImport, BuildsTheGraphInArrayOrder) {
    // "edges" before "nodes" in the text, a shared node id, a repeated label, self-loops.
    const auto g = load(R"({
        "edges": [
            {"id": "e0", "labels": ["R"], "endpoints": ["x", "y", "ignored"], "directionality": "->"},
            {"id": "e1", "labels": ["S", "T"], "endpoints": ["y", "y"], "directionality": "~~"},
            {"id": "e2", "labels": ["R"], "endpoints": ["y", "y"], "directionality": "->", "extra": 1}
        ],
        "nodes": [
            {"id": "x", "labels": ["A", "B", "A"]},
            {"id": "y", "labels": ["B"]},
            {"id": "x", "labels": ["C"], "props": "not an object"}
        ]
    })");
    ASSERT_EQ(g.node_count(), 3u);
    ASSERT_EQ(g.edge_count(), 3u);
    EXPECT_EQ(g.node_ids, (std::vector<std::string>{"x", "y", "x"}));
    EXPECT_EQ(g.node_labels[0], LabelType::from_labels({"A", "B", "A"}));
    EXPECT_EQ(g.node_label_index.at("A"), (Ids{0, 0}));
    EXPECT_EQ(g.node_label_index.at("B"), (Ids{0, 1}));
    EXPECT_TRUE(g.node_props[2].empty());

    // Edges naming "x" attach to the later node of that id.
    EXPECT_EQ(g.edge_src[0], 2u);
    EXPECT_EQ(g.edge_dst[0], 1u);
    EXPECT_EQ(g.edge_directed, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(g.edge_labels[1], LabelType::from_labels({"S", "T"}));
    EXPECT_EQ(ids(g.undirected_edges[1]), (Ids{1, 1}));
    EXPECT_EQ(ids(g.out_edges[1]), (Ids{2}));
    EXPECT_EQ(ids(g.in_edges[1]), (Ids{0, 2}));
    EXPECT_EQ(g.directed_edge_label_index.at("R"), (Ids{0, 2}));
    EXPECT_EQ(g.undirected_edge_label_index.at("T"), (Ids{1}));
    EXPECT_EQ(g.overlay.node_id_base, 3u);
    EXPECT_EQ(g.overlay.edge_id_base, 3u);
}

TEST(JsonImport, MapsPropertyValues) {
    const auto g = load(R"({"nodes": [{"id": "n", "labels": ["A"], "props": {
        "int": 42, "neg": -7, "big": 9223372036854775808, "whole_float": 4.0, "exp": 1e2,
        "null": null, "yes": true, "text": "h\u00e9\n", "list": [1, "two", [3.5]],
        "rec": {"b": 1, "a": {"c": null}}, "dup": 1, "dup": 2}}], "edges": []})");
    const PropertyMap& p = g.node_props.at(0);
    struct Case {
        const char* name;
        Value expected;
    };
    const std::vector<Case> cases = {
        {"int", Value(Value::Int{42})},
        {"neg", Value(Value::Int{-7})},
        {"big", Value(Value::Float{9223372036854775808.0})},
        {"whole_float", Value(Value::Float{4.0})},
        {"exp", Value(Value::Float{100.0})},
        {"null", Value()},
        {"yes", Value(Value::Bool{true})},
        {"text", Value(Value::Str{"h\xc3\xa9\n"})},
        {"list", Value(Value::List{{Value(Value::Int{1}), Value(Value::Str{"two"}),
                                    Value(Value::List{{Value(Value::Float{3.5})}})}})},
        {"rec", Value(Value::Record{{{"a", Value(Value::Record{{{"c", Value()}}})}, {"b", Value(Value::Int{1})}}})},
        {"dup", Value(Value::Int{2})},
    };
    for (const auto& c : cases) {
        const Value* v = prop(p, c.name);
        ASSERT_NE(v, nullptr) << c.name;
        EXPECT_TRUE(v->eq(c.expected)) << c.name << ": " << v->debug_text();
    }
    EXPECT_EQ(p.size(), cases.size());
}

TEST(JsonImport, EmptyEdgesGiveAGraphWithoutEdges) {
    const auto g = load(R"({"nodes": [{"id": "n", "labels": ["A"]}], "edges": []})");
    EXPECT_EQ(g.node_count(), 1u);
    EXPECT_EQ(g.edge_count(), 0u);
}

TEST(JsonImport, RefusesDocumentsOutsideTheFormat) {
    const std::string n = R"({"id": "n", "labels": ["A"]})";
    const std::string m = R"({"id": "m", "labels": ["A"]})";
    auto doc = [&](const std::string& edges) { return R"({"nodes": [)" + n + "," + m + R"(], "edges": [)" + edges + "]}"; };
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"edges": []})", "missing 'nodes' array"},
        {R"({"nodes": {}, "edges": []})", "missing 'nodes' array"},
        {R"([{"nodes": []}])", "missing 'nodes' array"},
        {R"("nodes")", "missing 'nodes' array"},
        {R"({"nodes": []})", "missing 'edges' array"},
        {R"({"nodes": [], "edges": null})", "missing 'edges' array"},
        // The top-level checks come before any node is examined.
        {R"({"nodes": [{"id": 1}]})", "missing 'edges' array"},
        {R"({"nodes": [{"id": 1, "labels": ["A"]}], "edges": []})", "node missing 'id'"},
        {R"({"nodes": ["n"], "edges": []})", "node missing 'id'"},
        {R"({"nodes": [{"id": "n"}], "edges": []})", "node n missing 'labels'"},
        {R"({"nodes": [{"id": "n", "labels": "A"}], "edges": []})", "node n missing 'labels'"},
        {R"({"nodes": [{"id": "n", "labels": []}], "edges": []})", "node n has no labels"},
        {R"({"nodes": [{"id": "n", "labels": ["A", 5]}], "edges": []})", "node n has a label that is not a string"},
        {doc(R"({"labels": ["R"], "endpoints": ["n", "m"], "directionality": "->"})"), "edge missing 'id'"},
        {doc(R"({"id": "e", "endpoints": ["n", "m"], "directionality": "->"})"), "edge e missing 'labels'"},
        {doc(R"({"id": "e", "labels": [], "endpoints": ["n", "m"], "directionality": "->"})"), "edge e has no labels"},
        {doc(R"({"id": "e", "labels": [null], "endpoints": ["n", "m"], "directionality": "->"})"),
         "edge e has a label that is not a string"},
        {doc(R"({"id": "e", "labels": ["R"], "directionality": "->"})"), "edge e missing 'endpoints'"},
        {doc(R"({"id": "e", "labels": ["R"], "endpoints": ["n"], "directionality": "->"})"),
         "edge e 'endpoints' must begin with two node ids"},
        {doc(R"({"id": "e", "labels": ["R"], "endpoints": [1, "n", "m"], "directionality": "->"})"),
         "edge e 'endpoints' must begin with two node ids"},
        {doc(R"({"id": "e", "labels": ["R"], "endpoints": ["n", "ghost"], "directionality": "->"})"),
         "edge e endpoint 'ghost' is not a node id"},
        {doc(R"({"id": "e", "labels": ["R"], "endpoints": ["n", "m"]})"), "edge e missing 'directionality'"},
        {doc(R"({"id": "e", "labels": ["R"], "endpoints": ["n", "m"], "directionality": 1})"),
         "edge e missing 'directionality'"},
        {doc(R"({"id": "e", "labels": ["R"], "endpoints": ["n", "m"], "directionality": "<-"})"),
         "unknown directionality '<-'"},
        // A later edge's fault is reported only after the earlier edges passed.
        {doc(R"({"id": "e", "labels": ["R"], "endpoints": ["n", "m"], "directionality": "->"}, {"id": "f"})"),
         "edge f missing 'labels'"},
    };
    for (const auto& c : cases) {
        auto r = MemoryGraphStore::from_json_str(c.text);
        ASSERT_FALSE(r) << c.text;
        const auto* parse = std::get_if<GraphLoadError::Parse>(&r.error().error);
        ASSERT_NE(parse, nullptr) << c.text;
        EXPECT_EQ(parse->message, c.message) << c.text;
    }
}

// The reader's own positioned text for a malformed document.
std::string reader_error(const std::string& text) {
    auto doc = JsonDocument::parse(text);
    if (!doc) return doc.error().to_string();
    const auto& fault = doc->syntax_error();
    return fault ? fault->to_string() : "(well-formed)";
}

TEST(JsonImport, RefusesMalformedTextWithTheReadersMessage) {
    const std::vector<std::string> cases = {
        "",
        "hello",
        "{\"nodes\": [\n",
        "{\"nodes\": [], \"edges\": []} x",
        "{\"nodes\": [], \"edges\": [\"\xff\"]}",
        // A syntax fault anywhere wins over a content refusal earlier in the text.
        "{\"nodes\": [{\"id\": 1}], \"edges\": [tru]}",
    };
    for (const auto& text : cases) {
        const std::string expected = reader_error(text);
        ASSERT_NE(expected, "(well-formed)") << text;
        EXPECT_NE(expected.find(" at line "), std::string::npos) << expected;
        auto r = MemoryGraphStore::from_json_str(text);
        ASSERT_FALSE(r) << text;
        ASSERT_TRUE(std::holds_alternative<GraphLoadError::Parse>(r.error().error)) << text;
        EXPECT_EQ(r.error().to_string(), "parse error: " + expected) << text;
    }
}

TEST(JsonImport, NumbersBeyondTheDoubleRangeAreInfinite) {
    // The value mapping never fails on a magnitude: past the double range is infinity of its sign.
    auto r = MemoryGraphStore::from_json_str(
        R"({"nodes": [{"id": "n", "labels": ["A"], "props": {"p": 1e400, "q": -2E+999, "r": [1e-400]}}], "edges": []})");
    ASSERT_TRUE(r) << r.error().to_string();
    const PropertyMap& props = r->node_props[0];
    EXPECT_EQ(props.at("p"), Value(Value::Float{HUGE_VAL}));
    EXPECT_EQ(props.at("q"), Value(Value::Float{-HUGE_VAL}));
    EXPECT_EQ(props.at("r"), Value(Value::List{{Value(Value::Float{0.0})}}));
}

TEST(JsonImport, RefusesNestingDeeperThanTheLimit) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += '[';
    for (int i = 0; i < 100000; ++i) deep += ']';
    auto r = MemoryGraphStore::from_json_str(R"({"nodes": [{"id": "n", "labels": ["A"], "props": {"p": )" + deep +
                                             "}}], \"edges\": []}");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("recursion limit exceeded"), std::string::npos) << r.error().to_string();
}

TEST(JsonImport, RefusesMoreLabelsThanARecordHolds) {
    auto doc = [](size_t labels) {
        std::string text = R"({"edges": [], "nodes": [{"id": "n", "labels": [)";
        for (size_t i = 0; i < labels; ++i) text += i ? ",\"L\"" : "\"L\"";
        return text + "]}]}";
    };
    auto accepted = MemoryGraphStore::from_json_str(doc(kMaxLabelsPerElement));
    ASSERT_TRUE(accepted) << error_text(accepted);
    EXPECT_EQ(accepted->node_label_index.at("L").size(), kMaxLabelsPerElement);
    EXPECT_EQ(error_text(MemoryGraphStore::from_json_str(doc(kMaxLabelsPerElement + 1))),
              "parse error: node n has more than 65535 labels");
}

TEST(JsonImport, ReadsFiles) {
    const std::string dir = std::string(MIRELO_TEST_DATA) + "/graph/";
    auto g = MemoryGraphStore::from_json_file(dir + "social.json");
    ASSERT_TRUE(g) << error_text(g);
    EXPECT_EQ(g->node_ids, (std::vector<std::string>{"ann", "bob", "cal"}));
    EXPECT_EQ(g->edge_ids, (std::vector<std::string>{"k1", "m1"}));
    EXPECT_EQ(ids(g->undirected_edges[2]), (Ids{1}));
    EXPECT_TRUE(prop(g->edge_props[0], "since")->eq(Value(Value::Int{2019})));

    struct Case {
        std::string file;
        bool io;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"missing.json", true, "I/O error: No such file or directory"},
        {"not_utf8.json", true, "I/O error: invalid utf-8 sequence of 1 bytes from index 59"},
        {"truncated.json", false, "parse error: "},
    };
    for (const auto& c : cases) {
        auto r = MemoryGraphStore::from_json_file(dir + c.file);
        ASSERT_FALSE(r) << c.file;
        EXPECT_EQ(std::holds_alternative<GraphLoadError::Io>(r.error().error), c.io) << c.file;
        EXPECT_EQ(r.error().to_string().substr(0, c.text.size()), c.text) << c.file;
    }
}

}  // namespace
}  // namespace mirelo
