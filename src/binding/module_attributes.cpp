/*
 * Sets a module attribute and records its name in the module's __all__, making __all__ an empty
 * list the first time; each failing C API call leaves its exception pending and throws
 * PythonErrorSet.
 */
#include "binding/module_attributes.hpp"

#include "binding/py_ref.hpp"
#include "binding/python_error.hpp"

namespace marlune::python {

void add_public(PyObject* module, const char* name, PyObject* value) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing __all__ is tolerated; any other lookup error propagates.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonErrorSet{};
        PyErr_Clear();
        all = check(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) throw PythonErrorSet{};
    }
    const PyRef text = check(PyUnicode_FromString(name));
    if (PyList_Append(all.get(), text.get()) != 0) throw PythonErrorSet{};
    if (PyObject_SetAttrString(module, name, value) != 0) throw PythonErrorSet{};
}

}  // namespace marlune::python
