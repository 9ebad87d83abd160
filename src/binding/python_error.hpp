// Python exceptions inside the binding layer. Once the interpreter's error indicator is set, the
// C++ code throws PythonErrorSet; the method boundary (boundary.hpp) then returns to the
// interpreter, which raises the pending exception.
#pragma once

#include <Python.h>

#include <string_view>

#include "binding/py_ref.hpp"

namespace marlune::python {

// The interpreter's error indicator is set; the exception it holds is the call's outcome.
struct PythonErrorSet {};

// Throws PythonErrorSet when a C API call returned null (its exception is pending).
inline PyRef check(PyObject* new_reference) {
    if (new_reference == nullptr) throw PythonErrorSet{};
    return PyRef::steal(new_reference);
}

// A new str from UTF-8 text; bytes that are not UTF-8 (an OS error text in another locale)
// become U+FFFD rather than a second error.
PyRef to_python_str(std::string_view text);

// Sets `type(text)`, an exception with the text as its single argument, and throws.
[[noreturn]] void raise(PyObject* type, std::string_view text);

// Sets TypeError(message) and throws. `message` is a new reference to the text; null means that
// making it failed, and that failure's exception is raised instead.
[[noreturn]] void raise_type_error(PyObject* message);

// The interpreter's pending exception (if any), held outside its error indicator: taken out when
// this is made and put back when it ends, unless dropped first.
class SavedError {
public:
    SavedError() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;
    ~SavedError() {
        if (held_) PyErr_Restore(type_, value_, traceback_);
    }

    PyObject* type() const noexcept { return type_; }
    // Null until normalize(), or when there is no exception.
    PyObject* value() const noexcept { return value_; }
    // Makes the value an instance of the type.
    void normalize() noexcept { PyErr_NormalizeException(&type_, &value_, &traceback_); }
    // Discards the exception; nothing is put back.
    void drop() noexcept;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
    bool held_ = true;
};

}  // namespace marlune::python
