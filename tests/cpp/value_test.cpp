/*
 * Checks how Value prints, compares, hashes and copies, and how concat_path joins paths, mostly
 * through tables that pair inputs with the expected result. One-letter builders make the values,
 * and hash_of hashes them under one fixed key so that separate calls can be compared. Three kinds
 * of equality are kept apart: structural equality, the grouping key that agrees with the hash, and
 * ternary equality, where a null gives Unknown. The reference namespace holds short recursive
 * versions of the same operations, and seeded random values must give the same answer through
 * both. Further tests nest values thousands of levels deep, building them by moves so that
 * construction stays linear.
 */
#include "model/value.h"

#include <gtest/gtest.h>

#include <bit>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cmath>
#include <limits>
#include <random>

#include "base/result.h"
#include "small_stack.h"

namespace mirelo {
namespace {

Value I(int64_t v) {
    return Value::Int{v};
}
Value F(double v) {
    return Value::Float{v};
}
Value S(std::string v) {
    return Value::Str{std::move(v)};
}
Value B(bool v) {
    return Value::Bool{v};
}
Value L(std::vector<Value> v) {
    return Value::List{std::move(v)};
}
// Puts no condition on the elements, so tests can also build paths that hold integers or start
// with an edge.
Value P(std::vector<Value> v) {
    return Value::Path{std::move(v)};
}
Value N(NodeId v) {
    return Value::Node{v};
}
Value E(EdgeId v) {
    return Value::Edge{v};
}
Value D(int32_t v) {
    return Value::Date{v};
}
Value T(int64_t v) {
    return Value::LocalDatetime{v};
}
// Fields are inserted in the order given; the record orders them itself.
Value R(std::vector<std::pair<std::string, Value>> fields) {
    Value::Record r;
    // The vector is a by-value parameter, so its values can be moved out without touching the
    // caller's data.
    for (auto& [k, v] : fields)
        r.fields.emplace(k, std::move(v));
    return r;
}
const Value kNull{};
const double kNan = std::numeric_limits<double>::quiet_NaN();
// A NaN whose bits differ from those of kNan, in sign as well as payload. Grouping and hashing
// must treat the two as one value, which a plain comparison of bits would not do.
const double kOtherNan = std::bit_cast<double>(0xFFF4000000000123ULL);
const double kInf = std::numeric_limits<double>::infinity();

// The key must stay the same as the one in the stream lambda of FeedsTheCanonicalStream and in the
// random-value test, because both compare their own hasher's result with this one.
uint64_t hash_of(const Value& v) {
    SipHasher13 h(SipKey{1, 2});
    v.hash(h);
    return h.finish();
}

TEST(ValueText, DisplayForms) {
    struct Case {
        Value v;
        const char* text;
    };
    // Display text puts strings in quotes but leaves quotes and newlines inside them as they are.
    // Dates count days from 1970-01-01, and a negative year spends one of its four places on the
    // sign, giving -001. Datetimes count milliseconds: 1500 prints as 00:00:01.500, while a whole
    // second prints no fraction. The record built as b, a prints a first.
    const Case cases[] = {
        {kNull, "NULL"},
        {I(-42), "-42"},
        {I(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {F(3.0), "3.0"},
        {F(-0.0), "-0.0"},
        {F(0.1), "0.1"},
        {F(1e-7), "0.0000001"},
        {F(1e20), "100000000000000000000.0"},
        {F(kNan), "NaN"},
        {F(-kInf), "-inf"},
        {S("say \"hi\"\n"), "\"say \"hi\"\n\""},
        {B(false), "false"},
        {L({I(1), S("a"), F(2)}), "[1, \"a\", 2.0]"},
        {R({{"b", B(true)}, {"a", kNull}}), "{a: NULL, b: true}"},
        {R({{"s", L({S("x"), R({{"k", S("v")}})})}}), "{s: [\"x\", {k: \"v\"}]}"},
        {L({}), "[]"},
        {R({}), "{}"},
        {N(4294967295u), "n4294967295"},
        {P({N(0), E(5), N(1)}), "<n0, e5, n1>"},
        {P({}), "<>"},
        {D(19782), "2024-02-29"},
        {D(-719529), "-001-12-31"},
        {T(0), "1970-01-01T00:00:00"},
        {T(1500), "1970-01-01T00:00:01.500"},
        {L({D(0), T(-1)}), "[1970-01-01, 1969-12-31T23:59:59.999]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.v.to_string(), c.text) << c.v.debug_text();
        // The fmt formatter must give the same text as to_string, also when embedded in a longer
        // format string.
        EXPECT_EQ(fmt::format("<{}>", c.v), fmt::format("<{}>", c.text));
    }
    EXPECT_EQ(values_to_strings({I(1), S("a"), kNull}),
              (std::vector<std::string>{"1", "\"a\"", "NULL"}));
    EXPECT_TRUE(values_to_strings({}).empty());
}

TEST(ValueText, DebugForms) {
    struct Case {
        Value v;
        const char* text;
    };
    // Debug text names the kind of each value and, unlike display text, escapes strings and field
    // names. Large and small floats switch to an exponent here: 1e16 and 1.5e-7 do, 0.0001 does
    // not. Dates and datetimes show their raw count instead of a calendar form.
    const Case cases[] = {
        {kNull, "Null"},
        {I(-7), "Int(-7)"},
        {F(3.0), "Float(3.0)"},
        {F(1e16), "Float(1e16)"},
        {F(0.0001), "Float(0.0001)"},
        {F(1.5e-7), "Float(1.5e-7)"},
        {F(-0.0), "Float(-0.0)"},
        {F(kNan), "Float(NaN)"},
        {S("a\"b\\\t\n"), R"(Str("a\"b\\\t\n"))"},
        {B(true), "Bool(true)"},
        {L({I(1), S("a")}), R"(List([Int(1), Str("a")]))"},
        {R({{"k", B(true)}}), R"(Record({"k": Bool(true)}))"},
        {R({{"z", kNull}, {"a\"", L({})}}), R"(Record({"a\"": List([]), "z": Null}))"},
        {N(3), "Node(3)"},
        {E(0), "Edge(0)"},
        {P({N(1), E(2), N(3)}), "Path([Node(1), Edge(2), Node(3)])"},
        {D(-1), "Date(-1)"},
        {T(1500), "LocalDatetime(1500)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.v.debug_text(), c.text);
}

// Structural equality (`eq`) against the grouping-key equality (`key_eq`), which must agree with
// the hash.
TEST(ValueEquality, StructuralAndKeyEquality) {
    struct Case {
        Value a, b;
        bool eq, key_eq;
    };
    // In these rows the two equalities part only over NaN, which equals itself as a key but not
    // structurally, at the top level or inside a container. Both treat 0.0 and -0.0 as equal and
    // keep Int 1 apart from Float 1.0. The lists ["ab", "c"] and ["a", "bc"] hold the same bytes
    // in a row, so they also check that the hash marks where a string ends.
    const Case cases[] = {
        {kNull, kNull, true, true},
        {I(1), F(1.0), false, false},
        {F(kNan), F(kNan), false, true},
        {F(kNan), F(kOtherNan), false, true},
        {F(0.0), F(-0.0), true, true},
        {F(kInf), F(kInf), true, true},
        {I(1), I(2), false, false},
        {S("ab"), S("ab"), true, true},
        {S("ab"), S("abc"), false, false},
        {B(true), B(true), true, true},
        {N(1), E(1), false, false},
        {N(1), N(1), true, true},
        {D(5), T(5), false, false},
        {D(5), I(5), false, false},
        {L({I(1), I(2)}), P({I(1), I(2)}), false, false},
        {L({S("ab"), S("c")}), L({S("a"), S("bc")}), false, false},
        {L({F(kNan), F(-0.0)}), L({F(kNan), F(0.0)}), false, true},
        {L({I(1)}), L({I(1), I(1)}), false, false},
        {R({{"a", I(1)}, {"b", I(2)}}), R({{"b", I(2)}, {"a", I(1)}}), true, true},
        {R({{"a", I(1)}}), R({{"b", I(1)}}), false, false},
        {R({{"a", I(1)}}), R({{"a", I(1)}, {"b", I(1)}}), false, false},
        {R({{"a", F(kNan)}}), R({{"a", F(kNan)}}), false, true},
        {L({}), R({}), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.debug_text() + " vs " + c.b.debug_text());
        EXPECT_EQ(c.a == c.b, c.eq);
        EXPECT_EQ(c.b == c.a, c.eq);
        EXPECT_EQ(c.a.key_eq(c.b), c.key_eq);
        // Equal keys must hash alike or a table would split a group. Unequal keys could collide in
        // principle, but the hash key is fixed, so the outcome for these pairs is the same on each
        // run.
        if (c.key_eq) {
            EXPECT_EQ(hash_of(c.a), hash_of(c.b));
        } else {
            EXPECT_NE(hash_of(c.a), hash_of(c.b));
        }
    }
}

// The exact stream a value feeds: tag as u64, then the payload.
TEST(ValueHash, FeedsTheCanonicalStream) {
    // Hashes a hand-written sequence of writes under the key hash_of uses, so equal results mean
    // that the value fed the same stream.
    auto stream = [](auto&& feed) {
        SipHasher13 h(SipKey{1, 2});
        feed(h);
        return h.finish();
    };
    EXPECT_EQ(hash_of(kNull), stream([](SipHasher13& h) { h.write_u64(0); }));
    // The payload is the two's complement bit pattern of the signed integer, not its magnitude.
    EXPECT_EQ(hash_of(I(-2)), stream([](SipHasher13& h) {
                  h.write_u64(1);
                  h.write_u64(uint64_t(-2));
              }));
    // Negative zero has its sign bit set, yet it must feed 0 like positive zero, since the two are
    // equal keys.
    EXPECT_EQ(hash_of(F(-0.0)), stream([](SipHasher13& h) {
                  h.write_u64(2);
                  h.write_u64(0);
              }));
    // A NaN's own sign and payload are dropped and one fixed pattern is fed in their place, so
    // kNan and kOtherNan hash alike.
    EXPECT_EQ(hash_of(F(kOtherNan)), stream([](SipHasher13& h) {
                  h.write_u64(2);
                  h.write_u64(0x7FF8000000000000ULL);
              }));
    EXPECT_EQ(hash_of(B(true)), stream([](SipHasher13& h) {
                  h.write_u64(4);
                  h.write_u8(1);
              }));
    // A list feeds its tag 5 and length 2, then each element with its own tag: 3, the bytes of
    // "ab" and a closing 0xFF for the string, then 7 and a 32-bit id for the node. The 0xFF byte
    // cannot occur in valid UTF-8, so it marks the string's end without ambiguity.
    EXPECT_EQ(hash_of(L({S("ab"), N(7)})), stream([](SipHasher13& h) {
                  h.write_u64(5);
                  h.write_u64(2);
                  h.write_u64(3);
                  h.write("ab");
                  h.write_u8(0xFF);
                  h.write_u64(7);
                  h.write_u32(7);
              }));
    // Field names carry no tag of their own, only their bytes and the closing 0xFF; the field's
    // value follows with its tag. The date's -1 is fed as 32 bits, hence eight F digits.
    EXPECT_EQ(hash_of(R({{"k", D(-1)}})), stream([](SipHasher13& h) {
                  h.write_u64(6);
                  h.write_u64(1);
                  h.write("k");
                  h.write_u8(0xFF);
                  h.write_u64(10);
                  h.write_u32(0xFFFFFFFFu);
              }));
    EXPECT_EQ(hash_of(P({E(9)})), stream([](SipHasher13& h) {
                  h.write_u64(9);
                  h.write_u64(1);
                  h.write_u64(8);
                  h.write_u32(9);
              }));
    EXPECT_EQ(hash_of(T(-3)), stream([](SipHasher13& h) {
                  h.write_u64(11);
                  h.write_u64(uint64_t(-3));
              }));
}

TEST(ValueHash, TablesGroupByKeyEquality) {
    boost::unordered_flat_map<Value, int, ValueKeyHash, ValueKeyEqual> groups;
    for (const Value& v :
         {F(0.0), F(-0.0), F(kNan), F(kOtherNan), I(0), L({F(kNan)}), L({F(kOtherNan)}),
          R({{"a", kNull}, {"b", I(1)}}), R({{"b", I(1)}, {"a", kNull}})}) {
        ++groups[v];
    }
    // Nine insertions fall into five groups: both zeros, both NaNs, the integer 0, the two lists
    // of NaN, and the two records that differ only in field order. The size is checked before the
    // lookups below because operator[] would add a missing key.
    EXPECT_EQ(groups.size(), 5u);
    EXPECT_EQ(groups[F(0.0)], 2);
    EXPECT_EQ(groups[F(kNan)], 2);
    EXPECT_EQ(groups[I(0)], 1);
    EXPECT_EQ(groups[L({F(kNan)})], 2);

    // Whole rows serve as keys here. The first two rows stay apart although their joined text is
    // the same, and the last two merge because -0.0 equals 0.0 and null equals null as a key,
    // which leaves three.
    boost::unordered_flat_map<std::vector<Value>, int, ValuesKeyHash, ValuesKeyEqual> rows;
    ++rows[{S("ab"), S("c")}];
    ++rows[{S("a"), S("bc")}];
    ++rows[{F(-0.0), kNull}];
    ++rows[{F(0.0), kNull}];
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_TRUE(values_key_eq({F(kNan)}, {F(kNan)}));
    EXPECT_FALSE(values_key_eq({I(1)}, {I(1), I(1)}));

    PropertyMap props;
    props.emplace("name", S("x"));
    // The lookup passes a string_view, which does not convert implicitly to std::string, so the
    // map has to accept it directly.
    EXPECT_EQ(props.find(std::string_view("name"))->second, S("x"));

    // Maps built separately, in different orders and sizes, still compare by content.
    PropertyMap a, b;
    for (int i = 0; i < 200; ++i)
        a.emplace("k" + std::to_string(i), I(i));
    // The reserve and the reversed insertion give b another table layout than a, so the comparison
    // must not depend on iteration order.
    b.reserve(1000);
    for (int i = 199; i >= 0; --i)
        b.emplace("k" + std::to_string(i), I(i));
    EXPECT_TRUE(a == b);
    b["k7"] = I(8);
    EXPECT_FALSE(a == b);
}

TEST(ValueCopy, CopiesAreDeep) {
    Value original = R({{"list", L({S("a"), R({{"k", I(1)}})})}});
    Value copy = original.clone();
    // Reaches the list nested inside the copy. The three edits below change a string in place, a
    // field of an inner record and the list's length; any storage shared with the original would
    // show up in its text.
    auto& inner = copy.get<Value::Record>().fields.at("list").get<Value::List>().items;
    inner[0].get<Value::Str>().value = "changed";
    inner[1].get<Value::Record>().fields["k"] = I(2);
    inner.push_back(kNull);
    EXPECT_EQ(original.to_string(), "{list: [\"a\", {k: 1}]}");
    EXPECT_EQ(copy.to_string(), "{list: [\"changed\", {k: 2}, NULL]}");
}

TEST(ValueCompare, TernaryEquals) {
    using O = EqOutcome;
    struct Case {
        Value a, b;
        EqOutcome want;
    };
    // A null on either side gives Unknown, whatever the other value is. Inside containers a False
    // or Incomparable element makes the whole result False, even after an Unknown: [NULL, "x"]
    // against [1, 2] is False, while [1, NULL] against [1, 2] stays Unknown. Differing lengths are
    // False as well. The integer 9007199254740993 has no exact double and rounds to
    // 9007199254740992.0, so that pair is True.
    const Case cases[] = {
        {I(1), F(1.0), O::True},
        {F(1.0), I(1), O::True},
        {I(9007199254740993), F(9007199254740992.0), O::True},
        {I(1), F(kNan), O::False},
        {F(kNan), F(kNan), O::False},
        {F(0.0), F(-0.0), O::True},
        {I(1), S("1"), O::Incomparable},
        {kNull, kNull, O::Unknown},
        {kNull, I(1), O::Unknown},
        {L({}), kNull, O::Unknown},
        {L({I(1), kNull}), L({I(1), I(2)}), O::Unknown},
        {L({kNull, I(1)}), L({I(1), I(2)}), O::False},
        {L({I(1), S("x")}), L({I(1), I(2)}), O::False},
        {L({kNull, S("x")}), L({I(1), I(2)}), O::False},
        {L({I(1), F(2.0)}), L({I(1), I(2)}), O::True},
        {L({}), L({}), O::True},
        {L({I(1)}), L({I(1), I(2)}), O::False},
        {L({L({kNull})}), L({L({I(1)})}), O::Unknown},
        {L({I(1)}), P({I(1)}), O::Incomparable},
        {P({N(1), E(2), N(3)}), P({N(1), E(2), N(3)}), O::True},
        {P({N(1)}), P({E(1)}), O::False},
        {R({{"a", I(1)}}), R({{"b", I(1)}}), O::False},
        {R({{"a", kNull}}), R({{"a", I(1)}}), O::Unknown},
        {R({{"a", I(1)}, {"b", I(2)}}), R({{"b", F(2.0)}, {"a", I(1)}}), O::True},
        {R({{"a", I(1)}}), R({{"a", I(1)}, {"b", I(2)}}), O::False},
        {R({{"a", kNull}, {"b", S("x")}}), R({{"a", I(1)}, {"b", I(2)}}), O::False},
        {L({}), R({}), O::Incomparable},
        {N(1), E(1), O::False},
        {E(1), N(1), O::False},
        {N(1), N(1), O::True},
        {N(1), I(1), O::Incomparable},
        {D(0), T(0), O::Incomparable},
        {D(3), D(3), O::True},
        {T(3), T(4), O::False},
        {S("a"), S("a"), O::True},
        {B(true), B(false), O::False},
        {B(true), I(1), O::Incomparable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ternary_equals(c.a, c.b), c.want)
            << c.a.debug_text() << " vs " << c.b.debug_text();
    }
}

TEST(ValueCompare, CompareValues) {
    // The order must match the characters of letters below, because both are indexed by the same
    // i.
    const BinOp kOps[] = {BinOp::Lt, BinOp::Gt, BinOp::Le, BinOp::Ge, BinOp::Eq, BinOp::Ne};
    struct Case {
        Value a, b;
        // An empty string means that no operator holds, not even <>. That is the expected result
        // for nulls, for kinds that cannot be compared and for a path on either side. Lists,
        // records, nodes and edges can only give E or N, as they have no order.
        const char*
            holds;  // the operators that hold, among < > <= >= = <>, in that order as "<>LGEN"
    };
    // Letters: < Lt, > Gt, L Le, G Ge, E Eq, N Ne.
    const Case cases[] = {
        {I(2), F(2.5), "<LN"},
        {F(2.5), I(2), ">GN"},
        {I(2), I(2), "LGE"},
        {I(std::numeric_limits<int64_t>::min()), I(std::numeric_limits<int64_t>::max()), "<LN"},
        {I(9007199254740993), F(9007199254740992.0), "LGE"},
        {F(kNan), F(1.0), "LGN"},  // a NaN orders as equal, yet is unequal
        {I(1), F(kNan), "LGN"},
        {F(kNan), F(kNan), "LGN"},
        {F(-0.0), F(0.0), "LGE"},
        {F(-kInf), F(1e308), "<LN"},
        {S("ab"), S("b"), "<LN"},
        {S("a"), S("ab"), "<LN"},
        {S("\xc3\xa9"), S("z"), ">GN"},  // bytes, not code points of a locale
        {S(""), S(""), "LGE"},
        {B(true), B(false), ">GN"},
        {D(-1), D(0), "<LN"},
        {T(5), T(5), "LGE"},
        {L({I(1), I(2)}), L({I(1), F(2.0)}), "E"},
        {L({I(1)}), L({S("x")}), "N"},
        {L({I(1)}), L({I(1), I(2)}), "N"},
        {L({kNull}), L({I(1)}), ""},
        {L({I(1)}), L({I(2)}), "N"},
        {R({{"a", I(1)}}), R({{"a", I(1)}}), "E"},
        {R({{"a", I(1)}}), R({{"b", I(1)}}), "N"},
        {R({{"a", kNull}}), R({{"a", I(1)}}), ""},
        {N(1), E(1), "N"},
        {N(1), N(1), "E"},
        {E(1), E(2), "N"},
        {P({N(1)}), P({N(1)}), ""},
        {P({N(1)}), N(1), ""},
        {L({I(1)}), P({I(1)}), ""},
        {D(0), T(0), ""},
        {I(1), S("1"), ""},
        {I(1), B(true), ""},
        {L({}), R({}), ""},
        {kNull, kNull, ""},
        {kNull, I(1), ""},
        {S("a"), kNull, ""},
    };
    const std::string letters = "<>LGEN";
    for (const auto& c : cases) {
        for (size_t i = 0; i < 6; ++i) {
            // Each operator is checked in both directions: one missing from the row's string must
            // return false.
            bool want = std::string_view(c.holds).find(letters[i]) != std::string_view::npos;
            EXPECT_EQ(compare_values(c.a, kOps[i], c.b), want)
                << c.a.debug_text() << " " << binop_name(kOps[i]) << " " << c.b.debug_text();
        }
        // Operators that are not comparisons must return false for each pair, including pairs that
        // are equal.
        for (BinOp other : {BinOp::Add, BinOp::And, BinOp::In, BinOp::Is}) {
            EXPECT_FALSE(compare_values(c.a, other, c.b));
        }
    }
}

// Equality through compare_values never disagrees with three-valued equality.
TEST(ValueCompare, EqualityAgreesWithTernaryEquals) {
    // No path is listed. Two equal paths are True to ternary_equals, yet the table in
    // CompareValues expects no operator to hold for them, so the agreement checked here is limited
    // to the other kinds.
    const Value values[] = {kNull,   I(0),   I(1),      F(1.0),       F(kNan),
                            F(-0.0), S("a"), B(true),   N(1),         E(1),
                            D(1),    T(1),   L({I(1)}), L({F(kNan)}), R({{"a", I(1)}})};
    for (const auto& a : values) {
        for (const auto& b : values) {
            EqOutcome t = ternary_equals(a, b);
            bool eq = compare_values(a, BinOp::Eq, b);
            EXPECT_EQ(eq, t == EqOutcome::True) << a.debug_text() << " = " << b.debug_text();
            // Checked in one direction only: <> may hold only when the ternary result is neither
            // True nor Unknown, but its being false proves nothing. For Int 1 and a string neither
            // = nor <> holds.
            if (compare_values(a, BinOp::Ne, b)) {
                EXPECT_NE(t, EqOutcome::True);
                EXPECT_NE(t, EqOutcome::Unknown);
            }
        }
    }
}

TEST(ElementPath, ConcatPathJoinsAtTheJunction) {
    using EB = ElementBinding;
    // Renders a path as short text so that order and ids can be compared in one go. A group shows
    // only its number of items, not their ids.
    auto ids = [](const BindingPath& p) {
        std::string s;
        for (const auto& b : p) {
            if (auto* n = b.get_if<EB::Node>())
                s += "n" + std::to_string(n->id) + " ";
            if (auto* e = b.get_if<EB::Edge>())
                s += "e" + std::to_string(e->id) + " ";
            if (auto* u = b.get_if<EB::UndirectedEdge>())
                s += "u" + std::to_string(u->id) + " ";
            if (auto* g = b.get_if<EB::Group>())
                s += "g" + std::to_string(g->items.size()) + " ";
        }
        return s;
    };
    // Node 2 ends the first path and starts the second, and it must appear once in the result: n1
    // e10 n2 joined with n2 u11 n3 gives five elements, not six.
    BindingPath first{EB::Node{1}, EB::Edge{10}, EB::Node{2}};
    BindingPath second{EB::Node{2}, EB::UndirectedEdge{11}, EB::Node{3}};
    EXPECT_EQ(ids(concat_path(first, second)), "n1 e10 n2 u11 n3 ");
    EXPECT_EQ(ids(concat_path(first, {EB::Node{2}})), "n1 e10 n2 ");
    EXPECT_EQ(ids(concat_path({EB::Node{1}}, {EB::Node{1}, EB::Edge{4}, EB::Node{5}})),
              "n1 e4 n5 ");
    // Joining must leave both inputs as they were.
    EXPECT_EQ(ids(first), "n1 e10 n2 ");
    EXPECT_EQ(ids(second), "n2 u11 n3 ");

    // Nested bindings are copied, not shared.
    BindingPath with_group{EB::Node{2}, EB::Group{{EB::Node{7}}}, EB::Node{3}};
    BindingPath joined = concat_path(first, with_group);
    // Index 3 follows from dropping the shared node: n1, e10 and n2 take places 0 to 2, and the
    // group that was at 1 in with_group moves to 3.
    joined[3].get_if<EB::Group>()->items.push_back(EB::Null{});
    EXPECT_EQ(with_group[1].get_if<EB::Group>()->items.size(), 1u);

    // An empty second path has no node to join at, so the call must throw. The cast discards the
    // result on purpose.
    EXPECT_THROW((void)concat_path(first, {}), InternalFault);
}

// ---- the recursive forms the iterative walks replace, as references ----

namespace reference {

// Maps a double to the bits used for key equality: one pattern for NaN, found by its being unequal
// to itself, and 0 for both zeros. Other values keep their own bits.
uint64_t float_bits(double v) {
    if (v != v)
        return 0x7FF8000000000000ULL;
    return v == 0.0 ? 0 : std::bit_cast<uint64_t>(v);
}

// The caller must already know that v is a list or a path. The result refers into v, so it is
// valid only as long as v is.
const std::vector<Value>& items(const Value& v) {
    return v.is<Value::List>() ? v.get<Value::List>().items : v.get<Value::Path>().items;
}

// Key changes nothing but the float comparison: true compares normalised bits, so NaN matches NaN,
// and false uses ==, so it does not. The flag is passed down, so it also applies to floats inside
// containers.
template <bool Key>
bool equal(const Value& a, const Value& b) {
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
        // Floats cannot use the text comparison in the default branch: 0.0 and -0.0 are equal but
        // print differently, and two NaNs print alike but are not structurally equal.
        case ValueKind::Float: {
            const double x = a.get<Value::Float>().value, y = b.get<Value::Float>().value;
            return Key ? float_bits(x) == float_bits(y) : x == y;
        }
        case ValueKind::List:
        case ValueKind::Path: {
            const auto &x = items(a), &y = items(b);
            if (x.size() != y.size())
                return false;
            for (size_t i = 0; i < x.size(); ++i)
                if (!equal<Key>(x[i], y[i]))
                    return false;
            return true;
        }
        case ValueKind::Record: {
            const auto &x = a.get<Value::Record>().fields, &y = b.get<Value::Record>().fields;
            // The loop below tests only i against its end, so equal sizes are what keeps j in
            // range. Walking both in step also relies on the records keeping their fields in the
            // same order.
            if (x.size() != y.size())
                return false;
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
                if (i->first != j->first || !equal<Key>(i->second, j->second))
                    return false;
            return true;
        }
        default:
            // Scalars: their texts differ exactly when they differ.
            return a.debug_text() == b.debug_text();
    }
}

// Repeats only the container part of the stream: tag, size, then the children. It must write in
// the same order and widths as Value::hash or the results will differ.
void hash(const Value& v, SipHasher13& h) {
    if (v.is<Value::List>() || v.is<Value::Path>()) {
        h.write_u64(static_cast<uint64_t>(v.kind()));
        h.write_u64(items(v).size());
        for (const auto& c : items(v))
            hash(c, h);
    } else if (const auto* r = v.get_if<Value::Record>()) {
        h.write_u64(static_cast<uint64_t>(v.kind()));
        h.write_u64(r->fields.size());
        for (const auto& [name, c] : r->fields) {
            h.write(name);
            h.write_u8(0xFF);
            hash(c, h);
        }
    } else {
        // Scalars go to the library's own hash, so comparing with this function tests the walk
        // through containers. The scalar streams are pinned by FeedsTheCanonicalStream.
        v.hash(h);
    }
}

std::string text(const Value& v, bool debug) {
    const bool list = v.is<Value::List>(), path = v.is<Value::Path>();
    const auto* r = v.get_if<Value::Record>();
    if (!list && !path && r == nullptr)
        return debug ? v.debug_text() : v.to_string();
    std::string out;
    if (debug)
        out += list ? "List(" : path ? "Path(" : "Record(";
    // A path has two looks: <...> in display text, but square brackets inside Path(...) in debug
    // text. Lists use square brackets in both.
    out += list || (path && debug) ? "[" : path ? "<" : "{";
    bool first = true;
    const auto sep = [&] {
        if (!first)
            out += ", ";
        first = false;
    };
    if (r != nullptr) {
        for (const auto& [name, c] : r->fields) {
            sep();
            // The name is quoted but not escaped. That is enough for the names random_value makes,
            // none of which needs escaping; a name with a quote in it would have to be escaped
            // here too.
            if (debug)
                out += "\"" + name + "\"";
            else
                out += name;
            out += ": " + text(c, debug);
        }
    } else {
        for (const auto& c : items(v)) {
            sep();
            out += text(c, debug);
        }
    }
    out += list || (path && debug) ? "]" : path ? ">" : "}";
    if (debug)
        out += ")";
    return out;
}

EqOutcome ternary(const Value& a, const Value& b) {
    // Null is tested before the kinds are compared, so null against a list gives Unknown, not
    // Incomparable.
    if (a.is_null() || b.is_null())
        return EqOutcome::Unknown;
    const bool containers = a.kind() == b.kind() &&
                            (a.is<Value::List>() || a.is<Value::Path>() || a.is<Value::Record>());
    if (!containers)
        return ternary_equals(a, b);  // no recursion below two non-containers
    // Pairs are collected first and compared afterwards, so a difference in size or field name
    // gives False before a null value can make the result Unknown.
    std::vector<std::pair<const Value*, const Value*>> pairs;
    if (const auto* r = a.get_if<Value::Record>()) {
        const auto &x = r->fields, &y = b.get<Value::Record>().fields;
        if (x.size() != y.size())
            return EqOutcome::False;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
            if (i->first != j->first)
                return EqOutcome::False;
            pairs.emplace_back(&i->second, &j->second);
        }
    } else {
        if (items(a).size() != items(b).size())
            return EqOutcome::False;
        for (size_t i = 0; i < items(a).size(); ++i)
            pairs.emplace_back(&items(a)[i], &items(b)[i]);
    }
    bool unknown = false;
    for (const auto& [x, y] : pairs) {
        const EqOutcome o = ternary(*x, *y);
        // Stops at the first element that decides the result. An Unknown is only noted, because a
        // later element can still overrule it: [NULL, 1] against [1, 2] meets Unknown first and
        // then False, and ends as False.
        if (o == EqOutcome::False || o == EqOutcome::Incomparable)
            return EqOutcome::False;
        unknown = unknown || o == EqOutcome::Unknown;
    }
    return unknown ? EqOutcome::Unknown : EqOutcome::True;
}

}  // namespace reference

Value random_value(std::mt19937& rng, int depth) {
    // With depth left, 15 outcomes are possible, and 11 to 14 are containers. At depth 0 only the
    // 11 scalar outcomes remain, which ends the recursion. The scalars come from very small ranges
    // so that equal values turn up often.
    const unsigned pick = rng() % (depth > 0 ? 15 : 11);
    switch (pick) {
        case 0:
            return kNull;
        case 1:
            return I(int64_t(rng() % 3) - 1);
        case 2: {
            // The modulus below must equal the number of entries. Both zeros and both NaNs are
            // included because they are where structural and key equality need special care.
            static const double kFloats[] = {0.0, -0.0, 1.0, 1.5, kNan, kOtherNan, kInf};
            return F(kFloats[rng() % 7]);
        }
        case 3:
            return S(rng() % 2 ? "a" : "a\\n\"");
        case 4:
            return B(rng() % 2 == 0);
        case 5:
            return N(rng() % 2);
        case 6:
            return E(rng() % 2);
        case 7:
            return D(int32_t(rng() % 2));
        case 8:
            return T(int64_t(rng() % 2));
        case 9:
            return I(1);
        case 10:
            return F(1.0);
        case 11:
        // Lists take two of the outcomes, so they come up twice as often as records or paths.
        case 12: {
            std::vector<Value> items;
            for (unsigned i = 0, n = rng() % 4; i < n; ++i)
                items.push_back(random_value(rng, depth - 1));
            return L(std::move(items));
        }
        case 13: {
            std::vector<std::pair<std::string, Value>> fields;
            // Each name is used with even odds, so records often differ in which fields they have
            // as well as in their values.
            for (const char* name : {"", "a", "b"})
                if (rng() % 2)
                    fields.emplace_back(name, random_value(rng, depth - 1));
            return R(std::move(fields));
        }
        default: {
            std::vector<Value> items;
            for (unsigned i = 0, n = rng() % 3; i < n; ++i)
                items.push_back(rng() % 2 ? N(i) : random_value(rng, depth - 1));
            return P(std::move(items));
        }
    }
}

// Replaces one value somewhere inside v by a random one, so that pairs are mostly alike.
void change_somewhere(Value& v, std::mt19937& rng) {
    Value* at = &v;
    for (;;) {
        // Holds pointers into the value being walked. They stay valid because nothing is added or
        // replaced until the walk has stopped.
        std::vector<Value*> children;
        if (auto* l = at->get_if<Value::List>())
            for (auto& c : l->items)
                children.push_back(&c);
        if (auto* p = at->get_if<Value::Path>())
            for (auto& c : p->items)
                children.push_back(&c);
        if (auto* r = at->get_if<Value::Record>())
            for (auto& [name, c] : r->fields)
                children.push_back(&c);
        // Stops at a value without children, or with a chance of one in four at any level, so
        // whole containers get replaced as well as leaves.
        if (children.empty() || rng() % 4 == 0)
            break;
        at = children[rng() % children.size()];
    }
    *at = random_value(rng, 1);
}

TEST(ValueWalks, AgreeWithTheRecursiveFormsOnRandomValues) {
    // The seed is fixed and the generator's output is defined by the standard, so a failing case
    // comes back on the next run.
    std::mt19937 rng(15);
    for (int i = 0; i < 20000; ++i) {
        const Value a = random_value(rng, 4);
        Value b = a;
        // About a quarter of the pairs stay exact copies, which keeps the equal outcome well
        // covered.
        if (rng() % 4 != 0)
            change_somewhere(b, rng);
        EXPECT_EQ(a.eq(b), reference::equal<false>(a, b))
            << a.debug_text() << " / " << b.debug_text();
        EXPECT_EQ(a.key_eq(b), reference::equal<true>(a, b))
            << a.debug_text() << " / " << b.debug_text();
        EXPECT_EQ(ternary_equals(a, b), reference::ternary(a, b))
            << a.debug_text() << " / " << b.debug_text();
        EXPECT_EQ(hash_of(b), [&] {
            SipHasher13 r(SipKey{1, 2});
            reference::hash(b, r);
            return r.finish();
        }()) << b.debug_text();
        EXPECT_EQ(b.to_string(), reference::text(b, false));
        EXPECT_EQ(b.debug_text(), reference::text(b, true));
    }
}

// [[...[leaf]...]], `depth` lists deep, built without copying the depth.
Value nested_list(int depth, Value leaf) {
    Value v = std::move(leaf);
    for (int i = 0; i < depth; ++i) {
        Value::List l;
        // Moving v in and then moving the finished list back into v makes each level cost the
        // same. Listing v in braces would copy the whole depth built so far at each step.
        l.items.push_back(std::move(v));
        v = Value(std::move(l));
    }
    return v;
}

// Equality, hashing, the text forms and comparisons walk a value of any depth on the heap.
void deep_lists(int depth) {
    const Value one = nested_list(depth, I(1));
    const Value same = one;
    const Value other = nested_list(depth, I(2));
    const Value with_null = nested_list(depth, kNull);
    const Value as_float = nested_list(depth, F(1.0));
    EXPECT_TRUE(one.eq(same));
    EXPECT_FALSE(one.eq(other));
    EXPECT_TRUE(one.key_eq(same));
    // As keys the two differ, since Int 1 and Float 1.0 are distinct kinds at the leaf. Ternary
    // equality further down compares them as numbers and finds them equal.
    EXPECT_FALSE(one.key_eq(as_float));
    EXPECT_EQ(hash_of(one), hash_of(same));
    EXPECT_NE(hash_of(one), hash_of(other));
    const std::string text = one.to_string();
    EXPECT_EQ(text, std::string(depth, '[') + "1" + std::string(depth, ']'));
    std::string debug;
    for (int i = 0; i < depth; ++i)
        debug += "List([";
    debug += "Int(1)";
    for (int i = 0; i < depth; ++i)
        debug += "])";
    EXPECT_EQ(one.debug_text(), debug);
    EXPECT_EQ(ternary_equals(one, same), EqOutcome::True);
    EXPECT_EQ(ternary_equals(one, as_float), EqOutcome::True);
    EXPECT_EQ(ternary_equals(one, other), EqOutcome::False);
    // The null sits at the very bottom, so Unknown has to travel up through all the levels.
    EXPECT_EQ(ternary_equals(one, with_null), EqOutcome::Unknown);
    EXPECT_TRUE(compare_values(one, BinOp::Eq, as_float));
    EXPECT_TRUE(compare_values(one, BinOp::Ne, other));
    // Lists have no order, so < is false although 1 is less than 2 at the leaf, and partial_cmp
    // gives Unordered even for equal lists.
    EXPECT_FALSE(compare_values(one, BinOp::Lt, other));
    EXPECT_EQ(one.partial_cmp(same), PartialOrdering::Unordered);
    boost::unordered_flat_map<Value, int, ValueKeyHash, ValueKeyEqual> groups;
    ++groups[one];
    ++groups[same];
    ++groups[other];
    EXPECT_EQ(groups.size(), 2u);
}

TEST(ValueDepth, DeepListsCompareHashAndPrintWithoutRecursion) {
    // The values are created and destroyed inside the lambda, so moving, copying and dropping them
    // at these depths runs there too, not just the comparisons.
    for (int depth : {20000, 200000})
        small_stack::run([depth] { deep_lists(depth); });
}

TEST(ValueDepth, DeepListsAndRecordsCopyCompareAndDropWithoutRecursion) {
    constexpr int kDepth = 20000;
    Value deep(Value::Int{0});
    // Each round wraps the value so far as {k: "v", next: [value, i]}, so a level adds a record
    // and a list. The innermost value is Int 0 and the outermost list ends in kDepth - 1.
    for (int i = 0; i < kDepth; ++i) {
        Value::Record rec;
        rec.fields.emplace("k", Value::Str{"v"});
        Value::List next;  // pushed, not listed: an initializer list would copy the depth
        next.items.push_back(std::move(deep));
        next.items.push_back(Value::Int{i});
        rec.fields.emplace("next", std::move(next));
        deep = Value(std::move(rec));
    }
    // Copy construction here and copy assignment below are separate operations, and both must cope
    // with the full depth.
    Value copy = deep;
    Value assigned;
    assigned = copy;
    // Walk the copy: every level is there, with its own storage.
    int levels = 0;
    const Value* a = &assigned;
    const Value* b = &deep;
    // Ends at the Int 0 in the centre, where get_if finds no record. The assertions stop the test
    // at the first bad level, as the levels below would tell nothing new.
    while (auto* r = a->get_if<Value::Record>()) {
        const auto& items = r->fields.at("next").get<Value::List>().items;
        const auto& original = b->get<Value::Record>().fields.at("next").get<Value::List>().items;
        // Different addresses show that each level of the copy owns its list instead of sharing
        // it.
        ASSERT_NE(&items, &original);
        ASSERT_EQ(items[1], original[1]);
        a = &items[0];
        b = &original[0];
        ++levels;
    }
    EXPECT_EQ(levels, kDepth);
    EXPECT_EQ(*a, Value(Value::Int{0}));
    EXPECT_TRUE(assigned.eq(deep));
    EXPECT_EQ(hash_of(assigned), hash_of(deep));
    EXPECT_EQ(ternary_equals(assigned, deep), EqOutcome::True);
    const std::string text = deep.to_string();
    EXPECT_TRUE(text.starts_with(R"({k: "v", next: [{k: "v", next: [)")) << text.substr(0, 40);
    // The innermost list is [0, 0]: the starting Int 0 followed by the counter of the first round.
    // Counters then grow outwards, so the text ends with 19998 and 19999.
    EXPECT_NE(text.find(R"(next: [0, 0]}, 1]}, 2]})"), std::string::npos);
    EXPECT_TRUE(text.ends_with(fmt::format(", {}]}}, {}]}}", kDepth - 2, kDepth - 1)))
        << text.substr(text.size() - 40);
    // Puts a copy of the deep record in the middle of a path, so that dropping the path at the end
    // of the test also has to take down a deep value held by another kind of container.
    Value path(Value::Path{{Value::Node{1}, copy, Value::Node{2}}});
    Value moved = std::move(copy);
    EXPECT_TRUE(moved.is<Value::Record>());
}

TEST(ValueCompare, PartialOrder) {
    using O = PartialOrdering;
    struct Case {
        Value a, b;
        O order;
    };
    // At this size neighbouring integers round to the same double, so comparing big with big + 1
    // as floats would give Equal where Less is expected.
    const int64_t big = int64_t{1} << 62;
    const Case cases[] = {
        {I(1), F(1.5), O::Less},
        {F(2.0), I(2), O::Equal},
        {I(big), I(big + 1), O::Less},  // two integers never pass through floats
        {F(-0.0), F(0.0), O::Equal},
        {F(kNan), F(kNan), O::Unordered},
        {F(kNan), I(1), O::Unordered},
        {I(1), F(kInf), O::Less},
        {S("ab"), S("b"), O::Less},
        {S("a"), S("ab"), O::Less},
        {S("\xC3\xA9"), S("z"), O::Greater},  // bytes, not characters
        {B(false), B(true), O::Less},
        {D(3), D(-3), O::Greater},
        {T(5), T(5), O::Equal},
        {D(5), T(5), O::Unordered},
        {kNull, kNull, O::Unordered},
        {kNull, I(1), O::Unordered},
        {I(1), S("1"), O::Unordered},
        {L({I(1)}), L({I(1)}), O::Unordered},
        {N(1), N(2), O::Unordered},
        {R({}), R({}), O::Unordered},
    };
    // Swapping the operands turns Less into Greater and back, while Equal and Unordered stay as
    // they are.
    auto reversed = [](O o) { return o == O::Less ? O::Greater : o == O::Greater ? O::Less : o; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.debug_text() + " vs " + c.b.debug_text());
        EXPECT_EQ(c.a.partial_cmp(c.b), c.order);
        // Uses the free function with the operands swapped, so one row covers the member form, the
        // free form and the symmetry between them.
        EXPECT_EQ(partial_cmp(c.b, c.a), reversed(c.order));
        // Within one kind, values the order calls equal are one grouping key.
        if (c.order == O::Equal && c.a.kind() == c.b.kind()) {
            // The check is limited to one kind because Float 2.0 and Int 2 are Equal in this order
            // but are different grouping keys.
            EXPECT_TRUE(c.a.key_eq(c.b));
            EXPECT_EQ(hash_of(c.a), hash_of(c.b));
        }
    }
}

}  // namespace
}  // namespace mirelo
