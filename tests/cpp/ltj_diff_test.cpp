// Random join-shaped patterns over random small graphs: the leapfrog join against the pattern
// interpreter with the join declined, compared as multisets of rows, over both index forms and
// again through a delta after the graph changed. The graphs are dense in self-loops, parallel and
// undirected edges, edges with several labels or none, and nodes without labels; the patterns mix
// directions, label expressions (unknown labels among them), node conditions, repeated node
// variables and comma joins.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pattern_fixture.h"
#include "runtime/budget.h"
#include "runtime/engine.h"
#include "runtime/ltj/algorithm.h"
#include "runtime/pattern.h"
#include "store_test_support.h"
#include "triple_index_fixture.h"

namespace mirelo {
namespace {

using ltj_test::ScopedEnv;
using Texts = std::vector<std::string>;

MemoryGraphStore random_graph(std::mt19937& rng, uint32_t nodes, uint32_t edges) {
    static const std::vector<std::vector<std::string>> kNodeLabels = {
        {}, {"A"}, {"B"}, {"A", "B"}, {"C"}};
    std::vector<std::string> node_ids, edge_ids;
    std::vector<LabelType> node_labels, edge_labels;
    std::vector<PropertyMap> node_props, edge_props;
    for (uint32_t i = 0; i < nodes; ++i) {
        node_ids.push_back(fmt::format("n{}", i));
        node_labels.push_back(ltj_test::label_set(kNodeLabels[rng() % kNodeLabels.size()]));
        PropertyMap p;
        if (rng() % 4 != 0)
            p.emplace("x", store_test::vi(rng() % 4));
        node_props.push_back(std::move(p));
    }
    std::vector<NodeId> src, dst;
    std::vector<bool> directed;
    for (const ltj_test::TestEdge& e : ltj_test::random_edges(rng, nodes, edges)) {
        edge_ids.push_back(fmt::format("e{}", edge_ids.size()));
        edge_labels.push_back(ltj_test::label_set(e.labels));
        edge_props.emplace_back();
        src.push_back(e.source);
        dst.push_back(e.target);
        directed.push_back(e.directed);
    }
    return MemoryGraphStore::from_parts(std::move(node_ids), std::move(node_labels),
                                        std::move(node_props), std::move(edge_ids),
                                        std::move(edge_labels), std::move(edge_props),
                                        std::move(src), std::move(dst), std::move(directed));
}

std::string random_node(std::mt19937& rng) {
    static const char* const kVars[] = {"", "a", "b", "c", "d"};
    static const char* const kLabels[] = {"", ":A", ":B", ":A&B", ":A|C", ":!B", ":Z"};
    std::string var = kVars[rng() % 5];
    std::string out = "(" + var + (rng() % 2 ? kLabels[rng() % 7] : "");
    if (!var.empty() && rng() % 4 == 0) {
        static const char* const kOps[] = {"=", "<>", "<", ">=", ">"};
        out += fmt::format(" WHERE {}.x {} {}", var, kOps[rng() % 5], rng() % 4);
    }
    return out + ")";
}

std::string random_edge(std::mt19937& rng, int& edge_vars) {
    static const char* const kLabels[] = {"", ":A", ":B", ":A|B", ":A&B", ":!A", ":Z", ":A&Z"};
    std::string inside = rng() % 2 ? fmt::format("e{}", edge_vars++) : "";
    if (rng() % 3 != 0)
        inside += kLabels[rng() % 8];
    switch (rng() % 6) {
        case 0:
            return "<-[" + inside + "]-";
        case 1:
            return "~[" + inside + "]~";
        case 2:
            return "-[" + inside + "]-";
        default:
            return "-[" + inside + "]->";
    }
}

std::string random_chain(std::mt19937& rng, int& edge_vars) {
    std::string out = random_node(rng);
    const unsigned edges = 1 + rng() % 3;
    for (unsigned i = 0; i < edges; ++i) {
        out += random_edge(rng, edge_vars);
        // Now and then two edges in a row, with the node between them left out.
        if (i + 1 < edges && rng() % 6 == 0)
            continue;
        out += random_node(rng);
    }
    if (out.back() != ')')
        out += random_node(rng);
    return out;
}

std::string random_query(std::mt19937& rng) {
    int edge_vars = 0;
    std::string q = "MATCH " + random_chain(rng, edge_vars);
    if (rng() % 3 == 0)
        q += ", " + (rng() % 4 == 0 ? random_node(rng) : random_chain(rng, edge_vars));
    return q;
}

Texts sorted_rows(const BindingRows& rows) {
    Texts t = pattern_test::rows_text(rows);
    std::sort(t.begin(), t.end());
    return t;
}

struct Tally {
    int taken = 0;
    int declined = 0;
    int rows = 0;
};

// Pinning node variables to the nodes the first row binds them to keeps exactly the rows that
// bind them so: one variable (levels remain), then all of them (no level may remain).
void compare_pinned(EngineContext& ctx, const PathPattern& p, const BindingRows& rows,
                    const std::string& q) {
    std::vector<LtjOuterPin> pins;
    for (const auto& entry : rows.front().env.elements())
        if (const auto* n = entry.binding.get_if<ElementBinding::Node>())
            pins.push_back(LtjOuterPin{entry.name, n->id});
    for (size_t count : {size_t{1}, pins.size()}) {
        if (count == 0 || count > pins.size())
            continue;
        const std::span<const LtjOuterPin> used(pins.data(), count);
        BindingRows expected;
        for (const BindingRow& r : rows) {
            bool keep = true;
            for (const LtjOuterPin& pin : used) {
                const ElementBinding* b = r.env.element(pin.name);
                const auto* n = b ? b->get_if<ElementBinding::Node>() : nullptr;
                keep = keep && n && n->id == pin.node;
            }
            if (keep)
                expected.push_back(r);
        }
        const auto pinned = ltj_run_pattern(ctx, p, LtjRequest{0, true, LtjMode::Plain}, used);
        ASSERT_TRUE(pinned) << q;
        ASSERT_EQ(sorted_rows(*pinned), sorted_rows(expected)) << q << " with " << count << " pins";
    }
}

// Every query through the join and through the interpreter on the context's indexes.
void compare(EngineContext& ctx, const std::vector<std::string>& queries, Tally& tally) {
    for (const std::string& q : queries) {
        auto compiled = compile_query(Schema::permissive(), q);
        if (!compiled)
            continue;  // a random pattern the type checker refuses
        const PathPattern p = compiled->query.joined_pattern();
        const auto joined = ltj_run_pattern(ctx, p, LtjRequest{0, true, LtjMode::Plain});
        if (!joined) {
            ++tally.declined;
            continue;
        }
        ++tally.taken;
        Texts expected;
        {
            LtjDeclineScope declined;
            expected = sorted_rows(eval_pattern(ctx, p, 0));
        }
        const Texts got = sorted_rows(*joined);
        tally.rows += static_cast<int>(got.size());
        ASSERT_EQ(got, expected) << q << "\n" << p.fmt();
        if (!joined->empty())
            compare_pinned(ctx, p, *joined, q);
        if (got.size() > 2) {
            const auto limited = ltj_run_pattern(ctx, p, LtjRequest{2, true, LtjMode::Plain});
            ASSERT_TRUE(limited);
            ASSERT_EQ(limited->size(), 2u) << q;
        }
    }
}

class LtjDiff : public testing::TestWithParam<IndexRepr> {
  protected:
    ScopedEnv repr{"MIRELO_LTJ_REPR", std::string(index_repr_text(GetParam()))};
    ScopedEnv delta{"MIRELO_DISABLE_LTJ_DELTA", std::nullopt};
    ScopedEnv veo{"MIRELO_VEO", std::nullopt};
};

TEST_P(LtjDiff, JoinAgreesWithTheInterpreter) {
    std::mt19937 rng(GetParam() == IndexRepr::Compact ? 7 : 11);
    Tally tally;
    for (int graph = 0; graph < 6; ++graph) {
        const uint32_t nodes = 4 + rng() % 8;
        pattern_test::GraphFile file(random_graph(rng, nodes, nodes * 3),
                                     fmt::format("ltj_diff_{}_{}", int(GetParam()), graph));
        LazyGraphStore& store = file.store();
        std::vector<std::string> queries;
        for (int i = 0; i < 60; ++i)
            queries.push_back(random_query(rng));

        const auto base = std::make_shared<const TripleIndex>(TripleIndex::build(store, false));
        const auto anydir = std::make_shared<const TripleIndex>(TripleIndex::build(store, true));
        {
            EngineContext ctx(store, base);
            *ctx.anydir_index_cell.borrow_mut() = anydir;
            compare(ctx, queries, tally);
            // The simple order gives the same rows.
            ScopedEnv simple("MIRELO_VEO", "simple");
            compare(ctx, queries, tally);
        }

        // Changes since the indexes were built: new nodes and edges (a new label among them),
        // deleted edges; the join reads them through the delta.
        const NodeId fresh = store.insert_node(LabelType::label("A"), {}).value();
        for (int i = 0; i < 6; ++i) {
            const NodeId s = i % 2 ? fresh : NodeId(rng() % nodes);
            const NodeId t = i % 3 ? NodeId(rng() % nodes) : fresh;
            const char* label = i == 4 ? "Z" : i % 2 ? "A" : "B";
            ASSERT_TRUE(store.insert_edge(s, t, i != 5, LabelType::label(label), {}));
        }
        store.delete_edge(0);
        store.delete_edge(3);
        const auto next = TripleIndex::apply_delta(*base, store);
        const auto next_any = TripleIndex::apply_delta(*anydir, store);
        ASSERT_TRUE(next && next_any);
        ASSERT_TRUE(next->has_delta());
        EngineContext ctx(store, std::make_shared<const TripleIndex>(*next));
        *ctx.anydir_index_cell.borrow_mut() = std::make_shared<const TripleIndex>(*next_any);
        compare(ctx, queries, tally);
    }
    // Most random patterns are join-shaped, and they find rows.
    EXPECT_GT(tally.taken, 4 * tally.declined);
    EXPECT_GT(tally.rows, 1000);
}

// The join binds exactly the values the leapfrog intersections give, however a level computes
// them (seeks, merges, or the member bits of a list that stays while a deeper level walks):
// the visits of the simple order a, b, c, then the three label levels, counted on the graph.
TEST_P(LtjDiff, TriangleVisitsAreTheIntersections) {
    std::mt19937 rng(GetParam() == IndexRepr::Compact ? 3 : 5);
    const uint32_t nodes = 400;
    std::vector<ltj_test::TestEdge> edges;
    std::vector<std::set<NodeId>> out(nodes), in(nodes);
    for (int i = 0; i < 6000; ++i) {
        // Skewed ends: a few nodes with long lists next to many short ones.
        const auto end = [&] { return NodeId(rng() % 3 ? rng() % nodes : rng() % 20); };
        const ltj_test::TestEdge e{end(), end(), true, {"R"}};
        out[e.source].insert(e.target);
        in[e.target].insert(e.source);
        edges.push_back(e);
    }
    ltj_test::GraphFile g(nodes, edges);
    const TripleIndex index = TripleIndex::build(*g, false);
    uint64_t visits = 0, triangles = 0;
    for (NodeId a = 0; a < nodes; ++a) {
        if (out[a].empty() || in[a].empty())
            continue;
        ++visits;
        for (NodeId b : out[a]) {
            if (out[b].empty())
                continue;
            ++visits;
            for (NodeId c : out[b])
                if (in[a].contains(c))
                    ++visits, ++triangles;
        }
    }
    visits += 3 * triangles;  // one label each, bound one after the other

    ScopedEnv simple("MIRELO_VEO", "simple");
    ScopedEnv debug("MIRELO_DEBUG_VEO", "");
    auto compiled = compile_query(Schema::permissive(), "MATCH (a)-[]->(b)-[]->(c)-[]->(a)");
    ASSERT_TRUE(compiled);
    Budget budget;
    ::testing::internal::CaptureStderr();
    const auto rows =
        ltj_run_pattern(*g, compiled->query.joined_pattern(), index, nullptr, 0, {}, budget);
    const std::string trace = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rows);
    ASSERT_GT(triangles, 100u);
    EXPECT_EQ(trace,
              fmt::format("\tltj: veo=simple vars=6 visits={} rows={}\n", visits, rows->size()));
}

INSTANTIATE_TEST_SUITE_P(BothForms, LtjDiff, testing::Values(IndexRepr::Compact, IndexRepr::Array),
                         [](const testing::TestParamInfo<IndexRepr>& i) {
                             return std::string(index_repr_text(i.param));
                         });

}  // namespace
}  // namespace mirelo
