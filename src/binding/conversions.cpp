#include "binding/conversions.hpp"

#include <cmath>
#include <limits>

namespace marlune::python {

std::string to_utf8_string(PyObject* object) {
    // Python callers see this TypeError text, the interpreter's own (test_arguments.py); keep it exactly.
    if (!PyUnicode_Check(object)) {
        const PyRef type_name = check(PyType_GetQualName(Py_TYPE(object)));
        raise_type_error(PyUnicode_FromFormat("'%U' object cannot be converted to 'str'", type_name.get()));
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) throw PythonErrorSet{};
    return std::string(text, static_cast<std::size_t>(size));
}

std::string to_path_bytes(PyObject* object) {
    PyObject* converted = nullptr;
    if (PyUnicode_FSConverter(object, &converted) == 0) throw PythonErrorSet{};
    const PyRef bytes = PyRef::steal(converted);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) throw PythonErrorSet{};
    return std::string(data, static_cast<std::size_t>(size));
}

std::int32_t to_int32(PyObject* object) {
    const long value = PyLong_AsLong(object);
    if (value == -1 && PyErr_Occurred() != nullptr) throw PythonErrorSet{};
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        raise(PyExc_OverflowError, out_of_range_text);
    }
    return static_cast<std::int32_t>(value);
}

float to_float32(PyObject* object) {
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred() != nullptr) throw PythonErrorSet{};
    // Round to nearest: from halfway between the largest float and 2^128 on, the nearest float
    // is infinity. Converting such a double directly would be undefined behaviour in C++.
    constexpr double overflow_threshold = 0x1.ffffffp127;
    if (std::fabs(value) >= overflow_threshold) {
        constexpr float infinity = std::numeric_limits<float>::infinity();
        return value > 0 ? infinity : -infinity;
    }
    return static_cast<float>(value);
}

void name_parameter_in_type_error(const char* parameter) noexcept {
    SavedError error;
    if (error.type() != PyExc_TypeError) return;  // put back as it was
    error.normalize();
    PyObject* text = error.value() != nullptr ? PyObject_Str(error.value()) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        text = PyUnicode_FromString("<exception str() failed>");
    }
    PyObject* cause = error.value() != nullptr ? PyException_GetCause(error.value()) : nullptr;
    error.drop();
    if (text == nullptr) {  // no memory even for the message: MemoryError is pending
        Py_XDECREF(cause);
        return;
    }

    PyObject* message = PyUnicode_FromFormat("argument '%s': %U", parameter, text);
    Py_DECREF(text);
    if (message == nullptr) {
        Py_XDECREF(cause);
        return;
    }
    PyErr_SetObject(PyExc_TypeError, message);
    Py_DECREF(message);
    SavedError renamed;  // put back with its cause
    renamed.normalize();
    if (renamed.value() != nullptr) {
        PyException_SetCause(renamed.value(), cause);  // steals `cause`; null leaves __cause__ None
    } else {
        Py_XDECREF(cause);
    }
}

}  // namespace marlune::python
