// The thin layer between this module and the interpreter's limited C interface: owned
// references, raising errors, argument extraction with one set of messages, and the frame every
// Python-visible entry runs in (no C++ exception ever crosses into the interpreter).
// Everything here runs on a thread that holds the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirelo::py {

// One owned (strong) reference; null means "an exception is set".
class Ref {
  public:
    Ref() = default;
    // Takes over a new reference (may be null).
    static Ref steal(PyObject* o) { return Ref(o); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    explicit Ref(PyObject* o) : p_(o) {}
    PyObject* p_ = nullptr;
};

// Sets `type` with a UTF-8 message; returns null so callers can `return raise(...)`.
std::nullptr_t raise(PyObject* type, std::string_view message);

// The type name of an object, for messages ("int", "NoneType").
std::string type_name(PyObject* o);

// New objects; each returns a null Ref with an exception set on failure.
Ref str(std::string_view text);
Ref integer(int64_t v);
Ref unsigned_integer(uint64_t v);
Ref floating(double v);
Ref boolean(bool v);
Ref none();

// Takes over `value` (released when null). False with an exception set on failure.
bool dict_set(PyObject* dict, const char* key, Ref value);
bool dict_set(PyObject* dict, PyObject* key, Ref value);
bool list_append(PyObject* list, Ref value);

// ---- arguments ----

// Matches positional and keyword arguments to parameter names. Messages:
//   "{fn}() missing required argument '{name}'"
//   "{fn}() got an unexpected keyword argument '{name}'"
//   "{fn}() got multiple values for argument '{name}'"
//   "{fn}() takes at most {n} arguments ({m} given)"
class Args {
  public:
    // `required` of the parameters come first; the rest are optional.
    Args(const char* function, std::initializer_list<const char*> names, size_t required);
    // False with TypeError set when the arguments do not match.
    bool parse(PyObject* args, PyObject* kwargs);
    // The object given for parameter i (borrowed), or null when an optional one was not given.
    PyObject* at(size_t i) const { return values_[i]; }

    // TypeError "argument '{name}' must be str, not {type}" unless parameter i is a str.
    std::optional<std::string> text(size_t i) const;
    // TypeError "argument '{name}' must be int, not {type}"; OverflowError
    // "argument '{name}' must be an integer from 0 to 18446744073709551615".
    std::optional<uint64_t> unsigned64(size_t i, uint64_t fallback) const;

  private:
    static constexpr size_t kMax = 4;
    const char* function_;
    const char* names_[kMax] = {};
    PyObject* values_[kMax] = {};
    size_t count_ = 0;
    size_t required_ = 0;
};

// ---- the call frame ----

// The module's panic exception (a BaseException subclass), once the module has created it.
PyObject* panic_type();
void set_panic_type(PyObject* type);

// Runs `body` (which returns a PyObject* new reference or null with an exception set) and turns
// every C++ exception into a Python one: bad_alloc into MemoryError, damage found in the database
// file into RuntimeError, anything else (a broken invariant) into the panic exception.
template <class F>
PyObject* guarded(F&& body) noexcept;

// The parts of `guarded` that need no template.
PyObject* raise_current_exception() noexcept;

template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return raise_current_exception();
    }
}

}  // namespace mirelo::py
