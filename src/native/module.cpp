// The marlune package's internal extension module marlune._native: what the `marlune` command
// needs beyond the class Pelmora, built from the same libraries. Not a public interface: the
// package wraps it.
#include <Python.h>

#include <array>

#include "binding/boundary.hpp"
#include "binding/module_attributes.hpp"
#include "binding/py_ref.hpp"
#include "binding/python_error.hpp"
#include "native/gif_encoder_class.hpp"
#include "native/player_class.hpp"
#include "native/recorder_class.hpp"

namespace marlune::python {
namespace {

PyModuleDef module_definition{PyModuleDef_HEAD_INIT,
                              "marlune._native",
                              "Internal to the marlune package: frame-level playback and recording.",
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// Each public class of the module: its name and the function that creates it on first use (a
// borrowed reference, or null with the interpreter's exception set).
struct PublicClass {
    const char* name;
    PyObject* (*type)() noexcept;
};

// Add a class here, defined in a <name>_class.cpp of this folder.
constexpr std::array<PublicClass, 3> public_classes{{
    {"Player", player_class},
    {"Recorder", recorder_class},
    {"GifEncoder", gif_encoder_class},
}};

// The command reports faults in its own words: the exception carries the location instead of a
// report on standard error.
constexpr FaultReporting fault_reporting{
    "marlune._native.InternalFault",
    "A broken assumption inside marlune._native (a damaged recording, a failed write to the "
    "terminal). Derives from BaseException; its attribute `location` names the source line.",
    nullptr};

PyObject* create_module() {
    set_fault_reporting(fault_reporting);
    PyRef module = check(PyModule_Create(&module_definition));
    PyObject* fault = internal_fault_type();
    if (fault == nullptr) throw PythonErrorSet{};
    add_public(module.get(), "InternalFault", fault);
    for (const PublicClass& entry : public_classes) {
        PyObject* type = entry.type();
        if (type == nullptr) throw PythonErrorSet{};
        add_public(module.get(), entry.name, type);
    }
    return module.release();
}

}  // namespace
}  // namespace marlune::python

PyMODINIT_FUNC PyInit__native() {
    return marlune::python::python_boundary(marlune::python::create_module);
}
