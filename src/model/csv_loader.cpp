#include "model/csv_loader.h"

#include <fmt/format.h>
#include <locale.h>
#include <algorithm>
#include <charconv>
#include <cwctype>
#include <filesystem>
#include <map>

#include "base/json_reader.h"
#include "base/utf8.h"
#include "model/graph.h"
#include "model/json_import.h"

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
};

PropertyMap row_properties(const CsvRow& row, const std::vector<PropertyColumn>& columns) {
    PropertyMap props;
    for (const auto& column : columns) {
        const auto text = csv_row_value(row, column.name);
        if (!text || text->empty())
            continue;
        if (auto value = csv_value_to_value(*text, column.type_name))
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

// A node listed in several files is one node carrying each file's label.
struct Builder {
    GraphBuilder graph;
    std::vector<uint32_t> node_label_counts;
};

std::string resolve(const std::string& dir, const std::string& path) {
    return (std::filesystem::path(dir) / std::filesystem::path(path)).string();
}

Status<IoError> import_node_file(const std::string& dir, const FileEntry& entry,
                                 const std::string& label, Builder& b) {
    const std::string id_column = node_id_column(entry.columns, label);
    std::vector<PropertyColumn> property_columns;
    for (const auto& [name, type] : entry.columns) {
        if (name != id_column)
            property_columns.push_back({name, type});
    }
    MIRELO_TRY(CsvTable table, read_csv(resolve(dir, entry.path)));
    for (size_t i = 0; i < table.rows.size(); ++i) {
        const CsvRow row = table.row(i);
        const auto id = csv_row_value(row, id_column);
        if (!id || id->empty())
            continue;
        if (auto it = b.graph.node_index().find(*id); it != b.graph.node_index().end()) {
            if (++b.node_label_counts[it->second] > kMaxLabelsPerElement) {
                return Err{IoError::invalid_data(
                    fmt::format("node {} has more than {} labels", *id, kMaxLabelsPerElement))};
            }
            LabelType& labels = b.graph.node_labels(it->second);
            labels = LabelType::make_and(std::move(labels), LabelType::label(label));
            continue;
        }
        if (b.graph.node_count() >= UINT32_MAX) {
            return Err{IoError::invalid_data("too many nodes for 32-bit node ids")};
        }
        b.graph.add_node(std::string(*id), LabelType::label(label),
                         row_properties(row, property_columns));
        b.node_label_counts.push_back(1);
    }
    return {};
}

Status<IoError> import_edge_file(const std::string& dir, const FileEntry& entry,
                                 const std::string& label, Builder& b) {
    MIRELO_TRY(CsvTable table, read_csv(resolve(dir, entry.path)));
    std::string src_column;
    std::string dst_column;
    if (header_has(table.header, "src_id") && header_has(table.header, "dst_id")) {
        src_column = "SRC_ID";
        dst_column = "DST_ID";
    } else if (table.header.size() >= 2) {
        src_column = table.header[0];
        dst_column = table.header[1];
    } else {
        return {};
    }
    const bool has_vid = header_has(table.header, "vid");
    std::vector<PropertyColumn> property_columns;
    for (const auto& [name, type] : entry.columns) {
        const std::string lower = unicode_lower(name);
        if (lower != "vid" && lower != "src_id" && lower != "dst_id")
            property_columns.push_back({name, type});
    }
    for (size_t i = 0; i < table.rows.size(); ++i) {
        const CsvRow row = table.row(i);
        const std::string_view src = csv_row_value(row, src_column).value_or("");
        const std::string_view dst = csv_row_value(row, dst_column).value_or("");
        const ExternalIdIndex& nodes = b.graph.node_index();
        const auto s = nodes.find(src);
        const auto d = nodes.find(dst);
        if (s == nodes.end() || d == nodes.end())
            continue;
        if (b.graph.edge_count() >= UINT32_MAX) {
            return Err{IoError::invalid_data("too many edges for 32-bit edge ids")};
        }
        b.graph.add_edge(has_vid ? std::string(csv_row_value(row, "vid").value_or(""))
                                 : fmt::format("e{}", b.graph.edge_count()),
                         s->second, d->second, true, LabelType::label(label),
                         row_properties(row, property_columns));
    }
    return {};
}

}  // namespace

std::vector<std::string> split_csv_line(std::string_view line) {
    std::vector<std::string> fields;
    std::string current;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                current += '"';
                ++i;
            } else {
                quoted = !quoted;
            }
        } else if (c == ',' && !quoted) {
            fields.emplace_back(trim_unicode(current));
            current.clear();
        } else {
            current += c;
        }
    }
    fields.emplace_back(trim_unicode(current));
    return fields;
}

std::optional<std::string_view> csv_row_value(const CsvRow& row, std::string_view column) {
    const auto& header = row.header;
    for (size_t i = 0; i < header.size(); ++i) {
        if (!ascii_iequals(header[i], column))
            continue;
        // Exactly equal names share one entry of the row, which holds the later field.
        size_t k = i;
        for (size_t j = i + 1; j < header.size(); ++j) {
            if (header[j] == header[i])
                k = j;
        }
        return k < row.fields.size() ? std::string_view(row.fields[k]) : std::string_view();
    }
    return std::nullopt;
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
    MIRELO_TRY(std::string text, read_text_file(path));
    CsvTable table;
    std::string_view rest = text;
    bool first = true;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (first) {
            table.header = split_csv_line(line);
            first = false;
            continue;
        }
        if (trim_unicode(line).empty())
            continue;
        table.rows.push_back(split_csv_line(line));
    }
    if (first)
        return Err{IoError::invalid_data("empty CSV")};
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
