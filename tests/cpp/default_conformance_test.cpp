// DEFAULT agrees with the data it is inferred from: every graph validates against its own
// DEFAULT, the inferred type grows with the graph's shapes rather than its size, and label sets
// and unlabelled elements are judged alike by inference and conformance.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "frontend/compile.h"
#include "small_stack.h"
#include "store/catalog_io.h"
#include "store/conformance.h"
#include "store/graph_type_text.h"
#include "store/infer_default.h"
#include "store/io.h"
#include "store/lazy.h"
#include "store_file_fixture.h"
#include "store_test_support.h"

namespace mirelo {
namespace {

using namespace store_test;

// A random value of a few shapes: scalars, nulls, lists (mixed, nested, of nulls), records.
Value random_value(std::mt19937& rng, int depth = 0) {
    // Lists and records are possible while depth is below 2. At depth 2 the draw is limited to the
    // six cases without children, so the recursion ends.
    switch (rng() % (depth < 2 ? 9 : 6)) {
        case 0:
            return Value();
        case 1:
            return vi(int64_t(rng() % 5));
        case 2:
            return vf(double(rng() % 5) / 2);
        case 3:
            return vs(rng() % 2 ? "a" : "b");
        case 4:
            return Value(Value::Bool{rng() % 2 == 0});
        case 5:
            return Value(Value::Date{int32_t(rng() % 3)});
        case 6:
        // Two of the nine draws lead here. Zero to three items are drawn independently, so lists
        // may be empty, mix kinds or hold further lists.
        case 7: {
            Value::List l;
            for (uint32_t i = 0, n = rng() % 4; i < n; ++i)
                l.items.push_back(random_value(rng, depth + 1));
            return Value(std::move(l));
        }
        // Each field is present about half the time, so records of the same property differ in
        // their fields and may be empty.
        default: {
            Value::Record r;
            for (const char* f : {"x", "y"})
                if (rng() % 2)
                    r.fields.emplace(f, random_value(rng, depth + 1));
            return Value(std::move(r));
        }
    }
}

// The sets include the same labels in another order and one label twice, which inference and
// conformance have to treat alike. An empty set becomes Star, the form used here for an element
// without labels.
LabelType random_labels(std::mt19937& rng) {
    static const std::vector<std::vector<std::string_view>> sets = {
        {}, {"A"}, {"B"}, {"A", "B"}, {"B", "A"}, {"A", "A"}, {"C", "A", "B"}};
    const auto& names = sets[rng() % sets.size()];
    return names.empty() ? LabelType(LabelType::Star{}) : LabelType::from_labels(std::span(names));
}

// Each property is left out about a third of the time, so nodes with equal labels differ in which
// properties they have.
PropertyMap random_props(std::mt19937& rng) {
    PropertyMap m;
    for (const char* name : {"p", "q", "r"})
        if (rng() % 3)
            m.emplace(name, random_value(rng));
    return m;
}

TEST(DefaultConformance, EveryRandomGraphValidatesAgainstItsOwnDefault) {
    for (uint32_t seed = 0; seed < 40; ++seed) {
        std::mt19937 rng(seed);
        // A stored base with repeated and missing labels, then overlay changes on top of it.
        StoreFile s(
            R"({"nodes": [{"id": "a", "labels": ["A", "A"], "props": {"p": null, "q": [1, null, 2.5]}},
                                  {"id": "b", "labels": ["_"], "props": {"p": {"x": null}}}],
                        "edges": [{"id": "e", "labels": ["R"], "endpoints": ["a", "b"], "directionality": "->",
                                   "props": {"w": null}}]})");
        // The two stored nodes, a and b, are 0 and 1; inserted ones are appended, so edges can
        // join stored and new nodes.
        std::vector<NodeId> nodes = {0, 1};
        for (int i = 0; i < 30; ++i)
            nodes.push_back(s->insert_node(random_labels(rng), random_props(rng)).value());
        // Both ends are drawn independently, so self-loops and parallel edges occur.
        for (int i = 0; i < 40; ++i) {
            const NodeId a = nodes[rng() % nodes.size()];
            const NodeId b = nodes[rng() % nodes.size()];
            ASSERT_TRUE(
                s->insert_edge(a, b, rng() % 2 == 0, random_labels(rng), random_props(rng)).ok());
        }
        // Changes to stored elements come last and must show in the inferred type: b starts
        // without a label and ends with C, and its record under p is replaced by null.
        s->set_node_property(0, "r", random_value(rng));
        s->set_node_property(1, "p", Value());
        s->add_node_label(1, "C");

        const SchemaRef schema = infer_default_graph_type(*s);
        const ValidationReport report = validate_graph_type(*s, *schema);
        // Without this count, a validation that visited no node would also report zero violations.
        EXPECT_EQ(report.nodes_checked, nodes.size()) << seed;
        EXPECT_EQ(report.node_violations, 0u) << seed << ": " << schema_to_json(*schema);
        EXPECT_EQ(report.edge_violations, 0u) << seed << ": " << schema_to_json(*schema);
    }
}

TEST(DefaultConformance, InferredTypeGrowsWithShapesNotElements) {
    // Builds a graph of n nodes and returns the length of its catalog text. Node i takes one of
    // four property values by i % 4, so any n from 4 up holds the same shapes.
    const auto json_size = [](int n) {
        std::string nodes;
        for (int i = 0; i < n; ++i) {
            // One label; a property alternating between an integer, a float and lists of both.
            const char* p = i % 4 == 0   ? "1"
                            : i % 4 == 1 ? "1.5"
                            : i % 4 == 2 ? "[1, 2.5, 3]"
                                         : "[2.5, 1]";
            nodes += fmt::format(R"({}{{"id": "n{}", "labels": ["A"], "props": {{"p": {}}}}})",
                                 i ? "," : "", i, p);
        }
        StoreFile s(fmt::format(R"({{"nodes": [{}], "edges": []}})", nodes));
        const SchemaRef schema = infer_default_graph_type(*s);
        // Members stand in the order nodes 0 to 3 bring them. Lists keep their own element order,
        // so [int | float] and [float | int] stay separate, while the second integer in [1, 2.5,
        // 3] adds nothing.
        EXPECT_EQ(schema->nodes[0].descriptor()->props.fmt(),
                  "{p:int | float | [int | float] | [float | int]}");
        GraphTypeCatalog catalog;
        catalog.install_default(schema);
        return catalog_to_json(catalog).size();
    };
    // Eight nodes show every shape twice and 800 show each 200 times; the text must not grow by a
    // byte.
    EXPECT_EQ(json_size(8), json_size(800));
}

// A, A and A describe the same set, so both nodes fall into a single entry whose label is written
// once.
TEST(DefaultConformance, RepeatedLabelsFormOneGroupAndOneEntry) {
    StoreFile s(R"({"nodes": [{"id": "a", "labels": ["A", "A"], "props": {}},
                              {"id": "b", "labels": ["A"], "props": {}}], "edges": []})");
    const SchemaRef schema = infer_default_graph_type(*s);
    ASSERT_EQ(schema->nodes.size(), 1u);
    EXPECT_EQ(schema->nodes[0],
              VariableType::node(DescriptorType{labels({"A"}), PropertyType::closed({})}));
    EXPECT_EQ(sorted_label_names(s->node_labels(0)), (std::vector<std::string>{"A"}));
}

TEST(DefaultConformance, AnUnlabelledElementFitsNoTypeThatNeedsALabel) {
    StoreFile s(
        R"({"nodes": [{"id": "a", "labels": ["_"], "props": {}}, {"id": "b", "labels": ["A"], "props": {}}],
                    "edges": [{"id": "e", "labels": ["R"], "endpoints": ["a", "b"], "directionality": "->",
                               "props": {}}]})");
    // Property types are closed and empty, matching elements without properties, so labels alone
    // decide whether something fits.
    const auto node = [](LabelType l) {
        return VariableType::node(DescriptorType{std::move(l), PropertyType::closed({})});
    };
    const auto edge = [](VariableType left, VariableType right) {
        return VariableType(
            VariableType::EdgeDirectional{DescriptorType{labels({"R"}), PropertyType::closed({})},
                                          std::move(left), std::move(right)});
    };
    struct Case {
        std::string name;
        LabelType entry;
        bool fits;           // the unlabelled node a, and the edge from it
        bool labelled_fits;  // the node b :A
    };
    const std::vector<Case> cases = {
        {"a label", labels({"A"}), false, true},
        {"two labels", labels({"A", "B"}), false, false},
        {"a label or another", LabelType::make_or(labels({"A"}), labels({"B"})), false, true},
        {"not a label", LabelType::make_neg(labels({"A"})), true, false},
        {"any labels", LabelType::Star{}, true, true},
        {"a label or none", LabelType::make_or(labels({"A"}), LabelType::make_neg(labels({"A"}))),
         true, true},
    };
    for (const Case& c : cases) {
        // The edge type wants the tested entry on the left and :A on the right. Node b is :A, so
        // whether the edge from a to b fits depends on the unlabelled node a alone.
        const SchemaRef schema =
            Schema::create({node(c.entry)}, {edge(node(c.entry), node(labels({"A"})))});
        // A returned value is a violation, so an empty result means the node fits. Star with no
        // properties describes the same element as the stored node a.
        EXPECT_EQ(!check_inserted_node(LabelType::Star{}, {}, *schema).has_value(), c.fits)
            << c.name;
        EXPECT_EQ(!check_inserted_edge(*s, 0, *schema).has_value(), c.fits) << c.name;
        const ValidationReport report = validate_graph_type(*s, *schema);
        // One violation for each of the two nodes that does not fit: "two labels" gives 2, "a
        // label" gives 1 for a, and "not a label" gives 1 for b.
        EXPECT_EQ(report.node_violations, (c.fits ? 0u : 1u) + (c.labelled_fits ? 0u : 1u))
            << c.name;
        EXPECT_EQ(report.edge_violations, c.fits ? 0u : 1u) << c.name;
    }
}

// A node with thousands of labels: its label chain is as deep as its label count, through
// inference, conformance, and the catalog written to the file and read at open, all on a small
// stack. The whole graph is saved too where the node's record fits a page (about a thousand
// labels; past that the record writer refuses the save).
TEST(DefaultConformance, ANodeWithThousandsOfLabelsKeepsItsDefaultInTheFile) {
    for (int count : {1000, 5000, 20000}) {
        // The whole round runs inside the lambda on the small stack, building and destroying the
        // long chains included, so a step that recurses once per label would run out here.
        small_stack::run([count] {
            StoreFile s(R"({"nodes": [{"id": "a", "labels": ["A"], "props": {"p": 1}}],
                            "edges": []})");
            std::vector<std::string> names;
            // Counts down, so the labels go in as L999 to L0 and not in sorted order. The names
            // are sorted further on, because the inferred type is expected to list them that way.
            for (int i = count; i-- > 0;)
                names.push_back(fmt::format("L{}", i));
            PropertyMap props;
            props.emplace("p", vs("x"));
            const NodeId many = s->insert_node(LabelType::from_labels(names), props).value();
            // One directed and one undirected edge, with the many-labelled node first in one and
            // second in the other, so its chain also appears inside edge types at either end.
            ASSERT_TRUE(s->insert_edge(many, 0, true, labels({"R"}), {}).ok());
            ASSERT_TRUE(s->insert_edge(0, many, false, labels({"R"}), {}).ok());

            std::sort(names.begin(), names.end());
            const SchemaRef before = s->active_graph_type();
            ASSERT_EQ(before->nodes.size(), 2u);
            EXPECT_EQ(before->nodes[1].descriptor()->label, LabelType::from_labels(names));
            EXPECT_TRUE(validate_graph_type(*s, *before).ok()) << count;
            EXPECT_FALSE(check_inserted_node(LabelType::from_labels(names), props, *before));
            // Queries are typed against it, and it is shown.
            for (const char* q :
                 {"MATCH (n:L5)-[:R]->(m:A) RETURN n.p", "MATCH (n:L5&L7) RETURN n"}) {
                auto compiled = compile_query(before, q);
                ASSERT_TRUE(compiled.ok()) << q;
                EXPECT_FALSE(compiled->certainly_empty) << q;
            }
            // No node carries Nope, so the typed query can be known to match nothing, unlike the
            // two queries above.
            EXPECT_TRUE(compile_query(before, "MATCH (n:L5&Nope) RETURN n")->certainly_empty);
            // Shows that the chain nests to the right and is sorted as text: L0, L1, L10, L100.
            EXPECT_NE(format_schema(*before).find("(:L0&(L1&(L10&(L100&"), std::string::npos);

            const std::string path = s->path;
            const bool whole = count == 1000;
            if (whole) {
                const auto saved = s->save(path);
                ASSERT_TRUE(saved.ok()) << saved.error().message;
            } else {
                // Writes the catalog without the graph, so the type can be stored even where the
                // node's record cannot.
                ASSERT_TRUE(s->persist_catalog().ok()) << count;
            }
            auto reopened = LazyGraphStore::open(path);
            ASSERT_TRUE(reopened.ok()) << reopened.error().message;
            LazyGraphStore& r = **reopened;
            const SchemaRef stored = r.catalog()->find("DEFAULT");
            ASSERT_TRUE(stored);
            EXPECT_TRUE(*stored == *before) << count;
            // The larger counts saved just the catalog, so the file lacks the inserted node and
            // there is nothing more to compare. The return leaves the lambda, and the loop goes on
            // with the next count.
            if (!whole)
                return;
            ASSERT_EQ(r.node_ids().size(), 2u);
            EXPECT_EQ(sorted_label_names(r.node_labels(1)), names);
            EXPECT_TRUE(*r.active_graph_type() == *before);
            const ValidationReport report = validate_graph_type(r, *stored);
            EXPECT_EQ(report.nodes_checked, 2u);
            EXPECT_EQ(report.edges_checked, 2u);
            EXPECT_TRUE(report.ok());
        });
    }
}

// Searches lists and record fields at any depth, since one nested date is enough to make a
// property unfit for the file. An empty list or record holds none.
bool holds_date(const Value& v) {
    if (std::holds_alternative<Value::Date>(v.data))
        return true;
    if (const auto* l = std::get_if<Value::List>(&v.data))
        return std::any_of(l->items.begin(), l->items.end(), holds_date);
    if (const auto* r = std::get_if<Value::Record>(&v.data))
        return std::any_of(r->fields.begin(), r->fields.end(),
                           [](const auto& f) { return holds_date(f.second); });
    return false;
}

// An import infers DEFAULT from the graph still in memory; it must be the type the written store
// infers, union member order included (edges are absorbed directed first, as the store lists them).
TEST(DefaultConformance, TheUnwrittenGraphInfersWhatItsFileInfers) {
    const std::string path = temp_path("mirelo_infer_unwritten", "g.db");
    for (uint32_t seed = 0; seed < 34; ++seed) {
        std::mt19937 rng(seed);
        // The last seeds give half the nodes a label of their own: more shapes than a table
        // indexed by label-set codes holds.
        const bool many_shapes = seed >= 30;
        // Replaces a whole property value when a date is found anywhere in it, so the name stays
        // and just the value changes. It draws from the same generator as the rest of the round.
        const auto storable = [&] {
            PropertyMap m = random_props(rng);
            for (auto& [name, v] : m)
                if (holds_date(v))
                    v = vi(7);  // temporal values are not stored
            return m;
        };
        // The last four seeds use 300 nodes, of which the 150 odd ones get a label of their own,
        // U1 to U299. Other seeds have 5 to 34 nodes and up to 59 edges.
        const uint32_t n = many_shapes ? 300 : 5 + rng() % 30;
        const uint32_t m = many_shapes ? 600 : rng() % 60;
        std::vector<std::string> node_ids, edge_ids;
        std::vector<LabelType> node_labels, edge_labels;
        std::vector<PropertyMap> node_props, edge_props;
        std::vector<NodeId> src, dst;
        std::vector<bool> directed;
        for (uint32_t i = 0; i < n; ++i) {
            node_ids.push_back(fmt::format("n{}", i));
            node_labels.push_back(many_shapes && i % 2 ? LabelType::label(fmt::format("U{}", i))
                                                       : random_labels(rng));
            node_props.push_back(storable());
        }
        for (uint32_t i = 0; i < m; ++i) {
            edge_ids.push_back(fmt::format("e{}", i));
            edge_labels.push_back(random_labels(rng));
            edge_props.push_back(storable());
            src.push_back(rng() % n);
            dst.push_back(rng() % n);
            // About a third of the edges are undirected and lie between directed ones, so input
            // order differs from the directed-first order and a wrong union order can show up.
            directed.push_back(rng() % 3 != 0);
        }
        const MemoryGraphStore graph =
            MemoryGraphStore::from_parts(node_ids, node_labels, node_props, edge_ids, edge_labels,
                                         edge_props, src, dst, directed);
        // All seeds share one path, so the file of the previous seed is removed before a new one
        // is written.
        std::filesystem::remove(path);
        ASSERT_TRUE(write_graph_file(graph, path).ok()) << seed;
        auto store = LazyGraphStore::open(path);
        ASSERT_TRUE(store.ok()) << seed;
        // The type read back from the file is the reference; the one inferred from the graph in
        // memory must equal it.
        const SchemaRef from_file = infer_default_graph_type(**store);
        const SchemaRef from_memory = infer_default_graph_type(graph);
        EXPECT_EQ(*from_memory, *from_file) << seed << "\n"
                                            << schema_to_json(*from_memory) << "\n"
                                            << schema_to_json(*from_file);
    }
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace mirelo
