/*
 * Checks a JSON reader, scanner and writer against fixed texts, exact error strings and each
 * other. Reading starts with JsonDocument::parse, goes down from root() with next() or find(), and
 * closes with finish(). parse() can succeed on a broken text: the fault is kept and surfaces when
 * reading reaches it, or in finish() when a container merely seems to end there. walk() reads a
 * value whole, read_all() turns a full reading into an error string, and syntax_ok() asks about
 * the syntax alone. The scanner is measured against the reader, and one writer test reads its
 * output back.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace mirelo {
namespace {

// Reads every value of the text, the way a caller that keeps everything would.
JsonStatus walk(JsonValue v) {
    // A failed step leaves walk() at once with its error, so the caller gets the first error that
    // reading meets.
    MIRELO_TRY(JsonType t, v.type());
    if (t == JsonType::Object) {
        MIRELO_TRY(JsonObject o, v.get_object());
        JsonField f;
        // The loop ends only by returning: after the last member, or with the error of next() or
        // of a member's value.
        for (;;) {
            MIRELO_TRY(bool more, o.next(f));
            if (!more)
                return {};
            // Recursion goes one call deeper per nesting level, so walk() suits shallow texts; the
            // test with 100000 levels keeps its own stack instead.
            MIRELO_TRY_STATUS(walk(f.value));
        }
    }
    if (t == JsonType::Array) {
        // The returning form of next(), where the object above uses the filling one.
        MIRELO_TRY(JsonArray a, v.get_array());
        for (;;) {
            MIRELO_TRY(std::optional<JsonValue> e, a.next());
            // An empty optional marks the end of the array, which keeps a normal end apart from a
            // failure of next().
            if (!e)
                return {};
            MIRELO_TRY_STATUS(walk(*e));
        }
    }
    // describe() can word a scalar of whichever kind, so one call decodes null, booleans, numbers
    // and strings without a switch, and a decoding failure comes back as the status.
    MIRELO_TRY(std::string ignored, v.describe());
    (void)ignored;
    return {};
}

// The error of reading the whole text, or "" when it reads.
std::string read_all(const std::string& text, JsonOptions options = {}) {
    // An error can come from three stages, parse(), walk() and finish(), and the first stage that
    // fails decides the result.
    auto doc = JsonDocument::parse(text, options);
    if (!doc.ok())
        return doc.error().to_string();
    auto walked = walk(doc->root());
    if (!walked.ok())
        return walked.error().to_string();
    // This step cannot be dropped. In `{"a":[1 x]}` next() reports a plain end at the fault and
    // walk() succeeds, so the error is seen only here.
    auto finished = doc->finish();
    return finished.ok() ? "" : finished.error().to_string();
}

TEST(JsonReader, RefusesMalformedTextAtTheOffendingCharacter) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "unexpected end of input at line 1 column 1"},
        {"  \n ", "unexpected end of input at line 2 column 2"},
        {"{\"a\":1", "unexpected end of input in an object at line 1 column 7"},
        {"[1,2", "unexpected end of input in an array at line 1 column 5"},
        {"\"abc", "unexpected end of input in a string at line 1 column 5"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":[1}", "expected `,` or `]` at line 1 column 8"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[tru]", "invalid literal, expected `true` at line 1 column 5"},
        {"nul", "invalid literal, expected `null` at line 1 column 4"},
        {"\"a\\qb\"", "invalid escape at line 1 column 4"},
        {"\"\\u12g4\"", "invalid unicode escape at line 1 column 6"},
        {"\"\\ud800x\"", "unpaired surrogate in unicode escape at line 1 column 2"},
        {"\"\\udc00\"", "unpaired surrogate in unicode escape at line 1 column 2"},
        {"\"a\x01\"", "control character in string at line 1 column 3"},
        {"\"a\xff\"", "invalid utf-8 in string at line 1 column 3"},
        {"[01]", "invalid number at line 1 column 3"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"[-]", "invalid number at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"\n\n  ]", "expected value at line 3 column 3"},
        // Columns count characters, not bytes.
        {"[\"\xc3\xa9\" x]", "expected `,` or `]` at line 1 column 6"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_all(c.text), c.error) << c.text;
}

TEST(JsonReader, EveryPrefixOfADocumentIsRefusedWithoutHarm) {
    // The text mixes escapes, an exponent, nested containers and the largest uint64_t. Its last
    // character closes the outermost object, so no shorter prefix can be a complete document.
    const std::string text =
        R"({"nodes":[{"id":"a\u00e9\n","labels":["L"],"props":{"x":-1.5e3,"y":[true,false,null]}}],)"
        R"("edges":[],"n":18446744073709551615})";
    // If the whole text failed too, the loop over the prefixes would pass for the wrong reason.
    ASSERT_EQ(read_all(text), "");
    for (size_t len = 0; len < text.size(); ++len) {
        EXPECT_NE(read_all(text.substr(0, len)), "") << len;
    }
    // Damage at every position: never a crash, and never accepted unless still well formed.
    for (size_t i = 0; i < text.size(); ++i) {
        // A replacement can leave the text well formed: a letter inside a key may become x, or a
        // character may be replaced by itself. The check below therefore compares two verdicts
        // instead of expecting an error.
        for (const char c : {']', '}', '"', ',', ':', '\\', 'x', ' '}) {
            std::string damaged = text;
            damaged[i] = c;
            const std::string err = read_all(damaged);
            // The second verdict comes from syntax_error(), without reading any value; it must
            // agree with the full reading on whether the text has a fault.
            auto doc = JsonDocument::parse(damaged);
            const bool well_formed = doc.ok() && !doc->syntax_error();
            EXPECT_EQ(err.empty(), well_formed) << damaged << " -> " << err;
        }
    }
}

TEST(JsonReader, DecodingErrorsBeforeASyntaxFaultComeFirst) {
    // The fault (tru) lies after the offending value, so the value's error is reported.
    auto doc = JsonDocument::parse(R"({"a": 5, "b": tru})");
    // parse() succeeds although `tru` is broken; the fault is held back until reading gets there.
    ASSERT_TRUE(doc.ok());
    auto root = doc->root().get_object();
    ASSERT_TRUE(root.ok());
    JsonField a;
    ASSERT_TRUE(root->next(a).value());
    EXPECT_EQ(a.key, "a");
    // A refused get_string() does not end the reading: the next member can still be fetched
    // afterwards.
    EXPECT_EQ(a.value.get_string().error().to_string(),
              "invalid type: integer `5`, expected a string at line 1 column 7");
    // Reading on reaches the fault.
    JsonField b;
    // Member b is handed out because its key and colon are in order; the broken literal shows only
    // when the value is read. Column 18 is the closing brace, where the final e was expected.
    ASSERT_TRUE(root->next(b).value());
    EXPECT_EQ(b.value.get_bool().error().to_string(),
              "invalid literal, expected `true` at line 1 column 18");
    // finish() gives the fault again, even though get_bool() has already returned it.
    EXPECT_EQ(doc->finish().error().message, "invalid literal, expected `true`");

    // A fault before the value is what the reader meets first.
    auto early = JsonDocument::parse(R"({"a" 5})");
    ASSERT_TRUE(early.ok());
    auto obj = early->root().get_object();
    ASSERT_TRUE(obj.ok());
    JsonField f;
    // The missing colon keeps the member from forming, so here next() itself fails, at the 5 in
    // column 6.
    EXPECT_EQ(obj->next(f).error().to_string(), "expected `:` at line 1 column 6");
}

TEST(JsonReader, StreamsValuesWithEscapesAndNumberKinds) {
    auto doc = JsonDocument::parse(
        "{\"s\\u0041\": \"a\\\"b\\\\c\\n\\u00e9\\ud83d\\ude00\", \"n\": [42, -7, "
        "9223372036854775808, "
        "18446744073709551616, 4.0, 1e-400, -0.0], \"t\": [true, false, null]}");
    ASSERT_TRUE(doc.ok());
    auto obj = doc->root().get_object();
    ASSERT_TRUE(obj.ok());

    JsonField s;
    ASSERT_TRUE(obj->next(s).value());
    EXPECT_EQ(s.key, "sA");
    // Offsets count from 0, and this one points at the key's opening quote, just after the brace.
    EXPECT_EQ(s.key_offset, 1u);
    EXPECT_EQ(s.value.get_string().value(), "a\"b\\c\n\xc3\xa9\xf0\x9f\x98\x80");

    JsonField n;
    ASSERT_TRUE(obj->next(n).value());
    auto arr = n.value.get_array();
    ASSERT_TRUE(arr.ok());
    std::vector<JsonNumberValue> nums;
    JsonValue e;
    // e is filled anew on each round, so its number is taken out before next() is called again.
    while (arr->next(e).value())
        nums.push_back(e.get_number().value());
    ASSERT_EQ(nums.size(), 7u);
    EXPECT_EQ(nums[0].kind, JsonNumberValue::Kind::Int);
    EXPECT_EQ(nums[0].int_value, 42);
    EXPECT_EQ(nums[1].int_value, -7);
    // The text 9223372036854775808 is 2^63, one more than int64_t can hold, so the kind moves on
    // to UInt.
    EXPECT_EQ(nums[2].kind, JsonNumberValue::Kind::UInt);
    EXPECT_EQ(nums[2].uint_value, 9223372036854775808ULL);
    // 2^64 fits neither integer type and falls back to Float. A double holds this power of two
    // exactly, so the comparison needs no tolerance.
    EXPECT_EQ(nums[3].kind, JsonNumberValue::Kind::Float);
    EXPECT_EQ(nums[3].float_value, 18446744073709551616.0);
    // The written fraction decides the kind: 4.0 stays Float although its value is whole.
    EXPECT_EQ(nums[4].kind, JsonNumberValue::Kind::Float);
    EXPECT_EQ(nums[4].float_value, 4.0);
    // 1e-400 is too small for a double and becomes zero. That is accepted, unlike 1e400 in the
    // next test.
    EXPECT_EQ(nums[5].float_value, 0.0);
    // -0.0 compares equal to 0.0, so only the sign bit shows that the minus was kept.
    EXPECT_TRUE(std::signbit(nums[6].float_value));

    JsonField t;
    ASSERT_TRUE(obj->next(t).value());
    auto flags = t.value.get_array();
    ASSERT_TRUE(flags.ok());
    ASSERT_TRUE(flags->next(e).value());
    EXPECT_TRUE(e.get_bool().value());
    ASSERT_TRUE(flags->next(e).value());
    EXPECT_FALSE(e.get_bool().value());
    ASSERT_TRUE(flags->next(e).value());
    EXPECT_TRUE(e.get_null().ok());
    EXPECT_FALSE(flags->next(e).value());

    EXPECT_FALSE(obj->next(t).value());
    // Asked after next() has returned false, end_offset() gives the place of the object's own
    // closing brace.
    EXPECT_EQ(doc->text()[obj->end_offset()], '}');
    EXPECT_TRUE(doc->finish().ok());
}

TEST(JsonReader, NumbersBeyondDoubleAreRefused) {
    auto doc = JsonDocument::parse("[1e400]");
    ASSERT_TRUE(doc.ok());
    auto arr = doc->root().get_array();
    JsonValue e;
    // The element is handed out, since 1e400 is spelled correctly; it is get_number() that refuses
    // it, because no finite double can hold the value.
    ASSERT_TRUE(arr->next(e).value());
    EXPECT_EQ(e.get_number().error().to_string(), "number out of range at line 1 column 2");
}

TEST(JsonReader, DescribesValuesForTypeErrors) {
    struct Case {
        std::string text;
        std::string description;
    };
    // Numbers are worded from their value, not their spelling: 1.5e2 becomes 150.0. A whole float
    // keeps its .0, which tells 2.0 from an integer. Strings are escaped again, and containers are
    // named without their contents.
    const std::vector<Case> cases = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"-3", "integer `-3`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"2.0", "floating point `2.0`"},
        {"1.5e2", "floating point `150.0`"},
        {R"("x\"y\\z\n")", R"(string "x\"y\\z\n")"},
        {"[1]", "sequence"},
        {"{\"a\":1}", "map"},
    };
    for (const auto& c : cases) {
        auto doc = JsonDocument::parse(c.text);
        ASSERT_TRUE(doc.ok()) << c.text;
        EXPECT_EQ(doc->root().describe().value(), c.description) << c.text;
    }
    auto doc = JsonDocument::parse("  \"x\"");
    // The error is placed at the value itself, past the two blanks, and so in column 3.
    EXPECT_EQ(doc->root().invalid_type("struct Schema").to_string(),
              "invalid type: string \"x\", expected struct Schema at line 1 column 3");

    const std::string_view variants[] = {"Open", "Closed", "Zero"};
    EXPECT_EQ(json_unknown_variant("open", variants),
              "unknown variant `open`, expected one of `Open`, `Closed`, `Zero`");
    // The span covers just the first name, and with a single name the words `one of` drop out.
    EXPECT_EQ(json_unknown_variant("x", std::span(variants, 1)),
              "unknown variant `x`, expected `Open`");
}

TEST(JsonReader, FindLooksUpMembersInAnyOrderAndTakesTheLastOfAName) {
    // The members come in the order edges, x, nodes, id, id. The `nodes` deep inside x must not
    // match, because find() looks only at the object's own members.
    auto doc = JsonDocument::parse(
        R"({"edges": [{"id": "e"}], "x": {"deep": [1, {"nodes": 0}]}, "nodes": [1, 2], "id": "a", "id": "b"})");
    ASSERT_TRUE(doc.ok());
    auto obj = doc->root().get_object();
    ASSERT_TRUE(obj.ok());
    // Peeking at one member and then looking up an earlier one works.
    auto nodes = obj->find("nodes");
    // Two questions are asked here: whether the lookup failed, and whether the optional inside
    // holds a member.
    ASSERT_TRUE(nodes.ok() && *nodes);
    EXPECT_EQ((*nodes)->type().value(), JsonType::Array);
    auto edges = obj->find("edges");
    ASSERT_TRUE(edges.ok() && *edges);
    EXPECT_EQ((*edges)->type().value(), JsonType::Array);
    // Read nodes in full after all.
    nodes = obj->find("nodes");
    auto arr = (*nodes)->get_array();
    ASSERT_TRUE(arr.ok());
    JsonValue e;
    ASSERT_TRUE(arr->next(e).value());
    EXPECT_EQ(e.get_number()->int_value, 1);
    ASSERT_TRUE(arr->next(e).value());
    EXPECT_EQ(e.get_number()->int_value, 2);
    EXPECT_FALSE(arr->next(e).value());
    auto id = obj->find("id");
    EXPECT_EQ((*id)->get_string().value(), "b");
    // An absent name is no error: the result is ok and holds an empty optional.
    EXPECT_FALSE(obj->find("missing").value().has_value());
    // The value of x was never read, yet finish() succeeds, so a caller may leave members aside.
    EXPECT_TRUE(doc->finish().ok());
}

TEST(JsonReader, ReadingTheSameStringsAgainAndAgainIsSafe) {
    // Every find() reads all keys again; escaped keys and values must not use up any buffer
    // sized for one reading of the text.
    const std::string long_text(2000, 'v');
    auto doc = JsonDocument::parse("{\"k\\u0065y\": \"" + long_text + "\\n\", \"other\": 1}");
    ASSERT_TRUE(doc.ok());
    auto obj = doc->root().get_object();
    ASSERT_TRUE(obj.ok());
    // Each round decodes about 2000 bytes again, some 10 MB in all from a text of about 2 kB, so a
    // buffer used up a little by each reading would run out.
    for (int i = 0; i < 5000; ++i) {
        auto v = obj->find("key");
        ASSERT_TRUE(v.ok() && *v);
        ASSERT_EQ((*v)->get_string().value(), long_text + "\n");
    }
}

TEST(JsonReader, DecodesRecordsWithMissingDuplicateAndUnknownFields) {
    // The flag marks a required field: types must be present, the other two may be missing. A
    // field's place in this array is the index that the callback receives.
    const JsonFieldSpec fields[] = {{"version", false}, {"types", true}, {"active", false}};
    auto decode = [&](const std::string& text) -> std::string {
        auto doc = JsonDocument::parse(text);
        if (!doc.ok())
            return doc.error().to_string();
        auto obj = doc->root().get_object();
        if (!obj.ok())
            return obj.error().to_string();
        // Stays at 1 when the text has no version, which gives `ok v1` for `{"types":{}}`.
        uint64_t version = 1;
        // Only index 0 is read. The callback may return without touching a value, and the decoder
        // still finds the next member.
        auto seen = json_decode_fields(*obj, fields, [&](size_t index, JsonValue& v) -> JsonStatus {
            if (index == 0) {
                MIRELO_TRY(version, json_read_unsigned(v, UINT32_MAX, "u32"));
            }
            return {};
        });
        if (!seen.ok())
            return seen.error().to_string();
        return "ok v" + std::to_string(version);
    };
    // A field is known to be missing only once the object closes, so the error sits at the closing
    // brace, column 13.
    EXPECT_EQ(decode(R"({"version":1})"), "missing field `types` at line 1 column 13");
    EXPECT_EQ(decode(R"({"types":{}})"), "ok v1");
    // An unknown member is passed over with everything nested in it, and the known ones may come
    // in any order.
    EXPECT_EQ(decode(R"({"comment":[{"a":1}],"types":{},"version":3})"), "ok v3");
    // The error points at the second key, in column 27, not at its value. Repeated names are
    // refused here, whereas find() takes the last one.
    EXPECT_EQ(decode(R"({"types":{},"active":null,"active":"x"})"),
              "duplicate field `active` at line 1 column 27");
    EXPECT_EQ(decode(R"({"types":{},"version":-1})"),
              "invalid value: integer `-1`, expected u32 at line 1 column 23");
    EXPECT_EQ(decode("[]"), "invalid type: sequence, expected a map at line 1 column 1");
}

TEST(JsonReader, DecodesTuplesWithLengthChecks) {
    auto decode = [](const std::string& text) -> std::string {
        auto doc = JsonDocument::parse(text);
        auto arr = doc->root().get_array();
        if (!arr.ok())
            return arr.error().to_string();
        std::string got;
        // The two 2s bound the count from below and above. Too few elements give a length error at
        // the closing bracket, while a third is reported as trailing characters where it starts,
        // column 10 in `["Z","F","B"]`.
        auto n = json_decode_elements(*arr, 2, 2, "tuple variant SimpleType::Union with 2 elements",
                                      [&](size_t, JsonValue& v) -> JsonStatus {
                                          MIRELO_TRY(std::string_view s, v.get_string());
                                          // s is only a view, so its characters are copied into
                                          // got at once.
                                          got += s;
                                          return {};
                                      });
        if (!n.ok())
            return n.error().to_string();
        return got;
    };
    EXPECT_EQ(decode(R"(["Z","F"])"), "ZF");
    EXPECT_EQ(decode(R"(["Z"])"),
              "invalid length 1, expected tuple variant SimpleType::Union with 2 elements at line "
              "1 column 5");
    EXPECT_EQ(decode(R"(["Z","F","B"])"), "trailing characters at line 1 column 10");
    EXPECT_EQ(decode(R"(["Z",5])"),
              "invalid type: integer `5`, expected a string at line 1 column 6");
}

TEST(JsonReader, ReadsUnsignedIntegersWithinTheirRange) {
    struct Case {
        std::string text;
        uint64_t max;
        std::string expected;
        std::string result;
    };
    // An integer outside the range is an invalid value, while anything that is not written as an
    // integer is an invalid type. 2.0 falls in the second group although its value is whole.
    const std::vector<Case> cases = {
        {"0", 255, "u8", "0"},
        {"255", 255, "u8", "255"},
        {"256", 255, "u8", "invalid value: integer `256`, expected u8 at line 1 column 1"},
        {"18446744073709551615", UINT64_MAX, "u64", "18446744073709551615"},
        {"-1", UINT64_MAX, "u64", "invalid value: integer `-1`, expected u64 at line 1 column 1"},
        {"1.5", UINT64_MAX, "u64",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 1"},
        {"2.0", UINT64_MAX, "u64",
         "invalid type: floating point `2.0`, expected u64 at line 1 column 1"},
        {"\"7\"", UINT32_MAX, "u32", "invalid type: string \"7\", expected u32 at line 1 column 1"},
        {"null", UINT32_MAX, "u32", "invalid type: null, expected u32 at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto doc = JsonDocument::parse(c.text);
        ASSERT_TRUE(doc.ok());
        JsonValue v = doc->root();
        auto r = json_read_unsigned(v, c.max, c.expected);
        EXPECT_EQ(r.ok() ? std::to_string(*r) : r.error().to_string(), c.result) << c.text;
    }
    // 2^64 is one more than UINT64_MAX, so it reads as a float and fails by type, not by range.
    // Only the start of the message is compared, which leaves open how the float is written:
    // rfind() from position 0 returns 0 when the message begins that way.
    auto big = JsonDocument::parse("18446744073709551616");
    JsonValue v = big->root();
    EXPECT_EQ(json_read_unsigned(v, UINT64_MAX, "u64")
                  .error()
                  .message.rfind("invalid type: floating point", 0),
              0u);
}

TEST(JsonReader, NestingLimitAndUnlimitedDepth) {
    // The limit counts open containers, arrays and objects alike. With a limit of 2 the third
    // bracket is refused, in column 3; the next check shows that a depth equal to the limit
    // passes.
    EXPECT_EQ(read_all("[[[]]]", {.max_depth = 2}), "recursion limit exceeded at line 1 column 3");
    EXPECT_EQ(read_all("[[{}]]", {.max_depth = 3}), "");

    // Without a limit, a very deep text is read level by level without recursion.
    const size_t depth = 100000;
    std::string deep = std::string(depth, '[') + std::string(depth, ']');
    auto doc = JsonDocument::parse(deep);
    ASSERT_TRUE(doc.ok());
    // Holds one open array per level, outermost first, in place of the call stack.
    std::vector<JsonArray> stack;
    stack.push_back(doc->root().get_array().value());
    JsonValue e;
    // Each step asks the innermost array for its element and pushes the array found there. The
    // `[]` at the bottom has no element, which ends the loop.
    while (stack.back().next(e).value())
        stack.push_back(e.get_array().value());
    EXPECT_EQ(stack.size(), depth);
    // The innermost array already reported its end in the loop above, so this starts one level up,
    // at index 99998, and goes outwards to 0.
    for (size_t i = stack.size() - 1; i > 0; --i)
        ASSERT_FALSE(stack[i - 1].next(e).value());
    EXPECT_TRUE(doc->finish().ok());
}

TEST(JsonReader, CanPlaceErrorsAtTheLastCharacterAndNameCutTextsAsEof) {
    // With these options an error moves to the last character concerned, and an early end names
    // the construct it cut. An empty text has no last character, hence column 0; a text that ends
    // in a newline gives column 0 of the line after it.
    const JsonOptions last{.anchor = JsonAnchor::Last, .end_style = JsonEndStyle::EofWhileParsing};
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cut = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"[nul", "EOF while parsing a value at line 1 column 4"},
        {"[-", "EOF while parsing a value at line 1 column 2"},
        {"[1,", "EOF while parsing a list at line 1 column 3"},
        {"[[]", "EOF while parsing a list at line 1 column 3"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":1\n", "EOF while parsing an object at line 2 column 0"},
        {"[\"ab\\u00", "EOF while parsing a string at line 1 column 8"},
        // Faults that are no early end keep their text and place.
        {"[nux]", "invalid literal, expected `null` at line 1 column 4"},
    };
    for (const auto& c : cut)
        EXPECT_EQ(read_all(c.text, last), c.error) << c.text;

    // A scalar or key is refused at its last character; containers where they open.
    auto doc = JsonDocument::parse(R"({"a": "xyz", "n": -12, "m": [1], "a": 0})", last);
    ASSERT_TRUE(doc.ok());
    auto obj = doc->root().get_object();
    ASSERT_TRUE(obj.ok());
    JsonField f;
    ASSERT_TRUE(obj->next(f).value());
    // The string spans columns 7 to 11, and the error sits on its closing quote.
    EXPECT_EQ(f.value.get_number().error().to_string(),
              "invalid type: string \"xyz\", expected a number at line 1 column 11");
    // key_error() is given the offset where the key starts and finds the key's last character from
    // there: the key spans columns 2 to 4.
    EXPECT_EQ(obj->key_error(f.key_offset, "k").to_string(), "k at line 1 column 4");
    ASSERT_TRUE(obj->next(f).value());
    EXPECT_EQ(json_read_unsigned(f.value, 9, "u8").error().to_string(),
              "invalid value: integer `-12`, expected u8 at line 1 column 21");
    ASSERT_TRUE(obj->next(f).value());
    EXPECT_EQ(f.value.get_string().error().to_string(),
              "invalid type: sequence, expected a string at line 1 column 29");
    // The array refused above is passed over unread, and `a` arrives a second time: next() leaves
    // repeated names to its caller.
    ASSERT_TRUE(obj->next(f).value());
    EXPECT_EQ(obj->key_error(f.key_offset, json_duplicate_field("a")).to_string(),
              "duplicate field `a` at line 1 column 36");
}

TEST(JsonReader, NamesAKeyThatIsNoStringWhenAskedTo) {
    struct Case {
        std::string text;
        JsonAnchor anchor;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({12.5:"Z"})", JsonAnchor::Last,
         "invalid type: floating point `12.5`, expected variant identifier at line 1 column 5"},
        {R"({12.5:"Z"})", JsonAnchor::First,
         "invalid type: floating point `12.5`, expected variant identifier at line 1 column 2"},
        {R"({ true:1})", JsonAnchor::Last,
         "invalid type: boolean `true`, expected variant identifier at line 1 column 6"},
        {R"({[1]:2})", JsonAnchor::Last,
         "invalid type: sequence, expected variant identifier at line 1 column 2"},
        // Nothing that reads as a value: the object ends there and the syntax error stands.
        {R"({x:1})", JsonAnchor::Last, "end; key must be a string at line 1 column 2"},
        {R"({"a":1})", JsonAnchor::Last, "member"},
    };
    for (const auto& c : cases) {
        auto doc = JsonDocument::parse(c.text, {.anchor = c.anchor});
        ASSERT_TRUE(doc.ok()) << c.text;
        auto obj = doc->root().get_object();
        ASSERT_TRUE(obj.ok()) << c.text;
        JsonField f;
        // The second argument words what kind of key was expected. With it, a key that reads as
        // some other value is named in a type error, as 12.5 is, while x gives no error here and
        // only ends the object.
        auto r = obj->next(f, "variant identifier");
        // Folds the three outcomes into one string: a failure, a member, or an end followed by
        // what finish() says.
        std::string got = !r.ok() ? r.error().to_string()
                          : *r    ? "member"
                                  : "end; " + doc->finish().error().to_string();
        EXPECT_EQ(got, c.error) << c.text;
    }
    // A complete key that no colon follows is offered by name, in its own object only.
    const std::pair<std::string, std::string> dangling[] = {
        {R"({"a":{"k\u0041" 1}})", "no such name at line 1 column 15"},
        {R"({"a":{"kA")", "no such name at line 1 column 10"},
    };
    for (const auto& [text, error] : dangling) {
        auto cut = JsonDocument::parse(text, {.anchor = JsonAnchor::Last});
        auto outer = cut->root().get_object();
        JsonField a;
        ASSERT_TRUE(outer->next(a).value()) << text;
        // The fault lies in the inner object, so the outer one must not offer the key as its own.
        EXPECT_FALSE(outer->dangling_key()) << text;
        auto inner = a.value.get_object();
        JsonField k;
        auto read = inner->next(k);
        // A failure and an end are both accepted here; what counts is that no member is handed
        // out.
        EXPECT_TRUE(!read.ok() || !*read) << text;
        const auto key = inner->dangling_key();
        ASSERT_TRUE(key) << text;
        EXPECT_EQ(key->text, "kA");
        EXPECT_EQ(inner->key_error(key->offset, "no such name").to_string(), error);
    }

    // Only the object that holds the faulty key refuses it so.
    auto doc = JsonDocument::parse(R"({"a":{1:2}})");
    auto outer = doc->root().get_object();
    JsonField f;
    // The outer key is a string, so the wording goes unused and the member comes as usual.
    ASSERT_TRUE(outer->next(f, "variant identifier").value());
    auto inner = f.value.get_object();
    EXPECT_EQ(inner->next(f, "a key").error().to_string(),
              "invalid type: integer `1`, expected a key at line 1 column 7");
}

TEST(JsonReader, ErrorAfterAMemberIsAtTheNextTokenOrTheEndOfText) {
    struct Case {
        std::string text;
        std::string after_member;  // what next() gives after the first member
        std::string error;
    };
    // Brackets and quotes inside strings must not mislead the search for the next token. In the
    // second case the `]` in the key is plain text; the array closes in column 16, so the comma in
    // column 18 comes next.
    const std::vector<Case> cases = {
        {R"({"a":1})", "end", "expected value at line 1 column 7"},
        {R"({"a":[1,{"]":2}] , "b":1})", "member", "expected value at line 1 column 18"},
        {R"({"a":"x\"",})", "failure",
         "expected value at line 1 column 11"},  // before the trailing comma
        // The parser sees the object close where the fault stands; the next token is the fault.
        {R"({"a":1 x})", "end at fault", "expected value at line 1 column 8"},
        {R"({"a":1 )", "end at fault", "unexpected end of input in an object at line 1 column 8"},
        // A value that runs into the fault: the fault comes first.
        {R"({"a":[1 x]})", "end at fault", "expected `,` or `]` at line 1 column 9"},
    };
    for (const auto& c : cases) {
        auto doc = JsonDocument::parse(c.text);
        ASSERT_TRUE(doc.ok()) << c.text;
        auto obj = doc->root().get_object();
        JsonField f;
        ASSERT_TRUE(obj->next(f).value()) << c.text;
        // Taken now, because next() below overwrites f.
        const size_t at = f.value.offset();
        // This holds even for `[1 x]`, since the array appears to end where the fault stands.
        ASSERT_TRUE(walk(f.value).ok()) << c.text;
        auto more = obj->next(f);
        // ended_at_fault() is asked only after a plain end, and tells a real closing brace from an
        // object cut short by a fault.
        const std::string after = !more.ok()              ? "failure"
                                  : *more                 ? "member"
                                  : obj->ended_at_fault() ? "end at fault"
                                                          : "end";
        EXPECT_EQ(after, c.after_member) << c.text;
        EXPECT_EQ(obj->error_after(at, "expected value").to_string(), c.error) << c.text;
    }
}

// Judges by parse() and the fault it recorded, without reading a value, so errors that arise only
// in decoding do not count.
bool syntax_ok(const std::string& text) {
    auto doc = JsonDocument::parse(text);
    return doc && !doc->syntax_error();
}

TEST(JsonScanner, AcceptsExactlyTheTextsTheReaderAccepts) {
    const std::vector<std::string> texts = {
        "0", "-0", "12.5e-3", "1E+2", "true", "null", R"("")", R"("a\"b\\c\/\n\u00e9\ud83d\ude00")",
        "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "[]", "{}", R"({"a": [1, {"b": null}], "": false})",
        " [ 1 ,\t2\r\n] ",
        // Refused, each for one reason.
        "01", "-", "1.", ".5", "+1", "1e", "tru", "nul", "[1,]", "{\"a\":1,}", "{1: 2}", "[1 2]",
        R"("\x")", R"("\u12g4")", R"("\udc00")", R"("\ud83d")", R"("\ud83d\u0041")", "\"a\x01\"",
        "\"\xff\"", "\"\xc3\"", "\"\xed\xa0\x80\"", "\xef\xbb\xbf{}", "[1]]", "{\"a\" 1}"};
    for (const std::string& value : texts) {
        // Followed by a blank: the scanner never lets a text end in a number, which might go on.
        const std::string text = value + " ";
        JsonScanner s(text.data(), text.data() + text.size());
        // skip_value() stops after one value. at_end() then passes over the added blank and
        // refuses anything else, such as the second bracket of `[1]]`.
        const bool scanned = s.skip_value(128) && s.at_end();
        EXPECT_EQ(scanned, syntax_ok(text)) << text;
    }
}

TEST(JsonScanner, EveryCutOfAValueRunsOutOfText) {
    // A window that ends inside a value must say so, or its reader would refuse good text.
    const std::string text =
        R"({"k\u00e9y": [-12.5e+3, "a\"\ud83d\ude00b", true, null, {}, []], "x": ")"
        "\xc3\xa9\xe2\x82\xac\"}";
    ASSERT_TRUE(syntax_ok(text));
    // The cuts fall inside escapes, surrogate pairs, literals, numbers and multi-byte characters,
    // and a cut of 0 leaves an empty range.
    for (size_t cut = 0; cut < text.size(); ++cut) {
        JsonScanner s(text.data(), text.data() + cut);
        EXPECT_FALSE(s.skip_value(128)) << cut;
        // skip_value() returns false for malformed text as well; starved() is what marks a value
        // that was merely cut off.
        EXPECT_TRUE(s.starved()) << cut;
    }
    JsonScanner whole(text.data(), text.data() + text.size());
    EXPECT_TRUE(whole.skip_value(128));
    EXPECT_FALSE(whole.starved());
    EXPECT_EQ(whole.pos(), text.data() + text.size());
}

TEST(JsonScanner, DecodesStringsAndNumbersAsTheReaderDoes) {
    const std::string text =
        R"(["plain", "t\u00e9\t\ud83d\ude00", 9223372036854775808, -3, 1e400, 0.25])";
    // Room for decoded text, which a string without escapes does not need.
    std::string scratch;
    std::string_view out;
    JsonScanner s(text.data(), text.data() + text.size());
    ASSERT_TRUE(s.consume('['));
    ASSERT_TRUE(s.string(out, scratch));
    EXPECT_EQ(out, "plain");
    EXPECT_EQ(out.data(), text.data() + 2);  // a view of the text itself
    ASSERT_TRUE(s.consume(',') && s.string(out, scratch));
    EXPECT_EQ(out, "t\xc3\xa9\t\xf0\x9f\x98\x80");
    JsonNumberValue n;
    ASSERT_TRUE(s.consume(',') && s.number(n));
    EXPECT_EQ(n.kind, JsonNumberValue::Kind::UInt);
    EXPECT_EQ(n.uint_value, 9223372036854775808ULL);
    ASSERT_TRUE(s.consume(',') && s.number(n));
    EXPECT_EQ(n.int_value, -3);
    ASSERT_TRUE(s.consume(',') && s.number(n));
    // The scanner lets 1e400 through as HUGE_VAL where the reader's get_number() fails, so
    // refusing such numbers is left to its caller.
    EXPECT_EQ(n.float_value, HUGE_VAL);
    ASSERT_TRUE(s.consume(',') && s.number(n));
    EXPECT_EQ(n.float_value, 0.25);
    EXPECT_TRUE(s.consume(']') && s.at_end());
    // A key named as written, and one with escapes, which the by-name test leaves alone.
    const std::string obj = R"({"id" : 1, "i\u0064": 2})";
    JsonScanner k(obj.data(), obj.data() + obj.size());
    ASSERT_TRUE(k.consume('{'));
    // A miss must leave the position alone, because the next check tests the same key again.
    EXPECT_FALSE(k.key_is("idx"));
    // A hit consumes the key, the blank and the colon: the number is read straight afterwards.
    EXPECT_TRUE(k.key_is("id"));
    ASSERT_TRUE(k.number(n) && k.consume(','));
    EXPECT_FALSE(k.key_is("id"));
    EXPECT_FALSE(k.plain_key(out));
}

TEST(JsonWriter, WritesCompactTextInEmissionOrder) {
    std::string out;
    JsonWriter w(out);
    // No call here writes a comma or a colon; the writer places them from the order of the calls.
    // Inside an object, each key() is followed by one value or container.
    w.begin_object();
    w.key("version");
    w.unsigned_int(1);
    w.key("types");
    w.begin_object();
    w.end_object();
    w.key("active");
    w.null();
    w.key("validations");
    w.begin_object();
    w.key("g");
    w.begin_array();
    w.signed_int(-5);
    w.boolean(true);
    // The fourth container open at once, after the root, validations and g, and so the one that
    // sets the maximum depth checked at the end.
    w.begin_array();
    w.end_array();
    w.string("s");
    w.end_array();
    w.end_object();
    w.end_object();
    // The text is complete as soon as the last container closes, without a finishing call.
    EXPECT_EQ(out,
              R"({"version":1,"types":{},"active":null,"validations":{"g":[-5,true,[],"s"]}})");
    // The deepest point reached stays known after the writer has come back up.
    EXPECT_EQ(w.max_depth(), 4u);
}

TEST(JsonWriter, EscapesStringsExactlyAndTheReaderGetsThemBack) {
    std::string out;
    append_json_string(out, std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 16));
    EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\"");

    std::string all;
    // Starting at 0 puts a NUL byte into the string, so writing and reading must both go by length
    // and not stop there.
    for (int c = 0; c < 0x80; ++c)
        all += static_cast<char>(c);
    // Adds a three-byte and a four-byte character, which the single bytes of the loop do not
    // cover.
    all += "\xe2\x82\xac\xf0\x9f\x98\x80";
    std::string text;
    append_json_string(text, all);
    auto doc = JsonDocument::parse(text);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->root().get_string().value(), all);
    std::string again;
    append_json_string(again, all);
    EXPECT_EQ(again, text);
}

}  // namespace
}  // namespace mirelo
