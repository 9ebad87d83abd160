// The extension module marlune_py: single-phase initialisation, once per process. It holds the
// class Pelmora and __all__ == ["Pelmora"].
#include <Python.h>

#include "python/boundary.hpp"
#include "python/pelmora_class.hpp"
#include "python/py_ref.hpp"
#include "python/python_error.hpp"

namespace marlune::python {
namespace {

PyModuleDef module_definition{
    PyModuleDef_HEAD_INIT, "marlune_py", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

bool initialised = false;

// Appends `name` to the module's __all__ (created when missing) and sets the attribute.
void add_public(PyObject* module, const char* name, PyObject* value) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonErrorSet{};
        PyErr_Clear();
        all = check(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) throw PythonErrorSet{};
    }
    const PyRef text = check(PyUnicode_FromString(name));
    if (PyList_Append(all.get(), text.get()) != 0) throw PythonErrorSet{};
    if (PyObject_SetAttrString(module, name, value) != 0) throw PythonErrorSet{};
}

// The module, created once per process.
PyObject* create_module() {
    if (initialised) {
        // Python callers see this ImportError text (test_module_surface.py); keep it exactly.
        PyErr_SetString(PyExc_ImportError,
                        "marlune_py may be initialised only once per interpreter process: it cannot be "
                        "imported again after its module was removed, nor in a second interpreter");
        throw PythonErrorSet{};
    }
    PyRef module = check(PyModule_Create(&module_definition));
    PyObject* pelmora = pelmora_class();
    if (pelmora == nullptr) throw PythonErrorSet{};
    add_public(module.get(), "Pelmora", pelmora);
    initialised = true;
    return module.release();
}

}  // namespace
}  // namespace marlune::python

PyMODINIT_FUNC PyInit_marlune_py() {
    return marlune::python::python_boundary(marlune::python::create_module);
}
