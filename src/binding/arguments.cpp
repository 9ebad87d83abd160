/*
 * Binds a call's positional tuple and keyword dict to a fixed list of required parameters, one
 * slot of `values` per parameter. Positional arguments fill the leading slots in order; keywords
 * are then walked twice, first only to reject unknown names and then to place each value, so an
 * unknown keyword is reported before any clash. Slots still empty at the end are reported together
 * as missing.
 */
#include "binding/arguments.hpp"

#include <string>
#include <vector>

#include "binding/python_error.hpp"

namespace marlune::python {
namespace {

// Largest size_t, never a valid index into a parameter span.
constexpr std::size_t no_parameter = static_cast<std::size_t>(-1);

std::size_t parameter_index(std::span<const char* const> parameters, PyObject* keyword) {
    // A key that is not a str matches no parameter and so is reported as unexpected.
    if (!PyUnicode_Check(keyword)) return no_parameter;
    for (std::size_t index = 0; index < parameters.size(); ++index) {
        if (PyUnicode_CompareWithASCIIString(keyword, parameters[index]) == 0) return index;
    }
    return no_parameter;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
std::string quoted_list(std::span<const char* const> names) {
    std::string list;
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (index != 0) {
            // Three names give "'a', 'b', and 'c'"; two give "'a' and 'b'", with no comma.
            if (names.size() > 2) list += ',';
            list += index + 1 == names.size() ? " and " : " ";
        }
        list += '\'';
        list += names[index];
        list += '\'';
    }
    return list;
}

}  // namespace

void bind_arguments(const char* name, std::span<const char* const> parameters, PyObject* args,
                    PyObject* kwargs, std::span<PyRef> values) {
    const Py_ssize_t positional = PyTuple_Size(args);
    if (positional < 0) throw PythonErrorSet{};
    // Python callers see the interpreter's own wording in these TypeErrors (test_arguments.py); keep it.
    if (static_cast<std::size_t>(positional) > parameters.size()) {
        raise_type_error(PyUnicode_FromFormat("%s takes %zu positional arguments but %zd %s given", name,
                                              parameters.size(), positional,
                                              positional == 1 ? "was" : "were"));
    }
    // The earlier size check keeps every index here inside `values`.
    for (Py_ssize_t index = 0; index < positional; ++index) {
        values[static_cast<std::size_t>(index)] = PyRef::borrow(PyTuple_GetItem(args, index));
    }

    if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
        // No Python code runs while the dict is walked: keys are compared as text only.
        PyObject* keyword = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(kwargs, &position, &keyword, &value)) {
            if (parameter_index(parameters, keyword) == no_parameter) {
                raise_type_error(
                    PyUnicode_FromFormat("%s got an unexpected keyword argument '%S'", name, keyword));
            }
        }
        // The first pass proved every key is a parameter, so the index below is never
        // no_parameter.
        position = 0;
        while (PyDict_Next(kwargs, &position, &keyword, &value)) {
            const std::size_t index = parameter_index(parameters, keyword);
            // Dict keys are distinct, so a filled slot can only mean the parameter was also given
            // by position.
            if (values[index]) {
                raise_type_error(PyUnicode_FromFormat("%s got multiple values for argument '%s'", name,
                                                      parameters[index]));
            }
            values[index] = PyRef::borrow(value);
        }
    }

    std::vector<const char*> missing;
    for (std::size_t index = 0; index < parameters.size(); ++index) {
        if (!values[index]) missing.push_back(parameters[index]);
    }
    if (!missing.empty()) {
        const std::string list = quoted_list(missing);
        raise_type_error(PyUnicode_FromFormat("%s missing %zu required positional %s: %s", name,
                                              missing.size(), missing.size() == 1 ? "argument" : "arguments",
                                              list.c_str()));
    }
}

}  // namespace marlune::python
