// The triple index: orderings, the representation switch, the quads a build takes from a store,
// and the delta after changes (with the cases that must give a rebuild instead).
#include "runtime/ltj/triple_index.h"

#include <gtest/gtest.h>

#include "runtime/ltj/iterator.h"
#include "triple_index_fixture.h"

namespace mirelo {
namespace {

using ltj_test::GraphFile;
using ltj_test::label_set;
using ltj_test::ScopedEnv;
using ltj_test::TestEdge;

TEST(ChooseOrdering, LeadsWithTheFixedColumnsInOrder) {
    struct Case {
        std::vector<uint8_t> fixed;
        uint8_t asked;
        uint8_t order;
    };
    const std::vector<Case> cases = {
        {{}, 0, 0},     {{}, 1, 2},        {{}, 2, 4},        {{0}, 1, 0},    {{0}, 2, 1},
        {{1}, 0, 3},    {{1}, 2, 2},       {{2}, 0, 4},       {{2}, 1, 5},    {{0, 1}, 2, 0},
        {{0, 2}, 1, 1}, {{1, 2}, 0, 2},    {{1, 0}, 2, 3},    {{2, 0}, 1, 4}, {{2, 1}, 0, 5},
        {{0, 1}, 0, 0}, {{2, 1, 0}, 1, 5}, {{0, 2, 1}, 0, 1},
    };
    for (const Case& c : cases) {
        const uint8_t o = choose_ordering(c.fixed, c.asked);
        EXPECT_EQ(o, c.order) << testing::PrintToString(c.fixed) << " asked " << int(c.asked);
        for (size_t i = 0; i < c.fixed.size() && i < 3; ++i)
            EXPECT_EQ(kOrders[o][i], c.fixed[i]);
    }
    const std::vector<std::pair<std::vector<uint8_t>, uint8_t>> faults = {
        {{0}, 0}, {{1}, 1}, {{0, 0}, 1}, {{2, 1, 2}, 0},
        {{3}, 0}, {{}, 3},  {{0}, 5},    {{0, 1, 2, 0}, 1},
    };
    for (const auto& [fixed, asked] : faults)
        EXPECT_THROW((void)choose_ordering(fixed, asked), InternalFault)
            << testing::PrintToString(fixed);
}

TEST(LtjRepr, FromTheEnvironment) {
    struct Case {
        std::optional<std::string> repr, compact;
        IndexRepr want;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, IndexRepr::Compact},
        {"compact", "0", IndexRepr::Compact},
        {"array", std::nullopt, IndexRepr::Array},
        {"Compact", std::nullopt, IndexRepr::Compact},
        {"Array", std::nullopt, IndexRepr::Compact},
        {std::nullopt, "0", IndexRepr::Array},
        {"Compact", "0", IndexRepr::Array},
        {std::nullopt, "00", IndexRepr::Compact},
        {std::nullopt, "false", IndexRepr::Compact},
        {"", "", IndexRepr::Compact},
    };
    for (const Case& c : cases) {
        ScopedEnv r("MIRELO_LTJ_REPR", c.repr), k("MIRELO_LTJ_COMPACT", c.compact);
        EXPECT_EQ(ltj_repr_from_env(), c.want)
            << c.repr.value_or("(unset)") << " " << c.compact.value_or("(unset)");
    }
    {
        ScopedEnv r("MIRELO_LTJ_REPR", std::string("\xff")),
            k("MIRELO_LTJ_COMPACT", std::string("0"));
        EXPECT_EQ(ltj_repr_from_env(), IndexRepr::Array);
    }
    EXPECT_EQ(index_repr_text(IndexRepr::Compact), "compact");
    EXPECT_EQ(index_repr_text(IndexRepr::Array), "array");
    // Past what its bit vectors can hold the compact form gives way to arrays.
    const uint64_t most = (kMaxBitVectorBits - 1) / 3;
    EXPECT_EQ(effective_repr(IndexRepr::Compact, most), IndexRepr::Compact);
    EXPECT_EQ(effective_repr(IndexRepr::Compact, most + 1), IndexRepr::Array);
    EXPECT_EQ(effective_repr(IndexRepr::Array, 1), IndexRepr::Array);
}

// Directed edges with two labels, none, a repeated label and a self-loop; undirected edges
// between two nodes and a self-loop.
std::vector<TestEdge> shapes() {
    return {
        {0, 1, true, {"A", "B"}}, {1, 2, true, {}},    {2, 3, false, {"A"}},
        {3, 3, false, {"C"}},     {4, 4, true, {"A"}}, {0, 1, true, {"B", "B"}},
    };
}

std::vector<Quad> quads_of(const TripleIndex& ix) {
    if (const QuadLists* lists = ix.repr().arrays())
        return (*lists)[0];
    std::vector<Quad> out;
    const CompactIndex& c = *ix.repr().compact();
    // Walk trie 0 through the cursor's own navigation: every (s, l, t) with its edge ids.
    const CompactTrie& t = c.tries[0];
    if (t.empty())
        return out;
    for (uint64_t a = 0; a <= t.group_last(0); ++a) {
        const uint64_t bs = t.children_start(a);
        for (uint64_t b = bs; b <= t.group_last(bs); ++b) {
            const uint64_t cs = t.children_start(b);
            for (uint64_t p = cs; p <= t.group_last(cs); ++p) {
                const uint32_t s = t.seq.get(a), l = t.seq.get(b), tg = t.seq.get(p);
                for (uint32_t e : c.leaf_edge_ids(s, l, tg))
                    out.push_back({s, l, tg, e});
            }
        }
    }
    return out;
}

TEST(TripleIndexBuild, QuadsOfEveryEdgeShape) {
    for (IndexRepr repr : {IndexRepr::Compact, IndexRepr::Array}) {
        ScopedEnv env("MIRELO_LTJ_REPR", std::string(index_repr_text(repr)));
        GraphFile g(5, shapes());
        const TripleIndex plain = TripleIndex::build(*g, false);
        EXPECT_EQ(plain.repr().kind(), repr);
        EXPECT_EQ(plain.label_names(), (std::vector<std::string>{"A", "B", "", "C"}));
        EXPECT_EQ(plain.label_id(""), 2u);
        EXPECT_EQ(plain.label_id("C"), 3u);
        EXPECT_EQ(plain.label_id("N"), std::nullopt);  // node labels are not edge labels
        EXPECT_FALSE(plain.has_delta());
        EXPECT_EQ(plain.edge_watermark(), 6u);
        EXPECT_TRUE(plain.base_deleted().empty());
        std::vector<Quad> want = {{0, 0, 1, 0}, {0, 1, 1, 0}, {1, 2, 2, 1}, {2, 0, 3, 2},
                                  {3, 0, 2, 2}, {3, 3, 3, 3}, {4, 0, 4, 4}, {0, 1, 1, 5}};
        sort_quads(want);
        EXPECT_EQ(quads_of(plain), want);

        const TripleIndex anydir = TripleIndex::build(*g, true);
        EXPECT_TRUE(anydir.anydir());
        want.insert(want.end(),
                    {{1, 0, 0, 0}, {1, 1, 0, 0}, {2, 2, 1, 1}, {4, 0, 4, 4}, {1, 1, 0, 5}});
        sort_quads(want);
        EXPECT_EQ(quads_of(anydir), want);
        if (const QuadLists* lists = anydir.repr().arrays()) {
            // Every ordering keeps both copies of the directed self-loop.
            for (unsigned o = 0; o < 6; ++o) {
                std::vector<Quad> permuted;
                for (const Quad& q : want)
                    permuted.push_back(permute_quad(q, o));
                sort_quads(permuted);
                EXPECT_EQ((*lists)[o], permuted) << "ordering " << o;
            }
        } else {
            EXPECT_EQ(anydir.repr().compact()->raw_len, want.size());
        }
    }
}

TEST(TripleIndexBuild, GraphWithoutEdges) {
    for (IndexRepr repr : {IndexRepr::Compact, IndexRepr::Array}) {
        ScopedEnv env("MIRELO_LTJ_REPR", std::string(index_repr_text(repr)));
        GraphFile g(3, {});
        const TripleIndex ix = TripleIndex::build(*g, false);
        EXPECT_TRUE(ix.label_names().empty());
        if (const QuadLists* lists = ix.repr().arrays()) {
            for (const auto& l : *lists)
                EXPECT_TRUE(l.empty());
        } else {
            EXPECT_EQ(ix.repr().compact()->raw_len, 0u);
        }
        TripleCursor c = TripleCursor::open({std::nullopt, std::nullopt, std::nullopt}, ix);
        EXPECT_EQ(c.count(0), kUnknownCount);
        EXPECT_EQ(c.seek(0, 0), std::nullopt);
        EXPECT_TRUE(c.distinct(2).empty());
    }
}

// Every name the live edges carry, in build order (directed, then undirected edges), each once at
// its first occurrence and the empty text for an edge without labels: the label ids a build gives.
std::vector<std::string> first_seen_labels(const LazyGraphStore& store) {
    std::vector<std::string> order;
    std::vector<std::string_view> names;
    auto add = [&](EdgeId e) {
        store.edge_label_names(e, names);
        if (names.empty())
            names.emplace_back();
        for (std::string_view name : names) {
            if (std::find(order.begin(), order.end(), name) == order.end())
                order.emplace_back(name);
        }
    };
    for (EdgeId e : store.directed_edge_ids())
        add(e);
    for (EdgeId e : store.undirected_edge_ids())
        add(e);
    return order;
}

// The build reads a stored edge's labels from the store's label lists where they tell them, and
// from its record where they do not: several labels (whose order decides the ids), and labels the
// overlay changed. Both ways must give the ids and quads the edges' current labels give, before
// and after overlay changes.
TEST(TripleIndexBuild, LabelsAsTheRecordsAndTheOverlayGiveThem) {
    std::mt19937 rng(11);
    std::vector<TestEdge> edges = {
        {0, 1, true, {"B", "A"}}, {1, 2, true, {"C"}}, {2, 0, false, {"A", "C"}},
        {3, 4, true, {"D"}},      {4, 4, true, {}},    {5, 6, false, {"C", "C"}},
    };
    for (const TestEdge& e : ltj_test::random_edges(rng, 30, 400))
        edges.push_back(e);
    for (IndexRepr repr : {IndexRepr::Compact, IndexRepr::Array}) {
        ScopedEnv env("MIRELO_LTJ_REPR", std::string(index_repr_text(repr)));
        GraphFile g(30, edges);
        auto check = [&](const char* step) {
            for (bool anydir : {false, true}) {
                const TripleIndex ix = TripleIndex::build(*g, anydir);
                EXPECT_EQ(ix.label_names(), first_seen_labels(*g)) << step << " " << anydir;
                EXPECT_EQ(quads_of(ix), ltj_test::expected_quads(*g, ix, anydir))
                    << step << " " << anydir;
            }
        };
        check("stored");
        EXPECT_EQ(TripleIndex::build(*g, false).label_names()[0], "B");

        g->add_edge_label(1, "Z");     // a single label gains one: Z's id comes right after C's
        g->remove_edge_label(0, "B");  // A is now the first name met
        g->remove_edge_label(3, "D");  // no label left
        g->add_edge_label(7, "A");
        g->remove_edge_label(8, "B");
        g->remove_edge_label(8, "A");
        check("relabelled");
        EXPECT_EQ(TripleIndex::build(*g, false).label_names()[0], "A");

        ASSERT_TRUE(g->insert_edge(6, 7, true, label_set({"Y", "A"}), {}).ok());
        ASSERT_TRUE(g->insert_edge(7, 7, false, LabelType::Star{}, {}).ok());
        const EdgeId inserted = g->insert_edge(8, 9, true, label_set({"X"}), {}).value();
        g->delete_edge(2);
        g->delete_edge(9);
        g->delete_edge(inserted);
        check("inserted and deleted");

        g->discard_overlay();
        check("discarded");
    }
}

std::vector<EdgeId> ids_of(const TripleIndex& ix, uint32_t s, std::optional<uint32_t> l,
                           uint32_t t) {
    TripleCursor c = TripleCursor::open({s, l, std::nullopt}, ix);
    c.down(2, t);
    return c.edge_ids();
}

class TripleIndexDelta : public testing::TestWithParam<IndexRepr> {
  protected:
    ScopedEnv env{"MIRELO_LTJ_REPR", std::string(index_repr_text(GetParam()))};
    ScopedEnv no_switch{"MIRELO_DISABLE_LTJ_DELTA", std::nullopt};
};

TEST_P(TripleIndexDelta, InsertedEdgeWithANewLabel) {
    GraphFile g(5, shapes());
    const TripleIndex base = TripleIndex::build(*g, false);
    const EdgeId e = g->insert_edge(2, 4, true, label_set({"Z"}), {}).value();
    const auto next = TripleIndex::apply_delta(base, *g);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->label_id("Z"), 4u);
    EXPECT_EQ(base.label_id("Z"), std::nullopt);
    EXPECT_EQ(next->shared_repr(), base.shared_repr());
    EXPECT_EQ(ids_of(*next, 2, 4, 4), std::vector<EdgeId>{e});
    TripleCursor c = TripleCursor::open({std::nullopt, 4u, std::nullopt}, *next);
    EXPECT_EQ(c.seek(0, 0), 2u);
    EXPECT_EQ(c.count(0), 1u);
    // The old index does not see it.
    EXPECT_TRUE(ids_of(base, 2, 0, 4).empty());
    EXPECT_EQ(TripleCursor::open({2u, std::nullopt, std::nullopt}, base).distinct(2),
              std::vector<uint32_t>{3});
    EXPECT_EQ(TripleCursor::open({2u, std::nullopt, std::nullopt}, *next).distinct(2),
              (std::vector<uint32_t>{3, 4}));
}

TEST_P(TripleIndexDelta, DeletedEdgesLeaveTheEdgeIdsOnly) {
    GraphFile g(5, shapes());
    const TripleIndex base = TripleIndex::build(*g, false);
    g->delete_edge(1);
    const EdgeId created = g->insert_edge(1, 3, true, label_set({"A"}), {}).value();
    g->delete_edge(created);
    const auto next = TripleIndex::apply_delta(base, *g);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->delta().deleted.contains(1));
    EXPECT_TRUE(next->delta().deleted.contains(created));  // matches nothing: it was never added
    EXPECT_TRUE(next->delta().quads[0].empty());
    EXPECT_TRUE(ids_of(*next, 1, 2, 2).empty());
    EXPECT_EQ(ids_of(base, 1, 2, 2), std::vector<EdgeId>{1});
    TripleCursor c = TripleCursor::open({1u, 2u, std::nullopt}, *next);
    EXPECT_EQ(c.seek(2, 0), 2u);
    EXPECT_EQ(c.count(2), 1u);
    EXPECT_TRUE(ids_of(*next, 1, 0, 3).empty());

    // Rebuilt now, the index covers the deletions; a later delta does not repeat them.
    const TripleIndex rebuilt = TripleIndex::build(*g, false);
    EXPECT_TRUE(rebuilt.base_deleted().contains(1));
    const auto again = TripleIndex::apply_delta(rebuilt, *g);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_delta());
}

TEST_P(TripleIndexDelta, LabelChangesGiveARebuild) {
    GraphFile g(5, shapes());
    const TripleIndex base = TripleIndex::build(*g, false);
    const EdgeId created = g->insert_edge(0, 2, true, label_set({"A"}), {}).value();
    // Overlay edges the index does not cover yet are read as they are now.
    g->add_edge_label(created, "B");
    const auto next = TripleIndex::apply_delta(base, *g);
    ASSERT_TRUE(next);
    EXPECT_EQ(ids_of(*next, 0, 1, 2), std::vector<EdgeId>{created});

    // Once an index covers the overlay edge, relabelling it cannot be told as a delta.
    const TripleIndex covering = TripleIndex::build(*g, false);
    EXPECT_EQ(covering.edge_watermark(), created + 1);
    ASSERT_TRUE(TripleIndex::apply_delta(covering, *g));
    g->remove_edge_label(created, "A");
    EXPECT_FALSE(TripleIndex::apply_delta(covering, *g));
    g->add_edge_label(created, "A");  // back to A, B: the held labels again
    EXPECT_TRUE(TripleIndex::apply_delta(covering, *g));
    g->add_edge_label(created, "C");
    EXPECT_FALSE(TripleIndex::apply_delta(covering, *g));

    // Discarded changes: the covering index describes edges that are gone.
    g->discard_overlay();
    EXPECT_FALSE(TripleIndex::apply_delta(covering, *g));
    EXPECT_TRUE(TripleIndex::apply_delta(base, *g));

    // A stored edge's label change: the store tells no delta at all.
    GraphFile h(5, shapes());
    const TripleIndex stored = TripleIndex::build(*h, false);
    h->add_edge_label(0, "Q");
    EXPECT_FALSE(TripleIndex::apply_delta(stored, *h));
    const TripleIndex after = TripleIndex::build(*h, false);
    EXPECT_EQ(after.edge_watermark(), 0u);
    EXPECT_FALSE(TripleIndex::apply_delta(after, *h));
}

TEST_P(TripleIndexDelta, SwitchAndQuadLimit) {
    GraphFile g(5, shapes());
    const TripleIndex base = TripleIndex::build(*g, false);
    // 100000 undirected edges between two nodes give exactly 200000 quads.
    for (int i = 0; i < 100000; ++i)
        ASSERT_TRUE(g->insert_edge(0, 3, false, LabelType::Star{}, {}).ok());
    {
        ScopedEnv on("MIRELO_DISABLE_LTJ_DELTA", std::string("true"));
        const auto next = TripleIndex::apply_delta(base, *g);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->delta().quads[0].size(), kMaxDeltaQuads);
    }
    {
        ScopedEnv off("MIRELO_DISABLE_LTJ_DELTA", std::string("1"));
        EXPECT_FALSE(TripleIndex::apply_delta(base, *g));
    }
    ASSERT_TRUE(g->insert_edge(1, 1, true, LabelType::Star{}, {}).ok());
    EXPECT_FALSE(TripleIndex::apply_delta(base, *g));
}

TEST_P(TripleIndexDelta, SelfLoopsAndTheAnyDirectionKind) {
    GraphFile g(5, shapes());
    const TripleIndex plain = TripleIndex::build(*g, false);
    const TripleIndex anydir = TripleIndex::build(*g, true);
    const EdgeId loop = g->insert_edge(2, 2, false, label_set({"A", "C"}), {}).value();
    const EdgeId arrow = g->insert_edge(1, 4, true, label_set({"B"}), {}).value();
    const auto p = TripleIndex::apply_delta(plain, *g);
    const auto a = TripleIndex::apply_delta(anydir, *g);
    ASSERT_TRUE(p && a);
    EXPECT_EQ(p->delta().quads[0],
              (std::vector<Quad>{{1, 1, 4, arrow}, {2, 0, 2, loop}, {2, 3, 2, loop}}));
    EXPECT_TRUE(a->anydir());
    EXPECT_EQ(
        a->delta().quads[0],
        (std::vector<Quad>{{1, 1, 4, arrow}, {2, 0, 2, loop}, {2, 3, 2, loop}, {4, 1, 1, arrow}}));
}

INSTANTIATE_TEST_SUITE_P(BothForms, TripleIndexDelta,
                         testing::Values(IndexRepr::Compact, IndexRepr::Array),
                         [](const auto& info) { return std::string(index_repr_text(info.param)); });

}  // namespace
}  // namespace mirelo
