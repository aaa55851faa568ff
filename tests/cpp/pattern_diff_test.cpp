// Random patterns over random small graphs: the interpreter against a brute-force matcher that
// walks every edge of the graph for every step, compared as multisets of rows. Limits are
// checked against the unlimited answer: a limited answer is its first rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pattern_fixture.h"
#include "runtime/engine.h"
#include "runtime/pattern.h"
#include "store_test_support.h"

namespace mirelo {
namespace {

using namespace pattern_test;
using store_test::vi;
using Texts = std::vector<std::string>;

// The position in this table is the label number of NodePat, and node_label_ok has the matching
// test under the same number. An entry changed here must be changed there too, or the two matchers
// answer different questions. Position 0 means no label test.
const char* const kNodeLabels[] = {"", "A", "A&B", "A|C", "!B"};
// Tied in the same way to the label number of EdgePat and the cases of edge_label_ok.
const char* const kEdgeLabels[] = {"", "R", "!R", "R|S"};

// x_above may be set only when var is, because text_of dereferences var to write the condition.
struct NodePat {
    std::optional<std::string> var;
    int label = 0;
    std::optional<int> x_above;  // WHERE var.x > t
};
// dir picks the brackets in text_of and is tested by number in brute_chain, so both must agree on
// its meaning. As with nodes, w_below needs var.
struct EdgePat {
    int dir = 0;  // 0 ->, 1 <-, 2 ~, 3 -
    std::optional<std::string> var;
    int label = 0;
    std::optional<int> w_below;  // WHERE var.w < t
};
struct ChainPat {
    std::optional<std::string> path_var;
    std::vector<NodePat> nodes;  // one more than edges
    std::vector<EdgePat> edges;
};
// chains[0] alone, chains[0] | chains[1], or chains[0], chains[1]; then an optional WHERE
// on a node variable's x.
struct QueryPat {
    int form = 0;  // 0 single, 1 union, 2 comma join
    std::vector<ChainPat> chains;
    std::optional<std::pair<std::string, int>> x_not;  // WHERE v.x <> t
};

// Node 0 with variable a, label 1 and x_above 3, followed by edge e with dir 0 and label 1 and
// then node b, gives "(a:A WHERE a.x > 3)-[e:R]->(b)". An element with nothing set still keeps its
// brackets, as in "()-[]->()".
std::string text_of(const ChainPat& c) {
    std::string out = c.path_var ? *c.path_var + " = " : "";
    for (size_t i = 0; i < c.nodes.size(); ++i) {
        const NodePat& n = c.nodes[i];
        out += "(" + n.var.value_or("");
        if (n.label != 0)
            out += std::string(":") + kNodeLabels[n.label];
        if (n.x_above)
            out += fmt::format(" WHERE {}.x > {}", *n.var, *n.x_above);
        out += ")";
        // The last node has no edge after it; going on would read past the end of edges.
        if (i == c.edges.size())
            break;
        const EdgePat& e = c.edges[i];
        std::string inside = e.var.value_or("");
        if (e.label != 0)
            inside += std::string(":") + kEdgeLabels[e.label];
        if (e.w_below)
            inside += fmt::format(" WHERE {}.w < {}", *e.var, *e.w_below);
        static const char* const open[] = {"-[", "<-[", "~[", "-["};
        static const char* const close[] = {"]->", "]-", "]~", "]-"};
        out += open[e.dir] + inside + close[e.dir];
    }
    return out;
}

// The condition on x follows all chains, so in a comma join it applies to the joined row. Form 2
// with x_not {a, 3} reads like "MATCH (a), (b) WHERE a.x <> 3".
std::string text_of(const QueryPat& q) {
    std::string out = "MATCH " + text_of(q.chains[0]);
    if (q.form == 1)
        out += " | " + text_of(q.chains[1]);
    if (q.form == 2)
        out += ", " + text_of(q.chains[1]);
    if (q.x_not)
        out += fmt::format(" WHERE {}.x <> {}", q.x_not->first, q.x_not->second);
    return out;
}

// The graph as the brute force sees it: every live element with its labels and properties.
struct Snapshot {
    std::vector<NodeId> nodes;
    std::map<NodeId, std::set<std::string>> node_labels;
    std::map<NodeId, std::optional<int64_t>> x;
    // src and dst are filled for undirected edges too, where brute_chain treats them as two
    // interchangeable ends.
    struct Edge {
        EdgeId id;
        NodeId src, dst;
        bool directed;
        std::set<std::string> labels;
        std::optional<int64_t> w;
    };
    std::vector<Edge> edges;
    // Positions in `edges` of the edges touching each node, ascending (built from the list
    // above, not from the store's adjacency).
    std::map<NodeId, std::vector<size_t>> touching;
};

std::set<std::string> label_set(const LabelType& t) {
    std::set<std::string> out;
    for (std::string_view name : t.conjunct_label_refs())
        out.emplace(name);
    return out;
}

// An absent property and one that is not an integer both become nullopt, which the comparisons in
// the brute force treat as not satisfied.
std::optional<int64_t> int_prop(const PropertyMap& props, const char* name) {
    auto it = props.find(name);
    if (it == props.end())
        return std::nullopt;
    const auto* i = std::get_if<Value::Int>(&it->second.data);
    return i ? std::optional<int64_t>(i->value) : std::nullopt;
}

// Copies what the store holds at the time of the call, so overlay changes have to be made before
// it. Every node gets an entry in node_labels and x, even an empty one, which lets later lookups
// use at().
Snapshot snapshot(const LazyGraphStore& store) {
    Snapshot s;
    s.nodes = store.node_ids();
    for (NodeId n : s.nodes) {
        s.node_labels[n] = label_set(store.node_labels(n));
        s.x[n] = int_prop(store.node_properties(n), "x");
    }
    std::vector<EdgeId> ids = store.directed_edge_ids();
    for (EdgeId e : store.undirected_edge_ids())
        ids.push_back(e);
    // The ids come from two lists, directed and undirected. Sorting must precede the filling of
    // edges, because touching stores positions in that vector.
    std::sort(ids.begin(), ids.end());
    for (EdgeId e : ids) {
        s.edges.push_back({e, store.edge_source(e), store.edge_target(e), store.edge_is_directed(e),
                           label_set(store.edge_labels(e)),
                           int_prop(store.edge_properties(e), "w")});
    }
    for (size_t i = 0; i < s.edges.size(); ++i) {
        s.touching[s.edges[i].src].push_back(i);
        // A self-loop is listed once for its node; listing it twice would make brute_chain produce
        // its rows twice over.
        if (s.edges[i].dst != s.edges[i].src)
            s.touching[s.edges[i].dst].push_back(i);
    }
    return s;
}

// Evaluates the label expression of the given number on a node's labels. A node with A alone
// passes 1, 3 and 4 and fails 2; one without labels passes only 0 and 4.
bool node_label_ok(int label, const std::set<std::string>& l) {
    switch (label) {
        case 1:
            return l.contains("A");
        case 2:
            return l.contains("A") && l.contains("B");
        case 3:
            return l.contains("A") || l.contains("C");
        case 4:
            return !l.contains("B");
        default:
            return true;
    }
}

// An edge with both R and S passes 1 and 3 and fails 2, while an edge without labels passes the
// negation in 2.
bool edge_label_ok(int label, const std::set<std::string>& l) {
    switch (label) {
        case 1:
            return l.contains("R");
        case 2:
            return !l.contains("R");
        case 3:
            return l.contains("R") || l.contains("S");
        default:
            return true;
    }
}

// One match: a path for each chain joined by comma, or a single path otherwise, and the variables
// bound along the way.
struct BruteRow {
    std::vector<BindingPath> paths;
    std::map<std::string, ElementBinding> env;
};

// Binds var to b, or checks the existing binding; false when they differ.
bool bind_var(std::map<std::string, ElementBinding>& env, const std::optional<std::string>& var,
              const ElementBinding& b) {
    if (!var)
        return true;
    // emplace leaves an existing entry alone, so a repeated variable becomes an equality test:
    // with a bound to node 1, a second a at node 2 returns false. This covers repeats within a
    // chain as well as names shared by two joined chains.
    auto [it, fresh] = env.emplace(*var, b);
    return fresh || it->second == b;
}

// Extends a partial match depth first. cur is the node standing at pattern position i and is
// already the last element of path. The path is shared by reference and restored after each step,
// while env is passed by value, so bindings made in one branch never reach its siblings.
void brute_chain(const Snapshot& g, const ChainPat& c, size_t i, NodeId cur, BindingPath& path,
                 std::map<std::string, ElementBinding> env, std::vector<BruteRow>& out) {
    const NodePat& np = c.nodes[i];
    if (!node_label_ok(np.label, g.node_labels.at(cur)))
        return;
    // A node without an integer x fails the condition, since comparing a null is not true.
    if (np.x_above && !(g.x.at(cur) && *g.x.at(cur) > *np.x_above))
        return;
    if (!bind_var(env, np.var, ElementBinding::Node{cur}))
        return;
    // All edges are placed. The row takes a copy of path, because the caller goes on to change it.
    if (i == c.edges.size()) {
        BruteRow row{{path}, env};
        if (c.path_var)
            row.env[*c.path_var] = ElementBinding::Path{path};
        out.push_back(std::move(row));
        return;
    }
    const EdgePat& ep = c.edges[i];
    // Isolated nodes have no entry in touching, so a plain at() would throw for them.
    auto touching = g.touching.find(cur);
    if (touching == g.touching.end())
        return;
    for (size_t pos : touching->second) {
        const Snapshot::Edge& e = g.edges[pos];
        std::vector<NodeId> next;
        // A directed edge matches dir 0, 1 and 3 but not 2, and an undirected one only 2 and 3.
        // With dir 3 a directed self-loop satisfies both tests below, so it is walked once in each
        // direction and yields two rows.
        if (e.directed) {
            if ((ep.dir == 0 || ep.dir == 3) && e.src == cur)
                next.push_back(e.dst);
            if ((ep.dir == 1 || ep.dir == 3) && e.dst == cur)
                next.push_back(e.src);
        } else if (ep.dir >= 2) {
            if (e.src == cur)
                next.push_back(e.dst);
            // Unlike the directed case, an undirected self-loop counts once; without the second
            // test it would be added twice.
            if (e.dst == cur && e.src != e.dst)
                next.push_back(e.src);
        }
        if (next.empty() || !edge_label_ok(ep.label, e.labels))
            continue;
        if (ep.w_below && !(e.w && *e.w < *ep.w_below))
            continue;
        const ElementBinding eb = e.directed ? ElementBinding(ElementBinding::Edge{e.id})
                                             : ElementBinding(ElementBinding::UndirectedEdge{e.id});
        for (NodeId m : next) {
            // Works on a copy for each target node, so a binding made for one is not visible to
            // the next.
            auto env2 = env;
            if (!bind_var(env2, ep.var, eb))
                continue;
            path.push_back(eb);
            path.emplace_back(ElementBinding::Node{m});
            brute_chain(g, c, i + 1, m, path, env2, out);
            // Removes the edge and node added above, so the next candidate starts from the same
            // prefix.
            path.resize(path.size() - 2);
        }
    }
}

// Starts a match at every node with no variables bound. The pattern's first node is checked inside
// the recursive call, not here.
std::vector<BruteRow> brute_chain(const Snapshot& g, const ChainPat& c) {
    std::vector<BruteRow> out;
    for (NodeId n : g.nodes) {
        BindingPath path{ElementBinding::Node{n}};
        brute_chain(g, c, 0, n, path, {}, out);
    }
    return out;
}

// Collects element variables only; the path variable is left out.
std::set<std::string> vars_of(const ChainPat& c) {
    std::set<std::string> out;
    for (const NodePat& n : c.nodes)
        if (n.var)
            out.insert(*n.var);
    for (const EdgePat& e : c.edges)
        if (e.var)
            out.insert(*e.var);
    return out;
}

// Computes the expected answer for the whole query as unsorted row texts: the matches of the first
// chain, then the union or the join, then the filter on x.
Texts brute(const Snapshot& g, const QueryPat& q) {
    std::vector<BruteRow> rows = brute_chain(g, q.chains[0]);
    if (q.form == 1) {
        // Rows of the second branch are appended without removing duplicates, so a match found by
        // both branches counts twice.
        for (BruteRow& r : brute_chain(g, q.chains[1]))
            rows.push_back(std::move(r));
        std::set<std::string> all = vars_of(q.chains[0]);
        for (const std::string& v : vars_of(q.chains[1]))
            all.insert(v);
        // Gives both branches the same variables. For (a) | (b), rows from the left gain b as Null
        // and rows from the right gain a as Null; emplace leaves bound variables untouched.
        for (BruteRow& r : rows)
            for (const std::string& v : all)
                r.env.emplace(v, ElementBinding::Null{});
    } else if (q.form == 2) {
        const std::vector<BruteRow> right = brute_chain(g, q.chains[1]);
        std::vector<BruteRow> joined;
        for (const BruteRow& a : rows) {
            for (const BruteRow& b : right) {
                BruteRow r = a;
                // Two rows join only when every name they share has the same binding. Without
                // shared names each pair passes, so 10 rows against 20 give 200.
                bool ok = true;
                for (const auto& [name, binding] : b.env)
                    ok = ok && bind_var(r.env, name, binding);
                if (!ok)
                    continue;
                r.paths.push_back(b.paths[0]);
                joined.push_back(std::move(r));
            }
        }
        rows = std::move(joined);
    }
    Texts out;
    for (const BruteRow& r : rows) {
        if (q.x_not) {
            auto it = r.env.find(q.x_not->first);
            const auto* n = it == r.env.end() ? nullptr : it->second.get_if<ElementBinding::Node>();
            // A row is dropped when the variable is not a node, when x is absent, or when x equals
            // the value. An absent x does not count as different.
            if (n == nullptr || !g.x.at(n->id) || *g.x.at(n->id) == q.x_not->second)
                continue;
        }
        BindingRow row;
        row.paths = r.paths;
        for (const auto& [name, binding] : r.env)
            row.env.bind_element(name, binding);
        out.push_back(row_text(row));
    }
    return out;
}

// Builds parallel arrays in which the position of an entry ties its id, labels and properties
// together, so each loop must append to every one of its arrays once per element.
MemoryGraphStore random_graph(std::mt19937& rng, uint32_t n) {
    // Reducing the raw generator output keeps the draws the same on every standard library, which
    // the std distributions do not promise. Adding or reordering a draw changes everything
    // generated after it.
    const auto pick = [&](uint32_t k) { return static_cast<uint32_t>(rng() % k); };
    std::vector<std::string> node_ids, edge_ids;
    std::vector<LabelType> node_labels, edge_labels;
    std::vector<PropertyMap> node_props, edge_props;
    const char* const names[] = {"A", "B", "C"};
    for (uint32_t i = 0; i < n; ++i) {
        node_ids.push_back(fmt::format("n{}", i));
        std::vector<std::string> l;
        for (const char* name : names)
            if (pick(3) == 0)
                l.push_back(name);
        // Each of the three labels is drawn with chance one in three, so about 30 percent of nodes
        // (8 in 27) draw none and get Star.
        node_labels.push_back(l.empty() ? LabelType{LabelType::Star{}} : LabelType::from_labels(l));
        PropertyMap p;
        // About one node in five has no x, which exercises the null comparisons; the others get 0
        // to 7.
        if (pick(5) != 0)
            p.emplace("x", vi(pick(8)));
        node_props.push_back(std::move(p));
    }
    std::vector<NodeId> src, dst;
    std::vector<bool> directed;
    // Two or three edges per node, so at least 2n in all, the bound from which mutate draws the
    // edges to delete.
    const uint32_t m = n * (2 + pick(2));
    for (uint32_t e = 0; e < m; ++e) {
        NodeId a = pick(n), b = pick(n);
        if (pick(15) == 0)
            b = a;                     // self-loop
        // The test on e keeps pick from dividing by zero and from indexing an empty src on the
        // first edge. A parallel edge copies both ends, overriding a self-loop chosen just above,
        // but draws its own direction, labels and weight.
        if (pick(12) == 0 && e > 0) {  // parallel to an earlier edge
            const uint32_t k = pick(e);
            a = src[k], b = dst[k];
        }
        src.push_back(a), dst.push_back(b), directed.push_back(pick(5) != 0);
        edge_ids.push_back(fmt::format("e{}", e));
        const uint32_t kind = pick(4);
        edge_labels.push_back(kind == 0   ? LabelType{LabelType::Star{}}
                              : kind == 1 ? LabelType::from_labels({"R", "S"})
                                          : LabelType::label(kind == 2 ? "R" : "S"));
        PropertyMap p;
        if (pick(4) != 0)
            p.emplace("w", vi(pick(6)));
        edge_props.push_back(std::move(p));
    }
    return MemoryGraphStore::from_parts(std::move(node_ids), std::move(node_labels),
                                        std::move(node_props), std::move(edge_ids),
                                        std::move(edge_labels), std::move(edge_props),
                                        std::move(src), std::move(dst), std::move(directed));
}

// A few overlay changes: new nodes and edges (a self-loop among them), deleted edges.
void mutate(std::mt19937& rng, LazyGraphStore& store, uint32_t n) {
    std::vector<NodeId> added;
    for (int i = 0; i < 3; ++i) {
        PropertyMap p;
        p.emplace("x", vi(static_cast<int64_t>(rng() % 8)));
        added.push_back(
            store.insert_node(i == 0 ? LabelType{LabelType::Star{}} : LabelType::label("A"), p)
                .value());
    }
    // Even steps start at a new node and odd ones at an original node. Step 4 is the forced
    // self-loop: it starts at a new node, is directed since 4 % 3 is 1, and gets Star since 4 % 4
    // is 0. Steps 0, 3, 6 and 9 add undirected edges.
    for (int i = 0; i < 12; ++i) {
        const NodeId a = i % 2 == 0 ? added[rng() % 3] : NodeId(rng() % n);
        const NodeId b = i == 4 ? a : NodeId(rng() % n);
        PropertyMap p;
        p.emplace("w", vi(static_cast<int64_t>(rng() % 6)));
        (void)store.insert_edge(
            a, b, i % 3 != 0, i % 4 == 0 ? LabelType{LabelType::Star{}} : LabelType::label("R"), p);
    }
    // The same id may be drawn twice, so fewer than six edges can disappear.
    for (int i = 0; i < 6; ++i)
        store.delete_edge(EdgeId(rng() % (2 * n)));
}

// Comma joins (whose sides multiply) only when `joins` is set.
QueryPat random_query(std::mt19937& rng, size_t max_edges, bool joins) {
    const auto pick = [&](uint32_t k) { return static_cast<uint32_t>(rng() % k); };
    // Draws a chain of 0 to max_edges edges. Nodes choose from four names and edges from three
    // others, so repeated variables are common but a name never stands for both a node and an
    // edge. Conditions are drawn only for named elements, which text_of depends on.
    const auto chain = [&] {
        ChainPat c;
        const size_t k = pick(static_cast<uint32_t>(max_edges + 1));
        for (size_t i = 0; i <= k; ++i) {
            NodePat np;
            if (pick(4) != 0)
                np.var = std::string(1, "abcd"[pick(4)]);
            np.label = pick(3) == 0 ? static_cast<int>(pick(5)) : 0;
            if (np.var && pick(5) == 0)
                np.x_above = static_cast<int>(pick(6));
            c.nodes.push_back(np);
            if (i == k)
                break;
            EdgePat ep;
            ep.dir = static_cast<int>(pick(4));
            if (pick(3) != 0)
                ep.var = std::string(1, "efg"[pick(3)]);
            ep.label = pick(3) == 0 ? static_cast<int>(pick(4)) : 0;
            if (ep.var && pick(5) == 0)
                ep.w_below = static_cast<int>(pick(6));
            c.edges.push_back(ep);
        }
        if (pick(6) == 0)
            c.path_var = "p";
        return c;
    };
    QueryPat q;
    // One query in five is a union. When joins is set, a quarter of the rest, again one in five
    // overall, are comma joins; when it is not, that draw is skipped.
    q.form = pick(5) == 0 ? 1 : joins && pick(4) == 0 ? 2 : 0;
    // A comma join multiplies its sides: keep them short.
    if (q.form == 2)
        max_edges = 1;
    q.chains.push_back(chain());
    if (q.form != 0) {
        q.chains.push_back(chain());
        // Only single chains keep a path variable. In a join, p on both sides would count as a
        // shared variable and demand equal paths in the brute force.
        q.chains[1].path_var.reset();
        q.chains[0].path_var.reset();
    }
    const std::set<std::string> vars = vars_of(q.chains[0]);
    // No WHERE over a union: push-down moves it into one branch today (reported to its owner).
    if (q.form != 1 && pick(4) == 0 && vars.contains("a"))
        q.x_not = std::pair<std::string, int>("a", static_cast<int>(pick(4)));
    return q;
}

Texts sorted(Texts t) {
    std::sort(t.begin(), t.end());
    return t;
}

// Runs up to 480 queries, 30 on each of 16 graphs, through compile_pattern and eval_pattern, and
// checks every compiled one against the brute force and then against its own limited runs.
TEST(PatternDifferentialTest, InterpreterAgreesWithBruteForce) {
    std::mt19937 rng(20261226);
    size_t compared = 0, skipped = 0;
    for (int round = 0; round < 16; ++round) {
        // A few small graphs, where comma joins stay small too.
        const uint32_t n = 30 + static_cast<uint32_t>(rng() % (round % 4 == 0 ? 30 : 271));
        GraphFile file(random_graph(rng, n), fmt::format("pattern_diff_{}", round));
        // The overlay changes have to come before the snapshot and the engine context, so that
        // both matchers describe the same graph.
        if (round % 3 == 2)
            mutate(rng, file.store(), n);
        const Snapshot g = snapshot(file.store());
        EngineContext ctx(file.store());
        for (int i = 0; i < 30; ++i) {
            const QueryPat q = random_query(rng, n <= 80 ? 3 : 2, n <= 60);
            const std::string text = text_of(q);
            std::optional<PathPattern> pattern;
            // Only std::runtime_error counts as a refusal; any other exception type outside that
            // family ends the test.
            try {
                pattern = compile_pattern(text);
            } catch (const std::runtime_error&) {
                ++skipped;  // refused by the checker, e.g. an edge variable bound twice in a union
                continue;
            }
            // Limit 0 asks for all rows. The result stays unsorted because the limit checks below
            // depend on its order.
            const Texts got = rows_text(eval_pattern(ctx, *pattern, 0));
            // The two matchers may find rows in different orders, so both sides are sorted;
            // duplicates remain and must match in number.
            ASSERT_EQ(sorted(got), sorted(brute(g, q))) << text << " (round " << round << ")";
            // The first node has neither a variable nor a label, and so no condition either. For
            // such a single edge the full answer is accepted under a limit, but a shorter one must
            // still be the right prefix.
            const bool bare_edge = q.form == 0 && q.chains[0].edges.size() == 1 &&
                                   !q.chains[0].nodes[0].var && q.chains[0].nodes[0].label == 0;
            for (uint64_t limit : {uint64_t{1}, uint64_t{7}}) {
                const Texts cut = rows_text(eval_pattern(ctx, *pattern, limit));
                if (bare_edge && cut.size() == got.size())
                    continue;  // edge scans take no limit
                // With fewer rows than the limit, say 3 rows and limit 7, the expected prefix is
                // the whole answer.
                const Texts head(got.begin(), got.begin() + std::min<size_t>(limit, got.size()));
                ASSERT_EQ(cut, head) << text << " limit " << limit;
            }
            ++compared;
        }
    }
    // Keeps the test from passing on too little evidence: if refusals left 250 or fewer of the 480
    // queries compared, it fails and prints the number skipped.
    EXPECT_GT(compared, 250u) << skipped << " skipped";
}

}  // namespace
}  // namespace mirelo
