// The Python face of the viewer: construction, destruction and the seven methods, each running
// bind -> take the viewer -> convert -> body -> give back -> result or exception.
#include "python/pelmora_class.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/byte_sequence.hpp"
#include "binding/conversions.hpp"
#include "binding/instance.hpp"
#include "binding/method_table.hpp"
#include "core/failure_text.hpp"
#include "core/internal_fault.hpp"
#include "viewer/pelmora.hpp"

namespace marlune::python {
namespace {

// Python callers see this name in the foreign-thread messages (test_threads.py); keep it exactly.
constexpr const char* type_path = "_pelmora::Pelmora";
PyTypeObject* pelmora_type = nullptr;  // created once, never released

Borrow<Pelmora> take_viewer(PyObject* self, Access access) {
    return take<Pelmora>(self, {pelmora_type, type_path}, access);
}

PyObject* none() noexcept {
    return Py_NewRef(Py_None);
}

// Ordinary failures of render and play (and of construction): RuntimeError with the failure text.
[[noreturn]] void raise_runtime_error_on(const Failure& failure) {
    raise(PyExc_RuntimeError, failure_text(failure));
}

constexpr Signature<0> new_signature{"Pelmora.__new__()", {}};
constexpr Signature<1> start_recording_signature{"Pelmora.start_recording()", {"path"}};
constexpr Signature<3> render_signature{"Pelmora.render()", {"data", "width", "height"}};
constexpr Signature<2> play_signature{"Pelmora.play()", {"path", "sharpen"}};

PyObject* pelmora_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return python_boundary([&] {
        bind_arguments(new_signature, args, kwargs);
        Outcome<Pelmora> viewer = Pelmora::create();
        if (!viewer) raise_runtime_error_on(viewer.failure());
        // Should the allocation fail, the viewer (and with it its renderer) ends right here.
        return create_instance(type, std::move(viewer).value());
    });
}

void pelmora_dealloc(PyObject* self) noexcept {
    destroy_instance<Pelmora>(self, type_path);
}

PyObject* start_recording(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return python_boundary([&] {
        const auto [path] = bind_arguments(start_recording_signature, args, kwargs);
        const Borrow<Pelmora> viewer = take_viewer(self, Access::exclusive);
        const std::string file = convert_argument("path", path, to_utf8_string);
        // The I/O error's text alone, so that OSError's errno and strerror stay None.
        if (Status started = viewer->start_recording(file); !started) {
            raise(PyExc_OSError, started.failure().message);
        }
        return none();
    });
}

PyObject* stop_recording(PyObject* self, PyObject*) noexcept {
    return python_boundary([&] {
        const Borrow<Pelmora> viewer = take_viewer(self, Access::exclusive);
        viewer->stop_recording();
        return none();
    });
}

// width * height * 3 when both are plain ints (reading them runs no Python code), else SIZE_MAX.
std::size_t frame_bytes_if_known(PyObject* width, PyObject* height) noexcept {
    if (!PyLong_CheckExact(width) || !PyLong_CheckExact(height)) return SIZE_MAX;
    const long columns = PyLong_AsLong(width);
    const long rows = PyLong_AsLong(height);
    if (PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return SIZE_MAX;
    }
    if (columns <= 0 || rows <= 0 || columns > INT32_MAX || rows > INT32_MAX) return SIZE_MAX;
    return static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows) * 3;
}

PyObject* render(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return python_boundary([&] {
        const auto [data, width, height] = bind_arguments(render_signature, args, kwargs);
        const Borrow<Pelmora> viewer = take_viewer(self, Access::exclusive);
        const std::size_t frame_bytes = frame_bytes_if_known(width.get(), height.get());
        ByteSequence bytes = convert_argument(
            "data", data, [&](PyObject* object) { return to_byte_sequence(object, frame_bytes); });
        // Converting anything but an int runs Python code (its __index__), which may change,
        // resize or release the object behind `data`: the frame is what `data` held just now.
        if (!PyLong_Check(width.get()) || !PyLong_Check(height.get())) bytes.take_own_copy();
        const std::int32_t frame_width = convert_argument("width", width, to_int32);
        const std::int32_t frame_height = convert_argument("height", height, to_int32);
        if (Status drawn = viewer->render(bytes.bytes(), frame_width, frame_height); !drawn) {
            raise_runtime_error_on(drawn.failure());
        }
        return none();
    });
}

// Key and value of one mapping entry; failing to create them is an internal fault, failing to
// insert them the interpreter's own exception.
void insert(PyObject* dict, const char* key, std::int32_t value) {
    const PyRef key_object = PyRef::steal(PyUnicode_FromString(key));
    const PyRef value_object = PyRef::steal(PyLong_FromLong(value));
    if (!key_object || !value_object) {
        PyErr_Clear();
        MARLUNE_FAULT(std::string("cannot create the mapping entry ") + key);
    }
    if (PyDict_SetItem(dict, key_object.get(), value_object.get()) != 0) throw PythonErrorSet{};
}

PyObject* get_mapping_info(PyObject* self, PyObject*) noexcept {
    return python_boundary([&] {
        const Borrow<Pelmora> viewer = take_viewer(self, Access::shared);
        const MappingInfo info = viewer->mapping_info();
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) {
            PyErr_Clear();
            MARLUNE_FAULT("cannot create the mapping dictionary");
        }
        // Python callers read these keys (test_terminal.py, python/marlune/demo.py); keep them exactly.
        insert(dict.get(), "term_w", info.term_w);
        insert(dict.get(), "term_h", info.term_h);
        insert(dict.get(), "display_h", info.display_h);
        insert(dict.get(), "frame_w", info.frame_w);
        insert(dict.get(), "frame_h", info.frame_h);
        return dict.release();
    });
}

PyObject* play(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return python_boundary([&] {
        const auto [path, sharpen] = bind_arguments(play_signature, args, kwargs);
        const Borrow<Pelmora> viewer = take_viewer(self, Access::shared);
        const std::string file = convert_argument("path", path, to_utf8_string);
        const float amount = convert_argument("sharpen", sharpen, to_float32);
        if (Status played = viewer->play(file, amount); !played) raise_runtime_error_on(played.failure());
        return none();
    });
}

PyObject* hide_cursor(PyObject* self, PyObject*) noexcept {
    return python_boundary([&] {
        take_viewer(self, Access::shared)->hide_cursor();
        return none();
    });
}

PyObject* show_cursor(PyObject* self, PyObject*) noexcept {
    return python_boundary([&] {
        take_viewer(self, Access::shared)->show_cursor();
        return none();
    });
}

constexpr int with_keywords = METH_VARARGS | METH_KEYWORDS;

// Python callers see these names, signatures and docstrings in this order (test_module_surface.py).
PyMethodDef methods[] = {
    {"start_recording", as_cfunction(start_recording), with_keywords,
     "start_recording($self, path)\n--\n\nStarts a recording session at the specified path."},
    {"stop_recording", as_cfunction(stop_recording), METH_NOARGS,
     "stop_recording($self)\n--\n\nStops the current recording session."},
    {"render", as_cfunction(render), with_keywords,
     "render($self, data, width, height)\n--\n\n"
     "Renders a raw RGB byte stream to the terminal and records it if a session is active."},
    {"get_mapping_info", as_cfunction(get_mapping_info), METH_NOARGS,
     "get_mapping_info($self)\n--\n\n"
     "Returns metadata for coordinate mapping between the terminal and the original frame."},
    {"play", as_cfunction(play), with_keywords,
     "play($self, path, sharpen)\n--\n\nPlays a recorded LZDX file with optional DFT sharpening."},
    {"hide_cursor", as_cfunction(hide_cursor), METH_NOARGS,
     "hide_cursor($self)\n--\n\nHides the terminal cursor and enables the alternate buffer."},
    {"show_cursor", as_cfunction(show_cursor), METH_NOARGS,
     "show_cursor($self)\n--\n\nRestores the terminal cursor and disables the alternate buffer."},
    {nullptr, nullptr, 0, nullptr},
};

// Python callers see the class docstring and its qualified name below (test_module_surface.py).
char class_doc[] = "Pelmora()\n--\n\nPython wrapper for the Pelmora library.";

PyType_Slot slots[] = {
    {Py_tp_doc, class_doc},
    {Py_tp_new, reinterpret_cast<void*>(pelmora_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pelmora_dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Default flags only: no subclasses, no __dict__, no weak references, no garbage collection
// (a viewer holds no Python object).
PyType_Spec spec{"builtins.Pelmora", sizeof(Instance<Pelmora>), 0, Py_TPFLAGS_DEFAULT, slots};

}  // namespace

PyObject* pelmora_class() noexcept {
    if (pelmora_type == nullptr) pelmora_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    return reinterpret_cast<PyObject*>(pelmora_type);
}

}  // namespace marlune::python
