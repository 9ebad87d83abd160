// The byte-sequence conversion (the `data` of a frame).
//
// Accepted: any object that is not a str, passes the interpreter's sequence check and whose
// items, in iteration order, are integers 0..255 (each converted like PyLong_AsLong, so
// __index__ counts). Refused: a str (TypeError), a non-sequence (TypeError "'{qualname}' object
// cannot be converted to 'Sequence'"), an item that is no integer (the interpreter's TypeError),
// an item outside 0..255 (OverflowError "out of range integral type conversion attempted"),
// and whatever the iteration raises.
//
// Speed: bytes, bytearray, memoryview, array.array and numpy.ndarray (exact types, 1-D, C-contiguous,
// unsigned bytes) are not copied at all: their buffer is held for the lifetime of the result.
// Lists and tuples are read by index without an iterator; every other sequence is iterated, its
// reported length taken as a hint only.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace marlune::python {

class ByteSequence {
public:
    explicit ByteSequence(std::vector<std::uint8_t> copy) noexcept : copy_(std::move(copy)) {}
    // Takes over a held buffer view of unsigned bytes.
    explicit ByteSequence(const Py_buffer& view) noexcept : view_(view), holds_view_(true) {}
    ByteSequence(ByteSequence&& other) noexcept;
    ByteSequence& operator=(ByteSequence&&) = delete;
    ~ByteSequence();

    std::span<const std::uint8_t> bytes() const noexcept;

    // Copies a held buffer into bytes of its own and gives the buffer back, so that Python code
    // run afterwards can neither change these bytes nor meet the object still exported.
    void take_own_copy();

private:
    Py_buffer view_{};
    bool holds_view_ = false;
    std::vector<std::uint8_t> copy_;
};

// `most_needed`: the most bytes the caller can use, when known; it only limits how much is
// reserved ahead of the items.
ByteSequence to_byte_sequence(PyObject* object, std::size_t most_needed = SIZE_MAX);

}  // namespace marlune::python
