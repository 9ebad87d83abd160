// Python exceptions inside the binding layer. Once the interpreter's error indicator is set, the
// C++ code throws PythonErrorSet; the method boundary (boundary.hpp) then returns to the
// interpreter, which raises the pending exception.
#pragma once

#include <Python.h>

#include <string_view>

#include "python/py_ref.hpp"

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

}  // namespace marlune::python
