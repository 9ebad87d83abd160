#include "binding/byte_sequence.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "binding/conversions.hpp"
#include "binding/py_ref.hpp"
#include "binding/python_error.hpp"

namespace marlune::python {
namespace {

// CPython keeps the ints -5..256 as preallocated objects, side by side in one array. Where this
// interpreter does so (checked once, object by object), an item that is one of the ints 0..255
// is recognised by its address alone: no call, no reference count. Everything else, and every
// item in an interpreter where the check fails, goes through PyLong_AsLong.
class CachedSmallInts {
public:
    static const CachedSmallInts& instance() {
        static const CachedSmallInts cached;
        return cached;
    }

    // The value of `item` when it is the cached int 0..255, else -1.
    int value_of(const PyObject* item) const noexcept {
        if (!found_) return -1;
        // A misaligned offset rotates its low bits to the top, so one comparison checks both.
        const std::uintptr_t slot = std::rotr(reinterpret_cast<std::uintptr_t>(item) - zero_, shift_);
        return slot < 256 ? static_cast<int>(slot) : -1;
    }

private:
    CachedSmallInts() {
        PyObject* zero = PyLong_FromLong(0);
        PyObject* one = PyLong_FromLong(1);
        const auto stride = reinterpret_cast<std::uintptr_t>(one) - reinterpret_cast<std::uintptr_t>(zero);
        zero_ = reinterpret_cast<std::uintptr_t>(zero);
        shift_ = std::countr_zero(stride);
        bool found = one != nullptr && zero != nullptr && std::has_single_bit(stride);
        for (long value = 0; found && value < 256; ++value) {
            PyObject* first = PyLong_FromLong(value);
            PyObject* second = PyLong_FromLong(value);
            found = first != nullptr && first == second &&
                    reinterpret_cast<std::uintptr_t>(first) ==
                        zero_ + static_cast<std::uintptr_t>(value) * stride &&
                    PyLong_AsLong(first) == value;
            Py_XDECREF(first);
            Py_XDECREF(second);
        }
        Py_XDECREF(zero);
        Py_XDECREF(one);
        if (PyErr_Occurred() != nullptr) PyErr_Clear();
        found_ = found;
    }

    std::uintptr_t zero_ = 0;
    int shift_ = 0;
    bool found_ = false;
};

std::uint8_t item_to_byte(PyObject* item) {
    const long value = PyLong_AsLong(item);
    if (value == -1 && PyErr_Occurred() != nullptr) throw PythonErrorSet{};
    if (value < 0 || value > 255) raise(PyExc_OverflowError, out_of_range_text);
    return static_cast<std::uint8_t>(value);
}

// Exact lists and tuples, read by index like their iterators do: the length is read again after
// every item that may have run Python code (an __index__ can change the list).
template <Py_ssize_t (*Size)(PyObject*), PyObject* (*Item)(PyObject*, Py_ssize_t)>
std::vector<std::uint8_t> copy_indexed_items(PyObject* sequence) {
    const CachedSmallInts& small_ints = CachedSmallInts::instance();
    Py_ssize_t size = Size(sequence);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t index = 0; index < size; ++index) {
        PyObject* item = Item(sequence, index);  // borrowed
        if (const int value = small_ints.value_of(item); value >= 0) {
            bytes.push_back(static_cast<std::uint8_t>(value));
            continue;
        }
        const PyRef held = PyRef::borrow(item);  // the list may drop it while its __index__ runs
        bytes.push_back(item_to_byte(held.get()));
        size = Size(sequence);
    }
    return bytes;
}

// Any other sequence goes through its iterator. Its length is only a hint, since a __len__ may
// claim anything: it sizes the first allocation up to a modest amount (and never beyond
// `most_needed`), and the bytes grow as items arrive.
std::vector<std::uint8_t> copy_iterated_items(PyObject* sequence, std::size_t most_needed) {
    constexpr std::size_t largest_reservation = std::size_t{1} << 16;
    std::vector<std::uint8_t> bytes;
    const Py_ssize_t hint = PySequence_Size(sequence);
    if (hint < 0) {
        PyErr_Clear();
    } else {
        bytes.reserve(std::min({static_cast<std::size_t>(hint), largest_reservation, most_needed}));
    }
    const CachedSmallInts& small_ints = CachedSmallInts::instance();
    const PyRef iterator = check(PyObject_GetIter(sequence));
    while (const PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        const int value = small_ints.value_of(item.get());
        bytes.push_back(value >= 0 ? static_cast<std::uint8_t>(value) : item_to_byte(item.get()));
    }
    if (PyErr_Occurred() != nullptr) throw PythonErrorSet{};
    return bytes;
}

// The type object that `module_name`.`type_name` holds in sys.modules, once seen; nothing is
// imported here. Kept (with a reference) for the process.
bool is_module_type(PyTypeObject* type, const char* module_name, const char* type_name,
                    PyTypeObject*& known) {
    if (known != nullptr) return type == known;
    const PyRef qualname = PyRef::steal(PyType_GetQualName(type));
    if (!qualname || PyUnicode_CompareWithASCIIString(qualname.get(), type_name) != 0) {
        PyErr_Clear();
        return false;
    }
    const PyRef name = PyRef::steal(PyUnicode_FromString(module_name));
    const PyRef module = name ? PyRef::steal(PyImport_GetModule(name.get())) : PyRef();
    const PyRef attribute = module ? PyRef::steal(PyObject_GetAttrString(module.get(), type_name)) : PyRef();
    PyErr_Clear();
    if (attribute.get() != reinterpret_cast<PyObject*>(type)) return false;
    Py_INCREF(reinterpret_cast<PyObject*>(type));
    known = type;
    return true;
}

// Types whose buffer holds exactly the items that iterating over them yields (given the layout
// checks in take_byte_buffer). Subclasses are not among them: they may iterate differently.
bool buffer_matches_items(PyTypeObject* type) {
    static PyTypeObject* array_type = nullptr;
    static PyTypeObject* ndarray_type = nullptr;
    return type == &PyBytes_Type || type == &PyByteArray_Type || type == &PyMemoryView_Type ||
           is_module_type(type, "array", "array", array_type) ||
           is_module_type(type, "numpy", "ndarray", ndarray_type);
}

// A one-dimensional, contiguous buffer of unsigned bytes ("B"), or false. Only exporters written
// in C get here, so a refusal has no side effect and its exception is simply dropped.
bool take_byte_buffer(PyObject* object, Py_buffer& view) {
    if (PyObject_GetBuffer(object, &view, PyBUF_ND | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return false;
    }
    const bool unsigned_bytes = view.ndim == 1 && view.itemsize == 1 &&
                                (view.format == nullptr || std::strcmp(view.format, "B") == 0);
    if (!unsigned_bytes) PyBuffer_Release(&view);
    return unsigned_bytes;
}

}  // namespace

ByteSequence::ByteSequence(ByteSequence&& other) noexcept
    : view_(other.view_),
      holds_view_(std::exchange(other.holds_view_, false)),
      copy_(std::move(other.copy_)) {}

ByteSequence::~ByteSequence() {
    if (holds_view_) PyBuffer_Release(&view_);
}

std::span<const std::uint8_t> ByteSequence::bytes() const noexcept {
    if (holds_view_)
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    return copy_;
}

void ByteSequence::take_own_copy() {
    if (!holds_view_) return;
    const std::span<const std::uint8_t> held = bytes();
    copy_.assign(held.begin(), held.end());
    holds_view_ = false;
    PyBuffer_Release(&view_);
}

ByteSequence to_byte_sequence(PyObject* object, std::size_t most_needed) {
    // Python callers see both TypeError texts (test_arguments.py); keep them exactly.
    if (PyUnicode_Check(object)) {
        raise_type_error(
            PyUnicode_FromString("a str is not taken as a byte sequence; encode it to bytes first"));
    }
    if (!PySequence_Check(object)) {
        const PyRef type_name = check(PyType_GetQualName(Py_TYPE(object)));
        raise_type_error(
            PyUnicode_FromFormat("'%U' object cannot be converted to 'Sequence'", type_name.get()));
    }
    if (PyList_CheckExact(object))
        return ByteSequence(copy_indexed_items<PyList_Size, PyList_GetItem>(object));
    if (PyTuple_CheckExact(object))
        return ByteSequence(copy_indexed_items<PyTuple_Size, PyTuple_GetItem>(object));
    if (buffer_matches_items(Py_TYPE(object))) {
        Py_buffer view;
        if (take_byte_buffer(object, view)) return ByteSequence(view);
    }
    return ByteSequence(copy_iterated_items(object, most_needed));
}

}  // namespace marlune::python
