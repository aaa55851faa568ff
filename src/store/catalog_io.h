// The JSON form of graph types and of the catalog document, and the catalog's page chain.
// Writing is compact and canonical (fields in declared order, maps by name), so writing what
// was read gives the same bytes. Readers stop at the first offending character in text order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "pager/pager.h"
#include "store/graph_type.h"
#include "store/json_cursor.h"
#include "typing/variable_type.h"

namespace mirelo {

// Appends compact JSON; tracks nesting so a document deeper than the reader accepts is
// refused instead of written.
class CatalogJsonWriter {
public:
    explicit CatalogJsonWriter(std::string& out) : out_(out) {}
    void open(char c);
    void close(char c);
    void raw(std::string_view s) { out_.append(s); }
    void key(std::string_view name);  // "name": (with a preceding comma when `comma`)
    void string(std::string_view s) { append_json_string(out_, s); }
    void comma() { out_.push_back(','); }
    bool too_deep() const { return too_deep_; }
    std::string& out() { return out_; }

private:
    std::string& out_;
    size_t depth_ = 0;
    bool too_deep_ = false;
};

void simple_type_to_json(const SimpleType& t, CatalogJsonWriter& w);
void property_type_to_json(const PropertyType& t, CatalogJsonWriter& w);
void label_type_to_json(const LabelType& t, CatalogJsonWriter& w);
void descriptor_type_to_json(const DescriptorType& t, CatalogJsonWriter& w);
void variable_type_to_json(const VariableType& t, CatalogJsonWriter& w);
void schema_to_json(const Schema& s, CatalogJsonWriter& w);
// The schema's text alone (unbounded nesting is not checked here).
std::string schema_to_json(const Schema& s);

Result<SimpleType, JsonError> simple_type_from_json(JsonCursor& c);
Result<PropertyType, JsonError> property_type_from_json(JsonCursor& c);
Result<LabelType, JsonError> label_type_from_json(JsonCursor& c);
Result<DescriptorType, JsonError> descriptor_type_from_json(JsonCursor& c);
Result<VariableType, JsonError> variable_type_from_json(JsonCursor& c);
Result<Schema, JsonError> schema_from_json(JsonCursor& c);

// {"version":..,"types":{..},"active":..,"validations":{..}}; fails (with the reason) only when
// a graph type nests deeper than the reader accepts.
Result<std::string, std::string> catalog_to_json(const GraphTypeCatalog& catalog);
// The whole document; the message carries " at line {} column {}".
Result<GraphTypeCatalog, std::string> catalog_from_json(std::string_view text);

// The stored catalog, or a new one when `root` is 0 or the chain holds no text.
Result<GraphTypeCatalog> load_catalog(Pager& pager, uint32_t root);
// Writes the catalog as a new chain, stores its first page in the header's catalog root and
// writes page 0, then frees the chain at `old_root` and syncs. Returns the new root.
Result<uint32_t> write_catalog(Pager& pager, const GraphTypeCatalog& catalog, uint32_t old_root);

}  // namespace mirelo
