// JSON values as runtime values, shared by the JSON graph importer and the CSV importer's
// JSON-shaped text fields. The mapping itself never fails; only reading the text can, and a
// document whose syntax was checked first reads without error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/result.h"
#include "model/graph.h"
#include "model/value.h"

namespace mirelo {

// Deepest nesting of arrays and objects an import document may have; deeper values would make
// every later walk over them (copies, destruction, writing) recurse that deep.
inline constexpr uint32_t kImportMaxJsonDepth = 128;

// null, booleans, strings, lists and records as themselves; an integer that fits int64 as Int,
// every other number (above the int64 range, fractions, exponents) as the nearest Float.
JsonResult<Value> json_to_value(JsonValue& value);

// The members of an object as properties (a null member is a Null property); anything other
// than an object gives no properties.
JsonResult<PropertyMap> json_object_to_props(JsonValue& value);

// The import in one forward pass over the text, as MemoryGraphStore::from_json_str and
// from_json_file run it first: the graph those give, or none where this reading gives up (on
// every document they refuse, and on a few unusual layouts they accept). The file is read in
// pieces, only a window of it held at a time.
std::optional<MemoryGraphStore> import_json_in_one_pass(std::string_view text);
std::optional<MemoryGraphStore> import_json_file_in_one_pass(const std::string& path);

// The whole file as text, refused with an InvalidData error when it is not UTF-8.
Result<std::string> read_text_file(const std::string& path);

}  // namespace mirelo
