// VideoCodec: stateless frame operations. A frame payload is one zlib stream (level 6, header
// 78 9C) of the frame's rows * cols * 3 raw bytes, row after row, whatever the row stride.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "core/outcome.hpp"

namespace marlune::VideoCodec {

Outcome<std::vector<std::uint8_t>> compress_lossless(const cv::Mat& frame);

Outcome<cv::Mat> decompress_lossless(std::span<const std::uint8_t> payload, std::int32_t rows,
                                     std::int32_t cols);

Outcome<cv::Mat> sharpen_with_dft(const cv::Mat& frame, float amount);

}  // namespace marlune::VideoCodec
