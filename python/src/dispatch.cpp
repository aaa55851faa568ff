// Connection::execute: one statement text in, a fresh Python object out. Everything a statement
// gets wrong is a ValueError; the bodies of save, graph_types and schema live here too.
#include <fmt/format.h>

#include "catalog_statements.h"
#include "connection.h"
#include "convert.h"
#include "frontend/compile.h"
#include "parser/grammar.h"
#include "runtime/dm.h"
#include "runtime/engine.h"
#include "runtime/executor.h"

namespace mirelo {
namespace {

// Hands every warning to `warnings.warn`, in order; false when Python raised.
bool emit_warnings(const std::vector<std::string>& warnings) {
    if (warnings.empty())
        return true;
    py::Ref module = py::Ref::steal(PyImport_ImportModule("warnings"));
    if (!module)
        return false;
    py::Ref warn = py::Ref::steal(PyObject_GetAttrString(module.get(), "warn"));
    if (!warn)
        return false;
    for (const std::string& text : warnings) {
        py::Ref args = py::Ref::steal(PyTuple_New(1));
        py::Ref message = py::str(text);
        if (!args || !message)
            return false;
        PyTuple_SetItem(args.get(), 0, message.release());
        py::Ref result = py::Ref::steal(PyObject_Call(warn.get(), args.get(), nullptr));
        if (!result) {
            if (!PyErr_Occurred()) {
                py::raise(PyExc_SystemError, "attempted to fetch exception but none was set");
            }
            return false;
        }
    }
    return true;
}

PyObject* execute_query_statement(Connection& conn, const std::string& text, uint64_t limit) {
    SchemaRef schema = conn.store->active_graph_type();
    auto compiled = compile_query(schema, text);
    if (!compiled)
        return py::raise(PyExc_ValueError, compiled.error().fmt());
    if (!emit_warnings(compiled->warnings))
        return nullptr;

    std::shared_ptr<const TripleIndex> index = *conn.triple_index.borrow();
    // Emptied by data manipulation or a save: loaded or built once more and kept. A
    // certainly-empty query matches nothing and runs with an empty cell.
    if (!index && !compiled->certainly_empty) {
        *conn.triple_index.borrow_mut() = EngineContext(*conn.store).warm_triple_index();
        index = *conn.triple_index.borrow();
        if (!index)
            throw InternalFault("triple index just built");
    }
    EngineContext ctx = EngineContext::with_triple_index(*conn.store, std::move(index));
    QueryResult result = execute_compiled(ctx, *compiled, limit);
    std::vector<std::string> columns;
    if (compiled->query.returns)
        columns = return_column_names(*compiled->query.returns);
    return query_result_to_py(*conn.store, result, columns).release();
}

// The seven counters, in reply order.
py::Ref dm_reply(const DmCounts& counts) {
    py::Ref dict = py::Ref::steal(PyDict_New());
    if (!dict)
        return dict;
    const std::pair<const char*, uint64_t> items[] = {
        {"nodes_inserted", counts.nodes_inserted}, {"edges_inserted", counts.edges_inserted},
        {"nodes_deleted", counts.nodes_deleted},   {"edges_deleted", counts.edges_deleted},
        {"nodes_modified", counts.nodes_modified}, {"edges_modified", counts.edges_modified},
        {"rows", counts.bindings.size()}};
    for (const auto& [key, value] : items)
        if (!py::dict_set(dict.get(), key, py::unsigned_integer(value)))
            return py::Ref();
    return dict;
}

PyObject* execute_dm_statement(Connection& conn, const DmStatement& statement) {
    // Statements under DEFAULT (or no active type) are not checked for conformance.
    std::optional<std::string> active = conn.store->catalog()->active;
    SchemaRef schema;
    if (active && *active != "DEFAULT")
        schema = conn.store->active_graph_type();

    Result<DmCounts, std::string> counts = [&] {
        auto cell = conn.triple_index.borrow();
        return execute_dm(*conn.store, statement, schema.get(), *cell);
    }();
    refresh_triple_index_cache(conn.triple_index, *conn.store, counts.ok());
    if (!counts)
        return py::raise(PyExc_ValueError, counts.error());
    conn.store->catalog_mut()->default_pending = true;
    return dm_reply(*counts).release();
}

}  // namespace

PyObject* connection_execute(Connection& conn, const std::string& query, uint64_t limit) {
    auto parsed = parse_statement(query);
    if (!parsed)
        return py::raise(PyExc_ValueError, parsed.error());
    if (parsed->is<Statement::Query>())
        return execute_query_statement(conn, query, limit);
    if (const auto* dm = parsed->get_if<Statement::Dm>())
        return execute_dm_statement(conn, dm->statement);
    return run_catalog_statement(*conn.store, *parsed);
}

PyObject* connection_save(Connection& conn) {
    if (auto saved = conn.store->save(conn.path); !saved) {
        return py::raise(PyExc_RuntimeError, "save: " + saved.error().message);
    }
    // The store now reads the saved file, whose ids are renumbered densely: an index cached by
    // the old ids would answer for the wrong elements.
    *conn.triple_index.borrow_mut() = nullptr;
    return py::none().release();
}

PyObject* connection_graph_types(Connection& conn) {
    return graph_types_list(*conn.store).release();
}

PyObject* connection_schema(Connection& conn) {
    return store_schema(*conn.store).release();
}

}  // namespace mirelo
