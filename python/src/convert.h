// Conversion of values, element bindings, catalog replies and store summaries into new Python
// objects. Nothing returned refers back into the store: node and edge dictionaries read labels
// and properties through the store at conversion time. Every function returns a null Ref with an
// exception set on failure, having released what it built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/element_binding.h"
#include "model/value.h"
#include "py.h"
#include "store/graph_type.h"
#include "store/lazy.h"

namespace mirelo {

py::Ref value_to_py(const LazyGraphStore& store, const Value& value);
py::Ref element_binding_to_py(const LazyGraphStore& store, const ElementBinding& binding);
py::Ref node_to_py(const LazyGraphStore& store, NodeId id);
py::Ref edge_to_py(const LazyGraphStore& store, EdgeId id);

// {"ok": True, "kind": "ddl", "message": text}
py::Ref ddl_reply(std::string_view message);
py::Ref validation_status_to_py(const ValidationStatus& status);
// One dict per graph type, ascending by name: name, active, nodes, edges.
py::Ref graph_types_list(const LazyGraphStore& store);
// The labels of the stored elements and the stored counts.
py::Ref store_schema(const LazyGraphStore& store);

}  // namespace mirelo

namespace mirelo {

struct QueryResult;
struct ReturnItem;

// One name per RETURN item: its alias, a bare variable's name, else "col{i}".
std::vector<std::string> return_column_names(const std::vector<ReturnItem>& items);
// A list with one dict per row: projected rows keyed by the column names, binding rows by
// "_paths" and their variables.
py::Ref query_result_to_py(const LazyGraphStore& store, const QueryResult& result,
                           const std::vector<std::string>& columns);

}  // namespace mirelo
