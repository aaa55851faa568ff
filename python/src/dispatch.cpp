// Connection::execute: one statement text in, a fresh Python object out. Everything a statement
// gets wrong is a ValueError; the bodies of save, graph_types and schema live here too.
#include <fmt/format.h>

#include "catalog_statements.h"
#include "connection.h"
#include "convert.h"
#include "frontend/compile.h"
#include "parser/grammar.h"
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
    if (!compiled) return py::raise(PyExc_ValueError, compiled.error().fmt());
    if (!emit_warnings(compiled->warnings)) return nullptr;

    std::shared_ptr<const TripleIndex> index = *conn.triple_index.borrow();
    if (!index && !compiled->certainly_empty) {
        // Emptied by data manipulation or a save: loaded or built once more and kept. A
        // certainly-empty query matches nothing and needs no index.
        *conn.triple_index.borrow_mut() = EngineContext(*conn.store).warm_triple_index();
        index = *conn.triple_index.borrow();
        if (!index) throw InternalFault("triple index just built");
    }
    EngineContext ctx = EngineContext::with_triple_index(*conn.store, std::move(index));
    // (A null index leaves the cell empty: nothing of a certainly-empty query asks for it.)
    QueryResult result = execute_compiled(ctx, *compiled, limit);
    std::vector<std::string> columns;
    if (compiled->query.returns) columns = return_column_names(*compiled->query.returns);
    return query_result_to_py(*conn.store, result, columns).release();
}

}  // namespace

PyObject* connection_execute(Connection& conn, const std::string& query, uint64_t limit) {
    auto parsed = parse_statement(query);
    if (!parsed)
        return py::raise(PyExc_ValueError, parsed.error());
    if (parsed->is<Statement::Query>())
        return execute_query_statement(conn, query, limit);
    if (parsed->is<Statement::Dm>()) {
        return py::raise(PyExc_ValueError, "data-manipulation statements are not supported yet");
    }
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
