/*
 * Builds Python objects, sets Python errors and unpacks call arguments. A failure travels as the
 * interpreter's pending exception beside a null, false or empty result, so callers just pass it
 * on. Args::parse stores borrowed pointers that text and unsigned64 later convert, so it has to
 * succeed before either is used. raise_current_exception turns a C++ exception in flight into a
 * pending Python one.
 */
#include "py.h"

#include <exception>
#include <new>

#include <fmt/format.h>

#include "base/result.h"

namespace mirelo::py {

std::nullptr_t raise(PyObject* type, std::string_view message) {
    Ref text = str(message);
    // If the message cannot be made into a str, the exception from that failure stays set, so the
    // null result still has an error behind it.
    if (text)
        PyErr_SetObject(type, text.get());
    return nullptr;
}

std::string type_name(PyObject* o) {
    Ref name =
        Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
    if (!name) {
        // The name only goes into a message, so a failed lookup is swallowed and a generic word
        // stands in.
        PyErr_Clear();
        return "object";
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (!utf8) {
        PyErr_Clear();
        return "object";
    }
    return std::string(utf8, static_cast<size_t>(size));
}

Ref str(std::string_view text) {
    return Ref::steal(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
Ref integer(int64_t v) {
    return Ref::steal(PyLong_FromLongLong(v));
}
Ref unsigned_integer(uint64_t v) {
    return Ref::steal(PyLong_FromUnsignedLongLong(v));
}
Ref floating(double v) {
    return Ref::steal(PyFloat_FromDouble(v));
}
Ref boolean(bool v) {
    return Ref::steal(PyBool_FromLong(v ? 1 : 0));
}
Ref none() {
    return Ref::borrow(Py_None);
}

bool dict_set(PyObject* dict, const char* key, Ref value) {
    // A null value means its creation failed, so the dict is left alone and that exception stands;
    // this lets calls nest, as in dict_set(d, key, integer(v)). The dict takes its own reference,
    // and value drops this one on return.
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

bool dict_set(PyObject* dict, PyObject* key, Ref value) {
    return value && PyDict_SetItem(dict, key, value.get()) == 0;
}

bool list_append(PyObject* list, Ref value) {
    return value && PyList_Append(list, value.get()) == 0;
}

Args::Args(const char* function, std::initializer_list<const char*> names, size_t required)
    : function_(function), required_(required) {
    // The names are kept as pointers, so their text must outlive this object, and there may be at
    // most kMax (4) of them.
    for (const char* n : names)
        names_[count_++] = n;
}

bool Args::parse(PyObject* args, PyObject* kwargs) {
    Py_ssize_t given = args ? PyTuple_Size(args) : 0;
    if (given < 0)
        return false;
    if (static_cast<size_t>(given) > count_) {
        // Only the positional count leads here, but the message adds the keywords: three
        // positional and one keyword for two parameters gives "at most 2 arguments (4 given)".
        Py_ssize_t total = given + (kwargs ? PyDict_Size(kwargs) : 0);
        raise(PyExc_TypeError,
              fmt::format("{}() takes at most {} arguments ({} given)", function_, count_, total));
        return false;
    }
    for (Py_ssize_t i = 0; i < given; ++i)
        values_[i] = PyTuple_GetItem(args, i);
    if (kwargs) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_ssize_t size = 0;
            const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
            if (!name) {
                PyErr_Clear();
                raise(PyExc_TypeError, fmt::format("{}() keywords must be strings", function_));
                return false;
            }
            std::string_view key_text(name, static_cast<size_t>(size));
            // count_ is no valid slot, so it marks a name that matched nothing.
            size_t slot = count_;
            for (size_t i = 0; i < count_; ++i) {
                if (key_text == names_[i])
                    slot = i;
            }
            if (slot == count_) {
                raise(PyExc_TypeError, fmt::format("{}() got an unexpected keyword argument '{}'",
                                                   function_, key_text));
                return false;
            }
            if (values_[slot]) {
                raise(PyExc_TypeError, fmt::format("{}() got multiple values for argument '{}'",
                                                   function_, key_text));
                return false;
            }
            values_[slot] = value;
        }
    }
    for (size_t i = 0; i < required_; ++i) {
        if (!values_[i]) {
            raise(PyExc_TypeError,
                  fmt::format("{}() missing required argument '{}'", function_, names_[i]));
            return false;
        }
    }
    return true;
}

std::optional<std::string> Args::text(size_t i) const {
    PyObject* o = values_[i];
    if (!o || !PyUnicode_Check(o)) {
        raise(PyExc_TypeError, fmt::format("argument '{}' must be str, not {}", names_[i],
                                           o ? type_name(o) : "None"));
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (!utf8)
        return std::nullopt;  // a lone surrogate: the interpreter's UnicodeEncodeError stands
    return std::string(utf8, static_cast<size_t>(size));
}

std::optional<uint64_t> Args::unsigned64(size_t i, uint64_t fallback) const {
    PyObject* o = values_[i];
    if (!o)
        return fallback;
    if (!PyLong_Check(o)) {
        raise(PyExc_TypeError,
              fmt::format("argument '{}' must be int, not {}", names_[i], type_name(o)));
        return std::nullopt;
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    // The failure value equals UINT64_MAX, itself a legal argument, so only a pending exception
    // tells them apart: 2**64 - 1 passes, while -1 and 2**64 end in the range error.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        raise(PyExc_OverflowError,
              fmt::format("argument '{}' must be an integer from 0 to 18446744073709551615",
                          names_[i]));
        return std::nullopt;
    }
    return static_cast<uint64_t>(v);
}

namespace {
PyObject* g_panic_type = nullptr;
}

PyObject* panic_type() {
    return g_panic_type;
}
void set_panic_type(PyObject* type) {
    // No reference is taken here, so whoever sets the type must keep it alive.
    g_panic_type = type;
}

PyObject* raise_current_exception() noexcept {
    try {
        // Rethrows the exception being handled, so this may run only inside a catch block, as in
        // guarded; with none in flight the program terminates. The handlers go from specific to
        // general, since std::exception would also match bad_alloc.
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const CorruptData& e) {
        // Damage in the file, not a fault of this code: catchable, with the file and the place.
        raise(PyExc_RuntimeError, e.what());
    } catch (const std::exception& e) {
        raise(g_panic_type ? g_panic_type : PyExc_SystemError, e.what());
    } catch (...) {
        raise(g_panic_type ? g_panic_type : PyExc_SystemError, "internal error: unknown exception");
    }
    return nullptr;
}

}  // namespace mirelo::py
