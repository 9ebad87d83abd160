// The class marlune._native.Recorder: frames recorded at a given terminal size, without a terminal.
#pragma once

#include <Python.h>

namespace marlune::python {

// A borrowed reference to the class, or null with the interpreter's exception set.
PyObject* recorder_class() noexcept;

}  // namespace marlune::python
