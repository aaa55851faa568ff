/*
 * Puts a C++ connection behind a Python heap type whose instances can be made only from C++.
 * Python calls enter through the method and property tables, parse any arguments, take a
 * ConnectionBorrow and then run a connection_* body or read a count from the store. The borrow
 * checks class, owner thread and borrow count in that order and keeps the count raised until the
 * call ends. The type is built on first use and shared through g_type; creation stamps the owner
 * thread, which both the borrow and the deallocator compare with the current one.
 */
#include "connection.h"

#include <fmt/format.h>

namespace mirelo {
namespace {

constexpr const char* kQualifiedName = "mirelo::Connection";

// Holds one reference to the type once it is built. It is not released here, so the bare pointer
// handed out by connection_type stays valid.
PyObject* g_type = nullptr;

// Fills tp_new so that calling the class from Python raises TypeError; connection_create_py_object
// goes straight to tp_alloc and does not pass through here.
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
    return py::raise(PyExc_TypeError, "No constructor defined for Connection");
}

// Runs on whichever thread drops the last reference. On the owner thread the Connection is deleted
// with its store; elsewhere only the Python object is freed and the Connection stays allocated.
void connection_dealloc(PyObject* self) {
    auto* obj = reinterpret_cast<ConnectionObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    if (obj->owner == std::this_thread::get_id()) {
        delete obj->value;
    } else {
        // The store cannot be released off its thread: report it and keep everything.
        PyObject *type_, *value, *tb;
        // An exception may already be in flight when the object dies. It is set aside before the
        // report is raised and put back afterwards, or the report would replace it.
        PyErr_Fetch(&type_, &value, &tb);
        py::raise(PyExc_RuntimeError,
                  fmt::format("{} is unsendable, but is being dropped on another thread",
                              kQualifiedName));
        // The dying object cannot be handed to the hook (it would be revived); its type stands in.
        PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
        PyErr_Restore(type_, value, tb);
    }
    obj->value = nullptr;
    // The type was read before the free because self is gone after it. An instance of a heap type
    // owns a reference to its type, given back last since the type must outlive the free_slot
    // call.
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

PyObject* connection_repr(PyObject* self) {
    return py::guarded([&]() -> PyObject* {
        ConnectionBorrow conn(self);
        if (!conn.ok())
            return nullptr;
        return py::str(fmt::format("<mirelo.Connection nodes={} edges={}>", conn->store->node_count,
                                   conn->store->edge_count))
            .release();
    });
}

PyObject* get_node_count(PyObject* self, void*) {
    return py::guarded([&]() -> PyObject* {
        ConnectionBorrow conn(self);
        if (!conn.ok())
            return nullptr;
        return py::unsigned_integer(conn->store->node_count).release();
    });
}

PyObject* get_edge_count(PyObject* self, void*) {
    return py::guarded([&]() -> PyObject* {
        ConnectionBorrow conn(self);
        if (!conn.ok())
            return nullptr;
        return py::unsigned_integer(conn->store->edge_count).release();
    });
}

// The arguments are read before the borrow is taken, so a bad argument is reported ahead of a
// wrong thread or a conflicting borrow. An omitted limit becomes 0.
PyObject* method_execute(PyObject* self, PyObject* args, PyObject* kwargs) {
    return py::guarded([&]() -> PyObject* {
        py::Args a("execute", {"query", "limit"}, 1);
        if (!a.parse(args, kwargs))
            return nullptr;
        auto query = a.text(0);
        if (!query)
            return nullptr;
        auto limit = a.unsigned64(1, 0);
        if (!limit)
            return nullptr;
        ConnectionBorrow conn(self);
        if (!conn.ok())
            return nullptr;
        return connection_execute(*conn, *query, *limit);
    });
}

// A method without arguments still refuses any it is given, with the common messages.
template <PyObject* (*Body)(Connection&)>
PyObject* no_argument_method(PyObject* self, PyObject* args, PyObject* kwargs, const char* name) {
    // Body is a template argument, so each method below remains a plain function with the C
    // signature that the method table needs.
    return py::guarded([&]() -> PyObject* {
        py::Args a(name, {}, 0);
        if (!a.parse(args, kwargs))
            return nullptr;
        ConnectionBorrow conn(self);
        if (!conn.ok())
            return nullptr;
        return Body(*conn);
    });
}

PyObject* method_save(PyObject* self, PyObject* args, PyObject* kwargs) {
    return no_argument_method<connection_save>(self, args, kwargs, "save");
}
PyObject* method_graph_types(PyObject* self, PyObject* args, PyObject* kwargs) {
    return no_argument_method<connection_graph_types>(self, args, kwargs, "graph_types");
}
PyObject* method_schema(PyObject* self, PyObject* args, PyObject* kwargs) {
    return no_argument_method<connection_schema>(self, args, kwargs, "schema");
}

// These handlers take three arguments and are cast through void (*)() to the two-argument
// PyCFunction; METH_KEYWORDS makes the interpreter pass all three. CPython cuts the text before
// the "--" line off the docstring and offers it as the signature.
PyMethodDef kMethods[] = {
    {"execute", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_execute)),
     METH_VARARGS | METH_KEYWORDS, "execute($self, query, limit=0)\n--\n\n"},
    {"save", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_save)),
     METH_VARARGS | METH_KEYWORDS,
     "save($self)\n--\n\nPersists the merged base and overlay state back to the file the "
     "connection "
     "was opened from; until it is called, changes live only in the in-memory overlay."},
    {"graph_types", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_graph_types)),
     METH_VARARGS | METH_KEYWORDS,
     "graph_types($self)\n--\n\nList graph types currently in the catalog with active markers."},
    {"schema", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_schema)),
     METH_VARARGS | METH_KEYWORDS, "schema($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The setter column is null, so assigning to either count raises AttributeError.
PyGetSetDef kProperties[] = {
    {"node_count", get_node_count, nullptr, nullptr, nullptr},
    {"edge_count", get_edge_count, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(connection_repr)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kProperties},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "Connection",
    static_cast<int>(sizeof(ConnectionObject)),
    0,
    Py_TPFLAGS_DEFAULT,  // no BASETYPE: the class cannot be subclassed
    kSlots,
};

// A type name without a module makes newer interpreters warn once per process; under `-W error`
// that warning would fail the import. The plain name is kept, and only that warning is silenced
// while the type is made.
PyObject* type_from_spec_quietly() {
    // catch_warnings saves the filters on enter and restores them on exit, so the ignore rule
    // covers just the type creation. Each step runs only if the one before it worked.
    py::Ref warnings = py::Ref::steal(PyImport_ImportModule("warnings"));
    py::Ref guard;
    if (warnings)
        guard = py::Ref::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
    py::Ref entered;
    if (guard)
        entered = py::Ref::steal(PyObject_CallMethod(guard.get(), "__enter__", nullptr));
    if (entered) {
        py::Ref filtered = py::Ref::steal(PyObject_CallMethod(warnings.get(), "simplefilter", "sO",
                                                              "ignore", PyExc_DeprecationWarning));
    }
    PyErr_Clear();  // without the guard the type is still made, only less quietly
    PyObject* type = PyType_FromSpec(&kSpec);
    // The creation may have failed with an exception set, and __exit__ should not be called with
    // one pending. It is parked, errors of __exit__ are dropped, and the creation error is put
    // back for the caller.
    if (entered) {
        PyObject *kind = nullptr, *value = nullptr, *trace = nullptr;
        PyErr_Fetch(&kind, &value, &trace);
        py::Ref exited = py::Ref::steal(
            PyObject_CallMethod(guard.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
        PyErr_Clear();
        PyErr_Restore(kind, value, trace);
    }
    return type;
}

}  // namespace

// A failed build leaves g_type null, so the next call tries again.
PyObject* connection_type() {
    if (!g_type)
        g_type = type_from_spec_quietly();
    return g_type;
}

// Ownership passes at value.release(), after the allocation has succeeded; on an earlier return or
// throw the unique_ptr still frees the Connection.
py::Ref connection_create_py_object(std::unique_ptr<Connection> value) {
    PyObject* type = connection_type();
    if (!type)
        throw InternalFault("failed to create type object for Connection");
    auto alloc = reinterpret_cast<allocfunc>(
        PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
    PyObject* self = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
    if (!self)
        return py::Ref();
    auto* obj = reinterpret_cast<ConnectionObject*>(self);
    obj->value = value.release();
    obj->borrows = 0;
    // tp_alloc hands back zeroed memory in which no C++ constructor has run, so the thread id is
    // constructed in place instead of assigned.
    new (&obj->owner) std::thread::id(std::this_thread::get_id());
    return py::Ref::steal(self);
}

// A wrong class or an exclusive borrow sets an exception and leaves object_ null, while use from
// another thread throws. The count changes last, so no failed path leaves it raised.
ConnectionBorrow::ConnectionBorrow(PyObject* self) {
    PyObject* type = connection_type();
    if (!type)
        throw InternalFault("failed to create type object for Connection");
    if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type))) {
        py::raise(PyExc_TypeError,
                  fmt::format("descriptor requires a 'Connection' object but received '{}'",
                              py::type_name(self)));
        return;
    }
    auto* obj = reinterpret_cast<ConnectionObject*>(self);
    if (obj->owner != std::this_thread::get_id()) {
        throw InternalFault(
            fmt::format("{} is unsendable, but sent to another thread", kQualifiedName));
    }
    // A negative count marks an exclusive borrow; zero and positive counts let a further shared
    // one in.
    if (obj->borrows < 0) {
        py::raise(PyExc_RuntimeError, "Already mutably borrowed");
        return;
    }
    ++obj->borrows;
    object_ = obj;
}

// object_ is set only once the count was raised, so a refused borrow takes nothing off. When the
// constructor throws, this destructor does not run at all.
ConnectionBorrow::~ConnectionBorrow() {
    if (object_)
        --object_->borrows;
}

}  // namespace mirelo
