/*
 * Raises Python exceptions from C++: each raising function sets the interpreter's error indicator
 * and then throws PythonErrorSet, so the C++ stack unwinds with the exception pending.
 */
#include "binding/python_error.hpp"

namespace marlune::python {

PyRef to_python_str(std::string_view text) {
    return check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

void raise(PyObject* type, std::string_view text) {
    const PyRef message = to_python_str(text);
    PyErr_SetObject(type, message.get());
    throw PythonErrorSet{};
}

void raise_type_error(PyObject* message) {
    // A null message makes check throw here, leaving the failure that produced it as the pending
    // exception.
    const PyRef text = check(message);
    PyErr_SetObject(PyExc_TypeError, text.get());
    throw PythonErrorSet{};
}

// Clearing held_ makes the destructor restore nothing.
void SavedError::drop() noexcept {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
    type_ = value_ = traceback_ = nullptr;
    held_ = false;
}

}  // namespace marlune::python
