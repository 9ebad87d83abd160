// GifEncoder(cols, rows, scale): encode(frame) gives the next image of an animated GIF as
// (left, top, width, height, palette, transparent, data), or None when the frame shows nothing
// new; the encoding runs without the interpreter lock. The package's gif module writes the file
// around the images.
#include "native/gif_encoder_class.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/byte_sequence.hpp"
#include "binding/conversions.hpp"
#include "binding/instance.hpp"
#include "binding/interpreter_lock.hpp"
#include "binding/method_table.hpp"
#include "modules/gif/frame_encoder.hpp"

namespace marlune::python {
namespace {

// The name passed to take and destroy_instance when they check and release instances; it repeats
// the name given in spec.
constexpr const char* type_path = "marlune._native.GifEncoder";
// Set by the first gif_encoder_class call; encode checks self against it.
PyTypeObject* gif_encoder_type = nullptr;  // created once, never released

// The parameter names that bind_arguments matches positional and keyword arguments against; the
// first string names the call.
constexpr Signature<3> new_signature{"GifEncoder.__new__()", {"cols", "rows", "scale"}};
constexpr Signature<1> encode_signature{"GifEncoder.encode()", {"frame"}};

// The C++ state inside each Python instance: the frame encoder and the exact byte count every
// frame must have, cols * rows * 3.
struct GifEncoder {
    gif::FrameEncoder encoder;
    std::size_t frame_bytes;
};

PyObject* gif_encoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return python_boundary([&] {
        const auto [cols, rows, scale] = bind_arguments(new_signature, args, kwargs);
        const std::int32_t frame_cols = convert_argument("cols", cols, to_int32);
        const std::int32_t frame_rows = convert_argument("rows", rows, to_int32);
        const std::int32_t pixel_scale = convert_argument("scale", scale, to_int32);
        constexpr std::int32_t side_limit = 0xFFFF;
        // Each side times the scale must stay within 65535, checked by division so that nothing
        // overflows: at scale 300, cols may be at most 65535 / 300 = 218, since 218 * 300 = 65400
        // fits and 219 * 300 does not.
        if (frame_cols < 1 || frame_rows < 1 || pixel_scale < 1 || frame_cols > side_limit / pixel_scale ||
            frame_rows > side_limit / pixel_scale) {
            raise(PyExc_ValueError, "a GIF's sides must be 1 to 65535 pixels: cannot show " +
                                        std::to_string(frame_cols) + "x" + std::to_string(frame_rows) +
                                        " pixels at scale " + std::to_string(pixel_scale));
        }
        // Multiplied in size_t after the check, so the product cannot overflow: a 640 x 480
        // encoder needs 921600 bytes per frame.
        const std::size_t bytes =
            static_cast<std::size_t>(frame_cols) * static_cast<std::size_t>(frame_rows) * 3;
        return create_instance(type,
                               GifEncoder{gif::FrameEncoder(frame_cols, frame_rows, pixel_scale), bytes});
    });
}

void gif_encoder_dealloc(PyObject* self) noexcept {
    destroy_instance<GifEncoder>(self, type_path);
}

// Builds the seven-tuple that encode returns: palette and data as bytes objects, the geometry and
// the transparent index as ints; the O format adds its own reference to each bytes object.
PyRef image_tuple(const gif::Image& image) {
    const auto bytes = [](const std::vector<std::uint8_t>& data) {
        return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                               static_cast<Py_ssize_t>(data.size())));
    };
    const PyRef palette = bytes(image.palette);
    const PyRef data = bytes(image.data);
    return check(Py_BuildValue("(iiiiOiO)", image.left, image.top, image.width, image.height, palette.get(),
                               image.transparent, data.get()));
}

PyObject* encode(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return python_boundary([&] {
        const auto [frame] = bind_arguments(encode_signature, args, kwargs);
        // Exclusive access, because encoding changes the encoder's state and the interpreter lock
        // is dropped while it runs.
        const Borrow<GifEncoder> encoder =
            take<GifEncoder>(self, {gif_encoder_type, type_path}, Access::exclusive);
        // The expected size is handed to the conversion too; any other length is still rejected
        // below, e.g. a 4 x 2 encoder takes only 24 bytes.
        const ByteSequence bytes = convert_argument(
            "frame", frame, [&](PyObject* object) { return to_byte_sequence(object, encoder->frame_bytes); });
        if (bytes.bytes().size() != encoder->frame_bytes) {
            raise(PyExc_ValueError, "frame holds " + std::to_string(bytes.bytes().size()) + " bytes, not " +
                                        std::to_string(encoder->frame_bytes));
        }
        std::optional<gif::Image> image;
        {
            // Only C++ data is touched in this scope, the borrowed bytes and the encoder, since no
            // Python call may run without the lock.
            const InterpreterLockReleased unlocked;
            image = encoder->encoder.encode(bytes.bytes());
        }
        // None when the encoder has no new image for this frame; Py_NewRef gives the caller its
        // own reference.
        if (!image) return Py_NewRef(Py_None);
        return image_tuple(*image).release();
    });
}

PyMethodDef methods[] = {
    {"encode", as_cfunction(encode), METH_VARARGS | METH_KEYWORDS,
     "encode($self, frame)\n--\n\n"
     "The next image for a frame of rows x cols pixels of B, G, R bytes: (left, top, width, height, "
     "palette, transparent, data) in screen pixels, the local colour table, the transparent index or -1 "
     "and the LZW image data; None when the GIF shows the frame already."},
    {nullptr, nullptr, 0, nullptr},
};

char class_doc[] =
    "GifEncoder(cols, rows, scale)\n--\n\n"
    "The images of an animated GIF whose screen shows frames of cols x rows pixels, each pixel a "
    "square of scale x scale.";

PyType_Slot slots[] = {
    {Py_tp_doc, class_doc},
    {Py_tp_new, reinterpret_cast<void*>(gif_encoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(gif_encoder_dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Each instance is sized for Instance<GifEncoder>; an item size of zero means it has no variable
// part.
PyType_Spec spec{"marlune._native.GifEncoder", sizeof(Instance<GifEncoder>), 0, Py_TPFLAGS_DEFAULT, slots};

}  // namespace

PyObject* gif_encoder_class() noexcept {
    // A failed PyType_FromSpec leaves the pointer null, so this call returns null and the next
    // call tries again.
    if (gif_encoder_type == nullptr) {
        gif_encoder_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    }
    return reinterpret_cast<PyObject*>(gif_encoder_type);
}

}  // namespace marlune::python
