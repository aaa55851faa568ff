// The JSON form of graph types and of the catalog document, and the catalog's page chain.
// Writing is compact and canonical (fields in declared order, maps by name), so writing what
// was read gives the same bytes. Readers stop at the first offending character in text order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "pager/pager.h"
#include "store/graph_type.h"
#include "typing/variable_type.h"

namespace mirelo {

// How the stored documents (catalog, index definitions) are read: any nesting depth (types nest
// as deep as the data they describe, and every reader walks them on the heap, so memory follows
// the text's length, which the page chain bounds), errors about a scalar or key at its last
// character, a text cut short reported as "EOF while parsing ...".
JsonOptions stored_json_options();

// Reads a whole stored document with `read(root) -> JsonResult<T>`; then only whitespace may
// follow. The message carries " at line {} column {}".
template <class T, class Read>
Result<T, std::string> read_stored_json(std::string_view text, Read&& read) {
    auto doc = JsonDocument::parse(std::string(text), stored_json_options());
    if (!doc.ok())
        return Err{doc.error().to_string()};
    JsonValue root = doc->root();
    auto value = read(root);
    if (!value.ok())
        return Err{value.error().to_string()};
    auto end = doc->finish();
    if (!end.ok())
        return Err{end.error().to_string()};
    return std::move(value).value();
}

// Writers of the stored forms. Nesting is walked on the heap, so types of any depth (an element's
// label chain of thousands of labels) are written within a small fixed stack.
void simple_type_to_json(const SimpleType& t, JsonWriter& w);
void property_type_to_json(const PropertyType& t, JsonWriter& w);
void label_type_to_json(const LabelType& t, JsonWriter& w);
void descriptor_type_to_json(const DescriptorType& t, JsonWriter& w);
void variable_type_to_json(const VariableType& t, JsonWriter& w);
void schema_to_json(const Schema& s, JsonWriter& w);
// The schema's text alone.
std::string schema_to_json(const Schema& s);

// Each reads one value of a document parsed with stored_json_options() and stops at the first
// offending position in text order. Nesting is walked on the heap, so any depth reads within a
// small fixed stack.
JsonResult<SimpleType> simple_type_from_json(JsonValue& v);
JsonResult<PropertyType> property_type_from_json(JsonValue& v);
JsonResult<LabelType> label_type_from_json(JsonValue& v);
JsonResult<DescriptorType> descriptor_type_from_json(JsonValue& v);
JsonResult<VariableType> variable_type_from_json(JsonValue& v);
JsonResult<Schema> schema_from_json(JsonValue& v);

// {"version":..,"types":{..},"active":..,"validations":{..}}
std::string catalog_to_json(const GraphTypeCatalog& catalog);
// The whole document; the message carries " at line {} column {}".
Result<GraphTypeCatalog, std::string> catalog_from_json(std::string_view text);

// The stored catalog, or a new one when `root` is 0 or the chain holds no text.
Result<GraphTypeCatalog> load_catalog(Pager& pager, uint32_t root);
// Writes the catalog as a new chain, stores its first page in the header's catalog root and
// writes page 0, then frees the chain at `old_root` and syncs. Returns the new root.
Result<uint32_t> write_catalog(Pager& pager, const GraphTypeCatalog& catalog, uint32_t old_root);

}  // namespace mirelo
