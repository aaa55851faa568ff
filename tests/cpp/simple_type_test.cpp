/*
 * Checks SimpleType's text form, equality, algebra and its typing of values, mostly with tables of
 * cases run in a loop whose failure message prints the operands. Short helpers build the unions,
 * groups, lists and records that the tables share. Conformance, emptiness and debug text are also
 * compared on random types with plain recursive rules kept in the reference namespace. The last
 * tests go 200000 levels deep, the nested lists on a thread with a small stack, so that a pass
 * recursing once per level fails.
 */
#include "typing/simple_type.h"

#include "model/value.h"
#include "small_stack.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace mirelo {
namespace {

const SimpleType kInt = SimpleType::Z{};
const SimpleType kFloat = SimpleType::F{};
const SimpleType kBool = SimpleType::B{};
const SimpleType kStr = SimpleType::S{};
const SimpleType kStar = SimpleType::Star{};
const SimpleType kNull = SimpleType::Null{};
const SimpleType kZero = SimpleType::Zero{};

// The tables rely on this node keeping both members as given: U(kZero, kInt) must still hold its
// Zero, and U(kInt, kStr) must differ from U(kStr, kInt). Use union_ or unite_distinct where the
// members should be simplified.
SimpleType U(SimpleType a, SimpleType b) {
    return SimpleType::make_union(std::move(a), std::move(b));
}
SimpleType L(SimpleType t) {
    return SimpleType::list(std::move(t));
}
SimpleType G(SimpleType t) {
    return SimpleType::group(std::move(t));
}
SimpleType R(TypeMap fields) {
    return SimpleType::record(std::move(fields));
}

// Record fields print by name, not in the order written, so name and age come out as age, name.
// The text hides how a union is nested, which is why tests that care about nesting compare with ==
// or debug().
TEST(SimpleTypeText, EveryVariant) {
    struct Case {
        SimpleType type;
        std::string text;
    };
    const std::vector<Case> cases = {
        {kInt, "int"},
        {kFloat, "float"},
        {kBool, "bool"},
        {kStr, "str"},
        {kStar, "*"},
        {kNull, "null"},
        {kZero, "⊥"},
        {SimpleType::Node{}, "node"},
        {SimpleType::Edge{}, "edge"},
        {SimpleType::Path{}, "path"},
        {SimpleType::Date{}, "date"},
        {SimpleType::LocalDatetime{}, "local datetime"},
        {U(kInt, kStr), "int | str"},
        // No parentheses: nested unions print as one flat chain, either nesting.
        {U(U(kInt, kStr), kInt), "int | str | int"},
        {U(kInt, U(kStr, kNull)), "int | str | null"},
        {G(kInt), "group<int>"},
        {L(U(kInt, kNull)), "[int | null]"},
        {L(L(kStr)), "[[str]]"},
        {R({}), "{}"},
        {R({{"name", kStr}, {"age", U(kInt, kNull)}}), "{age int | null, name str}"},
        // Byte order: upper case before lower case, a prefix before its extensions.
        {R({{"b", kInt}, {"B", kInt}, {"ab", kInt}, {"a", kInt}}), "{B int, a int, ab int, b int}"},
        {R({{"r", R({{"x", kBool}})}}), "{r {x bool}}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.type.fmt(), c.text) << c.type.debug();
        // The formatter has to insert exactly the text of fmt(); the angle brackets would show
        // stray padding on either side.
        EXPECT_EQ(fmt::format("<{}>", c.type), "<" + c.text + ">");
    }
}

TEST(SimpleTypeText, DebugNamesVariantsAndPayloads) {
    // Unlike fmt(), the debug text shows nesting and variant names, so an int appears as Z.
    EXPECT_EQ(U(kInt, R({{"a", L(kNull)}})).debug(), "Union(Z, Record({\"a\": List(Null)}))");
    // Pins the tag number: LocalDatetime is the last of sixteen variants counted from 0.
    // reference::debug indexes its name table by the same numbers, so reordering the variants
    // breaks both.
    EXPECT_EQ(SimpleType(SimpleType::LocalDatetime{}).tag(), 15u);
    EXPECT_EQ(SimpleType(SimpleType::LocalDatetime{}).debug(), "LocalDatetime");
}

TEST(SimpleTypeText, EntryTexts) {
    // The entries are what fmt() would put between the braces, one string per field and in the
    // same name order.
    EXPECT_EQ(simple_type_record_entry_texts({{"b", kStr}, {"a", U(kInt, kNull)}}),
              (std::vector<std::string>{"a int | null", "b str"}));
    EXPECT_TRUE(simple_type_record_entry_texts({}).empty());
}

// Equality compares the trees node by node. Swapping the members of a union or nesting them
// differently gives an unequal type, even where both admit the same values.
TEST(SimpleTypeEquality, StructuralWithoutLaws) {
    struct Case {
        SimpleType a, b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {kInt, kInt, true},
        {kInt, kFloat, false},
        {kStar, kInt, false},
        {U(kInt, kStr), U(kInt, kStr), true},
        {U(kInt, kStr), U(kStr, kInt), false},
        {U(U(kInt, kStr), kNull), U(kInt, U(kStr, kNull)), false},
        {G(kInt), L(kInt), false},
        {L(kInt), L(kInt), true},
        {R({{"a", kInt}}), R({{"a", kInt}}), true},
        {R({{"a", kInt}}), R({{"b", kInt}}), false},
        {R({{"a", kInt}}), R({{"a", kInt}, {"b", kInt}}), false},
        {R({{"a", kInt}}), R({{"a", kStr}}), false},
        {R({}), R({}), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.debug() << " vs " << c.b.debug();
        // The swapped comparison catches an answer that depends on the side, for example a record
        // whose fields are only a subset of the other's.
        EXPECT_EQ(c.b == c.a, c.equal) << c.b.debug() << " vs " << c.a.debug();
    }
}

TEST(SimpleTypeEquality, CloneSharesNothing) {
    SimpleType original = R({{"a", L(U(kInt, kNull))}});
    SimpleType copy = original.clone();
    ASSERT_EQ(copy, original);
    // The reference names the pointer inside the copy, and the assignment below writes to what it
    // points at. If clone() shared that element, the original would print [str] as well.
    auto& list =
        copy.get_if<SimpleType::Record>()->fields.at("a").get_if<SimpleType::List>()->element;
    *list = kStr;
    EXPECT_EQ(original.fmt(), "{a [int | null]}");
    EXPECT_EQ(copy.fmt(), "{a [str]}");
}

// union_ drops a Zero operand and returns one operand when the two are equal; otherwise it joins
// them in the order given, so str with int stays str | int.
TEST(SimpleTypeAlgebra, Union) {
    struct Case {
        SimpleType a, b;
        std::string result;
    };
    const std::vector<Case> cases = {
        {kZero, kZero, "⊥"},
        {kZero, kInt, "int"},
        {kInt, kZero, "int"},
        {kInt, kInt, "int"},
        {kInt, kStr, "int | str"},
        {kStr, kInt, "str | int"},
        // Only the top level is compared: a member equal to b is not found.
        {U(kInt, kStr), kInt, "int | str | int"},
        {U(kInt, kStr), U(kInt, kStr), "int | str"},
        {kNull, kNull, "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SimpleType::union_(c.a, c.b).fmt(), c.result) << c.a.fmt() << " ∪ " << c.b.fmt();
    }
    // The text of the table cannot show nesting, so this compares structure: the left operand
    // stays whole and the new member goes on the right.
    EXPECT_EQ(SimpleType::union_(U(kInt, kStr), kInt), U(U(kInt, kStr), kInt));
}

// Star gives back the other operand and unequal scalars give Zero. Lists and groups meet inside
// their wrapper, so [int] with [str] is a list of Zero rather than Zero itself. Records need the
// same keys. Where unions meet, the surviving members follow the left operand: int | null with
// null | int gives int | null.
TEST(SimpleTypeAlgebra, Meet) {
    struct Case {
        SimpleType a, b;
        SimpleType result;
    };
    const std::vector<Case> cases = {
        {kStar, U(kInt, kStr), U(kInt, kStr)},
        {U(kInt, kStr), kStar, U(kInt, kStr)},
        {kInt, kFloat, kZero},
        {kInt, kInt, kInt},
        {kNull, kNull, kNull},
        {U(kInt, kStr), kStr, kStr},
        {kStr, U(kInt, kStr), kStr},
        {U(kInt, kNull), U(kNull, kInt), U(kInt, kNull)},
        {L(kInt), L(kStr), L(kZero)},
        {L(kStar), L(kInt), L(kInt)},
        {G(U(kInt, kNull)), G(kInt), G(kInt)},
        {G(kInt), L(kInt), kZero},
        {R({{"a", kInt}}), R({{"b", kInt}}), kZero},
        {R({{"a", kInt}}), R({{"a", kInt}, {"b", kInt}}), kZero},
        {R({{"a", U(kInt, kNull)}}), R({{"a", kInt}}), R({{"a", kInt}})},
        // A field that meets to Zero stays in the record.
        {R({{"a", kInt}, {"b", kStr}}), R({{"a", kFloat}, {"b", kStr}}),
         R({{"a", kZero}, {"b", kStr}})},
        {R({}), R({}), R({})},
        {SimpleType::Date{}, SimpleType::LocalDatetime{}, kZero},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SimpleType::meet(c.a, c.b), c.result)
            << c.a.fmt() << " ∩ " << c.b.fmt() << " gave " << SimpleType::meet(c.a, c.b).fmt();
    }
    // A list of Zero is not equal to Zero, yet it counts as empty, so a caller asking whether a
    // meet has failed needs is_empty() and not a comparison with Zero.
    EXPECT_TRUE(SimpleType::meet(L(kInt), L(kStr)).is_empty());
}

// The keys are compared in step until one map runs out, so false does not prove equal key sets: {}
// against {a} is false too. The caller has to compare the sizes as well.
TEST(SimpleTypeAlgebra, RecordKeysDiffer) {
    struct Case {
        TypeMap a, b;
        bool differ;
    };
    const std::vector<Case> cases = {
        {{{"a", kInt}}, {{"a", kStr}}, false},
        {{{"a", kInt}}, {{"ab", kInt}}, true},
        {{{"a", kInt}, {"b", kInt}}, {{"a", kInt}, {"c", kInt}}, true},
        {{{"a", kInt}}, {{"a", kInt}, {"b", kInt}}, false},  // the shorter runs out first
        {{}, {{"a", kInt}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(record_keys_differ(c.a, c.b), c.differ);
}

// A null counts at any depth, and Star contains it. Emptiness differs by shape: a union is empty
// only if both members are, a record as soon as one field is, and a record without fields is not
// empty.
TEST(SimpleTypeAlgebra, NullAndEmptiness) {
    struct Case {
        SimpleType type;
        bool contains_null, empty;
    };
    const std::vector<Case> cases = {
        {kStar, true, false},           {kNull, true, false},
        {kZero, false, true},           {kInt, false, false},
        {U(kInt, kNull), true, false},  {L(kNull), true, false},
        {G(kStar), true, false},        {R({{"a", kNull}}), true, false},
        {R({}), false, false},          {G(kZero), false, true},
        {L(kZero), false, true},        {R({{"a", kInt}, {"b", kZero}}), false, true},
        {U(kZero, kInt), false, false}, {U(kZero, L(kZero)), false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.type.contains_null(), c.contains_null) << c.type.fmt();
        EXPECT_EQ(c.type.is_empty(), c.empty) << c.type.fmt();
    }
}

// The relation asks whether some member of x could fit y, so int | str conforms to str. It is not
// symmetric: Zero conforms to int, but int does not conform to Zero.
TEST(SimpleTypeAlgebra, MayConformTo) {
    struct Case {
        SimpleType x, y;
        bool conforms;
    };
    const std::vector<Case> cases = {
        {kZero, kInt, true},
        {kInt, kZero, false},
        {kStar, kInt, true},
        {kInt, kStar, true},
        {kInt, kInt, true},
        {kInt, kFloat, false},  // no numeric widening
        {U(kInt, kStr), kStr, true},
        {U(kInt, kStr), kBool, false},
        {kInt, U(kStr, kNull), false},
        {kInt, U(kStr, kInt), true},
        {kNull, U(kInt, kNull), true},
        {kNull, kInt, false},
        {kNull, kStar, true},
        {L(kInt), L(kStar), true},
        {L(kInt), L(kStr), false},
        {L(kInt), kInt, false},
        {G(kInt), L(kInt), false},
        {G(kInt), G(U(kStr, kInt)), true},
        {R({{"a", kInt}}), R({{"a", kInt}, {"b", kInt}}), false},
        {R({{"a", kInt}}), R({{"a", U(kInt, kNull)}}), true},
        {R({{"a", kInt}}), R({{"b", kInt}}), false},
        {R({{"a", kInt}}), R({{"a", kStr}}), false},
        {R({}), R({}), true},
        {U(kZero, kInt), kStr, true},  // the Zero member conforms to anything
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SimpleType::may_conform_to(c.x, c.y), c.conforms)
            << c.x.fmt() << " <: " << c.y.fmt();
    }
}

Value list_of(std::vector<Value> items) {
    return Value::List{std::move(items)};
}

// The recursive rules the explicit-stack answers replace, as references.
namespace reference {

// Flattens nested unions left to right, so (int | str) | null gives int, str, null. A type that is
// no union is its own single member, hence the result is never empty. The pointers refer into t,
// which must outlive them.
std::vector<const SimpleType*> members(const SimpleType& t) {
    if (auto* u = t.get_if<SimpleType::Union>()) {
        auto out = members(*u->first);
        for (auto* m : members(*u->second))
            out.push_back(m);
        return out;
    }
    return {&t};
}

// Declared ahead because leaf() calls it for the contents of groups, lists and records, while it
// reaches leaf() through member().
bool may_conform_to(const SimpleType& x, const SimpleType& y);

// Compares one member of x with one member of y, neither of them a union. Wrappers must match in
// kind, and their contents go back through the full rule.
bool leaf(const SimpleType& x, const SimpleType& y) {
    // member() tests y for Star only as a whole; a Star among the members of a union, as in str |
    // *, is caught here.
    if (y.is<SimpleType::Star>())
        return true;
    if (auto* g = y.get_if<SimpleType::Group>()) {
        auto* h = x.get_if<SimpleType::Group>();
        return h != nullptr && may_conform_to(*h->inner, *g->inner);
    }
    if (auto* l = y.get_if<SimpleType::List>()) {
        auto* m = x.get_if<SimpleType::List>();
        return m != nullptr && may_conform_to(*m->element, *l->element);
    }
    auto* rx = x.get_if<SimpleType::Record>();
    auto* ry = y.get_if<SimpleType::Record>();
    if (rx != nullptr && ry != nullptr) {
        // With equal sizes, finding each key of x in y proves the key sets are the same. Without
        // this test {a} would conform to {a, b}.
        if (rx->fields.size() != ry->fields.size())
            return false;
        for (const auto& [name, field] : rx->fields) {
            auto it = ry->fields.find(name);
            if (it == ry->fields.end() || !may_conform_to(field, it->second))
                return false;
        }
        return true;
    }
    // What is left is a scalar y, or a record facing something else, so plain equality decides and
    // no numeric widening happens.
    return x == y;
}

// Here x is a single member, while y may still be a union. A Zero on the left conforms even if no
// member of y is Zero, so it has to be settled before leaf() compares for equality.
bool member(const SimpleType& x, const SimpleType& y) {
    if (x.is<SimpleType::Star>() || y.is<SimpleType::Star>() || x.is<SimpleType::Zero>())
        return true;
    for (auto* m : members(y))
        if (leaf(x, *m))
            return true;
    return false;
}

// One fitting member of x is enough: int | str to str fails on int, then succeeds on str.
bool may_conform_to(const SimpleType& x, const SimpleType& y) {
    if (x.is<SimpleType::Star>() || y.is<SimpleType::Star>())
        return true;
    for (auto* m : members(x))
        if (member(*m, y))
            return true;
    return false;
}

bool is_empty(const SimpleType& t) {
    if (t.is<SimpleType::Zero>())
        return true;
    if (auto* u = t.get_if<SimpleType::Union>())
        return is_empty(*u->first) && is_empty(*u->second);
    if (auto* g = t.get_if<SimpleType::Group>())
        return is_empty(*g->inner);
    if (auto* l = t.get_if<SimpleType::List>())
        return is_empty(*l->element);
    if (auto* r = t.get_if<SimpleType::Record>()) {
        // One empty field empties the record, since a value would need that field. With no fields
        // the loop does not run and the answer is false.
        for (const auto& [name, field] : r->fields)
            if (is_empty(field))
                return true;
    }
    return false;
}

// Rebuilds the debug text by plain recursion. The name table is indexed by tag(), so its order
// must follow the variant order. Field names are quoted without escaping, which suffices for the
// names a and b that the random types use.
std::string debug(const SimpleType& t) {
    static const char* kNames[] = {
        "Z",     "F",    "B",      "S",    "Star", "Null", "Zero", "Union",
        "Group", "List", "Record", "Node", "Edge", "Path", "Date", "LocalDatetime"};
    std::string out = kNames[t.tag()];
    if (auto* u = t.get_if<SimpleType::Union>())
        out += "(" + debug(*u->first) + ", " + debug(*u->second) + ")";
    else if (auto* g = t.get_if<SimpleType::Group>())
        out += "(" + debug(*g->inner) + ")";
    else if (auto* l = t.get_if<SimpleType::List>())
        out += "(" + debug(*l->element) + ")";
    else if (auto* r = t.get_if<SimpleType::Record>()) {
        out += "({";
        bool first = true;
        for (const auto& [name, field] : r->fields) {
            out += first ? "" : ", ";
            first = false;
            out += "\"" + name + "\": " + debug(field);
        }
        out += "})";
    }
    return out;
}

}  // namespace reference

// Draws a type nested at most depth levels below the top. Out of ten draws, four give a leaf, two
// a union, one a group, two a list and one a record.
SimpleType random_type(std::mt19937& rng, int depth) {
    static const SimpleType kLeaves[] = {kInt, kFloat, kStr, kStar, kNull, kZero};
    // At depth 0 the choice is fixed to case 0, a leaf, which ends the recursion.
    switch (depth > 0 ? rng() % 10 : 0) {
        case 0:
        case 1:
        case 2:
        case 3:
            return kLeaves[rng() % 6];
        case 4:
        case 5:
            return U(random_type(rng, depth - 1), random_type(rng, depth - 1));
        case 6:
            return G(random_type(rng, depth - 1));
        case 7:
        case 8:
            return L(random_type(rng, depth - 1));
        default: {
            // Each field is present with an even chance, so records with no field, one field and
            // both fields occur, and key sets often differ between two types.
            TypeMap fields;
            for (const char* name : {"a", "b"})
                if (rng() % 2)
                    fields.emplace(name, random_type(rng, depth - 1));
            return R(std::move(fields));
        }
    }
}

TEST(SimpleTypeAlgebra, ConformanceAndEmptinessAgreeWithTheRulesOnRandomTypes) {
    // The fixed seed makes a failing pair come up again on the next run of the same build.
    std::mt19937 rng(15);
    int conforming = 0;
    for (int i = 0; i < 50000; ++i) {
        const SimpleType x = random_type(rng, 4);
        // Two independent types seldom agree deep down. Reusing x for about a quarter of the
        // pairs, some 12500, makes sure that long successful comparisons are tested, since a type
        // conforms to itself.
        const SimpleType y = rng() % 4 == 0 ? x : random_type(rng, 4);
        const bool expected = reference::may_conform_to(x, y);
        conforming += expected;
        ASSERT_EQ(SimpleType::may_conform_to(x, y), expected) << x.fmt() << " to " << y.fmt();
        ASSERT_EQ(x.is_empty(), reference::is_empty(x)) << x.fmt();
        ASSERT_EQ(x.debug(), reference::debug(x));
    }
    // Guards the sample rather than the code under test: both answers must occur more than 10000
    // times, or agreement with the reference would prove little.
    EXPECT_GT(conforming, 10000);
    EXPECT_LT(conforming, 40000);
}

// A null value types as Zero here, which is why it vanishes from a list but leaves [⊥] when it is
// alone. An empty list has no element to go by and gets [*].
TEST(SimpleTypeOfValue, EveryKind) {
    Value::Record rec;
    rec.fields.emplace("name", Value::Str{"x"});
    rec.fields.emplace("age", Value::Null{});
    struct Case {
        Value value;
        std::string type;
    };
    const std::vector<Case> cases = {
        {Value::Null{}, "⊥"},
        {Value::Int{1}, "int"},
        {Value::Float{1.5}, "float"},
        {Value::Str{"a"}, "str"},
        {Value::Bool{true}, "bool"},
        {Value::Node{3}, "*"},
        {Value::Edge{3}, "*"},
        {Value::Path{{Value::Node{1}}}, "*"},
        {Value::Date{0}, "date"},
        {Value::LocalDatetime{0}, "local datetime"},
        {list_of({}), "[*]"},
        {list_of({Value::Int{1}, Value::Int{2}}), "[int]"},
        // Left to right; a repeat of the whole accumulator adds nothing, a null vanishes.
        {list_of({Value::Int{1}, Value::Str{"a"}, Value::Int{2}}), "[int | str | int]"},
        {list_of({Value::Int{1}, Value::Null{}, Value::Int{2}}), "[int]"},
        {list_of({Value::Null{}, Value::Str{"a"}}), "[str]"},
        {list_of({Value::Null{}}), "[⊥]"},
        {list_of({list_of({}), list_of({Value::Int{1}})}), "[[*] | [int]]"},
        {rec, "{age ⊥, name str}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(simple_type_of_value(c.value).fmt(), c.type) << c.value.debug_text();
}

// The given type comes first and the value types are joined to it in order. Starting from Zero
// leaves no trace, and with no values the start type is the result.
TEST(SimpleTypeOfValue, UnionOfValueTypesStartsFromGivenType) {
    std::vector<Value> values = {Value::Int{1}, Value::Str{"s"}};
    EXPECT_EQ(union_of_value_types({}, SimpleType::B{}).fmt(), "bool");
    EXPECT_EQ(union_of_value_types(values, SimpleType::B{}).fmt(), "bool | int | str");
    EXPECT_EQ(union_of_value_types(values, SimpleType::Zero{}).fmt(), "int | str");
}

// Two differences from simple_type_of_value: null keeps its own type, and a member already present
// is not added again. So 1, "a", 2, "b" gives [int | str]. Each nested list collects its members
// in its own order, as [float | int] shows.
TEST(SimpleTypeOfValue, DataTypesTypeNullAsNullAndListEachMemberOnce) {
    Value::Record rec;
    rec.fields.emplace("name", Value::Str{"x"});
    rec.fields.emplace("age", Value::Null{});
    struct Case {
        Value value;
        std::string type;
    };
    const std::vector<Case> cases = {
        {Value::Null{}, "null"},
        {Value::Int{1}, "int"},
        {Value::Node{3}, "*"},
        {list_of({}), "[*]"},
        {list_of({Value::Int{1}, Value::Str{"a"}, Value::Int{2}, Value::Str{"b"}}), "[int | str]"},
        {list_of({Value::Int{1}, Value::Null{}, Value::Int{2}}), "[int | null]"},
        {list_of({Value::Null{}}), "[null]"},
        {list_of({list_of({}), list_of({Value::Int{1}}), list_of({})}), "[[*] | [int]]"},
        {list_of({Value::Int{1}, Value::Float{1},
                  list_of({Value::Float{2}, Value::Int{3}, Value::Float{4}})}),
         "[int | float | [float | int]]"},
        {rec, "{age null, name str}"},
        {list_of({rec, rec}), "[{age null, name str}]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(data_type_of_value(c.value).fmt(), c.type) << c.value.debug_text();
}

// Splits b into its members and appends those that a lacks, skipping Zero: int | float with str |
// int adds only str. Members are compared whole, so [int] and [int | float] both stay.
TEST(SimpleTypeAlgebra, UniteDistinctAddsOnlyMissingMembers) {
    struct Case {
        SimpleType a, b;
        std::string united;
    };
    const std::vector<Case> cases = {
        {kZero, kZero, "⊥"},
        {kZero, kInt, "int"},
        {kInt, kZero, "int"},
        {kInt, kInt, "int"},
        {kInt, kFloat, "int | float"},
        {U(kInt, kFloat), kInt, "int | float"},
        {U(kInt, kFloat), kFloat, "int | float"},
        {U(kInt, kFloat), U(kStr, kInt), "int | float | str"},
        {U(kInt, kFloat), U(kZero, U(kStr, kStr)), "int | float | str"},
        {L(kInt), L(U(kInt, kFloat)), "[int] | [int | float]"},
        {kZero, U(kInt, kInt), "int"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SimpleType::unite_distinct(c.a, c.b).fmt(), c.united)
            << c.a.fmt() << " with " << c.b.fmt();
    }
    // Folding many values of two shapes keeps two members, where union_ keeps every one.
    SimpleType folded = kZero;
    // Step 0 yields int, step 1 adds float, and the other 998 steps must change nothing.
    for (int i = 0; i < 1000; ++i)
        folded = SimpleType::unite_distinct(std::move(folded), i % 2 ? kFloat : kInt);
    EXPECT_EQ(folded, U(kInt, kFloat));
}

// Wraps 0 in lists that each also hold a null, so two levels type as [[int | null] | null]. The
// value and its types are locals, so they are also destroyed on the calling thread's stack. It
// returns void because ASSERT_NE leaves the function with a bare return.
void types_of_deep_value(int levels) {
    Value deep(Value::Int{0});
    for (int i = 0; i < levels; ++i) {
        Value::List level;  // pushed, not listed: an initializer list would copy the depth
        level.items.push_back(std::move(deep));
        level.items.push_back(Value::Null{});
        deep = Value(std::move(level));
    }
    SimpleType t = data_type_of_value(deep);
    SimpleType copy = t;
    EXPECT_TRUE(copy == t);
    int depth = 0;
    // Walks down in a loop, so the check itself needs no stack per level. It follows the first
    // union member and stops at the first type that is not a list, the int at the bottom.
    for (const SimpleType* x = &copy; auto* l = x->get_if<SimpleType::List>(); ++depth) {
        const auto* u = l->element->get_if<SimpleType::Union>();
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(*u->second, kNull);
        x = u->first.get();
    }
    EXPECT_EQ(depth, levels);
    // The checker's typing: a null adds nothing to a list's element type.
    const SimpleType checked = simple_type_of_value(deep);
    depth = 0;
    const SimpleType* x = &checked;
    // No union lies between the levels this time, because the nulls added nothing, so each element
    // is directly the next list.
    for (; auto* l = x->get_if<SimpleType::List>(); ++depth)
        x = l->element.get();
    EXPECT_EQ(depth, levels);
    EXPECT_EQ(*x, kInt);
    // Conformance and emptiness answer along the whole depth.
    EXPECT_TRUE(SimpleType::may_conform_to(t, copy));
    // At each level the list on the left has to find its match beside the null in t's union.
    EXPECT_TRUE(SimpleType::may_conform_to(checked, t));
    SimpleType strs = kStr;
    SimpleType empty = kZero;
    for (int i = 0; i < levels; ++i) {
        strs = L(std::move(strs));
        empty = L(std::move(empty));
    }
    EXPECT_FALSE(SimpleType::may_conform_to(t, strs));  // decided at the bottom
    EXPECT_FALSE(SimpleType::may_conform_to(checked, strs));
    EXPECT_TRUE(SimpleType::may_conform_to(strs, strs));
    EXPECT_FALSE(t.is_empty());
    EXPECT_TRUE(empty.is_empty());
    // Each level adds "List(" and ")", six characters, around the final S: 20000 levels give
    // 120001.
    EXPECT_EQ(strs.debug().size(), 6 * static_cast<size_t>(levels) + 1);
}

// At 200000 levels a stack of one mebibyte leaves about 5 bytes per level, too little for one call
// each.
TEST(SimpleTypeDepth, TypesAsDeepAsTheirDataAreBuiltCopiedAndDropped) {
    for (int levels : {20000, 200000})
        small_stack::run([levels] { types_of_deep_value(levels); });
}

TEST(SimpleTypeDepth, LongUnionChainPrintsComparesAndDrops) {
    // A list value of many record shapes types as a long left-nested union; printing,
    // comparing and dropping it must not recurse once per member.
    constexpr int kDepth = 200000;
    // Called twice to get two separately built chains, so that the comparison below has to go
    // through the members.
    auto build = [] {
        SimpleType chain = kInt;
        for (int i = 0; i < kDepth; ++i) {
            // Each record has a key of its own and never equals the chain so far, so union_ adds
            // it on the right. The int ends up innermost on the left.
            chain = SimpleType::union_(std::move(chain), R({{std::to_string(i), kInt}}));
        }
        return chain;
    };
    SimpleType a = build();
    SimpleType b = build();
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a.contains_null());
    EXPECT_FALSE(a.is_empty());
    // The first 18 characters reach just into the third member, which shows that printing starts
    // at the innermost left one.
    EXPECT_EQ(a.fmt().substr(0, 18), "int | {0 int} | {1");
    SimpleType copy = a;
    EXPECT_TRUE(copy == a);
    // 199999 is the last key added, whereas the str below matches no member and forces a look at
    // the whole chain.
    EXPECT_TRUE(SimpleType::may_conform_to(a, R({{"199999", kInt}})));
    EXPECT_FALSE(SimpleType::may_conform_to(a, kStr));
    EXPECT_TRUE(SimpleType::may_conform_to(kInt, SimpleType::make_union(kStr, a)));
    // Only the member with key 7 survives, its int met with Star. The others meet to Zero and drop
    // out.
    EXPECT_EQ(SimpleType::meet(a, R({{"7", kStar}})), R({{"7", kInt}}));
    EXPECT_EQ(SimpleType::meet(kStr, a), kZero);
}

}  // namespace
}  // namespace mirelo
