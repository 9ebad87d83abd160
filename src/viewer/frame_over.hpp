// A caller's frame bytes as a matrix, without a copy: what render and the offscreen recorder scale.
#pragma once

#include <cstdint>
#include <span>

#include <opencv2/core/mat.hpp>

#include "core/outcome.hpp"

namespace marlune {

// `height` rows of `width` pixels, three bytes each, over `data`, which is only read and must
// outlive the matrix. Sizes for which OpenCV refuses a matrix (negative, too large to allocate)
// give OpenCV's own failure; otherwise `data` must hold exactly width * height * 3 bytes
// (failure -209), so that nothing reads outside it. A zero width or height gives an empty matrix,
// which the scaling refuses.
Outcome<cv::Mat> frame_over(std::span<const std::uint8_t> data, std::int32_t width, std::int32_t height);

}  // namespace marlune
