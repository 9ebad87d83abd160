// Entries of a class's method table (PyMethodDef).
#pragma once

#include <Python.h>

namespace marlune::python {

// A method of any of the C API's calling conventions (METH_NOARGS, METH_VARARGS |
// METH_KEYWORDS) as the PyCFunction the table holds; the flags tell the interpreter how to call it.
template <class Function>
PyCFunction as_cfunction(Function function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace marlune::python
