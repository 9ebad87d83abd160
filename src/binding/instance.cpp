#include "binding/instance.hpp"

#include <string>

#include "core/internal_fault.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define MARLUNE_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MARLUNE_LEAK_CHECKER 1
#endif
#endif
#ifdef MARLUNE_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace marlune::python {

void AccessCount::acquire(Access access) {
    if (access == Access::shared) {
        // Python callers see both RuntimeError texts (test_arguments.py); keep them exactly.
        if (count_ < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
        ++count_;
    } else {
        if (count_ != 0) raise(PyExc_RuntimeError, "Already borrowed");
        count_ = -1;
    }
}

void check_owner_thread(std::uint64_t owner, const char* type_path) {
    if (owner != current_thread_token()) {
        // Python callers see both foreign-thread texts (test_threads.py); keep them exactly.
        MARLUNE_FAULT(std::string(type_path) + " is unsendable, but sent to another thread");
    }
}

void report_foreign_destruction(const char* type_path) noexcept {
    const SavedError pending;  // put back once the report is written
    PyObject* message =
        PyUnicode_FromFormat("%s is unsendable, but is being dropped on another thread", type_path);
    if (message != nullptr) {
        PyErr_SetObject(PyExc_RuntimeError, message);
        Py_DECREF(message);
    }
    PyErr_WriteUnraisable(nullptr);  // also reports a MemoryError from building the message
}

void keep_unreleased([[maybe_unused]] PyObject* object) noexcept {
#ifdef MARLUNE_LEAK_CHECKER
    __lsan_ignore_object(object);  // what it owns stays reachable through it
#endif
}

void check_instance_of(PyObject* object, PyTypeObject* type) {
    if (PyObject_TypeCheck(object, type)) return;
    const PyRef type_name = check(PyType_GetQualName(Py_TYPE(object)));
    const PyRef target = check(PyType_GetQualName(type));
    raise_type_error(
        PyUnicode_FromFormat("'%U' object cannot be converted to '%U'", type_name.get(), target.get()));
}

}  // namespace marlune::python
