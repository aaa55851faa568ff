/*
 * Checks record types in three forms: open (listed fields and possibly others), closed (exactly
 * the listed fields) and Zero, which no record fits. Tables of operand pairs run through
 * may_conform_to and meet, and direct checks cover text, equality, lookup, insert and emptiness.
 * The short builders and shared constants keep each row readable as a type expression. What most
 * rows turn on is how a field missing from one side is treated, since open and closed types answer
 * that differently.
 */
#include "typing/property_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirelo {
namespace {

const SimpleType kInt = SimpleType::Z{};
const SimpleType kStr = SimpleType::S{};
const SimpleType kNull = SimpleType::Null{};
const SimpleType kZero = SimpleType::Zero{};
SimpleType U(SimpleType a, SimpleType b) {
    return SimpleType::make_union(std::move(a), std::move(b));
}
PropertyType O(TypeMap m) {
    return PropertyType::open(std::move(m));
}
PropertyType C(TypeMap m) {
    return PropertyType::closed(std::move(m));
}
// Zero is a variant of its own, not a closed type with an empty field: the meet table tells the
// two apart, although is_empty holds for both.
const PropertyType kZeroRecord = PropertyType::Zero{};

TEST(PropertyTypeText, Forms) {
    struct Case {
        PropertyType type;
        std::string text;
    };
    // Fields print in name order whatever order they were listed in, so name, age comes out as
    // age, name. The trailing star is the only mark of an open type, which is why an open type
    // without fields is {*} and a closed one {}.
    const std::vector<Case> cases = {
        {O({}), "{*}"},
        {C({}), "{}"},
        {kZeroRecord, "⊥"},
        {O({{"name", kStr}, {"age", kInt}}), "{age:int,name:str,*}"},
        {C({{"name", kStr}, {"age", kInt}}), "{age:int,name:str}"},
        {C({{"a", U(kInt, kNull)}}), "{a:int | null}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.type.fmt(), c.text);
        EXPECT_EQ(fmt::format("{}", c.type), c.text);
    }
    EXPECT_EQ(property_type_entry_texts({{"b", kStr}, {"a", kInt}}),
              (std::vector<std::string>{"a:int", "b:str"}));
    EXPECT_EQ(C({{"a", kInt}}).debug(), "Closed({\"a\": Z})");
    EXPECT_EQ(kZeroRecord.debug(), "Zero");
}

// The variant counts as well as the fields, so open and closed types with equal fields differ. A
// default-constructed type is the open one without fields, the type that demands nothing.
TEST(PropertyTypeEquality, VariantAndFields) {
    EXPECT_EQ(O({{"a", kInt}}), O({{"a", kInt}}));
    EXPECT_NE(O({{"a", kInt}}), C({{"a", kInt}}));
    EXPECT_NE(O({}), C({}));
    EXPECT_NE(C({{"a", kInt}}), C({{"a", kStr}}));
    EXPECT_NE(C({{"a", kInt}}), C({{"b", kInt}}));
    EXPECT_EQ(kZeroRecord, PropertyType(PropertyType::Zero{}));
    EXPECT_EQ(PropertyType(), O({}));
}

TEST(PropertyTypeAlgebra, MayConformTo) {
    struct Case {
        PropertyType x, y;
        bool conforms;
    };
    // Conformance here means that it may hold, so overlapping field types are enough: int | null
    // against int passes, while null against int fails. Zero conforms to both Zero and a closed
    // type, but an open type does not conform to Zero.
    const std::vector<Case> cases = {
        {kZeroRecord, kZeroRecord, true},
        {kZeroRecord, C({{"a", kInt}}), true},
        {O({}), kZeroRecord, false},
        // Open to open: only fields both list are compared.
        {O({{"a", kInt}}), O({{"b", kStr}}), true},
        {O({{"a", kInt}}), O({{"a", kStr}}), false},
        {O({{"a", kInt}}), O({{"a", U(kStr, kInt)}}), true},
        // Open to closed: every field of x must be in y.
        {O({{"a", kInt}}), C({{"a", kInt}, {"b", kStr}}), true},
        {O({{"c", kInt}}), C({{"a", kInt}}), false},
        {O({{"a", kStr}}), C({{"a", kInt}}), false},
        // Closed to open: every field of y must be in x.
        {C({{"a", kInt}}), O({}), true},
        {C({{"a", kInt}}), O({{"b", kInt}}), false},
        {C({{"a", kInt}, {"b", kStr}}), O({{"b", kStr}}), true},
        // The comparison stays (x's type, y's type): a union in y admits x's type.
        {C({{"a", kInt}}), O({{"a", U(kInt, kNull)}}), true},
        {C({{"a", U(kInt, kNull)}}), O({{"a", kInt}}), true},
        {C({{"a", kNull}}), O({{"a", kInt}}), false},
        // Closed to closed: the same names.
        {C({{"a", kInt}}), C({{"a", U(kInt, kNull)}}), true},
        {C({{"a", kInt}}), C({{"a", kInt}, {"b", kInt}}), false},
        {C({{"a", kInt}}), C({{"b", kInt}}), false},
        {C({}), C({}), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PropertyType::may_conform_to(c.x, c.y), c.conforms)
            << c.x.fmt() << " <: " << c.y.fmt();
    }
}

TEST(PropertyTypeAlgebra, Meet) {
    struct Case {
        PropertyType x, y;
        PropertyType result;
    };
    // Two open types pool their fields and meet the shared ones. With a closed side, the result is
    // closed, and an open field it lacks gives Zero; two closed types need the same names. A clash
    // inside a shared field does not collapse the record: int with str leaves a closed type whose
    // field a is Zero.
    const std::vector<Case> cases = {
        {kZeroRecord, O({}), kZeroRecord},
        {C({}), kZeroRecord, kZeroRecord},
        {O({{"a", kInt}}), O({{"b", kStr}}), O({{"a", kInt}, {"b", kStr}})},
        {O({{"a", U(kInt, kNull)}}), O({{"a", kInt}}), O({{"a", kInt}})},
        {O({{"a", kInt}}), C({{"b", kStr}}), kZeroRecord},
        {C({{"b", kStr}}), O({{"a", kInt}}), kZeroRecord},
        {O({}), C({{"b", kStr}}), C({{"b", kStr}})},
        {C({{"a", kInt}, {"b", kStr}}), O({{"a", U(kInt, kNull)}}), C({{"a", kInt}, {"b", kStr}})},
        {C({{"a", kInt}}), C({{"a", kStr}}), C({{"a", kZero}})},
        {C({{"a", kInt}}), C({{"b", kInt}}), kZeroRecord},
        {C({{"a", kInt}}), C({{"a", kInt}, {"b", kInt}}), kZeroRecord},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PropertyType::meet(c.x, c.y), c.result)
            << c.x.fmt() << " ∩ " << c.y.fmt() << " gave " << PropertyType::meet(c.x, c.y).fmt();
    }
    // The open side's type is met first whichever operand it is: visible in union order.
    PropertyType open = O({{"a", U(kInt, kStr)}});
    // Both unions hold the same types in opposite order, so the printed order reveals which side
    // led the meet.
    PropertyType closed = C({{"a", U(kStr, kInt)}});
    EXPECT_EQ(PropertyType::meet(open, closed).fmt(), "{a:int | str}");
    EXPECT_EQ(PropertyType::meet(closed, open).fmt(), "{a:int | str}");
    // The result is still a closed type with a field, yet it counts as empty because that field
    // can hold no value.
    EXPECT_TRUE(PropertyType::meet(C({{"a", kInt}}), C({{"a", kStr}})).is_empty());
}

TEST(PropertyTypeAlgebra, LookupInsertEmptiness) {
    EXPECT_EQ(O({{"a", kInt}}).lookup("a"), kInt);
    // A name that is not listed may hold anything in an open type, hence Star; in a closed type it
    // is known to be absent, which reads as null.
    EXPECT_EQ(O({{"a", kInt}}).lookup("b"), SimpleType::Star{});
    EXPECT_EQ(C({{"a", kInt}}).lookup("a"), kInt);
    EXPECT_EQ(C({{"a", kInt}}).lookup("b"), kNull);
    EXPECT_EQ(kZeroRecord.lookup("a"), kZero);

    PropertyType p = C({{"a", kInt}});
    // Insert replaces the type of a listed field rather than meeting it with the old one; a meet
    // of int and str would have given Zero here.
    p.insert("a", kStr);
    p.insert("b", kNull);
    EXPECT_EQ(p.fmt(), "{a:str,b:null}");
    PropertyType z = kZeroRecord;
    // Zero absorbs the insert, so adding a field cannot turn an impossible record into a possible
    // one.
    z.insert("a", kInt);
    EXPECT_EQ(z, kZeroRecord);

    EXPECT_TRUE(kZeroRecord.is_empty());
    EXPECT_FALSE(O({}).is_empty());
    EXPECT_FALSE(C({}).is_empty());
    // One empty field empties the whole record, and a list of Zero counts as an empty field type.
    // A union is empty only if no member is left, so Zero | int below is not.
    EXPECT_TRUE(O({{"a", kInt}, {"b", SimpleType::list(kZero)}}).is_empty());
    EXPECT_FALSE(C({{"a", U(kZero, kInt)}}).is_empty());
}

}  // namespace
}  // namespace mirelo
