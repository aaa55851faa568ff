/*
 * Checks the CSV import layer by layer: splitting one line, finding a column, converting a field
 * by its type name, deriving an edge label, and then importing whole folders into a
 * MemoryGraphStore. Random lines and files are compared with reference_split, a plain second
 * implementation of the dialect, while the large edge file is compared with what read_csv makes of
 * the whole text. The folder tests share the CsvFolder fixture: they write a configuration and CSV
 * files into its scratch folder, call load() and look at the parallel node and edge arrays, where
 * a NodeId is a position in node_ids. The random generators have fixed seeds, so a failing round
 * can be repeated.
 */
#include "model/csv_loader.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "base/utf8.h"
#include "model/graph.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// These four builders name the kind of Value outright, so a table row states which alternative is
// expected as well as its content.
Value int_v(int64_t x) {
    return Value(Value::Int{x});
}
Value float_v(double x) {
    return Value(Value::Float{x});
}
Value str_v(std::string s) {
    return Value(Value::Str{std::move(s)});
}
Value bool_v(bool b) {
    return Value(Value::Bool{b});
}

// Renders each value with debug_text, so a comparison sees the kind too: Int(8) and Str("8")
// differ. The std::map sorts by name, which lets expected lists be written in byte order however
// PropertyMap iterates.
std::map<std::string, std::string> debug_props(const PropertyMap& props) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : props)
        out[k] = v.debug_text();
    return out;
}

// A line has one more field than it has unquoted commas. An empty line therefore gives one empty
// field, and " a , b ," gives three, the last one empty.
TEST(CsvLoader, SplitsLines) {
    struct Case {
        std::string line;
        Strings fields;
    };
    const std::vector<Case> cases = {
        {"", {""}},
        {"a,b,c", {"a", "b", "c"}},
        {" a , b ,", {"a", "b", ""}},
        {R"("x, y",z)", {"x, y", "z"}},
        {R"("say ""hi""",2)", {"say \"hi\"", "2"}},
        {R"(ab"c,d"e)", {"abc,de"}},           // a quote toggles quoting anywhere in a field
        {R"(" padded ",x)", {"padded", "x"}},  // trimmed after unquoting
        {R"("",x)", {"", "x"}},
        {R"("open,to the end)", {"open,to the end"}},
        {"\xc2\xa0nbsp\xe3\x80\x80,\ttab", {"nbsp", "tab"}},  // Unicode white space
        {"caf\xc3\xa9", {"caf\xc3\xa9"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_csv_line(c.line), c.fields) << c.line;
}

// The dialect as written, one character at a time: quotes toggle, a doubled quote inside
// quoting is one quote, an unquoted comma ends the field, each field trimmed afterwards (here
// of the white space the random lines use: space, tab and no-break space).
Strings reference_split(std::string_view line) {
    // Takes its argument by value and strips from both ends until neither end holds white space.
    // White space inside the text stays, so "x y" is unchanged.
    auto trim = [](std::string s) {
        // Sets len to the bytes to drop: 2 for a no-break space, which is two bytes in UTF-8, 1
        // for a space or tab, 0 to stop. The emptiness test comes before s[0] is read.
        auto space_at_front = [&](size_t& len) {
            len = s.starts_with("\xc2\xa0") ? 2 : (!s.empty() && (s[0] == ' ' || s[0] == '\t'));
            return len != 0;
        };
        // The same from the other end. The no-break space is matched as a whole pair, so the last
        // byte of another two-byte character such as \xc3\xa9 is not cut off.
        auto space_at_back = [&](size_t& len) {
            len =
                s.ends_with("\xc2\xa0") ? 2 : (!s.empty() && (s.back() == ' ' || s.back() == '\t'));
            return len != 0;
        };
        size_t len = 0;
        // Loops because different kinds of white space can follow one another: a tab, a space and
        // a no-break space take three passes and four bytes.
        while (space_at_front(len))
            s.erase(0, len);
        while (space_at_back(len))
            s.resize(s.size() - len);
        return s;
    };
    Strings fields;
    std::string current;
    // Survives ordinary characters and quoted commas. A field ends just where this is false, so
    // every field starts outside quoting.
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') {
            // Doubling counts only inside quoting. For four quotes in a row the first opens, the
            // second and third give one literal quote, and the fourth closes; for two quotes the
            // first opens and the second closes, giving an empty field.
            if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                current += '"';
                // Steps over the second quote of the pair, which would otherwise be read as the
                // closing one.
                ++i;
            } else {
                quoted = !quoted;
            }
        } else if (line[i] == ',' && !quoted) {
            // The move leaves current in an unspecified state, so it is cleared before the next
            // field is collected.
            fields.push_back(trim(std::move(current)));
            current.clear();
        } else {
            current += line[i];
        }
    }
    // The last field has no comma to end it and is added unconditionally. This is what gives ""
    // its one field and "a," its second, and it also ends a field whose quote was never closed.
    fields.push_back(trim(std::move(current)));
    return fields;
}

TEST(CsvLoader, SplitsRandomLinesLikeTheDialectSays) {
    // Pieces rather than single bytes, so that commas, lone and doubled quotes and both two-byte
    // characters come up often while the line stays valid UTF-8. None holds a line end, since a
    // single line is being split.
    const std::vector<std::string> pieces = {"a", "bc", ",",        "\"",       "\"\"",
                                             " ", "\t", "\xc2\xa0", "\xc3\xa9", "x y"};
    std::mt19937 rng(5);
    for (int round = 0; round < 5000; ++round) {
        std::string line;
        // From 0 to 11 pieces, so the empty line is drawn as well.
        const size_t n = rng() % 12;
        for (size_t k = 0; k < n; ++k)
            line += pieces[rng() % pieces.size()];
        ASSERT_EQ(split_csv_line(line), reference_split(line)) << line;
    }
}

TEST(CsvLoader, LooksUpColumnsIgnoringAsciiCase) {
    // Four columns with one name repeated. The rows below are shorter (two fields) and longer
    // (five fields) than this header.
    const Strings header = {"Name", "dup", "dup", "AGE"};
    const Strings short_fields = {"ann", "first"};
    const Strings fields = {"bob", "first", "second", "7", "extra"};
    const CsvRow short_row{header, short_fields};
    const CsvRow row{header, fields};
    EXPECT_EQ(csv_row_value(row, "name"), "bob");
    EXPECT_EQ(csv_row_value(row, "age"), "7");
    EXPECT_EQ(csv_row_value(row, "DUP"), "second");  // the later of two equal names
    // A name the header lacks gives nullopt, while a column the header has but the line is too
    // short for gives an empty string. Callers can tell the two apart.
    EXPECT_EQ(csv_row_value(row, "missing"), std::nullopt);
    EXPECT_EQ(csv_row_value(short_row, "AGE"), "");
    EXPECT_EQ(csv_row_value(short_row, "dup"), "");  // the later column lies beyond this line
}

// A missing expected value means the text is refused for that type. BOOL and STRING have no such
// row: text that is not a true word gives false, and text that is no complete list or record stays
// a string.
TEST(CsvLoader, ConvertsFieldsByTypeName) {
    struct Case {
        std::string text;
        std::string type;
        std::optional<Value> expected;
    };
    // Out-of-range numbers differ by type: 9223372036854775808 is one past the largest INT64 and
    // is refused, while 1e999 as FLOAT becomes infinity. A thousand nested brackets come back as
    // plain text whether closed or not, so nesting that deep is not turned into a list.
    const std::vector<Case> cases = {
        {"true", "BOOL", bool_v(true)},
        {"TRUE", "BOOL", bool_v(true)},
        {"1", "BOOL", bool_v(true)},
        {"yes", "BOOL", bool_v(false)},
        {"truee", "BOOL", bool_v(false)},
        {"42", "INT64", int_v(42)},
        {"+42", "INT64", int_v(42)},
        {"-9223372036854775808", "INT64", int_v(INT64_MIN)},
        {"9223372036854775808", "INT64", std::nullopt},
        {"12a", "INT64", std::nullopt},
        {"1.5", "INT64", std::nullopt},
        {"-", "INT64", std::nullopt},
        {"1.5", "FLOAT", float_v(1.5)},
        {"-2", "DOUBLE", float_v(-2.0)},
        {".5", "FLOAT64", float_v(0.5)},
        {"5.", "FLOAT64", float_v(5.0)},
        {"1e3", "FLOAT", float_v(1000.0)},
        {"1E-2", "FLOAT", float_v(0.01)},
        {"1e999", "FLOAT", float_v(HUGE_VAL)},
        {"-Infinity", "FLOAT", float_v(-HUGE_VAL)},
        {"inf", "FLOAT", float_v(HUGE_VAL)},
        {"e5", "FLOAT", std::nullopt},
        {".", "FLOAT", std::nullopt},
        {"1e", "FLOAT", std::nullopt},
        {"0x10", "FLOAT", std::nullopt},
        {"1,5", "FLOAT", std::nullopt},
        {"text", "STRING", str_v("text")},
        {"[1, 2]", "STRING", Value(Value::List{{int_v(1), int_v(2)}})},
        {"[1, 2", "STRING", str_v("[1, 2")},
        {"[1] x", "STRING", str_v("[1] x")},
        {R"({"b": [true], "a": null})", "whatever",
         Value(Value::Record{{{"a", Value()}, {"b", Value(Value::List{{bool_v(true)}})}}})},
        {"42", "STRING", str_v("42")},
        {"42", "int64", str_v("42")},  // type names are exact upper case
        {std::string(1000, '['), "STRING", str_v(std::string(1000, '['))},
        {std::string(1000, '[') + std::string(1000, ']'), "STRING",
         str_v(std::string(1000, '[') + std::string(1000, ']'))},
    };
    for (const auto& c : cases) {
        const auto got = csv_value_to_value(c.text, c.type);
        // Compares presence first and stops on a mismatch, so the dereference of c.expected below
        // happens only when both sides hold a value.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text << " as " << c.type;
        if (got) {
            EXPECT_TRUE(got->eq(*c.expected))
                << c.text << " as " << c.type << ": " << got->debug_text();
        }
    }
    // NaN does not compare equal to itself, so it is tested by kind and isnan instead of by a
    // table row.
    const auto nan = csv_value_to_value("NaN", "FLOAT");
    ASSERT_TRUE(nan && nan->is<Value::Float>());
    EXPECT_TRUE(std::isnan(nan->get<Value::Float>().value));
}

TEST(CsvLoader, DerivesEdgeLabels) {
    // PersonX comes after Person on purpose. If labels were tried in this order,
    // PersonX_Likes_City would lose just Person and leave X_Likes.
    const Strings labels = {"Person", "City", "PersonX"};
    struct Case {
        std::string name;
        std::string label;
    };
    // A node label is taken off the front, then one off the back, with the underscores around what
    // is left: Person_LivesIn_City becomes _LivesIn_City, then _LivesIn, then LivesIn. If that
    // leaves nothing, the whole name is kept.
    const std::vector<Case> cases = {
        {"Person_LivesIn_City", "LivesIn"},
        {"Knows", "Knows"},
        {"Person", "Person"},  // nothing would remain
        {"Person__Knows__Person", "Knows"},
        {"PersonX_Likes_City", "Likes"},  // the longest label is tried first
        {"City_Near", "Near"},
        {"Near_City", "Near"},
        {"PersonCity", "PersonCity"},  // prefix Person, then suffix City: empty, so unchanged
    };
    for (const auto& c : cases)
        EXPECT_EQ(derive_edge_label(c.name, labels), c.label) << c.name;
}

// MIRELO_TEST_DATA is a macro that must be defined when this is compiled; it names the test data
// folder.
const std::string kSocial = std::string(MIRELO_TEST_DATA) + "/graph/csv_social";

// Positions matter here: p1, p2, p3, c1 and c2 are nodes 0 to 4, and the label, property and edge
// checks below use those numbers.
TEST(CsvLoader, ImportsAFolder) {
    auto r = MemoryGraphStore::from_csv_dir(kSocial);
    ASSERT_TRUE(r) << r.error().message;
    const MemoryGraphStore& g = *r;

    using L = LabelType;
    EXPECT_EQ(g.node_ids, (Strings{"p1", "p2", "p3", "c1", "c2"}));
    // A node met again gains the label of the later row, even when it already has it, so p1
    // carries Person twice.
    EXPECT_EQ(g.node_labels[0], L::make_and(L::label("Person"), L::label("Person")));
    EXPECT_EQ(g.node_labels[1], L::make_and(L::label("Person"), L::label("Employee")));
    EXPECT_EQ(g.node_labels[2], L::label("Employee"));
    EXPECT_EQ(g.node_labels[3], L::label("City"));
    // The index gets one entry per label carried, not per node: node 0 appears twice for its two
    // Person labels, and node 2, which is just an Employee, does not appear.
    EXPECT_EQ(g.node_label_index.at("Person"), (std::vector<NodeId>{0, 0, 1}));

    using P = std::map<std::string, std::string>;
    EXPECT_EQ(debug_props(g.node_props[0]),
              (P{{"age", "Int(31)"}, {"name", "Str(\"Smith, Ann\")"}, {"score", "Float(1.5)"}}));
    EXPECT_EQ(debug_props(g.node_props[1]), (P{{"name", "Str(\"Bob \\\"the\\\" Builder\")"}}));
    EXPECT_EQ(debug_props(g.node_props[2]), (P{{"badge", "Int(8)"}}));
    // city_id is still a property here, so the ids c1 and c2 were taken from another column. The
    // tags text is a complete list and is parsed as one; the unclosed one of node 4 stays a
    // string.
    EXPECT_EQ(debug_props(g.node_props[3]),
              (P{{"city_id", "Str(\"x\")"}, {"tags", "List([Int(1), Int(2)])"}}));
    EXPECT_EQ(debug_props(g.node_props[4]),
              (P{{"city_id", "Str(\"y\")"}, {"tags", "Str(\"[1, 2\")"}}));

    // A generated id uses the edge's position among all edges. The last one is e4 rather than e2,
    // because L1 and L2, which bring their own ids, count too.
    EXPECT_EQ(g.edge_ids, (Strings{"e0", "e1", "L1", "L2", "e4"}));
    EXPECT_EQ(g.edge_labels[0], L::label("Knows"));
    EXPECT_EQ(g.edge_labels[2], L::label("LivesIn"));
    EXPECT_EQ(g.edge_labels[4], L::label("visits"));
    EXPECT_EQ(g.edge_src, (std::vector<NodeId>{0, 2, 0, 1, 0}));
    EXPECT_EQ(g.edge_dst, (std::vector<NodeId>{1, 0, 3, 4, 4}));
    EXPECT_EQ(g.edge_directed, std::vector<bool>(5, true));
    EXPECT_EQ(debug_props(g.edge_props[0]), (P{{"since", "Int(2019)"}}));
    EXPECT_TRUE(g.edge_props[1].empty());
    EXPECT_EQ(debug_props(g.edge_props[2]), (P{{"main", "Bool(true)"}}));
    EXPECT_EQ(debug_props(g.edge_props[3]), (P{{"main", "Bool(false)"}}));
    // Edges 0, 2 and 4 start at node 0, as edge_src shows.
    EXPECT_EQ(g.out_edges[0].size(), 3u);
}

// A scratch folder per test, removed afterwards.
class CsvFolder : public ::testing::Test {
  protected:
    // The folder carries the test's name, so tests of this fixture do not share one. It is emptied
    // first because an interrupted run may have left files behind, and a stale CSV file could
    // change what an import finds.
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("mirelo_csv_" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Binary mode keeps the bytes as given, which the CRLF cases and the byte positions in UTF-8
    // messages depend on. The stream is a temporary, so the file is closed when the statement ends
    // and can be loaded right after; an existing file is replaced.
    void write(const std::string& name, const std::string& content) {
        std::ofstream(dir_ / name, std::ios::binary) << content;
    }
    // Imports whatever the folder holds at the time of the call, so a test can write, load, change
    // a file and load again.
    Result<MemoryGraphStore, IoError> load() {
        return MemoryGraphStore::from_csv_dir(dir_.string());
    }

    fs::path dir_;
};

// Whole files of random lines, LF or CRLF ended, with blank and white-space-only lines and a
// last line with or without its end: the rows are the non-blank lines after the header, each
// split as the dialect says.
TEST_F(CsvFolder, ReadsRandomFilesLikeTheDialectSays) {
    const std::vector<std::string> pieces = {"a", "bc", ",",        "\"",       "\"\"",
                                             " ", "\t", "\xc2\xa0", "\xc3\xa9", "x y"};
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        std::vector<std::string> lines;
        // At least one line, because the first is the header.
        const size_t count = 1 + rng() % 12;
        for (size_t l = 0; l < count; ++l) {
            std::string line;
            // About a third of the lines get at most two pieces, which makes empty and
            // white-space-only lines common enough to matter.
            const size_t n = rng() % 3 == 0 ? rng() % 3 : rng() % 10;
            // One draw in four leaves out the last two pieces, the accented letter and "x y",
            // which tilts the mix towards commas, quotes and white space.
            for (size_t k = 0; k < n; ++k)
                line += pieces[rng() % (rng() % 4 == 0 ? 8 : pieces.size())];
            lines.push_back(line);
            text += line;
            // Every line but the last needs an end; the last gets one about half the time. LF and
            // CRLF are chosen line by line, so one file can mix them.
            if (l + 1 < count || rng() % 2 == 0)
                text += rng() % 3 == 0 ? "\r\n" : "\n";
        }
        // The first line is the header even if it is blank: a file holding just a line end has a
        // header of one empty field.
        Strings want_header = reference_split(lines[0]);
        std::vector<Strings> want_rows;
        for (size_t l = 1; l < lines.size(); ++l) {
            // A line with a comma or a quote is a row even when all its fields are empty: ","
            // gives two empty fields and a lone pair of quotes gives one. Without a comma the
            // split has exactly one field, so index 0 is enough.
            const bool blank = lines[l].find_first_of(",\"") == std::string::npos &&
                               reference_split(lines[l])[0].empty();
            if (!blank)
                want_rows.push_back(reference_split(lines[l]));
        }
        write("f.csv", text);
        auto table = read_csv((dir_ / "f.csv").string());
        // Happens when a single empty line was drawn without a line end.
        if (text.empty()) {  // no first line
            ASSERT_FALSE(table);
            EXPECT_EQ(table.error().message, "empty CSV");
            continue;
        }
        ASSERT_TRUE(table) << text << ": " << table.error().message;
        ASSERT_EQ(table->header, want_header) << text;
        ASSERT_EQ(table->rows, want_rows) << text;
    }
}

// The rows fix the order of choice: vid first, then the label followed by _id in any case, then a
// name ending in lower-case _id, then the first configured name in sorted order. That last step
// picks age over name in the third row, although name comes first in both header and
// configuration.
TEST_F(CsvFolder, ChoosesTheNodeIdColumn) {
    struct Case {
        std::string columns;  // JSON object
        std::string header;
        std::string row;
        std::string id;
        std::vector<std::string> props;
        std::string label = "Person";
    };
    // Properties come from the configured columns, less the one used as id. With no columns
    // configured, vid is still found in the row and gives the id, but other is not imported.
    const std::vector<Case> cases = {
        {R"({"person_id": "STRING", "name": "STRING"})", "person_id,name", "p,n", "p", {"name"}},
        {R"({"vid": "STRING", "person_id": "STRING", "name": "STRING"})",
         "vid,person_id,name",
         "v,p,n",
         "v",
         {"name", "person_id"}},
        {R"({"name": "STRING", "age": "STRING"})", "name,age", "n,40", "40", {"name"}},
        {R"({"PERSON_ID": "STRING", "a_id": "STRING"})", "a_id,PERSON_ID", "a,p", "p", {"a_id"}},
        {R"({"zz": "STRING", "x_id": "STRING", "b_ID": "STRING"})",
         "zz,x_id,b_ID",
         "z,x,b",
         "x",
         {"b_ID", "zz"}},
        {R"({})", "vid,other", "v,o", "v", {}},
        {R"({"name": "STRING"})", "NAME", "n", "n", {}},  // the row is searched ignoring case
        // The label matches in Unicode lower case, ahead of an earlier name ending in _id.
        {"{\"a_id\": \"STRING\", \"\xc3\xa9"
         "COLE_ID\": \"STRING\"}",
         "a_id,\xc3\xa9"
         "COLE_ID",
         "a,e",
         "e",
         {"a_id"},
         "\xc3\x89"
         "cole"},
    };
    // The label is also the file's name and changes between rows, so the folder is rebuilt each
    // time.
    for (const auto& c : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write("varavev_import_config.json",
              R"({"files": [{"path": ")" + c.label + R"(.csv", "columns": )" + c.columns + "}]}");
        write(c.label + ".csv", c.header + "\n" + c.row + "\n");
        auto r = load();
        ASSERT_TRUE(r) << c.columns << ": " << r.error().message;
        ASSERT_EQ(r->node_ids, (Strings{c.id})) << c.columns;
        // debug_props returns sorted keys, which is why the expected lists are in byte order, with
        // b_ID before zz.
        Strings props;
        for (const auto& [k, v] : debug_props(r->node_props[0]))
            props.push_back(k);
        EXPECT_EQ(props, c.props) << c.columns;
    }
}

// Columns named src_id and dst_id, in any case, make a file an edge file. The header of two.csv is
// x,y,w, so its endpoints are found by position, in the first two columns, while w is looked up by
// name.
TEST_F(CsvFolder, EdgeFilesAndEndpoints) {
    write("varavev_import_config.json", R"({"files": [
        {"path": "N.csv", "columns": {"vid": "STRING"}},
        {"path": "one.csv", "columns": {"Src_Id": "STRING", "dst_ID": "STRING"}},
        {"path": "two.csv", "columns": {"src_id": "STRING", "dst_id": "STRING", "w": "FLOAT"}, "label": 5}
    ]})");
    write("N.csv", "vid\na\nb\n");
    write("one.csv", "only\na\n");  // a one-column header imports nothing
    write("two.csv", "x,y,w\nb,a,0.5\nzz,a,1\n");
    auto r = load();
    ASSERT_TRUE(r) << r.error().message;
    // One edge out of three data rows: one.csv gives none, and the row starting at zz is dropped
    // without an error because no node has that id. Dropped rows take no number, so the edge is
    // e0.
    EXPECT_EQ(r->edge_ids, (Strings{"e0"}));
    EXPECT_EQ(r->edge_labels[0],
              LabelType::label("two"));  // a "label" that is no string is ignored
    EXPECT_EQ(r->edge_src[0], 1u);
    EXPECT_EQ(r->edge_dst[0], 0u);
    EXPECT_EQ(debug_props(r->edge_props[0]),
              (std::map<std::string, std::string>{{"w", "Float(0.5)"}}));
}

// Endpoints are found by their exact ids whatever their length: ids kept whole in the index's
// slots (up to 7 bytes) and longer ones, ids that are prefixes of others or differ only past the
// seventh byte, a NUL byte, and nodes from a second file that grows the index.
TEST_F(CsvFolder, EndpointsMatchWholeIdsOfEveryLength) {
    // The id with a NUL needs an explicit length, since building a string from a plain literal
    // stops at the first NUL. It differs from "ab" in that byte alone.
    Strings ids = {"x",         "ab",       std::string("ab\0", 3),
                   "1234567",   "12345678", "abcdefgh1",
                   "abcdefgh2", "abcdefgh", "\xc3\xa9t\xc3\xa9"};
    // One to twenty equal letters and then the number, so lengths run from 2 bytes (a0) to 23, and
    // the number keeps the ids distinct.
    for (int i = 0; i < 400; ++i)
        ids.push_back(std::string(size_t(i % 20 + 1), char('a' + i % 26)) + std::to_string(i));
    std::string first = "vid\n", second = "vid\n", edges = "src_id,dst_id\n";
    // The first 50 ids go to A.csv and the other 359 to B.csv, so most nodes arrive after the
    // first file has been read.
    for (size_t i = 0; i < ids.size(); ++i)
        (i < 50 ? first : second) += ids[i] + "\n";
    // Near misses of real ids: a 7-byte prefix of a longer one, one with a space inside, one in
    // the other case, and one with an extra NUL.
    const Strings unknown = {"abcdefg", "1234567 8", "X", std::string("ab\0\0", 4)};
    // There are 409 ids, and 7 shares no factor with 409, so each id is a source once and a target
    // once. Row 0 runs from x to id 3, 1234567.
    for (size_t i = 0; i < ids.size(); ++i)
        edges += ids[i] + "," + ids[(i * 7 + 3) % ids.size()] + "\n";
    for (const std::string& u : unknown)
        edges += u + "," + ids[0] + "\n" + ids[0] + "," + u + "\n";
    write("varavev_import_config.json", R"({"files": [
        {"path": "A.csv", "columns": {"vid": "STRING"}},
        {"path": "B.csv", "columns": {"vid": "STRING"}},
        {"path": "E.csv", "columns": {"src_id": "STRING", "dst_id": "STRING"}}]})");
    write("A.csv", first);
    write("B.csv", second);
    write("E.csv", edges);
    auto r = load();
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->node_ids, ids);
    // The eight rows with an unknown end, four at the source and four at the target, must add
    // nothing. With them gone, edge i comes from row i.
    ASSERT_EQ(r->edge_count(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(r->edge_src[i], i);
        EXPECT_EQ(r->edge_dst[i], (i * 7 + 3) % ids.size());
    }
}

// Many rows with quoted, padded and unknown endpoints and ids, repeated nodes, blank lines and
// CRLF endings: every node and edge keeps its own texts, however the rows are grouped while
// they are read.
TEST_F(CsvFolder, QuotedEndpointsAndEdgeIdsKeepTheirRows) {
    // These need quoting, for the quote or the comma inside, or are long. The loop adds 70 more
    // with a quote in each, every second one long, for 75 in all.
    Strings ids = {"a", "b\"q", "long node id 1", "c,d", "e"};
    for (int i = 0; i < 70; ++i)
        ids.push_back("q\"" + std::to_string(i) + (i % 2 ? " long node id" : ""));
    // Writes a field the way the dialect reads it back: wrapped in quotes with inner quotes
    // doubled, so b"q is written as "b""q".
    const auto quoted = [](const std::string& id) {
        std::string q = "\"";
        for (char c : id)
            q += c == '"' ? std::string("\"\"") : std::string(1, c);
        return q + "\"";
    };
    // Every node once with p = its number, then a few again (a second label, p ignored).
    std::string nodes = "vid,p\n";
    for (size_t i = 0; i < ids.size(); ++i)
        nodes += quoted(ids[i]) + "," + std::to_string(i) + "\n";
    // Nodes 1, 18, 35, 52 and 69 come a second time; the label check below finds them again by i %
    // 17 == 1.
    for (size_t i = 1; i < ids.size(); i += 17)
        nodes += quoted(ids[i]) + ",999\n";
    std::string edges = "src_id,dst_id,vid,w\r\n";
    Strings want_ids;
    std::vector<NodeId> want_src, want_dst;
    std::vector<int64_t> want_w;
    for (int i = 0; i < 300; ++i) {
        const size_t s = size_t(i) % ids.size(), d = size_t(i * 7 + 1) % ids.size();
        // Rows 5, 16, 27 and so on name a source no node has. They are written to the file but
        // left out of the expected arrays.
        const bool unknown = i % 11 == 5;
        const std::string src = unknown ? "nobody" : ids[s];
        const std::string vid = "id \"" + std::to_string(i) + "\"";
        // Every third source has spaces outside its quotes, which have to be trimmed for the id to
        // match. LF and CRLF alternate from row to row.
        edges += (i % 3 == 0 ? " " + quoted(src) + " " : quoted(src)) + "," + quoted(ids[d]) + "," +
                 quoted(vid) + "," + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
        if (i % 13 == 0)
            edges += "  \n";
        if (unknown)
            continue;
        want_ids.push_back(vid);
        want_src.push_back(NodeId(s));
        want_dst.push_back(NodeId(d));
        want_w.push_back(i);
    }
    write("varavev_import_config.json", R"({"files": [
        {"path": "N.csv", "columns": {"vid": "STRING", "p": "INT64"}},
        {"path": "E.csv", "columns": {"src_id": "STRING", "dst_id": "STRING", "w": "INT64"}}]})");
    write("N.csv", nodes);
    write("E.csv", edges);
    auto r = load();
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->node_ids, ids);
    for (size_t i = 0; i < ids.size(); ++i) {
        // The first row of a node decides its properties: the later 999 is ignored, though the
        // same row does add the label again.
        EXPECT_EQ(r->node_props[i].at("p"), int_v(int64_t(i))) << i;
        const LabelType n = LabelType::label("N");
        EXPECT_EQ(r->node_labels[i], i % 17 == 1 ? LabelType::make_and(n, n) : n) << i;
    }
    EXPECT_EQ(r->edge_ids, want_ids);
    EXPECT_EQ(r->edge_src, want_src);
    EXPECT_EQ(r->edge_dst, want_dst);
    ASSERT_EQ(r->edge_props.size(), want_w.size());
    // Counts by kept edge, not by row number. Because of the dropped rows the two drift apart from
    // row 5 on.
    for (size_t j = 0; j < want_w.size(); ++j)
        EXPECT_EQ(r->edge_props[j].at("w"), int_v(want_w[j])) << j;
}

TEST_F(CsvFolder, RefusesMoreLabelsThanARecordHolds) {
    write("varavev_import_config.json",
          R"({"files": [{"path": "N.csv", "columns": {"vid": "STRING"}}]})");
    std::string rows = "vid\n";
    // The <= writes one row more than the limit. All rows name the same node and each adds a
    // label, so the last one goes over.
    for (size_t i = 0; i <= kMaxLabelsPerElement; ++i)
        rows += "same\n";
    write("N.csv", rows);
    auto r = load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().message, "node same has more than 65535 labels");
    // Takes off one "same" and its line end, five bytes, which leaves exactly the limit; that must
    // still load.
    rows.resize(rows.size() - 5);
    write("N.csv", rows);
    EXPECT_TRUE(load());
}

// Edge files of several megabytes are read a piece at a time: rows on both sides of where the
// pieces end (LF and CRLF, blank, quoted, one longer than a piece) give the edges the whole text
// gives, and text that is not UTF-8 anywhere, in a file with edges or without, is refused naming
// the byte a check of the whole file names.
TEST_F(CsvFolder, LargeEdgeFilesReadLikeWholeOnes) {
    write("varavev_import_config.json",
          R"({"files": [{"path": "N.csv", "columns": {"vid": "STRING"}},)"
          R"({"path": "E.csv", "columns": {"src_id": "STRING", "dst_id": "STRING", "w": "INT64"}},)"
          R"({"path": "One.csv", "columns": {"src_id": "STRING", "dst_id": "STRING"}}]})");
    std::string nodes = "vid\n";
    // Ids are v0, v3, up to v1497, so node k is v followed by 3k. node_of below relies on this to
    // turn an id back into a position.
    for (int i = 0; i < 500; ++i)
        nodes += fmt::format("v{}\n", i * 3);
    write("N.csv", nodes);
    write("One.csv", "src_id\nv0\n");
    std::mt19937 rng(5);
    std::string edges = "src_id,dst_id,vid,w\r\n";
    bool long_line = false;  // one, longer than a piece
    for (int line = 0; edges.size() < (size_t{6} << 20); ++line) {
        // Seven draws in eight name an existing node. The rest pick any number below 1600, which
        // is known if it is a multiple of 3 below 1500.
        const auto end = [&] {  // some unknown
            return fmt::format("v{}", rng() % 8 ? 3 * (rng() % 500) : rng() % 1600);
        };
        switch (rng() % 16) {
            case 0:
                edges += rng() % 2 ? "\n" : "  \r\n";
                break;
            case 1:
                edges +=
                    fmt::format("\"{}\", {} ,\"id, \"\"{}\"\"\",{}\r\n", end(), end(), line, line);
                break;
            case 2:
                // Used once, after 1.5 MiB of text: its id field alone is over 2.5 MiB, so the row
                // spans more than two pieces of 1 MiB. Other draws of this case fall through to a
                // plain row.
                if (!long_line && edges.size() > (size_t{3} << 19)) {
                    long_line = true;
                    edges += fmt::format("{},{},{},1\n", end(), end(),
                                         std::string((size_t{5} << 19) + rng() % 99, 'x'));
                    break;
                }
                [[fallthrough]];
            default:
                edges += fmt::format("{},{},e{},{}\n", end(), end(), line, rng() % 1000);
        }
    }
    write("E.csv", edges);
    // The expected edges come from reading the whole file as one table, which the import must
    // match row for row.
    auto table = read_csv((dir_ / "E.csv").string());
    ASSERT_TRUE(table);
    Strings want_ids;
    std::vector<NodeId> want_src, want_dst;
    std::vector<std::string> want_w;
    // Undoes the numbering of the nodes: v6 is node 2, v7 is no multiple of 3, and v1500 would be
    // node 500, one past the last. Both of the latter count as unknown.
    const auto node_of = [](std::string_view id) -> std::optional<NodeId> {
        const int number = std::stoi(std::string(id.substr(1)));
        if (number % 3 != 0 || number / 3 >= 500)
            return std::nullopt;
        return static_cast<NodeId>(number / 3);
    };
    for (size_t r = 0; r < table->rows.size(); ++r) {
        const CsvRow row = table->row(r);
        const auto s = node_of(*csv_row_value(row, "src_id"));
        const auto d = node_of(*csv_row_value(row, "dst_id"));
        if (!s || !d)
            continue;
        want_src.push_back(*s);
        want_dst.push_back(*d);
        want_ids.push_back(std::string(*csv_row_value(row, "vid")));
        want_w.push_back(std::string(*csv_row_value(row, "w")));
    }
    auto g = load();
    ASSERT_TRUE(g) << g.error().message;
    // Guards against a comparison that passes because few edges were expected.
    ASSERT_GT(want_ids.size(), 100000u);
    EXPECT_EQ(g->edge_src, want_src);
    EXPECT_EQ(g->edge_dst, want_dst);
    ASSERT_EQ(g->edge_ids, want_ids);
    for (size_t e = 0; e < want_w.size(); ++e)
        ASSERT_EQ(g->edge_props[e].at("w"), Value(Value::Int{std::stoll(want_w[e])})) << e;

    // One.csv gets a one-column header above the same megabytes of rows. It yields no edges, yet
    // bad bytes deep inside it have to be reported as well.
    for (const std::string file : {"E.csv", "One.csv"}) {
        const std::string text = file == "E.csv" ? edges : std::string("src_id\n") + edges;
        const size_t piece = size_t{1} << 20;
        // Places near the start, just before, on and after the first 1 MiB boundary, further on,
        // and at the end. The position text.size() stands for adding bytes after the text instead
        // of changing one.
        for (const size_t at : {size_t{3}, size_t{100}, piece - 1, piece, piece + 1, 3 * piece + 7,
                                text.size() - 2, text.size()}) {
            SCOPED_TRACE(testing::Message() << file << ", byte " << at);
            std::string broken = text;
            if (at == text.size()) {
                broken += "\xe2\x82";  // ends inside a sequence
            } else {
                // The byte 0xff occurs nowhere in valid UTF-8, so this spot is wrong whatever
                // surrounds it.
                broken[at] = '\xff';
            }
            write(file, broken);
            // Checking the whole buffer at once supplies the expected message, so the position
            // reported by the import must count from the start of the file and not of a piece.
            const auto checked = check_utf8(broken);
            ASSERT_FALSE(checked);
            auto r = load();
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
            EXPECT_EQ(r.error().message, checked.error().message());
        }
        // Puts a valid file back; otherwise a broken E.csv would still be there when One.csv is
        // tested, and could cause the refusal instead.
        write(file, file == "E.csv" ? edges : "src_id\nv0\n");
    }
}

TEST_F(CsvFolder, Refusals) {
    const std::string node_entry = R"({"path": "N.csv", "columns": {"vid": "STRING"}})";
    struct Case {
        std::string config;  // empty: no configuration file at all
        std::vector<std::pair<std::string, std::string>> files;
        IoErrorKind kind;
        std::string message;  // empty: only the kind is checked
    };
    // In the last row "vid" and its line end fill bytes 0 to 3, so the bad byte is at index 4. An
    // empty file is refused for node and edge files alike.
    const std::vector<Case> cases = {
        {"", {}, IoErrorKind::NotFound, ""},
        {"{\"files\": [", {}, IoErrorKind::InvalidData, "EOF"},
        {R"({"file": []})", {}, IoErrorKind::InvalidData, "missing 'files' array"},
        {R"({"files": {}})", {}, IoErrorKind::InvalidData, "missing 'files' array"},
        {R"([])", {}, IoErrorKind::InvalidData, "missing 'files' array"},
        // The configuration is checked whole before any CSV file is read.
        {R"({"files": [{"path": "absent.csv", "columns": {}}, {"path": "N.csv"}]})",
         {},
         IoErrorKind::InvalidData,
         "missing 'columns'"},
        {R"({"files": [{"path": "N.csv", "columns": []}]})",
         {},
         IoErrorKind::InvalidData,
         "missing 'columns'"},
        {R"({"files": [{"columns": {}}]})",
         {},
         IoErrorKind::InvalidData,
         "file entry missing 'path'"},
        {R"({"files": [{"path": "sub/..", "columns": {}}]})",
         {},
         IoErrorKind::InvalidData,
         "file entry path 'sub/..' names no file"},
        {R"({"files": [)" + node_entry + "]}", {}, IoErrorKind::NotFound, ""},
        {R"({"files": [)" + node_entry + "]}",
         {{"N.csv", ""}},
         IoErrorKind::InvalidData,
         "empty CSV"},
        {R"({"files": [)" + node_entry +
             R"(, {"path": "E.csv", "columns": {"src_id": 1, "dst_id": 1}}]})",
         {{"N.csv", "vid\na\n"}, {"E.csv", ""}},
         IoErrorKind::InvalidData,
         "empty CSV"},
        {R"({"files": [)" + node_entry + "]}",
         {{"N.csv", "vid\n\xff\n"}},
         IoErrorKind::InvalidData,
         "invalid utf-8 sequence of 1 bytes from index 4"},
    };
    for (const auto& c : cases) {
        // Starts from an empty folder so that an N.csv from an earlier row cannot satisfy a row
        // that expects NotFound.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        if (!c.config.empty())
            write("varavev_import_config.json", c.config);
        for (const auto& [name, content] : c.files)
            write(name, content);
        auto r = load();
        ASSERT_FALSE(r) << c.config;
        EXPECT_EQ(r.error().kind, c.kind) << c.config << ": " << r.error().message;
        // EOF is a marker, not the expected text: for truncated JSON just the position part of the
        // message is checked.
        if (c.message == "EOF") {
            EXPECT_NE(r.error().message.find(" at line 1 column "), std::string::npos)
                << r.error().message;
        } else if (!c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message) << c.config;
        }
    }
}

}  // namespace
}  // namespace mirelo
