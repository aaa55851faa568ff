#include "model/csv_loader.h"

#include <fmt/format.h>
#include <locale.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cwctype>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>

#include "base/file_io.h"
#include "base/json_reader.h"
#include "base/utf8.h"
#include "model/graph.h"
#include "model/json_import.h"
#include "model/node_id_index.h"

namespace mirelo {

namespace {

// ---- text helpers ----

// Decodes the code point at s[i] and its length. requires: s is valid UTF-8, i < s.size()
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t cp = b & (0x3F >> (len - 1));
    for (size_t k = 1; k < len && i + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

// The code points of the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

size_t utf8_len_of_lead(unsigned char b) {
    return b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
}

std::string_view trim_unicode(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t len = 0;
        if (!is_unicode_space(decode_at(s, begin, len)))
            break;
        begin += len;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        size_t len = 0;
        if (!is_unicode_space(decode_at(s, start, len)) ||
            utf8_len_of_lead(static_cast<unsigned char>(s[start])) != end - start)
            break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// Most fields start and end with a visible ASCII character and need no trimming.
std::string_view trim_field(std::string_view s) {
    if (s.empty())
        return s;
    const auto first = static_cast<unsigned char>(s.front());
    const auto last = static_cast<unsigned char>(s.back());
    if (first > 0x20 && first < 0x80 && last > 0x20 && last < 0x80)
        return s;
    return trim_unicode(s);
}

bool is_blank(std::string_view line) {
    if (!line.empty()) {
        const auto first = static_cast<unsigned char>(line.front());
        if (first > 0x20 && first < 0x80)
            return false;
    }
    return trim_unicode(line).empty();
}

// Eight bytes at a time: a byte-wise count costs a few cycles per byte of a large file.
size_t count_line_feeds(std::string_view s) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    size_t count = 0;
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        w ^= kOnes * '\n';  // a line feed becomes a zero byte
        // The high bit of each byte that is not zero, exactly (no carries between bytes).
        const uint64_t nonzero = ((w & kLow7) + kLow7) | w;
        count += static_cast<size_t>(((~nonzero & ~kLow7) >> 7) * kOnes >> 56);
    }
    for (; i < s.size(); ++i)
        count += s[i] == '\n' ? 1 : 0;
    return count;
}

// The lines of a text split at line feeds, one carriage return before each removed.
class CsvLines {
  public:
    explicit CsvLines(std::string_view text) : rest_(text) {}
    bool next(std::string_view& line) {
        if (rest_.empty())
            return false;
        const size_t nl = rest_.find('\n');
        line = rest_.substr(0, nl);
        rest_ = nl == std::string_view::npos ? std::string_view() : rest_.substr(nl + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        return true;
    }
    // The number of lines left, for sizing.
    size_t count() const {
        return count_line_feeds(rest_) + (rest_.empty() || rest_.back() == '\n' ? 0 : 1);
    }
    // The text of the lines left.
    std::string_view rest() const { return rest_; }

  private:
    std::string_view rest_;
};

// Splits lines into fields without copying them: a field without quotes is a view into the
// line; the few that need unquoting are built in scratch strings kept from line to line.
class CsvSplitter {
  public:
    // The fields of `line`, valid until the next call and as long as the line's text.
    std::span<const std::string_view> split(std::string_view line);

  private:
    std::vector<std::string_view> fields_;
    std::vector<std::string> scratch_;
    std::vector<std::pair<size_t, size_t>> unquoted_;  // (field, scratch string)
};

std::span<const std::string_view> CsvSplitter::split(std::string_view line) {
    fields_.clear();
    unquoted_.clear();
    const size_t n = line.size();
    size_t i = 0;
    for (;;) {
        const size_t start = i;
        while (i < n && line[i] != ',' && line[i] != '"')
            ++i;
        if (i == n || line[i] == ',') {
            fields_.push_back(trim_field(line.substr(start, i - start)));
        } else {
            // A quote: the field is unquoted into a scratch string, resolved below because
            // the scratch list may still grow.
            if (unquoted_.size() == scratch_.size())
                scratch_.emplace_back();
            std::string& text = scratch_[unquoted_.size()];
            text.assign(line.data() + start, i - start);
            bool quoted = false;
            for (; i < n; ++i) {
                const char c = line[i];
                if (c == '"') {
                    if (quoted && i + 1 < n && line[i + 1] == '"') {
                        text += '"';
                        ++i;
                    } else {
                        quoted = !quoted;
                    }
                } else if (c == ',' && !quoted) {
                    break;
                } else {
                    text += c;
                }
            }
            unquoted_.emplace_back(fields_.size(), unquoted_.size());
            fields_.emplace_back();
        }
        if (i == n)
            break;
        ++i;  // past the comma
    }
    for (const auto& [field, k] : unquoted_)
        fields_[field] = trim_unicode(scratch_[k]);
    return fields_;
}

// Where csv_row_value finds `column` in a line split under `header`: the first header name
// equal to it ignoring ASCII case, moved to the last name exactly equal to that one (whose
// field a row keeps); nothing when no name matches.
std::optional<size_t> column_index(std::span<const std::string> header, std::string_view column);

// The field at a column index, the empty text when the line is shorter.
std::string_view field_at(std::span<const std::string_view> fields, size_t k) {
    return k < fields.size() ? fields[k] : std::string_view();
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

std::optional<size_t> column_index(std::span<const std::string> header, std::string_view column) {
    for (size_t i = 0; i < header.size(); ++i) {
        if (!ascii_iequals(header[i], column))
            continue;
        // Exactly equal names share one entry of the row, which holds the later field.
        size_t k = i;
        for (size_t j = i + 1; j < header.size(); ++j) {
            if (header[j] == header[i])
                k = j;
        }
        return k;
    }
    return std::nullopt;
}

// Unicode lower case through the C library's UTF-8 tables (one code point to one); plain
// ASCII folding when no UTF-8 locale is installed.
std::string unicode_lower(std::string_view s) {
    static const locale_t utf8_locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l;
    }();
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t len = 0;
        const char32_t cp = decode_at(s, i, len);
        if (cp < 0x80) {
            out += ascii_lower(static_cast<char>(cp));
        } else if (utf8_locale != static_cast<locale_t>(0)) {
            append_utf8(out,
                        static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale)));
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    return out;
}

// Rust-like file stem of the last path component: the name before its last dot, unless the
// only dot leads the name.
std::optional<std::string> file_stem(const std::string& path) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    const size_t slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name == "/")
        return std::nullopt;
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::string(name);
    return std::string(name.substr(0, dot));
}

// ---- numbers ----

std::optional<int64_t> parse_int64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc{} || ptr != s.data() + s.size())
        return std::nullopt;
    if (negative) {
        if (magnitude > uint64_t{INT64_MAX} + 1)
            return std::nullopt;
        return static_cast<int64_t>(0 - magnitude);
    }
    if (magnitude > uint64_t{INT64_MAX})
        return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

// Decimal text: optional sign, digits with an optional fraction (at least one digit in all)
// and an optional exponent; or inf, infinity, nan in any case.
std::optional<double> parse_float(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (ascii_iequals(s, "inf") || ascii_iequals(s, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    if (ascii_iequals(s, "nan"))
        return std::numeric_limits<double>::quiet_NaN();
    size_t i = 0;
    size_t digits = 0;
    auto is_digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    while (is_digit(i))
        ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (is_digit(i))
            ++i, ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        if (!is_digit(i))
            return std::nullopt;
        while (is_digit(i))
            ++i;
    }
    if (i != s.size())
        return std::nullopt;
    double value = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Out of range: from_chars leaves the value alone, the decimal rounds to infinity or zero.
    if (ec == std::errc::result_out_of_range) {
        const size_t e = s.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && s.size() > e + 1 && s[e + 1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc{} || ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// ---- configuration ----

struct FileEntry {
    std::string path;                            // as written, relative to the folder
    std::map<std::string, std::string> columns;  // name -> type name, ascending names
    std::optional<std::string> label;
};

IoError config_error(std::string message) {
    return IoError::invalid_data(std::move(message));
}
IoError config_error(const JsonReadError& e) {
    return IoError::invalid_data(e.to_string());
}

#define MIRELO_TRY_JSON(decl, expr)                                         \
    auto MIRELO_CONCAT(json_r_, __LINE__) = (expr);                         \
    if (!MIRELO_CONCAT(json_r_, __LINE__))                                  \
        return Err{config_error(MIRELO_CONCAT(json_r_, __LINE__).error())}; \
    decl = std::move(MIRELO_CONCAT(json_r_, __LINE__)).value()

// One entry of "files". `columns` is empty-and-absent when the member is missing or no object.
struct RawEntry {
    std::optional<std::string> path;
    std::optional<std::map<std::string, std::string>> columns;
    std::optional<std::string> label;
};

Result<RawEntry> read_entry(JsonValue& v) {
    RawEntry entry;
    MIRELO_TRY_JSON(JsonType type, v.type());
    if (type != JsonType::Object)
        return entry;
    MIRELO_TRY_JSON(JsonObject object, v.get_object());
    JsonField field;
    for (;;) {
        MIRELO_TRY_JSON(bool more, object.next(field));
        if (!more)
            break;
        JsonField* member = &field;
        MIRELO_TRY_JSON(JsonType member_type, member->value.type());
        if (member->key == "path" || member->key == "label") {
            std::optional<std::string> text;
            if (member_type == JsonType::String) {
                MIRELO_TRY_JSON(std::string_view s, member->value.get_string());
                text = std::string(s);
            }
            (member->key == "path" ? entry.path : entry.label) = std::move(text);
        } else if (member->key == "columns") {
            if (member_type != JsonType::Object) {
                entry.columns.reset();
                continue;
            }
            std::map<std::string, std::string> columns;
            MIRELO_TRY_JSON(JsonObject cols, member->value.get_object());
            JsonField column;
            for (;;) {
                MIRELO_TRY_JSON(bool more_columns, cols.next(column));
                if (!more_columns)
                    break;
                JsonField* col = &column;
                MIRELO_TRY_JSON(JsonType col_type, col->value.type());
                std::string type_name = "STRING";
                if (col_type == JsonType::String) {
                    MIRELO_TRY_JSON(std::string_view s, col->value.get_string());
                    type_name = std::string(s);
                }
                columns.insert_or_assign(std::string(col->key), std::move(type_name));
            }
            entry.columns = std::move(columns);
        }
    }
    return entry;
}

Result<std::vector<RawEntry>> read_config(std::string text) {
    MIRELO_TRY_JSON(JsonDocument doc,
                    JsonDocument::parse(std::move(text), JsonOptions{kImportMaxJsonDepth}));
    if (const auto& fault = doc.syntax_error())
        return Err{config_error(*fault)};
    JsonValue root = doc.root();
    MIRELO_TRY_JSON(JsonType root_type, root.type());
    if (root_type != JsonType::Object)
        return Err{config_error("missing 'files' array")};
    MIRELO_TRY_JSON(JsonObject top, root.get_object());
    MIRELO_TRY_JSON(std::optional<JsonValue> files, top.find("files"));
    if (!files)
        return Err{config_error("missing 'files' array")};
    MIRELO_TRY_JSON(JsonType files_type, files->type());
    if (files_type != JsonType::Array)
        return Err{config_error("missing 'files' array")};
    MIRELO_TRY_JSON(JsonArray array, files->get_array());
    std::vector<RawEntry> entries;
    JsonValue v;
    for (;;) {
        MIRELO_TRY_JSON(bool more, array.next(v));
        if (!more)
            break;
        MIRELO_TRY(RawEntry entry, read_entry(v));
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool has_column_ignoring_case(const std::map<std::string, std::string>& columns,
                              std::string_view name) {
    return std::any_of(columns.begin(), columns.end(),
                       [&](const auto& c) { return ascii_iequals(c.first, name); });
}

bool header_has(std::span<const std::string> header, std::string_view name) {
    return std::any_of(header.begin(), header.end(),
                       [&](const std::string& h) { return ascii_iequals(h, name); });
}

// ---- building ----

struct PropertyColumn {
    std::string name;
    std::string type_name;
    std::optional<size_t> field;  // in the file being read
};

// The property columns with their places in a header.
void place_columns(std::vector<PropertyColumn>& columns, std::span<const std::string> header) {
    for (auto& column : columns)
        column.field = column_index(header, column.name);
}

PropertyMap row_properties(std::span<const std::string_view> fields,
                           const std::vector<PropertyColumn>& columns) {
    PropertyMap props;
    for (const auto& column : columns) {
        if (!column.field)
            continue;
        const std::string_view text = field_at(fields, *column.field);
        if (text.empty())
            continue;
        if (auto value = csv_value_to_value(text, column.type_name))
            props.insert_or_assign(column.name, std::move(*value));
    }
    return props;
}

std::string node_id_column(const std::map<std::string, std::string>& columns,
                           const std::string& label) {
    if (columns.empty() || columns.contains("vid"))
        return "vid";
    const std::string wanted = unicode_lower(label) + "_id";
    for (const auto& [name, type] : columns) {
        if (unicode_lower(name) == wanted)
            return name;
    }
    for (const auto& [name, type] : columns) {
        if (name.ends_with("_id"))
            return name;
    }
    return columns.begin()->first;
}

// Field views kept past the next split: a view into the line (most fields) stays as it is, a
// field that was unquoted into the splitter's scratch is copied.
class KeptFields {
  public:
    std::string_view keep(std::string_view field, std::string_view line) {
        const std::less<const char*> before;
        if (field.empty() || (!before(field.data(), line.data()) &&
                              !before(line.data() + line.size(), field.data() + field.size())))
            return field;
        return copies_.emplace_back(field);
    }
    void clear() { copies_.clear(); }

  private:
    std::deque<std::string> copies_;
};

// A node listed in several files is one node carrying each file's label. The element lists
// are reserved ahead of each file from its line count, growing at least twofold, so that they
// are not copied as they grow.
struct Builder {
    GraphBuilder graph;
    NodeIdIndex node_ids;
    std::vector<uint32_t> node_label_counts;
    size_t reserved_nodes = 0, reserved_edges = 0;

    void reserve_more(size_t nodes, size_t edges) {
        const size_t want_nodes = graph.node_count() + nodes;
        const size_t want_edges = graph.edge_count() + edges;
        if (want_nodes <= reserved_nodes && want_edges <= reserved_edges)
            return;
        if (want_nodes > reserved_nodes)
            reserved_nodes = std::max(want_nodes, 2 * reserved_nodes);
        if (want_edges > reserved_edges)
            reserved_edges = std::max(want_edges, 2 * reserved_edges);
        graph.reserve(reserved_nodes, 0);
        // Generated ids ("e" and the edge number) take at most this much; reserving it touches
        // no memory.
        graph.reserve_edges(reserved_edges,
                            reserved_edges * (1 + std::to_string(reserved_edges).size()));
        node_ids.reserve(reserved_nodes);
        node_label_counts.reserve(reserved_nodes);
    }
};

std::string resolve(const std::string& dir, const std::string& path) {
    return (std::filesystem::path(dir) / std::filesystem::path(path)).string();
}

// A CSV file being read line by line: its text, header and the lines after it.
// The next line of `lines` that is not blank, and its fields; false at the end.
template <class Lines>
bool next_csv_row(Lines& lines, CsvSplitter& splitter, std::string_view& line,
                  std::span<const std::string_view>& fields) {
    while (lines.next(line)) {
        if (is_blank(line))
            continue;
        fields = splitter.split(line);
        return true;
    }
    return false;
}

struct CsvFile {
    std::string text;
    std::vector<std::string> header;
    CsvLines lines{std::string_view()};

    // "empty CSV" (invalid data) for a file without a first line.
    static Result<CsvFile> open(const std::string& path) {
        CsvFile file;
        MIRELO_TRY(file.text, read_text_file(path));
        file.lines = CsvLines(file.text);
        std::string_view first;
        if (!file.lines.next(first))
            return Err{IoError::invalid_data("empty CSV")};
        file.header = split_csv_line(first);
        return file;
    }
    // The next line that is not blank, and its fields; false at the end.
    bool next_row(CsvSplitter& splitter, std::string_view& line,
                  std::span<const std::string_view>& fields) {
        return next_csv_row(lines, splitter, line, fields);
    }
    bool next_row(CsvSplitter& splitter, std::span<const std::string_view>& fields) {
        std::string_view line;
        return next_row(splitter, line, fields);
    }
};

// The lines of a CSV file read a piece at a time: an edge file is most of an import's input, and
// held whole it would cost as much memory as the edges' ids. A line is a view into the piece
// that holds it whole, valid until keep_from drops that piece. Each piece is checked as UTF-8 up
// to its last line feed (no sequence spans one), so that a failure names the byte of the file
// that a check of the whole text names; a failure to read or check ends the lines early and is
// kept in `failure`.
class CsvStream {
  public:
    // The file with its header read; a file without a first line is "empty CSV".
    static Result<CsvStream> open(const std::string& path) {
        MIRELO_TRY(File file, File::open(path, false));
        MIRELO_TRY(uint64_t size, file.size());
        CsvStream stream(std::move(file), size);
        std::string_view first;
        if (!stream.next(first)) {
            if (stream.failure)
                return Err{std::move(*stream.failure)};
            return Err{IoError::invalid_data("empty CSV")};
        }
        stream.header = split_csv_line(first);
        return stream;
    }

    // About how many lines follow the header, for sizing: exact when the file is one piece,
    // else scaled from the first piece.
    size_t line_count_estimate() const {
        const std::string_view rest = lines_.rest();
        const size_t counted = lines_.count();
        if (eof_ || rest.empty())
            return counted;
        const uint64_t at = piece_offset_ + (lines_end_ - rest.size());
        const uint64_t left = size_hint_ > at ? size_hint_ - at : 0;
        const double scaled = double(counted) * double(left) / double(rest.size());
        return static_cast<size_t>(scaled + scaled / 8) + 16;
    }

    // The next line that is not blank, and its fields; false at the end (or on a failure).
    bool next_row(CsvSplitter& splitter, std::string_view& line,
                  std::span<const std::string_view>& fields) {
        return next_csv_row(*this, splitter, line, fields);
    }

    // The next line; false at the end (or on a failure).
    bool next(std::string_view& line) {
        while (!lines_.next(line)) {
            if (eof_ || failure || !read_piece())
                return false;
        }
        return true;
    }

    // Reads and checks the lines not read yet, for a file whose rows are not needed.
    Status<IoError> check_rest() {
        std::string_view line;
        while (next(line)) {
        }
        if (failure)
            return Err{std::move(*failure)};
        return {};
    }

    // The piece the last line came from.
    size_t mark() const { return first_piece_ + pieces_.size() - 1; }
    // Drops the pieces before `mark`, whose lines are no longer needed.
    void keep_from(size_t mark) {
        while (first_piece_ < mark && pieces_.size() > 1) {
            if (spares_.size() < 2 && pieces_.front().capacity == kPiece)
                spares_.push_back(std::move(pieces_.front()));
            pieces_.pop_front();
            ++first_piece_;
        }
    }

    std::vector<std::string> header;
    std::optional<IoError> failure;

  private:
    static constexpr size_t kPiece = size_t{1} << 20;
    struct Piece {
        std::unique_ptr<char[]> data;
        size_t capacity = 0;
        size_t size = 0;
    };

    CsvStream(File file, uint64_t size) : file_(std::move(file)), size_hint_(size) {
        pieces_.emplace_back();
    }

    // A new piece starting with the line the last one ended inside of; false on a failure.
    bool read_piece() {
        const Piece& last = pieces_.back();
        // The lines are used up: what follows the last whole line is carried over.
        const size_t carry = last.size - lines_end_;
        const size_t capacity = std::max(kPiece, 2 * carry);
        Piece next;
        if (!spares_.empty() && spares_.back().capacity >= capacity) {
            next = std::move(spares_.back());
            spares_.pop_back();
        } else {
            next.data.reset(new char[capacity]);
            next.capacity = capacity;
        }
        if (carry > 0)
            std::memcpy(next.data.get(), last.data.get() + lines_end_, carry);
        next.size = carry;
        piece_offset_ += lines_end_;
        while (next.size < next.capacity) {
            const ssize_t n = ::pread(file_.fd(), next.data.get() + next.size,
                                      next.capacity - next.size, static_cast<off_t>(read_));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                failure = IoError::from_errno(errno);
                return false;
            }
            if (n == 0) {
                eof_ = true;
                break;
            }
            next.size += static_cast<size_t>(n);
            read_ += static_cast<uint64_t>(n);
        }
        size_t end = next.size;
        if (!eof_) {
            while (end > 0 && next.data[end - 1] != '\n')
                --end;
        }
        if (auto checked = check_utf8(std::string_view(next.data.get(), end)); !checked) {
            Utf8Error e = checked.error();
            e.valid_up_to += static_cast<size_t>(piece_offset_);
            failure = IoError::invalid_data(e.message());
            return false;
        }
        lines_ = CsvLines(std::string_view(next.data.get(), end));
        pieces_.push_back(std::move(next));
        lines_end_ = end;
        return true;
    }

    File file_;
    uint64_t size_hint_ = 0;
    uint64_t read_ = 0;                   // bytes read from the file
    uint64_t piece_offset_ = 0;           // where the last piece starts in the file
    std::deque<Piece> pieces_;            // the last one is being read
    size_t first_piece_ = 0;              // the number of pieces_.front()
    size_t lines_end_ = 0;                // the end of the last piece's checked whole lines
    CsvLines lines_{std::string_view()};  // the lines of the last piece not read yet
    bool eof_ = false;
    std::vector<Piece> spares_;
};

Status<IoError> import_node_file(const std::string& dir, const FileEntry& entry,
                                 const std::string& label, Builder& b) {
    const std::string id_column = node_id_column(entry.columns, label);
    std::vector<PropertyColumn> property_columns;
    for (const auto& [name, type] : entry.columns) {
        if (name != id_column)
            property_columns.push_back({name, type, std::nullopt});
    }
    MIRELO_TRY(CsvFile file, CsvFile::open(resolve(dir, entry.path)));
    const std::optional<size_t> id_field = column_index(file.header, id_column);
    if (!id_field)
        return {};  // no row has an id
    place_columns(property_columns, file.header);
    b.reserve_more(file.lines.count(), 0);
    const uint32_t node_label = b.graph.node_label_code(LabelType::label(label));
    // Rows go in batches, one batch ahead of the one whose nodes are added: each row's id is
    // keyed and its slot prefetched, and its properties built, so that the lookups of the batch
    // before it mostly hit the cache. A row whose id is known by then drops its properties.
    constexpr size_t kBatch = 32;
    struct Row {
        std::string_view id;
        NodeIdIndex::Key key;
        PropertyMap props;
    };
    struct Batch {
        std::array<Row, kBatch> rows;
        size_t size = 0;
        KeptFields kept;
    };
    CsvSplitter splitter;
    const auto prepare = [&](Batch& batch) {
        batch.size = 0;
        batch.kept.clear();
        std::string_view line;
        std::span<const std::string_view> fields;
        while (batch.size < kBatch && file.next_row(splitter, line, fields)) {
            const std::string_view id = field_at(fields, *id_field);
            if (id.empty())
                continue;
            Row& row = batch.rows[batch.size++];
            row.id = batch.kept.keep(id, line);
            row.key = b.node_ids.key(row.id);
            b.node_ids.prefetch_slot(row.key);
            row.props = row_properties(fields, property_columns);
        }
    };
    Batch current, next;
    prepare(current);
    while (current.size != 0) {
        prepare(next);
        for (size_t r = 0; r < current.size; ++r) {
            Row& row = current.rows[r];
            const NodeId known = b.node_ids.find(row.id, row.key);
            if (known != NodeIdIndex::kNone) {
                if (++b.node_label_counts[known] > kMaxLabelsPerElement) {
                    return Err{IoError::invalid_data(fmt::format("node {} has more than {} labels",
                                                                 row.id, kMaxLabelsPerElement))};
                }
                LabelType& labels = b.graph.node_labels(known);
                labels = LabelType::make_and(std::move(labels), LabelType::label(label));
                row.props = PropertyMap();
                continue;
            }
            if (b.graph.node_count() >= UINT32_MAX) {
                return Err{IoError::invalid_data("too many nodes for 32-bit node ids")};
            }
            const NodeId node =
                b.graph.add_node(std::string(row.id), node_label, std::move(row.props));
            b.node_ids.insert(row.id, row.key, node);
            b.node_label_counts.push_back(1);
        }
        std::swap(current, next);
    }
    return {};
}

// "e" and the decimal number, without a trip through the formatter.
std::string_view generated_edge_id(size_t n, std::array<char, 24>& text) {
    text[0] = 'e';
    const auto [end, ec] = std::to_chars(text.data() + 1, text.data() + text.size(), n);
    (void)ec;
    return std::string_view(text.data(), size_t(end - text.data()));
}

Status<IoError> import_edge_file(const std::string& dir, const FileEntry& entry,
                                 const std::string& label, Builder& b) {
    MIRELO_TRY(CsvStream file, CsvStream::open(resolve(dir, entry.path)));
    std::string src_column;
    std::string dst_column;
    if (header_has(file.header, "src_id") && header_has(file.header, "dst_id")) {
        src_column = "SRC_ID";
        dst_column = "DST_ID";
    } else if (file.header.size() >= 2) {
        src_column = file.header[0];
        dst_column = file.header[1];
    } else {
        return file.check_rest();  // no edges, but the file must still be UTF-8
    }
    const std::optional<size_t> src_field = column_index(file.header, src_column);
    const std::optional<size_t> dst_field = column_index(file.header, dst_column);
    const std::optional<size_t> vid_field = column_index(file.header, "vid");
    std::vector<PropertyColumn> property_columns;
    for (const auto& [name, type] : entry.columns) {
        const std::string lower = unicode_lower(name);
        if (lower != "vid" && lower != "src_id" && lower != "dst_id")
            property_columns.push_back({name, type, std::nullopt});
    }
    place_columns(property_columns, file.header);
    b.reserve_more(0, file.line_count_estimate());
    const uint32_t edge_label = b.graph.edge_label_code(LabelType::label(label));
    const auto endpoint = [](std::span<const std::string_view> fields,
                             std::optional<size_t> field) {
        return field ? field_at(fields, *field) : std::string_view();
    };
    // Rows go in batches, one batch ahead of the one whose edges are added: each line is split
    // once, its endpoints keyed and their slots prefetched, then (after the batch before it is
    // added, and only when it has long ids) their texts. Endpoint and id fields stay views into
    // the text; the few that were unquoted are copied into the batch.
    constexpr size_t kBatch = 32;
    struct Row {
        std::string_view line, src, dst, vid;
        NodeIdIndex::Key src_key, dst_key;
    };
    struct Batch {
        std::array<Row, kBatch> rows;
        size_t size = 0;
        bool long_ids = false;
        KeptFields kept;
        size_t piece = 0;  // of the file, where its first line is
    };
    CsvSplitter splitter;
    const auto prepare = [&](Batch& batch) {
        batch.size = 0;
        batch.long_ids = false;
        batch.kept.clear();
        batch.piece = file.mark();
        std::string_view line;
        std::span<const std::string_view> fields;
        while (batch.size < kBatch && file.next_row(splitter, line, fields)) {
            Row& row = batch.rows[batch.size++];
            row.line = line;
            row.src = batch.kept.keep(endpoint(fields, src_field), line);
            row.dst = batch.kept.keep(endpoint(fields, dst_field), line);
            row.vid = vid_field ? batch.kept.keep(field_at(fields, *vid_field), line)
                                : std::string_view();
            row.src_key = b.node_ids.key(row.src);
            row.dst_key = b.node_ids.key(row.dst);
            b.node_ids.prefetch_slot(row.src_key);
            b.node_ids.prefetch_slot(row.dst_key);
            batch.long_ids |= !NodeIdIndex::inline_id(row.src) || !NodeIdIndex::inline_id(row.dst);
        }
    };
    const auto prefetch_texts = [&](const Batch& batch) {
        for (size_t r = 0; batch.long_ids && r < batch.size; ++r) {
            const Row& row = batch.rows[r];
            b.node_ids.prefetch_text(row.src, row.src_key);
            b.node_ids.prefetch_text(row.dst, row.dst_key);
        }
    };
    std::array<char, 24> id_text;
    Batch current, next;
    prepare(current);
    prefetch_texts(current);
    while (current.size != 0) {
        file.keep_from(current.piece);  // the lines of the batches before it are done with
        prepare(next);
        for (size_t r = 0; r < current.size; ++r) {
            const Row& row = current.rows[r];
            const NodeId s = b.node_ids.find(row.src, row.src_key);
            if (s == NodeIdIndex::kNone)
                continue;
            const NodeId d = b.node_ids.find(row.dst, row.dst_key);
            if (d == NodeIdIndex::kNone)
                continue;
            if (b.graph.edge_count() >= UINT32_MAX) {
                return Err{IoError::invalid_data("too many edges for 32-bit edge ids")};
            }
            const std::string_view id =
                vid_field ? row.vid : generated_edge_id(b.graph.edge_count(), id_text);
            if (property_columns.empty()) {
                b.graph.add_directed_edge(id, s, d, edge_label);
            } else {
                b.graph.add_edge(id, s, d, true, edge_label,
                                 row_properties(splitter.split(row.line), property_columns));
            }
        }
        prefetch_texts(next);
        std::swap(current, next);
    }
    if (file.failure)
        return Err{std::move(*file.failure)};
    return {};
}

}  // namespace

std::vector<std::string> split_csv_line(std::string_view line) {
    CsvSplitter splitter;
    const auto fields = splitter.split(line);
    return std::vector<std::string>(fields.begin(), fields.end());
}

std::optional<std::string_view> csv_row_value(const CsvRow& row, std::string_view column) {
    const std::optional<size_t> k = column_index(row.header, column);
    if (!k)
        return std::nullopt;
    return *k < row.fields.size() ? std::string_view(row.fields[*k]) : std::string_view();
}

std::optional<Value> csv_value_to_value(std::string_view text, std::string_view type_name) {
    if (type_name == "BOOL")
        return Value(Value::Bool{ascii_iequals(text, "true") || text == "1"});
    if (type_name == "INT64") {
        if (auto v = parse_int64(text))
            return Value(Value::Int{*v});
        return std::nullopt;
    }
    if (type_name == "FLOAT" || type_name == "DOUBLE" || type_name == "FLOAT64") {
        if (auto v = parse_float(text))
            return Value(Value::Float{*v});
        return std::nullopt;
    }
    const size_t start = text.find_first_not_of(" \t\n\r\f\v");
    if (start != std::string_view::npos && (text[start] == '{' || text[start] == '[')) {
        auto doc =
            JsonDocument::parse(std::string(text.substr(start)), JsonOptions{kImportMaxJsonDepth});
        if (doc && !doc->syntax_error()) {
            JsonValue root = doc->root();
            auto value = json_to_value(root);
            if (value && doc->finish())
                return std::move(value).value();
        }
    }
    return Value(Value::Str{std::string(text)});
}

std::string derive_edge_label(std::string_view name, std::span<const std::string> node_labels) {
    std::vector<std::string_view> by_length(node_labels.begin(), node_labels.end());
    std::stable_sort(by_length.begin(), by_length.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    std::string_view rest = name;
    for (std::string_view label : by_length) {
        if (rest.starts_with(label)) {
            rest.remove_prefix(label.size());
            while (!rest.empty() && rest.front() == '_')
                rest.remove_prefix(1);
            break;
        }
    }
    for (std::string_view label : by_length) {
        if (rest.ends_with(label)) {
            rest.remove_suffix(label.size());
            while (!rest.empty() && rest.back() == '_')
                rest.remove_suffix(1);
            break;
        }
    }
    return std::string(rest.empty() ? name : rest);
}

Result<CsvTable> read_csv(const std::string& path) {
    MIRELO_TRY(CsvFile file, CsvFile::open(path));
    CsvTable table;
    table.header = std::move(file.header);
    CsvSplitter splitter;
    std::span<const std::string_view> fields;
    while (file.next_row(splitter, fields))
        table.rows.emplace_back(fields.begin(), fields.end());
    return table;
}

Result<MemoryGraphStore, IoError> MemoryGraphStore::from_csv_dir(const std::string& dir) {
    MIRELO_TRY(std::string config_text,
               read_text_file(resolve(dir, std::string(kCsvImportConfigName))));
    MIRELO_TRY(std::vector<RawEntry> raw_entries, read_config(std::move(config_text)));

    std::vector<FileEntry> node_files;
    std::vector<FileEntry> edge_files;
    std::vector<std::string> node_labels;
    for (auto& raw : raw_entries) {
        if (!raw.columns)
            return Err{config_error("missing 'columns'")};
        if (!raw.path)
            return Err{config_error("file entry missing 'path'")};
        FileEntry entry{std::move(*raw.path), std::move(*raw.columns), std::move(raw.label)};
        if (!file_stem(entry.path))
            return Err{config_error(fmt::format("file entry path '{}' names no file", entry.path))};
        const bool is_edge_file = has_column_ignoring_case(entry.columns, "src_id") &&
                                  has_column_ignoring_case(entry.columns, "dst_id");
        if (is_edge_file) {
            edge_files.push_back(std::move(entry));
        } else {
            node_labels.push_back(*file_stem(entry.path));
            node_files.push_back(std::move(entry));
        }
    }

    Builder b;
    b.graph.index_nodes_at_finish();  // nodes and endpoints are found through b.node_ids
    for (size_t i = 0; i < node_files.size(); ++i) {
        MIRELO_TRY_STATUS(import_node_file(dir, node_files[i], node_labels[i], b));
    }
    for (const auto& entry : edge_files) {
        const std::string base_name = entry.label ? *entry.label : *file_stem(entry.path);
        MIRELO_TRY_STATUS(
            import_edge_file(dir, entry, derive_edge_label(base_name, node_labels), b));
    }
    return std::move(b.graph).finish();
}

}  // namespace mirelo
