/*
 * Tests the syntax tree types for patterns, expressions and queries: their text forms, the
 * questions they answer about themselves, equality and copying. Patterns are put together by the
 * small builders below, while most expressions go through the tokenizer and parser. Most tests are
 * tables of cases, each pairing a tree or source text with the expected answers. The trees are
 * used as built or parsed, with no compile step between.
 */
#include "syntax/query.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "parser/lexer.h"
#include "parser/parser.h"

namespace mirelo {
namespace {

// Sets only the variable and leaves the other members empty; such a descriptor prints its type as
// "*".
Descriptor desc(std::optional<std::string> var) {
    return Descriptor{std::move(var), {}, {}, {}};
}
// A null name still yields a descriptor, just one without a variable. That differs from
// Node{std::nullopt}, which has no descriptor and prints as "()".
PathPattern node(const char* var) {
    return PathPattern::Node{desc(var ? std::optional<std::string>(var) : std::nullopt)};
}
PathPattern edge(const char* var) {
    return PathPattern::EdgeRight{desc(var ? std::optional<std::string>(var) : std::nullopt)};
}
// Concatenates to the left, (a e) b. Equality compares trees, so a pattern grouped the other way
// need not compare equal.
PathPattern path(const char* a, const char* e, const char* b) {
    return PathPattern::concat(PathPattern::concat(node(a), edge(e)), node(b));
}
// No upper bound means unlimited, printed as "{2,}" for a lower bound of 2.
PathPattern repeat(PathPattern p, uint64_t lb, std::optional<uint64_t> ub) {
    return PathPattern::Repeat{Box<PathPattern>(std::move(p)), lb, ub};
}
PathPattern questioned(PathPattern p) {
    return PathPattern::Questioned{Box<PathPattern>(std::move(p))};
}
PathPattern named(const char* var, PathPattern p) {
    return PathPattern::Named{var, Box<PathPattern>(std::move(p))};
}
PathPattern selected(PathPrefix prefix, PathPattern p) {
    return PathPattern::Selected{prefix, Box<PathPattern>(std::move(p))};
}

// Parses a bare expression without a surrounding query. A parse failure is reported with its text
// before the value is taken.
Expr expr(const std::string& text) {
    Parser p(tokenize(text).value());
    auto e = p.parse_expr();
    EXPECT_TRUE(e.ok()) << text;
    return std::move(e).value();
}

// The body gets a MATCH part and nothing else.
Expr exists_of(PathPattern p) {
    Query body;
    body.matches.push_back(MatchStatement::simple(std::move(p)));
    return Expr::Exists{Box<Query>(std::move(body))};
}

TEST(SyntaxPattern, TextForms) {
    // A prefix pairs a path mode with a search part. All{} adds no words, so this one prints as
    // "TRAIL". WALK is left out beside ANY or SHORTEST, as in "ANY 1", but a default prefix prints
    // "WALK" so that the text is not empty. For groups the mode stands between the count and the
    // last word: "SHORTEST 3 ACYCLIC GROUPS".
    PathPrefix trail{PathMode::Trail, {SearchPrefix::All{}}};
    PathPrefix any1{PathMode::Walk, {SearchPrefix::Any{1}}};
    PathPrefix any2_trail{PathMode::Trail, {SearchPrefix::Any{2}}};
    PathPrefix shortest{PathMode::Walk, {SearchPrefix::ShortestPaths{1}}};
    PathPrefix groups{PathMode::Acyclic, {SearchPrefix::ShortestGroups{3}}};
    struct Case {
        PathPattern pattern;
        const char* text;
    };
    // Edges without a descriptor use the short arrows, such as "-->", and those with one use
    // brackets, even when it holds no variable: "-[*]->". Repeat and Questioned put parentheses
    // around their whole operand, so the suffix cannot be read as belonging to its last element.
    const Case cases[] = {
        {path("a", nullptr, "b"), "(a: *) -[*]-> (b: *)"},
        {PathPattern::Node{std::nullopt}, "()"},
        {PathPattern::EdgeRight{std::nullopt}, "-->"},
        {PathPattern::EdgeLeft{std::nullopt}, "<--"},
        {PathPattern::EdgeUndirected{std::nullopt}, "~~"},
        {PathPattern::EdgeAnyDirection{std::nullopt}, "--"},
        {PathPattern::EdgeLeft{desc("e")}, "<-[e: *]-"},
        {PathPattern::EdgeUndirected{desc(std::nullopt)}, "~[*]~"},
        {PathPattern::EdgeAnyDirection{desc("e")}, "-[e: *]-"},
        {PathPattern::union_(node("a"), node("b")), "((a: *) | (b: *))"},
        {PathPattern::join(node("a"), node("b")), "(a: *), (b: *)"},
        {PathPattern::filter(node("a"), expr("a.x = 1")), "(a: *) WHERE (a.x = 1)"},
        {repeat(edge(nullptr), 2, std::nullopt), "(-[*]->){2,}"},
        {repeat(path("a", "e", "b"), 1, 3), "((a: *) -[e: *]-> (b: *)){1,3}"},
        {questioned(edge("e")), "(-[e: *]->)?"},
        {selected(trail, node("a")), "TRAIL (a: *)"},
        {selected(any1, node("a")), "ANY 1 (a: *)"},
        {selected(any2_trail, node("a")), "ANY 2 TRAIL (a: *)"},
        {selected(shortest, node("a")), "SHORTEST 1 PATHS (a: *)"},
        {selected(groups, node("a")), "SHORTEST 3 ACYCLIC GROUPS (a: *)"},
        {selected(PathPrefix{}, node("a")), "WALK (a: *)"},
        {named("p", selected(shortest, node("a"))), "p = SHORTEST 1 PATHS (a: *)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.pattern.fmt(), c.text);

    // A label and properties take the place of "*". Without a variable the "n: " goes too, and a
    // descriptor formatted on its own has no parentheses.
    Descriptor typed = desc("n");
    typed.dtype.label = LabelType::label("Person");
    typed.dtype.props = PropertyType::closed({{"age", SimpleType::Z{}}});
    EXPECT_EQ(PathPattern(PathPattern::Node{typed}).fmt(), "(n: Person {age:int})");
    typed.var.reset();
    EXPECT_EQ(typed.fmt(), "Person {age:int}");
}

TEST(SyntaxPattern, TreeQueries) {
    // The largest length that fits; the last two cases would pass it by doubling it and by adding
    // one edge.
    const uint64_t kMax = std::numeric_limits<uint64_t>::max();
    PathPrefix shortest{PathMode::Walk, {SearchPrefix::ShortestPaths{1}}};
    struct Case {
        PathPattern pattern;
        // These flags are found anywhere in the pattern, also beneath a Named wrapper, as the case
        // with "p" shows.
        bool selected, filter, undirected;
        // Counts the fewest edges a match can have. Concatenation adds, Repeat multiplies by its
        // lower bound, a union takes its shorter side and Questioned gives 0. For x followed by (e
        // f{2,2}){2,4} that is (1 + 1 * 2) * 2 = 6. Joining two one-edge paths gives 1, not 2.
        uint64_t min_length;
        // Elements are the node and edge variables; the path variable "p" is not among them.
        // Groups are those inside a Repeat, whatever its bounds, so x outside the repeat is an
        // element but no group variable. Questioned makes no group variables.
        std::set<std::string> elements, groups;
    };
    const Case cases[] = {
        {node("a"), false, false, false, 0, {"a"}, {}},
        {node(nullptr), false, false, false, 0, {}, {}},
        {PathPattern::Node{std::nullopt}, false, false, false, 0, {}, {}},
        {path("a", "e", "b"), false, false, false, 1, {"a", "b", "e"}, {}},
        {PathPattern::concat(node("a"), PathPattern::EdgeUndirected{desc("u")}),
         false,
         false,
         true,
         1,
         {"a", "u"},
         {}},
        {PathPattern::union_(path("a", nullptr, "b"), node("c")),
         false,
         false,
         false,
         0,
         {"a", "b", "c"},
         {}},
        {PathPattern::join(path("a", nullptr, "b"), path("b", nullptr, "c")),
         false,
         false,
         false,
         1,
         {"a", "b", "c"},
         {}},
        // The condition of a Filter is never searched; the Filter itself counts.
        {PathPattern::filter(node("a"), exists_of(named("q", selected(shortest, node("z"))))),
         false,
         true,
         false,
         0,
         {"a"},
         {}},
        {repeat(path("a", "e", "b"), 3, std::nullopt),
         false,
         false,
         false,
         3,
         {"a", "b", "e"},
         {"a", "b", "e"}},
        {repeat(path("a", "e", "b"), 0, 5),
         false,
         false,
         false,
         0,
         {"a", "b", "e"},
         {"a", "b", "e"}},
        {PathPattern::concat(node("x"),
                             repeat(PathPattern::concat(edge("e"), repeat(edge("f"), 2, 2)), 2, 4)),
         false,
         false,
         false,
         6,
         {"e", "f", "x"},
         {"e", "f"}},
        {questioned(path("a", "e", "b")), false, false, false, 0, {"a", "b", "e"}, {}},
        {named("p", selected(shortest, path("a", "e", "b"))),
         true,
         false,
         false,
         1,
         {"a", "b", "e"},
         {}},
        // Lengths saturate instead of wrapping.
        {repeat(repeat(edge(nullptr), kMax, std::nullopt), 2, std::nullopt),
         false,
         false,
         false,
         kMax,
         {},
         {}},
        {PathPattern::concat(repeat(edge(nullptr), kMax, std::nullopt), edge(nullptr)),
         false,
         false,
         false,
         kMax,
         {},
         {}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // The cases have no names, so a failure reports the index.
        SCOPED_TRACE(i);
        EXPECT_EQ(c.pattern.contains_selected(), c.selected);
        EXPECT_EQ(c.pattern.contains_filter(), c.filter);
        EXPECT_EQ(c.pattern.contains_undirected(), c.undirected);
        EXPECT_EQ(c.pattern.min_length(), c.min_length);
        EXPECT_EQ(c.pattern.element_variables(), c.elements);
        EXPECT_EQ(c.pattern.group_variables(), c.groups);
    }
}

TEST(SyntaxQuery, JoinedPatternFoldsLeftAndLeavesTheQuery) {
    Query q;
    q.matches.push_back(MatchStatement::simple(node("a")));
    // A single match gives back its own pattern with no Join around it.
    EXPECT_EQ(q.joined_pattern(), node("a"));
    EXPECT_FALSE(q.has_optional_match());
    q.matches.push_back(MatchStatement::optional(node("b")));
    q.matches.push_back(MatchStatement::simple(node("c")));
    // Kept for comparison, since joining must neither change the query nor move patterns out of
    // it.
    Query before = q.clone();
    // Two joins, with the first two matches innermost. That b comes from an optional match leaves
    // no trace in the joined pattern; only the query still knows it.
    PathPattern expected = PathPattern::join(PathPattern::join(node("a"), node("b")), node("c"));
    EXPECT_EQ(q.joined_pattern(), expected);
    EXPECT_EQ(q, before);
    EXPECT_TRUE(q.has_optional_match());
    EXPECT_FALSE(q.contains_selected());
    // The selection sits in the last of three matches, so the search has to cover more than the
    // first.
    q.matches[2].pattern = selected(PathPrefix{PathMode::Trail, {SearchPrefix::All{}}}, node("c"));
    EXPECT_TRUE(q.contains_selected());
    // With no matches there is no pattern to start the fold from, so the call throws.
    EXPECT_THROW(Query{}.joined_pattern(), InternalFault);
}

TEST(SyntaxQuery, MatchStatementAndSortKeyTexts) {
    std::vector<MatchStatement> ms;
    ms.push_back(MatchStatement::optional(node("a")));
    // An optional match keeps its keywords even in first place, whereas a plain one prints MATCH
    // only when something precedes it.
    EXPECT_EQ(format_match_statements(ms), "OPTIONAL MATCH (a: *)");
    ms.front() = MatchStatement::simple(node("p"));
    EXPECT_EQ(format_match_statements(ms), "(p: *)");
    ms.push_back(MatchStatement::optional(node("q")));
    ms.push_back(MatchStatement::simple(node("r")));
    EXPECT_EQ(format_match_statements(ms), "(p: *) OPTIONAL MATCH (q: *) MATCH (r: *)");

    EXPECT_EQ(SortKey{SortKey::Column{0}}.fmt(), "#0");
    SortKey cast{SortKey::ColumnCast{2, SimpleType::Z{}}};
    EXPECT_EQ(cast.fmt(), "CAST(#2 AS int)");
    // The field path follows the column number, joined with dots. Column numbers print as stored,
    // without adding one.
    SortKey field{SortKey::ColumnField{1, {"a", "b"}}};
    EXPECT_EQ(field.fmt(), "#1.a.b");
    EXPECT_EQ(SortKey{SortKey::Expr{expr("n.age + 1")}}.fmt(), "(n.age + 1)");
}

TEST(SyntaxQuery, SubqueryTextsShowOnlyTheMatchPart) {
    Expr e = exists_of(path("a", nullptr, "b"));
    EXPECT_EQ(e.fmt(), "EXISTS { (a: *) -[*]-> (b: *) }");
    Query body;
    body.matches.push_back(MatchStatement::simple(node("n")));
    body.returns = std::vector<ReturnItem>{ReturnItem{expr("count(*)"), std::nullopt}};
    // The return list and limit are set so that the expected texts prove they are left out.
    body.limit = 3;
    EXPECT_EQ(Expr(Expr::ValueSubquery{Box<Query>(body)}).fmt(), "VALUE { (n: *) }");
    EXPECT_EQ(Expr(Expr::NotExists{Box<Query>(body)}).fmt(), "NOT EXISTS { (n: *) }");
}

TEST(SyntaxQuery, NearestCorrelatedVariables) {
    struct Case {
        const char* query;
        std::vector<std::string> vars;
    };
    // The clause's own variable n is left out, and so is v, which the list comprehension binds.
    // Hence "[v IN n.list | v * w]" leaves only w. The z and m case shows that repeats are dropped
    // and names come back in alphabetical order.
    const Case cases[] = {
        {"[1.0, 2.0]", {}},
        {"m.emb", {"m"}},
        {"n.emb", {}},
        {"z.emb + m.emb + z.x", {"m", "z"}},
        {"[v IN n.list | v * w]", {"w"}},
    };
    for (const Case& c : cases) {
        NearestClause nc{5, NearestMode::DistinctVar, "n", "emb", expr(c.query), std::nullopt};
        EXPECT_EQ(nc.correlated_vars(), c.vars) << c.query;
    }
}

TEST(SyntaxExpr, AnalysesAndEquality) {
    struct Case {
        const char* text;
        bool aggregate;
        std::set<std::string> free;
    };
    // A property chain counts as its first name, so f.g.h gives f. The list of a comprehension is
    // read outside the scope of its variable, which is why "[v IN v | v]" still has v free.
    // Variables inside an aggregate are not collected: COALESCE(a, sum(b)) gives only a.
    const Case cases[] = {
        {"x.a + y", false, {"x", "y"}},
        {"1 + COUNT(*)", true, {}},
        {"COUNT(z)", true, {}},
        {"[v IN xs | v + w]", false, {"w", "xs"}},
        {"[v IN v | v]", false, {"v"}},
        {"[v IN xs WHERE v > u | v]", false, {"u", "xs"}},
        {"CASE WHEN a THEN b ELSE c END", false, {"a", "b", "c"}},
        {"COALESCE(a, sum(b))", true, {"a"}},
        {"{k: m.x, j: 2}", false, {"m"}},
        {"abs(f.g.h)", false, {"f"}},
        {"x IS NOT NULL", false, {"x"}},
    };
    for (const Case& c : cases) {
        Expr e = expr(c.text);
        EXPECT_EQ(e.contains_aggregate(), c.aggregate) << c.text;
        EXPECT_FALSE(e.contains_subquery()) << c.text;
        std::set<std::string> free;
        e.collect_free_vars(free);
        EXPECT_EQ(free, c.free) << c.text;
    }

    // Subqueries: an aggregate inside one does not count, nor does a subquery inside an aggregate.
    Query agg_body;
    agg_body.matches.push_back(MatchStatement::simple(node("n")));
    agg_body.returns = std::vector<ReturnItem>{ReturnItem{expr("count(*)"), std::nullopt}};
    Expr value_sub = Expr::ValueSubquery{Box<Query>(agg_body)};
    EXPECT_FALSE(value_sub.contains_aggregate());
    EXPECT_TRUE(value_sub.contains_subquery());
    // The search for subqueries stops at an aggregate, although its argument is one, while the
    // search for aggregates reports the aggregate itself.
    Expr collect = Expr::Agg{Aggregate{Aggregate::GeneralSet{
        AggregateKind::CollectList, SetQuantifier::All, Box<Expr>(value_sub)}}};
    EXPECT_FALSE(collect.contains_subquery());
    EXPECT_TRUE(collect.contains_aggregate());
    // CASE, unlike an aggregate, is searched through.
    Expr in_case = Expr::Case{{}, Box<Expr>(Expr::NotExists{Box<Query>(agg_body)})};
    EXPECT_TRUE(in_case.contains_subquery());
    std::set<std::string> none;
    // The body's own n must not show up as free in the enclosing expression.
    value_sub.collect_free_vars(none);
    EXPECT_TRUE(none.empty());

    // Equality follows the parsed tree, not the spelling: letter case in COUNT and redundant
    // parentheses vanish, while DISTINCT, operand order and integer against float literals count.
    EXPECT_EQ(expr("COUNT(x)"), expr("count(x)"));
    EXPECT_FALSE(expr("COUNT(x)") == expr("COUNT(DISTINCT x)"));
    EXPECT_FALSE(expr("COUNT(*)") == expr("COUNT(x)"));
    EXPECT_FALSE(expr("1") == expr("1.0"));
    EXPECT_EQ(expr("x"), expr("(x)"));
    EXPECT_FALSE(expr("a + b") == expr("b + a"));
    // Zeros of either sign are equal, also inside a list, so the comparison is by value and not by
    // bits.
    EXPECT_EQ(expr("[0.0]"), expr("[-0.0]"));
    // An explicit ELSE NULL is not the same tree as a missing ELSE.
    EXPECT_FALSE(expr("CASE WHEN a THEN 1 END") == expr("CASE WHEN a THEN 1 ELSE NULL END"));
    Query other = agg_body;
    // Subquery texts omit the limit, so these two print alike; equality has to compare whole
    // bodies.
    other.limit = 1;
    EXPECT_FALSE(value_sub == Expr(Expr::ValueSubquery{Box<Query>(other)}));
    EXPECT_EQ(value_sub, value_sub.clone());

    // A copy shares nothing with its source.
    Expr original = expr("a + b");
    Expr copy = original.clone();
    // Changes a node below the root, which a copy that shared its operands would pass on to the
    // original.
    copy.get_if<Expr::Binop>()->left->get_if<Expr::Var>()->name = "z";
    EXPECT_EQ(original.fmt(), "(a + b)");
    EXPECT_EQ(copy.fmt(), "(z + b)");
}

TEST(SyntaxQuery, EqualityDistinguishesAliasesNullsAndAbsentLists) {
    // Builds the same query each time except for the alias and the nulls order, so any inequality
    // below comes from those two.
    auto query_with = [](std::optional<std::string> alias, std::optional<NullsOrder> nulls) {
        Query q;
        q.matches.push_back(MatchStatement::simple(node("n")));
        q.returns = std::vector<ReturnItem>{ReturnItem{Expr::var("n"), alias}};
        q.order_by =
            std::vector<SortSpec>{SortSpec{SortKey{SortKey::Column{0}}, SortDir::Asc, nulls}};
        return q;
    };
    EXPECT_EQ(query_with("a", std::nullopt), query_with("a", std::nullopt));
    EXPECT_FALSE(query_with("a", std::nullopt) == query_with("b", std::nullopt));
    EXPECT_FALSE(query_with("a", std::nullopt) == query_with(std::nullopt, std::nullopt));
    EXPECT_FALSE(query_with("a", NullsOrder::First) == query_with("a", std::nullopt));
    Query absent = query_with("a", std::nullopt);
    Query empty = absent;
    // An absent list and an empty one are different states of group_by, and equality must keep
    // them apart.
    absent.group_by.reset();
    empty.group_by = std::vector<Expr>{};
    EXPECT_FALSE(absent == empty);
    EXPECT_FALSE(MatchStatement::simple(node("n")) == MatchStatement::optional(node("n")));
}

}  // namespace
}  // namespace mirelo
