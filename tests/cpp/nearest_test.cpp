// NEAREST over exact candidate sources against brute force over the same MATCH rows, and the
// statistics and fallbacks the arms record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "executor_fixture.h"
#include "store/vector_sidecar.h"
#include "vector/distance.h"
#include "vector/hnsw.h"
#include "vector_sidecar_writer.h"

namespace mirelo {
namespace {

using executor_test::row_text;

// Item i must be the i-th node of the graph, because make_vectors files its vectors under the bare
// item number and brute_force looks them up by node id. That is why graph_json lists the items
// first and the tags after them.
constexpr uint32_t kItems = 60;
// Shared by the sidecar, the HNSW builder and, by hand, by the four numbers of q, kQuery and
// kQueryText. Changing it alone makes the engine refuse the queries for a dimension mismatch, the
// case RefusalsGiveNoRowsAndAFallbackText checks.
constexpr uint32_t kDim = 4;

// Items 0..59 (every seventh without a vector), each with one to three HAS edges to the
// three tags, so a node matches in several rows.
std::string graph_json() {
    std::string nodes, edges;
    for (uint32_t i = 0; i < kItems; ++i) {
        // Multiplying by 37, which has no common factor with 100, gives the 60 items 60 different
        // values between -0.5 and 0.49 in a scattered order. Item 3 gets 111 % 100 = 11, so x =
        // -0.39 and q = [-0.39, 0.39, 0.5, 0.0].
        const double x = static_cast<double>((i * 37) % 100) / 100.0 - 0.5;
        nodes += fmt::format(
            "{}{{\"id\":\"i{}\",\"labels\":[\"Item\"],\"props\":{{\"g\":{},"
            "\"q\":[{},{},0.5,0.0]}}}}",
            i ? "," : "", i, i % 5, x, -x);
    }
    // The comma is unconditional because the items are already in the list. Tags take the node
    // numbers after the items and get no vectors.
    for (uint32_t t = 0; t < 3; ++t)
        nodes += fmt::format(",{{\"id\":\"t{}\",\"labels\":[\"Tag\"],\"props\":{{}}}}", t);
    // The edges come from a nested loop, so no single index tells which one is first, and the flag
    // places the commas instead. Item i gets i % 3 + 1 edges: i4 reaches t0 and t1, i5 all three
    // tags, for 120 edges in total.
    bool first = true;
    for (uint32_t i = 0; i < kItems; ++i)
        for (uint32_t t = 0; t <= i % 3; ++t) {
            edges += fmt::format(
                "{}{{\"id\":\"e{}_{}\",\"labels\":[\"HAS\"],\"endpoints\":[\"i{}\",\"t{}\"],"
                "\"directionality\":\"->\",\"props\":{{}}}}",
                first ? "" : ",", i, t, i, t);
            first = false;
        }
    return "{\"nodes\":[" + nodes + "],\"edges\":[" + edges + "]}";
}

// The fixed seed makes runs repeatable, but no expectation holds a literal distance: the expected
// rankings are computed from this same store, so other random values would do as well.
std::shared_ptr<const VectorStore> make_vectors() {
    std::mt19937 rng(27);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    VectorSidecar s;
    s.name = "emb";
    s.metric = VectorMetric::SquaredL2;
    s.dim = kDim;
    for (uint32_t i = 0; i < kItems; ++i) {
        // Skipping before anything is pushed keeps ids and data in step. The multiples of 7 from 0
        // to 56 are nine items, which leaves 51 vectors.
        if (i % 7 == 0)
            continue;
        // Ids are pushed in ascending order, and the r-th id owns the four floats starting at
        // data[4 * r].
        s.ids.push_back(i);
        for (uint32_t d = 0; d < kDim; ++d)
            s.data.push_back(u(rng));
    }
    return std::make_shared<const VectorStore>(VectorStore::from_sidecar(std::move(s)));
}

// Each test gets a fresh graph file with the vectors registered under "emb", the name the queries
// use in n.emb. rows() runs a query text under a given search configuration, and the tests compare
// its result with a ranking they work out themselves or with another arm's result.
class NearestTest : public ::testing::Test {
  protected:
    NearestTest() : file_(graph_json()), vectors_(make_vectors()) {
        file_->vector_stores.emplace("emb", vectors_);
    }

    // Compiles and runs one query and returns its output rows. On a compile error it records a
    // failure, returns no rows and leaves *stats as it was. Pass stats as null when only the rows
    // matter.
    std::vector<std::vector<Value>> rows(std::string_view text, VsearchConfig config,
                                         VsearchStats* stats = nullptr) {
        auto compiled = compile_query(file_->active_graph_type(), text);
        // EXPECT rather than ASSERT, because ASSERT returns from the function without a value and
        // this one returns rows. The explicit return below does that job.
        EXPECT_TRUE(compiled) << text << (compiled ? "" : " " + compiled.error().fmt());
        if (!compiled)
            return {};
        // A new context per call keeps the configuration and the statistics of one run out of the
        // next. The statistics are copied out below because the context ends with this function.
        EngineContext ctx(*file_);
        *ctx.vsearch_config.borrow_mut() = config;
        QueryResult result = execute_compiled(ctx, *compiled, 0);
        if (stats)
            *stats = *ctx.vsearch_stats.borrow();
        return result.output_rows();
    }

    store_test::StoreFile file_;
    // The same object the engine ranks by, kept here so that brute_force reads identical vectors.
    // It stays as it is when a test puts another store under "emb" in the file.
    std::shared_ptr<const VectorStore> vectors_;
};

// Must stay equal to kQueryText. These numbers are exact in binary, so parsing the text and
// writing the float literals give the same vector, and the distances can be compared as printed
// text.
const std::vector<float> kQuery = {0.25f, -0.5f, 0.75f, 0.0f};
const char* kQueryText = "[0.25, -0.5, 0.75, 0.0]";

// The expected ranking: the MATCH rows (n, t) with n's distance appended, k nodes or k rows.
std::vector<std::string> brute_force(const VectorStore& store,
                                     const std::vector<std::vector<Value>>& match_rows, uint32_t k,
                                     NearestMode mode, const std::vector<float>& query = kQuery,
                                     size_t var_col = 0) {
    // One MATCH row with the distance of its node. row points into match_rows, which outlives the
    // scored list.
    struct Scored {
        float d;
        NodeId node;
        const std::vector<Value>* row;
    };
    std::vector<Scored> scored;
    for (const auto& row : match_rows) {
        // var_col is the column of the NEAREST variable: 0 for RETURN n, ..., and 2 for the
        // correlated query that returns a, a.q, n, t. std::get throws if that column holds no
        // node.
        const NodeId node = std::get<Value::Node>(row[var_col].data).id;
        if (auto v = store.vector_of(node))
            scored.push_back(
                {vector_distance(VectorMetric::SquaredL2, query, 0, *v, 0), node, &row});
    }
    // Stability matters: the rows of one node share a distance, and they must keep their MATCH
    // order for the exact comparison with the engine.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& a, const Scored& b) { return a.d < b.d; });
    std::vector<std::string> out;
    std::vector<NodeId> nodes;
    // Suppose i2 (three tags) is nearest and i1 (two tags) second. Rows with k = 3 stops after the
    // three rows of i2, while DistinctVar with k = 2 takes both nodes and so gives five rows.
    for (const Scored& s : scored) {
        if (mode == NearestMode::Rows && out.size() == k)
            break;
        if (mode == NearestMode::DistinctVar &&
            std::find(nodes.begin(), nodes.end(), s.node) == nodes.end()) {
            // With k nodes chosen, a row of a further node is passed over, but the loop goes on,
            // since it ends early in Rows mode alone.
            if (nodes.size() == k)
                continue;
            nodes.push_back(s.node);
        }
        std::vector<Value> row = *s.row;
        // The float distance is widened to double without rounding, so it prints as the d column
        // does.
        row.push_back(Value::Float{static_cast<double>(s.d)});
        out.push_back(row_text(row));
    }
    // DistinctVar keeps a node's rows together, in MATCH order, at the node's place.
    if (mode == NearestMode::DistinctVar) {
        // Two nodes at the same distance can have their rows interleaved in the scored list.
        // Walking the chosen nodes in rank order and collecting the rows of each puts them back
        // together.
        std::vector<std::string> grouped;
        for (NodeId n : nodes)
            for (const Scored& s : scored)
                if (s.node == n) {
                    std::vector<Value> row = *s.row;
                    row.push_back(Value::Float{static_cast<double>(s.d)});
                    grouped.push_back(row_text(row));
                }
        return grouped;
    }
    return out;
}

// Rows with equal distances (one node's rows in DistinctVar mode) in a canonical order: the
// in-join arms under a forced level bind the variables in another order than the plain join.
std::vector<std::string> ties_sorted(std::vector<std::string> rows) {
    // Reads the distance as the text after the last space, so queries whose rows pass through
    // ties_sorted must return d as their last column.
    const auto distance = [](const std::string& r) { return r.substr(r.rfind(' ') + 1); };
    // [i, j) is a run of neighbouring rows with the same distance text. Sorting inside the run
    // leaves the ranking itself alone: "i2 t1 0.5", "i2 t0 0.5", "i9 t0 0.7" becomes "i2 t0 0.5",
    // "i2 t1 0.5", "i9 t0 0.7", while a wrong order of distances still shows.
    for (size_t i = 0; i < rows.size();) {
        size_t j = i + 1;
        while (j < rows.size() && distance(rows[j]) == distance(rows[i]))
            ++j;
        std::sort(rows.begin() + static_cast<std::ptrdiff_t>(i),
                  rows.begin() + static_cast<std::ptrdiff_t>(j));
        i = j;
    }
    return rows;
}

// A requested strategy and source with the arm name the statistics must report. The name can
// differ from the request: Pre with LocalSort is expected to report pre+globalsort.
struct ArmCase {
    VecStrategy strategy;
    VecSource source;
    const char* arm;
};

// Every strategy over every exact source (this attribute has no graph, so hnsw is global).
const ArmCase kArms[] = {
    {VecStrategy::Post, VecSource::GlobalSort, "post+globalsort"},
    {VecStrategy::Post, VecSource::LocalSort, "post+localsort"},
    {VecStrategy::Post, VecSource::Hnsw, "post+globalsort"},
    {VecStrategy::Pre, VecSource::GlobalSort, "pre+globalsort"},
    {VecStrategy::Pre, VecSource::LocalSort, "pre+globalsort"},
    {VecStrategy::Interleave, VecSource::GlobalSort, "interleave+globalsort"},
    {VecStrategy::Interleave, VecSource::LocalSort, "interleave+localsort"},
    {VecStrategy::Interleave, VecSource::Hnsw, "interleave+globalsort"},
    {VecStrategy::Memo, VecSource::GlobalSort, "memo+globalsort"},
    {VecStrategy::Memo, VecSource::LocalSort, "memo+localsort"},
    {VecStrategy::Memo, VecSource::Hnsw, "memo+globalsort"},
};

// In-join settings that must not change an exact ranking: a forced level of the NEAREST
// variable, a tolerance that only lets the search look further, memo cuts off.
struct Tuning {
    std::optional<uint64_t> level;
    float tau = 0.0f;
    bool cuts = true;
    // True for the default settings. The exactness test runs every arm with these and applies the
    // other tunings to the in-join arms alone.
    bool plain() const { return !level && tau == 0.0f && cuts; }
};
// {0} forces level 0 and is not the same as {}, which leaves the level unset for the engine to
// choose. The other entries force level 2, set the tolerance to 0.5 and switch the cuts off.
const Tuning kTunings[] = {{}, {0}, {2}, {std::nullopt, 0.5f}, {std::nullopt, 0.0f, false}};

// Tells which strategies search inside the join. The tests use it to decide which arms the tunings
// and the WHERE fallback apply to.
bool in_join(VecStrategy s) {
    return s == VecStrategy::Interleave || s == VecStrategy::Memo;
}

// Two patterns, three filters, four values of k and two modes give 48 query texts. Each runs on
// all 11 arms, and those with k = 3 also run the six in-join arms under four further tunings,
// which makes 816 runs.
TEST_F(NearestTest, ExactSourcesAgreeWithBruteForce) {
    // The second shape meets each n under many (m, t) prefixes, so the in-join arms revisit the
    // NEAREST level and replay several prefixes per candidate.
    const char* patterns[] = {"(n:Item)-[:HAS]->(t:Tag)",
                              "(m:Item)-[:HAS]->(t:Tag)<-[:HAS]-(n:Item)"};
    // A WHERE that is not pushed into the pattern ("true") sends the in-join arms to Post.
    const char* filters[] = {"n.g = 1", "n.g < 4", "true"};
    // k = 100 is larger than the 51 items with vectors, so in DistinctVar mode it cuts nothing and
    // the whole ranking is compared.
    for (const char* pattern : patterns)
        for (const char* filter : filters)
            for (uint32_t k : {1u, 3u, 10u, 100u})
                for (NearestMode mode : {NearestMode::DistinctVar, NearestMode::Rows}) {
                    const std::string match = fmt::format("MATCH {} WHERE {}", pattern, filter);
                    // The same MATCH without NEAREST gives brute_force its input rows in the order
                    // that decides ties.
                    const auto plain = rows(match + " RETURN n, t", {});
                    const auto expected = brute_force(*vectors_, plain, k, mode);
                    const std::string text =
                        fmt::format("{} NEAREST {} {}n.emb TO {} AS d RETURN n, t, d", match, k,
                                    mode == NearestMode::Rows ? "ROWS " : "", kQueryText);
                    const bool where = std::string_view(filter) == "true";
                    for (const ArmCase& arm : kArms)
                        for (const Tuning& tuning : kTunings) {
                            // The extra tunings are tried at k = 3 alone, which keeps the number
                            // of runs down.
                            if (!tuning.plain() && (!in_join(arm.strategy) || k != 3))
                                continue;
                            VsearchConfig config;
                            config.strategy = arm.strategy;
                            config.source = arm.source;
                            config.level = tuning.level;
                            config.tau_eps = tuning.tau;
                            config.memo_cuts = tuning.cuts;
                            VsearchStats stats;
                            std::vector<std::string> got;
                            for (const auto& row : rows(text, config, &stats))
                                got.push_back(row_text(row));
                            const std::string label =
                                fmt::format("{} arm {} level {} tau {} cuts {}", text, arm.arm,
                                            tuning.level ? std::to_string(*tuning.level) : "free",
                                            tuning.tau, tuning.cuts);
                            // A forced level may reorder rows of equal distance, so both sides are
                            // put into canonical order. With a free level the order has to match
                            // row for row.
                            if (tuning.level)
                                EXPECT_EQ(ties_sorted(got), ties_sorted(expected)) << label;
                            else
                                EXPECT_EQ(got, expected) << label;
                            // Accepted counts output rows, not nodes, so in DistinctVar mode it
                            // can be larger than k.
                            EXPECT_EQ(stats.accepted, got.size()) << label;
                            // The filter "true" has to push the in-join arms to Post with a stated
                            // reason. Just the "post+" prefix is checked, because the part after
                            // it depends on the source.
                            if (where && in_join(arm.strategy)) {
                                EXPECT_EQ(stats.arm.substr(0, 5), "post+") << label;
                                EXPECT_EQ(stats.fallback.value_or(""),
                                          "the query has a WHERE the in-LTJ arms cannot evaluate "
                                          "inside the search")
                                    << label;
                            } else {
                                EXPECT_EQ(stats.arm, arm.arm) << label;
                                // The dereference is evaluated only when the check fails, which is
                                // when a fallback text exists.
                                EXPECT_FALSE(stats.fallback) << label << " " << *stats.fallback;
                            }
                        }
                }
}

// Each anchor a gets its own query vector a.q and its own k places; groups come
// in the order their anchors first appear.
TEST_F(NearestTest, CorrelatedRanksPerAnchorGroup) {
    // The anchors are the twelve items with g = 3. Their query vector is the property a.q, which
    // every item has, so an anchor without a vector in emb, such as i28, still gets its group.
    const std::string match = "MATCH (a:Item), (n:Item)-[:HAS]->(t:Tag) WHERE a.g = 3 AND n.g < 3";
    const auto plain = rows(match + " RETURN a, a.q, n, t", {});
    ASSERT_FALSE(plain.empty());
    for (NearestMode mode : {NearestMode::DistinctVar, NearestMode::Rows}) {
        std::vector<std::string> expected;
        std::vector<NodeId> anchors;
        // The first row of each new anchor opens a group, and the inner loop collects all rows of
        // that anchor wherever they stand in the result. Groups therefore follow first appearance,
        // and rows inside a group keep MATCH order.
        for (const auto& row : plain) {
            const NodeId a = std::get<Value::Node>(row[0].data).id;
            if (std::find(anchors.begin(), anchors.end(), a) != anchors.end())
                continue;
            anchors.push_back(a);
            std::vector<std::vector<Value>> group;
            for (const auto& r : plain)
                if (std::get<Value::Node>(r[0].data).id == a)
                    group.push_back(r);
            // The list items are doubles, and they are narrowed to float because brute_force
            // computes its distances from float vectors.
            std::vector<float> q;
            for (const Value& v : std::get<Value::List>(row[1].data).items)
                q.push_back(static_cast<float>(std::get<Value::Float>(v.data).value));
            // Each group is ranked on its own with k = 2, so the limit applies per anchor and not
            // to the whole result.
            for (std::string& text : brute_force(*vectors_, group, 2, mode, q, 2))
                expected.push_back(std::move(text));
        }
        const std::string text =
            fmt::format("{} NEAREST 2 {}n.emb TO a.q AS d RETURN a, a.q, n, t, d", match,
                        mode == NearestMode::Rows ? "ROWS " : "");
        // The strategy stays at its default, so the two sources must give identical rows and
        // differ only in the arm name.
        for (VecSource source : {VecSource::GlobalSort, VecSource::LocalSort}) {
            VsearchConfig config;
            config.source = source;
            VsearchStats stats;
            std::vector<std::string> got;
            for (const auto& row : rows(text, config, &stats))
                got.push_back(row_text(row));
            EXPECT_EQ(got, expected) << text;
            EXPECT_EQ(stats.anchor_groups, anchors.size());
            EXPECT_EQ(stats.arm, source == VecSource::LocalSort ? "correlated+localsort"
                                                                : "correlated+globalsort");
            EXPECT_FALSE(stats.fallback);
        }
    }
}

// The in-join correlated form ranks each anchor by the anchor's own vector, as the generic
// correlated arm does for TO VECTOR(a, 'emb'); groups may come in another order, so the rows are
// compared per anchor. Anchor i28 has no vector and gives no rows in either.
TEST_F(NearestTest, InJoinCorrelatedRanksEachAnchorLikeTheGenericArm) {
    // Of the twelve items with g = 3, i28 is the one whose number is a multiple of 7, so eleven
    // anchors have a vector. Each of them shares at least the tag t0 with every n, since all items
    // have an edge to t0.
    const std::string match =
        "MATCH (a:Item)-[:HAS]->(t:Tag)<-[:HAS]-(n:Item) WHERE a.g = 3 AND n.g < 3";
    // Maps the text of the anchor column to its rows, with ties in canonical order. The map drops
    // the order of the groups, which may differ between arms, but keeps the ranking inside each
    // one.
    const auto by_anchor = [](const std::vector<std::vector<Value>>& rows) {
        std::map<std::string, std::vector<std::string>> groups;
        for (const auto& row : rows)
            groups[row_text({row[0]})].push_back(row_text(row));
        for (auto& [anchor, group] : groups)
            group = ties_sorted(std::move(group));
        return groups;
    };
    for (NearestMode mode : {NearestMode::DistinctVar, NearestMode::Rows}) {
        const std::string text =
            fmt::format("{} NEAREST 2 {}n.emb TO VECTOR(a, 'emb') AS d RETURN a, n, t, d", match,
                        mode == NearestMode::Rows ? "ROWS " : "");
        VsearchConfig generic;
        generic.source = VecSource::GlobalSort;
        const auto expected = by_anchor(rows(text, generic));
        // Guards against a comparison of two nearly empty maps, which would pass without showing
        // anything.
        ASSERT_GE(expected.size(), 5u);
        EXPECT_FALSE(expected.contains("i28"));
        for (const ArmCase& arm : kArms) {
            if (!in_join(arm.strategy))
                continue;
            // Runs each arm with the level left free and then with level 1 forced. Since by_anchor
            // sorts ties, one expectation serves both.
            for (std::optional<uint64_t> level :
                 {std::optional<uint64_t>(), std::optional<uint64_t>(1)}) {
                VsearchConfig config;
                config.strategy = arm.strategy;
                config.source = arm.source;
                config.level = level;
                VsearchStats stats;
                const auto got = rows(text, config, &stats);
                EXPECT_EQ(by_anchor(got), expected) << text << " " << arm.arm;
                EXPECT_EQ(stats.arm, arm.arm) << text;
                EXPECT_FALSE(stats.fallback) << text << " " << *stats.fallback;
                // The anchor without a vector must not be counted as a group either.
                EXPECT_EQ(stats.anchor_groups, expected.size()) << text << " " << arm.arm;
                EXPECT_EQ(stats.accepted, got.size());
            }
        }
    }
}

// A forced in-join strategy that cannot run gives the rows of the arm it falls back to, with the
// reason.
TEST_F(NearestTest, InJoinArmsThatDoNotApplyFallBack) {
    // Each case pairs a forced strategy with a query it cannot run, the arm that must run in its
    // place and the exact reason. {q} in a query stands for kQueryText.
    const struct {
        VecStrategy strategy;
        std::string query;
        const char* arm;
        const char* fallback;
    } cases[] = {
        // No edge: the join does not take a lone node pattern.
        {VecStrategy::Interleave, "MATCH (n:Item) WHERE n.g = 2 NEAREST 3 n.emb TO {q} RETURN n",
         "post+globalsort",
         "the pattern does not decompose with `n` at a variable-elimination level"},
        {VecStrategy::Memo,
         "MATCH (n:Item) WHERE n.g = 2 OPTIONAL MATCH (n)-[:HAS]->(t:Tag) NEAREST 3 n.emb TO {q} "
         "RETURN n, t",
         "post+globalsort", "memo needs a single non-optional, non-selective match"},
        // The anchor shares no edge with the NEAREST variable's part of the pattern.
        {VecStrategy::Memo,
         "MATCH (a:Item), (n:Item)-[:HAS]->(t:Tag) WHERE a.g = 3 AND n.g < 3 NEAREST 2 n.emb TO "
         "VECTOR(a, 'emb') RETURN a, n",
         "correlated+globalsort",
         "the pattern does not decompose with `n` at a variable-elimination level below `a`"},
        // The in-join form would rank by a's vector in emb, which is not what TO asks for.
        {VecStrategy::Interleave,
         "MATCH (a:Item)-[:HAS]->(t:Tag)<-[:HAS]-(n:Item) WHERE a.g = 3 NEAREST 2 n.emb TO a.q "
         "RETURN a, n",
         "correlated+globalsort",
         "interleave ranks by the anchor node's own vector: the query vector must be VECTOR(a, "
         "'emb')"},
    };
    for (const auto& c : cases) {
        // fmt::runtime is needed because the format string is known only at run time. The
        // correlated queries contain no {q}, and fmt ignores the argument they leave unused.
        const std::string text = fmt::format(fmt::runtime(c.query), fmt::arg("q", kQueryText));
        VsearchConfig post;
        post.source = VecSource::GlobalSort;
        const auto expected = rows(text, post);
        // An empty expectation would make the row comparison below pass for a fallback that
        // returns nothing.
        ASSERT_FALSE(expected.empty()) << text;
        // Copying post keeps the source the same, so the two runs differ in the strategy alone and
        // the fallback must match in order as well as in content.
        VsearchConfig config = post;
        config.strategy = c.strategy;
        VsearchStats stats;
        const auto got = rows(text, config, &stats);
        EXPECT_EQ(got, expected) << text;
        EXPECT_EQ(stats.arm, c.arm) << text;
        EXPECT_EQ(stats.fallback.value_or(""), c.fallback) << text;
    }
}

// A random graph with multi-labelled, unlabelled ("_"), undirected and self-loop elements, and a
// vector for most nodes.
std::string random_graph_json(std::mt19937& rng, uint32_t nodes, uint32_t edges) {
    // The entries are pieces of JSON with their quotes and commas, so a two-label entry drops into
    // the array brackets as it is.
    static const char* const kNodeLabels[] = {"\"A\"", "\"B\"", "\"A\",\"B\"", "\"_\""};
    static const char* const kEdgeLabels[] = {"\"R\"", "\"S\"", "\"R\",\"S\""};
    std::string out = "{\"nodes\":[";
    for (uint32_t i = 0; i < nodes; ++i)
        out += fmt::format("{}{{\"id\":\"v{}\",\"labels\":[{}],\"props\":{{\"x\":{}}}}}",
                           i ? "," : "", i, kNodeLabels[rng() % 4], rng() % 3);
    out += "],\"edges\":[";
    // Both ends are drawn independently from all nodes, which is how self-loops and parallel edges
    // arise. About one edge in five is undirected, written "~~".
    for (uint32_t i = 0; i < edges; ++i)
        out += fmt::format(
            "{}{{\"id\":\"e{}\",\"labels\":[{}],\"endpoints\":[\"v{}\",\"v{}\"],"
            "\"directionality\":\"{}\",\"props\":{{}}}}",
            i ? "," : "", i, kEdgeLabels[rng() % 3], rng() % nodes, rng() % nodes,
            rng() % 5 == 0 ? "~~" : "->");
    return out + "]}";
}

// A chain of one to three edges with n at a random node, repeated variables closing cycles, and
// now and then a comma-joined edge sharing a variable with it.
std::string random_join_pattern(std::mt19937& rng) {
    // "a" stands twice, so half of the draws give a. That makes repeated variables, and with them
    // cycles, common, and gives many patterns an anchor for the correlated runs.
    static const char* const kVars[] = {"", "a", "b", "a"};
    static const char* const kNodeLabels[] = {"", ":A", ":B", ":A|B", ":!A"};
    static const char* const kEdgeLabels[] = {"", ":R", ":S", ":R|S", ":R&S", "e:R", "e"};
    // Builds edges + 1 nodes with an edge between neighbours. Two edges with n at position 1 can
    // give "(a:A)-[e0:R]->(n)<-[:S]-(b)".
    const auto chain = [&](bool with_n) {
        const unsigned edges = 1 + rng() % 3;
        // With with_n set, the position lies between 0 and edges, so n appears exactly once.
        // Otherwise edges + 1 is a position the loop never reaches.
        const unsigned n_at = with_n ? rng() % (edges + 1) : edges + 1;
        std::string out;
        for (unsigned i = 0; i <= edges; ++i) {
            std::string node = i == n_at ? "n" : kVars[rng() % 4];
            node += kNodeLabels[rng() % 5];
            // A property condition is added only to a node that drew no label. Its value is 0, 1
            // or 2, the range random_graph_json gives x, so it can match.
            if (rng() % 5 == 0 && node.find(':') == std::string::npos)
                node += fmt::format(" {{x: {}}}", rng() % 3);
            out += "(" + node + ")";
            if (i == edges)
                break;
            std::string edge = kEdgeLabels[rng() % 7];
            // Edge variables take the position as a suffix: "e:R" at i = 1 becomes "e1:R". This
            // keeps them distinct within the chain. An empty entry is fine here, because index 0
            // of an empty std::string reads as the null character.
            if (edge[0] == 'e')
                edge = fmt::format("e{}", i) + edge.substr(1);
            switch (rng() % 4) {
                case 0:
                    out += "<-[" + edge + "]-";
                    break;
                case 1:
                    out += "~[" + edge + "]~";
                    break;
                default:
                    out += "-[" + edge + "]->";
            }
        }
        return out;
    };
    std::string p = chain(true);
    // Sharing a keeps the comma join from becoming a cross product.
    if (rng() % 4 == 0)
        p += rng() % 2 ? ", (a)-[:S]->(b)" : ", (n)<-[:R]-(a)";
    return p;
}

// Over random graphs and patterns the in-join arms give Post's ranking; the patterns they cannot
// take fall back to Post and give it too.
TEST(NearestRandomTest, InJoinArmsRankLikePost) {
    std::mt19937 rng(2027);
    // compared counts the comparisons and ran_in_join those in which the arm really ran inside the
    // join. Without the second count the test could pass with every arm falling back to Post.
    size_t ran_in_join = 0, compared = 0;
    for (int g = 0; g < 3; ++g) {
        store_test::StoreFile file(random_graph_json(rng, 30, 80));
        VectorSidecar sidecar;
        sidecar.name = "emb";
        sidecar.metric = VectorMetric::SquaredL2;
        sidecar.dim = 2;
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (uint32_t i = 0; i < 30; ++i) {
            // Leaves out nodes 0, 6, 12, 18 and 24, so 25 of the 30 nodes have a vector and
            // patterns also match nodes that cannot be ranked.
            if (i % 6 == 0)
                continue;
            sidecar.ids.push_back(i);
            sidecar.data.push_back(u(rng));
            sidecar.data.push_back(u(rng));
        }
        file->vector_stores.emplace("emb", std::make_shared<const VectorStore>(
                                               VectorStore::from_sidecar(std::move(sidecar))));
        // Compiled once per text: typing a random pattern costs far more than running it here.
        const auto run = [&](const CompiledQuery& compiled, VecStrategy strategy, VecSource source,
                             VsearchStats& stats) {
            // The context is new for each run although the compiled query is shared, so no
            // configuration or statistics pass between strategies.
            EngineContext ctx(*file);
            VsearchConfig config;
            config.strategy = strategy;
            config.source = source;
            *ctx.vsearch_config.borrow_mut() = config;
            std::vector<std::string> out;
            const QueryResult result = execute_compiled(ctx, compiled, 0);
            for (const auto& row : result.output_rows())
                out.push_back(row_text(row));
            stats = *ctx.vsearch_stats.borrow();
            return out;
        };
        for (int q = 0; q < 20; ++q) {
            const std::string pattern = random_join_pattern(rng);
            // Drawn once per pattern, so both values of k and both modes rank by the same vector.
            const std::string to = fmt::format("[{}, {}]", u(rng), u(rng));
            for (uint32_t k : {1u, 4u})
                for (const char* mode : {"", "ROWS "}) {
                    // Returning just n and d makes the rows of one node identical as text, so the
                    // order in which an arm finds them does not affect the comparison.
                    const std::string text = fmt::format(
                        "MATCH {} NEAREST {} {}n.emb TO {} AS d RETURN n, d", pattern, k, mode, to);
                    auto compiled = compile_query(file->active_graph_type(), text);
                    ASSERT_TRUE(compiled) << text;
                    VsearchStats stats;
                    // Post with a global sort is the reference, and the in-join runs below must
                    // equal it row for row.
                    const auto expected =
                        run(*compiled, VecStrategy::Post, VecSource::GlobalSort, stats);
                    for (VecStrategy strategy : {VecStrategy::Interleave, VecStrategy::Memo})
                        for (VecSource source : {VecSource::GlobalSort, VecSource::LocalSort}) {
                            EXPECT_EQ(run(*compiled, strategy, source, stats), expected)
                                << text << " " << stats.arm;
                            ++compared;
                            // rfind with position 0 tests for a prefix, so this adds 1 when the
                            // arm name does not start with "post+".
                            ran_in_join += stats.arm.rfind("post+", 0) != 0;
                        }
                    // Correlated on a: each anchor ranked by its own vector, per anchor group.
                    if (pattern.find("(a") == std::string::npos)
                        continue;
                    // Reached when the text contains "(a", which means a node variable a: it is
                    // the sole variable name that begins with that letter, and labels follow a
                    // colon.
                    const std::string correlated = fmt::format(
                        "MATCH {} NEAREST {} {}n.emb TO VECTOR(a, 'emb') AS d RETURN a, n, d",
                        pattern, k, mode);
                    auto with_anchor = compile_query(file->active_graph_type(), correlated);
                    ASSERT_TRUE(with_anchor) << correlated;
                    // Splits the rows by the text before the first space, which is the column a,
                    // and sorts ties by the last column. The query must therefore return a first
                    // and d last.
                    const auto groups = [](const std::vector<std::string>& rows) {
                        std::map<std::string, std::vector<std::string>> out;
                        for (const std::string& row : rows)
                            out[row.substr(0, row.find(' '))].push_back(row);
                        for (auto& [anchor, group] : out)
                            group = ties_sorted(std::move(group));
                        return out;
                    };
                    const auto generic =
                        groups(run(*with_anchor, VecStrategy::Post, VecSource::GlobalSort, stats));
                    for (VecStrategy strategy : {VecStrategy::Interleave, VecStrategy::Memo})
                        for (VecSource source : {VecSource::GlobalSort, VecSource::LocalSort}) {
                            EXPECT_EQ(groups(run(*with_anchor, strategy, source, stats)), generic)
                                << correlated << " " << stats.arm;
                            ++compared;
                            // For a correlated query the generic arm's name begins with
                            // "correlated+", so that prefix marks a fallback here as "post+" does
                            // above.
                            ran_in_join += stats.arm.rfind("correlated+", 0) != 0;
                        }
                }
        }
    }
    // Most patterns are join-shaped; a few hold a WHERE or nothing the join can order.
    EXPECT_GT(ran_in_join, compared / 2);
}

// Checks the reason given when a strategy has no form for the kind of anchor in the query.
// COALESCE(a.q, b.q) counts as depending on two variables even though every a has a q, because the
// dependency is read from the expression and not from the values.
TEST_F(NearestTest, CorrelatedFallbackTexts) {
    const struct {
        VecStrategy strategy;
        const char* to;
        const char* fallback;
    } cases[] = {
        {VecStrategy::Pre, "a.q",
         "pre has no correlated form: the anchors are not known until the pattern has run"},
        {VecStrategy::Memo, "COALESCE(a.q, b.q)",
         "memo needs exactly one anchor variable; this query vector depends on 2"},
        {VecStrategy::Interleave, "COALESCE(a.q, b.q)",
         "interleave needs exactly one anchor variable; this query vector depends on 2"},
    };
    for (const auto& c : cases) {
        VsearchConfig config;
        config.strategy = c.strategy;
        config.source = VecSource::GlobalSort;
        VsearchStats stats;
        // Twelve items have g = 0, and ten of them have vectors, so each anchor group has a
        // candidate for the one row it may return.
        const auto got = rows(fmt::format("MATCH (a:Item), (b:Item), (n:Item) WHERE a.g = 1 AND "
                                          "b.g = 2 AND n.g = 0 NEAREST 1 ROWS n.emb TO {} RETURN n",
                                          c.to),
                              config, &stats);
        EXPECT_EQ(stats.arm, "correlated+globalsort");
        EXPECT_EQ(stats.fallback.value_or(""), c.fallback);
        EXPECT_EQ(got.size(), stats.anchor_groups) << c.to;  // one row per anchor group
    }
}

// On a graph this small the HNSW stream reaches every row, so the HNSW arms must rank exactly.
TEST_F(NearestTest, HnswArmsOnASmallGraphRankExactly) {
    // Works on a copy because the fixture's store is const and has to stay without a graph as the
    // reference for brute_force.
    VectorStore with_graph = *vectors_;
    sidecar_test::HnswBuilder builder(with_graph.data, kDim, VectorMetric::SquaredL2, 8, 50, 3);
    const sidecar_test::HnswSection section = builder.build();
    auto graph = std::make_shared<HnswGraph>();
    for (const auto& row : section.layers)
        graph->add_row(row);
    graph->entry = section.entry;
    // Checks the hand-assembled graph against the number of vector rows before any query walks it,
    // and stops the test here if the layers or the entry do not fit.
    ASSERT_TRUE(graph->validate(with_graph.row_count()).ok());
    with_graph.hnsw = graph;
    // Assigned through the index operator because the fixture already stored an entry named "emb",
    // which emplace would leave in place.
    file_->vector_stores["emb"] = std::make_shared<const VectorStore>(std::move(with_graph));

    const std::string match = "MATCH (n:Item)-[:HAS]->(t:Tag) WHERE n.g < 4";
    // The distances come from the fixture's vectors, which the new store copied, so the expected
    // ranking does not depend on the graph.
    const auto expected =
        brute_force(*vectors_, rows(match + " RETURN n, t", {}), 4, NearestMode::DistinctVar);
    const std::pair<VecStrategy, const char*> strategies[] = {
        {VecStrategy::Post, "post+hnsw"},
        {VecStrategy::Pre, "pre+hnsw"},
        {VecStrategy::Interleave, "interleave+hnsw"},
        {VecStrategy::Memo, "memo+hnsw"},
    };
    // The source is left at its default, and the arm names confirm that the graph was used.
    // Otherwise a run that fell back to a sort would give the same rows and hide the difference.
    for (const auto& [strategy, arm] : strategies) {
        VsearchConfig config;
        config.strategy = strategy;
        VsearchStats stats;
        std::vector<std::string> got;
        for (const auto& row :
             rows(fmt::format("{} NEAREST 4 n.emb TO {} AS d RETURN n, t, d", match, kQueryText),
                  config, &stats))
            got.push_back(row_text(row));
        EXPECT_EQ(got, expected);
        EXPECT_EQ(stats.arm, arm);
    }
}

// All three queries must compile, since rows() checks that, so the refusal comes at run time. The
// last one has the right number of items and is refused for its string alone.
TEST_F(NearestTest, RefusalsGiveNoRowsAndAFallbackText) {
    const struct {
        std::string query;
        std::string fallback;  // empty: none
    } cases[] = {
        {"MATCH (n:Item) NEAREST 2 n.emb TO [1.0, 2.0] RETURN n",
         "vector attribute `emb` has dimension 4, query vector has 2"},
        {"MATCH (n:Item) NEAREST 2 n.other TO [1.0, 2.0] RETURN n",
         "no vector attribute `other` loaded"},
        {"MATCH (n:Item) NEAREST 2 n.emb TO [1, 'x', 2, 3] RETURN n",
         "NEAREST ... TO must be a vector (a list of numbers), got a list containing non-numbers"},
    };
    for (const auto& c : cases) {
        VsearchStats stats;
        EXPECT_TRUE(rows(c.query, {}, &stats).empty()) << c.query;
        EXPECT_EQ(stats.fallback.value_or(""), c.fallback) << c.query;
        EXPECT_EQ(stats.arm, "none") << c.query;
        // The counters are unsigned, so a zero sum means each is zero: the query is refused before
        // the pattern runs or a candidate is taken.
        EXPECT_EQ(stats.nn_pops + stats.pattern_runs + stats.accepted, 0u) << c.query;
    }
}

// A forced arm that does not apply runs Post: with a fallback text for an OPTIONAL MATCH, without
// one when the join cannot take the pattern (an any-direction edge).
TEST_F(NearestTest, ForcedStrategyThatDoesNotApplyRunsPost) {
    // An empty fallback stands for none, as value_or("") below maps a missing text to it.
    const struct {
        const char* match;
        const char* fallback;
    } cases[] = {
        {"MATCH (n:Item) WHERE n.g = 2 OPTIONAL MATCH (n)-[:HAS]->(t:Tag)",
         "pre needs a single non-optional, non-selective match"},
        {"MATCH (n:Item)-[:HAS]-(t:Tag) WHERE n.g = 2", ""},
    };
    for (const auto& c : cases) {
        VsearchConfig config;
        config.strategy = VecStrategy::Pre;
        config.source = VecSource::GlobalSort;
        VsearchStats stats;
        const auto got =
            rows(fmt::format("{} NEAREST 2 n.emb TO {} RETURN n, t", c.match, kQueryText), config,
                 &stats);
        EXPECT_EQ(stats.arm, "post+globalsort") << c.match;
        EXPECT_EQ(stats.fallback.value_or(""), c.fallback) << c.match;
        // The row count is compared with accepted next, and two zeros would agree there too, so
        // the result must first be shown to hold rows.
        EXPECT_FALSE(got.empty()) << c.match;
        EXPECT_EQ(stats.accepted, got.size()) << c.match;
    }
}

// The lone node pattern gives one row per node, so NEAREST 5 returns exactly five rows. LIMIT 2
// must then keep the two nearest of them in the same order.
TEST_F(NearestTest, ExecutorLimitCutsTheRanking) {
    VsearchStats stats;
    const std::string base =
        fmt::format("MATCH (n:Item) NEAREST 5 n.emb TO {} AS d RETURN n, d", kQueryText);
    const auto all = rows(base, {}, &stats);
    ASSERT_EQ(all.size(), 5u);
    const auto cut = rows(base + " LIMIT 2", {});
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(row_text(cut[0]), row_text(all[0]));
    EXPECT_EQ(row_text(cut[1]), row_text(all[1]));
}

}  // namespace
}  // namespace mirelo
