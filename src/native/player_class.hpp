// The class marlune._native.Player: created from its type specification on first use and kept
// for the process.
#pragma once

#include <Python.h>

namespace marlune::python {

// A borrowed reference to the class, or null with the interpreter's exception set.
PyObject* player_class() noexcept;

}  // namespace marlune::python
