// The module `mirelo`: its one exported entry, the registration of the class and the four
// functions, and the bodies of open and the imports.
#include <memory>

#include "connection.h"
#include "convert.h"
#include "model/graph.h"
#include "runtime/engine.h"
#include "store/write_database.h"

namespace mirelo {
namespace {

// Writes the graph as the database at db_path, then installs its inferred DEFAULT there.
PyObject* persist_imported_graph(const MemoryGraphStore& graph, const std::string& db_path) {
    // The write must come first, since install_imported_default works on the database found at
    // db_path. When the install fails, the database just written stays there.
    if (auto written = write_database(graph, db_path); !written) {
        return py::raise(PyExc_RuntimeError, "save: " + written.error().to_string());
    }
    if (auto installed = install_imported_default(graph, db_path); !installed) {
        // The failing step picks the prefix: a Reopen error reads "reopen to install DEFAULT:
        // ...", an error of another step "persist catalog: ...".
        const bool reopen = installed.error().step == InstallDefaultError::Step::Reopen;
        return py::raise(PyExc_RuntimeError,
                         (reopen ? "reopen to install DEFAULT: " : "persist catalog: ") +
                             installed.error().message);
    }
    return py::none().release();
}

// Opens the store, warms its index and only then makes the Python object, so a failed open raises
// RuntimeError before any Connection exists.
PyObject* fn_open(PyObject*, PyObject* args, PyObject* kwargs) {
    return py::guarded([&]() -> PyObject* {
        py::Args a("open", {"path"}, 1);
        if (!a.parse(args, kwargs))
            return nullptr;
        auto path = a.text(0);
        if (!path)
            return nullptr;
        auto store = LazyGraphStore::open_or_create(*path);
        if (!store)
            return py::raise(PyExc_RuntimeError, "open failed: " + store.error().message);
        auto conn = std::make_unique<Connection>();
        // The store moves in first because the index step below reads it through conn. The path is
        // kept because connection_save writes back to it.
        conn->store = std::move(*store);
        conn->path = *path;
        // The index is loaded from its sidecar or built (and the sidecar written) once here;
        // every query of the connection reuses it.
        *conn->triple_index.borrow_mut() = EngineContext(*conn->store).warm_triple_index();
        // Ownership of conn ends here. The new object belongs to the calling thread, so later
        // calls on it must come from that thread too.
        py::Ref object = connection_create_py_object(std::move(conn));
        if (!object)
            throw InternalFault("failed to create a Connection object");
        return object.release();
    });
}

// The graph is loaded into memory before db_path is used, so a bad JSON file leaves an existing
// database as it was. The same holds for the two imports below: the destination is first used in
// persist_imported_graph.
PyObject* fn_import_json(PyObject*, PyObject* args, PyObject* kwargs) {
    return py::guarded([&]() -> PyObject* {
        py::Args a("import_json", {"db_path", "json_path"}, 2);
        if (!a.parse(args, kwargs))
            return nullptr;
        auto db_path = a.text(0);
        if (!db_path)
            return nullptr;
        auto json_path = a.text(1);
        if (!json_path)
            return nullptr;
        auto graph = MemoryGraphStore::from_json_file(*json_path);
        if (!graph)
            return py::raise(PyExc_RuntimeError, "load json: " + graph.error().to_string());
        return persist_imported_graph(*graph, *db_path);
    });
}

PyObject* fn_import_json_str(PyObject*, PyObject* args, PyObject* kwargs) {
    return py::guarded([&]() -> PyObject* {
        py::Args a("import_json_str", {"db_path", "json"}, 2);
        if (!a.parse(args, kwargs))
            return nullptr;
        auto db_path = a.text(0);
        if (!db_path)
            return nullptr;
        auto json = a.text(1);
        if (!json)
            return nullptr;
        // The text is given up to the loader here, so json must not be read after this line.
        auto graph = MemoryGraphStore::from_json_str(std::move(*json));
        if (!graph)
            return py::raise(PyExc_RuntimeError, "load json: " + graph.error().to_string());
        return persist_imported_graph(*graph, *db_path);
    });
}

PyObject* fn_import_csv(PyObject*, PyObject* args, PyObject* kwargs) {
    return py::guarded([&]() -> PyObject* {
        py::Args a("import_csv", {"db_path", "csv_dir"}, 2);
        if (!a.parse(args, kwargs))
            return nullptr;
        auto db_path = a.text(0);
        if (!db_path)
            return nullptr;
        auto csv_dir = a.text(1);
        if (!csv_dir)
            return nullptr;
        auto graph = MemoryGraphStore::from_csv_dir(*csv_dir);
        // The CSV error offers its text as a message field, while the JSON errors above are
        // formatted through to_string().
        if (!graph)
            return py::raise(PyExc_RuntimeError, "load csv: " + graph.error().message);
        return persist_imported_graph(*graph, *db_path);
    });
}

// The type F is deduced, so a three-argument handler fits the two-argument PyCFunction slot. The
// cast drops the compiler's check of the signature: the flags in the table entry must match what
// the handler takes.
template <class F>
PyCFunction as_cfunction(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// module_init walks this table up to the null entry. Function objects keep a pointer to their
// PyMethodDef, so the table must live as long as they do.
PyMethodDef kFunctions[] = {
    {"open", as_cfunction(fn_open), METH_VARARGS | METH_KEYWORDS,
     "open(path)\n--\n\nOpens or creates a database; when the path does not exist, an empty "
     "database "
     "(no nodes or edges, the DEFAULT graph type active) is created there, ready for INSERT "
     "statements and save()."},
    {"import_json", as_cfunction(fn_import_json), METH_VARARGS | METH_KEYWORDS,
     "import_json(db_path, json_path)\n--\n\n"},
    {"import_json_str", as_cfunction(fn_import_json_str), METH_VARARGS | METH_KEYWORDS,
     "import_json_str(db_path, json)\n--\n\nImports a JSON graph given as a string rather than as "
     "a "
     "path, with the same format and the same result as import_json, including the overwriting of "
     "the destination; it spares a caller that has built the graph in memory the detour through a "
     "temporary file."},
    {"import_csv", as_cfunction(fn_import_csv), METH_VARARGS | METH_KEYWORDS,
     "import_csv(db_path, csv_dir)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The methods slot is null: module_init adds the functions itself and enters each name in __all__
// as it goes.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "mirelo",
    "",
    0,  // no per-module state
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Set at the very end of module_init, so an initialisation that failed halfway can be tried again,
// while a second one after a success raises ImportError.
bool g_initialised = false;

bool add_to_all(PyObject* all, const char* name) {
    return py::list_append(all, py::str(name));
}

PyObject* module_init() {
    if (g_initialised) {
        return py::raise(PyExc_ImportError, "mirelo can be initialised only once per process");
    }
    py::Ref module = py::Ref::steal(PyModule_Create(&kModule));
    if (!module)
        return nullptr;
    py::Ref all = py::Ref::steal(PyList_New(0));
    if (!all)
        return nullptr;

    PyObject* type = connection_type();
    if (!type)
        return nullptr;
    // PyModule_AddObjectRef takes a reference of its own and does not steal the caller's, so
    // g_type keeps its reference, and the Refs below still release theirs.
    if (PyModule_AddObjectRef(module.get(), "Connection", type) < 0)
        return nullptr;
    if (!add_to_all(all.get(), "Connection"))
        return nullptr;

    for (PyMethodDef* def = kFunctions; def->ml_name; ++def) {
        // The module is passed as the function's self, which the fn_ handlers leave unnamed and
        // unused.
        py::Ref fn = py::Ref::steal(PyCFunction_NewEx(def, module.get(), nullptr));
        if (!fn)
            return nullptr;
        if (PyModule_AddObjectRef(module.get(), def->ml_name, fn.get()) < 0)
            return nullptr;
        if (!add_to_all(all.get(), def->ml_name))
            return nullptr;
    }
    // By now the list holds Connection and the four functions in table order. PanicException is
    // added below without entering it, so a star import does not bring that name in.
    if (PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0)
        return nullptr;

    // Deriving from BaseException keeps a plain "except Exception" in Python from catching it. The
    // reference made here is not released on success; the module takes a second one.
    PyObject* panic = PyErr_NewException("mirelo.PanicException", PyExc_BaseException, nullptr);
    if (!panic)
        return nullptr;
    py::set_panic_type(panic);  // kept for the life of the process
    if (PyModule_AddObjectRef(module.get(), "PanicException", panic) < 0)
        return nullptr;
    g_initialised = true;
    return module.release();
}

}  // namespace
}  // namespace mirelo

// The interpreter looks this symbol up by name, PyInit_ plus the module's name, so it needs C
// linkage and default visibility. The body runs inside guarded because a C++ exception must not
// unwind into the interpreter's C code.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_mirelo() {
    return mirelo::py::guarded([] { return mirelo::module_init(); });
}
