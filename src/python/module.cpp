// The extension module marlune_py: single-phase initialisation, once per process. It holds the
// class Pelmora and __all__ == ["Pelmora"].
#include <Python.h>

#include "binding/boundary.hpp"
#include "binding/module_attributes.hpp"
#include "binding/py_ref.hpp"
#include "binding/python_error.hpp"
#include "python/pelmora_class.hpp"

namespace marlune::python {
namespace {

PyModuleDef module_definition{
    PyModuleDef_HEAD_INIT, "marlune_py", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

bool initialised = false;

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
