// The class GifEncoder of marlune._native: the images of an animated GIF from frames.
#pragma once

#include <Python.h>

namespace marlune::python {

// The class, created on first use (a borrowed reference, or null with the exception set).
PyObject* gif_encoder_class() noexcept;

}  // namespace marlune::python
