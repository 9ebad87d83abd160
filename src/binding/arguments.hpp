// Argument binding for methods that take positional and keyword arguments (and for the
// constructor). Every parameter is required and may come by position or by name; nothing is
// converted here. Refusals are TypeErrors, checked in this order:
//   "{name} takes {n} positional arguments but {m} was/were given"
//   "{name} got an unexpected keyword argument '{keyword}'"    (keywords in the dict's order)
//   "{name} got multiple values for argument '{parameter}'"     (keywords in the dict's order)
//   "{name} missing {k} required positional argument(s): 'a', 'b', and 'c'"
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>

#include "binding/py_ref.hpp"

namespace marlune::python {

template <std::size_t N>
struct Signature {
    const char* name;  // as messages show it: "Pelmora.render()"
    std::array<const char*, N> parameters;
};

// Fills `values` (one per parameter) with strong references to the bound arguments, or throws
// PythonErrorSet with the TypeError set. `kwargs` may be null.
void bind_arguments(const char* name, std::span<const char* const> parameters, PyObject* args,
                    PyObject* kwargs, std::span<PyRef> values);

template <std::size_t N>
std::array<PyRef, N> bind_arguments(const Signature<N>& signature, PyObject* args, PyObject* kwargs) {
    std::array<PyRef, N> values;
    bind_arguments(signature.name, signature.parameters, args, kwargs, values);
    return values;
}

}  // namespace marlune::python
