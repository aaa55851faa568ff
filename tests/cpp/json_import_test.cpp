/*
 * Checks how JSON text and files become a MemoryGraphStore, first against hand-written
 * expectations and then by setting two ways of importing against each other. The JsonImport tests
 * feed small documents to from_json_str or from_json_file and compare the stored vectors, indexes
 * or error text. The JsonImportOnePass tests take by_document as the reference and hold the
 * one-pass import functions to it: a graph they return must match the reference graph, and a
 * document the reference refuses must give no graph. DocumentGenerator, edges_first and mutated
 * supply the varied inputs, and expect_same_graph does the comparison. The generator's random
 * state advances with its draws, so adding, dropping or reordering a call changes the rest of a
 * seed's document.
 */
#include "model/json_import.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <fmt/format.h>

#include "model/graph.h"

namespace mirelo {
namespace {

using Ids = std::vector<uint32_t>;

// Copies the span into a vector because std::span has no operator==, while two vectors compare
// element by element and print well when a check fails.
Ids ids(std::span<const EdgeId> s) {
    return {s.begin(), s.end()};
}

// Turns either outcome into text, so a check on an error message fails with "(accepted)" when the
// input was taken by mistake, instead of reaching for an error that isn't there.
std::string error_text(const Result<MemoryGraphStore, GraphLoadError>& r) {
    if (r)
        return "(accepted)";
    return r.error().to_string();
}

// For documents expected to load. A refusal is recorded with ADD_FAILURE, since the fatal gtest
// macros return void and can't stand in a function that returns a value; the test then goes on
// with a graph built from empty parts.
MemoryGraphStore load(const std::string& text) {
    auto r = MemoryGraphStore::from_json_str(text);
    if (!r)
        ADD_FAILURE() << error_text(r);
    return r ? std::move(r).value()
             : MemoryGraphStore::from_parts({}, {}, {}, {}, {}, {}, {}, {}, {});
}

// Null stands for an absent name, which keeps it apart from a property that is present and holds a
// null Value.
const Value* prop(const PropertyMap& props, const std::string& name) {
    auto it = props.find(name);
    return it == props.end() ? nullptr : &it->second;
}

// Nodes are numbered by array position, whatever their ids: x is 0, y is 1 and the second x is 2.
// Edges are numbered the same way, so e0, e1 and e2 are 0, 1 and 2 in the expectations below.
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
    // Node 0 lists "A" twice and so appears twice in the index: entries follow the label
    // occurrences and repeats aren't merged.
    EXPECT_EQ(g.node_label_index.at("A"), (Ids{0, 0}));
    EXPECT_EQ(g.node_label_index.at("B"), (Ids{0, 1}));
    // Node 2 has a string where the props object belongs; that counts as no properties and doesn't
    // refuse the document.
    EXPECT_TRUE(g.node_props[2].empty());

    // Edges naming "x" attach to the later node of that id.
    EXPECT_EQ(g.edge_src[0], 2u);
    EXPECT_EQ(g.edge_dst[0], 1u);
    // "->" is stored as directed and "~~" as undirected; these are the two spellings the accepted
    // documents here use.
    EXPECT_EQ(g.edge_directed, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(g.edge_labels[1], LabelType::from_labels({"S", "T"}));
    // An undirected self-loop is entered once for each of its ends, so edge 1 appears twice under
    // node 1. The directed self-loop e2 appears once in the out list and once in the in list.
    EXPECT_EQ(ids(g.undirected_edges[1]), (Ids{1, 1}));
    EXPECT_EQ(ids(g.out_edges[1]), (Ids{2}));
    EXPECT_EQ(ids(g.in_edges[1]), (Ids{0, 2}));
    // Directed and undirected edges have separate label indexes: "R" is looked up among e0 and e2,
    // "T" on e1 alone.
    EXPECT_EQ(g.directed_edge_label_index.at("R"), (Ids{0, 2}));
    EXPECT_EQ(g.undirected_edge_label_index.at("T"), (Ids{1}));
    // The overlay's id bases equal the loaded counts, three nodes and three edges here.
    EXPECT_EQ(g.overlay.node_id_base, 3u);
    EXPECT_EQ(g.overlay.edge_id_base, 3u);
}

// Covers the mapping from JSON forms to Value kinds. A number with a fraction or an exponent
// becomes a Float even when it is whole (4.0, 1e2), and 9223372036854775808 becomes a Float
// because it is one more than the largest signed 64-bit integer. For a repeated name the last
// value wins, so "dup" is 2.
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
        {"rec", Value(Value::Record{
                    {{"a", Value(Value::Record{{{"c", Value()}}})}, {"b", Value(Value::Int{1})}}})},
        {"dup", Value(Value::Int{2})},
    };
    for (const auto& c : cases) {
        const Value* v = prop(p, c.name);
        // Stops before the dereference on the next line if the importer dropped the property.
        ASSERT_NE(v, nullptr) << c.name;
        EXPECT_TRUE(v->eq(c.expected)) << c.name << ": " << v->debug_text();
    }
    // With each expected name found above, equal sizes prove that no further property was stored.
    // The repeated "dup" counts once, which gives 11.
    EXPECT_EQ(p.size(), cases.size());
}

TEST(JsonImport, EmptyEdgesGiveAGraphWithoutEdges) {
    const auto g = load(R"({"nodes": [{"id": "n", "labels": ["A"]}], "edges": []})");
    EXPECT_EQ(g.node_count(), 1u);
    EXPECT_EQ(g.edge_count(), 0u);
}

// Pins the exact message for each refusal. Several cases hold one fault in an otherwise acceptable
// document; the others hold more than one, and their expected message shows which check comes
// first.
TEST(JsonImport, RefusesDocumentsOutsideTheFormat) {
    const std::string n = R"({"id": "n", "labels": ["A"]})";
    const std::string m = R"({"id": "m", "labels": ["A"]})";
    // Wraps the edge text in a document whose nodes n and m are both valid, so that the refusal
    // has to come from the edges.
    auto doc = [&](const std::string& edges) {
        return R"({"nodes": [)" + n + "," + m + R"(], "edges": [)" + edges + "]}";
    };
    struct Case {
        std::string text;
        std::string message;
    };
    // A member of the wrong JSON type is reported as missing, as with an object for "nodes" or the
    // number 1 for an id. An array of the right type with wrong contents gets a message of its
    // own.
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
        {R"({"nodes": [{"id": "n", "labels": ["A", 5]}], "edges": []})",
         "node n has a label that is not a string"},
        {doc(R"({"labels": ["R"], "endpoints": ["n", "m"], "directionality": "->"})"),
         "edge missing 'id'"},
        {doc(R"({"id": "e", "endpoints": ["n", "m"], "directionality": "->"})"),
         "edge e missing 'labels'"},
        {doc(R"({"id": "e", "labels": [], "endpoints": ["n", "m"], "directionality": "->"})"),
         "edge e has no labels"},
        {doc(R"({"id": "e", "labels": [null], "endpoints": ["n", "m"], "directionality": "->"})"),
         "edge e has a label that is not a string"},
        {doc(R"({"id": "e", "labels": ["R"], "directionality": "->"})"),
         "edge e missing 'endpoints'"},
        {doc(R"({"id": "e", "labels": ["R"], "endpoints": ["n"], "directionality": "->"})"),
         "edge e 'endpoints' must begin with two node ids"},
        {doc(R"({"id": "e", "labels": ["R"], "endpoints": [1, "n", "m"], "directionality": "->"})"),
         "edge e 'endpoints' must begin with two node ids"},
        {doc(R"({"id": "e", "labels": ["R"], "endpoints": ["n", "ghost"], "directionality": "->"})"),
         "edge e endpoint 'ghost' is not a node id"},
        {doc(R"({"id": "e", "labels": ["R"], "endpoints": ["n", "m"]})"),
         "edge e missing 'directionality'"},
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
        // get_if gives null when the error holds another alternative, so this checks the kind of
        // error before its message is read.
        const auto* parse = std::get_if<GraphLoadError::Parse>(&r.error().error);
        ASSERT_NE(parse, nullptr) << c.text;
        EXPECT_EQ(parse->message, c.message) << c.text;
    }
}

// The reader's own positioned text for a malformed document.
std::string reader_error(const std::string& text) {
    // A fault can show in two ways: parse itself fails, or it returns a document that carries a
    // syntax error. Both have to be asked for, or a malformed text could pass as "(well-formed)".
    auto doc = JsonDocument::parse(text);
    if (!doc)
        return doc.error().to_string();
    const auto& fault = doc->syntax_error();
    return fault ? fault->to_string() : "(well-formed)";
}

TEST(JsonImport, RefusesMalformedTextWithTheReadersMessage) {
    // The list covers empty input, a bare word, an unfinished array, trailing text, a byte that is
    // not valid UTF-8 and a cut-off literal.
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
        // Guards the case list itself: an entry the reader finds well-formed would give a
        // meaningless expected text below.
        ASSERT_NE(expected, "(well-formed)") << text;
        EXPECT_NE(expected.find(" at line "), std::string::npos) << expected;
        auto r = MemoryGraphStore::from_json_str(text);
        ASSERT_FALSE(r) << text;
        ASSERT_TRUE(std::holds_alternative<GraphLoadError::Parse>(r.error().error)) << text;
        // The importer puts "parse error: " in front and passes the reader's text on unchanged,
        // position included.
        EXPECT_EQ(r.error().to_string(), "parse error: " + expected) << text;
    }
}

// Checks both ends of the range: 1e400 and -2E+999 become infinities, while 1e-400 is too small
// for a double and becomes 0.0. The last one sits in a list, so nested numbers are covered too.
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
    // The brackets are balanced, so the text is valid JSON and depth is the one reason to refuse
    // it. 100000 levels is far beyond the 128 that the nesting test further down finds accepted.
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += '[';
    for (int i = 0; i < 100000; ++i)
        deep += ']';
    auto r = MemoryGraphStore::from_json_str(
        R"({"nodes": [{"id": "n", "labels": ["A"], "props": {"p": )" + deep +
        "}}], \"edges\": []}");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("recursion limit exceeded"), std::string::npos)
        << r.error().to_string();
}

// Tries the limit itself and one past it. The labels are all the same "L", which shows that
// repeats count towards the limit and that the index keeps an entry for each, 65535 for the single
// node.
TEST(JsonImport, RefusesMoreLabelsThanARecordHolds) {
    auto doc = [](size_t labels) {
        std::string text = R"({"edges": [], "nodes": [{"id": "n", "labels": [)";
        for (size_t i = 0; i < labels; ++i)
            text += i ? ",\"L\"" : "\"L\"";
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
    // Node 2 is "cal" and edge 1 is "m1", so this ties the adjacency to the positions checked in
    // the two lines above.
    EXPECT_EQ(ids(g->undirected_edges[2]), (Ids{1}));
    EXPECT_TRUE(prop(g->edge_props[0], "since")->eq(Value(Value::Int{2019})));

    struct Case {
        std::string file;
        bool io;
        std::string text;
    };
    // Invalid UTF-8 in a file is reported as an I/O error, whereas the same kind of fault in a
    // string passed to from_json_str is a parse error. For the truncated file just the prefix is
    // given, because the check below compares no more characters than the expected text has.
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

// ---- The one-pass reading against the document reader

MemoryGraphStore by_document(const std::string& text, std::string& error) {
    // The reference reading: parse into a document, then build the graph from it. The depth limit
    // has to be the importer's own, or deep documents would be judged differently on the two
    // sides. On success the error string is left as it was, so it must be empty going in if an
    // empty string afterwards is to mean success.
    auto doc = JsonDocument::parse(text, JsonOptions{kImportMaxJsonDepth});
    if (!doc) {
        // Wrapped as a GraphLoadError so that the text carries the same prefix as an error from
        // from_json_str and the two can be compared as strings.
        error = GraphLoadError::parse(doc.error().to_string()).to_string();
        return {};
    }
    auto g = MemoryGraphStore::from_json_value(*doc);
    if (!g) {
        error = g.error().to_string();
        return {};
    }
    return std::move(*g);
}

// Renders properties in key order through a std::map, so two maps with the same contents give the
// same text whatever order they iterate in. Comparing text also makes a failure readable.
std::string props_text(const PropertyMap& props) {
    std::map<std::string, std::string> sorted;
    for (const auto& [k, v] : props)
        sorted[k] = v.debug_text();
    std::string out;
    for (const auto& [k, v] : sorted)
        out += k + "=" + v + ";";
    return out;
}

// Writes each node's edge ids followed by a bar, so lists {0,2} and {} give "0,2,||". The bar is
// written for empty lists too, which makes an edge moved to a neighbouring node change the text;
// the order within a list counts as well.
std::string adjacency_text(const AdjacencyLists& lists) {
    std::string out;
    for (NodeId n = 0; n < lists.size(); ++n) {
        for (EdgeId e : lists[n])
            out += std::to_string(e) + ",";
        out += "|";
    }
    return out;
}

// Compares the stored vectors and the derived adjacency and indexes, since a reader could get the
// edges right and still build an index differently. The text serves just to label failures;
// callers with huge documents pass a short tag instead.
void expect_same_graph(const MemoryGraphStore& a, const MemoryGraphStore& b,
                       const std::string& text) {
    EXPECT_EQ(a.node_ids, b.node_ids) << text;
    EXPECT_EQ(a.edge_ids, b.edge_ids) << text;
    EXPECT_TRUE(a.node_labels == b.node_labels) << text;
    EXPECT_TRUE(a.edge_labels == b.edge_labels) << text;
    // Equal sizes must hold before the loop indexes both vectors, hence ASSERT. It returns from
    // this function and not from the calling test.
    ASSERT_EQ(a.node_props.size(), b.node_props.size()) << text;
    for (size_t i = 0; i < a.node_props.size(); ++i)
        EXPECT_EQ(props_text(a.node_props[i]), props_text(b.node_props[i])) << text;
    ASSERT_EQ(a.edge_props.size(), b.edge_props.size()) << text;
    for (size_t j = 0; j < a.edge_props.size(); ++j)
        EXPECT_EQ(props_text(a.edge_props[j]), props_text(b.edge_props[j])) << text;
    EXPECT_EQ(a.edge_src, b.edge_src) << text;
    EXPECT_EQ(a.edge_dst, b.edge_dst) << text;
    EXPECT_EQ(a.edge_directed, b.edge_directed) << text;
    EXPECT_EQ(adjacency_text(a.out_edges), adjacency_text(b.out_edges)) << text;
    EXPECT_EQ(adjacency_text(a.in_edges), adjacency_text(b.in_edges)) << text;
    EXPECT_EQ(adjacency_text(a.undirected_edges), adjacency_text(b.undirected_edges)) << text;
    EXPECT_EQ(a.node_label_index, b.node_label_index) << text;
    EXPECT_EQ(a.directed_edge_label_index, b.directed_edge_label_index) << text;
    EXPECT_EQ(a.undirected_edge_label_index, b.undirected_edge_label_index) << text;
    EXPECT_TRUE(a.node_id_index == b.node_id_index) << text;
}

// Seeded documents in the usual layout, with the forms a reader can get wrong: escapes (in ids,
// labels, keys and values, surrogate pairs included), multi-byte text, every number form, nested
// values, repeated property names and node ids, members the importer ignores, odd whitespace.
class DocumentGenerator {
  public:
    // A seed repeats its documents within one build. Another standard library or compiler may give
    // different ones, because std::shuffle's algorithm and the order in which operands of + are
    // evaluated are left open by the language.
    explicit DocumentGenerator(uint32_t seed) : rng_(seed) {}

    // Builds an acceptable document with "nodes", then "meta", then "edges", an order that
    // edges_first relies on. Callers pass at least two nodes; with none, an edge would name an n0
    // that doesn't exist.
    std::string document(size_t nodes, size_t edges) {
        std::string t = ws() + "{" + ws() + "\"nodes\"" + ws() + ":" + ws() + "[";
        for (size_t i = 0; i < nodes; ++i) {
            // The modulus makes the last eighth of the nodes repeat earlier ids. With 13 nodes it
            // is 13 - 1 = 12, so node 12 is n0 again; below 8 nodes nothing repeats.
            t += (i ? "," : "") + ws() + "{\"id\":" + ws() + id("n", i % (nodes - nodes / 8));
            t += ",\"labels\": " + labels();
            if (pick(3) == 0)
                t += ",\"props\":" + props();
            if (pick(6) == 0)
                t += ", \"extra\": " + value(3);
            t += ws() + "}";
        }
        t += "]," + ws() + "\"meta\": " + value(3) + ", \"edges\": [";
        for (size_t j = 0; j < edges; ++j) {
            t += (j ? "," : "") + ws() + "{";
            // Endpoints are drawn from the same range as the node ids, so they always resolve. One
            // time in five a third entry follows, which the importer ignores, and a quarter of the
            // "props" members hold an arbitrary value that may not be an object.
            std::vector<std::string> members = {
                "\"id\": " + id("e", j), "\"labels\":" + labels(),
                "\"endpoints\": [" + id("n", pick(nodes - nodes / 8)) + "," + ws() +
                    id("n", pick(nodes - nodes / 8)) + (pick(5) == 0 ? ", " + value(2) : "") + "]",
                std::string("\"directionality\": ") + (pick(3) ? "\"->\"" : "\"~~\"")};
            if (pick(3) == 0)
                members.push_back("\"props\": " + (pick(4) ? props() : value(2)));
            // An edge's members may come in any order, so a reader can't count on knowing the id
            // or the labels before it meets the endpoints.
            std::shuffle(members.begin(), members.end(), rng_);
            for (size_t k = 0; k < members.size(); ++k)
                t += (k ? "," : "") + ws() + members[k];
            t += ws() + "}";
        }
        return t + "]" + ws() + "}" + ws();
    }

    // A number from 0 to n - 1. Zero is answered without a draw, which avoids a division by zero.
    uint32_t pick(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }

  private:
    // Three of the seven entries are empty, so tokens often touch and at other times are split by
    // a blank, a tab or a line break.
    std::string ws() {
        static const char* const kBlanks[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
        return kBlanks[pick(7)];
    }
    // A double backslash in these literals leaves an escape in the JSON for the reader to decode;
    // the forms with a single backslash put the character itself there. The same letter can thus
    // arrive both ways.
    std::string text() {
        static const char* const kTexts[] = {
            "plain",          "",
            "caf\u00e9",      "\\\"q\\\"",
            "tab\\t",         "\\u00e9t\\u00e9",
            "\\ud83d\\ude00", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
            "a/b\\/c",        "long text that is longer than sixteen"};
        return std::string("\"") + kTexts[pick(10)] + "\"";
    }
    std::string id(const char* prefix, size_t i) {
        if (pick(10) == 0)
            return fmt::format("\"\\u00{:02x}{}\"", prefix[0], i);
        return fmt::format("\"{}{}\"", prefix, i);
    }
    std::string labels() {
        static const char* const kLabels[] = {"\"A\"", "\"B\"", "\"Person\"", "\"K\\u004eOWS\"",
                                              "\"\xc3\xa9t\xc3\xa9\""};
        std::string t = "[";
        // Gives one to three labels and never none, because an empty label list is refused.
        // Repeats can occur.
        const uint32_t n = 1 + (pick(4) == 0 ? pick(3) : 0);
        for (uint32_t k = 0; k < n; ++k)
            t += (k ? ", " : "") + std::string(kLabels[pick(5)]);
        return t + "]";
    }
    std::string number() {
        // Includes both ends of the signed 64-bit range and the first integer past it, along with
        // magnitudes too large and too small for a double.
        static const char* const kNumbers[] = {"0",
                                               "-0",
                                               "42",
                                               "-7",
                                               "9223372036854775807",
                                               "-9223372036854775808",
                                               "9223372036854775808",
                                               "18446744073709551616",
                                               "4.0",
                                               "1e2",
                                               "-2.5E-3",
                                               "1e400",
                                               "-1E+999",
                                               "1e-400",
                                               "0.1",
                                               "123456789012345678901234567890"};
        return kNumbers[pick(16)];
    }
    std::string value(int depth) {
        // At depth 0 the draw stops short of the two nested kinds, which ends the recursion. Above
        // that, 5 gives a list and 6 an object. Numbers hold two of the cases and so come up twice
        // as often as any other kind.
        switch (pick(depth > 0 ? 7 : 5)) {
            case 0:
                return number();
            case 1:
                return text();
            case 2:
                return pick(2) ? "true" : "false";
            case 3:
                return "null";
            case 4:
                return number();
            case 5: {
                std::string t = "[" + ws();
                for (uint32_t k = 0, n = pick(4); k < n; ++k)
                    t += (k ? "," : "") + ws() + value(depth - 1);
                return t + "]";
            }
            default:
                return props_of(depth - 1);
        }
    }
    // Up to three members with names from a list of five, so repeated names turn up. One name is
    // empty and one is written with an escape. The depth is what the member values may still use.
    std::string props_of(int depth) {
        static const char* const kKeys[] = {"\"a\"", "\"b\"", "\"name\"", "\"k\\u0065y\"", "\"\""};
        std::string t = "{";
        for (uint32_t k = 0, n = pick(4); k < n; ++k)
            t += (k ? "," : "") + ws() + kKeys[pick(5)] + ":" + ws() + value(depth);
        return t + ws() + "}";
    }
    std::string props() { return props_of(3); }

    std::mt19937 rng_;
};

// A document with one edit: a byte removed, doubled or replaced by one that matters to JSON.
std::string mutated(std::string text, DocumentGenerator& gen) {
    // Besides JSON's own punctuation, this holds a control character and two bytes that break
    // UTF-8 where they stand alone. The draw below uses sizeof minus one to leave out the
    // terminating zero.
    static const char kBytes[] = "{}[]\",:\\ 0-1e.tnu\x01\xff\xc3";
    // The text must not be empty, since text[at] is read below; a generated document has at least
    // its braces.
    const size_t at = gen.pick(static_cast<uint32_t>(text.size()));
    switch (gen.pick(3)) {
        case 0:
            text.erase(at, 1);
            break;
        case 1:
            text.insert(at, 1, text[at]);
            break;
        default:
            text[at] = kBytes[gen.pick(sizeof kBytes - 1)];
            break;
    }
    return text;
}

// The same document with "edges" moved before "nodes".
std::string edges_first(const std::string& text) {
    // Works on the generator's layout: "edges" is the last member, so the last ']' closes it, and
    // "meta" comes right after the nodes. "meta" is dropped, and because the nodes part still ends
    // in a comma, the "x" member follows to keep the object well-formed. This has to run before
    // mutated, which could destroy these marks.
    const size_t nodes_at = text.find("\"nodes\""), edges_at = text.find("\"edges\"");
    return "{" + text.substr(edges_at, text.rfind(']') + 1 - edges_at) + ", " +
           text.substr(nodes_at, text.find("\"meta\"") - nodes_at) + "\"x\": 1}";
}

// Runs 120 seeds with 2 to 13 nodes and 0 to 29 edges, every second one with the edges first. The
// generator writes acceptable documents, so here the one-pass reading isn't allowed to give up.
TEST(JsonImportOnePass, GivesTheDocumentReadersGraph) {
    for (uint32_t seed = 1; seed <= 120; ++seed) {
        DocumentGenerator gen(seed);
        std::string text = gen.document(2 + gen.pick(12), gen.pick(30));
        if (seed % 2 == 0)
            text = edges_first(text);
        std::string error;
        const MemoryGraphStore expected = by_document(text, error);
        ASSERT_EQ(error, "") << text;
        const auto fast = import_json_in_one_pass(text);
        ASSERT_TRUE(fast.has_value()) << text;
        expect_same_graph(*fast, expected, text);
        // from_json_str has to give the same graph too, so a caller can't tell which way a
        // document was read.
        auto through_str = MemoryGraphStore::from_json_str(text);
        ASSERT_TRUE(through_str) << text;
        expect_same_graph(*through_str, expected, text);
    }
}

// Damages one byte per document and checks the agreement both ways. If the reference refuses, the
// one-pass reading must return nothing and from_json_str must report the reference's error. If the
// reference accepts, a returned graph must match it; giving up is also allowed and is counted on
// neither side.
TEST(JsonImportOnePass, GivesUpOnEveryDocumentTheReaderRefuses) {
    size_t refused = 0, taken = 0;
    for (uint32_t seed = 1; seed <= 3000; ++seed) {
        DocumentGenerator gen(seed);
        std::string text = gen.document(2 + gen.pick(5), gen.pick(6));
        if (seed % 3 == 0)
            text = edges_first(text);
        // An edit can leave a document acceptable, for example inside a string or in whitespace,
        // so both outcomes arise from the same loop.
        text = mutated(text, gen);
        std::string error;
        const MemoryGraphStore expected = by_document(text, error);
        const auto fast = import_json_in_one_pass(text);
        if (!error.empty()) {
            ++refused;
            ASSERT_FALSE(fast.has_value()) << error << "\n" << text;
            auto r = MemoryGraphStore::from_json_str(text);
            ASSERT_FALSE(r) << text;
            EXPECT_EQ(r.error().to_string(), error) << text;
        } else if (fast) {
            ++taken;
            expect_same_graph(*fast, expected, text);
        }
    }
    // Both kinds occur often enough to mean something.
    EXPECT_GT(refused, 1000u);
    EXPECT_GT(taken, 300u);
}

TEST(JsonImportOnePass, GivesUpOnAnUnknownEndpointAnywhereInALongEdgeList) {
    // Edges are resolved some at a time: an unknown endpoint first, last or on either side of
    // where a group of them ends is refused like anywhere else, with the reader's message.
    const auto document = [](int bad_edge, bool second_end) {
        std::string t = R"({"nodes": [)";
        for (int i = 0; i < 5; ++i)
            t += fmt::format(R"({}{{"id": "n{}", "labels": ["A"]}})", i ? "," : "", i);
        t += R"(], "edges": [)";
        for (int i = 0; i < 70; ++i) {
            std::string a = fmt::format("n{}", i % 5), b = fmt::format("n{}", (i + 2) % 5);
            if (i == bad_edge)
                (second_end ? b : a) = "missing";
            t += fmt::format(R"({}{{"id": "e{}", "labels": ["K"], "endpoints": ["{}", "{}"], )"
                             R"("directionality": "->", "props": {{"w": {}}}}})",
                             i ? "," : "", i, a, b, i);
        }
        return t + "]}";
    };
    // The unspoilt document must be taken first; otherwise the refusals below could come from
    // something other than the unknown endpoint.
    const std::string whole = document(-1, false);
    std::string error;
    const MemoryGraphStore expected = by_document(whole, error);
    ASSERT_EQ(error, "");
    const auto fast = import_json_in_one_pass(whole);
    ASSERT_TRUE(fast.has_value());
    expect_same_graph(*fast, expected, whole);
    // Takes the first and last edge and positions around 16, 32 and 64, each with the fault at
    // either end of the edge.
    for (int bad : {0, 1, 15, 16, 17, 31, 32, 63, 64, 69}) {
        for (bool second : {false, true}) {
            const std::string text = document(bad, second);
            by_document(text, error);
            ASSERT_NE(error, "") << bad;
            EXPECT_FALSE(import_json_in_one_pass(text).has_value()) << bad;
            auto r = MemoryGraphStore::from_json_str(text);
            ASSERT_FALSE(r) << bad;
            EXPECT_EQ(r.error().to_string(), error) << bad;
        }
    }
}

TEST(JsonImportOnePass, RepeatedNodeIdsResolveToTheirLastNodeAcrossIndexGrowth) {
    // Short and long ids repeated early, late and across the index's growth: endpoints name the
    // last node of an id, as in the reader's graph.
    const std::string long_id = "an id longer than a slot holds";
    // Id n7 stands at nodes 7, 40, 1500 and 2999, and the long id at 3 and 2000. The repeats lie
    // far apart, so a later node has to replace an entry made when the index was much smaller.
    std::string t = R"({"nodes": [)";
    for (int i = 0; i < 3000; ++i) {
        std::string id = fmt::format("n{}", i);
        if (i == 40 || i == 1500 || i == 2999)
            id = "n7";
        if (i == 3 || i == 2000)
            id = long_id;
        t += fmt::format(R"({}{{"id": "{}", "labels": ["A"], "props": {{"i": {}}}}})", i ? "," : "",
                         id, i);
    }
    t += R"(], "edges": [)";
    for (int i = 0; i < 100; ++i) {
        // Even edges start at the long id and odd ones at n7. The other ends, n100 to n199, each
        // belong to a single node.
        const std::string a = i % 2 ? "n7" : long_id, b = fmt::format("n{}", 100 + i);
        t += fmt::format(R"({}{{"id": "e{}", "labels": ["K"], "endpoints": ["{}", "{}"], )"
                         R"("directionality": "~~"}})",
                         i ? "," : "", i, a, b);
    }
    t += "]}";
    std::string error;
    const MemoryGraphStore expected = by_document(t, error);
    ASSERT_EQ(error, "");
    const auto fast = import_json_in_one_pass(t);
    ASSERT_TRUE(fast.has_value());
    expect_same_graph(*fast, expected, "(repeated ids)");
    // Fixed numbers back up the comparison, which would also pass if both readings chose the same
    // wrong node. Edge 1 starts at n7, last seen at 2999, and edge 0 at the long id, last seen at
    // 2000.
    EXPECT_EQ(fast->edge_src[1], 2999u);
    EXPECT_EQ(fast->edge_src[0], 2000u);
}

TEST(JsonImportOnePass, TakesTheDeepestNestingTheReaderTakes) {
    // Nested values in every place a value may stand, one level below and at the limit and one
    // level past it.
    auto nested = [](int levels) {
        // A 1 inside the given number of arrays, so nested(2) is [[1]].
        return std::string(levels, '[') + "1" + std::string(levels, ']');
    };
    struct Place {
        int depth;  // of the container the value stands in
        std::string before, after;
    };
    const std::string node = R"({"id": "n", "labels": ["A"])";
    const std::string edge = R"({"id": "e", "labels": ["R"], "directionality": "->")";
    // The depth counts the containers already open where the value begins. For a node's property
    // that is the document, the nodes array, the node and its props, hence 4.
    const std::vector<Place> places = {
        {1, R"({"meta": )", R"(, "nodes": [], "edges": []})"},
        {3, R"({"nodes": [)" + node + R"(, "extra": )", R"(}], "edges": []})"},
        {4, R"({"nodes": [)" + node + R"(, "props": {"p": )", R"(}}], "edges": []})"},
        {4, R"({"nodes": [)" + node + R"(}], "edges": [)" + edge + R"(, "endpoints": ["n", "n", )",
         "]}]}"},
    };
    for (const Place& place : places) {
        // At depth 4 this tries 1, 123, 124 and 125 levels. 124 reaches 128 in all and is
        // accepted; 125 makes 129 and is refused.
        for (int levels : {1, 127 - place.depth, 128 - place.depth, 129 - place.depth}) {
            const std::string text = place.before + nested(levels) + place.after;
            std::string error;
            const MemoryGraphStore expected = by_document(text, error);
            const auto fast = import_json_in_one_pass(text);
            EXPECT_EQ(error.empty(), levels + place.depth <= 128) << text;
            // Stricter than for damaged documents: the one-pass reading must accept exactly what
            // the reference accepts, so it may not give up early on deep but permitted nesting.
            EXPECT_EQ(fast.has_value(), error.empty()) << text;
            if (fast && error.empty())
                expect_same_graph(*fast, expected, text);
        }
    }
}

TEST(JsonImportOnePass, ReadsAFileInPiecesAcrossLongTokens) {
    // Tokens longer than the first window and many elements straddling window edges.
    DocumentGenerator gen(7);
    // "edges" first, so that the file is read again from there.
    std::string text = edges_first(gen.document(3000, 20000));
    const std::string long_text(3 << 20, 'x');
    // Puts a string of 3 MiB ending in a two-byte character, then a number of 1001 digits, in
    // front of everything else. The importer ignores this member but still has to read past it.
    const std::string head =
        "{\"head\": [\"" + long_text + "\xc3\xa9\", 1" + std::string(1000, '0') + "],";
    // Drops the document's own opening brace, since head brings one and ends in a comma.
    text = head + text.substr(text.find('{') + 1);
    // The process id in the name keeps test runs at the same time from writing to each other's
    // file.
    const std::string path =
        (std::filesystem::temp_directory_path() / fmt::format("mirelo_onepass_{}.json", ::getpid()))
            .string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read.
    std::ofstream(path, std::ios::binary) << text;
    std::string error;
    const MemoryGraphStore expected = by_document(text, error);
    ASSERT_EQ(error, "");
    auto fast = import_json_file_in_one_pass(path);
    ASSERT_TRUE(fast.has_value());
    expect_same_graph(*fast, expected, "(file)");
    // Cut inside a multi-byte character: the text is refused, as the reader refuses it.
    std::ofstream(path, std::ios::binary) << text.substr(0, 11 + long_text.size() + 1);
    EXPECT_FALSE(import_json_file_in_one_pass(path).has_value());
    EXPECT_FALSE(MemoryGraphStore::from_json_file(path));
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace mirelo
