/*
 * Checks label expressions built from names, star, top, empty, and, or and negation: their text,
 * equality, satisfies(), meet() and the conversion to and from label lists. Tables pin single
 * results, and two short recursive functions state the satisfies() rules again as a reference for
 * 20000 random pairs. The last test repeats many of the operations on a set of 300000 labels.
 * from_labels() nests to the right, so a long list is also a deep type.
 */
#include "model/label_type.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/result.h"
#include "small_stack.h"

namespace mirelo {
namespace {

LabelType Lb(std::string n) {
    return LabelType::label(std::move(n));
}
LabelType And(LabelType a, LabelType b) {
    return LabelType::make_and(std::move(a), std::move(b));
}
LabelType Or(LabelType a, LabelType b) {
    return LabelType::make_or(std::move(a), std::move(b));
}
LabelType Neg(LabelType a) {
    return LabelType::make_neg(std::move(a));
}
// The builders above take their arguments by value, so using one of these constants in an
// expression copies it.
const LabelType kStar = LabelType::Star{};
const LabelType kTop = LabelType::Top{};
const LabelType kEmpty = LabelType::Empty{};

TEST(LabelTypeText, EveryVariant) {
    struct Case {
        LabelType type;
        std::string text;
    };
    // Each And and Or brings its own parentheses and a negation adds another pair, hence `!((A |
    // B))`.
    const std::vector<Case> cases = {
        {Lb("Person"), "Person"},
        {kStar, "*"},
        {kTop, "⊤"},
        {kEmpty, "ε"},
        {And(Lb("Person"), Lb("Employee")), "(Person & Employee)"},
        {Or(Lb("A"), Neg(Lb("B"))), "(A | !(B))"},
        {Neg(Or(Lb("A"), Lb("B"))), "!((A | B))"},
        {LabelType::from_labels({"A", "B", "C"}), "(A & (B & C))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.type.fmt(), c.text);
        EXPECT_EQ(fmt::format("{}", c.type), c.text);
    }
    // debug() names the variants and quotes the labels, so a label called Top cannot be confused
    // with Top itself.
    EXPECT_EQ(And(Lb("A"), Neg(kTop)).debug(), "And(Label(\"A\"), Neg(Top))");
}

TEST(LabelTypeEquality, StructuralWithoutLaws) {
    EXPECT_EQ(And(Lb("A"), Lb("B")), And(Lb("A"), Lb("B")));
    // Order counts for ==, although each of these two types satisfies the other.
    EXPECT_NE(And(Lb("A"), Lb("B")), And(Lb("B"), Lb("A")));
    EXPECT_NE(And(Lb("A"), Lb("B")), Or(Lb("A"), Lb("B")));
    EXPECT_NE(Lb("A"), Lb("a"));
    EXPECT_NE(kStar, kTop);
    EXPECT_EQ(Neg(kEmpty), Neg(kEmpty));
    LabelType original = And(Lb("A"), Lb("B"));
    LabelType copy = original.clone();
    // Changes a label one level down in the copy; a clone that shared its children would change
    // the original too.
    copy.get_if<LabelType::And>()->right->get_if<LabelType::Label>()->name = "Z";
    EXPECT_EQ(original.fmt(), "(A & B)");
    EXPECT_EQ(copy.fmt(), "(A & Z)");
}

TEST(LabelTypeSatisfies, Rules) {
    // x is the element side and y the expression it is tested against, and the two are not
    // interchangeable: A satisfies top, but top does not satisfy A.
    struct Case {
        LabelType x, y;
        bool satisfied;
    };
    const std::vector<Case> cases = {
        // An unlabelled element side satisfies everything, negations included.
        {kStar, Lb("A"), true},
        {kStar, Neg(Lb("A")), true},
        {kStar, kEmpty, true},
        {Lb("A"), kStar, true},
        {Neg(Lb("A")), kTop, true},
        {And(Lb("A"), Lb("B")), Lb("B"), true},
        {And(Lb("A"), Lb("B")), And(Lb("A"), Lb("C")), false},
        {And(Lb("A"), Lb("B")), And(Lb("B"), Lb("A")), true},
        {Lb("A"), Or(Lb("B"), Lb("A")), true},
        {Lb("A"), Or(Lb("B"), Lb("C")), false},
        {Lb("A"), Lb("a"), false},
        {Lb("A"), Neg(Lb("B")), true},
        {Lb("A"), Neg(Lb("A")), false},
        {And(Lb("A"), Lb("B")), Neg(Lb("B")), false},
        {kEmpty, Lb("A"), true},
        {kEmpty, kEmpty, true},
        {Lb("A"), kEmpty, false},
        {kTop, Lb("A"), false},
        {kTop, Neg(Lb("A")), true},
        {Neg(Lb("A")), Lb("A"), false},
        // A disjunction on the element side may have the label when any alternative may.
        {Or(Lb("A"), Lb("B")), Lb("B"), true},
        {And(Lb("A"), kStar), Lb("Q"), true},
        {And(Lb("A"), kEmpty), Lb("Q"), true},
        {And(Lb("A"), Lb("B")), kEmpty, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LabelType::satisfies(c.x, c.y), c.satisfied) << c.x.fmt() << " ⊨ " << c.y.fmt();
    }
}

TEST(LabelTypeMeet, ConjunctsKeptOnceInOrder) {
    struct Case {
        LabelType p, q;
        std::string result;
    };
    // The conjuncts of p come first, then those of q not yet present: `A & B` with `B & C` gives
    // A, B, C. Top vanishes unless nothing else is there, while star stays as a conjunct.
    const std::vector<Case> cases = {
        {Lb("A"), Lb("A"), "A"},
        {Lb("A"), Lb("B"), "(A & B)"},
        {And(Lb("A"), Lb("B")), And(Lb("B"), Lb("C")), "(A & (B & C))"},
        {kTop, Or(Lb("A"), Lb("B")), "(A | B)"},
        {Neg(Lb("A")), kTop, "!(A)"},
        {kTop, kTop, "⊤"},
        {kStar, Lb("A"), "(* & A)"},
        {Lb("A"), Neg(Lb("A")), "(A & !(A))"},
        // Left-nested operands are flattened; an Or stays one conjunct.
        {And(And(Lb("A"), Lb("B")), Lb("C")), Or(Lb("A"), Lb("B")), "(A & (B & (C & (A | B))))"},
        {And(Lb("B"), Lb("A")), And(Lb("A"), Lb("B")), "(B & A)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LabelType::meet(c.p, c.q).fmt(), c.result) << c.p.fmt() << " ∧ " << c.q.fmt();
    }
    std::vector<const LabelType*> parts;
    // parts collects pointers, not copies, and this type is a temporary that is gone after the
    // statement, so only their number is looked at.
    And(And(Lb("A"), Lb("B")), Lb("C")).conjuncts(parts);
    EXPECT_EQ(parts.size(), 3u);
}

TEST(LabelTypeNames, FromLabelsAndBack) {
    EXPECT_EQ(LabelType::from_labels({"A"}), Lb("A"));
    std::vector<std::string> names = {"A", "B", "A"};
    LabelType set = LabelType::from_labels(names);
    EXPECT_EQ(set, And(Lb("A"), And(Lb("B"), Lb("A"))));  // duplicates stay
    EXPECT_EQ(set.conjunct_labels(), names);
    try {
        (void)LabelType::from_labels(std::span<const std::string>{});
        // Reached only when nothing was thrown; without it, an accepted empty list would pass
        // unnoticed.
        ADD_FAILURE() << "an empty label list was accepted";
    } catch (const InternalFault& fault) {
        EXPECT_STREQ(fault.what(), "label list must be non-empty");
    }

    using Refs = std::vector<std::string_view>;
    struct Case {
        LabelType type;
        Refs conjuncts;
        std::optional<Refs> disjuncts;
    };
    // Conjunct names are gathered past other kinds, so `A & *` still gives A. Disjunct names are
    // all or nothing: one alternative that is no label, as in `A | !(B)`, gives nullopt instead of
    // a partial list.
    const std::vector<Case> cases = {
        {Lb("A"), {"A"}, Refs{"A"}},
        {And(Lb("A"), kStar), {"A"}, std::nullopt},
        {And(And(Lb("A"), Neg(Lb("X"))), Lb("B")), {"A", "B"}, std::nullopt},
        {Or(Lb("A"), Or(Lb("B"), Lb("C"))), {}, Refs{"A", "B", "C"}},
        {Or(Or(Lb("A"), Lb("B")), Lb("C")), {}, Refs{"A", "B", "C"}},
        {Or(Lb("A"), Neg(Lb("B"))), {}, std::nullopt},
        {And(Lb("A"), Lb("B")), {"A", "B"}, std::nullopt},
        {kStar, {}, std::nullopt},
        {kTop, {}, std::nullopt},
        {kEmpty, {}, std::nullopt},
        {Neg(Lb("A")), {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.type.conjunct_label_refs(), c.conjuncts) << c.type.fmt();
        EXPECT_EQ(c.type.disjunct_label_refs(), c.disjuncts) << c.type.fmt();
    }
}

// The rules as they read, recursively: the reference for the iterative evaluation.
bool has_label_by_rule(const LabelType& x, const LabelType& y) {
    if (x.is<LabelType::Star>())
        return true;
    // And and Or are treated alike: a match on either side is enough.
    if (auto* a = x.get_if<LabelType::And>())
        return has_label_by_rule(*a->left, y) || has_label_by_rule(*a->right, y);
    if (auto* o = x.get_if<LabelType::Or>())
        return has_label_by_rule(*o->left, y) || has_label_by_rule(*o->right, y);
    auto* xl = x.get_if<LabelType::Label>();
    auto* yl = y.get_if<LabelType::Label>();
    if (xl != nullptr && yl != nullptr)
        return xl->name == yl->name;
    // Of the kinds left, only Empty counts as having the label; Top and a negation do not.
    return x.is<LabelType::Empty>();
}

bool satisfies_by_rule(const LabelType& x, const LabelType& y) {
    // Must come before y is taken apart. For star against `!(A)`, the Neg branch would return the
    // opposite of star against A, which is false, where the table above wants true.
    if (x.is<LabelType::Star>() || y.is<LabelType::Star>() || y.is<LabelType::Top>())
        return true;
    if (auto* a = y.get_if<LabelType::And>())
        return satisfies_by_rule(x, *a->left) && satisfies_by_rule(x, *a->right);
    if (auto* o = y.get_if<LabelType::Or>())
        return satisfies_by_rule(x, *o->left) || satisfies_by_rule(x, *o->right);
    if (auto* n = y.get_if<LabelType::Neg>())
        return !satisfies_by_rule(x, *n->operand);
    // Only a label or Empty can be left in y at this point.
    return has_label_by_rule(x, y);
}

LabelType random_expr(std::mt19937& rng, int depth) {
    static const char* kNames[] = {"A", "B", "C", "D"};
    // At depth 0 only picks 0 to 3 remain, which build no subexpressions, and so the recursion
    // ends.
    const unsigned pick = rng() % (depth == 0 ? 4 : 7);
    switch (pick) {
        case 0:
            return Lb(kNames[rng() % 4]);
        case 1:
            return rng() % 4 == 0 ? kStar : Lb(kNames[rng() % 4]);
        case 2:
            return rng() % 2 ? kTop : kEmpty;
        case 3:
            return Lb(kNames[rng() % 4]);
        case 4:
            // C++ leaves the order in which arguments are evaluated open, so the same seed may
            // build different expressions under different compilers.
            return And(random_expr(rng, depth - 1), random_expr(rng, depth - 1));
        case 5:
            return Or(random_expr(rng, depth - 1), random_expr(rng, depth - 1));
        default:
            return Neg(random_expr(rng, depth - 1));
    }
}

// Element sides: any expression, or a label set long enough to be looked up through a hash set.
LabelType random_element(std::mt19937& rng) {
    if (rng() % 2)
        return random_expr(rng, 3);
    std::vector<std::string> names;
    // Gives 1 to 40 labels drawn from 26 letters, so repeats occur and many names lie outside the
    // A to D of random_expr().
    const unsigned n = 1 + rng() % 40;
    for (unsigned i = 0; i < n; ++i)
        names.push_back(std::string(1, static_cast<char>('A' + rng() % 26)));
    return LabelType::from_labels(names);
}

TEST(LabelTypeSatisfies, AgreesWithTheRulesOnRandomTypes) {
    std::mt19937 rng(15);
    for (int i = 0; i < 20000; ++i) {
        const LabelType x = random_element(rng);
        // Two thirds of the expressions are random trees; the rest are built like an element side,
        // so that long label sets also meet each other.
        const LabelType y = rng() % 3 ? random_expr(rng, 4) : random_element(rng);
        ASSERT_EQ(LabelType::satisfies(x, y), satisfies_by_rule(x, y))
            << x.fmt() << " ⊨ " << y.fmt();
    }
}

// An element may carry tens of thousands of labels; none of these may recurse per label.
void many_labels() {
    std::vector<std::string> names;
    for (int i = 0; i < 300000; ++i)
        names.push_back("L" + std::to_string(i));
    // The last name sits 299999 levels down, so copying, comparing and, when the function returns,
    // destroying the type all meet that depth.
    LabelType set = LabelType::from_labels(names);
    LabelType same = set;
    // A failing EXPECT_EQ would print both huge values; EXPECT_TRUE on the comparison does not.
    EXPECT_TRUE(set == same);
    EXPECT_TRUE(LabelType::satisfies(set, Lb("L299999")));
    EXPECT_FALSE(LabelType::satisfies(set, Lb("M")));
    // The whole set as the expression, as conformance to an inferred type asks.
    EXPECT_TRUE(LabelType::satisfies(set, same));
    names.push_back("M");
    EXPECT_FALSE(LabelType::satisfies(set, LabelType::from_labels(names)));
    // Back to the 300000 names that set holds, since the size checks below compare with this list.
    names.pop_back();
    // M ends up innermost under 50000 Ors. The first test of it has to rule out each alternative,
    // and the second finds its match only at the bottom.
    LabelType any = Lb("M");
    for (int i = 0; i < 50000; ++i)
        any = Or(Lb("N" + std::to_string(i)), std::move(any));
    EXPECT_FALSE(LabelType::satisfies(set, any));
    EXPECT_TRUE(LabelType::satisfies(Lb("M"), any));
    EXPECT_TRUE(set.debug().starts_with(R"(And(Label("L0"), And(Label("L1"), And(Label("L2"))"));
    EXPECT_EQ(set.conjunct_labels().size(), names.size());
    EXPECT_EQ(set.fmt().substr(0, 12), "(L0 & (L1 & ");
    std::vector<const LabelType*> parts;
    set.conjuncts(parts);
    EXPECT_EQ(parts.size(), names.size());
    // Meeting a label set with itself drops every repeated conjunct, in linear time.
    EXPECT_TRUE(LabelType::meet(set, same) == set);
    EXPECT_EQ(LabelType::meet(set, Lb("M")).conjunct_labels().back(), "M");
}

TEST(LabelTypeDepth, ElementWithManyLabels) {
    small_stack::run([] { many_labels(); });
}

}  // namespace
}  // namespace mirelo
