/*
 * Turns UTF-8 text into a pending interpreter exception, then throws PythonErrorSet.
 */
#include "python/python_error.hpp"

namespace marlune::python {

PyRef to_python_str(std::string_view text) {
    return check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

void raise(PyObject* type, std::string_view text) {
    // If the str cannot be made, check throws with that error pending instead.
    const PyRef message = to_python_str(text);
    PyErr_SetObject(type, message.get());
    throw PythonErrorSet{};
}

}  // namespace marlune::python
