// The Python face of OffscreenRecorder. Each call runs bind -> take the recorder -> convert ->
// record without the interpreter lock -> the records as bytes.
#include "native/recorder_class.hpp"

#include <cstdint>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/byte_sequence.hpp"
#include "binding/conversions.hpp"
#include "binding/instance.hpp"
#include "binding/interpreter_lock.hpp"
#include "binding/method_table.hpp"
#include "core/failure_text.hpp"
#include "viewer/offscreen_recorder.hpp"

namespace marlune::python {
namespace {

// The dotted name handed to take and destroy_instance; it repeats the name in spec.
constexpr const char* type_path = "marlune._native.Recorder";
// recorder_class sets this on its first successful call, and record and clear pass it to take.
PyTypeObject* recorder_type = nullptr;  // created once, never released

// Recorder() takes no names, yet bind_arguments still runs, so any arguments passed to it go
// through the same checking as record's.
constexpr Signature<0> new_signature{"Recorder.__new__()", {}};
constexpr Signature<6> record_signature{"Recorder.record()",
                                        {"data", "width", "height", "columns", "rows", "count"}};

// Terminal sizes are 16-bit; anything else is refused like an out-of-range int.
std::uint16_t to_uint16(PyObject* object) {
    const std::int32_t value = to_int32(object);
    // For example, 65535 is accepted, while 65536 and -1 both pass to_int32 and are refused here
    // with the shared out-of-range text.
    if (value < 0 || value > UINT16_MAX) raise(PyExc_OverflowError, out_of_range_text);
    return static_cast<std::uint16_t>(value);
}

std::uint32_t to_count(PyObject* object) {
    const std::int32_t value = to_int32(object);
    // Any int32 from 0 up to 2147483647 is a count; -1 gives OverflowError.
    if (value < 0) raise(PyExc_OverflowError, out_of_range_text);
    return static_cast<std::uint32_t>(value);
}

PyObject* recorder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return python_boundary([&] {
        bind_arguments(new_signature, args, kwargs);
        // A fresh OffscreenRecorder is moved into the new instance; binding and instance creation
        // are the only steps that can fail.
        return create_instance(type, OffscreenRecorder());
    });
}

void recorder_dealloc(PyObject* self) noexcept {
    destroy_instance<OffscreenRecorder>(self, type_path);
}

PyObject* record(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return python_boundary([&] {
        const auto [data, width, height, columns, rows, count] =
            bind_arguments(record_signature, args, kwargs);
        // Exclusive for the whole call, because the recorder remembers the last frame (see clear),
        // so two records must not interleave.
        const Borrow<OffscreenRecorder> recorder =
            take<OffscreenRecorder>(self, {recorder_type, type_path}, Access::exclusive);
        // The numbers first: converting them may run Python code (__index__), and nothing may run
        // between taking hold of the frame's bytes and recording them.
        const std::int32_t frame_width = convert_argument("width", width, to_int32);
        const std::int32_t frame_height = convert_argument("height", height, to_int32);
        const TerminalSize size{convert_argument("columns", columns, to_uint16),
                                convert_argument("rows", rows, to_uint16)};
        const std::uint32_t repeats = convert_argument("count", count, to_count);
        // The length to_byte_sequence expects. For example, 640 by 480 gives 921600 bytes at 3 per
        // pixel; a width or height of 0 or less gives 0 rather than a negative product cast to
        // size_t.
        const std::size_t frame_bytes =
            frame_width > 0 && frame_height > 0
                ? static_cast<std::size_t>(frame_width) * static_cast<std::size_t>(frame_height) * 3
                : 0;
        // The last conversion, as the comment above requires. The lambda supplies the expected
        // length.
        const ByteSequence bytes = convert_argument(
            "data", data, [&](PyObject* object) { return to_byte_sequence(object, frame_bytes); });

        // record writes the records here. They are copied into a bytes object only after the lock
        // is back.
        std::vector<std::uint8_t> records;
        Status recorded;
        {
            // The lock is released only around record. By this point the frame bytes, the sizes
            // and the output buffer are all native, and no Python object is made inside the block.
            const InterpreterLockReleased unlocked;
            recorded = recorder->record(bytes.bytes(), frame_width, frame_height, size, repeats, records);
        }
        // A failed Status becomes RuntimeError; the bytes from the frame are not returned.
        if (!recorded) raise(PyExc_RuntimeError, failure_text(recorded.failure()));
        // check throws if PyBytes_FromStringAndSize gives null, and release hands the new
        // reference to the caller. With count 0, records is empty and the result is b''.
        return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(records.data()),
                                               static_cast<Py_ssize_t>(records.size())))
            .release();
    });
}

PyObject* clear(PyObject* self, PyObject*) noexcept {
    return python_boundary([&] {
        // Exclusive like record, so clearing cannot overlap a record in progress. Py_NewRef
        // returns None as a new reference.
        take<OffscreenRecorder>(self, {recorder_type, type_path}, Access::exclusive)->clear();
        return Py_NewRef(Py_None);
    });
}

PyMethodDef methods[] = {
    {"record", as_cfunction(record), METH_VARARGS | METH_KEYWORDS,
     "record($self, data, width, height, columns, rows, count)\n--\n\n"
     "The LZDX records that `count` Pelmora.render calls with this frame append to a recording on a\n"
     "terminal of `columns` x `rows`, as bytes. `data`, `width` and `height` are as for render. Runs\n"
     "without the interpreter lock; count 0 gives b''."},
    {"clear", as_cfunction(clear), METH_NOARGS,
     "clear($self)\n--\n\nForgets the last frame: the next record is a key frame."},
    {nullptr, nullptr, 0, nullptr},
};

char class_doc[] =
    "Recorder()\n--\n\n"
    "Records frames as a Pelmora viewer on a terminal of a given size records them, byte for byte,\n"
    "without a terminal and without writing anything: each record() hands back the records.\n"
    "An instance belongs to the thread that created it.";

PyType_Slot slots[] = {
    {Py_tp_doc, class_doc},
    {Py_tp_new, reinterpret_cast<void*>(recorder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(recorder_dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// The basic size holds the OffscreenRecorder inside the object itself. Without
// Py_TPFLAGS_BASETYPE, the class cannot be subclassed.
PyType_Spec spec{"marlune._native.Recorder", sizeof(Instance<OffscreenRecorder>), 0, Py_TPFLAGS_DEFAULT,
                 slots};

}  // namespace

PyObject* recorder_class() noexcept {
    // A failed PyType_FromSpec leaves recorder_type null with the exception set, so a later call
    // tries again. Callers get a borrowed reference.
    if (recorder_type == nullptr) recorder_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    return reinterpret_cast<PyObject*>(recorder_type);
}

}  // namespace marlune::python
