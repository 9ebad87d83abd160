// Filling a new extension module: its public names and __all__.
#pragma once

#include <Python.h>

namespace marlune::python {

// Sets the attribute `name` of `module` to `value` and appends the name to the module's __all__
// (created when missing). Throws PythonErrorSet on failure.
void add_public(PyObject* module, const char* name, PyObject* value);

}  // namespace marlune::python
