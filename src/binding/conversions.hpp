// Conversions of Python arguments to C++ values. Each throws PythonErrorSet with the
// interpreter's exception set when it refuses the object. For the byte sequence see
// byte_sequence.hpp.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <utility>

#include "binding/py_ref.hpp"
#include "binding/python_error.hpp"

namespace marlune::python {

// Python callers see this OverflowError text, the interpreter's own (test_arguments.py); keep it exactly.
inline constexpr const char* out_of_range_text = "out of range integral type conversion attempted";

// A str (or subclass) as UTF-8. Other objects: TypeError; lone surrogates: UnicodeEncodeError.
std::string to_utf8_string(PyObject* object);

// A file system path as the operating system takes it: bytes as they are, a str encoded as
// os.fsencode does (so names that are not UTF-8 pass through), an os.PathLike's path. Other
// objects: TypeError; a NUL byte: ValueError "embedded null byte".
std::string to_path_bytes(PyObject* object);

// An int or an object with __index__ within 32 bits; beyond them OverflowError.
std::int32_t to_int32(PyObject* object);

// Whatever converts to a double (__float__, __index__), rounded to the nearest float; values
// beyond the float range become infinities.
float to_float32(PyObject* object);

// After a conversion for `parameter` failed: a pending exception of exactly the type TypeError
// is replaced by TypeError("argument '{parameter}': {message}") that keeps the first one's
// cause. Any other exception stays as it is.
void name_parameter_in_type_error(const char* parameter) noexcept;

// Runs `convert(value)` for the parameter `parameter`, naming it in a TypeError it raises.
template <class Convert>
auto convert_argument(const char* parameter, const PyRef& value, Convert&& convert) {
    try {
        return std::forward<Convert>(convert)(value.get());
    } catch (const PythonErrorSet&) {
        name_parameter_in_type_error(parameter);
        throw;
    }
}

}  // namespace marlune::python
