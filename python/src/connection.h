// The class `Connection`: one open database behind a Python object. The object belongs to the
// thread that created it; every use from another thread is refused, and freeing it there keeps
// its resources (the store cannot be released off its thread). Borrow counts, not locks, guard
// the value.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "py.h"
#include "store/lazy.h"

namespace mirelo {

class TripleIndex;

struct Connection {
    std::unique_ptr<LazyGraphStore> store;
    std::string path;
    // The connection's triple-index cache: filled at open, emptied or replaced after data
    // changes and refilled by the next query.
    BorrowCell<std::shared_ptr<const TripleIndex>> triple_index;
};

// The Python object of the class.
struct ConnectionObject {
    PyObject_HEAD Connection* value;
    long borrows;  // 0 free, > 0 shared borrows
    std::thread::id owner;
};

// The heap type, built once per process on first use. Null with an exception set on failure.
PyObject* connection_type();

// Moves the value into a new object owned by the current thread.
py::Ref connection_create_py_object(std::unique_ptr<Connection> value);

// A shared borrow of the value for the length of one call; `ok()` is false (exception set) when
// the object is of another class, used off its thread, or exclusively borrowed.
class ConnectionBorrow {
  public:
    explicit ConnectionBorrow(PyObject* self);
    ~ConnectionBorrow();
    ConnectionBorrow(const ConnectionBorrow&) = delete;
    ConnectionBorrow& operator=(const ConnectionBorrow&) = delete;

    bool ok() const { return object_ != nullptr; }
    Connection& operator*() const { return *object_->value; }
    Connection* operator->() const { return object_->value; }

  private:
    ConnectionObject* object_ = nullptr;
};

// The bodies of the methods (dispatch, conversion, open/save).
PyObject* connection_execute(Connection& conn, const std::string& query, uint64_t limit);
PyObject* connection_save(Connection& conn);
PyObject* connection_graph_types(Connection& conn);
PyObject* connection_schema(Connection& conn);

}  // namespace mirelo
