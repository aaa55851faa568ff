// Import of a graph from a folder of CSV files described by "varavev_import_config.json":
// node files first, then edge files, each in configuration order. The pieces of the CSV
// dialect (line splitting, column lookup, typed values, edge labels) are exposed for tests.
// Every failure is an IoError; rows that cannot be used are skipped silently.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/value.h"

namespace mirelo {

inline constexpr std::string_view kCsvImportConfigName = "varavev_import_config.json";

// One data line of a CSV file, paired with the header by position.
struct CsvRow {
    std::span<const std::string> header;
    std::span<const std::string> fields;
};

// A whole CSV file: the header names and the fields of every non-blank further line.
struct CsvTable {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;

    CsvRow row(size_t i) const { return {header, rows[i]}; }
};

// Reads a UTF-8 CSV file; a file without a first line is "empty CSV" (invalid data).
Result<CsvTable> read_csv(const std::string& path);

// Fields of one line: commas separate, a double quote toggles quoting, two quotes inside
// quoting stand for one; every field is trimmed of Unicode white space. Never empty.
std::vector<std::string> split_csv_line(std::string_view line);

// The field under the first header name equal to `column` ignoring ASCII case (the empty text
// when the line is shorter); nothing when no header name matches. Among header names that
// are exactly equal the later column's field counts.
std::optional<std::string_view> csv_row_value(const CsvRow& row, std::string_view column);

// A non-empty field as a value of the column's type name; nothing when it does not convert.
std::optional<Value> csv_value_to_value(std::string_view text, std::string_view type_name);

// The label of an edge file: `name` without a leading and a trailing node-file label (and the
// underscores that join them); `name` itself when nothing would remain.
std::string derive_edge_label(std::string_view name, std::span<const std::string> node_labels);

}  // namespace mirelo
