// The Python class "Pelmora": created from its type specification on first use and kept for the
// process.
#pragma once

#include <Python.h>

namespace marlune::python {

// A borrowed reference to the class, or null with the interpreter's exception set.
PyObject* pelmora_class() noexcept;

}  // namespace marlune::python
