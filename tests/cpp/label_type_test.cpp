#include "model/label_type.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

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
const LabelType kStar = LabelType::Star{};
const LabelType kTop = LabelType::Top{};
const LabelType kEmpty = LabelType::Empty{};

TEST(LabelTypeText, EveryVariant) {
    struct Case {
        LabelType type;
        std::string text;
    };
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
    EXPECT_EQ(And(Lb("A"), Neg(kTop)).debug(), "And(Label(\"A\"), Neg(Top))");
}

TEST(LabelTypeEquality, StructuralWithoutLaws) {
    EXPECT_EQ(And(Lb("A"), Lb("B")), And(Lb("A"), Lb("B")));
    EXPECT_NE(And(Lb("A"), Lb("B")), And(Lb("B"), Lb("A")));
    EXPECT_NE(And(Lb("A"), Lb("B")), Or(Lb("A"), Lb("B")));
    EXPECT_NE(Lb("A"), Lb("a"));
    EXPECT_NE(kStar, kTop);
    EXPECT_EQ(Neg(kEmpty), Neg(kEmpty));
    LabelType original = And(Lb("A"), Lb("B"));
    LabelType copy = original.clone();
    copy.get_if<LabelType::And>()->right->get_if<LabelType::Label>()->name = "Z";
    EXPECT_EQ(original.fmt(), "(A & B)");
    EXPECT_EQ(copy.fmt(), "(A & Z)");
}

TEST(LabelTypeSatisfies, Rules) {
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

TEST(LabelTypeDepth, ElementWithManyLabels) {
    // An element may carry tens of thousands of labels; none of these may recurse per label.
    std::vector<std::string> names;
    for (int i = 0; i < 300000; ++i)
        names.push_back("L" + std::to_string(i));
    LabelType set = LabelType::from_labels(names);
    LabelType same = set;
    EXPECT_TRUE(set == same);
    EXPECT_TRUE(LabelType::satisfies(set, Lb("L299999")));
    EXPECT_FALSE(LabelType::satisfies(set, Lb("M")));
    EXPECT_EQ(set.conjunct_labels().size(), names.size());
    EXPECT_EQ(set.fmt().substr(0, 12), "(L0 & (L1 & ");
    std::vector<const LabelType*> parts;
    set.conjuncts(parts);
    EXPECT_EQ(parts.size(), names.size());
    // Meeting a label set with itself drops every repeated conjunct, in linear time.
    EXPECT_TRUE(LabelType::meet(set, same) == set);
    EXPECT_EQ(LabelType::meet(set, Lb("M")).conjunct_labels().back(), "M");
}

}  // namespace
}  // namespace mirelo
