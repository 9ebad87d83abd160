// The method boundary: the one place where C++ exceptions end and Python exceptions begin.
//
// A body runs inside python_boundary and returns a new reference, or throws:
// - PythonErrorSet: the interpreter's exception is already set and is passed on unchanged;
// - InternalFault: raised as the internal-fault exception (a BaseException, so `except
//   Exception` does not catch it), with a report "<module>: internal fault at file:line:
//   description" written to standard error, or, for a module that writes no reports, with the
//   "file:line" in the exception's attribute `location`;
// - std::bad_alloc: MemoryError;
// - anything else: an internal fault located here.
#pragma once

#include <Python.h>

#include <utility>

#include "core/internal_fault.hpp"

namespace marlune::python {

// How a module raises internal faults. Each extension module has its own copy of this layer,
// and so its own settings; marlune_py keeps the defaults.
struct FaultReporting {
    const char* type_name;      // the exception type's qualified name
    const char* type_doc;       // and its docstring
    const char* report_prefix;  // "<module>" of the report on standard error; null: no report
};

// Set once, at module initialisation, before any fault can be raised.
void set_fault_reporting(const FaultReporting& reporting) noexcept;

// Turns the exception being handled into a pending Python exception.
void raise_current_exception() noexcept;

// Raises `fault` in Python and writes its report to standard error.
void raise_internal_fault(const InternalFault& fault) noexcept;

// The internal-fault exception type, created on first use and kept for the process.
PyObject* internal_fault_type() noexcept;

template <class Body>
PyObject* python_boundary(Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

}  // namespace marlune::python
