// Triple cursors over the compact form, the array form and a delta, against a brute-force model
// over the quad list on random graphs; and an index brought up to date by deltas against one
// rebuilt from the store.
#include "runtime/ltj/iterator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "triple_index_fixture.h"

namespace mirelo {
namespace {

using ltj_test::expected_quads;
using ltj_test::GraphFile;
using ltj_test::label_set;
using ltj_test::ScopedEnv;
using ltj_test::TestEdge;

// What an index holds, written as plain quad lists: the representation's quads, the delta's
// quads and deleted ids.
struct Model {
    IndexRepr repr = IndexRepr::Compact;
    std::vector<Quad> base;
    std::vector<Quad> delta;
    std::set<EdgeId> deleted;
    bool has_delta = false;
};

using Fixed = std::vector<std::pair<uint8_t, uint32_t>>;

bool matches(const Quad& q, const Fixed& fixed, size_t first_n = 3) {
    for (size_t i = 0; i < fixed.size() && i < first_n; ++i)
        if (q[fixed[i].first] != fixed[i].second)
            return false;
    return true;
}

// The cursor's answers by their definitions, per form.
class ModelCursor {
  public:
    ModelCursor(const Model& m, const AtomConstants& atom) : m_(m) {
        for (uint8_t c = 0; c < 3; ++c)
            if (atom[c])
                constants_.push_back({c, *atom[c]});
        // The compact cursor pushes constants until one of the first two fails; later ones are
        // not pushed. Over an index without quads it pushes none.
        if (!m_.base.empty()) {
            for (const auto& f : constants_) {
                stack_constants_.push_back(f);
                if (stack_constants_.size() <= 2 && !any_base_match(stack_constants_, 2))
                    break;
            }
        }
    }
    void down(uint8_t c, uint32_t v) { downs_.push_back({c, v}); }
    void up() { downs_.pop_back(); }

    Fixed fixed() const {
        Fixed f = constants_;
        f.insert(f.end(), downs_.begin(), downs_.end());
        return f;
    }
    std::vector<uint8_t> free_columns() const {
        std::vector<uint8_t> out;
        const Fixed f = fixed();
        for (uint8_t c = 0; c < 3; ++c)
            if (std::none_of(f.begin(), f.end(), [&](const auto& x) { return x.first == c; }))
                out.push_back(c);
        return out;
    }

    std::optional<uint32_t> seek(uint8_t c, uint32_t v) const {
        std::optional<uint32_t> best;
        for_visible([&](const Quad& q) {
            if (q[c] >= v && (!best || q[c] < *best))
                best = q[c];
        });
        return best;
    }
    std::vector<uint32_t> distinct(uint8_t c) const {
        std::set<uint32_t> s;
        for_visible([&](const Quad& q) { s.insert(q[c]); });
        return {s.begin(), s.end()};
    }
    std::vector<EdgeId> edge_ids() const {
        std::vector<EdgeId> out;
        if (!free_columns().empty())
            return out;
        const Fixed f = fixed();
        for (const auto* list : {&m_.base, &m_.delta}) {
            std::vector<EdgeId> part;
            for (const Quad& q : *list)
                if (matches(q, f))
                    part.push_back(q[3]);
            std::sort(part.begin(), part.end());
            out.insert(out.end(), part.begin(), part.end());
        }
        std::erase_if(out, [&](EdgeId e) { return m_.deleted.contains(e); });
        return out;
    }
    uint64_t count(uint8_t c) const {
        const uint64_t base = base_count(c);
        if (!m_.has_delta)
            return base;
        const Fixed f = fixed();
        if (base == kUnknownCount || f.empty())
            return kUnknownCount;
        return base +
               static_cast<uint64_t>(std::count_if(m_.delta.begin(), m_.delta.end(),
                                                   [&](const Quad& q) { return matches(q, f); }));
    }
    bool has_two_bound() const {
        return (m_.repr == IndexRepr::Compact ? compact_stack().size() : fixed().size()) > 1;
    }

  private:
    template <class F>
    void for_visible(F f) const {
        const Fixed fx = fixed();
        for (const Quad& q : m_.base)
            if (matches(q, fx))
                f(q);
        for (const Quad& q : m_.delta)
            if (matches(q, fx))
                f(q);
    }
    bool any_base_match(const Fixed& f, size_t first_n) const {
        return std::any_of(m_.base.begin(), m_.base.end(),
                           [&](const Quad& q) { return matches(q, f, first_n); });
    }
    Fixed compact_stack() const {
        Fixed s = stack_constants_;
        s.insert(s.end(), downs_.begin(), downs_.end());
        return s;
    }
    uint64_t base_count(uint8_t) const {
        if (m_.repr == IndexRepr::Array) {
            const Fixed f = fixed();
            if (f.empty())
                return kUnknownCount;
            return static_cast<uint64_t>(std::count_if(
                m_.base.begin(), m_.base.end(), [&](const Quad& q) { return matches(q, f); }));
        }
        const Fixed s = compact_stack();
        if (s.empty())
            return kUnknownCount;
        if (m_.base.empty() || !any_base_match(s, 2))
            return 0;
        // Distinct values below the first one or two fixed columns, in the trie they lead.
        std::set<std::vector<uint32_t>> below;
        const size_t n = std::min<size_t>(s.size(), 2);
        for (const Quad& q : m_.base) {
            if (!matches(q, s, n))
                continue;
            std::vector<uint32_t> rest;
            for (uint8_t c = 0; c < 3; ++c)
                if (c != s[0].first && (n < 2 || c != s[1].first))
                    rest.push_back(q[c]);
            below.insert(rest);
        }
        return below.size();
    }

    const Model& m_;
    Fixed constants_;
    Fixed stack_constants_;
    Fixed downs_;
};

// Random walks of downs and ups from random atoms; every answer of every free column is compared
// in every state.
void compare_cursors(const TripleIndex& ix, const Model& m, std::mt19937& rng, int walks) {
    std::vector<uint32_t> pool[3];
    for (const Quad& q : m.base)
        for (uint8_t c = 0; c < 3; ++c)
            pool[c].push_back(q[c]);
    for (const Quad& q : m.delta)
        for (uint8_t c = 0; c < 3; ++c)
            pool[c].push_back(q[c]);
    auto pick = [&](uint8_t c) -> uint32_t {
        if (!pool[c].empty() && rng() % 4 != 0)
            return pool[c][rng() % pool[c].size()];
        return rng() % 3 == 0 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng() % 40);
    };
    for (int w = 0; w < walks; ++w) {
        AtomConstants atom;
        for (uint8_t c = 0; c < 3; ++c)
            if (rng() % 3 == 0)
                atom[c] = pick(c);
        TripleCursor cur = TripleCursor::open(atom, ix);
        ModelCursor model(m, atom);
        auto check = [&](const char* when) {
            const std::string where = testing::PrintToString(model.fixed()) + " " + when;
            ASSERT_EQ(cur.has_two_bound(), model.has_two_bound()) << where;
            ASSERT_EQ(cur.edge_ids(), model.edge_ids()) << where;
            for (uint8_t c : model.free_columns()) {
                ASSERT_EQ(cur.count(c), model.count(c)) << where << " count " << int(c);
                ASSERT_EQ(cur.distinct(c), model.distinct(c)) << where << " distinct " << int(c);
                for (uint32_t v : {0u, 1u, pick(c), pick(c), pick(c) + 1, UINT32_MAX})
                    ASSERT_EQ(cur.seek(c, v), model.seek(c, v))
                        << where << " seek " << int(c) << " " << v;
            }
        };
        check("open");
        int depth = 0;
        for (int step = 0; step < 8; ++step) {
            const auto free = model.free_columns();
            if (!free.empty() && (depth == 0 || rng() % 3 != 0)) {
                const uint8_t c = free[rng() % free.size()];
                const auto values = model.distinct(c);
                uint32_t v =
                    !values.empty() && rng() % 4 != 0 ? values[rng() % values.size()] : pick(c);
                // A down right after the seek that found its value starts from the seek's
                // position; it must fix the same range as any other down.
                if (rng() % 2 == 0)
                    if (const auto found = cur.seek(c, v))
                        v = *found;
                cur.down(c, v);
                model.down(c, v);
                ++depth;
                check("down");
            } else if (depth > 0) {
                cur.up(0);
                model.up();
                --depth;
                check("up");
            }
            if (testing::Test::HasFatalFailure())
                return;
        }
    }
}

// Inserts, deletes of stored and of created edges, and new labels.
void mutate(LazyGraphStore& store, std::mt19937& rng, uint32_t node_count, int changes) {
    for (int i = 0; i < changes; ++i) {
        const unsigned kind = rng() % 3;
        if (kind < 2) {
            TestEdge e = ltj_test::random_edge(rng, node_count);
            if (rng() % 5 == 0)
                e.labels.push_back(rng() % 2 ? "E" : "F");
            ASSERT_TRUE(
                store.insert_edge(e.source, e.target, e.directed, label_set(e.labels), {}).ok());
        } else {
            std::vector<EdgeId> live = store.directed_edge_ids();
            const auto und = store.undirected_edge_ids();
            live.insert(live.end(), und.begin(), und.end());
            if (!live.empty())
                store.delete_edge(live[rng() % live.size()]);
        }
    }
}

std::set<EdgeId> deleted_since(const LazyGraphStore& store, const TripleIndex& base) {
    std::set<EdgeId> out;
    const auto delta = store.overlay_edge_delta();
    for (EdgeId e : delta->deleted)
        if (!base.base_deleted().contains(e))
            out.insert(e);
    return out;
}

// The model of an index derived from `base` (whose quads were `base_quads`) for the store now.
Model delta_model(const LazyGraphStore& store, const TripleIndex& base, const TripleIndex& derived,
                  const std::vector<Quad>& base_quads, bool anydir) {
    Model m{derived.repr().kind(), base_quads, {}, deleted_since(store, base), true};
    for (const Quad& q : expected_quads(store, derived, anydir))
        if (q[3] >= base.edge_watermark())
            m.delta.push_back(q);
    m.has_delta = !m.delta.empty() || !m.deleted.empty();
    return m;
}

class CursorForms : public testing::TestWithParam<std::tuple<IndexRepr, bool>> {
  protected:
    IndexRepr repr() const { return std::get<0>(GetParam()); }
    bool anydir() const { return std::get<1>(GetParam()); }
    ScopedEnv env{"MIRELO_LTJ_REPR", std::string(index_repr_text(std::get<0>(GetParam())))};
    ScopedEnv delta_on{"MIRELO_DISABLE_LTJ_DELTA", std::nullopt};
};

TEST_P(CursorForms, AgreeWithTheQuadListOnRandomGraphs) {
    std::mt19937 rng(anydir() ? 17 : 23);
    for (int round = 0; round < 6; ++round) {
        const uint32_t nodes = round < 2 ? 4 : 12 + rng() % 30;
        const uint32_t edges = round == 0 ? 0 : 5 + rng() % 150;
        GraphFile g(nodes, ltj_test::random_edges(rng, nodes, edges));
        const TripleIndex base = TripleIndex::build(*g, anydir());
        const std::vector<Quad> base_quads = expected_quads(*g, base, anydir());
        ASSERT_EQ(base.repr().kind(), repr());
        compare_cursors(base, Model{repr(), base_quads, {}, {}, false}, rng, 60);
        if (HasFatalFailure())
            return;

        mutate(*g, rng, nodes, 30);
        const auto first = TripleIndex::apply_delta(base, *g);
        ASSERT_TRUE(first);
        compare_cursors(*first, delta_model(*g, base, *first, base_quads, anydir()), rng, 60);
        if (HasFatalFailure())
            return;

        // A delta index as the base of the next delta: the delta is derived afresh.
        mutate(*g, rng, nodes, 30);
        const auto second = TripleIndex::apply_delta(*first, *g);
        ASSERT_TRUE(second);
        compare_cursors(*second, delta_model(*g, base, *second, base_quads, anydir()), rng, 60);
        if (HasFatalFailure())
            return;

        // Rebuilt over the overlay, then changed again: the delta starts at the new watermark.
        const TripleIndex rebuilt = TripleIndex::build(*g, anydir());
        const std::vector<Quad> rebuilt_quads = expected_quads(*g, rebuilt, anydir());
        mutate(*g, rng, nodes, 20);
        const auto third = TripleIndex::apply_delta(rebuilt, *g);
        ASSERT_TRUE(third);
        compare_cursors(*third, delta_model(*g, rebuilt, *third, rebuilt_quads, anydir()), rng, 60);
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(AllForms, CursorForms,
                         testing::Combine(testing::Values(IndexRepr::Compact, IndexRepr::Array),
                                          testing::Bool()),
                         [](const auto& info) {
                             return std::string(index_repr_text(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) ? "_anydir" : "_plain");
                         });

// The edge ids of every triple of an index brought up to date by deltas equal those of an index
// rebuilt from the store (label ids compared by name), and no other triple has any.
TEST(ApplyDelta, EqualsARebuild) {
    ScopedEnv delta_on("MIRELO_DISABLE_LTJ_DELTA", std::nullopt);
    std::mt19937 rng(31);
    for (IndexRepr repr : {IndexRepr::Compact, IndexRepr::Array}) {
        ScopedEnv env("MIRELO_LTJ_REPR", std::string(index_repr_text(repr)));
        for (int round = 0; round < 4; ++round) {
            const uint32_t nodes = 10 + rng() % 20;
            GraphFile g(nodes, ltj_test::random_edges(rng, nodes, 20 + rng() % 200));
            std::optional<TripleIndex> current = TripleIndex::build(*g, false);
            for (int statement = 0; statement < 4; ++statement) {
                mutate(*g, rng, nodes, 1 + rng() % 40);
                current = TripleIndex::apply_delta(*current, *g);
                ASSERT_TRUE(current);
                const TripleIndex rebuilt = TripleIndex::build(*g, false);
                std::set<Triple> triples;
                for (const Quad& q : expected_quads(*g, rebuilt, false))
                    triples.insert({q[0], q[1], q[2]});
                for (const Triple& t : triples) {
                    const std::string& name = rebuilt.label_names()[t[1]];
                    const auto l = current->label_id(name);
                    ASSERT_TRUE(l) << name;
                    TripleCursor a = TripleCursor::open({t[0], *l, t[2]}, *current);
                    TripleCursor b = TripleCursor::open({t[0], t[1], t[2]}, rebuilt);
                    ASSERT_EQ(a.edge_ids(), b.edge_ids());
                }
                // Triples of deleted edges give nothing.
                const auto delta = g->overlay_edge_delta();
                for (EdgeId e : delta->deleted) {
                    for (uint32_t l = 0; l < current->label_names().size(); ++l) {
                        TripleCursor a =
                            TripleCursor::open({g->edge_source(e), l, g->edge_target(e)}, *current);
                        const auto ids = a.edge_ids();
                        EXPECT_TRUE(std::find(ids.begin(), ids.end(), e) == ids.end()) << e;
                    }
                }
            }
        }
    }
}

// Behaviours the random walks reach only by chance.
TEST(TripleCursor, ParallelEdgesAbsentValuesAndFailedDowns) {
    ScopedEnv delta_on("MIRELO_DISABLE_LTJ_DELTA", std::nullopt);
    for (IndexRepr repr : {IndexRepr::Compact, IndexRepr::Array}) {
        ScopedEnv env("MIRELO_LTJ_REPR", std::string(index_repr_text(repr)));
        GraphFile g(
            4,
            {{0, 1, true, {"R"}}, {0, 1, true, {"R"}}, {0, 2, true, {"R"}}, {1, 2, true, {"S"}}});
        const TripleIndex ix = TripleIndex::build(*g, false);
        const bool compact = repr == IndexRepr::Compact;
        // Two edges with the same triple: both ids, ascending; the compact count sees one target.
        TripleCursor c = TripleCursor::open({0u, 0u, std::nullopt}, ix);
        EXPECT_EQ(c.count(2), compact ? 2u : 3u);
        c.down(2, 1);
        EXPECT_EQ(c.edge_ids(), (std::vector<EdgeId>{0, 1}));
        c.up(2);
        // Source and target alone give no edge ids.
        TripleCursor st = TripleCursor::open({0u, std::nullopt, 1u}, ix);
        EXPECT_TRUE(st.edge_ids().empty());
        // A label that does not occur.
        TripleCursor none = TripleCursor::open({std::nullopt, 7u, std::nullopt}, ix);
        EXPECT_EQ(none.count(0), 0u);
        EXPECT_EQ(none.seek(0, 0), std::nullopt);
        EXPECT_TRUE(none.distinct(2).empty());
        // A failed down hides everything until it is undone; a down below it is undone normally.
        TripleCursor f = TripleCursor::open({std::nullopt, std::nullopt, std::nullopt}, ix);
        f.down(0, 3);
        EXPECT_EQ(f.seek(2, 0), std::nullopt);
        f.down(2, 2);
        EXPECT_TRUE(f.distinct(1).empty());
        f.up(2);
        EXPECT_EQ(f.seek(2, 0), std::nullopt);
        f.up(0);
        EXPECT_EQ(f.seek(0, 0), 0u);
        EXPECT_EQ(f.count(0), kUnknownCount);
        f.down(0, 1);
        EXPECT_EQ(f.distinct(2), std::vector<uint32_t>{2});
        // Seeking past every value.
        EXPECT_EQ(f.seek(2, 3), std::nullopt);
        // Fixing a column twice is a fault of the caller.
        EXPECT_THROW(f.down(0, 1), InternalFault);
        EXPECT_THROW(st.down(2, 1), InternalFault);
        EXPECT_THROW((void)f.seek(3, 0), InternalFault);
        EXPECT_THROW((void)f.count(0), InternalFault);  // asked while fixed

        // A delta: a value only there is found; count with nothing fixed stays unknown.
        ASSERT_TRUE(g->insert_edge(3, 0, true, label_set({"R"}), {}).ok());
        g->delete_edge(2);
        const auto d = TripleIndex::apply_delta(ix, *g);
        ASSERT_TRUE(d);
        TripleCursor all = TripleCursor::open({std::nullopt, std::nullopt, std::nullopt}, *d);
        EXPECT_EQ(all.count(0), kUnknownCount);
        EXPECT_EQ(all.seek(0, 2), 3u);
        TripleCursor r = TripleCursor::open({0u, 0u, 2u}, *d);
        EXPECT_TRUE(r.edge_ids().empty());         // deleted
        EXPECT_EQ(r.count(2), compact ? 2u : 1u);  // still counted
    }
}

}  // namespace
}  // namespace mirelo

namespace mirelo {
namespace {

// Tries read from outside are checked as far as navigation depends on them: whatever damage
// `from_parts` lets through, cursors over the result stay inside their arrays.
TEST(TripleCursor, NavigationStaysInsideAcceptedDamagedTries) {
    std::mt19937 rng(41);
    std::vector<Quad> quads;
    for (uint32_t e = 0; e < 3000; ++e)
        quads.push_back({static_cast<uint32_t>(rng() % 60), static_cast<uint32_t>(rng() % 3),
                         static_cast<uint32_t>(rng() % 60), e});
    const CompactIndex good = CompactIndex::build(quads);
    int accepted = 0;
    for (int round = 0; round < 300; ++round) {
        std::array<CompactTrie, 6> tries = good.tries;
        std::vector<uint32_t> offsets = good.leaf_offsets, eids = good.leaf_eids;
        // Flip a few bits of the bit vectors and the sequences, keeping the samples and counts
        // consistent now and then so that the deeper checks are reached.
        for (int flips = 1 + rng() % 3; flips > 0; --flips) {
            CompactTrie& t = tries[rng() % 6];
            auto& words = rng() % 2 ? t.bits.words : t.seq.words;
            words[rng() % words.size()] ^= uint64_t{1} << (rng() % 64);
            if (rng() % 2) {
                std::vector<uint64_t> zeros;
                for (uint64_t p = 0; p < t.bits.bit_len; ++p)
                    if (!((t.bits.words[p / 64] >> (p % 64)) & 1))
                        zeros.push_back(p);
                const BitVector rebuilt = BitVector::build(t.bits.bit_len, zeros);
                t.bits.select_samples = rebuilt.select_samples;
                t.bits.zero_count = rebuilt.zero_count;
            }
        }
        if (rng() % 4 == 0)
            offsets[1 + rng() % (offsets.size() - 2)] = static_cast<uint32_t>(rng() % eids.size());
        std::array<CompactTrie, 6> checked;
        bool ok = true;
        for (unsigned o = 0; o < 6 && ok; ++o) {
            auto t = CompactTrie::from_parts(tries[o].bits.words, tries[o].bits.bit_len,
                                             tries[o].bits.select_samples, tries[o].bits.zero_count,
                                             tries[o].seq, tries[o].leaf_base);
            ok = t.ok();
            if (ok)
                checked[o] = std::move(t).value();
        }
        if (!ok)
            continue;
        auto ci = CompactIndex::from_parts(good.raw_len, offsets, eids, std::move(checked));
        if (!ci.ok())
            continue;
        ++accepted;
        const TripleIndex ix = TripleIndex::from_sidecar_parts(
            IndexRepresentation{std::move(ci).value()}, {"A", "B", "C"});
        for (int walk = 0; walk < 40; ++walk) {
            AtomConstants atom;
            if (rng() % 2)
                atom[rng() % 3] = static_cast<uint32_t>(rng() % 64);
            TripleCursor c = TripleCursor::open(atom, ix);
            std::vector<uint8_t> free;
            for (uint8_t col = 0; col < 3; ++col)
                if (!atom[col])
                    free.push_back(col);
            while (!free.empty()) {
                const size_t i = rng() % free.size();
                const uint8_t col = free[i];
                (void)c.count(col);
                (void)c.seek(col, static_cast<uint32_t>(rng() % 64));
                const auto values = c.distinct(col);
                c.down(col, values.empty() ? static_cast<uint32_t>(rng() % 64)
                                           : values[rng() % values.size()]);
                free.erase(free.begin() + static_cast<std::ptrdiff_t>(i));
                (void)c.has_two_bound();
            }
            (void)c.edge_ids();
        }
    }
    EXPECT_GT(accepted, 10);
}

}  // namespace
}  // namespace mirelo
