/*
 * Checks how property values and graph records become bytes and come back. Values are first
 * converted to a stored form whose strings are ids in a string table, then encoded into node or
 * edge cells, which a record chain places on pages. The tests pin exact byte layouts, then feed
 * cut or altered bytes to the decoders, which must answer with an error. The partial and scalar
 * readers are held against the full decoder, so a change to the format has to be made in all of
 * them together.
 */
#include "store/record.h"

#include <unistd.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "scratch_pager.h"

namespace mirelo {
namespace {

using PV = PropertyValue;
using Bytes = std::vector<uint8_t>;

// Gives each test a scratch pager and a string table begun in it. Tests that only turn values into
// bytes and back need neither and use plain TEST.
class RecordTest : public ScratchPagerTest {
  protected:
    // A fatal assertion in the base SetUp returns only from that function, so the failure is
    // checked here before pager_ is dereferenced.
    void SetUp() override {
        ScratchPagerTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(StringTableWriter::begin(table_, *pager_).ok());
    }

    // Ids are positions in this table, counted from 0 in the order of interning, so tests can
    // predict them.
    StringTable table_{PageType::StringTable};
};

Bytes encoded(const PV& v) {
    Bytes out;
    PV::encode(v, out);
    return out;
}

PV list(std::vector<PV> items) {
    return PV{PV::List{std::move(items)}};
}

// Each value is a tag byte followed by its payload, with numbers in little-endian order. Int and
// Float take 8 bytes, a string id 4, a Bool 1 and Null none. Lists and records start with a 4-byte
// count, and each record field puts a 4-byte key before its value.
TEST(PropertyValueCodec, EncodesEachTagAndDecodesItBack) {
    // A NaN with extra payload bits shows that floats are stored bit for bit: 0x123 must come back
    // as the leading bytes 0x23, 0x01. The round trip also relies on PropertyValue equality
    // accepting such a NaN as equal to itself.
    const double nan_bits = std::bit_cast<double>(uint64_t(0x7FF8000000000123ull));
    struct Case {
        PV value;
        Bytes bytes;
    };
    // The nested list reads as tag 4, count 2, then Null as 6, then an inner list as tag 4, count
    // 1 and the Bool 2, 1. The record keeps its fields in the order given, key 7 before key 3;
    // encoding does not sort them.
    const std::vector<Case> cases = {
        {PV{PV::Int{-2}}, {0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {PV{PV::Str{0x01020304}}, {1, 4, 3, 2, 1}},
        {PV{PV::Bool{true}}, {2, 1}},
        {PV{PV::Bool{false}}, {2, 0}},
        {PV{PV::Float{-0.0}}, {3, 0, 0, 0, 0, 0, 0, 0, 0x80}},
        {PV{PV::Float{nan_bits}}, {3, 0x23, 0x01, 0, 0, 0, 0, 0xF8, 0x7F}},
        {PV{PV::Null{}}, {6}},
        {list({}), {4, 0, 0, 0, 0}},
        {list({PV{PV::Null{}}, list({PV{PV::Bool{true}}})}),
         {4, 2, 0, 0, 0, 6, 4, 1, 0, 0, 0, 2, 1}},
        {PV{PV::Record{{{7, PV{PV::Int{1}}}, {3, PV{PV::Null{}}}}}},
         {5, 2, 0, 0, 0, 7, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 6}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encoded(c.value), c.bytes);
        Bytes padded = c.bytes;
        padded.push_back(0xAA);  // the cursor must stop before this
        std::size_t cursor = 0;
        auto back = PV::decode(padded, cursor);
        ASSERT_TRUE(back.ok()) << back.error().message;
        EXPECT_EQ(*back, c.value);
        // The cursor ends just past the value, which is what lets values lie one after another in
        // a list or record.
        EXPECT_EQ(cursor, c.bytes.size());
    }
    // Any non-zero byte reads as true.
    std::size_t cursor = 0;
    EXPECT_EQ(PV::decode(Bytes{2, 7}, cursor).value(), PV{PV::Bool{true}});
}

TEST(PropertyValueCodec, DamagedBytesAreInvalidData) {
    // Each input breaks off or goes wrong at a different point: before the tag, inside a
    // fixed-size payload, between elements, after a field key, or at the tag itself. A declared
    // count must never be believed without the bytes to back it.
    const std::vector<Bytes> damaged = {
        {},                           // nothing
        {0, 1, 2, 3},                 // int cut short
        {1, 1},                       // string id cut short
        {4, 0xFF, 0xFF, 0xFF, 0xFF},  // a count of 4 billion elements in a 5-byte value
        {4, 2, 0, 0, 0, 6},           // one element of two
        {5, 1, 0, 0, 0, 9, 0, 0, 0},  // record field without its value
        {9},                          // unknown tag
    };
    for (const Bytes& b : damaged) {
        std::size_t cursor = 0;
        auto r = PV::decode(b, cursor);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    }
    std::size_t cursor = 0;
    EXPECT_EQ(PV::decode(Bytes{9}, cursor).error().message, "unknown property value type: 9");
    // Nesting deeper than any cell can hold stops before the stack does.
    Bytes deep;
    // Each round adds a list of one element, 5 bytes long, and the Null at the end completes the
    // innermost. Apart from its depth the value is well formed, so only a limit on nesting can
    // refuse it.
    for (int i = 0; i < 100000; ++i)
        deep.insert(deep.end(), {4, 1, 0, 0, 0});
    deep.push_back(6);
    // Earlier decodes may have moved the cursor, and this one has to start at the first byte.
    cursor = 0;
    EXPECT_FALSE(PV::decode(deep, cursor).ok());
}

TEST_F(RecordTest, ConvertsValuesAndInternsInWalkOrder) {
    Value::Record rec;
    // The fields go in as zeta, then alpha, so insertion order and name order would give different
    // ids.
    rec.fields.emplace("zeta", Value(Value::Str{"z"}));
    rec.fields.emplace("alpha", Value(Value::Int{5}));
    Value v(Value::List{{Value(Value::Str{"first"}), Value(), Value(std::move(rec)),
                         Value(Value::Float{1.5}), Value(Value::Bool{true})}});
    auto stored = PV::from_value(v, table_, pager());
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    // Fields go in ascending name order: "alpha" is interned before "zeta" and "z".
    EXPECT_EQ(table_.strings(), (std::vector<std::string>{"first", "alpha", "zeta", "z"}));
    // Following the ids: "first" is 0, "alpha" 1, "zeta" 2 and "z" 3. A field's name is interned
    // before its value, so the record becomes key 1 with 5 and key 2 with string 3.
    const PV expected = list({PV{PV::Str{0}}, PV{PV::Null{}},
                              PV{PV::Record{{{1, PV{PV::Int{5}}}, {2, PV{PV::Str{3}}}}}},
                              PV{PV::Float{1.5}}, PV{PV::Bool{true}}});
    EXPECT_EQ(*stored, expected);
}

TEST_F(RecordTest, RefusesValuesThatCannotBeStored) {
    struct Case {
        Value value;
        std::string message;
    };
    const std::string ref = "node / edge reference values cannot be stored as properties";
    const std::string temporal = "temporal values cannot be stored as properties yet";
    // The last row hides a date behind a storable Int inside a list, so the refusal must come up
    // from nested values, with the same message as for a bare date.
    const std::vector<Case> cases = {
        {Value(Value::Node{1}), ref},
        {Value(Value::Edge{2}), ref},
        {Value(Value::Path{{Value(Value::Node{1})}}), ref},
        {Value(Value::Date{3}), temporal},
        {Value(Value::LocalDatetime{4}), temporal},
        {Value(Value::List{{Value(Value::Int{1}), Value(Value::Date{3})}}), temporal},
    };
    for (const Case& c : cases) {
        auto r = PV::from_value(c.value, table_, pager());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
        EXPECT_EQ(r.error().message, c.message);
    }
    // A value nested beyond what a record can hold is refused, not recursed into.
    Value deep(Value::Int{0});
    // Each round moves the value so far into a new one-element list, so the growing nest is not
    // copied 20000 times.
    for (int i = 0; i < 20000; ++i) {
        Value::List wrap;
        wrap.items.push_back(std::move(deep));
        deep = Value(std::move(wrap));
    }
    auto r = PV::from_value(deep, table_, pager());
    ASSERT_FALSE(r.ok());
    // The depth limit reports the same message as an oversized cell, since a value nested this
    // deep could not fit into a cell anyway.
    EXPECT_EQ(r.error().message, "cell too large for page");
}

TEST_F(RecordTest, NullPropertiesAreNotStored) {
    PropertyMap props;
    props.emplace("a", Value());
    props.emplace("b", Value());
    // A map holding only nulls yields no pairs, and its keys are not interned either, so the table
    // stays empty. A null property is thus stored the same way as a missing one.
    EXPECT_TRUE(encode_props(props, table_, pager()).value().empty());
    EXPECT_EQ(table_.size(), 0u);
    props.emplace("c", Value(Value::Int{9}));
    auto pairs = encode_props(props, table_, pager()).value();
    // With c added, a and b are still left out, and c is the only name that reaches the table.
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(table_.get(pairs[0].first), "c");
    EXPECT_EQ(pairs[0].second, PV{PV::Int{9}});
}

// A node cell is a 4-byte ext_id, a 2-byte label count with 4-byte labels, then a 2-byte property
// count with key and value pairs. An edge cell has the same start, followed by src, dst and a flag
// byte.
TEST(RecordCodec, NodeAndEdgeRecordLayout) {
    const PropertyPairs props = {{4, PV{PV::Bool{true}}}};
    const Bytes node = encode_node_record(7, {1, 2}, props);
    // In order: ext_id 7, two labels 1 and 2, one property, key 4, Bool true. That is 4 + 2 + 8 +
    // 2 + 4 + 2 = 22 bytes, and end must equal that size.
    const Bytes node_bytes = {7, 0, 0, 0, 2, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 4, 0, 0, 0, 2, 1};
    EXPECT_EQ(node, node_bytes);
    auto n = decode_node_record(node).value();
    EXPECT_EQ(n.ext_id, 7u);
    EXPECT_EQ(n.labels, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(n.props, props);
    EXPECT_EQ(n.end, node.size());
    // With no labels and no properties only the ext_id and the two counts remain, 4 + 2 + 2 bytes.
    EXPECT_EQ(encode_node_record(0, {}, {}).size(), 8u);

    // The flag is inverted against the argument: directed is stored as 0 and undirected as 1.
    Bytes edge = encode_edge_record(3, {}, {}, 10, 11, true);
    EXPECT_EQ(edge, (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 11, 0, 0, 0, 0}));
    EXPECT_TRUE(decode_edge_record(edge).value().directed);
    EXPECT_EQ(encode_edge_record(3, {}, {}, 10, 11, false).back(), 1);
    edge.back() = 2;  // any non-zero flag is undirected
    auto e = decode_edge_record(edge).value();
    EXPECT_FALSE(e.directed);
    EXPECT_EQ(e.src, 10u);
    EXPECT_EQ(e.dst, 11u);
}

// A record decoded into one that held a larger record keeps nothing of it, also after a
// damaged cell was refused midway.
TEST(RecordCodec, DecodingIntoAUsedRecordReplacesIt) {
    const Bytes big = encode_node_record(
        1, {5, 6, 7},
        {{1, PV{PV::Str{2}}}, {3, PV{PV::List{{PV{PV::Int{4}}}}}}, {5, PV{PV::Int{6}}}});
    const Bytes small = encode_node_record(2, {8}, {{9, PV{PV::Bool{false}}}});
    const Bytes bare = encode_node_record(3, {}, {});
    NodeRecord rec;
    ASSERT_TRUE(decode_node_record_into(big, rec).ok());
    // The missing byte is the last one of Int 6, so the damage shows up only in the final
    // property. The same rec is then reused, still carrying whatever the failed decode left in it.
    EXPECT_FALSE(decode_node_record_into(std::span(big.data(), big.size() - 1), rec).ok());
    // The order makes the record grow again and then lose all labels and properties, so leftovers
    // would show in either direction. A decode into a new record gives the expected value.
    for (const Bytes* cell : {&small, &big, &bare}) {
        ASSERT_TRUE(decode_node_record_into(*cell, rec).ok());
        const NodeRecord fresh = decode_node_record(*cell).value();
        EXPECT_EQ(rec.ext_id, fresh.ext_id);
        EXPECT_EQ(rec.labels, fresh.labels);
        EXPECT_EQ(rec.props, fresh.props);
        EXPECT_EQ(rec.end, fresh.end);
    }
}

// The partial reads find what the full decoder finds, skipping every value form before the
// one asked for, and refuse every cut of the cell the full decoder refuses.
TEST(RecordCodec, PartialReadsAgreeWithTheFullDecoder) {
    PV::Record rec;
    rec.fields.push_back(PV::Field{9, PV{PV::List{{PV{PV::Str{3}}, PV{PV::Null{}}}}}});
    // Every value form appears once, so finding key 7 means stepping over a value of each of the
    // other forms, nested ones included.
    const PropertyPairs props = {{1, PV{PV::Int{-5}}},
                                 {2, PV{PV::Str{8}}},
                                 {3, PV{PV::Bool{true}}},
                                 {4, PV{PV::Float{0.5}}},
                                 {5, PV{PV::List{{PV{PV::Int{1}}}}}},
                                 {6, PV{std::move(rec)}},
                                 {7, PV{PV::Null{}}}};
    const Bytes node = encode_node_record(7, {11, 12}, props);
    for (const auto& [key, value] : props) {
        auto found = find_record_property(node, key);
        ASSERT_TRUE(found.ok()) << key;
        EXPECT_EQ(*found, std::optional<PV>(value)) << key;
    }
    // An absent key is a success without a value. Only damaged bytes are an error, and callers
    // have to tell the two apart.
    EXPECT_EQ(find_record_property(node, 99).value(), std::nullopt);
    std::vector<uint32_t> ids;
    ASSERT_TRUE(record_label_ids(node, ids).ok());
    EXPECT_EQ(ids, (std::vector<uint32_t>{11, 12}));
    EXPECT_TRUE(record_has_label(node, 12).value());
    EXPECT_FALSE(record_has_label(node, 1).value());
    for (std::size_t cut = 0; cut < node.size(); ++cut) {
        const std::span<const uint8_t> part(node.data(), cut);
        // Key 99 is not in the cell, so the search has to walk to the end and must notice every
        // cut. Looking for a key near the front could succeed before reaching the damage.
        auto r = find_record_property(part, 99);
        ASSERT_FALSE(r.ok()) << cut;
        EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
        // The labels end at 4 + 2 + 2 * 4 = 14 and the property count at 16. A label lookup has to
        // fail on anything shorter, even at 14 or 15 bytes, where label 12 is already complete.
        // For longer cuts nothing is asserted.
        if (cut < 16) {
            EXPECT_FALSE(record_has_label(part, 12).ok()) << cut;
        }
    }
    Bytes bad_tag = encode_node_record(0, {}, {{1, PV{PV::Int{1}}}, {2, PV{PV::Int{2}}}});
    // With no labels, the first tag lies after ext_id (4), label count (2), property count (2) and
    // key (4), at offset 12. Key 2 comes later, so the lookup must fail on the unknown tag while
    // skipping the first value.
    bad_tag[12] = 9;  // the first value's tag
    EXPECT_FALSE(find_record_property(bad_tag, 2).ok());
}

// The scalar decoder an index build reads records with accepts and refuses exactly what the
// full decoder does, with the same message, and keeps each scalar's bits: on every cut of a cell
// holding every value form, and with each of its bytes changed.
TEST(RecordCodec, ScalarDecodingAgreesWithTheFullDecoder) {
    PV::Record rec;
    rec.fields.push_back(PV::Field{9, PV{PV::List{{PV{PV::Str{3}}, PV{PV::Null{}}}}}});
    const Bytes node = encode_node_record(7, {11, 12},
                                          {{1, PV{PV::Int{-5}}},
                                           {2, PV{PV::Str{8}}},
                                           {3, PV{PV::Bool{true}}},
                                           {4, PV{PV::Float{-0.0}}},
                                           {5, PV{PV::List{{PV{PV::Int{1}}}}}},
                                           {6, PV{std::move(rec)}},
                                           {7, PV{PV::Null{}}},
                                           {8, PV{PV::Bool{false}}}});
    // Runs both decoders on the same bytes and compares outcome, error and contents. The where
    // text names the cut or the changed byte, since hundreds of calls share these assertions.
    auto agree = [](std::span<const uint8_t> cell, const std::string& where) {
        NodeRecord full;
        const auto want = decode_node_record_into(cell, full);
        // The outputs start with stale contents, a label 99 and three properties, so a decoder
        // that appended instead of replacing would be caught.
        std::vector<uint32_t> labels = {99};
        std::vector<StoredScalar> props(3);
        const auto got = decode_node_scalars_into(cell, labels, props);
        ASSERT_EQ(got.ok(), want.ok()) << where;
        if (!want.ok()) {
            EXPECT_EQ(got.error(), want.error()) << where;
            return;
        }
        EXPECT_EQ(labels, full.labels) << where;
        ASSERT_EQ(props.size(), full.props.size()) << where;
        for (size_t i = 0; i < props.size(); ++i) {
            const auto& [key, value] = full.props[i];
            EXPECT_EQ(props[i].key, key) << where;
            // Lists, records and nulls keep these defaults: they are reported by key with
            // kOtherValue and zero bits. The four scalar forms take the same tags 0 to 3 as the
            // byte format.
            uint8_t tag = StoredScalar::kOtherValue;
            uint64_t bits = 0;
            // Bits hold the raw value: an Int as its two's complement pattern, so -5 is 2^64 - 5,
            // and a Float as its bit pattern, which keeps -0.0 apart from 0.0.
            if (const auto* v = std::get_if<PV::Int>(&value.data))
                tag = 0, bits = uint64_t(v->value);
            else if (const auto* v = std::get_if<PV::Str>(&value.data))
                tag = 1, bits = v->id;
            else if (const auto* v = std::get_if<PV::Bool>(&value.data))
                tag = 2, bits = v->value ? 1 : 0;
            else if (const auto* v = std::get_if<PV::Float>(&value.data))
                tag = 3, bits = std::bit_cast<uint64_t>(v->value);
            EXPECT_EQ(props[i].tag, tag) << where << " property " << i;
            EXPECT_EQ(props[i].bits, bits) << where << " property " << i;
        }
    };
    // The loop includes the full size, so the intact cell is compared too, and not just the
    // failures.
    for (std::size_t cut = 0; cut <= node.size(); ++cut)
        agree(std::span(node.data(), cut), "cut " + std::to_string(cut));
    for (std::size_t at = 0; at < node.size(); ++at) {
        // In a tag position 0, 1, 2 and 5 turn the value into an Int, Str, Bool or Record, so the
        // bytes after it are read differently. In a count they shrink or grow the number of items,
        // and 0xFF asks for far more than the cell holds.
        for (const uint8_t byte : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{5}, uint8_t{0xFF}}) {
            Bytes changed = node;
            changed[at] = byte;
            agree(changed, "byte " + std::to_string(at) + " = " + std::to_string(byte));
        }
    }
}

TEST(RecordCodec, DamagedRecordsAreInvalidData) {
    const Bytes node = encode_node_record(7, {1, 2}, {{4, PV{PV::Int{1}}}});
    // No proper prefix of a cell is itself a valid record, because the counts at the front promise
    // the bytes that follow.
    for (std::size_t cut = 0; cut < node.size(); ++cut) {
        auto r = decode_node_record(std::span(node.data(), cut));
        ASSERT_FALSE(r.ok()) << cut;
        EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    }
    Bytes many_props = {0, 0, 0, 0, 0, 0, 0xFF, 0xFF};  // 65535 properties in no bytes
    EXPECT_FALSE(decode_node_record(many_props).ok());
    const Bytes edge = encode_edge_record(1, {}, {}, 2, 3, true);
    // Only the flag byte is missing here, so src and dst are complete and the edge must still be
    // refused.
    EXPECT_FALSE(decode_edge_record(std::span(edge.data(), edge.size() - 1)).ok());
}

// Cells grow down from the page end while their slots grow up from the header: 4096 - 100 = 3996
// for the first cell and 3996 - 50 = 3946 for the second.
TEST_F(RecordTest, CellsFillPagesDownwardsFromTheEnd) {
    RecordChain chain(PageType::NodeData);
    const Bytes a(100, 0xA1), b(50, 0xB2);
    EXPECT_EQ(chain.append_cell(pager(), a).value(), (RecordLocator{2, 0}));
    EXPECT_EQ(chain.append_cell(pager(), b).value(), (RecordLocator{2, 1}));
    ASSERT_TRUE(chain.finish(pager()).ok());
    // The page is read back after finish, by which time both cells must have reached the pager.
    Page p = pager().read_page(2).value();
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[1], 0);
    // The header is 8 bytes: page type, a zero byte, the slot count, the lowest cell offset and a
    // zero u16. From byte 8 on, each slot is a 2-byte offset of where its cell begins.
    EXPECT_EQ(load_u16(p.data() + 2), 2);
    EXPECT_EQ(load_u16(p.data() + 4), 3946);
    EXPECT_EQ(load_u16(p.data() + 6), 0);
    EXPECT_EQ(load_u16(p.data() + 8), 3996);
    EXPECT_EQ(load_u16(p.data() + 10), 3946);
    // These neighbouring bytes are the last of b and the first of a, so the cells touch without a
    // gap.
    EXPECT_EQ(p[3995], 0xB2);
    EXPECT_EQ(p[3996], 0xA1);
    auto cell1 = record_cell(p, 1).value();
    EXPECT_EQ(Bytes(cell1.begin(), cell1.end()), b);
    auto cell0 = record_cell(p, 0).value();
    EXPECT_EQ(Bytes(cell0.begin(), cell0.end()), a);
    EXPECT_EQ(chain.pages(), (std::vector<uint32_t>{2}));
}

// The limit is the 4096-byte page less the 8-byte header and one 2-byte slot, which leaves 4086.
TEST_F(RecordTest, CellPlacementAtTheLimits) {
    RecordChain chain(PageType::EdgeData);
    // A 4086-byte cell goes alone onto a fresh page; 4087 bytes are refused.
    auto big = chain.append_cell(pager(), Bytes(4086, 1));
    ASSERT_TRUE(big.ok());
    ASSERT_TRUE(chain.finish(pager()).ok());
    Page p = pager().read_page(big->page).value();
    EXPECT_EQ(p[0], 2);
    // The cell begins at 10, right behind its only slot, so no byte of the page is unused.
    EXPECT_EQ(load_u16(p.data() + 4), 10);
    auto too_big = chain.append_cell(pager(), Bytes(4087, 1));
    ASSERT_FALSE(too_big.ok());
    // An oversized cell is a fault of the request, not of stored bytes, and so its kind is Other
    // and not InvalidData.
    EXPECT_EQ(too_big.error().kind, IoErrorKind::Other);
    EXPECT_EQ(too_big.error().message, "cell too large for page");

    // Fresh page: free space after one cell of 3000 is 4096 - 3000 - 10 = 1086.
    for (std::size_t len : {1084u, 1085u}) {
        RecordChain c(PageType::NodeData);
        auto first = c.append_cell(pager(), Bytes(3000, 2)).value();
        // A second cell also needs a 2-byte slot: 1084 + 2 fills the 1086 free bytes exactly,
        // while 1085 + 2 is one too many and starts another page.
        auto second = c.append_cell(pager(), Bytes(len, 3)).value();
        if (len == 1084)
            EXPECT_EQ(second, (RecordLocator{first.page, 1})) << "exact fit stays";
        else
            EXPECT_NE(second.page, first.page) << "one byte short moves on";
    }
}

TEST(RecordCell, RefusesSlotsAndOffsetsOutsideThePage) {
    // The page is built by hand with two slots: cell 0 spans 4050 to 4096 and cell 1 spans 4000 to
    // 4050. No length is stored; a cell ends where the one before it begins, and cell 0 ends at
    // the page end.
    Page p{};
    p[0] = 1;
    store_u16(p.data() + 2, 2);
    store_u16(p.data() + 4, 4000);
    store_u16(p.data() + 8, 4050);
    store_u16(p.data() + 10, 4000);
    EXPECT_EQ(record_cell(p, 1)->size(), 50u);
    EXPECT_EQ(record_cell(p, 0)->size(), 46u);
    // The slot count is 2, so index 2 is refused even though its bytes could be read as an offset.
    EXPECT_FALSE(record_cell(p, 2).ok());
    Page bad = p;
    store_u16(bad.data() + 10, 4060);  // cell 1 would end before it begins
    EXPECT_FALSE(record_cell(bad, 1).ok());
    bad = p;
    store_u16(bad.data() + 8, 5000);  // past the page end
    EXPECT_FALSE(record_cell(bad, 0).ok());
    // Cell 1 fails as well although its own offset is sound, because its end is taken from the
    // broken offset of cell 0.
    EXPECT_FALSE(record_cell(bad, 1).ok());
    bad = p;
    // Two slots end at 8 + 2 * 2 = 12, so no cell can begin below that.
    store_u16(bad.data() + 8, 4);  // inside the slot array
    EXPECT_FALSE(record_cell(bad, 0).ok());
    bad = p;
    // 3000 slots would reach to 8 + 6000 = 6008, past the 4096-byte page. The count itself has to
    // be checked, as slot 1 alone would still look fine.
    store_u16(bad.data() + 2, 3000);  // slot array past the page end
    EXPECT_FALSE(record_cell(bad, 1).ok());
    EXPECT_EQ(record_cell(bad, 1).error().kind, IoErrorKind::InvalidData);
}

}  // namespace
}  // namespace mirelo
