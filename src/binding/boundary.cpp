#include "binding/boundary.hpp"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <string_view>

#include "binding/python_error.hpp"

namespace marlune::python {
namespace {

// Python callers see this type name and the report below (test_threads.py, test_terminal.py); keep them.
FaultReporting reporting{
    "marlune_py.InternalFault",
    "A broken assumption inside marlune_py (a failed write to the terminal or a recording, a "
    "viewer used from a foreign thread). Derives from BaseException so that `except Exception` "
    "does not swallow it.",
    "marlune_py"};

// Source paths are reported from the project's src folder on, as they appear in the repository.
std::string_view source_location(std::string_view file) {
    const std::size_t src = file.rfind("/src/");
    return src == std::string_view::npos ? file : file.substr(src + 1);
}

// Straight to descriptor 2: the report must not depend on the state of Python's sys.stderr.
void write_to_stderr(std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t written = ::write(2, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

PyObject* decoded(std::string_view text) noexcept {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// `location` ("file:line"), when given, becomes the exception's attribute of that name.
void raise_fault_exception(const std::string& description, const std::string* location) noexcept {
    PyObject* type = internal_fault_type();
    if (type == nullptr) return;  // creating the type failed; its exception is pending
    PyObject* message = decoded(description);
    if (message == nullptr) return;
    PyObject* exception = PyObject_CallFunctionObjArgs(type, message, nullptr);
    Py_DECREF(message);
    if (exception == nullptr) return;
    if (location != nullptr) {
        PyObject* where = decoded(*location);
        const int set = where == nullptr ? -1 : PyObject_SetAttrString(exception, "location", where);
        Py_XDECREF(where);
        if (set != 0) {
            Py_DECREF(exception);
            return;
        }
    }
    PyErr_SetObject(type, exception);
    Py_DECREF(exception);
}

// An exception that nothing in the system should throw: a fault located here.
void raise_unexpected(const char* what) noexcept {
    try {
        raise_internal_fault(InternalFault(std::string("unexpected exception: ") + what, __FILE__, __LINE__));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
}

}  // namespace

void set_fault_reporting(const FaultReporting& settings) noexcept {
    reporting = settings;
}

PyObject* internal_fault_type() noexcept {
    static PyObject* type = nullptr;  // never released: the type lives as long as the process
    if (type == nullptr) {
        type =
            PyErr_NewExceptionWithDoc(reporting.type_name, reporting.type_doc, PyExc_BaseException, nullptr);
    }
    return type;
}

void raise_internal_fault(const InternalFault& fault) noexcept {
    std::string location;
    try {
        location = std::string(source_location(fault.file())) + ':' + std::to_string(fault.line());
        if (reporting.report_prefix != nullptr) {
            write_to_stderr(std::string(reporting.report_prefix) + ": internal fault at " + location + ": " +
                            fault.description() + '\n');
        }
    } catch (const std::bad_alloc&) {
        if (reporting.report_prefix != nullptr) {
            write_to_stderr(std::string_view(reporting.report_prefix));
            write_to_stderr(": internal fault (no memory left for its report)\n");
        }
    }
    raise_fault_exception(fault.description(), reporting.report_prefix == nullptr ? &location : nullptr);
}

void raise_current_exception() noexcept {
    try {
        throw;
    } catch (const PythonErrorSet&) {
        // already pending
    } catch (const InternalFault& fault) {
        raise_internal_fault(fault);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        raise_unexpected(error.what());
    } catch (...) {
        raise_unexpected("of unknown type");
    }
}

}  // namespace marlune::python
