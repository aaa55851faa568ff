// Distances, exhaustive scoring and the neighbour streams, against naive computations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "store/vector_sidecar.h"
#include "vector/distance.h"
#include "vector/hnsw.h"
#include "vector/store.h"
#include "vector_sidecar_writer.h"

namespace mirelo {
namespace {

// The tests looping over this list compare with naive(), whose last branch serves whatever is
// neither SquaredL2 nor Cosine. A metric added here needs its own branch there.
constexpr VectorMetric kMetrics[] = {VectorMetric::SquaredL2, VectorMetric::Cosine,
                                     VectorMetric::NegativeDot};

// The distance as the plain loop writes it.
float naive(VectorMetric m, const std::vector<float>& a, const std::vector<float>& b) {
    const size_t n = std::min(a.size(), b.size());
    float s = 0.0f, na = 0.0f, nb = 0.0f;
    for (float x : a)
        na += x * x;
    for (float x : b)
        nb += x * x;
    na = std::sqrt(na);
    nb = std::sqrt(nb);
    // Adds in index order in single precision. Float addition is not associative, so this order is
    // part of the expected result: one caller compares bit for bit.
    for (size_t i = 0; i < n; ++i)
        s += m == VectorMetric::SquaredL2 ? (a[i] - b[i]) * (a[i] - b[i]) : a[i] * b[i];
    if (m == VectorMetric::SquaredL2)
        return s;
    // A zero norm would mean dividing by zero; the distance is then 1, the same as for orthogonal
    // vectors.
    if (m == VectorMetric::Cosine)
        return na == 0.0f || nb == 0.0f ? 1.0f : 1.0f - s / (na * nb);
    // A larger dot product becomes a smaller distance. An empty sum of 0 becomes -0.0, which
    // DegenerateVectors expects by its bits.
    return -s;
}

// Comparing bits is stricter than == in separating 0.0 from -0.0, and it lets a NaN equal itself.
uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// Goes through from_sidecar, which also fills in the row norms. data holds dim floats per id in
// the order of ids, and the callers pass ids in ascending order.
VectorStore make_store(VectorMetric metric, uint32_t dim, std::vector<NodeId> ids,
                       std::vector<float> data) {
    VectorSidecar s;
    s.name = "emb";
    s.metric = metric;
    s.dim = dim;
    s.ids = std::move(ids);
    s.data = std::move(data);
    return VectorStore::from_sidecar(std::move(s));
}

// Advances the caller's generator, so the values depend on the seed and on the order of calls.
std::vector<float> random_floats(size_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<float> v(n);
    for (float& x : v)
        x = u(rng);
    return v;
}

TEST(VectorDistance, BatchedAndSingleDistancesAreBitIdenticalToThePlainLoop) {
    std::mt19937 rng(7);
    for (const VectorMetric m : kMetrics) {
        // Sizes on both sides of 4 and 8 give full groups of components as well as leftovers, and
        // 0 gives rows without components.
        for (const uint32_t dim : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 33u, 128u}) {
            const size_t rows = 29;  // a block of sixteen, one of eight and a padded tail
            const std::vector<float> data = random_floats(rows * dim, rng);
            const std::vector<float> q = random_floats(dim, rng);
            std::vector<const float*> ptrs;
            std::vector<float> norms;
            for (size_t r = 0; r < rows; ++r) {
                // For dim 0 the data is empty and all 29 pointers coincide; nothing may be read
                // through them.
                ptrs.push_back(data.data() + r * dim);
                // These norms come from vector_norm while naive() computes its own, so a rounding
                // difference between the two could fail the Cosine comparison.
                norms.push_back(vector_norm(std::span<const float>(data).subspan(r * dim, dim)));
            }
            std::vector<float> out(rows);
            batch_distances(m, q, vector_norm(q), dim, ptrs.data(), norms.data(), rows, out.data());
            for (size_t r = 0; r < rows; ++r) {
                const std::vector<float> row(data.begin() + r * dim, data.begin() + (r + 1) * dim);
                const float expect = naive(m, q, row);
                EXPECT_EQ(bits(out[r]), bits(expect)) << int(m) << " dim " << dim << " row " << r;
                EXPECT_EQ(bits(vector_distance(m, q, vector_norm(q), row, norms[r])), bits(expect));
            }
        }
    }
}

TEST(VectorDistance, DegenerateVectors) {
    const std::vector<float> empty, zero = {0, 0}, v = {3, 4};
    EXPECT_EQ(bits(vector_distance(VectorMetric::NegativeDot, empty, 0, empty, 0)), bits(-0.0f));
    EXPECT_EQ(bits(vector_distance(VectorMetric::SquaredL2, empty, 0, empty, 0)), bits(0.0f));
    EXPECT_EQ(vector_distance(VectorMetric::Cosine, zero, 0, v, 5), 1.0f);
    EXPECT_EQ(vector_distance(VectorMetric::Cosine, v, 5, zero, 0), 1.0f);
    // The dot product is 25 and both norms are 5, so 1 - 25 / 25 is exactly 0.
    EXPECT_EQ(vector_distance(VectorMetric::Cosine, v, 5, v, 5), 0.0f);
    // Only the common prefix is compared.
    EXPECT_EQ(vector_distance(VectorMetric::SquaredL2, std::vector<float>{1, 2, 9}, 0,
                              std::vector<float>{1, 0}, 0),
              4.0f);

    // Node 1 has the zero vector and node 2 is orthogonal to the query, so both score 1 by
    // different branches; the smaller id settles the tie.
    const VectorStore cos = make_store(VectorMetric::Cosine, 2, {1, 2}, {0, 0, 1, 0});
    const std::vector<Neighbour> ranked = global_sorted(cos, std::vector<float>{0, 1});
    EXPECT_EQ(ranked, (std::vector<Neighbour>{{1, 1.0f}, {2, 1.0f}}));
    for (const Neighbour& n : global_sorted(cos, std::vector<float>{0, 0}))
        EXPECT_EQ(n.distance, 1.0f);
}

TEST(VectorDistance, RankingUsesTheTotalOrderWithTiesById) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Holds both signs of NaN, infinity and zero, and a tie at 1.0. Under plain < the NaN entries
    // would break the strict ordering that a sort depends on.
    std::vector<Neighbour> list = {{9, nan},  {4, 1.0f}, {2, -nan}, {7, -0.0f},
                                   {3, 1.0f}, {5, 0.0f}, {6, -inf}, {1, inf}};
    // Four copies make 32 entries. Shifting by 10 per copy keeps the ids distinct, which the
    // strict check below needs.
    std::vector<Neighbour> big;
    for (int copy = 0; copy < 4; ++copy)
        for (const Neighbour& n : list)
            big.push_back({n.node + 10 * NodeId(copy), n.distance});
    for (std::vector<Neighbour>* l : {&list, &big}) {  // the short and the long sort
        sort_neighbours(*l);
        for (size_t i = 1; i < l->size(); ++i) {
            const Neighbour& a = (*l)[i - 1];
            const Neighbour& b = (*l)[i];
            // Ties are recognised by bits: -0.0 == 0.0 holds, yet those two are ordered by sign
            // and not by id.
            EXPECT_TRUE(total_less(a.distance, b.distance) ||
                        (bits(a.distance) == bits(b.distance) && a.node < b.node));
        }
    }
    std::vector<NodeId> order;
    for (const Neighbour& n : list)
        order.push_back(n.node);
    // In order: -NaN (2), -inf (6), -0.0 (7), 0.0 (5), the tied 1.0 entries (3, 4), inf (1) and
    // NaN (9).
    EXPECT_EQ(order, (std::vector<NodeId>{2, 6, 7, 5, 3, 4, 1, 9}));
    EXPECT_TRUE(std::signbit(list[0].distance) && std::isnan(list[0].distance));
}

TEST(VectorStoreScoring, ScoreIdsAndGlobalSortedAgreeWithNaiveScoring) {
    std::mt19937 rng(3);
    const uint32_t dim = 5;
    std::vector<NodeId> ids;
    // The ids run 1, 4, 7 up to 598, so 2 falls in a gap and 600 lies past the end.
    for (NodeId i = 0; i < 200; ++i)
        ids.push_back(3 * i + 1);
    const std::vector<float> data = random_floats(ids.size() * dim, rng);
    const std::vector<float> q = random_floats(dim, rng);
    for (const VectorMetric m : kMetrics) {
        const VectorStore s = make_store(m, dim, ids, data);
        std::vector<Neighbour> expect;
        for (size_t r = 0; r < ids.size(); ++r)
            expect.push_back({ids[r], naive(m, q,
                                            std::vector<float>(data.begin() + r * dim,
                                                               data.begin() + (r + 1) * dim))});
        std::sort(expect.begin(), expect.end(), [](const Neighbour& a, const Neighbour& b) {
            return total_less(a.distance, b.distance) ||
                   (a.distance == b.distance && a.node < b.node);
        });
        EXPECT_EQ(global_sorted(s, q), expect);

        // Missing ids are skipped, repeats kept; the order is the same ranking.
        const std::vector<NodeId> asked = {4, 2, 4, 600, 1};
        // Walks the full ranking and copies an entry once per request for its id. Asking for 4, 2,
        // 4, 600, 1 leaves three entries, with both 4s side by side.
        std::vector<Neighbour> sub;
        for (const Neighbour& n : expect)
            for (NodeId a : asked)
                if (a == n.node)
                    sub.push_back(n);
        EXPECT_EQ(score_ids(s, q, asked), sub);
        // A query with one component too many yields no results instead of being compared over the
        // common prefix.
        EXPECT_TRUE(score_ids(s, std::vector<float>(dim + 1), asked).empty());
        EXPECT_FALSE(s.vector_of(2).has_value());
        EXPECT_TRUE(s.check_dim(std::vector<float>(dim)).ok());
    }
}

// Checks max before pulling, so the stream does no work beyond the returned entries and expanded()
// stays exact for them.
std::vector<Neighbour> drain(NeighbourStream& s, size_t max = SIZE_MAX) {
    std::vector<Neighbour> out;
    while (out.size() < max) {
        std::optional<Neighbour> n = s.next_neighbour();
        if (!n)
            break;
        out.push_back(*n);
    }
    return out;
}

TEST(NeighbourStreams, SortedAndEmptyStreams) {
    const VectorStore s = make_store(VectorMetric::SquaredL2, 1, {1, 2, 3}, {0, 5, 1});
    const std::vector<float> q = {0};
    for (bool hnsw : {false, true}) {  // no graph: HNSW asks fall back to the exhaustive stream
        std::unique_ptr<NeighbourStream> st = nearest_stream(s, q, hnsw);
        // The exhaustive stream scores its rows up front: three expansions before the first pull
        // and no more afterwards.
        EXPECT_EQ(st->expanded(), 3u);
        EXPECT_EQ(drain(*st), (std::vector<Neighbour>{{1, 0}, {3, 1}, {2, 25}}));
        EXPECT_FALSE(st->next_neighbour());
        EXPECT_EQ(st->expanded(), 3u);
    }
    // Id 9 has no vector, so it is neither scored nor counted.
    std::unique_ptr<NeighbourStream> local = local_sorted_stream(s, q, std::vector<NodeId>{2, 9});
    EXPECT_EQ(local->expanded(), 1u);
    EXPECT_EQ(drain(*local), (std::vector<Neighbour>{{2, 25}}));
    SortedNeighbours none({});
    EXPECT_FALSE(none.next_neighbour());
    EXPECT_FALSE(none.next_neighbour());
    EXPECT_EQ(none.cursor(), 0u);

    const std::vector<float> wrong = {0, 0};
    std::vector<std::unique_ptr<NeighbourStream>> wrong_streams;
    wrong_streams.push_back(nearest_stream(s, wrong, true));
    wrong_streams.push_back(nearest_stream_owned(s, wrong, false));
    wrong_streams.push_back(local_sorted_stream(s, wrong, s.ids));
    // Even a query of the wrong length gets a stream; it ends at once and counts no expansion.
    for (const std::unique_ptr<NeighbourStream>& st : wrong_streams) {
        EXPECT_FALSE(st->next_neighbour());
        EXPECT_EQ(st->expanded(), 0u);
    }
}

// Entries as ranking keys, so that NaN distances compare by their bits.
std::vector<uint64_t> keys_of(const std::vector<Neighbour>& list) {
    std::vector<uint64_t> out;
    for (const Neighbour& n : list)
        out.push_back(neighbour_key(n));
    return out;
}

TEST(NeighbourStreams, LazyRankingGivesTheSortedOrder) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> coarse(0, 40);  // many ties, broken by id
    std::vector<Neighbour> list;
    // 7 and 3001 share no factor, so the ids do not repeat. The distances take at most 41 values
    // from -20 to 20, which leaves about 73 entries on each.
    for (NodeId id = 0; id < 3000; ++id)
        list.push_back({id * 7 % 3001, float(coarse(rng)) - 20.0f});
    // Id 5000 is outside the range of the others. The negative NaN has to come out first.
    list.push_back({5000, -std::numeric_limits<float>::quiet_NaN()});
    std::vector<Neighbour> sorted = list;
    sort_neighbours(sorted);
    std::vector<Neighbour> naive_sorted = list;
    // This reference does not use sort_neighbours, so that function is checked on its own before
    // the lazy stream is measured against it.
    std::stable_sort(naive_sorted.begin(), naive_sorted.end(),
                     [](const Neighbour& a, const Neighbour& b) {
                         return total_order_key(a.distance) != total_order_key(b.distance)
                                    ? total_order_key(a.distance) < total_order_key(b.distance)
                                    : a.node < b.node;
                     });
    EXPECT_EQ(keys_of(sorted), keys_of(naive_sorted));
    std::shuffle(list.begin(), list.end(), rng);
    SortedNeighbours lazy = SortedNeighbours::ranking_lazily(list);
    // All entries count as expanded before a pull, since their distances already exist; what
    // remains is the ordering.
    EXPECT_EQ(lazy.expanded(), list.size());
    EXPECT_EQ(keys_of(drain(lazy)), keys_of(sorted));
    EXPECT_FALSE(lazy.next_neighbour());
    EXPECT_EQ(lazy.cursor(), list.size());
}

// A store over `n` points on a line at 0, 1, 2, ... with the given graph.
VectorStore line_store(size_t n, sidecar_test::Layers layers, uint32_t entry) {
    std::vector<NodeId> ids;
    std::vector<float> data;
    for (size_t i = 0; i < n; ++i) {
        // A node id differs from its row number here: the links and the entry name rows, while the
        // streams return ids.
        ids.push_back(NodeId(10 + i));
        data.push_back(float(i));
    }
    VectorStore s = make_store(VectorMetric::SquaredL2, 1, ids, data);
    // Rows are numbered by the order of add_row, so layers[r] must describe row r.
    auto g = std::make_shared<HnswGraph>();
    for (const auto& row : layers)
        g->add_row(row);
    g->entry = entry;
    s.hnsw = g;
    return s;
}

TEST(NeighbourStreams, HnswSearchContract) {
    // Every row linked to every other: all rows, once each, exactly ascending.
    sidecar_test::Layers full(6);
    for (uint32_t r = 0; r < 6; ++r)
        for (uint32_t g = 0; g < 6; ++g)
            if (g != r) {
                // Gives the row its layer 0 before the first link; in later rounds the resize
                // changes nothing.
                full[r].resize(1);
                full[r][0].push_back(g);
            }
    const VectorStore s = line_store(6, full, 5);
    const std::vector<float> q = {2.2f};
    std::unique_ptr<NeighbourStream> st = nearest_stream(s, q, true);
    // Unlike the exhaustive stream, a graph search expands nothing until the first pull.
    EXPECT_EQ(st->expanded(), 0u);
    const std::vector<Neighbour> all = drain(*st);
    std::vector<NodeId> order;
    for (const Neighbour& n : all)
        order.push_back(n.node);
    // The squared distances are 0.04, 0.64, 1.44, 3.24, 4.84 and 7.84 for rows 2, 3, 1, 4, 0 and
    // 5. The search starts at row 5, the farthest.
    EXPECT_EQ(order, (std::vector<NodeId>{12, 13, 11, 14, 10, 15}));
    EXPECT_FALSE(st->next_neighbour());

    // A beam of 0 behaves as 1; the first pull expands at most the beam.
    for (const uint32_t beam : {0u, 1u, 3u}) {
        std::unique_ptr<HnswSearch> h = HnswSearch::start(s, *s.hnsw, q, beam);
        ASSERT_TRUE(h->next_neighbour());
        EXPECT_EQ(h->expanded(), std::max(beam, 1u));
    }
}

TEST(NeighbourStreams, HnswDescentEndsAtTheNearestUpperLayerRow) {
    // Row 0 links at layer 1 to row 3, which is nearest to the query; layer 0 has no links.
    const VectorStore isolated = line_store(4, {{{}, {3}}, {{}}, {{}}, {{}, {}}}, 0);
    // The entry, row 0, is farthest from 3.1. Layer 1 leads to row 3 and layer 0 has no way on, so
    // node 13 is the whole answer; without the descent it would be node 10.
    std::unique_ptr<NeighbourStream> st = nearest_stream(isolated, std::vector<float>{3.1f}, true);
    const std::vector<Neighbour> got = drain(*st);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].node, 13u);
    EXPECT_EQ(st->expanded(), 1u);
}

TEST(NeighbourStreams, HnswRecallAtTenWithTheDefaultBeam) {
    const uint32_t dim = 32;
    const size_t n = 20000;
    // Queries come from the same clusters as the data, but are not among its rows.
    const std::vector<float> all = sidecar_test::clustered_vectors(n + 200, dim, 64, 11);
    const std::vector<float> data(all.begin(), all.begin() + n * dim);
    const std::vector<float> queries(all.begin() + n * dim, all.end());
    std::vector<NodeId> ids(n);
    // Ids are twice the row number, so mixing up rows and ids would cost recall.
    for (size_t i = 0; i < n; ++i)
        ids[i] = NodeId(2 * i);
    VectorStore s = make_store(VectorMetric::SquaredL2, dim, ids, data);
    sidecar_test::HnswBuilder builder(data, dim, VectorMetric::SquaredL2, 16, 100, 5);
    sidecar_test::HnswSection section = builder.build();
    auto g = std::make_shared<HnswGraph>();
    for (const auto& row : section.layers)
        g->add_row(row);
    g->entry = section.entry;
    // Asserted before the graph is attached, since the search follows its row numbers into the
    // vectors.
    ASSERT_TRUE(g->validate(n).ok());
    s.hnsw = g;

    size_t hits = 0;
    for (size_t qi = 0; qi < 200; ++qi) {
        const std::vector<float> q(queries.begin() + qi * dim, queries.begin() + (qi + 1) * dim);
        const std::vector<Neighbour> exact = global_sorted(s, q);
        std::set<NodeId> truth;
        for (size_t i = 0; i < 10; ++i)
            truth.insert(exact[i].node);
        std::unique_ptr<NeighbourStream> st = nearest_stream(s, q, true);
        const std::vector<Neighbour> got = drain(*st, 10);
        for (const Neighbour& nb : got)
            hits += truth.count(nb.node);
        // At most 74 of the 20000 rows may be expanded, so the recall below cannot come from a
        // near-exhaustive scan.
        EXPECT_LE(st->expanded(), 64u + 10u);
    }
    // At least 1900 of the 2000 true neighbours must be found. The share is taken over the whole
    // run, so a single poor query is tolerated.
    EXPECT_GE(double(hits) / (200.0 * 10.0), 0.95);
}

}  // namespace
}  // namespace mirelo
