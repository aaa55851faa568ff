/*
 * Turns store contents, query results and catalog data into plain Python dicts, lists, strings and
 * numbers. query_result_to_py picks the row form: projected rows go cell by cell through
 * value_to_py, binding rows through element_binding_to_py, and both recurse into nested lists and
 * reach node_to_py or edge_to_py for graph elements. Those two read labels and properties by id,
 * so the ids in a result must belong to the store passed along with it. New containers sit in a
 * py::Ref while they are filled, so an early null return drops the half-built object.
 */
#include "convert.h"

#include <set>

#include <fmt/format.h>

#include "model/temporal.h"
#include "runtime/result.h"
#include "syntax/query.h"

namespace mirelo {
namespace {

// A type without conjunct labels gives an empty list, not None.
py::Ref label_list(const LabelType& labels) {
    py::Ref list = py::Ref::steal(PyList_New(0));
    if (!list)
        return list;
    for (std::string_view name : labels.conjunct_label_refs()) {
        if (!py::list_append(list.get(), py::str(name)))
            return py::Ref();
    }
    return list;
}

// Values go through value_to_py, so a property holding a list or record nests inside the dict. The
// key is tested first because dict_set receives it as a bare pointer.
py::Ref property_dict(const LazyGraphStore& store, const PropertyMap& props) {
    py::Ref dict = py::Ref::steal(PyDict_New());
    if (!dict)
        return dict;
    for (const auto& [name, value] : props) {
        py::Ref key = py::str(name);
        if (!key || !py::dict_set(dict.get(), key.get(), value_to_py(store, value)))
            return py::Ref();
    }
    return dict;
}

// Shared by nodes and edges, whose dicts have the same four keys. The || chain runs left to right
// and stops at the first failure, so no later conversion runs with an exception pending.
py::Ref element_dict(const LazyGraphStore& store, const char* kind, uint32_t id,
                     const LabelType& labels, const PropertyMap& props) {
    py::Ref dict = py::Ref::steal(PyDict_New());
    if (!dict)
        return dict;
    if (!py::dict_set(dict.get(), "kind", py::str(kind)) ||
        !py::dict_set(dict.get(), "id", py::unsigned_integer(id)) ||
        !py::dict_set(dict.get(), "labels", label_list(labels)) ||
        !py::dict_set(dict.get(), "props", property_dict(store, props))) {
        return py::Ref();
    }
    return dict;
}

// Builds a list in the order of items, with a callback that makes one new object per item. The
// first failed conversion or append ends the loop and drops what was already added.
template <class Items, class Convert>
py::Ref list_of(const Items& items, Convert&& convert) {
    py::Ref list = py::Ref::steal(PyList_New(0));
    if (!list)
        return list;
    for (const auto& item : items) {
        if (!py::list_append(list.get(), convert(item)))
            return py::Ref();
    }
    return list;
}

}  // namespace

// Node and edge ids both count from 0, so id 3 may name one of each, and the kind entry is what
// tells the two dicts apart.
py::Ref node_to_py(const LazyGraphStore& store, NodeId id) {
    return element_dict(store, "node", id, store.node_labels(id), store.node_properties(id));
}

py::Ref edge_to_py(const LazyGraphStore& store, EdgeId id) {
    return element_dict(store, "edge", id, store.edge_labels(id), store.edge_properties(id));
}

// Recurses into lists, paths and records, so [1, [null]] becomes [1, [None]]. A node or edge
// inside a value is expanded to its full dict rather than left as an id, so an element met twice
// is read and converted twice.
py::Ref value_to_py(const LazyGraphStore& store, const Value& value) {
    auto recurse = [&](const Value& v) { return value_to_py(store, v); };
    switch (value.kind()) {
        case ValueKind::Null:
            return py::none();
        case ValueKind::Int:
            return py::integer(value.get<Value::Int>().value);
        case ValueKind::Float:
            return py::floating(value.get<Value::Float>().value);
        case ValueKind::Str:
            return py::str(value.get<Value::Str>().value);
        case ValueKind::Bool:
            return py::boolean(value.get<Value::Bool>().value);
        case ValueKind::List:
            return list_of(value.get<Value::List>().items, recurse);
        case ValueKind::Path:
            return list_of(value.get<Value::Path>().items, recurse);
        case ValueKind::Record: {
            py::Ref dict = py::Ref::steal(PyDict_New());
            if (!dict)
                return dict;
            for (const auto& [name, field] : value.get<Value::Record>().fields) {
                py::Ref key = py::str(name);
                if (!key || !py::dict_set(dict.get(), key.get(), recurse(field)))
                    return py::Ref();
            }
            return dict;
        }
        case ValueKind::Node:
            return node_to_py(store, value.get<Value::Node>().id);
        case ValueKind::Edge:
            return edge_to_py(store, value.get<Value::Edge>().id);
        // Dates and local datetimes leave as formatted text, not as Python datetime objects.
        case ValueKind::Date:
            return py::str(format_date(value.get<Value::Date>().days));
        case ValueKind::LocalDatetime:
            return py::str(format_local_datetime(value.get<Value::LocalDatetime>().millis));
    }
    // Each case above returns, so this is reached only by a kind that has no case; a new ValueKind
    // needs its own.
    throw InternalFault("value_to_py: unknown value kind");
}

// Directed and undirected edges give the same edge dict, so the result does not show which of the
// two matched. Groups and paths become lists that may nest; a binding of any other alternative
// becomes None.
py::Ref element_binding_to_py(const LazyGraphStore& store, const ElementBinding& binding) {
    auto recurse = [&](const ElementBinding& b) { return element_binding_to_py(store, b); };
    if (auto* n = binding.get_if<ElementBinding::Node>())
        return node_to_py(store, n->id);
    if (auto* e = binding.get_if<ElementBinding::Edge>())
        return edge_to_py(store, e->id);
    if (auto* u = binding.get_if<ElementBinding::UndirectedEdge>())
        return edge_to_py(store, u->id);
    if (auto* g = binding.get_if<ElementBinding::Group>())
        return list_of(g->items, recurse);
    if (auto* p = binding.get_if<ElementBinding::Path>())
        return list_of(p->items, recurse);
    return py::none();
}

py::Ref ddl_reply(std::string_view message) {
    py::Ref dict = py::Ref::steal(PyDict_New());
    if (!dict)
        return dict;
    if (!py::dict_set(dict.get(), "ok", py::boolean(true)) ||
        !py::dict_set(dict.get(), "kind", py::str("ddl")) ||
        !py::dict_set(dict.get(), "message", py::str(message))) {
        return py::Ref();
    }
    return dict;
}

// The counts are those recorded in the status, not the store's present ones, so they can differ
// from node_count and edge_count after later changes.
py::Ref validation_status_to_py(const ValidationStatus& status) {
    py::Ref dict = py::Ref::steal(PyDict_New());
    if (!dict)
        return dict;
    if (!py::dict_set(dict.get(), "nodes_checked",
                      py::unsigned_integer(status.against_node_count)) ||
        !py::dict_set(dict.get(), "edges_checked",
                      py::unsigned_integer(status.against_edge_count)) ||
        !py::dict_set(dict.get(), "violations", py::unsigned_integer(status.violations)) ||
        !py::dict_set(dict.get(), "validated_at_unix",
                      py::unsigned_integer(status.validated_at_unix))) {
        return py::Ref();
    }
    return dict;
}

py::Ref graph_types_list(const LazyGraphStore& store) {
    auto catalog = store.catalog();
    py::Ref list = py::Ref::steal(PyList_New(0));
    if (!list)
        return list;
    for (const GraphTypeEntry& entry : catalog->entries()) {
        // An entry whose schema is not found is still listed, with 0 nodes and 0 edges. These
        // numbers are the sizes of the schema's own node and edge lists, not counts of stored
        // elements.
        SchemaRef schema = catalog->find(*entry.name);
        py::Ref dict = py::Ref::steal(PyDict_New());
        // The last operand moves dict into the list; left-to-right evaluation ensures that its
        // four entries are in place before that.
        if (!dict || !py::dict_set(dict.get(), "name", py::str(*entry.name)) ||
            !py::dict_set(dict.get(), "active", py::boolean(entry.active)) ||
            !py::dict_set(dict.get(), "nodes",
                          py::unsigned_integer(schema ? schema->nodes.size() : 0)) ||
            !py::dict_set(dict.get(), "edges",
                          py::unsigned_integer(schema ? schema->edges.size() : 0)) ||
            !py::list_append(list.get(), std::move(dict))) {
            return py::Ref();
        }
    }
    return list;
}

// Reads the labels of each element in turn, so the cost grows with the size of the store, not with
// the number of distinct labels.
py::Ref store_schema(const LazyGraphStore& store) {
    // Every stored id, deleted or not; the label reads apply the overlay's label changes.
    std::set<std::string, std::less<>> node_labels, edge_labels;
    for (NodeId id = 0; id < store.node_count; ++id) {
        // A named local keeps the labels alive while the loop uses views that may point into them;
        // a temporary in the loop header could be gone before the body ran.
        LabelType labels = store.node_labels(id);
        for (std::string_view name : labels.conjunct_label_refs()) {
            // std::less<> lets the set be searched with the string_view as it is, so a std::string
            // is built only for a label not seen before.
            if (!node_labels.contains(name))
                node_labels.emplace(name);
        }
    }
    for (EdgeId id = 0; id < store.edge_count; ++id) {
        LabelType labels = store.edge_labels(id);
        for (std::string_view name : labels.conjunct_label_refs()) {
            if (!edge_labels.contains(name))
                edge_labels.emplace(name);
        }
    }
    // A std::set iterates in sorted order without repeats: labels B, A, B come out as ["A", "B"].
    auto names = [](const auto& set) {
        return list_of(set, [](const std::string& s) { return py::str(s); });
    };
    py::Ref dict = py::Ref::steal(PyDict_New());
    if (!dict)
        return dict;
    if (!py::dict_set(dict.get(), "node_labels", names(node_labels)) ||
        !py::dict_set(dict.get(), "edge_labels", names(edge_labels)) ||
        !py::dict_set(dict.get(), "node_count", py::unsigned_integer(store.node_count)) ||
        !py::dict_set(dict.get(), "edge_count", py::unsigned_integer(store.edge_count))) {
        return py::Ref();
    }
    return dict;
}

}  // namespace mirelo

namespace mirelo {

// The alias wins over the variable name, and the index counts all items, not just the unnamed
// ones: RETURN n, m.age AS age, count(*) gives "n", "age", "col2".
std::vector<std::string> return_column_names(const std::vector<ReturnItem>& items) {
    std::vector<std::string> names;
    names.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].alias) {
            names.push_back(*items[i].alias);
        } else if (auto* var = items[i].expr.get_if<Expr::Var>()) {
            names.push_back(var->name);
        } else {
            names.push_back(fmt::format("col{}", i));
        }
    }
    return names;
}

namespace {

// The row's length decides how many cells are stored. A cell without a key falls back to its
// index: with 2 keys and 3 cells, the third goes under "col2". Equal column names share one dict
// entry, so the later cell replaces the earlier.
py::Ref projected_row_to_py(const LazyGraphStore& store, const OutputRow& row,
                            const std::vector<py::Ref>& keys) {
    py::Ref dict = py::Ref::steal(PyDict_New());
    if (!dict)
        return dict;
    for (size_t i = 0; i < row.size(); ++i) {
        // Owns the fallback key until dict_set is done; key itself is a borrowed pointer in both
        // branches.
        py::Ref extra;
        PyObject* key =
            i < keys.size() ? keys[i].get() : (extra = py::str(fmt::format("col{}", i))).get();
        if (!key || !py::dict_set(dict.get(), key, value_to_py(store, row[i])))
            return py::Ref();
    }
    return dict;
}

// "_paths" goes in first, as a list of paths that are each a list of converted bindings. The
// variables follow in the same dict, so one named _paths would take its place.
py::Ref binding_row_to_py(const LazyGraphStore& store, const BindingRow& row) {
    py::Ref dict = py::Ref::steal(PyDict_New());
    if (!dict)
        return dict;
    auto path_list = [&](const BindingPath& path) {
        return list_of(path,
                       [&](const ElementBinding& b) { return element_binding_to_py(store, b); });
    };
    if (!py::dict_set(dict.get(), "_paths", list_of(row.paths, path_list)))
        return py::Ref();
    for (const auto& entry : row.env.elements()) {
        py::Ref key = py::str(entry.name);
        if (!key ||
            !py::dict_set(dict.get(), key.get(), element_binding_to_py(store, entry.binding))) {
            return py::Ref();
        }
    }
    return dict;
}

}  // namespace

py::Ref query_result_to_py(const LazyGraphStore& store, const QueryResult& result,
                           const std::vector<std::string>& columns) {
    // Without projected rows the columns are not used, because the variables name the entries. No
    // rows give an empty list in either form.
    if (!result.has_rows()) {
        return list_of(result.binding_rows(),
                       [&](const BindingRow& row) { return binding_row_to_py(store, row); });
    }
    // Column keys are made once and shared by every row's dict.
    std::vector<py::Ref> keys;
    keys.reserve(columns.size());
    for (const std::string& name : columns) {
        keys.push_back(py::str(name));
        if (!keys.back())
            return py::Ref();
    }
    // The row dicts hold their own references to the key strings, which therefore outlive the keys
    // vector when this function returns.
    return list_of(result.output_rows(),
                   [&](const OutputRow& row) { return projected_row_to_py(store, row, keys); });
}

}  // namespace mirelo
